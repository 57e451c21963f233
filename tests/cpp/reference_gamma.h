// A plain transcription of ln Gamma and the incomplete gamma function,
// step by step with the constants as written, used as the oracle for
// gammln, gser, gcf and gammq. Where the library would end the process (a
// series or continued fraction that does not converge in 100 steps, gser
// with x < 0) the transcription returns false instead.
#ifndef BLOCKLASSO_TESTS_REFERENCE_GAMMA_H
#define BLOCKLASSO_TESTS_REFERENCE_GAMMA_H

#include <cmath>

namespace reference_gamma {

constexpr int kItmax = 100;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kFpmin = 1.0020841800044864e-292;

inline double ref_gammln(double xx) {
  static const double cof[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
  double tmp = xx + 5.5;
  tmp -= (xx + 0.5) * std::log(tmp);
  double ser = 1.000000000190015;
  double y = xx;
  for (double c : cof) {
    y += 1;
    ser += c / y;
  }
  return -tmp + std::log(2.5066282746310007 * ser / xx);
}

inline bool ref_gser(double& gamser, double a, double x, double& gln) {
  gln = ref_gammln(a);
  if (x <= 0) {
    if (x < 0) return false;
    gamser = 0.0;
    return true;
  }
  double ap = a, del = 1.0 / a, sum = del;
  for (int n = 1; n <= kItmax; ++n) {
    ap += 1;
    del *= x / ap;
    sum += del;
    if (std::fabs(del) < std::fabs(sum) * kEps) {
      gamser = sum * std::exp(-x + a * std::log(x) - gln);
      return true;
    }
  }
  return false;
}

inline bool ref_gcf(double& gammcf, double a, double x, double& gln) {
  gln = ref_gammln(a);
  double b = x + 1 - a, c = 1 / kFpmin, d = 1 / b, h = d;
  for (int i = 1; i <= kItmax; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < kFpmin) d = kFpmin;
    c = b + an / c;
    if (std::fabs(c) < kFpmin) c = kFpmin;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) <= kEps) {
      gammcf = std::exp(-x + a * std::log(x) - gln) * h;
      return true;
    }
  }
  return false;
}

inline bool ref_gammq(double& q, double a, double x) {
  if (x < 0 || a <= 0 || std::isnan(x) || x > 1e300) {
    q = 1.0;
    return true;
  }
  double g, gln;
  if (x < a + 1) {
    if (!ref_gser(g, a, x, gln)) return false;
    q = 1.0 - g;
  } else {
    if (!ref_gcf(g, a, x, gln)) return false;
    q = g;
  }
  return true;
}

}  // namespace reference_gamma

#endif  // BLOCKLASSO_TESTS_REFERENCE_GAMMA_H
