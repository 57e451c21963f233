// The block-wise weighted lasso behind both host entries: checks the
// problem, forms the sums each coordinate update needs, runs the sweeps
// through the row kernels of the chosen instruction set (kernels.cpp) and
// hands the coefficients back. The problem, the stopping rule and the rules
// for bad input are those of blocklasso.h; the coordinate update is written
// out in solver.h.
//
// The arithmetic order is part of the contract: every sum is accumulated
// from 0.0 in ascending row (or coefficient) order, every product and
// difference is rounded on its own (the library is compiled with
// -ffp-contract=off), so results are the same bits on every build and on
// every processor. What is free is the order of work that does not feed one
// another, and the sweeps (kernels_body.h) use that freedom as follows.
//
// - Blocks share nothing but the stopping rule, so the coordinate passes of
//   up to kLanes blocks run side by side: their sums are separate chains
//   that the processor overlaps, each still accumulated row after row.
//   Blocks are grouped by size, so that a group's passes end together.
// - Within a pass the row terms x_i * (liab_i - b x_i) do not depend on one
//   another; they are formed several rows at a time in vector registers,
//   whose lanes round exactly as scalar code does, and then subtracted from
//   nom in row order. Where the processor has AVX2 the row kernels use
//   4-wide registers, elsewhere 2-wide ones (kernels_body.h is compiled once
//   for each); the results are the same.
// - The fitted-value update of a coordinate that moved is carried into the
//   pass of the block's next coordinate (applied to each row just before
//   that row's term reads it), so an update costs one pass over the rows,
//   not two.
// - A lone block evaluates the next few coordinates in the same pass,
//   against the fit as it stands. A coordinate that does not move leaves
//   the fit unchanged, so the sum of the coordinate after it was exact and
//   is kept; after one that moves, the rest are formed again.
// - A group of blocks may run up to kAhead sweeps past the last sweep whose
//   stopping decision is known, while its data is in cache, as long as its
//   own sum of squared changes (over its coefficients, in index order)
//   exceeds the tolerance. Adding the other terms (all >= 0) to that sum in
//   index order can only make it larger, so the joint sum exceeds the
//   tolerance too, and the sequential order would have run the next sweep
//   as well. Every coefficient's value after each of these sweeps is kept;
//   the joint sum is then formed over all p of them in index order, exactly
//   as the sequential rule forms it, and the fit ends at the first sweep
//   where that rule stops. (When a coefficient has become not-a-number the
//   joint sum is not-a-number and stops the fit at a sweep that another
//   group may already have run past; the kept values of that sweep are the
//   result.)
// - inner_Xy and denom are formed for four columns of a block at once, as
//   separate chains in row order.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "solver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "checks.h"
#include "hvutil.h"

