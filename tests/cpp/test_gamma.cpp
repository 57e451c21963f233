// gammln, gser, gcf and gammq: exact values and closed forms, the C
// library's lgamma, the choice of method at x = a + 1, P + Q = 1 across the
// two methods, the refused arguments and their line on standard output, the
// fatal limits, and the values bit for bit against a plain transcription.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "child_process.h"
#include "hvutil.h"
#include "reference_gamma.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kPi = 3.14159265358979323846;

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// P and Q both carry the factor e^(-x + a ln x - ln Gamma(a)), so gammln's
// error (below 2e-11 absolute, 1e-12 relative to ln Gamma) becomes their
// relative error; the rest of the arithmetic adds little.
double prefactor_tolerance(double a) {
  return 1e-13 + 2e-11 + 1e-12 * std::fabs(std::lgamma(a));
}

// Geometric grid lo, lo * ratio, ... up to hi.
std::vector<double> grid(double lo, double hi, double ratio) {
  std::vector<double> g;
  for (double x = lo; x <= hi; x *= ratio) g.push_back(x);
  return g;
}

// ---------------------------------------------------------------------------
// ln Gamma

// ln Gamma(n) = ln (n - 1)! (the factorials are exact doubles up to 22!) and
// ln Gamma(n + 1/2) = ln((2n)! sqrt(pi) / (4^n n!)).
TEST(Gammln, ExactValuesAtIntegersAndHalfIntegers) {
  EXPECT_NEAR(gammln(1.0), 0.0, 1e-14);
  EXPECT_NEAR(gammln(2.0), 0.0, 1e-14);
  EXPECT_NEAR(gammln(0.5), 0.5 * std::log(kPi), 1e-13);
  double fact = 1;  // (n - 1)!
  for (int n = 1; n <= 23; ++n) {
    if (n > 1) fact *= n - 1;
    EXPECT_NEAR(gammln(n), std::log(fact), 2e-11) << n;
  }
  for (int n = 1; n <= 10; ++n) {
    double ratio = std::sqrt(kPi);  // (2n)! / (4^n n!) sqrt(pi), built up exactly enough
    for (int k = 1; k <= n; ++k) ratio *= (2.0 * k - 1) / 2.0;
    EXPECT_NEAR(gammln(n + 0.5), std::log(ratio), 2e-11) << n;
  }
}

TEST(Gammln, AgreesWithTheCLibraryLgamma) {
  for (double x : grid(1e-300, 1e300, 1.01)) {
    const double want = std::lgamma(x);
    if (x <= 20)
      ASSERT_NEAR(gammln(x), want, 2e-11) << x;
    else
      ASSERT_NEAR(gammln(x), want, 1e-12 * std::fabs(want)) << x;
  }
}

// ---------------------------------------------------------------------------
// Q(a, x) against closed forms:
//   Q(1, x) = e^-x, Q(1/2, x) = erfc(sqrt x),
//   Q(3/2, x) = erfc(sqrt x) + 2 sqrt(x / pi) e^-x,
//   Q(n, x) = e^-x sum_{k<n} x^k / k! for whole n.

double q_whole(int n, double x) {
  double term = 1, sum = 1;
  for (int k = 1; k < n; ++k) sum += term *= x / k;
  return std::exp(-x) * sum;
}

TEST(Gammq, ClosedFormsOverBothBranches) {
  const struct {
    const char* what;
    double a;
    std::function<double(double)> q;
  } cases[] = {
      {"a=1", 1.0, [](double x) { return std::exp(-x); }},
      {"a=1/2", 0.5, [](double x) { return std::erfc(std::sqrt(x)); }},
      {"a=3/2", 1.5,
       [](double x) { return std::erfc(std::sqrt(x)) + 2 * std::sqrt(x / kPi) * std::exp(-x); }},
      {"a=2", 2.0, [](double x) { return q_whole(2, x); }},
      {"a=5", 5.0, [](double x) { return q_whole(5, x); }},
      {"a=12", 12.0, [](double x) { return q_whole(12, x); }},
  };
  for (const auto& c : cases) {
    for (double x : grid(1e-3, 200, 1.05)) {
      const double want = c.q(x);
      // On the series side Q = 1 - P, so P's relative error counts there.
      const double scale = x < c.a + 1 ? std::max(want, 1 - want) : want;
      ASSERT_NEAR(gammq(c.a, x), want, prefactor_tolerance(c.a) * scale)
          << c.what << " x=" << x;
    }
  }
}

