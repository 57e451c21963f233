// The conjugate's divergence B(m, mu) = f*(m) - f*(mu) - eta (m - mu) that
// the binomial and Poisson certificates sum row by row: on a table of pairs
// (near and far, at the edges of the domain, means of 1e-300 and 1 - 1e-12)
// and on random ones, it is never below B written out in long double from
// its logarithms (a divergence below B would certify a gap the fit does
// not have; B taken at the mean the fit holds, to within its rounding), and
// within 3% of it where it is the bound without logarithms.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "path/loss_glm.h"
#include "path/vmath.h"

namespace {

using LD = long double;
using blpath::BinomialLoss;
using blpath::PoissonLoss;

LD xlogx(LD x) { return x > 0 ? x * std::log(x) : 0.0L; }
LD softplus(LD x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// B at one mean, and the scale of its terms (what long double resolves of
// it).
struct Span {
  LD lo, hi, scale;  // the least and largest B over the candidate means
  void add(LD b, LD sc) {
    if (b < lo) lo = b;
    if (b > hi) hi = b;
    if (sc > scale) scale = sc;
  }
};

// m log(m / mu) + (1 - m) log((1 - m) / (1 - mu)) at eta's mean (log mu and
// log(1 - mu) from eta) and at the means within the rounding of the one the
// fit holds (mu and its neighbours in double).
LD binomial_at(LD m, LD lp, LD lq, LD* scale) {
  const LD a = m > 0 ? m * lp : 0.0L, b = m < 1 ? (1 - m) * lq : 0.0L;
  // (log1p: 1 - m rounds in long double too, by 1e-7 of log(1 - m) at m =
  // 1e-13.)
  const LD c = m < 1 ? (1 - m) * std::log1p(-m) : 0.0L;
  *scale = std::fabs(xlogx(m)) + std::fabs(c) + std::fabs(a) + std::fabs(b);
  return xlogx(m) + c - a - b;
}
Span binomial_ref(LD m, LD eta, double mu) {
  LD sc;
  const LD b0 = binomial_at(m, -softplus(-eta), -softplus(eta), &sc);
  Span r{b0, b0, sc};
  for (double u : {std::nextafter(mu, 0.0), mu, std::nextafter(mu, 1.0)}) {
    const LD lp = u > 0 ? std::log(static_cast<LD>(u)) : -HUGE_VALL;
    const LD lq = u < 1 ? std::log1p(-static_cast<LD>(u)) : -HUGE_VALL;
    if ((m > 0 && !(u > 0)) || (m < 1 && !(u < 1))) continue;  // B infinite there
    const LD b = binomial_at(m, lp, lq, &sc);
    r.add(b, sc);
  }
  return r;
}

// m log(m / mu) - (m - mu), log mu = eta.
LD poisson_at(LD m, LD eta, LD mu, LD* scale) {
  *scale = std::fabs(xlogx(m)) + std::fabs(m * eta) + m + mu;
  return xlogx(m) - (m > 0 ? m * eta : 0.0L) - (m - mu);
}
Span poisson_ref(LD m, LD eta, double mu) {
  LD sc;
  const LD b0 = poisson_at(m, eta, std::exp(eta), &sc);
  Span r{b0, b0, sc};
  for (double u : {std::nextafter(mu, 0.0), mu, std::nextafter(mu, HUGE_VAL)})
    if (u > 0 && u < HUGE_VAL) r.add(poisson_at(m, std::log(static_cast<LD>(u)), u, &sc), sc);
  return r;
}

struct Pair {
  double m, eta;
};

template <class F, class Reference>
void check(const std::vector<Pair>& pairs, Reference ref, const char* family) {
  int bounded = 0;
  for (const Pair& c : pairs) {
    const double mu = F::mean(c.eta);
    const double got = F::divergence(c.m, mu, c.eta);
    const Span want = ref(c.m, c.eta, mu);
    const LD slack = 1e-15L * want.scale + 1e-300L;
    SCOPED_TRACE(testing::Message() << family << " m = " << c.m << " eta = " << c.eta
                                    << " mu = " << mu);
    ASSERT_TRUE(std::isfinite(got));
    EXPECT_GE(static_cast<LD>(got), want.lo - slack);
    const double d = std::fabs(c.m - mu);
    const double room = family[0] == 'b'
                            ? std::fmin(std::fmin(c.m, 1 - c.m), std::fmin(mu, 1 - mu))
                            : std::fmin(c.m, mu);
    if (d > 0 && d <= 0.5 * room) {
      ++bounded;
      EXPECT_LE(static_cast<LD>(got), 1.03L * want.hi + slack);
    } else {
      // (B by its logarithms in double: the rounding of terms of the size
      // of scale.)
      EXPECT_LE(static_cast<LD>(got), want.hi + 1e-10L * want.scale + slack);
    }
  }
  EXPECT_GT(bounded, static_cast<int>(pairs.size()) / 8) << family;
}

std::vector<Pair> with_random(std::vector<Pair> pairs, bool unit, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0), e(-30.0, 30.0), r(-1.0, 1.0);
  for (int k = 0; k < 4000; ++k) {
    const double eta = unit ? e(rng) : e(rng) / 3.0;
    // Near the mean (the certificate's usual case) and anywhere.
    double m;
    if (k % 2 == 0) {
      const double mu = unit ? 1.0 / (1.0 + std::exp(-eta)) : std::exp(eta);
      m = mu * (1.0 + 0.6 * r(rng));
      if (unit && m > 1.0) m = 1.0 - (m - 1.0);
    } else {
      m = unit ? u(rng) : 20.0 * u(rng);
    }
    pairs.push_back({m, eta});
  }
  return pairs;
}

TEST(GlmLosses, BinomialDivergenceIsNeverBelowItsValue) {
  const std::vector<Pair> table = {
      {0.3, 0.0},        {0.5, 0.0},      {0.50001, 0.0},  {0.0, 2.0},     {1.0, -2.0},
      {1.0, 40.0},       {0.0, -40.0},    {1e-300, -690.0}, {1e-12, -27.6}, {1.0 - 1e-12, 27.6},
      {0.999999, 27.6},  {0.4, 700.0},    {0.6, -700.0},   {0.25, -1.1},   {0.75, 1.0986},
      {0.7, 1.0986123},  {1e-9, -20.7},   {2e-9, -20.7},
      // (near the edge, where the bound's one division would underflow)
      {1e-200, -460.4},  {1.0 - 1e-15, 34.5},
  };
  check<BinomialLoss>(with_random(table, true, 1), binomial_ref, "binomial");
}

TEST(GlmLosses, PoissonDivergenceIsNeverBelowItsValue) {
  const std::vector<Pair> table = {
      {1.0, 0.0},     {1.2, 0.0},      {0.0, 1.0},     {0.0, -30.0},  {5.0, -30.0},
      {1e6, 13.8},    {1.1e6, 13.8},   {1e-300, -690}, {3.0, 1.0986}, {2.9999999, 1.0986123},
      {100.0, 4.6},   {0.5, 2.0},
      // (where the bound's one division would underflow or overflow)
      {1e-200, -460.4}, {1.2e150, 345.39},
  };
  check<PoissonLoss>(with_random(table, false, 2), poisson_ref, "poisson");
}

// The softplus's log(1 + e), e = exp(-|eta|) in [0, 1], from the library's
// log and the rounding of 1 + e: within an ulp of long double's log1p on a
// table (0, the subnormals, where 1 + e rounds to 1 or to 2, ties of 1 + e)
// and on random e over every scale.
TEST(GlmLosses, TheSoftplusLogIsWithinAnUlpOfLog1p) {
  std::vector<double> es = {0.0,          4.9e-324,     1e-310,      1e-300,
                            1e-17,        0x1p-53,      0x1.8p-53,   0x1p-52,
                            1e-10,        1e-3,         0.25,        0.4142135623730950,
                            0.5,          1.0 - 0x1p-53, 1.0,        0x1p-53 + 0x1p-105};
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> lg(-40.0, 0.0), u(0.0, 1.0);
  for (int k = 0; k < 20000; ++k) es.push_back(k % 2 ? u(rng) : std::pow(10.0, lg(rng)));
  for (double e : es) {
    const LD want = std::log1p(static_cast<LD>(e));
    const double got = blpath::log1p_unit(e);
    const LD ulp = e == 0.0 ? 0.0L
                            : static_cast<LD>(std::nextafter(static_cast<double>(want), 2.0) -
                                              static_cast<double>(want));
    EXPECT_LE(std::fabs(static_cast<LD>(got) - want), ulp) << "e = " << e;
  }
  EXPECT_EQ(blpath::log1p_unit(0.0), 0.0);
  EXPECT_EQ(blpath::log1p_unit(1e-300), 1e-300);
}

// The fit takes each row's log y once (row_log) and the loss from it: the
// bits of the loss and mean that take the logarithm themselves, on counts
// and proportions, at the edges and far out.
TEST(GlmLosses, TheLossFromARowsLogIsTheLossBitForBit) {
  const double etas[] = {-745.0, -30.0, -1.5, -0.0, 0.0, 1e-300, 0.7, 3.0, 40.0, 700.0};
  auto same = [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (double y : {0.0, 1.0, 2.0, 3.0, 0.5, 1e-300, 1e6, 1e300}) {
    for (double eta : etas) {
      SCOPED_TRACE(testing::Message() << "y = " << y << " eta = " << eta);
      double m1 = 0.0, m2 = 0.0;
      const double t1 = PoissonLoss::term_mean(y, eta, &m1);
      const double t2 = PoissonLoss::term_mean(y, PoissonLoss::row_log(y), eta, &m2);
      EXPECT_TRUE(same(t1, t2)) << t1 << " " << t2;
      EXPECT_TRUE(same(m1, m2));
      EXPECT_TRUE(same(m2, PoissonLoss::mean(eta)));
      EXPECT_TRUE(same(t1, PoissonLoss::term(y, eta)));
      if (y > 1.0) continue;
      const double b1 = BinomialLoss::term_mean(y, BinomialLoss::row_log(y), eta, &m1);
      EXPECT_TRUE(same(b1, BinomialLoss::term(y, eta)));
      EXPECT_TRUE(same(m1, BinomialLoss::mean(eta)));
    }
  }
}

// The distance of got from want in units of the spacing of doubles at
// want (the subnormals' spacing below the normal range).
LD ulps(double got, LD want) {
  const double w = static_cast<double>(want);
  if (std::isinf(w) || std::isinf(got)) return got == w ? 0.0L : HUGE_VALL;
  double sp = std::fabs(std::nextafter(w, HUGE_VAL) - w);
  if (std::fabs(w) < 0x1p-1022) sp = 0x1p-1074;
  return std::fabs(static_cast<LD>(got) - want) / static_cast<LD>(sp);
}

// The library's exp, log and log1p against long double's: within an ulp on
// tables (the reduction's edges at multiples of ln 2 / 2, the overflow and
// underflow thresholds, the subnormals, 1 +- an ulp) and on random
// arguments over every scale, and the edge cases exactly.
TEST(GlmLosses, TheLibrarysExpAndLogAreWithinAnUlp) {
  std::vector<double> xs = {0.0,   1e-300, -1e-300, 0x1p-30, 0.5 * 0.6931471805599453,
                            0.6931471805599453, -0.3465735902799726, 1.0, -1.0, 20.0,
                            -20.0, 700.0, 709.78, 709.782712893383, -708.39, -708.4,
                            -730.0, -744.4, -745.0, -745.13};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-745.0, 709.7), lg(-300.0, 2.8);
  for (int k = 0; k < 40000; ++k) {
    const double x = k % 2 ? u(rng) : std::pow(10.0, lg(rng)) * (k % 4 == 0 ? 1.0 : -1.0);
    xs.push_back(x);
  }
  LD worst = 0;
  for (double x : xs) {
    const LD e = ulps(blpath::vexp(x), std::exp(static_cast<LD>(x)));
    EXPECT_LE(e, 1.0L) << "exp(" << x << ")";
    if (e > worst) worst = e;
  }
  std::vector<double> us = {4.9e-324,   1e-310, 0x1p-1022, 1e-300, 0.5, 0.7071067811865475,
                            0.7071067811865476, 1.0 - 0x1p-53, 1.0, 1.0 + 0x1p-52,
                            1.4142135623730951, 1.4142135623730950, 2.0, 3.0, 1e10, 1e300,
                            1.7976931348623157e308};
  std::uniform_real_distribution<double> p(-1074.0, 1023.9), r(-1.0, 1.0);
  for (int k = 0; k < 40000; ++k)
    us.push_back(k % 2 ? std::exp2(p(rng)) : 1.0 + 1e-3 * r(rng));
  for (double x : us)
    EXPECT_LE(ulps(blpath::vlog(x), std::log(static_cast<LD>(x))), 1.0L) << "log(" << x << ")";
  std::vector<double> ps = {-0.9999999999999999, -0.75, -0.5, -0.2928932188134524, -1e-300,
                            0.0, 1e-300, 0x1p-53, 0x1p-52, 0.4142135623730950, 0.5,
                            1.0, 3.0, 1e20, 1e300};
  for (int k = 0; k < 40000; ++k)
    ps.push_back(k % 3 == 0 ? r(rng) : std::exp2(-60.0 * (r(rng) + 1.0)) * (k % 3 == 1 ? 1 : -1));
  for (double x : ps)
    EXPECT_LE(ulps(blpath::vlog1p(x), std::log1p(static_cast<LD>(x))), 1.0L)
        << "log1p(" << x << ")";
  // The edges.
  const double inf = HUGE_VAL;
  EXPECT_EQ(blpath::vexp(0.0), 1.0);
  EXPECT_EQ(blpath::vexp(-inf), 0.0);
  EXPECT_EQ(blpath::vexp(-746.0), 0.0);
  EXPECT_EQ(blpath::vexp(-1e300), 0.0);
  EXPECT_EQ(blpath::vexp(inf), inf);
  EXPECT_EQ(blpath::vexp(709.79), inf);
  EXPECT_EQ(blpath::vexp(1e300), inf);
  EXPECT_GT(blpath::vexp(-745.1), 0.0);
  EXPECT_TRUE(std::isnan(blpath::vexp(NAN)));
  EXPECT_EQ(blpath::vlog(1.0), 0.0);
  EXPECT_EQ(blpath::vlog(0.0), -inf);
  EXPECT_EQ(blpath::vlog(inf), inf);
  EXPECT_TRUE(std::isnan(blpath::vlog(-1.0)));
  EXPECT_TRUE(std::isnan(blpath::vlog(-inf)));
  EXPECT_TRUE(std::isnan(blpath::vlog(NAN)));
  EXPECT_EQ(blpath::vlog1p(0.0), 0.0);
  EXPECT_EQ(blpath::vlog1p(1e-300), 1e-300);
  EXPECT_EQ(blpath::vlog1p(-1.0), -inf);
  EXPECT_EQ(blpath::vlog1p(inf), inf);
  EXPECT_TRUE(std::isnan(blpath::vlog1p(-2.0)));
  EXPECT_TRUE(std::isnan(blpath::vlog1p(NAN)));
}

// The passes over arrays of rows (the terms and means, the divergences)
// give the scalar functions' bits, row for row, on both instruction sets (AVX2 where the processor has it), at
// every length around the vectors' widths and their padded tail, on 0/1
// data, proportions and counts, and at etas out to exp's edges.
TEST(GlmLosses, TheRowPassesGiveTheScalarBits) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const bool has_avx2 = __builtin_cpu_supports("avx2");
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0), e(-40.0, 40.0);
  const double far[] = {-745.5, -700.0, -1e-300, 0.0, -0.0, 1e-300, 36.0, 709.0, 720.0};
  for (int n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 100, 257}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> eta(n), y(n), ly(n), mu(n), t(n), m2(n);
      for (int i = 0; i < n; ++i) {
        eta[i] = i % 5 == 4 ? far[i % 9] : e(rng) / (kind == 2 ? 4.0 : 1.0);
        y[i] = kind == 0 ? (u(rng) < 0.5 ? 0.0 : 1.0)
                         : (kind == 1 ? (i % 3 ? u(rng) : (i % 2 ? 1.0 : 0.0))
                                      : std::floor(30.0 * u(rng) * u(rng)));
      }
      for (int isa = 0; isa < (has_avx2 ? 2 : 1); ++isa) {
        SCOPED_TRACE(testing::Message() << "n = " << n << " kind " << kind << " avx2 " << isa);
        if (kind < 2) {
          for (int i = 0; i < n; ++i) ly[i] = BinomialLoss::row_log(y[i]);
          blpath::binomial_rows(eta.data(), y.data(), ly.data(), mu.data(), t.data(), n, isa);
          blpath::binomial_rows(eta.data(), y.data(), ly.data(), m2.data(), nullptr, n, isa);
        } else {
          for (int i = 0; i < n; ++i) ly[i] = PoissonLoss::row_log(y[i]);
          blpath::poisson_rows(eta.data(), y.data(), ly.data(), mu.data(), t.data(), n, isa);
          blpath::poisson_rows(eta.data(), y.data(), ly.data(), m2.data(), nullptr, n, isa);
        }
        for (int i = 0; i < n; ++i) {
          double m = 0.0;
          const double want = kind < 2 ? BinomialLoss::term_mean(y[i], eta[i], &m)
                                       : PoissonLoss::term_mean(y[i], eta[i], &m);
          EXPECT_TRUE(same(t[i], want)) << "row " << i << ": " << t[i] << " " << want;
          EXPECT_TRUE(same(mu[i], m)) << "row " << i;
          EXPECT_TRUE(same(m2[i], m)) << "row " << i;
        }
        // The divergences from their logarithms, at the response (0, 1 and
        // counts among them) and at means between it and the fitted one.
        std::vector<double> dm(n), dv(n);
        for (int i = 0; i < n; ++i) dm[i] = i % 2 ? y[i] : 0.5 * (y[i] + mu[i]);
        if (kind < 2)
          blpath::binomial_divergence_rows(dm.data(), eta.data(), dv.data(), n, isa);
        else
          blpath::poisson_divergence_rows(dm.data(), eta.data(), mu.data(), dv.data(), n, isa);
        for (int i = 0; i < n; ++i) {
          const double want = kind < 2 ? BinomialLoss::divergence_exact(dm[i], eta[i])
                                       : PoissonLoss::divergence_exact(dm[i], eta[i], mu[i]);
          EXPECT_TRUE(same(dv[i], want)) << "row " << i << ": " << dv[i] << " " << want;
        }
      }
    }
  }
}

