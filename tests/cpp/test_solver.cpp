// X_main_block: worked examples, the rules for degenerate and invalid input,
// and a differential test against a plain transcription of the steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "child_process.h"
#include "reference_solver.h"

namespace {

struct Problem {
  std::vector<double> y, X;  // X column-major, n x p
  std::vector<int> n_vec;
  int n = 0, p = 0;
  double lambda = 0;
  std::vector<double> w;
};

std::vector<double> fit(const Problem& pr, double fill = -7.0) {
  std::vector<double> result(pr.p > 0 ? pr.p : 1, fill);
  const int bigK = static_cast<int>(pr.n_vec.size());
  X_main_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &bigK, &pr.lambda,
               pr.w.data(), result.data());
  return result;
}

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

Problem one_block() { return {{1, 2}, {1, 1}, {2}, 2, 1, 0.5, {1}}; }

Problem two_blocks(double lambda) {
  return {{4, 1, 2}, {2, 7, 7, 5, 1, 3}, {1, 2}, 3, 2, lambda, {1, 2}};
}

TEST(XMainBlock, WorkedExamples) {
  EXPECT_EQ(fit(one_block()), (std::vector<double>{1.25}));
  EXPECT_EQ(fit(two_blocks(1)), (std::vector<double>{1.75, 0.5}));
  EXPECT_EQ(fit(two_blocks(10)), (std::vector<double>{0, 0}));
}

