// What the solver (solver.cpp) and its row kernels (kernels_body.h, compiled
// once per instruction set) share: the problem as the sweeps see it, the
// coordinate update, the fixed constants of the fit, and the table of kernel
// functions through which solver.cpp reaches the instruction set chosen for
// this processor (kernels.cpp). A private header: it is not installed and
// no caller of the library sees it.
//
// The fit, the stopping rule and what the host hands over are described in
// blocklasso.h. The coordinate update, for coefficient j of block k with
// rows R_k and the running fit liab_i = sum_j' X_ij' b_j' over the block's
// coefficients:
//
//   nom  = X_j'y - sum_{i in R_k} X_ij (liab_i - b_j X_ij)   (= X_j'(y - fit + X_j b_j))
//   b_j  = S(nom, lambda w_j) / X_j'X_j,   S(z, t) = sign(z) max(|z| - t, 0)
//
// with every sum accumulated from 0.0 in ascending row order and every
// product and difference rounded on its own (no contraction into fused
// multiply-add, no fast-math), so that the result is the same bits on every
// build and processor.
#ifndef BLOCKLASSO_SOLVER_H
#define BLOCKLASSO_SOLVER_H

#include <cmath>
#include <cstdint>

#include "blocks/blocks.h"

// The exchange of a fit over several processes (ranks/ranks.h); only
// pointers to it pass through here.
struct blocklasso_ranks;

// Whether this build carries the AVX2 kernels (kernels_avx2.cpp): on x86-64
// with a compiler that takes per-function target attributes.
#if defined(__x86_64__) && defined(__GNUC__)
#define BLOCKLASSO_AVX2_KERNELS 1
#else
#define BLOCKLASSO_AVX2_KERNELS 0
#endif

// Internal to the library: hidden from its dynamic symbol table whatever
// the build's visibility flags (what it exports is in blocklasso.h).
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blocklasso {

// The tolerance and the sweep limit of the stopping rule (blocklasso.h).
inline constexpr double kTol = 1e-4;
inline constexpr int kMaxSweeps = 50;

// The most blocks whose passes run side by side: four chains keep the
// adder busy, and four blocks' row pointers still fit the registers.
inline constexpr int kLanes = 4;
static_assert(kLanes == 4, "make_groups and sweep_group are written for groups of 1 to 4");
inline constexpr int kAhead = 4;  // sweeps a group may run past the last known decision

// The problem as the sweeps see it.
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
inline const double* block_x(const Fit& f, int k) {
  if (f.packed) return f.X + static_cast<std::int64_t>(f.row0[k]) * f.wid;
  return f.X + static_cast<std::int64_t>(k) * f.wid * f.n + f.row0[k];
}
inline std::int64_t block_stride(const Fit& f, int k) { return f.packed ? f.n_vec[k] : f.n; }

// The coordinate minimum from the finished sum:
//
//   est_tmp = 0        if w >= |nom|
//             nom - w  else if nom > 0
//             nom + w  else if nom < 0
//             nom      otherwise (nom = 0 under a negative weight, or nom
//                      not a number: the threshold sets no value there)
//
// divided by den, the column's sum of squares (finite: one that overflowed
// ends the call before any sweep). A column whose sum of squares is 0 over
// its block's rows (all zero, or squares that underflow) carries no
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

// Sum over all p coefficients, in index order, of the squared change in
// sweep s: the sum the stopping rule reads.
inline double squared_change(const Fit& f, int s) {
  const double* a = f.hist[s % f.slots];
  const double* b = f.hist[(s - 1) % f.slots];
  double sum = 0.0;
  for (int j = 0; j < f.p; ++j) {
    const double d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

// The same over the coefficients of a group's blocks, in index order.
inline double group_change(const Fit& f, const int* blocks, int count, int s) {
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

// The kernels of one instruction set (kernels_body.h compiled for it).
struct Kernels {
  // inner[c] = X_c'y and den[c] = X_c'X_c over block k's rows, for the
  // block's wid columns c.
  void (*block_sums)(const Fit& f, int k, double* inner, double* den);
  // Runs the sweeps and returns the last one, whose values are in
  // f.hist[last % f.slots]. done[g] counts the sweeps group g has run and
  // own[g] is its own sum of squared changes in its latest sweep; both
  // start at 0.
  int (*run_sweeps)(const Fit& f, const Groups& gr, int* done, double* own);
  // One range's share of a round of the threaded schedule: the inner loop
  // of run_sweeps over groups g0 ... g1-1 only, with the joint rule known
  // to run another sweep after sweeps 1 ... decided.
  void (*advance_groups)(const Fit& f, const Groups& gr, int g0, int g1, int* done, double* own,
                         int decided);
};

extern const Kernels kPortableKernels;  // kernels_portable.cpp: 2-wide vectors
#if BLOCKLASSO_AVX2_KERNELS
extern const Kernels kAvx2Kernels;  // kernels_avx2.cpp: 4-wide vectors
#endif

// The kernels the next fit runs (kernels.cpp).
const Kernels& kernels();

// Whether that is the AVX2 table: other code with kernels of its own for
// both instruction sets (the path's Gram matrix) follows the same choice.
bool avx2_kernels();

// The fit behind both host entries (solver.cpp): entry names the entry in
// its messages, packed says how X is laid out (blocklasso.h). With ranks,
// the blocks are this process's part of a fit over several processes
// (ranks.h): every refusal and every stopping decision is agreed with the
// others; without, the fit is the whole problem.
void fit_blocks(const char* entry, bool packed, const double* y, const double* X, const int* n_vec,
                int n, int p, int bigK, double lambda, const double* pen_wei, double* result,
                const blocklasso_ranks* ranks = nullptr);

// The fits of L lambda values over the blocks of table t (whose sizes have
// passed the checks; the problem's p is t.count * t.q), lambda[l]'s
// coefficients into results[l * p ...], exactly as L calls of fit_blocks
// give them (the same bits and lines), on threads over the lambda values
// when there are more of them than one fit could use over its blocks.
// Returns the number of threads over the lambda values, or 0 when the fits
// ran one lambda after another (each on the threads its blocks allow).
// With ranks, one fit_blocks over the processes per lambda, in order.
int fit_blocks_lambdas(const char* entry, bool packed, const double* y, const double* X,
                       const blblocks::Table& t, int n, const double* lambda, int L,
                       const double* pen_wei, double* results,
                       const blocklasso_ranks* ranks = nullptr);

}  // namespace blocklasso
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_SOLVER_H
