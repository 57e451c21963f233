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
#include "reference_gamma.h"

namespace {

using namespace reference_gamma;

[[noreturn]] void fail(const char* what, double a, double x) {
  finding("fuzz_gamma: %s (a = %.17g, x = %.17g)", what, a, x);
}

bool same_bits(double u, double v) { return std::memcmp(&u, &v, sizeof u) == 0; }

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