TEST(XMainBlock, OffBlockEntriesAreNeverRead) {
  Problem pr = two_blocks(1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  pr.X[1] = pr.X[2] = nan;  // column 0, rows of block 1
  pr.X[3] = std::numeric_limits<double>::infinity();  // column 1, row of block 0
  testing::internal::CaptureStderr();
  EXPECT_EQ(fit(pr), (std::vector<double>{1.75, 0.5}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(XMainBlock, RowsPastTheBlocksAreNeverRead) {
  Problem pr = two_blocks(1);
  pr.n = 4;  // one trailing row that belongs to no block
  pr.y = {4, 1, 2, std::numeric_limits<double>::quiet_NaN()};
  pr.X = {2, 7, 7, 99, 5, 1, 3, 99};
  EXPECT_EQ(fit(pr), (std::vector<double>{1.75, 0.5}));
}

TEST(XMainBlock, ZeroWeightIsAPlainLeastSquaresStep) {
  // One coefficient: the minimiser is x'y / x'x whatever lambda is.
  Problem pr{{1, 2, 4}, {1, 2, 2}, {3}, 3, 1, 100.0, {0}};
  EXPECT_EQ(fit(pr), (std::vector<double>{13.0 / 9.0}));
}

TEST(XMainBlock, NoCoefficientsLeavesResultUntouched) {
  Problem pr{{1, 2}, {}, {2}, 2, 0, 1.0, {}};
  std::vector<double> result{-7.0};
  const int bigK = 1;
  X_main_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &bigK, &pr.lambda,
               pr.w.data(), result.data());
  EXPECT_EQ(result[0], -7.0);
}

// A zero column or an empty block gives that coefficient 0 and lets the
// other blocks go on to the fit they would reach alone.
TEST(XMainBlock, ZeroColumnAndEmptyBlockGiveZeroAndTheRestConverge) {
  // Block 0: rows 0-2, coefficients 0-1 (column 1 is zero there).
  // Block 1: no rows, coefficients 2-3. Block 2: rows 3-5, coefficients 4-5.
  const int n = 6, p = 6;
  std::vector<double> y{1, 2, 3, 3, -1, 2};
  std::vector<double> X(n * p, 5.0);
  const double c0[] = {1, 1, 2}, c4[] = {1, 2, 1}, c5[] = {2, 0.5, 1};
  for (int i = 0; i < 3; ++i) {
    X[0 * n + i] = c0[i];
    X[1 * n + i] = 0.0;
    X[4 * n + 3 + i] = c4[i];
    X[5 * n + 3 + i] = c5[i];
  }
  Problem pr{y, X, {3, 0, 3}, n, p, 0.1, std::vector<double>(p, 1.0)};
  std::vector<double> got = fit(pr);
  EXPECT_EQ(got[1], 0.0);
  EXPECT_EQ(got[2], 0.0);
  EXPECT_EQ(got[3], 0.0);

  // Block 2 fitted on its own, and block 0's live coefficient on its own.
  Problem alone{{3, -1, 2}, {1, 2, 1, 2, 0.5, 1}, {3}, 3, 2, 0.1, {1, 1}};
  std::vector<double> b2 = fit(alone);
  EXPECT_EQ(bits(got[4]), bits(b2[0]));
  EXPECT_EQ(bits(got[5]), bits(b2[1]));
  EXPECT_DOUBLE_EQ(got[0], (9.0 - 0.1) / 6.0);
  for (double v : got) EXPECT_FALSE(std::isnan(v));
}

// Where the threshold sets no value (nom = 0 under a negative weight) the
// coefficient follows nom itself, not the previous coefficient's update.
TEST(XMainBlock, NegativeWeightWithZeroNumeratorCarriesNothingOver) {
  Problem pr{{1, 0}, {1, 0, 0, 1}, {2}, 2, 2, 0.5, {1, -1}};
  EXPECT_EQ(fit(pr), (std::vector<double>{0.5, 0.0}));
}

struct BadSizes {
  const char* what;
  int n, p, bigK;
  std::vector<int> n_vec;
  const char* message;
};

TEST(XMainBlock, BrokenObligationsAreReportedAndGiveNaN) {
  const BadSizes cases[] = {
      {"no blocks", 4, 2, 0, {}, "bigK must be at least 1"},
      {"negative blocks", 4, 2, -3, {}, "bigK must be at least 1"},
      {"negative n", -1, 2, 1, {0}, "rows n must not be negative"},
      {"negative p", 4, -2, 1, {2}, "coefficients p must not be negative"},
      {"p not a multiple", 4, 3, 2, {2, 2}, "must be a multiple of bigK"},
      {"negative block size", 4, 2, 2, {5, -1}, "block size n_vec[k] is negative"},
      {"blocks past n", 4, 2, 2, {3, 2}, "add up to more than n"},
      {"sum overflows int", 4, 2, 2, {2147483647, 2147483647}, "add up to more than n"},
  };
  for (const BadSizes& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> y(8, 1.0), X(64, 1.0), w(8, 1.0), result(8, -7.0);
    const double lambda = 0.1;
    testing::internal::CaptureStderr();
    X_main_block(y.data(), X.data(), c.n_vec.empty() ? nullptr : c.n_vec.data(), &c.n, &c.p,
                 &c.bigK, &lambda, w.data(), result.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
    for (int j = 0; j < 8; ++j) {
      if (j < c.p)
        EXPECT_TRUE(std::isnan(result[j]));
      else
        EXPECT_EQ(result[j], -7.0) << "written past p";
    }
  }
}

TEST(XMainBlock, NonFiniteInputsGiveNaNAndOneLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    void (*spoil)(Problem&, double);
    const char* message;
  };
  const Case cases[] = {
      {"lambda", [](Problem& pr, double v) { pr.lambda = v; }, "lambda is not finite"},
      {"weight", [](Problem& pr, double v) { pr.w[1] = v; }, "penalty weight is not finite"},
      {"response", [](Problem& pr, double v) { pr.y[2] = v; }, "response value is not finite"},
      {"design", [](Problem& pr, double v) { pr.X[5] = v; }, "design entry inside a diagonal"},
  };
  for (const Case& c : cases) {
    for (double bad : {nan, inf, -inf}) {
      SCOPED_TRACE(std::string(c.what) + " = " + std::to_string(bad));
      Problem pr = two_blocks(1);
      c.spoil(pr, bad);
      testing::internal::CaptureStderr();
      std::vector<double> got = fit(pr);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1);
      EXPECT_TRUE(std::isnan(got[0]));
      EXPECT_TRUE(std::isnan(got[1]));
    }
  }
}

// A working buffer the heap refuses ends the process with the allocator's
// message; the caller never sees a return. Here the running fit needs n
// doubles while the only block is empty, so no caller array is read.
TEST(XMainBlock, RefusedWorkingStorageEndsThroughTheFatalReporter) {
  const ChildOutcome o = run_in_child([] {
    cap_address_space(1u << 30);
    const int n = 2147483647, p = 1, bigK = 1, n_vec = 0;
    const double y = 0, X = 0, lambda = 1, w = 1;
    double result = -7;
    X_main_block(&y, &X, &n_vec, &n, &p, &bigK, &lambda, &w, &result);
    std::printf("returned %g", result);
  });
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.substr(0, fatal_text("allocation failure in vector()").size()),
            fatal_text("allocation failure in vector()"));
  EXPECT_EQ(o.out, "");
}

// ---------------------------------------------------------------------------
// Differential test: random problems of many shapes, bit for bit.

Problem random_problem(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto pick = [&rng](std::initializer_list<int> v) {
    return *(v.begin() + std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng));
  };
  Problem pr;
  const int bigK = pick({1, 2, 3, 7, 16});
  const int wid = pick({1, 2, 5, 9});
  const bool correlated = seed % 5 == 0;
  const bool empty_blocks = seed % 7 == 0;
  pr.p = bigK * wid;
  int rows = 0;
  for (int k = 0; k < bigK; ++k) {
    int nk = std::uniform_int_distribution<int>(1, 40)(rng);
    if (empty_blocks && k % 3 == 1) nk = 0;
    pr.n_vec.push_back(nk);
    rows += nk;
  }
  pr.n = rows + pick({0, 0, 3});
  pr.y.resize(pr.n);
  for (double& v : pr.y) v = 3.0 * u(rng) + 1.0;
  pr.X.resize(static_cast<size_t>(pr.n) * pr.p);
  for (double& v : pr.X) v = u(rng);
  if (correlated) {
    // Nearly collinear columns within each block: coordinate descent crawls
    // and runs out of sweeps.
    for (int j = 0; j < pr.p; ++j)
      for (int i = 0; i < pr.n; ++i)
        pr.X[static_cast<size_t>(j) * pr.n + i] =
            pr.X[static_cast<size_t>(j - j % wid) * pr.n + i] + 1e-3 * u(rng);
  }
  pr.lambda = pick({0, 1, 2, 3}) == 0 ? 0.0 : std::fabs(u(rng)) * pick({1, 5, 40});
  pr.w.resize(pr.p);
  for (double& v : pr.w) v = pick({0, 1, 1, 1}) == 0 ? 0.0 : std::fabs(u(rng)) + 0.1;
  return pr;
}

