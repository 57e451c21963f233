// The binomial and Poisson losses of the certified path, row by row: what
// the fit of a binomial or Poisson block (fit_glm.cpp) asks of its family.
//
// Per row, with the linear predictor eta and the response y (unit weight;
// the fit multiplies by the observation weight):
//
//   term(y, eta)   f(eta) - y eta + c(y) >= 0, half the unit deviance: the
//                  row's part of the loss, 0 where the fitted mean is y.
//                  binomial: f(eta) = log(1 + e^eta), c(y) = y log y + (1 -
//                  y) log(1 - y); Poisson: f(eta) = e^eta, c(y) = y log y - y
//                  (0 log 0 = 0).
//   mean(eta)      f'(eta): the probability, or the Poisson mean.
//   term_mean(y, eta, mu)  term(y, eta), and *mu = mean(eta), their bits,
//                  from one exp.
//   weight(mu)     the curvature f''(eta) of the quadratic model at the mean
//                  mu, bounded away from 0: binomial mu (1 - mu) with mu kept
//                  in [kMuBound, 1 - kMuBound]; Poisson max(mu, kMuBound).
//                  The bound enters the model only, never the objective.
//   variance(mu)   f''(eta) at the mean mu, without the bound.
//   sat(y)         c(y).
//   conj(m)        the conjugate f*(m): binomial m log m + (1 - m) log(1 - m)
//                  on [0, 1], Poisson m log m - m on m >= 0; HUGE_VAL outside
//                  the domain (the dual point is then not feasible).
//   clip(m)        the nearest point of the domain.
//   inside(m)      whether m lies in the closed domain.
//   divergence(m, mu, eta)  the conjugate's divergence B(m, mu) = f*(m) -
//                  f*(mu) - eta (m - mu) >= 0 at a mean mu = f'(eta), m in
//                  the domain, or a bound above it (below).
//   link(m)        the canonical link of a mean in the open domain: logit,
//                  log.
//   row_log(y)     what term needs of y alone, once per row and block:
//                  the binomial's c(y) (0 for 0/1 data), log y for a
//                  positive count (0 otherwise).
//   term_mean(y, ly, eta, mu)  term_mean(y, eta, mu) with ly = row_log(y):
//                  the same bits, without the row's logarithms.
//   mean_of(eta, e)  and term_of(y, ly, eta, e, l): the mean and the term
//                  from e = exp(eta) (Poisson) or exp(-|eta|) (binomial)
//                  and l = log1p(e) (binomial), the bits of mean and
//                  term_mean.
//   rows(eta, y, ly, mu, t, n, avx2)  mean_of and term_of over an array of
//                  rows (t null: the means alone), in one vector pass
//                  (vmath.h): the same bits.
//   kLogLink       mean = exp (Poisson): the intercept alone has a closed
//                  form.
//
// exp, log and log1p are the library's own (vmath.h), the same bits on
// every build, instruction set and C library.
#ifndef BLOCKLASSO_PATH_LOSS_GLM_H
#define BLOCKLASSO_PATH_LOSS_GLM_H

#include <cfloat>
#include <cmath>

#include "path/vmath.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// The bound that keeps a mean away from the edges of its domain in the
// quadratic model's weights (glmnet's 1e-5).
constexpr double kMuBound = 1e-5;

// B(m, mu) = integral from mu to m of f*''(x) (m - x) dx, and f*'' (binomial
// 1 / (x (1 - x)), Poisson 1 / x) is convex: below its chord, so that
//
//   B(m, mu) <= (m - mu)^2 (2 f*''(mu) + f*''(m)) / 6,
//
// a bound without a logarithm, tight to the second order in m - mu. Taken
// where m lies within half of the smaller distance of m and mu from the
// edges of the domain of mu: there it exceeds B by at most 3%. Elsewhere B
// itself (exact, with its logarithms). For the binomial the factor 1 + 8
// eps / (1 - max(m, mu)) pays for the rounding of 1 - m and 1 - mu, whose
// relative error grows as they near 0 (m and mu themselves keep theirs).
inline double lesser(double a, double b) { return a < b ? a : b; }

