// The two forms of one block's fit, behind one interface: the Gram form
// keeps G = Z'Z and the correlations g = Z'r (a coordinate update costs q),
// the residual form keeps the residual r = yw - Z b (an update costs n_k).
// A block with at least as many rows as columns, and at most kGramMax of
// them, is fitted in Gram form (use_gram, path.h); any other in residual
// form. A sparse block chooses by its stored entries (sparse_gram,
// form_sparse.h), its residual form reading those entries.
//
// Both are structs of static members with the same names; the certificate,
// the correction, the exact step and the fit loop take the form as a
// template parameter, so that the choice is made once per block and nothing
// is looked up per coordinate. Where a member is defined:
//
//   moments        gram.cpp         nrm_j = ||z_j||^2 and c_j = z_j'yw (and G)
//   cross          here             the q products z_k'z_u of corrected column u
//   cross_columns  correction.cpp   makes what cross reads
//   stats          certificate.cpp  the certificate's sums of b (Z'r, ||r||^2, yw'r)
//   sweep          descent.cpp      one pass of coordinate descent
//   resume         here             the running sums from the certificate's fresh ones
//   refresh        descent.cpp      the running sums after b moved at once
//   after_sweep, forget
//                  here             a sparse residual-form block's
//                                   extrapolation of its sweeps
//   iterative, factor_cap, step_pays (residual form), ldh, dropped_gram,
//   active_gram, active_correlations, set_matrix
//                  here / exact_step.cpp   the exact step's view of G_AA
//                                          (a sparse residual-form block's
//                                          step needs none: form_sparse.h)
//   gram_rows_work, refresh_work, sweep_work
//                  here             what the sweeps and the exact step cost
//
// Friedman, Hastie, Tibshirani (2010), section 2.2, call the two the
// covariance and the naive updates.
#ifndef BLOCKLASSO_PATH_FORMS_H
#define BLOCKLASSO_PATH_FORMS_H

#include <cstdint>

#include "path/factor.h"
#include "path/form_sparse.h"
#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// g[k] -= d * Gj[k] for k < q: a Gram-form move's update of the
// correlations (descent.cpp). Each entry on its own, so the 2-wide portable
// and the 4-wide AVX2 code (the row kernels' choice, solver/kernels.cpp)
// give the same bits; scaled_update() is the one to use now.
typedef void (*ScaledUpdate)(double* g, const double* Gj, double d, int q);
ScaledUpdate scaled_update();

// The same for four rows G[0 .. 3] and moves d[0 .. 3] in one pass: each
// entry's terms in that order, the bits of four calls of scaled_update().
typedef void (*ScaledUpdate4)(double* g, const double* const* G, const double* d, int q);
ScaledUpdate4 scaled_update4();

// Gram-form blocks of fewer columns take one pass of g per move in their
// sweeps, and make Z'r afresh for a chain of steps before the
// certificate: their passes over g are short, and batching the moves or
// reading the sweeps' running g would cost more than it saves (the bits
// are the same either way).
constexpr int kBatchLeast = 32;

// r = yw - Z b into wk.r, the non-zero b_j in ascending j (descent.cpp):
// the residual form's running residual, and both forms' fresh one for the
// certificate when it is formed row by row.
void residual_from_b(const Block& blk, Work& wk, const Prepared& pp);

struct GramForm {
  static constexpr bool kResidual = false;
  static void moments(const Block& blk, Work& wk, const Prepared& pp);
  // g = c - G b, each entry over the non-zero b_k in ascending k.
  static void correlations(const Work& wk, double* g);

  static const double* cross(const Work& wk, int s) {
    return wk.G + static_cast<std::int64_t>(wk.U[s]) * wk.q;
  }
  static void cross_columns(const Block&, Work&, const Prepared&) {}  // G holds them

  static void stats(const Block& blk, Work& wk, Prepared& pp);
  template <class Loss>
  static double sweep(const Block& blk, Work& wk, Prepared& pp, const int* list, int m);
  static void resume(Work& wk) {
    for (int j = 0; j < wk.q; ++j) wk.g[j] = wk.gf[j];
  }
  static void refresh(const Block& blk, Work& wk, const Prepared& pp);
  // What follows each sweep, and the start of its history (the residual
  // form's extrapolation of sparse sweeps; nothing here).
  static void after_sweep(const Block&, Work&, Prepared&) {}
  static void forget(Work&) {}

