// The Poisson loss (log link), row by row (loss_glm.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>

#include "path/loss_glm.h"

namespace blpath {

// The term from mu = exp(eta), as a pass over the rows forms it (term_of).
double PoissonLoss::term(double y, double eta) {
  return term_of(y, row_log(y), eta, vexp(eta), 0.0);
}

double PoissonLoss::term_mean(double y, double eta, double* mu) {
  return term_mean(y, row_log(y), eta, mu);
}

// With log y given: the same bits.
double PoissonLoss::term_mean(double y, double ly, double eta, double* mu) {
  *mu = vexp(eta);
  return term_of(y, ly, eta, *mu, 0.0);
}

double PoissonLoss::mean(double eta) { return vexp(eta); }

double PoissonLoss::sat(double y) { return y > 0 ? y * vlog(y) - y : 0.0; }

double PoissonLoss::conj(double m) {
  if (!(m >= 0.0) || m == HUGE_VAL) return HUGE_VAL;
  return sat(m);
}

double PoissonLoss::link(double m) { return vlog(m); }

// Counts have only a lower edge.
bool PoissonLoss::edge(double y, bool low) { return low && y == 0.0; }

double PoissonLoss::divergence_exact(double m, double eta, double mu) {
  if (!(m > 0)) return mu;
  const double v = m * (vlog(m) - eta) - (m - mu);
  return v > 0 ? v : 0.0;
}

}  // namespace blpath
