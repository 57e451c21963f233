/*
 *  blocklasso: coordinate descent on one block of the lasso path
 *
 *  SYNOPSIS
 *
 *    #include "path/forms.h"
 *    template <class Loss> double GramForm::sweep(const Block&, Work&, Prepared&,
 *                                                 const int* list, int m);
 *    template <class Loss> double ResidualForm::sweep(const Block&, Work&, Prepared&,
 *                                                     const int* list, int m);
 *    void GramForm::refresh(const Block&, Work&, const Prepared&);
 *    void ResidualForm::refresh(const Block&, Work&, const Prepared&);
 *    void residual_from_b(const Block&, Work&, const Prepared&);
 *
 *  DESCRIPTION
 *
 *    One sweep updates the coefficients list[0 .. m-1] in that order, each
 *    to the exact minimiser of P over b_j with the others held:
 *
 *      b_j <- S(g_j + ||z_j||^2 b_j, t_j) / ||z_j||^2,
 *      S(v, t) = sign(v) max(|v| - t, 0),   g_j = z_j'r,  r = yw - Z b
 *
 *    (Loss::coordinate; least squares). The Gram form keeps g = Z'r: a move
 *    d of b_j costs q, g -= d G_j. The residual form keeps r and forms each
 *    g_j afresh over the rows: a move costs n_k, r -= d z_j. A sweep
 *    returns the largest ||z_j||^2 d_j^2 of its moves (each move lowers P
 *    by at least half of its own, P being ||z_j||^2-strongly convex in
 *    b_j); the fit loop compares it with its tolerance.
 *
 *    refresh makes the running sums afresh after b moved at once (the exact
 *    step): g = c - G b, or r = yw - Z b.
 *
 *  REFERENCES
 *
 *    J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
 *    generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
 *    (2010) 1-22 (section 2: the update, the naive and the covariance
 *    forms).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cstdint>

#include "path/form_sparse.h"
#include "path/forms.h"
#include "path/loss_gaussian.h"
#include "path/path.h"
#include "path/scale.h"
#include "solver/solver.h"

namespace blpath {
namespace {

inline __attribute__((always_inline)) void scaled_update_body(double* __restrict__ g,
                                                              const double* __restrict__ Gj,
                                                              double d, int q) {
  for (int k = 0; k < q; ++k) g[k] -= d * Gj[k];
}

void scaled_update_portable(double* g, const double* Gj, double d, int q) {
  scaled_update_body(g, Gj, d, q);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void scaled_update_avx2(double* g, const double* Gj, double d,
                                                        int q) {
  scaled_update_body(g, Gj, d, q);
}
#endif

// g[k] -= d0 G0[k], then d1 G1[k], d2 G2[k], d3 G3[k]: each entry's four
// terms in that order, as four passes of scaled_update would take them,
// with g read and written once.
inline __attribute__((always_inline)) void scaled_update4_body(double* __restrict__ g,
                                                               const double* const* G,
                                                               const double* d, int q) {
  const double* __restrict__ G0 = G[0];
  const double* __restrict__ G1 = G[1];
  const double* __restrict__ G2 = G[2];
  const double* __restrict__ G3 = G[3];
  const double d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3];
  for (int k = 0; k < q; ++k) {
    double v = g[k];
    v -= d0 * G0[k];
    v -= d1 * G1[k];
    v -= d2 * G2[k];
    v -= d3 * G3[k];
    g[k] = v;
  }
}

void scaled_update4_portable(double* g, const double* const* G, const double* d, int q) {
  scaled_update4_body(g, G, d, q);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void scaled_update4_avx2(double* g, const double* const* G,
                                                         const double* d, int q) {
  scaled_update4_body(g, G, d, q);
}
#endif

}  // namespace

ScaledUpdate scaled_update() {
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) return scaled_update_avx2;
#endif
  return scaled_update_portable;
}

ScaledUpdate4 scaled_update4() {
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) return scaled_update4_avx2;
#endif
  return scaled_update4_portable;
}

void residual_from_b(const Block& blk, Work& wk, const Prepared& pp) {
  if (is_sparse(blk)) {
    sparse_residual(blk, wk, pp);
    return;
  }
  const int n = blk.n;
  double* r = wk.r;
  for (int i = 0; i < n; ++i) r[i] = pp.yw[i];
  if (!pp.Z) {  // each column made in turn into the one scratch column
    for (int j = 0; j < blk.q; ++j)
      if (wk.b[j] != 0.0) {
        const double* z = column(blk, wk, pp, j);
        const double bj = wk.b[j];
        for (int i = 0; i < n; ++i) r[i] -= bj * z[i];
      }
    return;
  }
  // The stored columns four at a time, r read and written once for each
  // four: every r_i still takes its terms in ascending j (scaled_update4).
  const ScaledUpdate4 update4 = scaled_update4();
  const ScaledUpdate update = scaled_update();
  const double* z[4];
  double d[4];
  int held = 0;
  for (int j = 0; j < blk.q; ++j)
    if (wk.b[j] != 0.0) {
      z[held] = zcol(pp, n, j);
      d[held] = wk.b[j];
      if (++held == 4) {
        update4(r, z, d, n);
        held = 0;
      }
    }
  for (int c = 0; c < held; ++c) update(r, z[c], d[c], n);
}

// The moves of a sweep reach g four at a time, in one pass of
// scaled_update4: until then a coordinate's g_j takes the pending moves'
// terms itself, in the order of the moves, which are the operations the
// pass will do on entry j, so every g_j read and every entry of g after
// the sweep has the bits of one scaled_update per move (blocks of
// kBatchLeast columns and more).
template <class Loss>
double GramForm::sweep(const Block& blk, Work& wk, Prepared& pp, const int* list, int m) {
  const int q = blk.q;
  pp.stats = false;
  double ch = 0.0;
  int moves = 0;
  double* b = wk.b;
  double* g = wk.g;
  const ScaledUpdate update = scaled_update();
  const ScaledUpdate4 update4 = scaled_update4();
  if (q < kBatchLeast) {
    for (int a = 0; a < m; ++a) {
      const int j = list[a];
      const double nj = wk.nrm[j];
      const double bn = Loss::coordinate(g[j], nj, b[j], wk.t[j], blk.alpha);
      const double d = bn - b[j];
      if (d != 0.0) {
        b[j] = bn;
        update(g, wk.G + static_cast<std::int64_t>(j) * q, d, q);
        const double c = nj * d * d;
        if (c > ch) ch = c;
        ++moves;
      }
    }
    pp.sweep_work += sweep_work(blk, m, moves);
    return ch;
  }
  const double* rows[kSide];
  double dp[kSide];
  int w = 0;
  for (int a = 0; a < m; ++a) {
    const int j = list[a];
    const double nj = wk.nrm[j];
    double gj = g[j];
    for (int p = 0; p < w; ++p) gj -= dp[p] * rows[p][j];
    const double bn = Loss::coordinate(gj, nj, b[j], wk.t[j], blk.alpha);
    const double d = bn - b[j];
    if (d != 0.0) {
      b[j] = bn;
      rows[w] = wk.G + static_cast<std::int64_t>(j) * q;
      dp[w++] = d;
      if (w == kSide) {
        update4(g, rows, dp, q);
        w = 0;
      }
      const double c = nj * d * d;
      if (c > ch) ch = c;
      ++moves;
    }
  }
  for (int p = 0; p < w; ++p) update(g, rows[p], dp[p], q);
  pp.sweep_work += sweep_work(blk, m, moves);
  return ch;
}

namespace {

// The residual form over a sparse block's stored entries. The residual is
// wk.r + wk.shift on every row, its sum wk.rsum; with S_j the column's sum
// and a_j, s_j its centring and scale,
//
//   z_j'r = (sum_stored x_ij r_i + shift S_j - a_j rsum) / s_j,
//
// and a move d of b_j (e = d / s_j) takes e x_ij from the stored rows, adds
// e a_j to the shift and takes e (S_j - n a_j), the sum of d z_j, from
// rsum. Without centring and scaling these are the dense residual form's
// sums without their zero terms. Work: the entries read, and a unit per
// coordinate.
template <class Loss>
double sparse_sweep(const Block& blk, Work& wk, Prepared& pp, const int* list, int m) {
  const bool centred = blk.intercept, scaled = blk.standardize;
  const int* ptr = blk.sp_ptr;
  const int* row = blk.sp_row;
  const double* x = blk.sp_val;
  const double n = blk.n;
  double* b = wk.b;
  double* r = wk.r;
  const double* isd = wk.isd;
  const double* inrm = wk.inrm;
  double shift = wk.shift, rsum = wk.rsum;
  double ch = 0.0, visited = 0.0;
  // Whether a move set b_j to 0 or moved it from 0: the extrapolation's
  // history holds sweeps on one support (each j moves at most once a sweep).
  bool flipped = false;
  for (int a = 0; a < m; ++a) {
    const int j = list[a];
    const double nj = wk.nrm[j];
    const int p0 = ptr[j], p1 = ptr[j + 1];
    visited += p1 - p0;
    double acc = 0.0;
    if (nj > 0) {
      acc = sparse_dot(x, row, r, p0, p1);
      if (centred) acc = acc + shift * wk.g[j] - wk.xbar[j] * rsum;
      if (scaled) acc *= isd[j];
    }
    // The lasso's S(z_j'r + ||z_j||^2 b_j, t_j) / ||z_j||^2, the division by
    // a product with the reciprocal: a division's latency is on the path from
    // one column's correlation to the next column's.
    const double bn = blk.alpha == 1.0 ? soft(acc + nj * b[j], wk.t[j]) * inrm[j]
                                       : Loss::coordinate(acc, nj, b[j], wk.t[j], blk.alpha);
    const double d = bn - b[j];
    if (d != 0.0) {
      flipped = flipped || ((bn != 0.0) != (b[j] != 0.0));
      b[j] = bn;
      const double e = scaled ? d * isd[j] : d;
      sparse_axpy(x, row, e, r, p0, p1);
      if (centred) {
        shift += e * wk.xbar[j];
        rsum -= e * (wk.g[j] - n * wk.xbar[j]);
      }
      visited += p1 - p0;
      const double c = nj * d * d;
      if (c > ch) ch = c;
    }
  }
  wk.shift = shift;
  wk.rsum = rsum;
  wk.sp_flipped = wk.sp_flipped || flipped;
  pp.sweep_work += m + visited;
  return ch;
}

}  // namespace

template <class Loss>
double ResidualForm::sweep(const Block& blk, Work& wk, Prepared& pp, const int* list, int m) {
  pp.stats = false;
  if (is_sparse(blk)) return sparse_sweep<Loss>(blk, wk, pp, list, m);
  const int n = blk.n;
  double ch = 0.0;
  int moves = 0;
  double* b = wk.b;
  double* r = wk.r;
  for (int a = 0; a < m; ++a) {
    const int j = list[a];
    const double* z = zcol(pp, n, j);
    double acc = 0.0;
    for (int i = 0; i < n; ++i) acc += z[i] * r[i];
    const double nj = wk.nrm[j];
    const double bn = Loss::coordinate(acc, nj, b[j], wk.t[j], blk.alpha);
    const double d = bn - b[j];
    if (d != 0.0) {
      b[j] = bn;
      for (int i = 0; i < n; ++i) r[i] -= d * z[i];
      const double c = nj * d * d;
      if (c > ch) ch = c;
      ++moves;
    }
  }
  pp.sweep_work += sweep_work(blk, m, moves);
  return ch;
}

void GramForm::refresh(const Block&, Work& wk, const Prepared&) { correlations(wk, wk.g); }

void ResidualForm::refresh(const Block& blk, Work& wk, const Prepared& pp) {
  residual_from_b(blk, wk, pp);
}

template double GramForm::sweep<GaussianLoss>(const Block&, Work&, Prepared&, const int*, int);
template double ResidualForm::sweep<GaussianLoss>(const Block&, Work&, Prepared&, const int*,
                                                  int);

}  // namespace blpath
