// ludcmp, lubksb and invv: the worked cases, P A = L U and A X = I within
// bounds scaled by machine epsilon and the condition number, the exact
// inverse of Hilbert matrices, the zero-row refusal and its message, the
// choices for orders and columns outside the contract, and the factors bit
// for bit against a plain transcription of Crout's steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "hvutil.h"

namespace {

using Rows = std::vector<std::vector<double>>;  // 0-based, row-major
constexpr double kEps = std::numeric_limits<double>::epsilon();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 1-based dmatrix holding a copy of rows.
struct Mat {
  int n;
  double** a;
  explicit Mat(const Rows& r) : n(static_cast<int>(r.size())), a(dmatrix(1, n, 1, n)) {
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) a[i][j] = r[i - 1][j - 1];
  }
  ~Mat() { free_dmatrix(a, 1, n, 1, n); }
  Mat(const Mat&) = delete;
  Mat& operator=(const Mat&) = delete;
  Rows rows() const {
    Rows r(n, std::vector<double>(n));
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) r[i - 1][j - 1] = a[i][j];
    return r;
  }
};

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Same bits everywhere (NaN payloads included).
bool identical(const Rows& x, const Rows& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x[i].size(); ++j)
      if (bits(x[i][j]) != bits(y[i][j])) return false;
  return true;
}

Rows random_matrix(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Rows r(n, std::vector<double>(n));
  for (auto& row : r)
    for (double& v : row) v = u(gen);
  return r;
}

Rows hilbert(int n) {
  Rows r(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) r[i][j] = 1.0 / (i + j + 1);
  return r;
}

double binomial(int n, int k) {
  double c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;  // exact for these sizes
  return c;
}

// The exact inverse of the n x n Hilbert matrix (integer entries):
// (-1)^(i+j) (i+j-1) C(n+i-1, n-j) C(n+j-1, n-i) C(i+j-2, i-1)^2, 1-based.
Rows hilbert_inverse(int n) {
  Rows r(n, std::vector<double>(n));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      const double c = binomial(i + j - 2, i - 1);
      r[i - 1][j - 1] = ((i + j) % 2 == 0 ? 1 : -1) * (i + j - 1) * binomial(n + i - 1, n - j) *
                        binomial(n + j - 1, n - i) * c * c;
    }
  return r;
}

double norm_inf(const Rows& r) {
  double m = 0;
  for (const auto& row : r) {
    double s = 0;
    for (double v : row) s += std::fabs(v);
    m = std::max(m, s);
  }
  return m;
}

Rows multiply(const Rows& x, const Rows& y) {
  const size_t n = x.size();
  Rows r(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < n; ++k)
      for (size_t j = 0; j < n; ++j) r[i][j] += x[i][k] * y[k][j];
  return r;
}

// ---------------------------------------------------------------------------
// Worked cases

