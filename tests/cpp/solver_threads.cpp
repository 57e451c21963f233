// The threaded schedule of X_main_block and X_main_block_packed: the same
// bits, the same messages and the same stopping decisions for every number
// of threads, over the differential families of test_solver.cpp and the
// rules for bad input. Linked against blocklasso_threaded, which shares even
// the smallest fit among threads and can be told to take every joint
// stopping decision from the exact fold (blocklasso_test_force_exact_fold);
// the _portable variant runs the portable row kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "process_threads.h"
#include "reference_solver.h"
#include "solver_problems.h"

extern "C" void blocklasso_test_force_exact_fold(int on);

namespace {

using namespace solver_problems;

void set_threads(int n) { blocklasso_set_threads(&n); }

// What a fit gives: the result's bits and what it wrote to standard error.
struct Outcome {
  std::vector<double> full, packed;
  std::string full_err, packed_err;
};

// The packed entry on the diagonal blocks that lie inside the design (all
// of them unless the sizes are broken, which the entry refuses before it
// reads the design).
std::vector<double> fit_packed_guarded(const Problem& pr) {
  const int bigK = static_cast<int>(pr.n_vec.size());
  const int wid = pr.p >= 0 && pr.p % bigK == 0 ? pr.p / bigK : 0;
  std::vector<double> packed;
  int row0 = 0;
  for (int k = 0; k < bigK && pr.n_vec[k] >= 0 && row0 + pr.n_vec[k] <= pr.n; ++k) {
    for (int c = 0; c < wid; ++c)
      for (int i = 0; i < pr.n_vec[k]; ++i)
        packed.push_back(pr.X[static_cast<size_t>(k * wid + c) * pr.n + row0 + i]);
    row0 += pr.n_vec[k];
  }
  if (packed.empty()) packed.push_back(0.0);
  std::vector<double> result(pr.p > 0 ? pr.p : 1, -7.0);
  X_main_block_packed(pr.y.data(), packed.data(), pr.n_vec.data(), &pr.n, &pr.p, &bigK, &pr.lambda,
                      pr.w.data(), result.data());
  return result;
}

Outcome fit_both(const Problem& pr) {
  Outcome o;
  testing::internal::CaptureStderr();
  o.full = fit(pr);
  o.full_err = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  o.packed = fit_packed_guarded(pr);
  o.packed_err = testing::internal::GetCapturedStderr();
  return o;
}

void expect_same(const Outcome& got, const Outcome& want) {
  ASSERT_EQ(got.full.size(), want.full.size());
  EXPECT_EQ(std::memcmp(got.full.data(), want.full.data(), sizeof(double) * want.full.size()), 0)
      << "X_main_block";
  EXPECT_EQ(std::memcmp(got.packed.data(), want.packed.data(), sizeof(double) * want.packed.size()),
            0)
      << "X_main_block_packed";
  EXPECT_EQ(got.full_err, want.full_err);
  EXPECT_EQ(got.packed_err, want.packed_err);
}

class Threads : public testing::TestWithParam<int> {
 protected:
  void TearDown() override {
    set_threads(0);
    blocklasso_test_force_exact_fold(0);
  }
};

// Every family problem: one thread, then GetParam() threads with the
// decisions from the bounds where they decide, then with every decision
// from the exact fold; all the same bits, and the transcription's.
TEST_P(Threads, EveryFamilyGivesTheSingleThreadBits) {
  const int T = GetParam();
  for (const Family& fam : kFamilies) {
    for (int t = 0; t < fam.problems; ++t) {
      const std::uint64_t seed = 1000 * (&fam - kFamilies) + t + 1;
      SCOPED_TRACE(std::string(fam.name) + ", seed " + std::to_string(seed));
      const Problem pr = family_problem(fam, seed);
      set_threads(1);
      const Outcome one = fit_both(pr);
      const std::vector<double> want =
          reference_block_lasso(pr.y, pr.X, pr.n_vec, pr.n, pr.p, pr.lambda, pr.w, nullptr);
      ASSERT_EQ(std::memcmp(one.full.data(), want.data(), sizeof(double) * want.size()), 0);
      set_threads(T);
      expect_same(fit_both(pr), one);
      blocklasso_test_force_exact_fold(1);
      expect_same(fit_both(pr), one);
      blocklasso_test_force_exact_fold(0);
      if (testing::Test::HasFailure()) return;
    }
  }
  // The workers exist: a fit with T blocks or more ran on T threads.
  EXPECT_GE(process_threads(), T);
}

// Bad sizes and non-finite input are refused the same way on any number of
// threads: the same line, NaN throughout.
TEST_P(Threads, BadInputIsRefusedAsOnOneThread) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  Problem six{
      std::vector<double>(12, 1.0), std::vector<double>(72, 0.5), {2, 2, 2, 2, 2, 2}, 12, 6, 0.1,
      std::vector<double>(6, 1.0)};
  std::vector<Problem> cases;
  for (int variant = 0; variant < 8; ++variant) {
    Problem pr = six;
    switch (variant) {
      case 0:
        pr.n_vec = {2, 2, 2, 2, 2, 3};
        break;  // rows past n
      case 1:
        pr.n_vec = {2, -1, 2, 2, 2, 2};
        break;  // a negative size
      case 2:
        pr.p = 5;
        pr.w.resize(5);
        break;  // p not a multiple of bigK
      case 3:
        pr.y[7] = nan;
        break;  // a response
      case 4:
        pr.X[5 * 12 + 10] = inf;
        break;  // the last block's design
      case 5:
        pr.X[0] = nan;
        pr.X[5 * 12 + 11] = inf;
        break;  // the first and the last
      case 6:
        pr.w[4] = inf;
        break;  // a weight
      case 7:
        for (int i = 10; i < 12; ++i) {
          pr.y[i] = 1e200;
          pr.X[5 * 12 + i] = 1e200;
        }
        break;
    }
    cases.push_back(pr);
  }
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    set_threads(1);
    const Outcome one = fit_both(cases[c]);
    EXPECT_FALSE(one.full_err.empty());
    set_threads(GetParam());
    expect_same(fit_both(cases[c]), one);
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, Threads, testing::Values(2, 3, 4, 7, 24),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

}  // namespace
