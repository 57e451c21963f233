/*
 *  blocklasso: the exact step on the sign pattern of one block
 *
 *  SYNOPSIS
 *
 *    #include "path/exact_step.h"
 *    template <class Form> Step exact_step(const Block& blk, Work& wk, Prepared& pp);
 *    void drop_position(double* H, double* GA, std::int64_t ldh, int M, int p);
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
 *    When x breaks a sign, blocks that take partial steps (Form::
 *    partial_steps: every residual-form block, Gram-form blocks of more than
 *    kWholeStepOnly columns) go from b towards x only as far as the first
 *    coefficient that reaches 0 (P is the convex quadratic of the pattern
 *    on that segment, falling towards x) and set that one to 0; the fit
 *    loop then solves at once on the smaller pattern. The others take the
 *    whole step or none.
 *
 *    G_AA is read from G (Gram form) or formed from the stored columns in
 *    wk.GA (residual form, |A| at most umax). The factor L L' = G_AA is kept
 *    in wk.H between steps (its rows made for the set wk.Aold, pp.hrows of
 *    them valid):
 *
 *    - rows s of G_AA and of L depend on G and on a_0 ... a_s alone, so the
 *      rows kept from the last step whose sets agree up to there are the
 *      rows this step would make, bit for bit;
 *    - after a partial step the set has lost positions and gained none;
 *      drop_position then takes each lost position out of L by plane
 *      rotations, work (M - p)^2 instead of the (M^3 - p^3) / 3 of a new
 *      factor from p on. The rotated rows are not the bits a new factor
 *      would give, so only blocks that take partial steps do it; their fits
 *      are still the same bits on every run.
 *
 *  NOTES
 *
 *    A rotation's c and s come from r = sqrt(a^2 + b^2), not from a
 *    library's hypot, so the bits are the same on every build. Every sum of
 *    the factor and the solves runs in ascending index order; kSide rows go
 *    side by side over the columns before their own, whose sums do not wait
 *    on one another. A row whose remainder is at most kDrop times its
 *    diagonal entry of G_AA (dependent columns) stops the step.
 *
 *  REFERENCES
 *
 *    G. H. Golub and C. F. Van Loan, Matrix Computations, 4th ed., Johns
 *    Hopkins (2013), section 4.2 (the Cholesky factorisation) and section
 *    6.5 (updating factorisations: a column taken out of a Cholesky factor
 *    by Givens rotations).
 *    M. R. Osborne, B. Presnell and B. A. Turlach, A new approach to
 *    variable selection in least squares problems, IMA J. Numer. Anal. 20
 *    (2000) 389-403 (the step to the first sign change on the pattern).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cmath>
#include <cstdint>

#include "path/exact_step.h"
#include "path/forms.h"
#include "path/path.h"
#include "path/scale.h"

namespace blpath {
namespace {

// A row of the factor whose remainder is below this share of its diagonal
// entry belongs to a column that depends on the ones before it.
constexpr double kDrop = 1e-10;

// After a partial step the sign pattern has lost coefficients and gained
// none: act (m long) is what is left of the set Aold whose factor H holds
// (pp.hrows rows). Then the factor of act is made from that one by taking
// the lost positions out (drop_position) rather than anew from the first of
// them on. Rows whose diagonal fails the test for dependent columns, and
// all after them, are left to be made anew (pp.hrows says how many are
// kept). False, and nothing changed, when act is not such a remainder.
template <class Form>
bool drop_lost(Work& wk, Prepared& pp, int m, std::int64_t ldh) {
  const int M0 = pp.hrows;
  const int* act = wk.act;
  if (m >= M0) return false;
  for (int i = 0, j = 0; j < m; ++i) {  // act a subsequence of Aold[0, M0)?
    if (i == M0) return false;
    if (wk.Aold[i] == act[j]) ++j;
  }
  double* GA = Form::dropped_gram(wk);
  int lost = 0;
  for (int i = 0, j = 0; i < M0; ++i) {
    if (j < m && wk.Aold[i] == act[j]) {
      ++j;
      continue;
    }
    drop_position(wk.H, GA, ldh, M0 - lost, i - lost);
    ++lost;
  }
  int valid = 0;
  while (valid < m) {
    const double d = wk.H[valid * ldh + valid];
    const double g = Form::gaa(wk, act, ldh, valid, valid);
    if (!(d * d > kDrop * g)) break;
    ++valid;
  }
  for (int s = 0; s < m; ++s) wk.Aold[s] = act[s];
  pp.hrows = valid;
  return true;
}

// The active set: the non-zero coefficients and U, ascending, in wk.act.
int active_set(const Block& blk, Work& wk) {
  int m = 0;
  for (int j = 0; j < blk.q; ++j)
    if (wk.nrm[j] > 0 && (wk.b[j] != 0.0 || wk.inU[j])) wk.act[m++] = j;
  return m;
}

// How many leading rows of the factor in H are this set's rows; the set
// becomes the one H is made for.
int kept_rows(Work& wk, Prepared& pp, int m) {
  const int* act = wk.act;
  int keep = 0;
  while (keep < m && keep < pp.hrows && wk.Aold[keep] == act[keep]) ++keep;
  for (int s = keep; s < m; ++s) wk.Aold[s] = act[s];
  pp.hrows = keep;
  return keep;
}

// Rows keep ... m-1 of the Cholesky factor, L[s][t] = H[s * ldh + t]: each
// entry (G_st - sum_{k<t} L_sk L_tk) / L_tt, the sum in ascending k. kSide
// rows go side by side over the columns before their own. False when a
// column depends on the ones before it (pp.hrows: the rows made).
template <class Form>
bool factor_rows(Work& wk, Prepared& pp, int keep, int m, std::int64_t ldh) {
  const int* act = wk.act;
  double* H = wk.H;
  for (int s0 = keep; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    if (w == kSide) {
      double* L0 = H + s0 * ldh;
      double* L1 = L0 + ldh;
      double* L2 = L1 + ldh;
      double* L3 = L2 + ldh;
      for (int t = 0; t < s0; ++t) {
        const double* Lt = H + t * ldh;
        double v0 = Form::gaa(wk, act, ldh, s0, t), v1 = Form::gaa(wk, act, ldh, s0 + 1, t),
               v2 = Form::gaa(wk, act, ldh, s0 + 2, t), v3 = Form::gaa(wk, act, ldh, s0 + 3, t);
        for (int k = 0; k < t; ++k) {
          const double lk = Lt[k];
          v0 -= L0[k] * lk;
          v1 -= L1[k] * lk;
          v2 -= L2[k] * lk;
          v3 -= L3[k] * lk;
        }
        const double d = Lt[t];
        L0[t] = v0 / d;
        L1[t] = v1 / d;
        L2[t] = v2 / d;
        L3[t] = v3 / d;
      }
    }
    for (int s = s0; s < s0 + w; ++s) {
      double* Ls = H + s * ldh;
      for (int t = w == kSide ? s0 : 0; t <= s; ++t) {
        const double* Lt = H + t * ldh;
        double v = Form::gaa(wk, act, ldh, s, t);
        for (int k = 0; k < t; ++k) v -= Ls[k] * Lt[k];
        if (t < s) {
          Ls[t] = v / Lt[t];
        } else {
          if (!(v > kDrop * Form::gaa(wk, act, ldh, s, s))) return false;
          Ls[s] = std::sqrt(v);
        }
      }
      pp.hrows = s + 1;
    }
  }
  return true;
}

// x = G_AA^-1 (c_A - t_A sign(b_A)) from the factor: L y = rhs (each y_s's
// sum in ascending k, kSide rows side by side over the entries before
// their own), then L' x = y.
void solve_pattern(Work& wk, int m, std::int64_t ldh) {
  const int* act = wk.act;
  const double* H = wk.H;
  const double* b = wk.b;
  double* x = wk.xa;
  for (int s0 = 0; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    double v[kSide];
    for (int c = 0; c < w; ++c) {
      const int j = act[s0 + c];
      v[c] = wk.c[j];
      if (b[j] > 0) v[c] -= wk.t[j];
      if (b[j] < 0) v[c] += wk.t[j];
    }
    if (w == kSide) {
      const double* L0 = H + s0 * ldh;
      const double* L1 = L0 + ldh;
      const double* L2 = L1 + ldh;
      const double* L3 = L2 + ldh;
      for (int k = 0; k < s0; ++k) {
        const double xk = x[k];
        v[0] -= L0[k] * xk;
        v[1] -= L1[k] * xk;
        v[2] -= L2[k] * xk;
        v[3] -= L3[k] * xk;
      }
    }
    for (int c = 0; c < w; ++c) {
      const int s = s0 + c;
      const double* Ls = H + s * ldh;
      double vs = v[c];
      for (int k = w == kSide ? s0 : 0; k < s; ++k) vs -= Ls[k] * x[k];
      x[s] = vs / Ls[s];
    }
  }
  for (int s = m - 1; s >= 0; --s) {
    double v = x[s];
    for (int k = s + 1; k < m; ++k) v -= H[k * ldh + s] * x[k];
    x[s] = v / H[s * ldh + s];
  }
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

// P on the pattern at v (m values on act), from G_AA and c:
// 1/2 (yy - 2 c'v + v'G v) + sum t |v|. (G_AA v)_s summed over t in
// ascending order, kSide rows side by side.
template <class Form>
double pattern_objective(const Work& wk, const Prepared& pp, int m, std::int64_t ldh,
                         const double* v) {
  const int* act = wk.act;
  double cv = 0.0, vGv = 0.0, pen = 0.0;
  for (int s0 = 0; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    double Gv[kSide] = {0.0, 0.0, 0.0, 0.0};
    if (w == kSide) {
      for (int t = 0; t < m; ++t) {
        const double vt = v[t];
        Gv[0] += Form::gaa(wk, act, ldh, s0, t) * vt;
        Gv[1] += Form::gaa(wk, act, ldh, s0 + 1, t) * vt;
        Gv[2] += Form::gaa(wk, act, ldh, s0 + 2, t) * vt;
        Gv[3] += Form::gaa(wk, act, ldh, s0 + 3, t) * vt;
      }
    } else {
      for (int c = 0; c < w; ++c)
        for (int t = 0; t < m; ++t) Gv[c] += Form::gaa(wk, act, ldh, s0 + c, t) * v[t];
    }
    for (int c = 0; c < w; ++c) {
      const int j = act[s0 + c];
      const double vj = v[s0 + c];
      cv += wk.c[j] * vj;
      vGv += vj * Gv[c];
      if (vj != 0.0) pen += wk.t[j] * std::fabs(vj);
    }
  }
  return 0.5 * (pp.yy - 2.0 * cv + vGv) + pen;
}

}  // namespace

void drop_position(double* H, double* GA, std::int64_t ldh, int M, int p) {
  if (GA)
    for (int s = 0; s < M; ++s) {
      if (s == p) continue;
      double* to = GA + (s - (s > p)) * ldh;
      const double* from = GA + s * ldh;
      for (int t = 0; t < M; ++t)
        if (t != p) to[t - (t > p)] = from[t];
    }
  // Row p out of L; the rows below it then reach one column past their
  // diagonal, and rotations of columns p, p + 1, ... make L lower
  // triangular again: L Q with Q orthogonal has the same L L', which is
  // G_AA without row and column p.
  for (int r = p + 1; r < M; ++r) {
    double* to = H + (r - 1) * ldh;
    const double* from = H + r * ldh;
    for (int t = 0; t <= r; ++t) to[t] = from[t];
  }
  for (int i = p; i + 1 < M; ++i) {
    double* Li = H + i * ldh;
    const double a = Li[i], bb = Li[i + 1];
    const double r = std::sqrt(a * a + bb * bb);
    if (bb != 0.0) {
      const double c = a / r, sn = bb / r;
      for (int k = i + 1; k + 1 < M; ++k) {
        double* Lk = H + k * ldh;
        const double x = Lk[i], y = Lk[i + 1];
        Lk[i] = c * x + sn * y;
        Lk[i + 1] = c * y - sn * x;
      }
    }
    Li[i] = r;
    Li[i + 1] = 0.0;
  }
}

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

template <class Form>
Step exact_step(const Block& blk, Work& wk, Prepared& pp) {
  const int m = active_set(blk, wk);
  if (m == 0 || !Form::step_fits(wk, m)) return Step::none;
  const std::int64_t ldh = Form::ldh(wk);
  const bool partial = Form::partial_steps(blk.q);
  if (partial) drop_lost<Form>(wk, pp, m, ldh);
  const int keep = kept_rows(wk, pp, m);
  Form::active_gram(blk, wk, pp, keep, m);
  if (!factor_rows<Form>(wk, pp, keep, m, ldh)) return Step::none;
  solve_pattern(wk, m, ldh);
  const Step st = limit_to_signs(wk, m, partial);
  if (st == Step::none) return st;
  // b on A, gathered into wk.tmp (umax long: at least q in Gram form, at
  // least m in residual form).
  double* bA = wk.tmp;
  for (int s = 0; s < m; ++s) bA[s] = wk.b[wk.act[s]];
  if (!(pattern_objective<Form>(wk, pp, m, ldh, wk.xa) <
        pattern_objective<Form>(wk, pp, m, ldh, bA)))
    return Step::none;
  for (int s = 0; s < m; ++s) wk.b[wk.act[s]] = wk.xa[s];
  pp.stats = false;
  Form::refresh(blk, wk, pp);
  return st;
}

template Step exact_step<GramForm>(const Block&, Work&, Prepared&);
template Step exact_step<ResidualForm>(const Block&, Work&, Prepared&);

}  // namespace blpath
