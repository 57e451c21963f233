// X_main_block and X_main_block_packed: worked examples, the rules for
// degenerate and invalid input, and differential tests against plain
// transcriptions of the steps.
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
#include "solver_problems.h"

namespace {

using namespace solver_problems;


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
  pr.X[1] = pr.X[2] = nan;                            // column 0, rows of block 1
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

// A column that is zero over its block's rows, one whose squares underflow
// to 0 there, or an empty block gives that coefficient 0 and lets the other
// blocks go on to the fit they would reach alone. Both entries.
TEST(XMainBlock, ZeroColumnAndEmptyBlockGiveZeroAndTheRestConverge) {
  struct Case {
    const char* what;
    double value;   // the entries of column 1 over block 0's rows
    double weight;  // the penalty weight of coefficient 1
  };
  const Case cases[] = {
      {"zero column", 0.0, 1.0},
      {"zero column, no penalty", 0.0, 0.0},
      // x^2 = 1e-340 is below the least subnormal: the column norm is 0
      // while x'y is not, and without a penalty nothing else makes it 0.
      {"squares underflow, no penalty", 1e-170, 0.0},
      {"squares underflow, negative entries", -1e-170, 0.0},
      {"squares underflow, penalised", 1e-170, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Block 0: rows 0-2, coefficients 0-1 (column 1 is the case's there).
    // Block 1: no rows, coefficients 2-3. Block 2: rows 3-5, coefficients 4-5.
    const int n = 6, p = 6;
    std::vector<double> y{1, 2, 3, 3, -1, 2};
    std::vector<double> X(n * p, 5.0);
    const double c0[] = {1, 1, 2}, c4[] = {1, 2, 1}, c5[] = {2, 0.5, 1};
    for (int i = 0; i < 3; ++i) {
      X[0 * n + i] = c0[i];
      X[1 * n + i] = c.value;
      X[4 * n + 3 + i] = c4[i];
      X[5 * n + 3 + i] = c5[i];
    }
    Problem pr{y, X, {3, 0, 3}, n, p, 0.1, std::vector<double>(p, 1.0)};
    pr.w[1] = c.weight;
    testing::internal::CaptureStderr();
    const std::vector<double> got = fit(pr);
    const std::vector<double> got_packed = fit_packed(pr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(bits(got[1]), bits(0.0));
    EXPECT_EQ(got[2], 0.0);
    EXPECT_EQ(got[3], 0.0);

    // Block 2 fitted on its own, and block 0's live coefficient on its own.
    Problem alone{{3, -1, 2}, {1, 2, 1, 2, 0.5, 1}, {3}, 3, 2, 0.1, {1, 1}};
    std::vector<double> b2 = fit(alone);
    EXPECT_EQ(bits(got[4]), bits(b2[0]));
    EXPECT_EQ(bits(got[5]), bits(b2[1]));
    EXPECT_DOUBLE_EQ(got[0], (9.0 - 0.1) / 6.0);
    for (double v : got) EXPECT_FALSE(std::isnan(v));
    for (int j = 0; j < p; ++j) EXPECT_EQ(bits(got_packed[j]), bits(got[j])) << j;
  }
}

// The fit stops after the first sweep whose sum of squared changes is at
// most the tolerance, equality included. Block 0 is one whose first sweep
// changes its coefficients by a and c with 0 + a*a + c*c exactly the double
// 1e-4 (found by a search over neighbouring doubles of 0.006 and 0.016);
// a second sweep would move coefficient 0 again (by about -c), so the
// result shows how many sweeps ran. The other blocks have a zero response:
// their coefficients never move and add exact zeros to the sum, and with
// five blocks the sweeps run in two groups, one of them ahead of the joint
// decision.
TEST(XMainBlock, StopsWhenTheChangeEqualsTheTolerance) {
  // Column 0 = {1, 0}, column 1 = {1, 1}, no penalty: sweep 1 gives
  // b0 = y0 and b1 = ((y0 + y1) - y0) / 2.
  const double y0 = 0x1.89374bc6a7ef8p-8;  // 0.005999999999999998
  const double y1 = 0x1.0624dd2f1a9fdp-6;  // 0.016000000000000004
  const double a = y0, c = ((y0 + y1) - y0) / 2;
  ASSERT_EQ(0.0 + a * a + c * c, 1e-4) << "the fixture sits exactly on the tolerance";
  ASSERT_NE(y0 - c, y0) << "a second sweep would change coefficient 0";
  for (int blocks : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks");
    const int n = 2 * blocks, p = 2 * blocks;
    Problem pr{std::vector<double>(n, 0.0),
               std::vector<double>(static_cast<size_t>(n) * p, 0.0),
               std::vector<int>(blocks, 2),
               n,
               p,
               0.0,
               std::vector<double>(p, 1.0)};
    pr.y[0] = y0;
    pr.y[1] = y1;
    for (int k = 0; k < blocks; ++k) {
      const int r = 2 * k;
      pr.X[static_cast<size_t>(2 * k) * n + r] = 1.0;
      pr.X[static_cast<size_t>(2 * k + 1) * n + r] = 1.0;
      pr.X[static_cast<size_t>(2 * k + 1) * n + r + 1] = 1.0;
    }
    int sweeps = 0;
    const std::vector<double> want =
        reference_block_lasso(pr.y, pr.X, pr.n_vec, pr.n, pr.p, pr.lambda, pr.w, &sweeps);
    EXPECT_EQ(sweeps, 1);
    for (const std::vector<double>& got : {fit(pr), fit_packed(pr)}) {
      EXPECT_EQ(bits(got[0]), bits(a));
      EXPECT_EQ(bits(got[1]), bits(c));
      for (int j = 2; j < p; ++j) EXPECT_EQ(bits(got[j]), bits(0.0)) << j;
      for (int j = 0; j < p; ++j) EXPECT_EQ(bits(got[j]), bits(want[j])) << j;
    }
  }
}

// A non-finite design entry in any column of a block is found, in both
// layouts: blocks of 2 and 3 rows with 2 columns each, so that the packed
// columns of a block lie n_vec[k] apart, not n.
TEST(XMainBlock, NonFiniteEntryPastTheFirstColumnOfABlockIsFound) {
  struct Case {
    int column, row;  // in the full design; block 0 is rows 0-1, block 1 rows 2-4
  };
  const Case cases[] = {{1, 0}, {1, 1}, {3, 2}, {3, 3}, {3, 4}, {2, 4}, {0, 1}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : cases)
    for (double bad : {nan, inf, -inf}) {
      SCOPED_TRACE("column " + std::to_string(c.column) + ", row " + std::to_string(c.row) + " = " +
                   std::to_string(bad));
      const int n = 5, p = 4;
      Problem pr{{1, 2, 3, -1, 2},           std::vector<double>(n * p, 0.0), {2, 3}, n, p, 0.1,
                 std::vector<double>(p, 1.0)};
      for (int j = 0; j < p; ++j)
        for (int i = 0; i < n; ++i) pr.X[j * n + i] = 1.0 + 0.25 * ((i * 3 + j * 5) % 7);
      pr.X[c.column * n + c.row] = bad;
      for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "full");
        testing::internal::CaptureStderr();
        const std::vector<double> got = packed ? fit_packed(pr) : fit(pr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("a design entry inside a diagonal block is not finite"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
        for (double v : got) EXPECT_TRUE(std::isnan(v));
      }
    }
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

// In either host entry, a working buffer the heap refuses ends the process
// with the allocator's message; the caller never sees a return. Here the
// running fit needs n doubles while the only block is empty, so no caller
// array is read.
TEST(XMainBlock, RefusedWorkingStorageEndsThroughTheFatalReporter) {
  for (auto* entry : {&X_main_block, &X_main_block_packed}) {
    SCOPED_TRACE(entry == &X_main_block ? "X_main_block" : "X_main_block_packed");
    const ChildOutcome o = run_in_child([entry] {
      cap_address_space(1u << 30);
      const int n = 2147483647, p = 1, bigK = 1, n_vec = 0;
      const double y = 0, X = 0, lambda = 1, w = 1;
      double result = -7;
      entry(&y, &X, &n_vec, &n, &p, &bigK, &lambda, &w, &result);
      std::printf("returned %g", result);
    });
    expect_fatal_exit(o, "allocation failure in vector()");
  }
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

// ---------------------------------------------------------------------------
// The packed entry: the same fit, checks and messages as the full one.

TEST(XMainBlockPacked, WorkedExamples) {
  EXPECT_EQ(fit_packed(one_block()), (std::vector<double>{1.25}));
  EXPECT_EQ(fit_packed(two_blocks(1)), (std::vector<double>{1.75, 0.5}));
  EXPECT_EQ(fit_packed(two_blocks(10)), (std::vector<double>{0, 0}));
  // Two blocks of two rows: block 0 is {2, 7 | 5, 1}, block 1 is {1, 3 | 4, 0}.
  const std::vector<double> y{4, 1, 2, 0}, packed{2, 7, 5, 1, 1, 3, 4, 0}, w{1, 2, 1, 1};
  const std::vector<int> n_vec{2, 2};
  const int n = 4, p = 4, bigK = 2;
  const double lambda = 0.5;
  std::vector<double> got(4), want(4);
  X_main_block_packed(y.data(), packed.data(), n_vec.data(), &n, &p, &bigK, &lambda, w.data(),
                      got.data());
  reference_block_lasso_packed(y.data(), packed.data(), n_vec.data(), bigK, n, p, lambda, w.data(),
                               want.data());
  for (int j = 0; j < 4; ++j) EXPECT_EQ(bits(got[j]), bits(want[j])) << j;
}

TEST(XMainBlockPacked, NoCoefficientsLeavesResultUntouched) {
  Problem pr{{1, 2}, {}, {2}, 2, 0, 1.0, {}};
  EXPECT_EQ(fit_packed(pr)[0], -7.0);
}

// Both entries on the same broken or non-finite input: the same line, named
// after the entry, and the same result.
TEST(XMainBlockPacked, RefusesWhatTheFullEntryRefuses) {
  const BadSizes sizes[] = {
      {"no blocks", 4, 2, 0, {}, "bigK must be at least 1"},
      {"negative n", -1, 2, 1, {0}, "rows n must not be negative"},
      {"negative p", 4, -2, 1, {2}, "coefficients p must not be negative"},
      {"p not a multiple", 4, 3, 2, {2, 2}, "must be a multiple of bigK"},
      {"negative block size", 4, 2, 2, {5, -1}, "block size n_vec[k] is negative"},
      {"sum overflows int", 4, 2, 2, {2147483647, 2147483647}, "add up to more than n"},
  };
  for (const BadSizes& c : sizes) {
    SCOPED_TRACE(c.what);
    std::vector<double> y(8, 1.0), X(64, 1.0), w(8, 1.0), result(8, -7.0);
    const double lambda = 0.1;
    testing::internal::CaptureStderr();
    X_main_block_packed(y.data(), X.data(), c.n_vec.empty() ? nullptr : c.n_vec.data(), &c.n, &c.p,
                        &c.bigK, &lambda, w.data(), result.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("X_main_block_packed: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
    for (int j = 0; j < 8; ++j) EXPECT_EQ(std::isnan(result[j]), j < c.p) << j;
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  void (*const spoil[])(Problem&, double) = {
      [](Problem& pr, double v) { pr.lambda = v; },
      [](Problem& pr, double v) { pr.w[1] = v; },
      [](Problem& pr, double v) { pr.y[2] = v; },
      [](Problem& pr, double v) { pr.X[0] = v; },  // block 0's only entry
      [](Problem& pr, double v) { pr.X[5] = v; },  // block 1, column 1, its second row
  };
  for (auto* spoil_one : spoil)
    for (double bad : {nan, inf, -inf}) {
      Problem pr = two_blocks(1);
      spoil_one(pr, bad);
      testing::internal::CaptureStderr();
      const std::vector<double> full = fit(pr);
      const std::string full_err = testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      const std::vector<double> packed = fit_packed(pr);
      const std::string packed_err = testing::internal::GetCapturedStderr();
      ASSERT_EQ(full_err.rfind("X_main_block: ", 0), 0u) << full_err;
      EXPECT_EQ(packed_err, "X_main_block_packed: " + full_err.substr(14));
      for (int j = 0; j < 2; ++j) EXPECT_EQ(bits(packed[j]), bits(full[j]));
    }
}


TEST(XMainBlock, BothEntriesMatchTheTranscriptionsOnEveryPath) {
  for (const Family& fam : kFamilies) {
    int ran_out = 0, stopped_early = 0, not_a_number = 0;
    for (int t = 0; t < fam.problems; ++t) {
      const std::uint64_t seed = 1000 * (&fam - kFamilies) + t + 1;
      SCOPED_TRACE(std::string(fam.name) + ", seed " + std::to_string(seed));
      const Problem pr = family_problem(fam, seed);
      const int bigK = static_cast<int>(pr.n_vec.size());
      int sweeps = 0;
      const std::vector<double> want =
          reference_block_lasso(pr.y, pr.X, pr.n_vec, pr.n, pr.p, pr.lambda, pr.w, &sweeps);
      std::vector<double> want_packed(pr.p);
      const std::vector<double> packed = pack(pr);
      reference_block_lasso_packed(pr.y.data(), packed.data(), pr.n_vec.data(), bigK, pr.n, pr.p,
                                   pr.lambda, pr.w.data(), want_packed.data());
      const std::vector<double> got = fit(pr);
      const std::vector<double> got_packed = fit_packed(pr);
      for (int j = 0; j < pr.p; ++j) {
        ASSERT_EQ(bits(want_packed[j]), bits(want[j])) << "transcriptions, coefficient " << j;
        ASSERT_EQ(bits(got[j]), bits(want[j])) << "X_main_block, coefficient " << j;
        ASSERT_EQ(bits(got_packed[j]), bits(want[j])) << "X_main_block_packed, coefficient " << j;
      }
      bool nan = false;
      for (double v : want) nan |= std::isnan(v);
      (nan ? not_a_number : sweeps == 50 ? ran_out : stopped_early) += 1;
    }
    SCOPED_TRACE(fam.name);
    // Each family must end its fits the ways it is meant to.
    if (fam.overflow) {
      EXPECT_EQ(not_a_number, fam.problems);
    } else {
      EXPECT_EQ(not_a_number, 0);
      EXPECT_GT(stopped_early, fam.problems / 3);
      if (fam.correlated_every > 0) {
        EXPECT_GT(ran_out, 0);
      }
    }
  }
}

namespace {

// Finite input whose arithmetic leaves the range of double: the whole result
// is NaN with one line on standard error, never a mix of unconverged numbers
// and a non-finite coefficient. Both entries.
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
      // x'y = 3e155 is finite, x'x = 2e310 is not: the bare quotient would
      // be 0, a value the data do not give.
      {"column norm overflows", with_block1({1, 2}, {1e155, 1e155}, 0.01, {1, 1, 1, 1})},
      {"column norm overflows, no penalty",
       with_block1({1, 2}, {-1e155, 1e155}, 0.0, {0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    for (bool packed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (packed ? ", packed" : ""));
      testing::internal::CaptureStderr();
      const std::vector<double> got = packed ? fit_packed(c.pr) : fit(c.pr);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("the fit overflowed"), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1);
      for (double v : got) EXPECT_TRUE(std::isnan(v));
    }
  }
}

// Large entries whose squares still add up inside the range of double are
// fitted as any others: x = {1e150, 1e150}, y = {1, 2}, no penalty gives
// x'y / x'x = 3e150 / 2e300.
TEST(XMainBlock, LargeButRepresentableColumnNormsAreFitted) {
  Problem pr{{1, 2, 1, 2, 3, 4}, std::vector<double>(24, 0.0), {2, 4}, 6, 4, 0.0, {0, 1, 1, 1}};
  pr.X[0] = pr.X[1] = 1e150;
  for (int i = 0; i < 4; ++i) {
    pr.X[12 + 2 + i] = i + 1;
    pr.X[18 + 2 + i] = i + 1 + 0.01 * i * i;
  }
  const std::vector<double> want =
      reference_block_lasso(pr.y, pr.X, pr.n_vec, pr.n, pr.p, pr.lambda, pr.w);
  EXPECT_DOUBLE_EQ(want[0], 1.5e-150);
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "full");
    testing::internal::CaptureStderr();
    const std::vector<double> got = packed ? fit_packed(pr) : fit(pr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int j = 0; j < pr.p; ++j) EXPECT_EQ(bits(got[j]), bits(want[j])) << j;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The row kernels: by default the best this processor runs, the portable
// ones on request, and the same bits from both.

namespace {

int kernels_in_use() {
  int which = -1;
  blocklasso_get_kernels(&which);
  return which;
}

void use_kernels(int which) { blocklasso_set_kernels(&which); }

TEST(Kernels, TheBestThisProcessorRunsByDefaultAndPortableOnRequest) {
  const int at_start = kernels_in_use();
#ifdef BLOCKLASSO_TESTS_PORTABLE_KERNELS
  EXPECT_EQ(at_start, 0) << "this build of the suite runs the portable kernels";
#endif
  use_kernels(1);
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  const int best = __builtin_cpu_supports("avx2") ? 1 : 0;
#else
  const int best = 0;
#endif
  EXPECT_EQ(kernels_in_use(), best);
  use_kernels(0);
  EXPECT_EQ(kernels_in_use(), 0);
  for (int other : {2, -1, 7}) {  // any other value leaves the choice alone
    use_kernels(other);
    EXPECT_EQ(kernels_in_use(), 0) << other;
  }
  use_kernels(1);
  for (int other : {2, -1}) {
    use_kernels(other);
    EXPECT_EQ(kernels_in_use(), best) << other;
  }
  use_kernels(at_start);
}

TEST(Kernels, PortableAndBestGiveTheSameBits) {
  const int at_start = kernels_in_use();
  int compared = 0;
  for (const Family& fam : kFamilies)
    for (int t = 0; t < fam.problems; ++t) {
      const std::uint64_t seed = 7000 + 1000 * (&fam - kFamilies) + t;
      SCOPED_TRACE(std::string(fam.name) + ", seed " + std::to_string(seed));
      const Problem pr = family_problem(fam, seed);
      testing::internal::CaptureStderr();
      use_kernels(1);
      const std::vector<double> best = fit(pr), best_packed = fit_packed(pr);
      use_kernels(0);
      const std::vector<double> portable = fit(pr), portable_packed = fit_packed(pr);
      testing::internal::GetCapturedStderr();
      for (int j = 0; j < pr.p; ++j) {
        ASSERT_EQ(bits(portable[j]), bits(best[j])) << "X_main_block, coefficient " << j;
        ASSERT_EQ(bits(portable_packed[j]), bits(best_packed[j]))
            << "X_main_block_packed, coefficient " << j;
      }
      ++compared;
    }
  EXPECT_GT(compared, 300);
  use_kernels(at_start);
}

}  // namespace
