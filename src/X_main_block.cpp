// X_main_block, X_main_block_packed: block-wise weighted lasso by cyclic
// coordinate descent.
//
// For the coefficients C_k of block k, over its rows R_k, the fit minimises
//
//   1/2 * sum_{i in R_k} (y_i - sum_{j in C_k} X_ij b_j)^2 + lambda * sum_j w_j |b_j|
//
// one coordinate at a time. With the running fit liab_i = sum_j X_ij b_j, the
// exact minimiser over b_j is
//
//   nom  = X_j'y - sum_i X_ij (liab_i - b_j X_ij)        (= X_j'(y - fit + X_j b_j))
//   b_j  = S(nom, lambda w_j) / X_j'X_j,   S(z, t) = sign(z) max(|z| - t, 0)
//
// Coefficients are visited in index order (Gauss-Seidel); a sweep visits
// every coefficient once. Sweeps stop when the sum over all coefficients of
// the squared change in the sweep is at most 1e-4, or after 50 sweeps.
//
// The arithmetic order is part of the contract: every sum is accumulated
// from 0.0 in ascending row (or coefficient) order, every product and
// difference is rounded on its own (the library is compiled with
// -ffp-contract=off), so results are the same bits on every build and on
// every processor. What is free is the order of work that does not feed one
// another, and the sweeps use that freedom as follows.
//
// - Blocks share nothing but the stopping rule, so the coordinate passes of
//   up to kLanes blocks run side by side: their sums are separate chains
//   that the processor overlaps, each still accumulated row after row.
//   Blocks are grouped by size, so that a group's passes end together.
// - Within a pass the row terms x_i * (liab_i - b x_i) do not depend on one
//   another; they are formed several rows at a time in vector registers,
//   whose lanes round exactly as scalar code does, and then subtracted from
//   nom in row order. Where the processor has AVX2 the row kernels use
//   4-wide registers, elsewhere 2-wide ones (sweep_kernels.h is compiled
//   once for each); the results are the same.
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
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "blocklasso.h"
#include "hvutil.h"

namespace {

constexpr double kTol = 1e-4;
constexpr int kMaxSweeps = 50;

// The most blocks whose passes run side by side: four chains keep the
// adder busy, and four blocks' row pointers still fit the registers.
constexpr int kLanes = 4;
static_assert(kLanes == 4, "make_groups and sweep_group are written for groups of 1 to 4");
constexpr int kAhead = 4;  // sweeps a group may run past the last known decision

// ---------------------------------------------------------------------------
// Argument checks

// The first broken size obligation, or null. Reads n_vec only once bigK is
// known to be sane.
const char* broken_obligation(int n, int p, int bigK, const int* n_vec) {
  if (bigK < 1) return "the number of blocks bigK must be at least 1";
  if (n < 0) return "the number of rows n must not be negative";
  if (p < 0) return "the number of coefficients p must not be negative";
  if (p % bigK != 0) return "the number of coefficients p must be a multiple of bigK";
  std::int64_t rows = 0;
  for (int k = 0; k < bigK; ++k) {
    if (n_vec[k] < 0) return "a block size n_vec[k] is negative";
    rows += n_vec[k];
  }
  if (rows > n) return "the block sizes n_vec add up to more than n";
  return nullptr;
}

// The first of lambda, the weights and the block rows of y that is not
// finite, as a reason, or null.
const char* non_finite_scalars(const double* y, int rows_used, double lambda, const double* pen_wei,
                               int p) {
  if (!std::isfinite(lambda)) return "lambda is not finite";
  for (int j = 0; j < p; ++j)
    if (!std::isfinite(pen_wei[j])) return "a penalty weight is not finite";
  for (int i = 0; i < rows_used; ++i)
    if (!std::isfinite(y[i])) return "a response value is not finite";
  return nullptr;
}

void report(const char* entry, const char* why) { std::fprintf(stderr, "%s: %s\n", entry, why); }

void fill_nan(double* result, int p) {
  for (int j = 0; j < p; ++j) result[j] = NAN;
}

// ---------------------------------------------------------------------------
// The problem as the sweeps see it

struct Fit {
  const double* y;
  const double* X;
  const int* n_vec;
  int n, p, bigK, wid;
  bool packed;  // X holds the diagonal blocks one after another