// log(1 + e) for e in [0, 1] (the binomial's softplus takes it at e =
// exp(-|eta|)).
inline double log1p_unit(double e) { return vlog1p(e); }

// (d (d g), not d^2 g: d g is of the order of 1 in the bound's region, so
// that the bound underflows only where B does; d^2 underflows at means of
// 1e-154.)
inline double divergence_bound(double d, double gm, double gmu) {
  return d * (d * ((2.0 * gmu + gm) / 6.0));
}

// The same bound from the variances a = 1 / f*''(m) and b = 1 / f*''(mu),
// times (c + e) / c: d^2 (2 a + b) (c + e) / (6 a b c), one division where
// the above takes three. Where the denominator leaves [1e-280, 1e280] (a
// mean within 1e-140 of an edge, or a Poisson mean beyond 1e140), the
// bound from the reciprocals instead.
inline double divergence_bound_var(double d, double a, double b, double c, double e) {
  const double den = ((6.0 * a) * b) * c;
  if (den >= 1e-280 && den <= 1e280) return d * (d * (((2.0 * a + b) * (c + e)) / den));
  return divergence_bound(d, 1.0 / a, 1.0 / b) * ((c + e) / c);
}

struct BinomialLoss {
  static double term(double y, double eta);
  static double term_mean(double y, double eta, double* mu);
  static constexpr bool kLogLink = false;
  static double row_log(double y) { return sat(y); }
  static double term_mean(double y, double ly, double eta, double* mu);
  static void rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                   int n, bool avx2) {
    binomial_rows(eta, y, ly, mu, t, n, avx2);
  }
  static double mean_of(double eta, double e) { return (eta >= 0 ? 1.0 : e) / (1.0 + e); }
  // softplus(-eta) for y = 1, softplus(eta) for y = 0, and for a proportion
  // y softplus(-eta) + (1 - y) softplus(eta) + c(y) >= 0 (a value its
  // rounding makes negative is 0); softplus(x) = l + max(x, 0).
  static double term_of(double y, double ly, double eta, double, double l) {
    const double sp_neg = l + (-eta > 0 ? -eta : 0.0);
    const double sp_pos = l + (eta > 0 ? eta : 0.0);
    if (y == 1.0) return sp_neg;
    if (y == 0.0) return sp_pos;
    const double v = (y * sp_neg + (1.0 - y) * sp_pos) + ly;
    return v > 0 ? v : 0.0;
  }
  static double mean(double eta);
  static double weight(double mu) {
    double m = mu;
    if (m < kMuBound) m = kMuBound;
    if (m > 1.0 - kMuBound) m = 1.0 - kMuBound;
    return m * (1.0 - m);
  }
  static double variance(double mu) { return mu * (1.0 - mu); }  // unbounded
  static double sat(double y);
  static double conj(double m);
  static double link(double m);
  static double clip(double m) { return m < 0.0 ? 0.0 : (m > 1.0 ? 1.0 : m); }
  static bool inside(double m) { return m >= 0.0 && m <= 1.0; }
  static double divergence(double m, double mu, double eta) {
    double b;
    return near(m, mu, &b) ? b : divergence_exact(m, eta);
  }
  // Whether divergence takes the bound (or 0 at m = mu), *b then its value.
  static bool near(double m, double mu, double* b) {
    const double d = m - mu;
    *b = 0.0;
    if (d == 0.0) return true;
    const double hi = lesser(1.0 - m, 1.0 - mu);
    if (!(std::fabs(d) <= 0.5 * lesser(lesser(m, mu), hi))) return false;
    *b = divergence_bound_var(d, m * (1.0 - m), mu * (1.0 - mu), hi, 8.0 * DBL_EPSILON);
    return true;
  }
  // divergence_exact over arrays (vmath.h's pass; mu unused): the same bits.
  static void divergence_rows(const double* m, const double* eta, const double*, double* out,
                              int n, bool avx2) {
    binomial_divergence_rows(m, eta, out, n, avx2);
  }
  // The certificate's rows before their divergences (vmath.h).
  static BoundPass bound_rows(const double* y, const double* th, const double* w, double sc,
                              const double* mu, const double* eta, double* out, double* xm,
                              double* xeta, double* xmu, int n, bool avx2) {
    return binomial_bound_rows(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n, avx2);
  }
  // The certificate's first pass over its rows (vmath.h).
  static WeightPass weight_rows(const double* y, const double* mu, const double* w, int n,
                                int chunk, double* base, double* var, double* om, double* wv,
                                double* th, bool avx2) {
    return binomial_weight_rows(y, mu, w, n, chunk, base, var, om, wv, th, avx2);
  }
  // m log(m / mu) + (1 - m) log((1 - m) / (1 - mu)), the logarithms of mu
  // and 1 - mu from eta.
  static double divergence_exact(double m, double eta);
  // Whether y lies on the edge of the response's domain (where the
  // intercept-only model's optimum is at infinity).
  static bool edge(double y, bool low);
};

