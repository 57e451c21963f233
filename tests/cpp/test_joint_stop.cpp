// The joint stopping decision from per-range folds against the in-order
// fold over all terms, on inputs built so that a plain sum of the ranges'
// folds lands on the other side of the tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "threads/joint_stop.h"

namespace {

using joint_stop::from_partials;
using joint_stop::Verdict;

constexpr double kTol = 1e-4;

// start + t[lo] + ... + t[hi-1], added in index order: the rule's fold of
// plain terms.
double fold_terms(double start, const double* t, int lo, int hi) {
  double sum = start;
  for (int j = lo; j < hi; ++j) sum += t[j];
  return sum;
}

// Terms split into contiguous ranges.
struct Split {
  std::vector<double> t;
  std::vector<int> cut;  // range r is [cut[r], cut[r + 1])
};

double in_order(const Split& s) {
  return fold_terms(0.0, s.t.data(), 0, static_cast<int>(s.t.size()));
}

std::vector<double> partials(const Split& s) {
  std::vector<double> F;
  for (size_t r = 0; r + 1 < s.cut.size(); ++r)
    F.push_back(fold_terms(0.0, s.t.data(), s.cut[r], s.cut[r + 1]));
  return F;
}

// The decision as the solver takes it: the verdict, and where it cannot
// decide, the fold continued from range to range.
bool another_sweep(const Split& s) {
  const std::vector<double> F = partials(s);
  switch (from_partials(F.data(), static_cast<int>(F.size()), kTol)) {
    case joint_stop::kAnotherSweep:
      return true;
    case joint_stop::kStop:
      return false;
    case joint_stop::kFoldExactly:
      break;
  }
  double total = 0.0;
  for (size_t r = 0; r + 1 < s.cut.size(); ++r)
    total = fold_terms(total, s.t.data(), s.cut[r], s.cut[r + 1]);
  EXPECT_EQ(total, in_order(s));
  return total > kTol;
}

bool naive_another_sweep(const Split& s) {
  double G = 0.0;
  for (double f : partials(s)) G += f;
  return G > kTol;
}

// ulp of the tolerance: 1e-4 lies in [2^-14, 2^-13), where doubles are
// 2^-66 apart.
const double kUlp = std::ldexp(1.0, -66);

// A first range holding `head` alone, then a range of five terms of
// `fraction` ulps each. Each small term on its own is below half an ulp of
// the running total (fraction < 1/2: the in-order fold drops it) or above
// (fraction > 1/2: the fold rounds it up to a whole ulp); the range's own
// fold keeps them at full precision and hands their sum over at once.
Split head_and_crumbs(double head, double fraction) {
  Split s;
  s.t.push_back(head);
  for (int i = 0; i < 5; ++i) s.t.push_back(fraction * kUlp);
  s.cut = {0, 1, 6};
  return s;
}

TEST(JointStop, DecidesAsTheInOrderFoldWhereThePlainSumOfRangesDoesNot) {
  ASSERT_EQ(std::nextafter(kTol, 1.0) - kTol, kUlp);
  ASSERT_EQ(kTol - std::nextafter(kTol, 0.0), kUlp);
  const struct {
    const char* what;
    Split split;
    double S;      // the in-order fold
    bool another;  // the rule: S > tol
  } cases[] = {
      // S = tol (stop); the ranges' sum is tol + 2 ulp.
      {"exactly at tol", head_and_crumbs(kTol, 0.49), kTol, false},
      // S one ulp below tol (stop); the ranges' sum is tol + 1 ulp.
      {"one ulp below", head_and_crumbs(kTol - kUlp, 0.49), kTol - kUlp, false},
      // S one ulp above tol (another sweep); the ranges' sum is tol - 1 ulp.
      {"one ulp above", head_and_crumbs(kTol - 4 * kUlp, 0.51), kTol + kUlp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(in_order(c.split), c.S);
    // The plain sum of the ranges' folds decides the other way ...
    EXPECT_NE(naive_another_sweep(c.split), c.another);
    // ... the bounds cannot decide, and the continued fold does, rightly.
    const std::vector<double> F = partials(c.split);
    EXPECT_EQ(from_partials(F.data(), static_cast<int>(F.size()), kTol), joint_stop::kFoldExactly);
    EXPECT_EQ(another_sweep(c.split), c.another);
  }
}

TEST(JointStop, EachBoundDecidesOnlyWhatItProves) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::vector<double> F;
    Verdict want;
  } cases[] = {
      {"one range's own fold above tol", {0.0, 2e-4, 0.0}, joint_stop::kAnotherSweep},
      {"the sum well above tol", {6e-5, 6e-5}, joint_stop::kAnotherSweep},
      {"the sum well below tol", {4e-5, 5e-5}, joint_stop::kStop},
      {"all zero", {0.0, 0.0, 0.0, 0.0}, joint_stop::kStop},
      {"the sum within the slack above tol", {5e-5, 5e-5 * (1 + 1e-7)}, joint_stop::kFoldExactly},
      {"the sum within the slack below tol", {5e-5, 5e-5 * (1 - 1e-7)}, joint_stop::kFoldExactly},
      {"not a number beside a fold above tol", {1.0, nan}, joint_stop::kStop},
      {"not a number alone", {nan}, joint_stop::kStop},
      {"an infinite fold", {0.0, inf}, joint_stop::kAnotherSweep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(from_partials(c.F.data(), static_cast<int>(c.F.size()), kTol), c.want);
  }
}

// Random terms near the tolerance, cut at random: whatever the verdict, the
// decision is the in-order fold's.
TEST(JointStop, RandomSplitsNearTheToleranceDecideAsTheInOrderFold) {
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int exact = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    Split s;
    const int p = 1 + static_cast<int>(rng() % 64);
    // Scale the terms so that their sum is within a few parts in 1e7 of tol.
    double raw = 0.0;
    for (int j = 0; j < p; ++j) {
      s.t.push_back(u(rng) * (rng() % 4 == 0 ? 1e-12 : 1.0));
      raw += s.t.back();
    }
    const double scale = kTol / raw * (1.0 + (u(rng) - 0.5) * 4e-6);
    for (double& v : s.t) v *= scale;
    s.cut = {0};
    for (int j = 1; j < p; ++j)
      if (rng() % 3 == 0) s.cut.push_back(j);
    s.cut.push_back(p);
    const std::vector<double> F = partials(s);
    exact += from_partials(F.data(), static_cast<int>(F.size()), kTol) == joint_stop::kFoldExactly;
    ASSERT_EQ(another_sweep(s), in_order(s) > kTol) << "trial " << trial;
  }
  EXPECT_GT(exact, 1000);  // the exact fold was taken, not only the bounds
}

TEST(JointStop, SquaredChangesFoldInIndexOrderFromTheGivenStart) {
  const double now[] = {1.0, 0.5, 3.0, -2.0};
  const double before[] = {0.0, 0.5, 1.0, 1e-9};
  double want = 0.25;
  for (int j = 1; j < 4; ++j) want += (now[j] - before[j]) * (now[j] - before[j]);
  EXPECT_EQ(joint_stop::fold_squares(0.25, now, before, 1, 4), want);
  EXPECT_EQ(joint_stop::fold_squares(0.0, now, before, 2, 2), 0.0);
}

}  // namespace
