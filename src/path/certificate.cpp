/*
 *  blocklasso: the duality-gap certificate of one block of the lasso path
 *
 *  SYNOPSIS
 *
 *    #include "path/certificate.h"
 *    template <class Form, class Loss>
 *    void certify(const Block& blk, Work& wk, Prepared& pp, Certificate& cert);
 *    void GramForm::stats(const Block& blk, Work& wk, Prepared& pp);
 *    void ResidualForm::stats(const Block& blk, Work& wk, Prepared& pp);
 *    bool residual_breaks(const Block& blk, Work& wk, Prepared& pp,
 *                         const int* cols, int m);
 *
 *  DESCRIPTION
 *
 *    In the working scale block k minimises P(b) = F(b) + sum_j t_j |b_j|
 *    (least squares: F = 1/2 ||yw - Z b||^2). Every theta with
 *    |z_j'theta| <= t_j (z_j'theta = 0 where t_j = 0) gives a dual value
 *    D(theta) <= min P <= P(b) (least squares: D = yw'theta - 1/2
 *    ||theta||^2), so (P(b) - D(theta)) / P(b) bounds the relative excess
 *    of b. certify builds theta from the residual r = yw - Z b: on the set
 *    U of unpenalised columns r is first made orthogonal, theta0 = r - Z_U
 *    delta (correction.cpp), then scaled, theta = s theta0, s the loss's
 *    best scale (least squares: yw'theta0 / ||theta0||^2) clipped to
 *    [-s_max, s_max], s_max = min over the other columns of
 *    t_j / |z_j'theta0| (t_j = inf sets no limit: 0 * inf is never formed).
 *    With the elastic net's penalty t_j (alpha |b_j| + (1 - alpha)/2 b_j^2),
 *    alpha < 1, every theta is feasible and D gains the term - sum_j
 *    (|z_j'theta| - alpha t_j)_+^2 / (2 (1 - alpha) t_j), the penalty's
 *    conjugate: theta = theta0, unscaled, which is the optimum's dual point
 *    at the optimum.
 *    It returns P, D and gap = max(0, P - D) / P (0 when P = 0, NaN when
 *    the arithmetic left the range of double).
 *
 *    The sums of b it reads (Z'r, ||r||^2, yw'r) come from the form's stats:
 *    in Gram form from G and c = Z'yw, Z'r = c - G b and ||r||^2 = yw'yw -
 *    c'b - b'(Z'r), unless ||r||^2 < kCancel ||yw||^2, where those would
 *    lose digits to cancellation; then, and always in residual form, r is
 *    formed row by row. They depend on b and the block alone, so the sums
 *    kept from the end of one lambda are those the next would compute.
 *
 *    residual_breaks forms r row by row and tells whether a column of
 *    cols has |z_j'r| > t_j (the fit's check of its working set before a
 *    certificate); the certificate after it takes that r (pp.r_fresh).
 *
 *  ACCURACY
 *
 *    P and D are each computed to within a few (n_k + q) eps times
 *    (||yw||^2 + sum_j t_j |b_j|) (the Gram form: ||r||^2 at least
 *    kCancel ||yw||^2, so within about 1e4 (n_k + q) eps ||r||^2); the
 *    columns of U satisfy z_j'theta = 0 up to the same relative rounding.
 *    The gap reported is a bound on the true relative excess up to that
 *    rounding, divided by P.
 *
 *  REFERENCES
 *
 *    E. Ndiaye, O. Fercoq, A. Gramfort and J. Salmon, Gap safe screening
 *    rules for sparsity enforcing penalties, J. Mach. Learn. Res. 18 (2017)
 *    1-33 (the lasso's dual, the scaled residual as a dual point, the gap).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstdint>

#include "path/certificate.h"
#include "path/correction.h"
#include "path/form_sparse.h"
#include "path/forms.h"
#include "path/loss_gaussian.h"
#include "path/path.h"
#include "path/scale.h"
#include "solver/solver.h"

#if BLOCKLASSO_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace blpath {
namespace {

// Gram-form ||r||^2 below this share of ||yw||^2: the residual row by row.
constexpr double kCancel = 1e-4;

// Eight sums z_c'r over the n rows, c = 0 ... 7, each over the rows in
// ascending order into out[c]: eight independent sums keep the adders busy
// where four wait on each other's latency.
inline __attribute__((always_inline)) void column_sums8_body(const double* const* z,
                                                             const double* r, int n,
                                                             double* out) {
  const double* __restrict__ z0 = z[0];
  const double* __restrict__ z1 = z[1];
  const double* __restrict__ z2 = z[2];
  const double* __restrict__ z3 = z[3];
  const double* __restrict__ z4 = z[4];
  const double* __restrict__ z5 = z[5];
  const double* __restrict__ z6 = z[6];
  const double* __restrict__ z7 = z[7];
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, a4 = 0.0, a5 = 0.0, a6 = 0.0, a7 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double ri = r[i];
    a0 += z0[i] * ri;
    a1 += z1[i] * ri;
    a2 += z2[i] * ri;
    a3 += z3[i] * ri;
    a4 += z4[i] * ri;
    a5 += z5[i] * ri;
    a6 += z6[i] * ri;
    a7 += z7[i] * ri;
  }
  out[0] = a0;
  out[1] = a1;
  out[2] = a2;
  out[3] = a3;
  out[4] = a4;
  out[5] = a5;
  out[6] = a6;
  out[7] = a7;
}

void column_sums8_portable(const double* const* z, const double* r, int n, double* out) {
  column_sums8_body(z, r, n, out);
}

#if BLOCKLASSO_AVX2_KERNELS
// The same sums with the columns in vector lanes, two vectors of four:
// four rows of four columns are loaded and transposed, so that lane c
// takes z_c[i] r[i] for i in ascending order, a product and then an add
// (no fused multiply-add), as the plain loop does: the same bits.
__attribute__((target("avx2"))) void column_sums8_avx2(const double* const* z, const double* r,
                                                       int n, double* out) {
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d r0 = _mm256_broadcast_sd(r + i);
    const __m256d r1 = _mm256_broadcast_sd(r + i + 1);
    const __m256d r2 = _mm256_broadcast_sd(r + i + 2);
    const __m256d r3 = _mm256_broadcast_sd(r + i + 3);
    for (int h = 0; h < 2; ++h) {
      const double* const* zh = z + 4 * h;
      const __m256d c0 = _mm256_loadu_pd(zh[0] + i);
      const __m256d c1 = _mm256_loadu_pd(zh[1] + i);
      const __m256d c2 = _mm256_loadu_pd(zh[2] + i);
      const __m256d c3 = _mm256_loadu_pd(zh[3] + i);
      const __m256d t0 = _mm256_unpacklo_pd(c0, c1);  // rows i, i+2 of columns 0, 1
      const __m256d t1 = _mm256_unpackhi_pd(c0, c1);  // rows i+1, i+3
      const __m256d t2 = _mm256_unpacklo_pd(c2, c3);
      const __m256d t3 = _mm256_unpackhi_pd(c2, c3);
      const __m256d w0 = _mm256_permute2f128_pd(t0, t2, 0x20);  // row i of the four columns
      const __m256d w1 = _mm256_permute2f128_pd(t1, t3, 0x20);  // row i+1
      const __m256d w2 = _mm256_permute2f128_pd(t0, t2, 0x31);  // row i+2
      const __m256d w3 = _mm256_permute2f128_pd(t1, t3, 0x31);  // row i+3
      __m256d a = acc[h];
      a = _mm256_add_pd(a, _mm256_mul_pd(w0, r0));
      a = _mm256_add_pd(a, _mm256_mul_pd(w1, r1));
      a = _mm256_add_pd(a, _mm256_mul_pd(w2, r2));
      a = _mm256_add_pd(a, _mm256_mul_pd(w3, r3));
      acc[h] = a;
    }
  }
  for (; i < n; ++i) {
    const __m256d ri = _mm256_broadcast_sd(r + i);
    for (int h = 0; h < 2; ++h) {
      const double* const* zh = z + 4 * h;
      const __m256d w = _mm256_set_pd(zh[3][i], zh[2][i], zh[1][i], zh[0][i]);
      acc[h] = _mm256_add_pd(acc[h], _mm256_mul_pd(w, ri));
    }
  }
  _mm256_storeu_pd(out, acc[0]);
  _mm256_storeu_pd(out + 4, acc[1]);
}
#endif

typedef void (*ColumnSums8)(const double* const* z, const double* r, int n, double* out);

ColumnSums8 column_sums8() {
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) return column_sums8_avx2;
#endif
  return column_sums8_portable;
}

// z_j'r into wk.gf (0 for a zero column), each over the rows in ascending
// order; with the columns stored, eight of them at a time (column_sums8),
// then kSide.
void correlations_from_rows(const Block& blk, Work& wk, const Prepared& pp) {
  const int q = blk.q, n = blk.n;
  const double* r = wk.r;
  int j = 0;
  if (pp.Z) {
    const ColumnSums8 sums8 = column_sums8();
    for (; j + 2 * kSide <= q; j += 2 * kSide) {
      const double* z[2 * kSide];
      for (int c = 0; c < 2 * kSide; ++c) z[c] = zcol(pp, n, j + c);
      double a[2 * kSide];
      sums8(z, r, n, a);
      for (int c = 0; c < 2 * kSide; ++c) wk.gf[j + c] = wk.nrm[j + c] > 0 ? a[c] : 0.0;
    }
  }
  if (pp.Z)
    for (; j + kSide <= q; j += kSide) {
      const double* z0 = zcol(pp, n, j);
      const double* z1 = zcol(pp, n, j + 1);
      const double* z2 = zcol(pp, n, j + 2);
      const double* z3 = zcol(pp, n, j + 3);
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
      for (int i = 0; i < n; ++i) {
        const double ri = r[i];
        a0 += z0[i] * ri;
        a1 += z1[i] * ri;
        a2 += z2[i] * ri;
        a3 += z3[i] * ri;
      }
      wk.gf[j] = wk.nrm[j] > 0 ? a0 : 0.0;
      wk.gf[j + 1] = wk.nrm[j + 1] > 0 ? a1 : 0.0;
      wk.gf[j + 2] = wk.nrm[j + 2] > 0 ? a2 : 0.0;
      wk.gf[j + 3] = wk.nrm[j + 3] > 0 ? a3 : 0.0;
    }
  for (; j < q; ++j) {
    double acc = 0.0;
    if (wk.nrm[j] > 0) {
      const double* z = column(blk, wk, pp, j);
      for (int i = 0; i < n; ++i) acc += z[i] * r[i];
    }
    wk.gf[j] = acc;
  }
}

// A sparse block's sums from its residual: r formed afresh, or the one its
// sweeps kept (wk.sp_from_running) with the shift folded in, and in one
// pass over the rows ||r||^2, yw'r and the sum of r that its correlations
// read (each sum in ascending order, the bits of passes of their own).
void sparse_row_stats(const Block& blk, Work& wk, Prepared& pp, double* rr_out,
                      double* yr_out) {
  if (!wk.sp_from_running) residual_from_b(blk, wk, pp);
  const double shift = wk.sp_from_running ? wk.shift : 0.0;
  wk.shift = 0.0;
  const int n = blk.n;
  double* r = wk.r;
  const double* yw = pp.yw;
  double rr = 0.0, yr = 0.0, sr = 0.0;
  if (shift != 0.0) {
    for (int i = 0; i < n; ++i) {
      const double ri = r[i] + shift;
      r[i] = ri;
      rr += ri * ri;
      yr += yw[i] * ri;
      sr += ri;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const double ri = r[i];
      rr += ri * ri;
      yr += yw[i] * ri;
      sr += ri;
    }
  }
  sparse_correlations(blk, wk, blk.intercept ? sr : 0.0);
  *rr_out = rr;
  *yr_out = yr;
}

// The sums of b from its residual, formed row by row in wk.r; or, for a
// sparse residual-form block right after its sweeps (wk.sp_running), the
// residual they kept, wk.r plus the shift on every row, folded in.
void row_stats(const Block& blk, Work& wk, Prepared& pp) {
  wk.sp_from_running = is_sparse(blk) && wk.sp_running;
  wk.sp_running = false;
  if (is_sparse(blk)) {
    pp.r_fresh = false;
    sparse_row_stats(blk, wk, pp, &pp.rr, &pp.yr);
    pp.row_sums = true;
    pp.stats = true;
    return;
  }
  if (!pp.r_fresh) residual_from_b(blk, wk, pp);
  pp.r_fresh = false;
  const double* r = wk.r;
  double rr = 0.0, yr = 0.0;
  for (int i = 0; i < blk.n; ++i) {
    rr += r[i] * r[i];
    yr += pp.yw[i] * r[i];
  }
  correlations_from_rows(blk, wk, pp);
  pp.rr = rr;
  pp.yr = yr;
  pp.row_sums = true;
  pp.stats = true;
}

double penalty(const Block& blk, const Work& wk) {
  const double* b = wk.b;
  const double* t = wk.t;
  double pen = 0.0;
  if (blk.alpha == 1.0) {
    for (int j = 0; j < wk.q; ++j)
      if (b[j] != 0.0) pen += t[j] * std::fabs(b[j]);
    return pen;
  }
  const double alpha = blk.alpha;
  for (int j = 0; j < wk.q; ++j)
    if (b[j] != 0.0) pen += t[j] * (alpha * std::fabs(b[j]) + 0.5 * (1.0 - alpha) * b[j] * b[j]);
  return pen;
}

// The elastic net's dual term at theta0 (no box, no scaling): the sum over
// the penalised columns outside U of the penalty's conjugate at z_j'theta0
// (those in U have z_j'theta0 = 0 after the correction, zero columns 0).
template <class Form>
double enet_conjugates(const Block& blk, const Work& wk, const Prepared& pp) {
  double sum = 0.0;
  for (int j = 0; j < wk.q; ++j) {
    if (!(wk.nrm[j] > 0) || wk.inU[j]) continue;
    const double v = pp.u > 0 ? corrected<Form>(wk, pp, wk.gf, j) : wk.gf[j];
    sum += enet_conjugate(v, wk.t[j], blk.alpha);
  }
  return sum;
}

// s_max = min over the penalised columns outside U of t_j / |z_j'theta0|.
template <class Form>
double scale_limit(const Work& wk, const Prepared& pp) {
  const double* nrm = wk.nrm;
  const double* t = wk.t;
  const int* inU = wk.inU;
  double s_max = INFINITY;
  for (int j = 0; j < wk.q; ++j) {
    if (!(nrm[j] > 0) || inU[j]) continue;
    const double a = std::fabs(pp.u > 0 ? corrected<Form>(wk, pp, wk.gf, j) : wk.gf[j]);
    if (a > 0 && t[j] < INFINITY) {
      const double lim = t[j] / a;
      if (lim < s_max) s_max = lim;
    }
  }
  return s_max;
}

}  // namespace

void GramForm::stats(const Block& blk, Work& wk, Prepared& pp) {
  const double* b = wk.b;
  double cb = 0.0, bg = 0.0;
  correlations(wk, wk.gf);
  pp.gf_running = false;
  for (int j = 0; j < blk.q; ++j)
    if (b[j] != 0.0) {
      cb += wk.c[j] * b[j];
      bg += b[j] * wk.gf[j];
    }
  const double rr = pp.yy - cb - bg;
  if (!(rr >= kCancel * pp.yy)) {
    row_stats(blk, wk, pp);
    return;
  }
  pp.rr = rr;
  pp.yr = pp.yy - cb;
  pp.row_sums = false;
  pp.stats = true;
}

void ResidualForm::stats(const Block& blk, Work& wk, Prepared& pp) { row_stats(blk, wk, pp); }

bool residual_breaks(const Block& blk, Work& wk, Prepared& pp, const int* cols, int m) {
  residual_from_b(blk, wk, pp);
  pp.r_fresh = true;
  const int n = blk.n;
  const double* r = wk.r;
  const ColumnSums8 sums8 = column_sums8();
  int a = 0;
  for (; a + 2 * kSide <= m; a += 2 * kSide) {
    const double* z[2 * kSide];
    for (int c = 0; c < 2 * kSide; ++c) z[c] = zcol(pp, n, cols[a + c]);
    double v[2 * kSide];
    sums8(z, r, n, v);
    for (int c = 0; c < 2 * kSide; ++c)
      if (std::fabs(v[c]) > wk.t[cols[a + c]]) return true;
  }
  for (; a < m; ++a) {
    const double* z = zcol(pp, n, cols[a]);
    double acc = 0.0;
    for (int i = 0; i < n; ++i) acc += z[i] * r[i];
    if (std::fabs(acc) > wk.t[cols[a]]) return true;
  }
  return false;
}

template <class Form, class Loss>
void certify(const Block& blk, Work& wk, Prepared& pp, Certificate& cert) {
  const double pen = penalty(blk, wk);
  if (!pp.stats) Form::stats(blk, wk, pp);
  pp.r_fresh = false;
  typename Loss::Stats st{pp.rr, pp.yr};
  cert.primal = Loss::value(st) + pen;
  cert.dual = 0.0;
  if (!(cert.primal > 0.0)) {
    cert.gap = cert.primal == 0.0 ? 0.0 : NAN;
    return;
  }
  // With more unpenalised columns than the correction takes, theta = 0.
  if (pp.u <= wk.umax) {
    if (pp.u > 0) correct_on_U<Form, Loss>(wk, pp, st);
    if (blk.alpha != 1.0) {
      // Every theta is feasible for the elastic net: theta0 itself, whose
      // value is the loss's dual at s = 1 less the penalty's conjugates.
      cert.dual = Loss::dual(st, 1.0) - enet_conjugates<Form>(blk, wk, pp);
      const double excess = cert.primal - cert.dual;
      cert.gap = excess > 0 ? excess / cert.primal : (excess <= 0 ? 0.0 : NAN);
      return;
    }
    const double s_max = scale_limit<Form>(wk, pp);
    double s = Loss::best_scale(st);
    if (s > s_max) s = s_max;
    if (s < -s_max) s = -s_max;
    cert.dual = Loss::dual(st, s);
  }
  const double excess = cert.primal - cert.dual;
  cert.gap = excess > 0 ? excess / cert.primal : (excess <= 0 ? 0.0 : NAN);
}

// The inputs of the floor: sum_j |b_j| ||z_j|| over all columns and over
// those outside U, and the penalty of the penalised columns in U.
template <class Loss>
double gap_floor(const Block& blk, const Work& wk, const Prepared& pp, const Certificate& cert) {
  double bz = 0.0, bz_out = 0.0, pen_rounding = 0.0;
  for (int j = 0; j < wk.q; ++j) {
    if (wk.b[j] == 0.0) continue;
    const double v = std::fabs(wk.b[j]) * std::sqrt(wk.nrm[j]);
    bz += v;
    if (!wk.inU[j]) bz_out += v;
    if (wk.inU[j] && blk.w[j] != 0.0) pen_rounding += wk.t[j] * std::fabs(wk.b[j]);
  }
  const double rnorm = pp.row_sums ? std::sqrt(pp.rr) : -1.0;
  return Loss::gap_floor(blk.n, blk.q, pp.normy, bz, bz_out, rnorm, pen_rounding, cert.primal);
}

template void certify<GramForm, GaussianLoss>(const Block&, Work&, Prepared&, Certificate&);
template void certify<ResidualForm, GaussianLoss>(const Block&, Work&, Prepared&, Certificate&);
template double gap_floor<GaussianLoss>(const Block&, const Work&, const Prepared&,
                                        const Certificate&);

}  // namespace blpath