TEST(Gammq, WorkedValues) {
  EXPECT_NEAR(gammq(1, 1), std::exp(-1.0), 1e-12);  // series
  EXPECT_NEAR(gammq(1, 3), std::exp(-3.0), 1e-12);  // continued fraction
  EXPECT_NEAR(gammq(0.5, 2), std::erfc(std::sqrt(2.0)), 1e-13);
  for (double a : {1e-3, 0.5, 1.0, 7.5, 100.0, 1e6}) EXPECT_EQ(gammq(a, 0.0), 1.0) << a;
  // The largest x accepted: e^-x is zero long before.
  EXPECT_EQ(gammq(1, 1e300), 0.0);
}

// x < a + 1 takes the series (Q = 1 - P), x = a + 1 and above the continued
// fraction; both sides of the switch agree closely.
TEST(Gammq, SwitchesMethodAtXEqualsAPlusOne) {
  for (double a : {0.25, 1.0, 2.5, 10.0, 30.0, 60.0}) {
    SCOPED_TRACE(a);
    const double at = a + 1.0;
    const double below = std::nextafter(at, 0.0);
    double p, q, gln;
    gser(p, a, below, gln);
    EXPECT_EQ(bits(gammq(a, below)), bits(1.0 - p));
    gcf(q, a, at, gln);
    EXPECT_EQ(bits(gammq(a, at)), bits(q));
    EXPECT_NEAR(gammq(a, below), gammq(a, at), prefactor_tolerance(a));
  }
  // At a = 1 the fraction's first partial numerator is zero: one step, and
  // Q(1, 2) is e^(-2 + ln 2 - ln Gamma(1)) / 2, which is e^-2.
  EXPECT_EQ(bits(gammq(1, 2)), bits(std::exp(-2.0 + std::log(2.0) - gammln(1.0)) * 0.5));
  EXPECT_NEAR(gammq(1, 2), std::exp(-2.0), 1e-16);
}

// Where both converge, the series P and the fraction Q add up to 1, and
// both hand back ln Gamma(a).
TEST(GserGcf, PPlusQIsOne) {
  for (double a : {0.5, 1.0, 3.0, 8.0, 20.0, 45.0}) {
    for (double x : {0.8 * a + 0.5, a + 1.0, 1.2 * a + 2.0}) {
      double p, q, gln_p, gln_q;
      gser(p, a, x, gln_p);
      gcf(q, a, x, gln_q);
      EXPECT_NEAR(p + q, 1.0, prefactor_tolerance(a)) << "a=" << a << " x=" << x;
      EXPECT_EQ(bits(gln_p), bits(gammln(a)));
      EXPECT_EQ(bits(gln_q), bits(gammln(a)));
    }
  }
  double p = -1, gln = 0;
  gser(p, 2.5, 0.0, gln);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(bits(gln), bits(gammln(2.5)));
}

// ---------------------------------------------------------------------------
// Arguments gammq refuses: its line on standard output, flushed at once,
// and the result 1.0.