  const int* row0;  // first (0-based) row of each block
  double* liab;     // running fit, one value per row
  const double* inner_Xy;
  const double* denom;
  const double* w_lambda;
  int slots;            // sweeps kept
  double* const* hist;  // hist[s % slots][j]: coefficient j after sweep s (0 = start)
  // Per block: the coordinate (0-based within the block) whose update of the
  // running fit is still to be applied, or -1, and its change.
  int* pend_col;
  double* pend_delta;
};

// Column 0 of block k at the block's first row, and the distance between
// the block's columns.
const double* block_x(const Fit& f, int k) {
  if (f.packed) return f.X + static_cast<std::int64_t>(f.row0[k]) * f.wid;
  return f.X + static_cast<std::int64_t>(k) * f.wid * f.n + f.row0[k];
}
std::int64_t block_stride(const Fit& f, int k) { return f.packed ? f.n_vec[k] : f.n; }

// The coordinate minimum from the finished sum:
//
//   est_tmp = 0        if w >= |nom|
//             nom - w  else if nom > 0
//             nom + w  else if nom < 0
//             nom      otherwise (nom = 0 under a negative weight, or nom
//                      not a number: the threshold sets no value there)
//
// divided by den. A column that is zero over its block's rows carries no
// information about its coefficient, which stays at 0. Written as selects
// rather than branches, which the processor would often mispredict; the
// divisor is never 0, so no division by zero is ever signalled.
inline double coordinate_minimum(double nom, double w, double den) {
  const double shrunk_down = nom - w;
  const double shrunk_up = nom + w;
  double est_tmp = nom;
  est_tmp = nom < 0 ? shrunk_up : est_tmp;
  est_tmp = nom > 0 ? shrunk_down : est_tmp;
  est_tmp = w >= std::fabs(nom) ? 0.0 : est_tmp;
  const double q = est_tmp / (den == 0.0 ? 1.0 : den);
  return den == 0.0 ? 0.0 : q;
}

// The groups of blocks that sweep together: group g is the blocks
// work[start[g]] ... work[start[g + 1] - 1], ascending.
struct Groups {
  const int* work;
  const int* start;
  int ngroups;
};

// Sum over coefficients [lo, hi), in index order, of the squared change in
// sweep s.
double squared_change(const Fit& f, int lo, int hi, int s) {
  const double* a = f.hist[s % f.slots];
  const double* b = f.hist[(s - 1) % f.slots];
  double sum = 0.0;
  for (int j = lo; j < hi; ++j) {
    const double d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

// The same over the coefficients of a group's blocks, in index order.
double group_change(const Fit& f, const int* blocks, int count, int s) {
  const double* a = f.hist[s % f.slots];
  const double* b = f.hist[(s - 1) % f.slots];
  double sum = 0.0;
  for (int g = 0; g < count; ++g)
    for (int j = blocks[g] * f.wid; j < (blocks[g] + 1) * f.wid; ++j) {
      const double d = a[j] - b[j];
      sum += d * d;
    }
  return sum;
}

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
    std::sort(work + at, work + at + size);
    start[ngroups++] = at;
    at += size;
  }
  start[ngroups] = at;
  return ngroups;
}

// ---------------------------------------------------------------------------
// The row kernels and the sweeps, once per instruction set

namespace portable {
#define BL_TARGET
#define BL_WIDTH 2
#include "sweep_kernels.h"
#undef BL_TARGET
#undef BL_WIDTH
}  // namespace portable

#if defined(__x86_64__) && defined(__GNUC__) && !defined(BLOCKLASSO_PORTABLE_ONLY)
#define BLOCKLASSO_AVX2 1
namespace avx2 {
#define BL_TARGET __attribute__((target("avx2")))
#define BL_WIDTH 4
#include "sweep_kernels.h"
#undef BL_TARGET
#undef BL_WIDTH
}  // namespace avx2
#endif

#ifdef BLOCKLASSO_AVX2
// The processor has AVX2 and the operating system saves the 256-bit
// registers (OSXSAVE set and XCR0 enabling the SSE and AVX state).
bool processor_has_avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6u) != 6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}
#endif