TEST(Invv, InvertsTheTwoByTwoExample) {
  Mat m({{4, 7}, {2, 6}});
  ASSERT_TRUE(invv(m.a, 2));
  const Rows want = {{0.6, -0.7}, {-0.2, 0.4}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(m.rows()[i][j], want[i][j], 4 * kEps);
}

TEST(Ludcmp, PivotChoicesOfTheWorkedCases) {
  const struct {
    const char* what;
    Rows a;
    std::vector<int> indx;
    Rows factors;
  } cases[] = {
      // Column 1 has its only non-zero candidate in row 2: the rows swap.
      {"permutation", {{0, 1}, {1, 0}}, {2, 2}, {{1, 0}, {0, 1}}},
      // Both scaled candidates of column 1 are 0.5: the later row wins;
      // the second pivot comes out exactly zero and becomes 1e-40.
      {"tie, singular", {{1, 2}, {2, 4}}, {2, 2}, {{2, 4}, {0.5, 1e-40}}},
      // Scaling picks row 2 (1/1 beats 2/1000) although |2| > |1|.
      {"implicit scaling", {{2, 1000}, {1, 1}}, {2, 2}, {{1, 1}, {2, 998}}},
      {"one by one", {{-3}}, {1}, {{-3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mat m(c.a);
    std::vector<int> indx(c.a.size() + 1, -1);
    ASSERT_TRUE(ludcmp(m.a, m.n, indx.data()));
    EXPECT_EQ(std::vector<int>(indx.begin() + 1, indx.end()), c.indx);
    EXPECT_EQ(m.rows(), c.factors);
  }
}

TEST(Invv, SingularWithoutAZeroRowGivesHugeEntries) {
  Mat m({{1, 2}, {2, 4}});
  ASSERT_TRUE(invv(m.a, 2));
  for (const auto& row : m.rows())
    for (double v : row) EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(std::fabs(m.a[2][2]), 1e39);
}

// ---------------------------------------------------------------------------
// The zero-row refusal: false, matrix and indx untouched, the message on
// standard output without a line end and left in the stream's buffer.

TEST(ZeroRow, RefusedWithTheMatrixAndIndxUntouched) {
  const struct {
    const char* what;
    Rows a;
  } cases[] = {
      {"first row", {{0, 0}, {1, 2}}},
      {"last row, found before any change", {{1, 2, 3}, {4, 5, 6}, {0, -0.0, 0}}},
      {"zeros and NaN", {{3, 1}, {kNaN, 0}}},
      {"NaN only", {{kNaN}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.a.size());
    const ChildOutcome o = run_in_child([&] {
      Mat m(c.a);
      std::vector<int> indx(n + 1, -7);
      const bool lu = ludcmp(m.a, n, indx.data());
      const bool same = identical(m.rows(), c.a) && indx == std::vector<int>(n + 1, -7);
      const bool inv = invv(m.a, n);
      const bool still = identical(m.rows(), c.a);
      std::fprintf(stderr, "%d %d %d %d", lu, same, inv, still);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "0 1 0 1");
    EXPECT_EQ(o.out, "Sigmatrix in ludcmpSigmatrix in ludcmp");
  }
}

TEST(ZeroRow, MessageIsNotFlushed) {
  const ChildOutcome o = run_in_child([] {
    Mat m({{0, 0}, {1, 2}});
    invv(m.a, 2);
    _exit(0);  // ends without flushing stdio: an unflushed message is lost
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
}

// ---------------------------------------------------------------------------
// Orders and columns outside the contract

TEST(Orders, ZeroIsAnEmptyMatrixAndNegativeIsRefusedWithoutTouchingAnything) {
  const ChildOutcome o = run_in_child([] {
    int indx0[1];
    double** a0 = dmatrix(1, 0, 1, 0);
    std::fprintf(stderr, "%d %d ", ludcmp(a0, 0, indx0), invv(a0, 0));
    free_dmatrix(a0, 1, 0, 1, 0);
    // Null everywhere: a negative order must not read or write anything.
    std::fprintf(stderr, "%d %d", ludcmp(nullptr, -1, nullptr), invv(nullptr, -3));
    lubksb(nullptr, -2, nullptr, nullptr);
    lubksb(nullptr, 0, nullptr, nullptr);
  });
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "1 1 0 0");
  EXPECT_EQ(o.out, "");
}

// When every candidate of a column is NaN the column keeps its own row, even
// if an earlier column pivoted elsewhere; the NaN reaches the solution.
TEST(NaNColumn, KeepsItsOwnRowAndPropagates) {
  Mat m({{0, kNaN, 1}, {0, kNaN, 1}, {1, kNaN, 0}});
  int indx[4] = {0, -1, -1, -1};
  ASSERT_TRUE(ludcmp(m.a, 3, indx));
  EXPECT_EQ(indx[1], 3);
  EXPECT_EQ(indx[2], 2);
  EXPECT_EQ(indx[3], 3);
  double b[4] = {0, 1, 2, 3};
  lubksb(m.a, 3, indx, b);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(std::isnan(b[i])) << i;
}

// ---------------------------------------------------------------------------
// Identities on random and ill-conditioned matrices

// Rebuilds P A by replaying the exchanges in indx and checks it against L U,
// entry by entry, within n * eps * (|L| |U|)[i][j].
TEST(Ludcmp, FactorsSatisfyPAEqualsLU) {
  for (int n : {1, 2, 3, 5, 8, 20, 40}) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      Rows pa = random_matrix(n, seed * 100 + n);
      Mat m(pa);
      std::vector<int> indx(n + 1);
      ASSERT_TRUE(ludcmp(m.a, n, indx.data()));
      for (int j = 1; j <= n; ++j) {
        ASSERT_GE(indx[j], j);
        ASSERT_LE(indx[j], n);
        std::swap(pa[j - 1], pa[indx[j] - 1]);
      }
      const Rows f = m.rows();
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double lu = 0, bound = 0;
          for (int k = 0; k <= std::min(i, j); ++k) {
            const double l = k == i ? 1.0 : f[i][k];
            lu += l * f[k][j];
            bound += std::fabs(l * f[k][j]);
          }
          ASSERT_LE(std::fabs(lu - pa[i][j]), 2 * n * kEps * bound) << i << "," << j;
        }
    }
  }
}

TEST(Invv, ProductWithTheMatrixIsTheIdentityWithinTheConditionBound) {
  for (int n : {1, 3, 6, 12, 30}) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      const Rows a = random_matrix(n, seed * 7919 + n);
      Mat m(a);
      ASSERT_TRUE(invv(m.a, n));
      const Rows x = m.rows();
      const double kappa = norm_inf(a) * norm_inf(x);
      const Rows ax = multiply(a, x);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          ASSERT_NEAR(ax[i][j], i == j ? 1.0 : 0.0, 4 * n * kEps * kappa) << i << "," << j;
    }
  }
}

// Hilbert matrices are badly conditioned and have exact integer inverses:
// the relative error is bounded by a small multiple of n * eps * kappa.
TEST(Invv, HilbertMatricesAgainstTheirExactInverse) {
  for (int n : {2, 4, 6, 8}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    const Rows exact = hilbert_inverse(n);
    const double kappa = norm_inf(hilbert(n)) * norm_inf(exact);
    Mat m(hilbert(n));
    ASSERT_TRUE(invv(m.a, n));
    const Rows x = m.rows();
    double err = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) err = std::max(err, std::fabs(x[i][j] - exact[i][j]));
    EXPECT_LE(err / norm_inf(exact), n * kEps * kappa) << "kappa " << kappa;
  }
}

// lubksb leaves a and indx as they were, so one decomposition serves many
// right-hand sides, including ones with leading zeros.
TEST(Lubksb, SolvesRepeatedlyWithOneDecomposition) {
  const Rows a = {{2, 1, 1, 0}, {4, 3, 3, 1}, {8, 7, 9, 5}, {6, 7, 9, 8}};
  const std::vector<std::vector<double>> xs = {
      {1, 2, 3, 4}, {0, 0, 0, 1}, {0, 0, 1, 0}, {-1, 0.5, 0, 2}, {0, 0, 0, 0}};
  Mat m(a);
  int indx[5];
  ASSERT_TRUE(ludcmp(m.a, 4, indx));
  const Rows factors = m.rows();
  const std::vector<int> perm(indx + 1, indx + 5);
  for (const auto& x : xs) {
    double b[5] = {0};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) b[i + 1] += a[i][j] * x[j];  // exact: small integers and halves
    lubksb(m.a, 4, indx, b);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i + 1], x[i], 64 * kEps) << i;
    EXPECT_TRUE(identical(m.rows(), factors));
    EXPECT_EQ(std::vector<int>(indx + 1, indx + 5), perm);
  }
}

