// The two forms of one block's fit, behind one interface: the Gram form
// keeps G = Z'Z and the correlations g = Z'r (a coordinate update costs q),
// the residual form keeps the residual r = yw - Z b (an update costs n_k).
// A block with at least as many rows as columns, and at most kGramMax of
// them, is fitted in Gram form (use_gram, path.h); any other in residual
// form.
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
//   step_fits, ldh, partial_steps, dropped_gram, active_gram, gaa
//                  here / exact_step.cpp   the exact step's view of G_AA
//
// Friedman, Hastie, Tibshirani (2010), section 2.2, call the two the
// covariance and the naive updates.
#ifndef BLOCKLASSO_PATH_FORMS_H
#define BLOCKLASSO_PATH_FORMS_H

#include <cstdint>

#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// Gram-form blocks of up to this many columns take the whole exact step on
// the sign pattern or none; wider ones (and every residual-form block) also
// take the part of it up to the first coefficient that reaches 0 and chain
// steps on the smaller patterns (exact_step.cpp). The bound is not one of
// speed: chained partial steps are never slower and often much faster in
// Gram form too (certified path of 100 lambda values, bench_path's data,
// raw / centred and scaled, best of 3 on a shared machine: 1 x 1000 x 500
// 983 / 566 ms with whole steps only, 210 / 334 ms with partial steps;
// 1 x 1000 x 300 180 / 108 against 55 / 86 ms; 50 x 500 x 100 446 / 320
// against 297 / 307 ms; 10 x 2000 x 20 and 1 x 100000 x 50 unchanged). It is
// one of bits: a partial step is another sequence of iterates, so it gives
// other bits than the whole-step fits that these blocks gave before partial
// steps existed, and every fit keeps its bits from one version to the next
// unless a release says otherwise. Partial steps were made for the wide
// blocks whose sweeps crawl (600 x 600, 2000 x 600: they halve the path's
// time there), and 512 is the round bound below those that keeps every
// narrower block as it was. What it costs is the speed above; lowering it
// (to 0: every block takes partial steps) is a change of bits for a release
// to announce.
constexpr int kWholeStepOnly = 512;

// r = yw - Z b into wk.r, the non-zero b_j in ascending j (descent.cpp):
// the residual form's running residual, and both forms' fresh one for the
// certificate when it is formed row by row.
void residual_from_b(const Block& blk, Work& wk, const Prepared& pp);

struct GramForm {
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

  // The exact step reads G_AA from G (any size of A) and factors it in H
  // with row stride q.
  static bool step_fits(const Work&, int) { return true; }
  static std::int64_t ldh(const Work& wk) { return wk.q; }
  static bool partial_steps(int q) { return q > kWholeStepOnly; }
  static double* dropped_gram(Work&) { return nullptr; }
  static void active_gram(const Block&, Work&, const Prepared&, int, int) {}
  static double gaa(const Work& wk, const int* act, std::int64_t, int s, int t) {
    return wk.G[static_cast<std::int64_t>(act[s]) * wk.q + act[t]];
  }
};

struct ResidualForm {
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

  // The exact step forms G_AA from the stored columns in GA (|A| at most
  // umax, row stride umax) and factors it in H with the same stride.
  static bool step_fits(const Work& wk, int m) { return m <= wk.umax; }
  static std::int64_t ldh(const Work& wk) { return wk.umax; }
  static bool partial_steps(int) { return true; }
  static double* dropped_gram(Work& wk) { return wk.GA; }
  static void active_gram(const Block& blk, Work& wk, const Prepared& pp, int keep, int m);
  static double gaa(const Work& wk, const int*, std::int64_t ldh, int s, int t) {
    return wk.GA[s * ldh + t];
  }
};

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_FORMS_H