// The certificate's pass before its divergences (F::bound_rows) against the
// scalar steps written out row by row: the bound or -1 per row, the rows
// queued for their logarithms, the means taken at an edge, on both
// instruction sets, without and with weights (0, negative and NaN among
// them), at lengths around the vectors' widths; rows near their means, far
// from them, at them exactly, a rounding past the edge, at means whose
// bound's denominator leaves the range of its one division. A row far past
// the edge stops the pass where the scalar steps stop.
TEST(GlmLosses, TheBoundPassGivesTheScalarSteps) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const bool has_avx2 = __builtin_cpu_supports("avx2");
  struct Ref {
    std::vector<double> out, xm, xe, xu;
    int clipped = 0;
    bool stopped = false;
  };
  // The steps as the certificate takes them, one row at a time.
  auto reference = [](bool binomial, const std::vector<double>& y, const std::vector<double>& th,
                      const double* w, double sc, const std::vector<double>& mu,
                      const std::vector<double>& eta, Ref& r) {
    for (size_t i = 0; i < y.size(); ++i) {
      const double wi = w ? w[i] : 1.0;
      if (!(wi > 0)) continue;
      double mi = y[i] - (w ? (sc * th[i]) / wi : sc * th[i]);
      const bool in = binomial ? BinomialLoss::inside(mi) : PoissonLoss::inside(mi);
      if (!in) {
        const double c = binomial ? BinomialLoss::clip(mi) : PoissonLoss::clip(mi);
        if (!(std::fabs(mi - c) <= 4.0 * DBL_EPSILON)) {
          r.stopped = true;
          return;
        }
        mi = c;
        ++r.clipped;
      }
      double b = 0.0;
      const bool nr = binomial ? BinomialLoss::near(mi, mu[i], &b) : PoissonLoss::near(mi, mu[i], &b);
      r.out[i] = nr ? b : -1.0;
      if (nr) continue;
      r.xm.push_back(mi);
      r.xe.push_back(eta[i]);
      r.xu.push_back(mu[i]);
    }
  };
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int n : {1, 3, 4, 5, 8, 13, 64, 257}) {
    for (int fam = 0; fam < 2; ++fam) {
      for (int weighted = 0; weighted < 2; ++weighted) {
        for (int stop = 0; stop < 2; ++stop) {
          const bool binomial = fam == 0;
          const double sc = 0.75;
          std::vector<double> y(n), th(n), mu(n), eta(n), w(n, 1.0);
          for (int i = 0; i < n; ++i) {
            if (weighted) w[i] = i % 11 == 5 ? 0.0 : (i % 13 == 6 ? -1.0 : (i % 17 == 7 ? NAN : 0.5 + u(rng)));
            double m = 0.0;
            const int kind = static_cast<int>(u(rng) * 6.0);
            if (binomial) {
              mu[i] = 0.05 + 0.9 * u(rng);
              y[i] = u(rng) < 0.5 ? 0.0 : 1.0;
              m = kind == 0 ? y[i] : mu[i] * (1.0 + 0.2 * (u(rng) - 0.5));
              if (kind == 2) m = mu[i];
              if (kind == 3) m = y[i] == 0.0 ? -1e-18 : 1.0 + 2e-16;
              if (kind == 4) mu[i] = 1e-150, m = 1.2e-150;
            } else {
              mu[i] = 0.5 + 10.0 * u(rng);
              y[i] = std::floor(12.0 * u(rng));
              m = kind == 0 ? y[i] : mu[i] * (1.0 + 0.2 * (u(rng) - 0.5));
              if (kind == 2) m = mu[i];
              if (kind == 3) m = -1e-17;
              if (kind == 4) mu[i] = 1e200, m = 1.3e200, y[i] = 1e200;
            }
            if (stop && i == n / 2) m = binomial ? 1.25 : -0.5;
            th[i] = (y[i] - m) * w[i] / sc;
            if (kind == 2) th[i] = 0.0, y[i] = m;
            eta[i] = u(rng) - 0.5;
          }
          const double* wp = weighted ? w.data() : nullptr;
          Ref want;
          want.out.assign(n, 7.0);
          reference(binomial, y, th, wp, sc, mu, eta, want);
          for (int isa = 0; isa < (has_avx2 ? 2 : 1); ++isa) {
            SCOPED_TRACE(testing::Message() << "n = " << n << " binomial " << binomial << " weights "
                                            << weighted << " stop " << stop << " avx2 " << isa);
            std::vector<double> out(n, 7.0), xm(n, 7.0), xe(n, 7.0), xu(n, 7.0);
            const blpath::BoundPass got =
                binomial ? BinomialLoss::bound_rows(y.data(), th.data(), wp, sc, mu.data(), eta.data(),
                                                    out.data(), xm.data(), xe.data(), xu.data(), n, isa)
                         : PoissonLoss::bound_rows(y.data(), th.data(), wp, sc, mu.data(), eta.data(),
                                                   out.data(), xm.data(), xe.data(), xu.data(), n, isa);
            EXPECT_EQ(got.stopped, want.stopped);
            EXPECT_EQ(got.clipped, want.clipped);
            ASSERT_EQ(got.nx, static_cast<int>(want.xm.size()));
            for (int k = 0; k < got.nx; ++k) {
              EXPECT_TRUE(same(xm[k], want.xm[k]) && same(xe[k], want.xe[k]) && same(xu[k], want.xu[k]))
                  << "queued row " << k;
            }
            for (int i = 0; i < n; ++i) EXPECT_TRUE(same(out[i], want.out[i])) << "row " << i;
          }
        }
      }
    }
  }
}

