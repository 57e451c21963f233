// The Poisson loss (log link), row by row (loss_glm.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>

#include "path/loss_glm.h"

namespace blpath {

// y log(y / mu) - (y - mu), with log mu = eta; >= 0, so a value the
// cancellation of large counts makes negative is 0.
double PoissonLoss::term(double y, double eta) {
  const double mu = std::exp(eta);
  if (!(y > 0)) return mu;
  const double v = y * (std::log(y) - eta) - (y - mu);
  return v > 0 ? v : 0.0;
}

double PoissonLoss::term_mean(double y, double eta, double* mu) {
  *mu = std::exp(eta);
  if (!(y > 0)) return *mu;
  const double v = y * (std::log(y) - eta) - (y - *mu);
  return v > 0 ? v : 0.0;
}

// The same expression with log y given: the same bits.
double PoissonLoss::term_mean(double y, double ly, double eta, double* mu) {
  *mu = std::exp(eta);
  if (!(y > 0)) return *mu;
  const double v = y * (ly - eta) - (y - *mu);
  return v > 0 ? v : 0.0;
}

double PoissonLoss::mean(double eta) { return std::exp(eta); }

double PoissonLoss::sat(double y) { return y > 0 ? y * std::log(y) - y : 0.0; }

double PoissonLoss::conj(double m) {
  if (!(m >= 0.0) || m == HUGE_VAL) return HUGE_VAL;
  return sat(m);
}

double PoissonLoss::link(double m) { return std::log(m); }

// Counts have only a lower edge.
bool PoissonLoss::edge(double y, bool low) { return low && y == 0.0; }

double PoissonLoss::divergence_exact(double m, double eta, double mu) {
  if (!(m > 0)) return mu;
  const double v = m * (std::log(m) - eta) - (m - mu);
  return v > 0 ? v : 0.0;
}

}  // namespace blpath