  // The exact step reads G_AA from G (any size of A) and factors it in H
  // with row stride q.
  static bool iterative(const Block&) { return false; }
  static int factor_cap(const Work& wk) { return wk.q; }
  static std::int64_t ldh(const Work& wk) { return wk.q; }
  static double* dropped_gram(Work&) { return nullptr; }
  static void active_gram(const Block&, Work&, const Prepared&, int, int) {}
  // Z'r on the active set into wk.gf, for a chain of steps before the
  // certificate: the sweeps' running g, which every sweep keeps for the b
  // it leaves (no pass over G; the chain reads g only to tell whether it
  // lowered P, its steps solve from c, and where the running sums could
  // tell it otherwise than g made afresh it makes g afresh, chain_lowers).
  // The certificate's sums no longer hold (pp.stats false).
  static void active_correlations(const Block& blk, Work& wk, Prepared& pp);
  static SetMatrix set_matrix(const Work& wk, const int* act) { return SetMatrix{wk.G, wk.q, act}; }

  // Work in multiply-adds: G_AA's new rows (read from G), g = c - G b after
  // a chain of steps (q per non-zero coefficient), a sweep over m
  // coordinates of which `moves` moved (q per move).
  static double gram_rows_work(const Block&, int, int) { return 0.0; }
  static double refresh_work(const Block& blk, int m) { return 1.0 * blk.q * m; }
  static double sweep_work(const Block& blk, int m, int moves) {
    return m + 1.0 * blk.q * moves;
  }
};

struct ResidualForm {
  static constexpr bool kResidual = true;
  static void moments(const Block& blk, Work& wk, const Prepared& pp);

  static const double* cross(const Work& wk, int s) {
    return wk.GU + static_cast<std::int64_t>(s) * wk.q;
  }
  static void cross_columns(const Block& blk, Work& wk, const Prepared& pp);

  static void stats(const Block& blk, Work& wk, Prepared& pp);
  template <class Loss>
  static double sweep(const Block& blk, Work& wk, Prepared& pp, const int* list, int m);
  static void resume(Work&) {}  // the certificate left the fresh r in wk.r
  static void refresh(const Block& blk, Work& wk, const Prepared& pp);
  // A sparse block's sweeps are extrapolated (sparse_extrapolate,
  // form_sparse.h); forget starts their history anew (each lambda, each
  // exact step). Dense blocks: nothing.
  static void after_sweep(const Block& blk, Work& wk, Prepared& pp) {
    if (blk.sp_ptr) sparse_extrapolate(blk, wk, pp);
  }
  static void forget(Work& wk) {
    wk.sp_kept = 0;
    wk.sp_flipped = false;
  }

  // The exact step of a dense block forms G_AA from the columns in GA (|A|
  // at most umax, row stride umax) and factors it in H with the same
  // stride.
  // A sparse block's step solves on the pattern by conjugate gradients
  // over its stored entries (form_sparse.h): no G_AA, no factor.
  static bool iterative(const Block& blk) { return blk.sp_ptr != nullptr; }
  static int factor_cap(const Work& wk) { return wk.umax; }
  // A sparse block's step (iterative) is taken while the steps at this
  // lambda have cost at most kSparseStepShare times its sweeps so far; its
  // partial steps follow fit.cpp's own share as well. Dense blocks take
  // every step.
  static constexpr double kSparseStepShare = 1.0;
  static bool step_pays(const Block& blk, const Prepared& pp) {
    return blk.sp_ptr == nullptr || pp.step_work <= kSparseStepShare * pp.sweep_work;
  }
  static std::int64_t ldh(const Work& wk) { return wk.umax; }
  static double* dropped_gram(Work& wk) { return wk.GA; }
  static void active_gram(const Block& blk, Work& wk, const Prepared& pp, int keep, int m);
  // r = yw - Z b afresh into wk.r and z_j'r on the active set alone into
  // wk.gf (each over the rows in ascending order), for a chain of steps
  // before the certificate; pp.stats false. Dense blocks.
  static void active_correlations(const Block& blk, Work& wk, Prepared& pp);
  static SetMatrix set_matrix(const Work& wk, const int*) {
    return SetMatrix{wk.GA, wk.umax, nullptr};
  }

  // Work in multiply-adds: rows keep ... m-1 of G_AA over the n_k rows,
  // r = yw - Z b after a chain of steps, a sweep (n_k per coordinate, n_k
  // more per move). A sparse block reads a column's stored entries instead
  // of its n_k rows (e per column on average; its sweeps count what they
  // read).
  static double gram_rows_work(const Block& blk, int keep, int m) {
    double w = 0.0;
    for (int s = keep; s < m; ++s) w += (s + 1.0) * blk.n;
    return w;
  }
  static double refresh_work(const Block& blk, int m) {
    if (blk.sp_ptr) return entries_per_column(blk) * m + blk.n;
    return 1.0 * blk.n * (m + 1);
  }
  static double sweep_work(const Block& blk, int m, int moves) {
    return 1.0 * blk.n * (m + moves);
  }
};

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_FORMS_H