// ---------------------------------------------------------------------------
// Bit for bit against a plain transcription of the steps (0-based storage
// here, 1-based indices in the loops, as the steps are written).

bool plain_ludcmp(Rows& a, std::vector<int>& indx) {
  const int n = static_cast<int>(a.size());
  auto A = [&](int i, int j) -> double& { return a[i - 1][j - 1]; };
  std::vector<double> vv(n + 1);
  for (int i = 1; i <= n; ++i) {
    double big = 0.0;
    for (int j = 1; j <= n; ++j)
      if (std::fabs(A(i, j)) > big) big = std::fabs(A(i, j));
    if (big == 0.0) return false;
    vv[i] = 1.0 / big;
  }
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= j - 1; ++i) {
      double sum = A(i, j);
      for (int k = 1; k <= i - 1; ++k) sum = sum - A(i, k) * A(k, j);
      A(i, j) = sum;
    }
    double big = 0.0;
    int imax = j;
    for (int i = j; i <= n; ++i) {
      double sum = A(i, j);
      for (int k = 1; k <= j - 1; ++k) sum = sum - A(i, k) * A(k, j);
      A(i, j) = sum;
      if (vv[i] * std::fabs(sum) >= big) {
        big = vv[i] * std::fabs(sum);
        imax = i;
      }
    }
    if (imax != j) {
      for (int k = 1; k <= n; ++k) std::swap(A(imax, k), A(j, k));
      vv[imax] = vv[j];
    }
    indx[j] = imax;
    if (A(j, j) == 0.0) A(j, j) = 1e-40;
    if (j != n) {
      const double dum = 1.0 / A(j, j);
      for (int i = j + 1; i <= n; ++i) A(i, j) = A(i, j) * dum;
    }
  }
  return true;
}