// Whether the 4-wide kernels can run here. Asked on the first fit, not at
// load, so that loading the library runs none of its code; the answer is
// kept for the process.
bool wide_kernels() {
#ifdef BLOCKLASSO_AVX2
  static const bool wide = processor_has_avx2();
  return wide;
#else
  return false;
#endif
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

constexpr int kMaxRows = kAhead + 6;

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

// ---------------------------------------------------------------------------
// The two entries share everything below.

void fit_blocks(const char* entry, bool packed, const double* y, const double* X, const int* n_vec,
                int n, int p, int bigK, double lambda, const double* pen_wei, double* result) {
  if (const char* why = broken_obligation(n, p, bigK, n_vec)) {
    report(entry, why);
    fill_nan(result, p);
    return;
  }
  const int wid = p / bigK;
  [[maybe_unused]] const bool wide = wide_kernels();

  // Per block (bigK + 1 ints each): first row, pending coordinate, the
  // blocks with rows in group order, where each group starts, and how many
  // sweeps each group has run.
  Rows<int> ints;
  take_rows(ints, 5, bigK + 1);
  int* row0 = ints.row[0];
  int* pend_col = ints.row[1];
  int* done = ints.row[4];
  int rows_used = 0;
  for (int k = 0; k < bigK; ++k) {
    row0[k] = rows_used;
    pend_col[k] = -1;
    rows_used += n_vec[k];
  }
  const Groups gr{ints.row[2], ints.row[3],
                  make_groups(n_vec, bigK, wid, ints.row[2], ints.row[3])};

  // Per coefficient (p doubles each): its value after each kept sweep
  // (several groups keep kAhead sweeps past the last decision, one group
  // needs only the sweep before), inner_Xy, denom and w_lambda. While there
  // are coefficients there are at most p blocks, so two more rows of p hold
  // each block's pending change and each group's own sum.
  const int slots = gr.ngroups > 1 ? kAhead + 1 : 2;
  Rows<double> dbls;
  take_rows(dbls, slots + 5, p);
  double* inner_Xy = dbls.row[slots];
  double* denom = dbls.row[slots + 1];
  double* w_lambda = dbls.row[slots + 2];
  double* pend_delta = dbls.row[slots + 3];
  double* own = dbls.row[slots + 4];

  Fit f{};
  f.y = y;
  f.X = X;
  f.n_vec = n_vec;
  f.n = n;
  f.p = p;
  f.bigK = bigK;
  f.wid = wid;
  f.packed = packed;
  f.row0 = row0;
  f.inner_Xy = inner_Xy;
  f.denom = denom;
  f.w_lambda = w_lambda;
  f.slots = slots;
  f.hist = dbls.row;
  f.pend_col = pend_col;
  f.pend_delta = pend_delta;

  const char* why = non_finite_scalars(y, rows_used, lambda, pen_wei, p);
  bool norm_overflowed = false;
  for (int k = 0; k < bigK && wid > 0 && !why; ++k) {
    double* in = inner_Xy + static_cast<std::ptrdiff_t>(k) * wid;
    double* de = denom + static_cast<std::ptrdiff_t>(k) * wid;
#ifdef BLOCKLASSO_AVX2
    if (wide)
      avx2::block_sums(f, k, in, de);
    else
#endif
      portable::block_sums(f, k, in, de);
    // A non-finite entry makes its column's sum of squares non-finite, and
    // so does a sum of finite squares that overflows: look closer only then.
    const double* x0 = block_x(f, k);
    for (int c = 0; c < wid && !why; ++c) {
      if (std::isfinite(de[c])) continue;
      const double* x = x0 + c * block_stride(f, k);
      for (int i = 0; i < n_vec[k]; ++i)
        if (!std::isfinite(x[i])) {
          why = "a design entry inside a diagonal block is not finite";
          break;
        }
      norm_overflowed = true;
    }
  }

  if (why) {
    report(entry, why);
    fill_nan(result, p);
  } else if (norm_overflowed) {
    // Finite entries whose squares add up past the range of double: the
    // coefficient would be its numerator over infinity, a value the data do
    // not give, so no part of the run is a fit (as for the overflows below).
    report(entry, "the fit overflowed: a column's sum of squares is not finite");
    fill_nan(result, p);
  } else {
    for (int j = 0; j < p; ++j) w_lambda[j] = lambda * pen_wei[j];
    double* liab = dvector(0, n - 1);
    for (int i = 0; i < rows_used; ++i) liab[i] = 0.0;
    f.liab = liab;
    if (p > 0) {
      for (int t = 0; t < slots; ++t)
        for (int j = 0; j < p; ++j) dbls.row[t][j] = 0.0;
      for (int k = 0; k < bigK; ++k) pend_delta[k] = 0.0;
      for (int g = 0; g < gr.ngroups; ++g) {
        done[g] = 0;
        own[g] = 0.0;
      }
      int last;
#ifdef BLOCKLASSO_AVX2
      if (wide)
        last = avx2::run_sweeps(f, gr, done, own);
      else
#endif
        last = portable::run_sweeps(f, gr, done, own);
      // Finite input can still take the arithmetic past the range of double
      // (a penalty lambda * pen_wei[j], a square or a product that
      // overflows): some coefficient is then infinite or not a number and
      // the sweeps stopped early for every block, so no part of the run is
      // a fit.
      const double* fitted = dbls.row[last % slots];
      bool finite = true;
      for (int j = 0; j < p; ++j) finite = finite && std::isfinite(fitted[j]);
      if (finite) {
        for (int j = 0; j < p; ++j) result[j] = fitted[j];
      } else {
        report(entry, "the fit overflowed: a coefficient is not finite");
        fill_nan(result, p);
      }
    }
    free_dvector(liab, 0, n - 1);
  }

  give_back_rows(dbls);
  give_back_rows(ints);
}

}  // namespace

extern "C" void X_main_block(const double* y, const double* X_vec, const int* n_vec,
                             const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                             const double* lambda_ptr, const double* pen_wei, double* result) {
  fit_blocks("X_main_block", false, y, X_vec, n_vec, *n_ptr, *p_ptr, *bigK_ptr, *lambda_ptr,
             pen_wei, result);
}

extern "C" void X_main_block_packed(const double* y, const double* X_vec, const int* n_vec,
                                    const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                    const double* lambda_ptr, const double* pen_wei,
                                    double* result) {
  fit_blocks("X_main_block_packed", true, y, X_vec, n_vec, *n_ptr, *p_ptr, *bigK_ptr, *lambda_ptr,
             pen_wei, result);
}
