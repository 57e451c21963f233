// The binomial (logistic) loss, row by row (loss_glm.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>

#include "path/loss_glm.h"

namespace blpath {

namespace {

// log(1 + e^x) without overflow: x + log1p(e^-x) for x > 0.
double softplus(double x) {
  return x > 0 ? x + log1p_unit(std::exp(-x)) : log1p_unit(std::exp(x));
}

}  // namespace

// u = 1 + e rounds by r = e - (u - 1), exactly (u - 1 is exact for u in
// [1, 2], and so is the difference of e and its rounded part), and log(1 +
// e) = log u + log(1 + r / u) = log u + r / u to well below an ulp (|r / u|
// <= 2^-53): libm's log, several times cheaper than its log1p, to the same
// accuracy. e = 0 gives 0, a tiny e itself.
double log1p_unit(double e) {
  const double u = 1.0 + e;
  const double r = e - (u - 1.0);
  return std::log(u) + r / u;
}

// y log(y / p) + (1 - y) log((1 - y) / (1 - p)), with log p = -softplus(-eta)
// and log(1 - p) = -softplus(eta): one part alone for 0/1 data; the sum is
// >= 0, so a value its rounding makes negative (a proportion) is 0.
double BinomialLoss::term(double y, double eta) {
  if (y == 1.0) return softplus(-eta);  // (0/1 data: one call less per row)
  if (y == 0.0) return softplus(eta);
  double v = 0.0;
  if (y > 0) v += y * (std::log(y) + softplus(-eta));
  if (y < 1) v += (1.0 - y) * (std::log1p(-y) + softplus(eta));
  return v > 0 ? v : 0.0;
}

// e = exp(-|eta|) serves both: softplus(x) for x = +-eta is x + log1p(e)
// for x > 0 and log1p(e) otherwise, the mean 1 / (1 + e) or e / (1 + e),
// each the same bits as term and mean compute them.
double BinomialLoss::term_mean(double y, double eta, double* mu) {
  const double e = std::exp(-std::fabs(eta));
  *mu = eta >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
  const double l = log1p_unit(e);
  const double sp_neg = -eta > 0 ? -eta + l : l;  // softplus(-eta)
  const double sp_pos = eta > 0 ? eta + l : l;    // softplus(eta)
  if (y == 1.0) return sp_neg;
  if (y == 0.0) return sp_pos;
  double v = 0.0;
  if (y > 0) v += y * (std::log(y) + sp_neg);
  if (y < 1) v += (1.0 - y) * (std::log1p(-y) + sp_pos);
  return v > 0 ? v : 0.0;
}

double BinomialLoss::mean(double eta) {
  if (eta >= 0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (1.0 + e);
}

double BinomialLoss::sat(double y) {
  if (y == 0.0 || y == 1.0) return 0.0;
  double v = 0.0;
  if (y > 0) v += y * std::log(y);
  if (y < 1) v += (1.0 - y) * std::log1p(-y);
  return v;
}

double BinomialLoss::conj(double m) {
  if (!(m >= 0.0 && m <= 1.0)) return HUGE_VAL;
  return sat(m);
}

double BinomialLoss::link(double m) { return std::log(m) - std::log1p(-m); }

bool BinomialLoss::edge(double y, bool low) { return low ? y == 0.0 : y == 1.0; }

// log mu = -softplus(-eta), log(1 - mu) = -softplus(eta): sat(m) +
// m softplus(-eta) + (1 - m) softplus(eta), >= 0 (a value rounding makes
// negative is 0).
double BinomialLoss::divergence_exact(double m, double eta) {
  const double l = log1p_unit(std::exp(-std::fabs(eta)));
  const double sp_neg = -eta > 0 ? -eta + l : l;
  const double sp_pos = eta > 0 ? eta + l : l;
  double v = sat(m);
  if (m > 0) v += m * sp_neg;
  if (m < 1) v += (1.0 - m) * sp_pos;
  return v > 0 ? v : 0.0;
}

}  // namespace blpath
