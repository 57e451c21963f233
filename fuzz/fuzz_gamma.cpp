// gammln, gser, gcf and gammq on arbitrary doubles, against a plain
// transcription of their steps compared bit for bit.
//
// A fuzz target must not end the process, so every call whose outcome is the
// fatal exit (a series or continued fraction that does not converge in 100
// steps, gser with x < 0, a NaN that no test stops) is screened out: the
// transcription runs first and says which outcome to expect. If the library
// ends the process where the transcription returned a value, libFuzzer
// reports the exit as a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "findings.h"
#include "fuzz_input.h"
#include "hvutil.h"

namespace {

[[noreturn]] void fail(const char* what, double a, double x) {
  finding("fuzz_gamma: %s (a = %.17g, x = %.17g)", what, a, x);
}

bool same_bits(double u, double v) { return std::memcmp(&u, &v, sizeof u) == 0; }

// The transcription.
constexpr int kItmax = 100;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kFpmin = 1.0020841800044864e-292;

double ref_gammln(double xx) {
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

// false: the routine ends the process.
bool ref_gser(double& gamser, double a, double x, double& gln) {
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

bool ref_gcf(double& gammcf, double a, double x, double& gln) {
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

bool ref_gammq(double& q, double a, double x) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput in(bytes, size);
  const double a = in.value();
  const double x = in.value();

  if (!same_bits(gammln(a), ref_gammln(a))) fail("gammln differs", a, x);

  double q;
  if (ref_gammq(q, a, x) && !same_bits(gammq(a, x), q)) fail("gammq differs", a, x);

  double want, want_gln, got = -7, got_gln = -7;
  if (ref_gser(want, a, x, want_gln)) {
    gser(got, a, x, got_gln);
    if (!same_bits(got, want) || !same_bits(got_gln, want_gln)) fail("gser differs", a, x);
  }
  if (ref_gcf(want, a, x, want_gln)) {
    gcf(got, a, x, got_gln);
    if (!same_bits(got, want) || !same_bits(got_gln, want_gln)) fail("gcf differs", a, x);
  }
  return 0;
}
