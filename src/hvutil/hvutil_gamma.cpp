/*
 *  blocklasso: ln Gamma and the regularized incomplete gamma function of hvutil
 *
 *  SYNOPSIS
 *
 *    #include "hvutil.h"
 *    double gammln(double xx);
 *    void gser(double& gamser, double a, double x, double& gln);
 *    void gcf(double& gammcf, double a, double x, double& gln);
 *    double gammq(double a, double x);
 *
 *  DESCRIPTION
 *
 *    gammln(x) = ln Gamma(x) for x > 0 by the Lanczos approximation with
 *    gamma = 5 and six terms:
 *        Gamma(x + 1) = (x + 5.5)^(x + 0.5) e^-(x + 5.5) sqrt(2 pi)
 *                       (c0 + c1/(x + 1) + ... + c6/(x + 6) + err),
 *    evaluated as a logarithm and divided by x, since Gamma(x) =
 *    Gamma(x + 1)/x.
 *
 *    gser: P(a, x) = e^-x x^a / Gamma(a) * sum_{n>=0} x^n / (a (a+1) ... (a+n)),
 *    summed until a term falls below EPS relative to the sum, for x >= 0.
 *    The terms shrink once a + n > x and fast when x < a + 1, where gammq
 *    uses it.
 *
 *    gcf: Q(a, x) = e^-x x^a / Gamma(a) *
 *        1 / (x + 1 - a - 1 (1 - a) / (x + 3 - a - 2 (2 - a) / (x + 5 - a - ...)))
 *    by the modified Lentz method: h is the product of the ratios d c of
 *    successive convergents, stopped when a ratio is within EPS of 1. Fast
 *    for x >= a + 1, where gammq uses it. FPMIN stands in for a zero
 *    denominator.
 *
 *    gammq(a, x) = Q(a, x) = 1 - P(a, x) for a > 0 and 0 <= x <= 1e300
 *    picks the method (series for x < a + 1, fraction elsewhere); other
 *    arguments get a line on standard output and the result 1.0.
 *
 *  ACCURACY
 *
 *    gammln, measured against the C library's lgamma on a geometric grid of
 *    ratio 1.0001 from 1e-300 to 1e300: at most 1.1e-11 absolute on
 *    0 < x <= 20 (0 at x = 1, 4.4e-16 at x = 2, 4.3e-14 at x = 1/2) and at
 *    most 4.1e-13 relative beyond, up to x = 1e300; for large x only the
 *    rounding of the (x + 0.5) ln(x + 5.5) term remains.
 *
 *    P and Q share the prefactor e^(-x + a ln x - ln Gamma(a)), so the error
 *    of gammln(a) becomes their relative error (about 1e-11 for a <= 20,
 *    1e-12 |ln Gamma(a)| beyond), plus the rounding of -x + a ln x for large
 *    arguments. The series branch returns 1 - P, where P's error counts
 *    against Q.
 *
 *  NOTES
 *
 *    Neither method takes more than ITMAX = 100 terms or steps. When they do
 *    not suffice (large a near x, or a NaN argument that never meets the
 *    test) the process ends through hverror: "a too large, ITMAX too small
 *    in routine gser", or, after the "Probmatic in gcf: " line on standard
 *    output, "a too large, ITMAX too small in gcf". gser ends it with "x
 *    less than 0 in routine gser" for x < 0.
 *
 *  REFERENCES
 *
 *    C. Lanczos, A precision approximation of the gamma function, SIAM J.
 *    Numer. Anal. Ser. B 1 (1964) 86-96.
 *    M. Abramowitz and I. A. Stegun, Handbook of Mathematical Functions
 *    (1964), 6.5.29 (the series) and 6.5.31 (the continued fraction, of
 *    which gcf evaluates the even part).
 *    W. J. Lentz, Generating Bessel functions in Mie scattering calculations
 *    using continued fractions, Appl. Opt. 15 (1976) 668-671; I. J. Thompson
 *    and A. R. Barnett, Coulomb and Bessel functions of complex arguments
 *    and order, J. Comput. Phys. 64 (1986) 490-509 (the modified method).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cmath>
#include <limits>

#include "hvutil.h"
#include "hvutil/hvutil_output.h"

namespace {

// Lanczos coefficients for gamma = 5, six terms, and the series' constant.
constexpr double cof[6] = {76.18009172947146,     -86.50532032941678,
                           24.01409824083091,     -1.231739572450155,
                           0.001208650973866179,  -5.395239384953e-06};
constexpr double kLanczosStart = 1.000000000190015;
// sqrt(2 pi) = 2.50662827463100050241..., correctly rounded; the run-time
// sqrt(2 * M_PI) comes out one unit in the last place lower.
constexpr double kSqrtTwoPi = 2.5066282746310007;

// Most terms of the series, most steps of the continued fraction.
constexpr int ITMAX = 100;
// EPS = 2^-52, the spacing of doubles at 1 (DBL_EPSILON).
constexpr double EPS = 2.220446049250313e-16;
// FPMIN = 2^-970 = DBL_MIN / EPS: small enough to stand in for zero in a
// denominator, large enough that 1 / FPMIN = 2^970 stays finite.
constexpr double FPMIN = 1.0020841800044864e-292;
// gammq refuses x beyond this: e^-x is zero long before, and x + 1 would
// no longer differ from x.
constexpr double kLargestX = 1e300;

static_assert(EPS == std::numeric_limits<double>::epsilon(), "EPS is 2^-52");
static_assert(FPMIN == std::numeric_limits<double>::min() / EPS, "FPMIN is 2^-970");

}  // namespace

double gammln(double xx) {
  double tmp = xx + 5.5;
  tmp -= (xx + 0.5) * std::log(tmp);
  double ser = kLanczosStart;
  double y = xx;
  for (double c : cof) {
    y += 1.0;
    ser += c / y;
  }
  return -tmp + std::log(kSqrtTwoPi * ser / xx);
}

void gser(double& gamser, double a, double x, double& gln) {
  gln = gammln(a);
  if (x <= 0.0) {
    if (x < 0.0) hverror("x less than 0 in routine gser");
    gamser = 0.0;
    return;
  }
  double ap = a;
  double del = 1.0 / a;
  double sum = del;
  for (int n = 1; n <= ITMAX; ++n) {
    ++ap;
    del *= x / ap;
    sum += del;
    if (std::fabs(del) < std::fabs(sum) * EPS) {
      gamser = sum * std::exp(-x + a * std::log(x) - gln);
      return;
    }
  }
  hverror("a too large, ITMAX too small in routine gser");
}

void gcf(double& gammcf, double a, double x, double& gln) {
  gln = gammln(a);
  double b = x + 1.0 - a;
  double c = 1.0 / FPMIN;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= ITMAX; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < FPMIN) d = FPMIN;
    c = b + an / c;
    if (std::fabs(c) < FPMIN) c = FPMIN;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) <= EPS) {
      gammcf = std::exp(-x + a * std::log(x) - gln) * h;
      return;
    }
  }
  hvutil_output::print_line("Probmatic in gcf: x=%g a=%g\n", x, a);
  hverror("a too large, ITMAX too small in gcf");
}

double gammq(double a, double x) {
  if (x < 0.0 || a <= 0.0 || std::isnan(x) || x > kLargestX) {
    hvutil_output::print_line("TK: gammq problem: x=%g a=%g\n", x, a);
    return 1.0;
  }
  double gln;
  if (x < a + 1.0) {
    double gamser;
    gser(gamser, a, x, gln);
    return 1.0 - gamser;
  }
  double gammcf;
  gcf(gammcf, a, x, gln);
  return gammcf;
}

