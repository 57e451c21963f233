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
//   link(m)        the canonical link of a mean in the open domain: logit,
//                  log.
//
// exp, log and log1p are the C library's scalar functions (these files are
// compiled once, outside the per-instruction-set kernels), so the bits are
// those of the process's libm on every build.
#ifndef BLOCKLASSO_PATH_LOSS_GLM_H
#define BLOCKLASSO_PATH_LOSS_GLM_H

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// The bound that keeps a mean away from the edges of its domain in the
// quadratic model's weights (glmnet's 1e-5).
constexpr double kMuBound = 1e-5;

struct BinomialLoss {
  static double term(double y, double eta);
  static double term_mean(double y, double eta, double* mu);
  static double mean(double eta);
  static double weight(double mu);
  static double variance(double mu);  // mu (1 - mu), unbounded
  static double sat(double y);
  static double conj(double m);
  static double link(double m);
  static double clip(double m);  // the nearest point of [0, 1]
  // Whether y lies on the edge of the response's domain (where the
  // intercept-only model's optimum is at infinity).
  static bool edge(double y, bool low);
};

struct PoissonLoss {
  static double term(double y, double eta);
  static double term_mean(double y, double eta, double* mu);
  static double mean(double eta);
  static double weight(double mu);
  static double variance(double mu);  // mu, unbounded
  static double sat(double y);
  static double conj(double m);
  static double link(double m);
  static double clip(double m);  // the nearest point of [0, inf)
  static bool edge(double y, bool low);
};

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_LOSS_GLM_H
