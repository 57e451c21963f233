// The active set's Cholesky factor kept in order of entry (path/factor.h):
// after sequences of columns joining (one new row each) and leaving
// (rotations), the maintained factor against the Cholesky factor of G_AA
// made from scratch in long double for the same ordered set; solves
// against a long double solve; one row at a time the same bits as all
// rows at once; a dependent column refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "path/factor.h"

namespace {

using blpath::SetMatrix;

// The factor's scratch, for sets of up to 64 columns.
std::vector<double> panel(blpath::kFactorPanel * 64);

// The AVX2 kernel where the processor has it.
const bool kWide = __builtin_cpu_supports("avx2");

// G = X'X for X of n x q standard normal entries with a common part
// (correlation rho between columns), row-major q x q.
std::vector<double> gram(int n, int q, double rho, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<double> X(static_cast<size_t>(n) * q);
  for (int i = 0; i < n; ++i) {
    const double common = g(rng);
    for (int j = 0; j < q; ++j)
      X[static_cast<size_t>(i) * q + j] = std::sqrt(1 - rho) * g(rng) + std::sqrt(rho) * common;
  }
  std::vector<double> G(static_cast<size_t>(q) * q, 0.0);
  for (int j = 0; j < q; ++j)
    for (int k = 0; k < q; ++k) {
      double s = 0.0;
      for (int i = 0; i < n; ++i)
        s += X[static_cast<size_t>(i) * q + j] * X[static_cast<size_t>(i) * q + k];
      G[static_cast<size_t>(j) * q + k] = s;
    }
  return G;
}

// The Cholesky factor of G on the ordered set, in long double, row-major m x m.
std::vector<long double> reference_factor(const std::vector<double>& G, int q,
                                          const std::vector<int>& set) {
  const int m = static_cast<int>(set.size());
  std::vector<long double> L(static_cast<size_t>(m) * m, 0.0L);
  for (int s = 0; s < m; ++s)
    for (int t = 0; t <= s; ++t) {
      long double v = G[static_cast<size_t>(set[s]) * q + set[t]];
      for (int k = 0; k < t; ++k) v -= L[s * m + k] * L[t * m + k];
      L[s * m + t] = s == t ? std::sqrt(v) : v / L[t * m + t];
    }
  return L;
}

// Largest |H - L| over the lower triangle, relative to the largest |L|.
double factor_error(const std::vector<double>& H, std::int64_t ldh,
                    const std::vector<long double>& L, int m) {
  long double worst = 0.0L, scale = 0.0L;
  for (int s = 0; s < m; ++s)
    for (int t = 0; t <= s; ++t) {
      const long double ref = L[s * m + t];
      worst = std::max(worst, std::fabs(static_cast<long double>(H[s * ldh + t]) - ref));
      scale = std::max(scale, std::fabs(ref));
    }
  return static_cast<double>(worst / scale);
}

struct Op {
  bool join;
  int column;  // joins: the column; leaves: the position in the set
};

// Sequences of joins and leaves (a table of cases): the factor kept through
// them is the factor of the set in its order of entry.
TEST(PathFactor, JoinsAndLeavesKeepTheFactorOfTheSetInOrderOfEntry) {
  const int q = 24, n = 60;
  struct Case {
    const char* what;
    double rho;
    std::vector<Op> ops;
  };
  std::vector<Op> churn;
  {
    std::mt19937_64 rng(7);
    std::vector<int> in;
    for (int step = 0; step < 200; ++step) {
      const bool join = in.size() < 3 || (in.size() < q && rng() % 3 != 0);
      if (join) {
        int j;
        do j = static_cast<int>(rng() % q);
        while (std::find(in.begin(), in.end(), j) != in.end());
        in.push_back(j);
        churn.push_back({true, j});
      } else {
        const int pos = static_cast<int>(rng() % in.size());
        in.erase(in.begin() + pos);
        churn.push_back({false, pos});
      }
    }
  }
  std::vector<Op> fill_then_empty;
  for (int j = q - 1; j >= 0; --j) fill_then_empty.push_back({true, j});  // low columns last
  for (int k = 0; k < q - 1; ++k)
    fill_then_empty.push_back({false, 0});  // the first to join leaves
  const std::vector<Case> cases{
      {"churn, weakly correlated", 0.1, churn},
      {"churn, strongly correlated", 0.9, churn},
      {"all join from the last column, then leave from the first position", 0.5, fill_then_empty},
      {"the last and a middle position leave",
       0.3,
       {{true, 3},
        {true, 1},
        {true, 7},
        {true, 0},
        {true, 5},
        {false, 4},
        {false, 1},
        {true, 9},
        {false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> G = gram(n, q, c.rho, 11);
    std::vector<double> H(static_cast<size_t>(q) * q, -1.0);
    std::vector<int> set;
    double worst = 0.0;
    for (const Op& op : c.ops) {
      const int m = static_cast<int>(set.size());
      if (op.join) {
        set.push_back(op.column);
        int made = -1;
        ASSERT_TRUE(blpath::factor_rows(SetMatrix{G.data(), q, set.data()}, H.data(), q, m, m + 1,
                                        panel.data(), kWide, &made));
        EXPECT_EQ(made, m + 1);
      } else {
        blpath::drop_position(H.data(), nullptr, q, m, op.column);
        set.erase(set.begin() + op.column);
      }
      const int m1 = static_cast<int>(set.size());
      worst = std::max(worst, factor_error(H, q, reference_factor(G, q, set), m1));
    }
    EXPECT_LT(worst, 1e-12);
  }
}

// Dropping with GA given takes row and column p out of it too.
TEST(PathFactor, DropTakesThePositionOutOfTheMatrixToo) {
  const int q = 9;
  const std::vector<double> G = gram(30, q, 0.4, 3);
  std::vector<double> GA = G, H(q * q, 0.0);
  int made = 0;
  ASSERT_TRUE(blpath::factor_rows(SetMatrix{GA.data(), q, nullptr}, H.data(), q, 0, q, panel.data(),
                                  kWide, &made));
  blpath::drop_position(H.data(), GA.data(), q, q, 4);
  std::vector<int> set{0, 1, 2, 3, 5, 6, 7, 8};
  for (int s = 0; s < q - 1; ++s)
    for (int t = 0; t < q - 1; ++t)
      EXPECT_EQ(GA[s * q + t], G[set[s] * q + set[t]]) << s << "," << t;
  EXPECT_LT(factor_error(H, q, reference_factor(G, q, set), q - 1), 1e-13);
}

// The plain row by row Cholesky factorisation, each sum in ascending k.
std::vector<double> plain_factor(const std::vector<double>& G, int q, const std::vector<int>& set) {
  const int m = static_cast<int>(set.size());
  std::vector<double> L(static_cast<size_t>(q) * q, 0.0);
  for (int s = 0; s < m; ++s)
    for (int t = 0; t <= s; ++t) {
      double v = G[static_cast<size_t>(set[s]) * q + set[t]];
      for (int k = 0; k < t; ++k) v -= L[s * q + k] * L[t * q + k];
      L[s * q + t] = s == t ? std::sqrt(v) : v / L[t * q + t];
    }
  return L;
}

// All rows at once (rows side by side, the panel's kernels of both builds)
// and one row at a time (a column joining) give the bits of the plain row
// by row factorisation: a row depends on the rows before it alone.
TEST(PathFactor, EveryWayIsThePlainFactorBitForBit) {
  for (int q : {1, 3, 4, 5, 8, 9, 13, 31, 64}) {
    SCOPED_TRACE(q);
    const std::vector<double> G = gram(2 * q + 5, q, 0.6, 5);
    std::vector<int> set(q);
    for (int s = 0; s < q; ++s) set[s] = (s * 5 + 2) % q;  // a permutation when 5 and q are coprime
    if (q % 5 == 0)
      for (int s = 0; s < q; ++s) set[s] = q - 1 - s;
    const std::vector<double> want = plain_factor(G, q, set);
    const SetMatrix A{G.data(), q, set.data()};
    for (bool wide : {false, kWide}) {
      std::vector<double> all(q * q, 0.0), one(q * q, 0.0);
      int made = 0;
      ASSERT_TRUE(blpath::factor_rows(A, all.data(), q, 0, q, panel.data(), wide, &made));
      for (int s = 0; s < q; ++s)
        ASSERT_TRUE(blpath::factor_rows(A, one.data(), q, s, s + 1, panel.data(), wide, &made));
      EXPECT_EQ(all, want) << wide;
      EXPECT_EQ(one, want) << wide;
    }
  }
}

// The solve against a plain transcription of its steps (bit for bit) and
// against a long double solve with the reference factor.
TEST(PathFactor, SolveMatchesLongDoubleSolve) {
  const int q = 20;
  const std::vector<double> G = gram(50, q, 0.7, 9);
  std::vector<int> set{19, 2, 11, 0, 7, 15, 4, 9, 13, 1};
  const int m = static_cast<int>(set.size());
  std::vector<double> H(q * q, 0.0);
  int made = 0;
  ASSERT_TRUE(blpath::factor_rows(SetMatrix{G.data(), q, set.data()}, H.data(), q, 0, m,
                                  panel.data(), kWide, &made));
  std::vector<double> x(m);
  std::vector<long double> ref(m);
  for (int s = 0; s < m; ++s) x[s] = ref[s] = std::sin(1.0 + s);
  // The plain transcription of the two solves in double: L y = b with
  // each sum in ascending k, then L' x = y by rows, x_s taken off the
  // entries before it once final. Both kernels give its bits.
  std::vector<double> plain(m);
  for (int s = 0; s < m; ++s) plain[s] = std::sin(1.0 + s);
  for (int s = 0; s < m; ++s) {
    double v = plain[s];
    for (int k = 0; k < s; ++k) v -= H[s * q + k] * plain[k];
    plain[s] = v / H[s * q + s];
  }
  for (int s = m - 1; s >= 0; --s) {
    plain[s] /= H[s * q + s];
    for (int k = 0; k < s; ++k) plain[k] -= plain[s] * H[s * q + k];
  }
  for (const bool wide : {false, kWide}) {
    std::vector<double> xw(m);
    for (int s = 0; s < m; ++s) xw[s] = std::sin(1.0 + s);
    blpath::factor_solve(H.data(), q, m, xw.data(), wide);
    EXPECT_EQ(xw, plain) << wide;
  }
  blpath::factor_solve(H.data(), q, m, x.data(), kWide);
  const std::vector<long double> L = reference_factor(G, q, set);
  for (int s = 0; s < m; ++s) {
    for (int k = 0; k < s; ++k) ref[s] -= L[s * m + k] * ref[k];
    ref[s] /= L[s * m + s];
  }
  for (int s = m - 1; s >= 0; --s) {
    for (int k = s + 1; k < m; ++k) ref[s] -= L[k * m + s] * ref[k];
    ref[s] /= L[s * m + s];
  }
  for (int s = 0; s < m; ++s)
    EXPECT_NEAR(x[s], static_cast<double>(ref[s]),
                1e-11 * std::fabs(static_cast<double>(ref[s])) + 1e-13);
  // And G_AA x is the right-hand side.
  for (int s = 0; s < m; ++s) {
    long double v = 0.0L;
    for (int t = 0; t < m; ++t) v += static_cast<long double>(G[set[s] * q + set[t]]) * x[t];
    EXPECT_NEAR(static_cast<double>(v), std::sin(1.0 + s), 1e-10);
  }
}

// The backward solve L' x = y against its plain transcription (x_s made
// final from the last entry up, then taken off every entry before it),
// bit for bit on both kernels, for sets whose sizes leave every remainder
// of the rows taken four at a time, with the factor's rows longer than
// the set (row stride q).
TEST(PathFactor, BackwardSolveIsThePlainOneBitForBit) {
  const int q = 41;
  const std::vector<double> G = gram(90, q, 0.5, 13);
  for (int m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 17, 30, 41}) {
    SCOPED_TRACE(m);
    std::vector<int> set(m);
    for (int s = 0; s < m; ++s) set[s] = (s * 7 + 3) % q;  // distinct: 7 and 41 coprime
    std::vector<double> H(q * q, 0.0);
    int made = 0;
    ASSERT_TRUE(blpath::factor_rows(SetMatrix{G.data(), q, set.data()}, H.data(), q, 0, m,
                                    panel.data(), kWide, &made));
    std::vector<double> plain(m);
    for (int s = 0; s < m; ++s) plain[s] = std::cos(0.5 + 1.7 * s);
    for (int s = m - 1; s >= 0; --s) {
      plain[s] /= H[s * q + s];
      for (int k = 0; k < s; ++k) plain[k] -= plain[s] * H[s * q + k];
    }
    for (const bool wide : {false, kWide}) {
      std::vector<double> x(m);
      for (int s = 0; s < m; ++s) x[s] = std::cos(0.5 + 1.7 * s);
      blpath::factor_backward(H.data(), q, m, x.data(), wide);
      EXPECT_EQ(x, plain) << wide;
    }
  }
}

// A column that is a combination of the set's columns does not join: the
// rows before it stay.
TEST(PathFactor, DependentColumnIsRefused) {
  const int n = 12, q = 5;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> g;
  std::vector<double> X(n * q);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) X[i * q + j] = g(rng);
    X[i * q + 4] = X[i * q + 0] - 2 * X[i * q + 2];
  }
  std::vector<double> G(q * q, 0.0);
  for (int j = 0; j < q; ++j)
    for (int k = 0; k < q; ++k)
      for (int i = 0; i < n; ++i) G[j * q + k] += X[i * q + j] * X[i * q + k];
  const std::vector<int> set{2, 1, 0, 4, 3};
  std::vector<double> H(q * q, 0.0);
  int made = 0;
  EXPECT_FALSE(blpath::factor_rows(SetMatrix{G.data(), q, set.data()}, H.data(), q, 0, q,
                                   panel.data(), kWide, &made));
  EXPECT_EQ(made, 3);
}

}  // namespace