namespace blocklasso {
namespace {

// ---------------------------------------------------------------------------
// Groups of blocks

// Blocks with rows, sorted by size (then index), cut into runs of kLanes,
// each run sorted by index; five that remain become runs of 3 and 2 rather
// than 4 and a lone block, whose sums would have no others to overlap with.
// Returns the number of groups.
int make_groups(const int* n_vec, int bigK, int wid, int* work, int* start) {
  int nwork = 0;
  for (int k = 0; k < bigK && wid > 0; ++k)
    if (n_vec[k] > 0) work[nwork++] = k;
  std::sort(work, work + nwork,
            [n_vec](int a, int b) { return n_vec[a] != n_vec[b] ? n_vec[a] < n_vec[b] : a < b; });
  int ngroups = 0;
  int at = 0;
  while (at < nwork) {
    const int left = nwork - at;
    const int size = left == kLanes + 1 ? 3 : left >= kLanes ? kLanes : left;
    // (A comparator of its own keeps this instantiation of std::sort
    // inside the library: clang exports the one for plain int*.)
    std::sort(work + at, work + at + size, [](int a, int b) { return a < b; });
    start[ngroups++] = at;
    at += size;
  }
  start[ngroups] = at;
  return ngroups;
}

// ---------------------------------------------------------------------------
// Working storage
//
// Arrays of one element type and length are carved out of one vector when
// their total fits the allocators' int index range (one request to the heap
// instead of one per array); otherwise each is a row of a matrix. Either
// way the storage comes from the offset-indexed allocators, whose failure
// ends the process through hverror.

#ifndef BLOCKLASSO_SHARED_STORAGE_LIMIT
#define BLOCKLASSO_SHARED_STORAGE_LIMIT INT_MAX
#endif

// The int arrays, bigK + 1 values each: per block its first row and its
// pending coordinate; the blocks with rows in group order, where each group
// starts in that order, and how many sweeps each group has run.
enum IntRow { kFirstRow, kPendingColumn, kGroupBlocks, kGroupStart, kGroupSweeps, kIntRows };

// The double arrays, p values each, that follow the kept sweeps: inner_Xy,
// denom and w_lambda per coefficient; while there are coefficients there are
// at most p blocks, so two more rows of p hold each block's pending change
// and each group's own sum of squared changes.
enum DoubleRow { kInnerXy, kDenom, kWLambda, kPendingDelta, kGroupChange, kDoubleRows };

// Sweeps kept: several groups keep kAhead sweeps past the last decision,
// one group needs only the sweep before.
constexpr int kMaxSlots = kAhead + 1;
constexpr int kMaxRows = kMaxSlots + kDoubleRows;
static_assert(kIntRows <= kMaxRows, "the int arrays fit the row table");

template <class T>
struct Rows {
  T* row[kMaxRows];
  T* block;  // the vector the rows share, or null
  T** m;     // else the matrix whose rows they are
  int nrows, len;
};

double* new_vector(double*, int nh) { return dvector(0, nh); }
int* new_vector(int*, int nh) { return ivector(0, nh); }
void delete_vector(double* v, int nh) { free_dvector(v, 0, nh); }
void delete_vector(int* v, int nh) { free_ivector(v, 0, nh); }
double** new_matrix(double*, int nrh, int nch) { return dmatrix(0, nrh, 0, nch); }
int** new_matrix(int*, int nrh, int nch) { return imatrix(0, nrh, 0, nch); }
void delete_matrix(double** m, int nrh, int nch) { free_dmatrix(m, 0, nrh, 0, nch); }
void delete_matrix(int** m, int nrh, int nch) { free_imatrix(m, 0, nrh, 0, nch); }

template <class T>
void take_rows(Rows<T>& r, int nrows, int len) {
  if (nrows < 1 || nrows > kMaxRows)
    hverror("take_rows: the number of working arrays is out of range");
  r.nrows = nrows;
  r.len = len;
  r.block = nullptr;
  r.m = nullptr;
  const std::int64_t total = static_cast<std::int64_t>(nrows) * len;
  if (total <= BLOCKLASSO_SHARED_STORAGE_LIMIT) {
    r.block = new_vector(static_cast<T*>(nullptr), static_cast<int>(total) - 1);
    for (int i = 0; i < nrows; ++i) r.row[i] = r.block + static_cast<std::int64_t>(i) * len;
  } else {
    r.m = new_matrix(static_cast<T*>(nullptr), nrows - 1, len - 1);
    for (int i = 0; i < nrows; ++i) r.row[i] = r.m[i];
  }
}

template <class T>
void give_back_rows(Rows<T>& r) {
  if (r.block)
    delete_vector(r.block, static_cast<int>(static_cast<std::int64_t>(r.nrows) * r.len) - 1);
  else
    delete_matrix(r.m, r.nrows - 1, r.len - 1);
}

struct Workspace {
  Rows<int> ints;
  Rows<double> dbls;
  int rows_used;  // rows that belong to some block
  Groups groups;
  int* done;    // sweeps each group has run
  double* own;  // each group's own sum of squared changes in its latest sweep
  // The rows the steps fill (the sweeps read them through Fit).
  double* inner_Xy;
  double* denom;
  double* w_lambda;
};

// ---------------------------------------------------------------------------
// The steps of a fit

// Takes the working storage of a problem with sound sizes and lays out f
// over it: the block table, the groups and the rows of kept sweeps.
void take_workspace(Workspace& ws, Fit& f) {
  take_rows(ws.ints, kIntRows, f.bigK + 1);
  int* row0 = ws.ints.row[kFirstRow];
  int* pend_col = ws.ints.row[kPendingColumn];
  ws.rows_used = 0;
  for (int k = 0; k < f.bigK; ++k) {
    row0[k] = ws.rows_used;
    pend_col[k] = -1;
    ws.rows_used += f.n_vec[k];
  }
  int* work = ws.ints.row[kGroupBlocks];
  int* start = ws.ints.row[kGroupStart];
  ws.groups = Groups{work, start, make_groups(f.n_vec, f.bigK, f.wid, work, start)};
  ws.done = ws.ints.row[kGroupSweeps];

  const int slots = ws.groups.ngroups > 1 ? kMaxSlots : 2;
  take_rows(ws.dbls, slots + kDoubleRows, f.p);
  double* const* named = ws.dbls.row + slots;
  ws.own = named[kGroupChange];
  ws.inner_Xy = named[kInnerXy];
  ws.denom = named[kDenom];
  ws.w_lambda = named[kWLambda];

  f.row0 = row0;
  f.inner_Xy = ws.inner_Xy;
  f.denom = ws.denom;
  f.w_lambda = ws.w_lambda;
  f.slots = slots;
  f.hist = ws.dbls.row;
  f.pend_col = pend_col;
  f.pend_delta = named[kPendingDelta];
}

// Forms inner_Xy and denom, block by block, and checks that every value the
// fit uses is finite. Returns the first non-finite input as the reason to
// refuse the call; failing that, the overflow of a column's sum of squares
// (of finite entries), which leaves no sound coefficient; or null.
const char* check_finite(const Workspace& ws, const Fit& f, const Kernels& kern, double lambda,
                         const double* pen_wei) {
  const char* why = non_finite_scalars(f.y, ws.rows_used, lambda, pen_wei, f.p);
  bool norm_overflowed = false;
  for (int k = 0; k < f.bigK && f.wid > 0 && !why; ++k) {
    double* in = ws.inner_Xy + static_cast<std::ptrdiff_t>(k) * f.wid;
    double* de = ws.denom + static_cast<std::ptrdiff_t>(k) * f.wid;
    kern.block_sums(f, k, in, de);
    // A non-finite entry makes its column's sum of squares non-finite, and
    // so does a sum of finite squares that overflows: look closer only then.
    const double* x0 = block_x(f, k);
    for (int c = 0; c < f.wid && !why; ++c) {
      if (std::isfinite(de[c])) continue;
      why = non_finite_entry(x0 + c * block_stride(f, k), f.n_vec[k]);
      norm_overflowed = true;
    }
  }
  if (!why && norm_overflowed) return kNormOverflowed;
  return why;
}

// Runs the sweeps from all coefficients zero and returns the coefficients of
// the last one (storage of ws). liab is the running fit, n values.
const double* solve(Workspace& ws, Fit& f, const Kernels& kern, double lambda,
                    const double* pen_wei, double* liab) {
  for (int j = 0; j < f.p; ++j) ws.w_lambda[j] = lambda * pen_wei[j];
  for (int i = 0; i < ws.rows_used; ++i) liab[i] = 0.0;
  f.liab = liab;
  for (int t = 0; t < f.slots; ++t)
    for (int j = 0; j < f.p; ++j) ws.dbls.row[t][j] = 0.0;
  for (int k = 0; k < f.bigK; ++k) f.pend_delta[k] = 0.0;
  for (int g = 0; g < ws.groups.ngroups; ++g) {
    ws.done[g] = 0;
    ws.own[g] = 0.0;
  }
  const int last = kern.run_sweeps(f, ws.groups, ws.done, ws.own);
  return ws.dbls.row[last % f.slots];
}

// Writes the fitted coefficients to result. Finite input can still take the
// arithmetic past the range of double (a penalty lambda * pen_wei[j], or a
// product that overflows): some coefficient is then infinite or not a
// number and the sweeps stopped early for every block, so no part of the
// run is a fit, and the result is NaN with one line.
void hand_back(const char* entry, const double* fitted, int p, double* result) {
  bool finite = true;
  for (int j = 0; j < p; ++j) finite = finite && std::isfinite(fitted[j]);
  if (finite) {
    for (int j = 0; j < p; ++j) result[j] = fitted[j];
  } else {
    report(entry, kCoefficientOverflowed);
    fill_nan(result, p);
  }
}

void give_back(Workspace& ws) {
  give_back_rows(ws.dbls);
  give_back_rows(ws.ints);
}

}  // namespace

void fit_blocks(const char* entry, bool packed, const double* y, const double* X, const int* n_vec,
                int n, int p, int bigK, double lambda, const double* pen_wei, double* result) {
  if (const char* why = broken_obligation(n, p, bigK, n_vec)) {
    report(entry, why);
    fill_nan(result, p);
    return;
  }
  const Kernels& kern = kernels();
  Fit f{};
  f.y = y;
  f.X = X;
  f.n_vec = n_vec;
  f.n = n;
  f.p = p;
  f.bigK = bigK;
  f.wid = p / bigK;
  f.packed = packed;

  Workspace ws;
  take_workspace(ws, f);
  if (const char* why = check_finite(ws, f, kern, lambda, pen_wei)) {
    report(entry, why);
    fill_nan(result, p);
  } else {
    double* liab = dvector(0, n - 1);
    if (p > 0) hand_back(entry, solve(ws, f, kern, lambda, pen_wei, liab), p, result);
    free_dvector(liab, 0, n - 1);
  }
  give_back(ws);
}

}  // namespace blocklasso
