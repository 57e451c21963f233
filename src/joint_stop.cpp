// The exact joint stopping decision from per-range folds (joint_stop.h).
#include "joint_stop.h"

#include <cmath>

namespace joint_stop {

Verdict from_partials(const double* F, int R, double tol) {
  for (int r = 0; r < R; ++r)
    if (std::isnan(F[r])) return kStop;
#ifdef BLOCKLASSO_EXACT_JOINT_FOLD
  // Test builds: every decision from the continued fold.
  (void)tol;
  return kFoldExactly;
#else
  for (int r = 0; r < R; ++r)
    if (F[r] > tol) return kAnotherSweep;
  double G = 0.0;
  for (int r = 0; r < R; ++r) G += F[r];
  if (G * (1.0 - kSlack) > tol) return kAnotherSweep;
  if (G * (1.0 + kSlack) <= tol) return kStop;
  return kFoldExactly;
#endif
}

double fold_squares(double start, const double* now, const double* before, int lo, int hi) {
  double sum = start;
  for (int j = lo; j < hi; ++j) {
    const double d = now[j] - before[j];
    sum += d * d;
  }
  return sum;
}

double fold_terms(double start, const double* t, int lo, int hi) {
  double sum = start;
  for (int j = lo; j < hi; ++j) sum += t[j];
  return sum;
}

}  // namespace joint_stop
