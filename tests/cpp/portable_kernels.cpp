// Linked into the suites built against the fallback library
// (blocklasso_portable): every fit they make runs the portable row kernels,
// as on a processor without AVX2. Set once, before any test runs.
#include "blocklasso.h"

namespace {

[[maybe_unused]] const bool kPortableKernelsForced = [] {
  const int portable = 0;
  blocklasso_set_kernels(&portable);
  return true;
}();

}  // namespace
