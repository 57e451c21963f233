// The block-wise weighted lasso behind X_main_block and X_main_block_packed,
// as named steps: take the working storage and the block table
// (take_workspace), check every value the fit uses while forming each
// column's sums (check_finite), run the sweeps from zero (solve: on the
// calling thread through the row kernels of the chosen instruction set, or
// in rounds over the threads' ranges of blocks, run_sweeps_threaded) and
// hand the coefficients back (hand_back). The problem, the stopping rule and
// the rules for bad input are those of blocklasso.h; the coordinate update
// is written out in solver.h. The arithmetic order is part of the contract
// (fp_strict.h sets the rules): every sum runs from 0.0 in ascending order,
// and how the sweeps are fast while keeping the bits (blocks side by side,
// row terms in vector registers, sweeps ahead of the joint decision, the
// joint decision over threads and processes) is told in docs/design.md.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "solver/solver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "blocks/blocks.h"
#include "solver/checks.h"
#include "hvutil.h"
#include "ranks/ranks.h"
#include "threads/joint_stop.h"
#include "threads/threads.h"

namespace blocklasso {
namespace {

// ---------------------------------------------------------------------------
// Groups of blocks

// The blocks with rows among k0 ... k1-1, sorted by size (then index), cut
// into runs of kLanes, each run sorted by index; five that remain become
// runs of 3 and 2 rather than 4 and a lone block, whose sums would have no
// others to overlap with. The groups are appended to those already in
// work/start: nwork blocks and ngroups groups on entry; returns the new
// number of groups, and start[that number] = nwork is the end.
int append_groups(const int* n_vec, int k0, int k1, int wid, int* work, int* start, int ngroups,
                  int& nwork) {
  const int first = nwork;
  for (int k = k0; k < k1 && wid > 0; ++k)
    if (n_vec[k] > 0) work[nwork++] = k;
  std::sort(work + first, work + nwork,
            [n_vec](int a, int b) { return n_vec[a] != n_vec[b] ? n_vec[a] < n_vec[b] : a < b; });
  int at = first;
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
// Ranges of blocks, one per thread

// Range r is blocks block[r] ... block[r+1]-1 (coefficients from
// block[r] * wid on), with groups group[r] ... group[r+1]-1. One range (the
// calling thread alone) is the whole problem.
struct Ranges {
  int count;
  int block[blthreads::kMaxThreads + 1];
  int group[blthreads::kMaxThreads + 1];
};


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
  blblocks::Table table;  // first rows in ints.row[kFirstRow]
  Groups groups;
  Ranges ranges;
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
// over it: the block table, the ranges of blocks of `threads` threads (0:
// as many as the table's blocks and work allow), the groups of each range
// and the rows of kept sweeps.
void take_workspace(Workspace& ws, Fit& f, int threads) {
  take_rows(ws.ints, kIntRows, f.bigK + 1);
  blblocks::build(ws.table, f.n_vec, f.bigK, f.wid, ws.ints.row[kFirstRow]);
  const int* row0 = ws.table.first;
  int* pend_col = ws.ints.row[kPendingColumn];
  for (int k = 0; k < f.bigK; ++k) pend_col[k] = -1;
  if (threads == 0) threads = blblocks::block_threads(ws.table);
  int* work = ws.ints.row[kGroupBlocks];
  int* start = ws.ints.row[kGroupStart];
  Ranges& rg = ws.ranges;
  rg.count = threads;
  blblocks::cut(ws.table, threads, rg.block);
  int nwork = 0, ngroups = 0;
  for (int r = 0; r < rg.count; ++r) {
    rg.group[r] = ngroups;
    ngroups = append_groups(f.n_vec, rg.block[r], rg.block[r + 1], f.wid, work, start, ngroups,
                            nwork);
  }
  rg.group[rg.count] = ngroups;
  ws.groups = Groups{work, start, ngroups};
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

// Forms inner_Xy and denom of blocks k0 ... k1-1 and checks their design
// entries, up to the first block with a non-finite entry, whose reason goes
// to why; overflowed is set when a column's sum of squares is not finite.
void block_sums_checked(const Workspace& ws, const Fit& f, const Kernels& kern, int k0, int k1,
                        const char*& why, bool& overflowed) {
  for (int k = k0; k < k1 && f.wid > 0 && !why; ++k) {
    double* in = ws.inner_Xy + static_cast<std::ptrdiff_t>(k) * f.wid;
    double* de = ws.denom + static_cast<std::ptrdiff_t>(k) * f.wid;
    kern.block_sums(f, k, in, de);
    // A non-finite entry makes its column's sum of squares non-finite, and
    // so does a sum of finite squares that overflows: look closer only then.
    const double* x0 = block_x(f, k);
    for (int c = 0; c < f.wid && !why; ++c) {
      if (std::isfinite(de[c])) continue;
      why = non_finite_entry(x0 + c * block_stride(f, k), f.n_vec[k]);
      overflowed = true;
    }
  }
}

// The checks and block sums of each range on its own thread: its weights,
// its rows of y, then its blocks, each kind's reason apart.
struct ChecksJob {
  const Workspace* ws;
  const Fit* f;
  const Kernels* kern;
  const double* pen_wei;
  const char* weight_why[blthreads::kMaxThreads];
  const char* y_why[blthreads::kMaxThreads];
  const char* design_why[blthreads::kMaxThreads];
  bool overflowed[blthreads::kMaxThreads];
};

void range_checks(void* ctx, int r) {
  ChecksJob& job = *static_cast<ChecksJob*>(ctx);
  const Fit& f = *job.f;
  const Ranges& rg = job.ws->ranges;
  const int k0 = rg.block[r], k1 = rg.block[r + 1];
  const int row0 = f.row0[k0], row1 = f.row0[k1];
  job.weight_why[r] = non_finite_scalars(nullptr, 0, 0.0, job.pen_wei + k0 * f.wid, (k1 - k0) * f.wid);
  job.y_why[r] = non_finite_scalars(f.y + row0, row1 - row0, 0.0, nullptr, 0);
  job.design_why[r] = nullptr;
  job.overflowed[r] = false;
  if (job.weight_why[r] || job.y_why[r]) return;  // refused whatever the blocks hold
  block_sums_checked(*job.ws, f, *job.kern, k0, k1, job.design_why[r], job.overflowed[r]);
}

// Forms inner_Xy and denom, block by block, and checks that every value the
// fit uses is finite. Returns the first non-finite input as the reason to
// refuse the call; failing that, the overflow of a column's sum of squares
// (of finite entries), which leaves no sound coefficient; or null. With
// several ranges each range checks its own weights, rows and blocks; the
// answer is the same: the first kind (lambda, weights, response, design)
// with a non-finite value anywhere gives the reason, and an overflow only
// counts without one.
const char* check_finite(const Workspace& ws, const Fit& f, const Kernels& kern, double lambda,
                         const double* pen_wei) {
  bool norm_overflowed = false;
  if (ws.ranges.count > 1) {
    if (const char* why = non_finite_scalars(nullptr, 0, lambda, nullptr, 0)) return why;
    ChecksJob job{&ws, &f, &kern, pen_wei, {}, {}, {}, {}};
    const int R = ws.ranges.count;
    blthreads::run_ranges(R, range_checks, &job);
    for (const char* const* kind : {job.weight_why, job.y_why, job.design_why})
      for (int r = 0; r < R; ++r)
        if (kind[r]) return kind[r];
    for (int r = 0; r < R; ++r) norm_overflowed = norm_overflowed || job.overflowed[r];
    return norm_overflowed ? kNormOverflowed : nullptr;
  }
  const char* why = non_finite_scalars(f.y, ws.table.rows_used, lambda, pen_wei, f.p);
  if (!why) block_sums_checked(ws, f, kern, 0, f.bigK, why, norm_overflowed);
  if (!why && norm_overflowed) return kNormOverflowed;
  return why;
}

// ---------------------------------------------------------------------------
// The sweeps on several threads
//
// Each range of blocks sweeps on its own thread, in rounds. In a round every
// range runs its groups as run_sweeps would (advance_groups: at least the
// next sweep whose joint decision is known, and up to kAhead further while
// a group's own sum of squared changes exceeds the tolerance), then forms
// F_r(s), the in-order sum of squared changes of its own coefficients, for
// each sweep s it completed. Between rounds the calling thread takes the
// joint decision of each sweep that every range has run, from the F_r
// (joint_stop.h): a range's own sum above the tolerance, or bounds on the
// sum of them all, decide at once; otherwise the sum is continued range to
// range in index order, which is the sum over all p coefficients that the
// rule reads, bit for bit. The coefficients after every sweep are those of
// the single-thread schedule, so the fit ends at the same sweep with the
// same bits.

struct Round {
  const Fit* f;
  const Kernels* kern;
  Workspace* ws;
  double lambda;
  const double* pen_wei;
  int decided;                             // the sweeps known to be followed by another
  const blocklasso_ranks* ranks;           // the other processes' blocks, or null
  double* all;                             // ranks: room for one value per process
  int reached[blthreads::kMaxThreads];     // every group of range r has run 1 ... reached[r]
  double own_sum[blthreads::kMaxThreads][kMaxSlots];  // F_r(s) at [r][s % slots]
};

// Before the first sweep, each range sets up its own part of the working
// storage (as solve does for all of it): the weighted penalties, the
// running fit, the kept sweeps (all coefficients 0) and the pending changes.
void start_range(const Round& rd, int r) {
  const Fit& f = *rd.f;
  const Workspace& ws = *rd.ws;
  const int k0 = ws.ranges.block[r], k1 = ws.ranges.block[r + 1];
  const int lo = k0 * f.wid, hi = k1 * f.wid;
  for (int j = lo; j < hi; ++j) ws.w_lambda[j] = rd.lambda * rd.pen_wei[j];
  for (int i = f.row0[k0]; i < f.row0[k1]; ++i) f.liab[i] = 0.0;
  for (int t = 0; t < f.slots; ++t)
    for (int j = lo; j < hi; ++j) ws.dbls.row[t][j] = 0.0;
  for (int k = k0; k < k1; ++k) f.pend_delta[k] = 0.0;
  for (int g = ws.ranges.group[r]; g < ws.ranges.group[r + 1]; ++g) {
    ws.done[g] = 0;
    ws.own[g] = 0.0;
  }
}

void run_round(void* ctx, int r) {
  Round& rd = *static_cast<Round*>(ctx);
  const Fit& f = *rd.f;
  Workspace& ws = *rd.ws;
  if (rd.decided == 0 && rd.reached[r] == 0) start_range(rd, r);
  const int g0 = ws.ranges.group[r], g1 = ws.ranges.group[r + 1];
  rd.kern->advance_groups(f, ws.groups, g0, g1, ws.done, ws.own, rd.decided);
  int reached = kMaxSweeps;
  for (int g = g0; g < g1; ++g)
    if (ws.done[g] < reached) reached = ws.done[g];
  const int lo = ws.ranges.block[r] * f.wid, hi = ws.ranges.block[r + 1] * f.wid;
  for (int s = rd.reached[r] + 1; s <= reached; ++s)
    rd.own_sum[r][s % f.slots] =
        joint_stop::fold_squares(0.0, f.hist[s % f.slots], f.hist[(s - 1) % f.slots], lo, hi);
  rd.reached[r] = reached;
}

// The in-order fold of this process's squared changes in one sweep,
// continued from a given start (joint_stop::another_over_ranks).
struct OwnChanges {
  const double* now;
  const double* before;
  int p;
};

double fold_own_changes(void* ctx, double start) {
  const OwnChanges& o = *static_cast<const OwnChanges*>(ctx);
  return joint_stop::fold_squares(start, o.now, o.before, 0, o.p);
}

// Whether the joint rule runs another sweep after sweep s, from the ranges'
// own sums; over processes, from each process's own sum over all of its
// coefficients in index order (the threads' ranges are contiguous, so that
// is their fold continued range to range).
bool another_sweep(const Round& rd, int s) {
  const Fit& f = *rd.f;
  const Ranges& rg = rd.ws->ranges;
  if (rd.ranks) {
    OwnChanges own{f.hist[s % f.slots], f.hist[(s - 1) % f.slots], f.p};
    return joint_stop::another_over_ranks(*rd.ranks, fold_own_changes, &own, kTol, rd.all);
  }
  double F[blthreads::kMaxThreads];
  for (int r = 0; r < rg.count; ++r) F[r] = rd.own_sum[r][s % f.slots];
  switch (joint_stop::from_partials(F, rg.count, kTol)) {
    case joint_stop::kAnotherSweep:
      return true;
    case joint_stop::kStop:
      return false;
    case joint_stop::kFoldExactly:
      break;
  }
  double sum = 0.0;
  for (int r = 0; r < rg.count; ++r)
    sum = joint_stop::fold_squares(sum, f.hist[s % f.slots], f.hist[(s - 1) % f.slots],
                                   rg.block[r] * f.wid, rg.block[r + 1] * f.wid);
  return sum > kTol;
}

// The threaded counterpart of solve's set-up and run_sweeps: returns the
// last sweep.
int run_sweeps_threaded(Workspace& ws, const Fit& f, const Kernels& kern, double lambda,
                        const double* pen_wei, const blocklasso_ranks* ranks, double* all) {
  Round rd{&f, &kern, &ws, lambda, pen_wei, 0, ranks, all, {}, {}};
  for (;;) {
    blthreads::run_ranges(ws.ranges.count, run_round, &rd);
    int reached = kMaxSweeps;
    for (int r = 0; r < ws.ranges.count; ++r)
      if (rd.reached[r] < reached) reached = rd.reached[r];
    for (int s = rd.decided + 1; s <= reached; ++s) {
      if (!another_sweep(rd, s) || s >= kMaxSweeps) return s;
      rd.decided = s;
    }
  }
}

// Runs the sweeps from all coefficients zero and returns the coefficients of
// the last one (storage of ws). liab is the running fit, n values. A fit
// over processes runs the rounds even on one thread: their decisions are
// taken between rounds, where the processes meet.
const double* solve(Workspace& ws, Fit& f, const Kernels& kern, double lambda,
                    const double* pen_wei, double* liab, const blocklasso_ranks* ranks = nullptr,
                    double* all = nullptr) {
  if (ws.ranges.count > 1 || ranks) {
    f.liab = liab;
    return ws.dbls.row[run_sweeps_threaded(ws, f, kern, lambda, pen_wei, ranks, all) % f.slots];
  }
  for (int j = 0; j < f.p; ++j) ws.w_lambda[j] = lambda * pen_wei[j];
  for (int i = 0; i < ws.table.rows_used; ++i) liab[i] = 0.0;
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
// Over processes the outcome is agreed first: one process's overflow makes
// every result NaN, as it does the one-process fit's.
void hand_back(const char* entry, const double* fitted, int p, double* result,
               const blocklasso_ranks* ranks = nullptr) {
  bool finite = true;
  for (int j = 0; j < p; ++j) finite = finite && std::isfinite(fitted[j]);
  const char* why = finite ? nullptr : kCoefficientOverflowed;
  if (ranks) why = ranks->agree(ranks->ctx, why);
  if (!why) {
    for (int j = 0; j < p; ++j) result[j] = fitted[j];
  } else {
    report(entry, why);
    fill_nan(result, p);
  }
}

void give_back(Workspace& ws) {
  give_back_rows(ws.dbls);
  give_back_rows(ws.ints);
}

// The problem's fields of a Fit; the working storage comes from
// take_workspace.
Fit problem_of(bool packed, const double* y, const double* X, const int* n_vec, int n, int p,
               int bigK) {
  Fit f{};
  f.y = y;
  f.X = X;
  f.n_vec = n_vec;
  f.n = n;
  f.p = p;
  f.bigK = bigK;
  f.wid = p / bigK;
  f.packed = packed;
  return f;
}

}  // namespace

void fit_blocks(const char* entry, bool packed, const double* y, const double* X, const int* n_vec,
                int n, int p, int bigK, double lambda, const double* pen_wei, double* result,
                const blocklasso_ranks* ranks) {
  const char* broken = broken_obligation(n, p, bigK, n_vec);
  if (ranks) broken = ranks->agree(ranks->ctx, broken);
  if (broken) {
    report(entry, broken);
    fill_nan(result, p);
    return;
  }
  const Kernels& kern = kernels();
  Fit f = problem_of(packed, y, X, n_vec, n, p, bigK);
  // Threads: as many as the policy gives, the blocks with rows and the work
  // per sweep allow (blocks.h).
  Workspace ws;
  take_workspace(ws, f, 0);
  const char* why = check_finite(ws, f, kern, lambda, pen_wei);
  if (ranks) why = ranks->agree(ranks->ctx, why);
  if (why) {
    report(entry, why);
    fill_nan(result, p);
  } else {
    double* liab = dvector(0, n - 1);
    double* all = ranks ? dvector(0, ranks->ranks - 1) : nullptr;
    // (p is a multiple of the same q on every process: all fit or none.)
    if (p > 0)
      hand_back(entry, solve(ws, f, kern, lambda, pen_wei, liab, ranks, all), p, result, ranks);
    if (all) free_dvector(all, 0, ranks->ranks - 1);
    free_dvector(liab, 0, n - 1);
  }
  give_back(ws);
}

// ---------------------------------------------------------------------------
// Several lambda values

namespace {

// The fits of several lambda values on as many threads, one workspace each:
// worker r fits lambda[r], lambda[r + P], ... one after another, reusing
// its workspace. The checks and the column sums do not depend on lambda
// (every lambda is finite here): they are formed once, and the fits that
// follow are those of one call per lambda, bit for bit.
struct LambdaJob {
  const char* entry;
  const Kernels* kern;
  const double* lambda;
  int L, P;
  const double* pen_wei;
  double* results;
  Fit f[blthreads::kMaxThreads];
  Workspace* ws;
  double* liab[blthreads::kMaxThreads];
};

void fit_lambda_share(void* ctx, int r) {
  LambdaJob& job = *static_cast<LambdaJob*>(ctx);
  Fit& f = job.f[r];
  Workspace& ws = job.ws[r];
  for (int l = r; l < job.L; l += job.P) {
    for (int k = 0; k < f.bigK; ++k) ws.ints.row[kPendingColumn][k] = -1;
    const double* fitted = solve(ws, f, *job.kern, job.lambda[l], job.pen_wei, job.liab[r]);
    hand_back(job.entry, fitted, f.p, job.results + static_cast<std::int64_t>(l) * f.p);
  }
}

}  // namespace

int fit_blocks_lambdas(const char* entry, bool packed, const double* y, const double* X,
                       const blblocks::Table& t, int n, const double* lambda, int L,
                       const double* pen_wei, double* results, const blocklasso_ranks* ranks) {
  const int* n_vec = t.rows;
  const int bigK = t.count, p = t.count * t.q;
  if (ranks) {
    for (int l = 0; l < L; ++l)
      fit_blocks(entry, packed, y, X, n_vec, n, p, bigK, lambda[l], pen_wei,
                 results + static_cast<std::int64_t>(l) * p, ranks);
    return 0;
  }
  // Threads over lambda values only when they are more than one fit could
  // use over its blocks.
  int P = 1, per_fit = 1;
  bool finite = true;
  for (int l = 0; l < L; ++l) finite = finite && std::isfinite(lambda[l]);
  if (L > 1 && finite && p > 0 && t.with_rows > 0) {
    P = blthreads::threads_for_work(t.work * L, L);
    per_fit = blthreads::threads_for_work(t.work, t.with_rows);
  }
  if (P <= per_fit) {
    for (int l = 0; l < L; ++l)
      fit_blocks(entry, packed, y, X, n_vec, n, p, bigK, lambda[l], pen_wei,
                 results + static_cast<std::int64_t>(l) * p);
    return 0;
  }
  const Kernels& kern = kernels();
  Workspace ws[blthreads::kMaxThreads];
  LambdaJob job{entry, &kern, lambda, L, P, pen_wei, results, {}, ws, {}};
  for (int r = 0; r < P; ++r) {
    Fit& f = job.f[r];
    f = problem_of(packed, y, X, n_vec, n, p, bigK);
    take_workspace(ws[r], f, 1);
  }
  if (const char* why = check_finite(ws[0], job.f[0], kern, lambda[0], pen_wei)) {
    for (int l = 0; l < L; ++l) {
      report(entry, why);
      fill_nan(results + static_cast<std::int64_t>(l) * p, p);
    }
  } else {
    for (int r = 0; r < P; ++r) job.liab[r] = dvector(0, n - 1);
    for (int r = 1; r < P; ++r)
      for (int j = 0; j < p; ++j) {
        ws[r].inner_Xy[j] = ws[0].inner_Xy[j];
        ws[r].denom[j] = ws[0].denom[j];
      }
    blthreads::run_ranges(P, fit_lambda_share, &job);
    for (int r = P - 1; r >= 0; --r) free_dvector(job.liab[r], 0, n - 1);
  }
  for (int r = P - 1; r >= 0; --r) give_back(ws[r]);
  return P;
}

}  // namespace blocklasso
