/*
 *  blocklasso: the exact step on the sign pattern of one block
 *
 *  SYNOPSIS
 *
 *    #include "path/exact_step.h"
 *    template <class Form> Step exact_step(const Block& blk, Work& wk, Prepared& pp,
 *                                          bool partial, bool first, bool checked);
 *    template <class Form> bool chain_lowers(const Block& blk, Work& wk, Prepared& pp);
 *    template <class Form> void finish_steps(const Block& blk, Work& wk, Prepared& pp);
 *
 *  DESCRIPTION
 *
 *    With A the coefficients that are not zero (and the unpenalised
 *    columns, U), P restricted to their signs is the quadratic
 *
 *      1/2 (yw'yw - 2 c_A'v + v'G_AA v) + sum_A t_j |v_j|,
 *
 *    minimised at x, G_AA x = c_A - t_A sign(b_A). exact_step solves for x
 *    by a Cholesky factor of G_AA and takes x when it keeps every sign and
 *    lowers P. Coordinate descent on strongly correlated columns crawls
 *    towards this point; one solve reaches it.
 *
 *    When x breaks a sign and the caller asks for a partial step, b goes
 *    towards x only as far as the first coefficient that reaches 0 (P is
 *    the convex quadratic of the pattern on that segment, falling towards
 *    x) and that one is set to 0; the fit loop then solves at once on the
 *    smaller pattern (whether that pays is the fit loop's choice, fit.cpp).
 *    Otherwise the step is the whole one or none.
 *
 *    A sparse block in residual form solves for x without a factor, by
 *    conjugate gradients over its stored entries from b (form_sparse.h),
 *    and compares P from the residuals; its A is in ascending column order.
 *    Otherwise G_AA is read from G (Gram form) or formed from the columns
 *    in wk.GA (residual form, |A| at most umax). The factor L L' = G_AA is
 *    kept in wk.H between steps (its rows made for wk.Aold, pp.hrows of
 *    them valid). A is kept in the order in which its columns joined: a
 *    column that left is taken out of L by rotations, a column that joined
 *    is one new row (factor.cpp), so that a step costs what the set's
 *    change costs, never a factor made anew. The order and the factor are
 *    carried from lambda to lambda, rotated rows included (and handed on
 *    between calls, fit_block's order and factor): a lambda's first step
 *    starts from the last step's set and factor, the columns that are no
 *    longer active taken out by rotations and those that became active
 *    appended in ascending order, as any step within a lambda. The fit at
 *    each lambda thus depends on its start coefficients, the carried order
 *    and the carried factor alone, and a path cut into pieces that hand
 *    both on is the same bits as the whole. (Columns that join late are the
 *    ones that tend to leave: in order of entry they sit near the end, and
 *    their rotations are short.)
 *
 *    Where the factor finds a column of the set that depends on the ones
 *    before it (a set with more columns than its design's rank), a partial
 *    step goes along that column's null direction instead (null_step).
 *
 *    Whether a chain of steps lowered P is told by the change of P from its
 *    start b0 (chain_lowers), e = b - b0 on the first step's set A0:
 *
 *      -g'e + 1/2 e'G_A0A0 e + sum_A0 t_j (|b_j| - |b0_j|),   g = Z'r at b0,
 *
 *    g from wk.gf (the certificate's, or the active set's alone: in Gram
 *    form the sweeps' running g, made afresh at b0 where the change lies
 *    within what their rounding could move, so that the answer is the one
 *    g made afresh gives unless the running sums strayed from it by more
 *    than kRunningDrift), one product with G (residual form: 1/2 ||Z e||^2
 *    over the rows). A step checked on its own (checked) is told the same
 *    way by the change along it, e = x - b, with one product G_AA e, which
 *    also brings g_A to the new b. Each step adds an estimate of its work,
 *    in multiply-adds, to pp.step_work: the factor's changes, the solve and
 *    any product. A step reads only c, G (or the stored columns), b and
 *    g_A, so the form's running sums are left to the caller to make afresh
 *    once after a chain of steps (finish_steps).
 *
 *  REFERENCES
 *
 *    M. R. Osborne, B. Presnell and B. A. Turlach, A new approach to
 *    variable selection in least squares problems, IMA J. Numer. Anal. 20
 *    (2000) 389-403 (the step to the first sign change on the pattern, the
 *    factor's updates).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstdint>

#include "path/exact_step.h"
#include "path/factor.h"
#include "path/form_sparse.h"
#include "path/forms.h"
#include "path/path.h"
#include "path/scale.h"
#include "solver/solver.h"

namespace blpath {
namespace {

// The Gram form's product G_AA e runs over rows of G from the set's first
// column to its last while that span is at most kSpanShare times the set,
// and the set has at least kSpanLeast columns (below, the passes cost more
// than the few entries they would save).
constexpr int kSpanShare = 4;
constexpr int kSpanLeast = 16;

// Whether column j belongs to the active set: a non-zero coefficient or an
// unpenalised column (not a zero column).
inline bool active(const Work& wk, int j) {
  return wk.nrm[j] > 0 && (wk.b[j] != 0.0 || wk.inU[j]);
}

// The active set in order of entry, and how much of the factor in wk.H
// (made for wk.Aold, pp.hrows rows; carried from lambda to lambda and
// handed on between calls) stays: the set whose factor H holds loses the
// columns that are no longer active, each position taken out of the factor
// by rotations; a row whose diagonal then fails the test for dependent
// columns is made anew with the rows after it. Then come the columns of
// wk.Aold beyond the factor's rows that are still active, in their order
// (an order handed on without its factor, or the columns after one that
// depended on those before it), and last the columns that became active,
// in ascending order, each one new row. Returns the rows kept; adds the
// rotations' work to *work.
template <class Form>
int entry_order(const Block& blk, Work& wk, Prepared& pp, int m, std::int64_t ldh,
                double* work) {
  int* act = wk.act;
  double* GA = Form::dropped_gram(wk);
  const int M0 = pp.hrows;
  int kept = 0;
  for (int i = 0; i < M0; ++i) {
    const int j = wk.Aold[i];
    if (active(wk, j)) {
      act[kept++] = j;
      continue;
    }
    const int M = M0 - (i - kept);  // rows left; column j is at position kept
    drop_position(wk.H, GA, ldh, M, kept);
    if (pp.yrows > kept) pp.yrows = kept;
    *work += 2.0 * (M - kept) * (M - kept);
  }
  const SetMatrix A = Form::set_matrix(wk, act);
  int valid = 0;
  while (valid < kept) {
    const double d = wk.H[valid * ldh + valid];
    if (!(d * d > kDrop * A.at(valid, valid))) break;
    ++valid;
  }
  int* mark = wk.mark;
  for (int j = 0; j < blk.q; ++j) mark[j] = 0;
  for (int s = 0; s < kept; ++s) mark[act[s]] = 1;
  int n = kept;
  for (int i = M0; i < pp.alen && n < m; ++i) {
    const int j = wk.Aold[i];
    if (!mark[j] && active(wk, j)) {
      act[n++] = j;
      mark[j] = 1;
    }
  }
  for (int j = 0; j < blk.q && n < m; ++j)
    if (!mark[j] && active(wk, j)) act[n++] = j;
  for (int s = 0; s < m; ++s) wk.Aold[s] = act[s];
  pp.alen = m;
  return valid;
}

// The factor of the step's set (wk.act, m long) in wk.H: rows keep ...
// m-1 made, each one column's extension of the rows before it. False when
// a column depends on the ones before it (pp.hrows: the rows made).
template <class Form>
bool extend_factor(const Block& blk, Work& wk, Prepared& pp, int keep, int m, std::int64_t ldh,
                   double* work) {
  const SetMatrix A = Form::set_matrix(wk, wk.act);
  Form::active_gram(blk, wk, pp, keep, m);
  *work += Form::gram_rows_work(blk, keep, m);
  for (int s = keep; s < m; ++s) *work += 0.5 * s * s;
  if (pp.yrows > keep) pp.yrows = keep;
  return factor_rows(A, wk.H, ldh, keep, m, wk.panel, blocklasso::avx2_kernels(), &pp.hrows);
}

// x = G_AA^-1 (c_A - t_A sign(b_A)) from the factor. The forward solve's
// y is kept from the last step as far as its rows of L (pp.yrows) and its
// right-hand side are the same: each y_s depends on rows 0 ... s alone, so
// the bits are those of a solve for all of y.
void solve_pattern(Work& wk, Prepared& pp, int m, std::int64_t ldh) {
  const int* act = wk.act;
  const double* b = wk.b;
  double* rhs = wk.rhs;
  int from = pp.yrows < m ? pp.yrows : m;
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    double v = wk.c[j];
    if (b[j] > 0) v -= wk.t[j];
    if (b[j] < 0) v += wk.t[j];
    if (s < from && !(v == rhs[s])) from = s;
    rhs[s] = v;
  }
  factor_forward(wk.H, ldh, from, m, rhs, wk.ys);
  pp.yrows = m;
  double* x = wk.xa;
  for (int s = 0; s < m; ++s) x[s] = wk.ys[s];
  factor_backward(wk.H, ldh, m, x, blocklasso::avx2_kernels());
}

// When x breaks a sign, the point on the segment from b to x where the
// first coefficient reaches 0, with that one (and any other that would
// change sign there by rounding) set to 0, replaces x. Step::none when x is
// not finite, or breaks a sign where no partial step is taken (or the
// segment gives none).
Step limit_to_signs(Work& wk, int m, bool partial) {
  const int* act = wk.act;
  const double* b = wk.b;
  double* x = wk.xa;
  double alpha = 1.0;
  int first = -1;
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    if (!std::isfinite(x[s])) return Step::none;
    if (b[j] != 0.0 && wk.t[j] > 0 && !((x[s] > 0) == (b[j] > 0) && x[s] != 0.0)) {
      const double a = b[j] / (b[j] - x[s]);
      if (first < 0 || a < alpha) {
        alpha = a;
        first = s;
      }
    }
  }
  if (first < 0) return Step::whole;
  if (!partial || !(alpha > 0.0 && alpha < 1.0)) return Step::none;
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    double v = b[j] + alpha * (x[s] - b[j]);
    if (s == first || (b[j] != 0.0 && wk.t[j] > 0 && !((v > 0) == (b[j] > 0)))) v = 0.0;
    x[s] = v;
  }
  return Step::partial;
}

// v[k] += e_t G_t[k] for k < len, for the rows G_t of t = 0 ... w-1 in
// turn (w at most kSide), each entry's terms in ascending t: the bits of w
// passes of one row each, with v read and written once. Each entry on its
// own, so the portable and the AVX2 code give the same bits.
inline __attribute__((always_inline)) void rows_times_body(double* __restrict__ v,
                                                           const double* const* G,
                                                           const double* e, int w, int len) {
  if (w == kSide) {
    const double* __restrict__ G0 = G[0];
    const double* __restrict__ G1 = G[1];
    const double* __restrict__ G2 = G[2];
    const double* __restrict__ G3 = G[3];
    const double e0 = e[0], e1 = e[1], e2 = e[2], e3 = e[3];
    for (int k = 0; k < len; ++k) {
      double x = v[k];
      x += G0[k] * e0;
      x += G1[k] * e1;
      x += G2[k] * e2;
      x += G3[k] * e3;
      v[k] = x;
    }
    return;
  }
  for (int t = 0; t < w; ++t) {
    const double* __restrict__ Gt = G[t];
    const double et = e[t];
    for (int k = 0; k < len; ++k) v[k] += Gt[k] * et;
  }
}

void rows_times_portable(double* v, const double* const* G, const double* e, int w, int len) {
  rows_times_body(v, G, e, w, len);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void rows_times_avx2(double* v, const double* const* G,
                                                     const double* e, int w, int len) {
  rows_times_body(v, G, e, w, len);
}
#endif

void rows_times(double* v, const double* const* G, const double* e, int w, int len) {
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) {
    rows_times_avx2(v, G, e, w, len);
    return;
  }
#endif
  rows_times_portable(v, G, e, w, len);
}

// G_AA e into u (m values on act): each (G_AA e)_s summed over t in
// ascending order from 0. From the set's own matrix (residual form) kSide
// rows side by side. From G (Gram form), whose rows are consecutive in
// memory and which is symmetric bit for bit, as the sum over t of e_t
// times row a_t of G, over the columns from the set's first to its last,
// into v (scratch of q doubles), kSide rows a pass (rows_times), where
// each entry takes the same terms in the same order as the sum over row
// a_s: the same bits, in vector lanes, where reading G_AA's entries one by
// one from scattered rows would wait on memory. That span costs more than
// the set's own entries when the set is a thin share of it; then the
// entries.
void set_product(const SetMatrix& A, int m, const double* e, double* u, double* v) {
  if (A.idx && m > 0) {
    int lo = A.idx[0], hi = A.idx[0];
    for (int s = 1; s < m; ++s) {
      if (A.idx[s] < lo) lo = A.idx[s];
      if (A.idx[s] > hi) hi = A.idx[s];
    }
    const int span = hi - lo + 1;
    if (m >= kSpanLeast && span <= kSpanShare * m) {
      for (int k = 0; k < span; ++k) v[k] = 0.0;
      for (int t0 = 0; t0 < m; t0 += kSide) {
        const int w = m - t0 < kSide ? m - t0 : kSide;
        const double* rows[kSide];
        for (int c = 0; c < w; ++c) rows[c] = A.M + A.idx[t0 + c] * A.ldm + lo;
        rows_times(v, rows, e + t0, w, span);
      }
      for (int s = 0; s < m; ++s) u[s] = v[A.idx[s] - lo];
      return;
    }
  }
  for (int s0 = 0; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    double Ge[kSide] = {0.0, 0.0, 0.0, 0.0};
    if (w == kSide) {
      for (int t = 0; t < m; ++t) {
        const double et = e[t];
#pragma GCC unroll 4
        for (int c = 0; c < kSide; ++c) Ge[c] += A.at(s0 + c, t) * et;
      }
    } else {
      for (int c = 0; c < w; ++c)
        for (int t = 0; t < m; ++t) Ge[c] += A.at(s0 + c, t) * e[t];
    }
    for (int c = 0; c < w; ++c) u[s0 + c] = Ge[c];
  }
}

// The change of P when b moves by e on the set (m values on act) to x:
// -g_A'e + 1/2 e'G_AA e + sum_A t_j (|x_j| - |b_j|), g = Z'r at b in
// wk.gf, G_AA e into u (v: scratch of q doubles); the change summed over s
// in ascending order.
double pattern_change(const Work& wk, const SetMatrix& A, int m, const double* e,
                      const double* x, double* u, double* v) {
  const int* act = wk.act;
  set_product(A, m, e, u, v);
  double ge = 0.0, eGe = 0.0, pen = 0.0;
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    ge += wk.gf[j] * e[s];
    eGe += e[s] * u[s];
    if (wk.t[j] > 0) pen += wk.t[j] * (std::fabs(x[s]) - std::fabs(wk.b[j]));
  }
  return 0.5 * eGe - ge + pen;
}

// The step along a direction that keeps Z b where the set's column at
// position s (wk.act, pp.hrows = s rows of the factor valid) depends on the
// ones before it, z_s = Z_S w (w = G_SS^-1 G_Ss, from the row l = L^-1
// G_Ss that the factor made before it found the column dependent: L'w =
// l). Along d = e_s - w (on positions 0 ... s) the fit moves by Z d, as
// good as 0, and the penalty by a multiple of sum t_j sign(b_j) d_j: b goes
// the way that lowers it until the first coefficient reaches 0, which is
// set to 0 (and any other that would change sign there by rounding): the
// new values of positions 0 ... s into wk.xa. The set then loses that
// column; the chain solves on the smaller one at once.
// A set with more columns than its design's rank (a wide block near its
// rank, a square one centred) has no minimiser of its own, and the
// coefficients of its dependent columns drift under the sweeps. Step::none
// when the penalty does not change along d (or nothing is finite).
Step null_step(Work& wk, Prepared& pp, std::int64_t ldh) {
  const int s = pp.hrows;
  const int* act = wk.act;
  double* d = wk.xa;
  const double* l = wk.H + s * ldh;
  for (int k = 0; k < s; ++k) d[k] = l[k];
  factor_backward(wk.H, ldh, s, d, blocklasso::avx2_kernels());
  pp.step_work += 0.5 * s * s + s;
  for (int k = 0; k < s; ++k) d[k] = -d[k];
  d[s] = 1.0;
  double slope = 0.0;
  for (int k = 0; k <= s; ++k) {
    const int j = act[k];
    if (!std::isfinite(d[k])) return Step::none;
    if (wk.b[j] > 0) slope += wk.t[j] * d[k];
    if (wk.b[j] < 0) slope -= wk.t[j] * d[k];
  }
  if (!(slope != 0.0)) return Step::none;
  const double dir = slope > 0 ? -1.0 : 1.0;
  double tau = 0.0;
  int first = -1;
  for (int k = 0; k <= s; ++k) {
    const int j = act[k];
    const double dk = dir * d[k], bj = wk.b[j];
    if (bj == 0.0 || !(wk.t[j] > 0) || !((bj > 0) != (dk > 0)) || dk == 0.0) continue;
    const double a = -bj / dk;
    if (first < 0 || a < tau) {
      tau = a;
      first = k;
    }
  }
  if (first < 0 || !(tau > 0.0) || !std::isfinite(tau)) return Step::none;
  for (int k = 0; k <= s; ++k) {
    const int j = act[k];
    const double bj = wk.b[j];
    double v = bj + tau * (dir * d[k]);
    if (k == first || (bj != 0.0 && wk.t[j] > 0 && !((v > 0) == (bj > 0)))) v = 0.0;
    d[k] = v;
  }
  return Step::partial;
}

}  // namespace

// G_AA's rows keep ... m-1 in wk.GA (both triangles): GA[s][t] =
// z_{a_s}'z_{a_t} over the rows in ascending order, kSide sums side by side.
void ResidualForm::active_gram(const Block& blk, Work& wk, const Prepared& pp, int keep, int m) {
  const int n = blk.n;
  const int* act = wk.act;
  const std::int64_t ldh = wk.umax;
  for (int s = keep; s < m; ++s) {
    const double* zs = zcol(pp, n, act[s]);
    double* GAs = wk.GA + s * ldh;
    for (int t0 = 0; t0 <= s; t0 += kSide) {
      const int w = s + 1 - t0 < kSide ? s + 1 - t0 : kSide;
      const double* zt[kSide];
      double acc[kSide];
      for (int c = 0; c < kSide; ++c) {
        zt[c] = zcol(pp, n, act[t0 + (c < w ? c : 0)]);
        acc[c] = 0.0;
      }
      for (int i = 0; i < n; ++i) {
        const double v = zs[i];
#pragma GCC unroll 4
        for (int c = 0; c < kSide; ++c) acc[c] += v * zt[c][i];
      }
      for (int c = 0; c < w; ++c) {
        GAs[t0 + c] = acc[c];
        wk.GA[(t0 + c) * ldh + s] = acc[c];
      }
    }
  }
}

void GramForm::active_correlations(const Block& blk, Work& wk, Prepared& pp) {
  int nz = 0;
  for (int k = 0; k < blk.q; ++k) nz += wk.b[k] != 0.0 ? 1 : 0;
  if (blk.q < kBatchLeast) {
    correlations(wk, wk.gf);
  } else {
    for (int j = 0; j < blk.q; ++j)
      if (active(wk, j)) wk.gf[j] = wk.g[j];
    pp.gf_running = true;
  }
  // Counted as the pass over G it replaces: the partial steps' budget
  // (fit.cpp) stays the one its shares were measured with, and so does
  // every fit.
  pp.step_work += 1.0 * blk.q * nz;
  pp.stats = false;
}

void ResidualForm::active_correlations(const Block& blk, Work& wk, Prepared& pp) {
  const int n = blk.n;
  residual_from_b(blk, wk, pp);
  int m = 0, nz = 0;
  for (int j = 0; j < blk.q; ++j) {
    nz += wk.b[j] != 0.0 ? 1 : 0;
    if (!active(wk, j)) continue;
    const double* z = zcol(pp, n, j);
    double acc = 0.0;
    for (int i = 0; i < n; ++i) acc += z[i] * wk.r[i];
    wk.gf[j] = acc;
    ++m;
  }
  pp.step_work += 1.0 * n * (m + nz);
  pp.stats = false;
}

namespace {

// A sparse residual-form block's step: x from conjugate gradients over the
// stored entries (form_sparse.h), P from residuals; no factor is kept.
Step iterative_step(const Block& blk, Work& wk, Prepared& pp, bool partial) {
  if (!ResidualForm::step_pays(blk, pp)) return Step::none;
  double Pb = 0.0;
  const int m = sparse_pattern_solve(blk, wk, pp, pp.step_tol, &Pb);
  if (m == 0) return Step::none;
  const Step st = limit_to_signs(wk, m, partial);
  if (st == Step::none) return st;
  if (!(sparse_pattern_objective(blk, wk, pp, m, wk.xa) < Pb)) return Step::none;
  for (int s = 0; s < m; ++s) wk.b[wk.act[s]] = wk.xa[s];
  pp.stats = false;
  return st;
}

}  // namespace

template <class Form>
Step exact_step(const Block& blk, Work& wk, Prepared& pp, bool partial, bool first,
                bool checked) {
  if (Form::iterative(blk)) return iterative_step(blk, wk, pp, partial);
  int m = 0;
  for (int j = 0; j < blk.q; ++j) m += active(wk, j) ? 1 : 0;
  const int cap = Form::factor_cap(wk);
  if (m == 0 || m > cap) return Step::none;
  if (first)
    for (int j = 0; j < blk.q; ++j) wk.b0[j] = wk.b[j];
  const std::int64_t ldh = Form::ldh(wk);
  const int keep = entry_order<Form>(blk, wk, pp, m, ldh, &pp.step_work);
  Step st = Step::none;
  int moved = m;  // the positions of the set that the step moves
  if (extend_factor<Form>(blk, wk, pp, keep, m, ldh, &pp.step_work)) {
    // (Counted as a whole solve, whatever part of y is kept: the count
    // decides, and a call that starts from a handed-on factor keeps none.)
    solve_pattern(wk, pp, m, ldh);
    pp.step_work += 1.0 * m * m;
    st = limit_to_signs(wk, m, partial);
  } else if (partial) {
    moved = pp.hrows + 1;
    st = null_step(wk, pp, ldh);
  }
  if (st == Step::none) return st;
  if (checked) {
    // The move e = x - b into wk.tmp (umax long: at least q in Gram form,
    // at least m in residual form), G_AA e into the factor's panel (free
    // once the factor is made; kFactorPanel q long: G_AA e in its first q,
    // the product's scratch in the next q).
    double* e = wk.tmp;
    double* Ge = wk.panel;
    for (int s = 0; s < moved; ++s) e[s] = wk.xa[s] - wk.b[wk.act[s]];
    const SetMatrix A = Form::set_matrix(wk, wk.act);
    pp.step_work += 1.0 * moved * moved;
    if (!(pattern_change(wk, A, moved, e, wk.xa, Ge, wk.panel + blk.q) < 0.0)) return Step::none;
    for (int s = 0; s < moved; ++s) wk.gf[wk.act[s]] -= Ge[s];
    pp.stats = false;
  }
  for (int s = 0; s < moved; ++s) wk.b[wk.act[s]] = wk.xa[s];
  return st;
}

namespace {

// The set of the chain's first step, the columns active at b0, ascending,
// into idx; returns its size.
int chain_set(const Block& blk, const Work& wk, int* idx) {
  int m = 0;
  for (int j = 0; j < blk.q; ++j)
    if (wk.nrm[j] > 0 && (wk.b0[j] != 0.0 || wk.inU[j])) idx[m++] = j;
  return m;
}

// 1/2 e'G_A0A0 e for the chain's move e (m values on idx, in wk.tmp):
// the Gram form from the rows of G (set_product), the residual form as
// 1/2 ||Z e||^2 over the rows (Z e into wk.r, each row's sum in ascending
// s), the set's G_AA being that of the chain's last step by now.
template <class Form>
double chain_quadratic(const Block& blk, Work& wk, const Prepared& pp, const int* idx, int m,
                       const double* e, double* work) {
  double eGe = 0.0;
  if (!Form::kResidual) {
    double* u = wk.panel;
    set_product(SetMatrix{wk.G, wk.q, idx}, m, e, u, wk.panel + blk.q);
    for (int s = 0; s < m; ++s) eGe += e[s] * u[s];
    *work += 1.0 * m * m;
    return 0.5 * eGe;
  }
  const int n = blk.n;
  double* u = wk.r;
  for (int i = 0; i < n; ++i) u[i] = 0.0;
  for (int s = 0; s < m; ++s) {
    const double* z = zcol(pp, n, idx[s]);
    const double es = e[s];
    for (int i = 0; i < n; ++i) u[i] += es * z[i];
  }
  for (int i = 0; i < n; ++i) eGe += u[i] * u[i];
  *work += 1.0 * n * (m + 1);
  return 0.5 * eGe;
}

// How far the sweeps' running g may stray from g made afresh, per entry,
// as a share of ||z_j|| ||yw|| (which bounds |c_j| and, with ||Z b|| at
// most 2 ||yw|| where P has not risen above P(0), |(G b)_j|): rounding
// leaves them some 1e-13 apart after thousands of moves.
constexpr double kRunningDrift = 1e-9;

// g = c - G b0 into wk.gf (the chain's start b0 in wk.b0; wk.b, at the
// chain's end, differs from it on idx alone, and is kept).
void fresh_at_start(Work& wk, Prepared& pp, const int* idx, int m) {
  double* end = wk.panel;  // (free once the chain's product is summed)
  for (int s = 0; s < m; ++s) {
    end[s] = wk.b[idx[s]];
    wk.b[idx[s]] = wk.b0[idx[s]];
  }
  GramForm::correlations(wk, wk.gf);
  for (int s = 0; s < m; ++s) wk.b[idx[s]] = end[s];
  pp.gf_running = false;
}

}  // namespace

template <class Form>
bool chain_lowers(const Block& blk, Work& wk, Prepared& pp) {
  if (Form::iterative(blk)) return true;
  int* idx = wk.mark;
  const int m = chain_set(blk, wk, idx);
  double* e = wk.tmp;
  double ge = 0.0, pen = 0.0;
  for (int s = 0; s < m; ++s) {
    const int j = idx[s];
    e[s] = wk.b[j] - wk.b0[j];
    ge += wk.gf[j] * e[s];
    if (wk.t[j] > 0) pen += wk.t[j] * (std::fabs(wk.b[j]) - std::fabs(wk.b0[j]));
  }
  const double quad = chain_quadratic<Form>(blk, wk, pp, idx, m, e, &pp.step_work);
  double change = quad - ge + pen;
  if (!Form::kResidual && pp.gf_running) {
    // g from the sweeps' running sums: the answer is the one that g made
    // afresh would give where the change is further from 0 than the
    // running sums can stray (kRunningDrift of ||z_j|| ||yw|| per entry,
    // far above their rounding); nearer, g is made afresh at b0 and the
    // change summed again, as from the certificate's g.
    double reach = 0.0;
    for (int s = 0; s < m; ++s) reach += std::sqrt(wk.nrm[idx[s]]) * std::fabs(e[s]);
    if (!(std::fabs(change) > kRunningDrift * pp.normy * reach)) {
      fresh_at_start(wk, pp, idx, m);
      ge = 0.0;
      for (int s = 0; s < m; ++s) ge += wk.gf[idx[s]] * e[s];
      change = quad - ge + pen;
    }
  }
  if (change < 0.0) {
    pp.stats = false;
    return true;
  }
  // Back to where the chain started: its sums (the certificate's) hold
  // again (or, from the running sums, g is made afresh there, as the
  // checked steps that follow read it); the residual form's r, used as
  // scratch, is made anew (the same bits).
  for (int s = 0; s < m; ++s) wk.b[idx[s]] = wk.b0[idx[s]];
  if (Form::kResidual) Form::refresh(blk, wk, pp);
  if (!Form::kResidual && pp.gf_running) fresh_at_start(wk, pp, idx, m);
  return false;
}

template <class Form>
void finish_steps(const Block& blk, Work& wk, Prepared& pp) {
  int nonzero = 0;
  for (int j = 0; j < blk.q; ++j) nonzero += wk.b[j] != 0.0 ? 1 : 0;
  Form::refresh(blk, wk, pp);
  pp.step_work += Form::refresh_work(blk, nonzero);
}

template Step exact_step<GramForm>(const Block&, Work&, Prepared&, bool, bool, bool);
template Step exact_step<ResidualForm>(const Block&, Work&, Prepared&, bool, bool, bool);
template bool chain_lowers<GramForm>(const Block&, Work&, Prepared&);
template bool chain_lowers<ResidualForm>(const Block&, Work&, Prepared&);
template void finish_steps<GramForm>(const Block&, Work&, Prepared&);
template void finish_steps<ResidualForm>(const Block&, Work&, Prepared&);

}  // namespace blpath