// The certificate's first pass (F::weight_rows) against its steps written
// out row by row in eight lanes: the variances, weights, om, wv, th and
// the old om kept, the two sums, the largest om and whether a weight was
// bounded, on both instruction sets, without and with weights (0, negative
// and NaN among them), means at and past the weight's bounds, chunks of 8
// and 512 rows, lengths around the lanes and the chunks.
TEST(GlmLosses, TheWeightPassGivesTheScalarSteps) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  auto add8 = [](const double* s) {
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  };
  const bool has_avx2 = __builtin_cpu_supports("avx2");
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int n : {1, 7, 8, 9, 31, 513, 1030}) {
    for (int fam = 0; fam < 2; ++fam) {
      for (int weighted = 0; weighted < 2; ++weighted) {
        for (int chunk : {8, 512}) {
          const bool binomial = fam == 0;
          std::vector<double> y(n), mu(n), w(n, 1.0), old(n);
          for (int i = 0; i < n; ++i) {
            if (weighted) w[i] = i % 11 == 5 ? 0.0 : (i % 13 == 6 ? -1.0 : (i % 17 == 7 ? NAN : 0.5 + u(rng)));
            const double edge[] = {0.0, 1e-7, 1e-5, 1.0 - 1e-5, 1.0 - 1e-7, 1.0};
            mu[i] = binomial ? (i % 9 == 4 ? edge[i % 6] : u(rng)) : (i % 9 == 4 ? 1e-7 * u(rng) : 8.0 * u(rng));
            y[i] = binomial ? (u(rng) < 0.5 ? 0.0 : 1.0) : std::floor(9.0 * u(rng));
            old[i] = u(rng);
          }
          const double* wp = weighted ? w.data() : nullptr;
          // The steps, row by row.
          std::vector<double> rv(n), ro(n), rw(n), rt(n), rb(n);
          double sl[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, one = 0.0, hmax = 0.0;
          bool bounded = false;
          for (int i0 = 0; i0 < n; i0 += chunk) {
            double cl[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
            for (int i = i0; i < n && i < i0 + chunk; ++i) {
              const double wi = wp ? wp[i] : 1.0;
              const double vr = binomial ? BinomialLoss::variance(mu[i]) : PoissonLoss::variance(mu[i]);
              const double wt = binomial ? BinomialLoss::weight(mu[i]) : PoissonLoss::weight(mu[i]);
              const bool pos = wi > 0;
              rv[i] = vr;
              ro[i] = pos ? wi * wt : 0.0;
              rw[i] = pos ? wi * vr : 0.0;
              rt[i] = pos ? wi * (y[i] - mu[i]) : 0.0;
              rb[i] = old[i];
              hmax = ro[i] > hmax ? ro[i] : hmax;
              bounded = bounded || ro[i] != rw[i];
              sl[i % 8] += rt[i];
              cl[i % 8] += rw[i];
            }
            one += add8(cl);
          }
          for (int isa = 0; isa < (has_avx2 ? 2 : 1); ++isa) {
            for (int keep = 0; keep < 2; ++keep) {
              SCOPED_TRACE(testing::Message() << "n = " << n << " binomial " << binomial << " weights "
                                              << weighted << " chunk " << chunk << " avx2 " << isa
                                              << " base " << keep);
              std::vector<double> var(n, 7.0), om = old, wv(n, 7.0), th(n, 7.0), base(n, 7.0);
              const blpath::WeightPass got =
                  binomial ? BinomialLoss::weight_rows(y.data(), mu.data(), wp, n, chunk,
                                                       keep ? base.data() : nullptr, var.data(),
                                                       om.data(), wv.data(), th.data(), isa)
                           : PoissonLoss::weight_rows(y.data(), mu.data(), wp, n, chunk,
                                                      keep ? base.data() : nullptr, var.data(),
                                                      om.data(), wv.data(), th.data(), isa);
              EXPECT_TRUE(same(got.sth, add8(sl)));
              EXPECT_TRUE(same(got.one, one));
              EXPECT_TRUE(same(got.hmax, hmax));
              EXPECT_EQ(got.bounded, bounded);
              for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(same(var[i], rv[i]) && same(om[i], ro[i]) && same(wv[i], rw[i]) &&
                            same(th[i], rt[i]))
                    << "row " << i;
                EXPECT_TRUE(same(base[i], keep ? rb[i] : 7.0)) << "row " << i;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace

