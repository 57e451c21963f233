// The binomial (logistic) loss, row by row (loss_glm.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>

#include "path/loss_glm.h"

namespace blpath {

// The term from e = exp(-|eta|) and log1p(e), as a pass over the rows
// forms them (term_of).
double BinomialLoss::term(double y, double eta) {
  const double e = vexp(-std::fabs(eta));
  return term_of(y, row_log(y), eta, e, vlog1p(e));
}

// e = exp(-|eta|) serves both: the mean 1 / (1 + e) or e / (1 + e), the
// softplus log1p(e) or |eta| + log1p(e).
double BinomialLoss::term_mean(double y, double eta, double* mu) {
  return term_mean(y, row_log(y), eta, mu);
}

double BinomialLoss::term_mean(double y, double ly, double eta, double* mu) {
  const double e = vexp(-std::fabs(eta));
  *mu = mean_of(eta, e);
  return term_of(y, ly, eta, e, vlog1p(e));
}

double BinomialLoss::mean(double eta) { return mean_of(eta, vexp(-std::fabs(eta))); }

double BinomialLoss::sat(double y) {
  if (y == 0.0 || y == 1.0) return 0.0;
  double v = 0.0;
  if (y > 0) v += y * vlog(y);
  if (y < 1) v += (1.0 - y) * vlog1p(-y);
  return v;
}

double BinomialLoss::conj(double m) {
  if (!(m >= 0.0 && m <= 1.0)) return HUGE_VAL;
  return sat(m);
}

double BinomialLoss::link(double m) { return vlog(m) - vlog1p(-m); }

bool BinomialLoss::edge(double y, bool low) { return low ? y == 0.0 : y == 1.0; }

// log mu = -softplus(-eta), log(1 - mu) = -softplus(eta): sat(m) +
// m softplus(-eta) + (1 - m) softplus(eta), >= 0 (a value rounding makes
// negative is 0). (binomial_divergence_rows: the same operations.)
double BinomialLoss::divergence_exact(double m, double eta) {
  const double l = vlog1p(vexp(-std::fabs(eta)));
  const double sp_neg = l + (-eta > 0 ? -eta : 0.0);
  const double sp_pos = l + (eta > 0 ? eta : 0.0);
  double v = sat(m);
  if (m > 0) v += m * sp_neg;
  if (m < 1) v += (1.0 - m) * sp_pos;
  return v > 0 ? v : 0.0;
}

}  // namespace blpath
