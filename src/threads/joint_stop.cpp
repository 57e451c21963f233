// The exact joint stopping decision from per-range folds (joint_stop.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "threads/joint_stop.h"

#include <atomic>
#include <cmath>

#include "ranks/ranks.h"

namespace joint_stop {

#ifdef BLOCKLASSO_TEST_HOOKS
// Test builds: blocklasso_test_force_exact_fold(1) takes every decision from
// the continued fold, so that the two ways can be compared bit for bit.
namespace {
std::atomic<bool> g_force_exact{false};
}
#endif

Verdict from_partials(const double* F, int R, double tol) {
  for (int r = 0; r < R; ++r)
    if (std::isnan(F[r])) return kStop;
#ifdef BLOCKLASSO_TEST_HOOKS
  if (g_force_exact.load(std::memory_order_relaxed)) return kFoldExactly;
#endif
  for (int r = 0; r < R; ++r)
    if (F[r] > tol) return kAnotherSweep;
  double G = 0.0;
  for (int r = 0; r < R; ++r) G += F[r];
  if (G * (1.0 - kSlack) > tol) return kAnotherSweep;
  if (G * (1.0 + kSlack) <= tol) return kStop;
  return kFoldExactly;
}

double fold_squares(double start, const double* now, const double* before, int lo, int hi) {
  double sum = start;
  for (int j = lo; j < hi; ++j) {
    const double d = now[j] - before[j];
    sum += d * d;
  }
  return sum;
}

bool another_over_ranks(const blocklasso_ranks& rk, Fold fold, void* fctx, double tol,
                        double* all) {
  rk.gather(rk.ctx, fold(fctx, 0.0), all);
  switch (from_partials(all, rk.ranks, tol)) {
    case kAnotherSweep:
      return true;
    case kStop:
      return false;
    case kFoldExactly:
      break;
  }
  const double total = fold(fctx, rk.fold_before(rk.ctx));
  return rk.fold_total(rk.ctx, total) > tol;
}

}  // namespace joint_stop

#ifdef BLOCKLASSO_TEST_HOOKS
extern "C" __attribute__((visibility("default"))) void blocklasso_test_force_exact_fold(int on) {
  joint_stop::g_force_exact.store(on != 0, std::memory_order_relaxed);
}
#endif