struct PoissonLoss {
  static double term(double y, double eta);
  static double term_mean(double y, double eta, double* mu);
  static constexpr bool kLogLink = true;
  static double row_log(double y) { return y > 0 ? vlog(y) : 0.0; }
  static double term_mean(double y, double ly, double eta, double* mu);
  static void rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                   int n, bool avx2) {
    poisson_rows(eta, y, ly, mu, t, n, avx2);
  }
  static double mean_of(double, double e) { return e; }
  // y log(y / mu) - (y - mu) with log mu = eta, >= 0 (a value the
  // cancellation of large counts makes negative is 0); mu at y = 0.
  static double term_of(double y, double ly, double eta, double e, double) {
    if (!(y > 0)) return e;
    const double v = y * (ly - eta) - (y - e);
    return v > 0 ? v : 0.0;
  }
  static double mean(double eta);
  static double weight(double mu) { return mu < kMuBound ? kMuBound : mu; }
  static double variance(double mu) { return mu; }  // unbounded
  static double sat(double y);
  static double conj(double m);
  static double link(double m);
  static double clip(double m) { return m < 0.0 ? 0.0 : m; }
  static bool inside(double m) { return m >= 0.0 && m < HUGE_VAL; }
  static double divergence(double m, double mu, double eta) {
    double b;
    return near(m, mu, &b) ? b : divergence_exact(m, eta, mu);
  }
  static bool near(double m, double mu, double* b) {
    const double d = m - mu;
    *b = 0.0;
    if (d == 0.0) return true;
    if (!(std::fabs(d) <= 0.5 * lesser(m, mu))) return false;
    *b = divergence_bound_var(d, m, mu, 1.0, 0.0);
    return true;
  }
  static void divergence_rows(const double* m, const double* eta, const double* mu, double* out,
                              int n, bool avx2) {
    poisson_divergence_rows(m, eta, mu, out, n, avx2);
  }
  static BoundPass bound_rows(const double* y, const double* th, const double* w, double sc,
                              const double* mu, const double* eta, double* out, double* xm,
                              double* xeta, double* xmu, int n, bool avx2) {
    return poisson_bound_rows(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n, avx2);
  }
  static WeightPass weight_rows(const double* y, const double* mu, const double* w, int n,
                                int chunk, double* base, double* var, double* om, double* wv,
                                double* th, bool avx2) {
    return poisson_weight_rows(y, mu, w, n, chunk, base, var, om, wv, th, avx2);
  }
  // m (log m - eta) - (m - mu), mu = e^eta; mu at m = 0.
  static double divergence_exact(double m, double eta, double mu);
  static bool edge(double y, bool low);
};

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_LOSS_GLM_H