TEST(XMainBlock, MatchesPlainTranscriptionBitForBit) {
  int ran_out = 0, stopped_early = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Problem pr = random_problem(seed);
    int sweeps = 0;
    const std::vector<double> want =
        reference_block_lasso(pr.y, pr.X, pr.n_vec, pr.n, pr.p, pr.lambda, pr.w, &sweeps);
    const std::vector<double> got = fit(pr);
    for (int j = 0; j < pr.p; ++j) ASSERT_EQ(bits(got[j]), bits(want[j])) << "coefficient " << j;
    (sweeps == 50 ? ran_out : stopped_early) += 1;
  }
  // The table must exercise both ways a fit ends.
  EXPECT_GT(ran_out, 20);
  EXPECT_GT(stopped_early, 100);
}

}  // namespace

namespace {

// Finite input whose arithmetic leaves the range of double: the whole result
// is NaN with one line on standard error, never a mix of unconverged numbers
// and a non-finite coefficient.
TEST(XMainBlock, ArithmeticOverflowGivesNaNAndOneLine) {
  struct Case {
    const char* what;
    Problem pr;
  };
  // Block 1 alone would need more than one sweep: {0.999661..., 1.07e-05}.
  auto with_block1 = [](std::vector<double> y0, std::vector<double> x0, double lambda,
                        std::vector<double> w) {
    Problem pr{{y0[0], y0[1], 1, 2, 3, 4}, std::vector<double>(24, 0.0), {2, 4}, 6, 4, lambda, w};
    pr.X[0] = x0[0];
    pr.X[1] = x0[1];
    for (int i = 0; i < 4; ++i) {
      pr.X[12 + 2 + i] = i + 1;
      pr.X[18 + 2 + i] = i + 1 + 0.01 * i * i;
    }
    return pr;
  };
  const Case cases[] = {
      {"squares overflow", with_block1({1e300, 1e300}, {1e300, 1e300}, 0.01, {1, 1, 1, 1})},
      {"penalty overflows", with_block1({1, 2}, {1, 1}, 1e154, {-1e300, 1, 1, 1})},
      {"quotient overflows", with_block1({1e300, 0}, {1e-160, 0}, 0.0, {1, 1, 1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const std::vector<double> got = fit(c.pr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the fit overflowed"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    for (double v : got) EXPECT_TRUE(std::isnan(v));
  }
}

}  // namespace