TEST(Gammq, RefusedArgumentsPrintTheirLineAndGiveOne) {
  const struct {
    double a, x;
    const char* line;
  } cases[] = {
      {1, -1, "TK: gammq problem: x=-1 a=1\n"},
      {0, 1, "TK: gammq problem: x=1 a=0\n"},
      {-2.5, 3, "TK: gammq problem: x=3 a=-2.5\n"},
      {1, kNaN, "TK: gammq problem: x=nan a=1\n"},
      {0.5, 2e300, "TK: gammq problem: x=2e+300 a=0.5\n"},
      {1e-5, -1234567, "TK: gammq problem: x=-1.23457e+06 a=1e-05\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ChildOutcome o = run_in_child([&] {
      const double q = gammq(c.a, c.x);
      std::fprintf(stderr, "%a", q);
      _exit(0);  // no flush on the way out: the line must already be written
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(o.err, "0x1p+0");
  }
}

// ---------------------------------------------------------------------------
// The fatal limits: exact texts on both streams and exit status 1.

TEST(GammaFatal, LimitsEndTheProcessWithTheirMessages) {
  const struct {
    const char* what;
    std::function<void()> call;
    const char* out;
    const char* message;
  } cases[] = {
      {"series needs more than 100 terms", [] { gammq(1e3, 990); }, "",
       "a too large, ITMAX too small in routine gser"},
      {"series needs 101 terms, one past the bound", [] { gammq(121.5, 121.5); }, "",
       "a too large, ITMAX too small in routine gser"},
      {"fraction needs more than 100 steps", [] { gammq(1e4, 1e4 + 1); },
       "Probmatic in gcf: x=10001 a=10000\n", "a too large, ITMAX too small in gcf"},
      {"NaN a reaches the fraction", [] { gammq(kNaN, 1); }, "Probmatic in gcf: x=1 a=nan\n",
       "a too large, ITMAX too small in gcf"},
      {"direct gser, x < 0", [] {
         double p, gln;
         gser(p, 1, -0.5, gln);
       },
       "", "x less than 0 in routine gser"},
      {"direct gser, NaN x", [] {
         double p, gln;
         gser(p, 1, kNaN, gln);
       },
       "", "a too large, ITMAX too small in routine gser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildOutcome o = run_in_child([&] {
      c.call();
      std::fputs("returned", stdout);
    });
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err.substr(0, fatal_text(c.message).size()), fatal_text(c.message));
  }
}

// The series may take all of its 100 terms, and not one more: gammq(118.5,
// 118.5) meets the convergence test at term 100 exactly and returns, while
// gammq(121.5, 121.5) needs term 101 and ends the process (the table
// above). The term counts are checked here too, so that the two cases keep
// standing on either side of the bound.

// Terms the series adds before |del| < |sum| EPS, without a bound.
int series_terms(double a, double x) {
  double ap = a, del = 1.0 / a, sum = del;
  for (int n = 1; n <= 1000; ++n) {
    ap += 1;
    del *= x / ap;
    sum += del;
    if (std::fabs(del) < std::fabs(sum) * reference_gamma::kEps) return n;
  }
  return -1;
}

TEST(Gser, MayUseItsLastAllowedTerm) {
  const struct {
    double a, x;
    int terms;
  } cases[] = {{118.5, 118.5, 100}, {121.5, 121.5, 101}};
  for (const auto& c : cases) EXPECT_EQ(series_terms(c.a, c.x), c.terms) << c.a;

  double want;
  ASSERT_TRUE(reference_gamma::ref_gammq(want, 118.5, 118.5));
  const ChildOutcome o = run_in_child([] {
    double p, gln;
    gser(p, 118.5, 118.5, gln);
    std::fprintf(stderr, "%a %a", p, gammq(118.5, 118.5));
  });
  ASSERT_TRUE(o.exited);
  ASSERT_EQ(o.status, 0) << o.err;
  double p = 0, q = 0;
  ASSERT_EQ(std::sscanf(o.err.c_str(), "%la %la", &p, &q), 2) << o.err;
  EXPECT_EQ(bits(q), bits(want));
  EXPECT_EQ(bits(q), bits(1.0 - p));
  // R: pgamma(118.5, 118.5, lower.tail = FALSE)
  EXPECT_NEAR(q, 0.4877834208756846, prefactor_tolerance(118.5));
}

// ---------------------------------------------------------------------------
// Bit for bit against a plain transcription of the steps, with the
// constants as written (reference_gamma.h).

TEST(Transcription, GammlnAndGammqAreTheSameBits) {
  for (double x : grid(1e-6, 1e6, 1.003)) ASSERT_EQ(bits(gammln(x)), bits(reference_gamma::ref_gammln(x))) << x;
  for (double a : grid(0.01, 80, 1.15)) {
    for (double x : grid(1e-4, 150, 1.2)) {
      double want;
      if (!reference_gamma::ref_gammq(want, a, x)) continue;  // fatal, tested above
      ASSERT_EQ(bits(gammq(a, x)), bits(want)) << "a=" << a << " x=" << x;
    }
  }
}

}  // namespace