void plain_lubksb(const Rows& a, const std::vector<int>& indx, std::vector<double>& b) {
  const int n = static_cast<int>(a.size());
  int ii = 0;
  for (int i = 1; i <= n; ++i) {
    const int ip = indx[i];
    double sum = b[ip];
    b[ip] = b[i];
    if (ii != 0)
      for (int j = ii; j <= i - 1; ++j) sum = sum - a[i - 1][j - 1] * b[j];
    else if (sum != 0.0)
      ii = i;
    b[i] = sum;
  }
  for (int i = n; i >= 1; --i) {
    double sum = b[i];
    for (int j = i + 1; j <= n; ++j) sum = sum - a[i - 1][j - 1] * b[j];
    b[i] = sum / a[i - 1][i - 1];
  }
}

TEST(Transcription, FactorsAndInverseAreTheSameBits) {
  std::vector<Rows> inputs = {hilbert(7), {{1, 2}, {2, 4}}, {{0, 1}, {1, 0}}};
  for (int n : {1, 2, 5, 16, 33}) inputs.push_back(random_matrix(n, 424242 + n));
  for (const Rows& a : inputs) {
    const int n = static_cast<int>(a.size());
    SCOPED_TRACE("n=" + std::to_string(n));
    Rows f = a;
    std::vector<int> pindx(n + 1);
    ASSERT_TRUE(plain_ludcmp(f, pindx));
    Rows inverse(n, std::vector<double>(n));
    for (int j = 1; j <= n; ++j) {
      std::vector<double> col(n + 1, 0.0);
      col[j] = 1.0;
      plain_lubksb(f, pindx, col);
      for (int i = 1; i <= n; ++i) inverse[i - 1][j - 1] = col[i];
    }
    Mat m(a);
    std::vector<int> indx(n + 1);
    ASSERT_TRUE(ludcmp(m.a, n, indx.data()));
    EXPECT_TRUE(identical(m.rows(), f));
    EXPECT_EQ(indx, pindx);
    Mat w(a);
    ASSERT_TRUE(invv(w.a, n));
    EXPECT_TRUE(identical(w.rows(), inverse));
  }
}

}  // namespace
