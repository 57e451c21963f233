// ludcmp, lubksb and invv on arbitrary square matrices: any order up to 12,
// any values (NaN, infinities, the extremes and subnormals included), and
// negative orders, which are refused without touching anything.
//
// The matrices and vectors come from the library's own allocators with
// 1-based bounds, each row its own heap block, so the sanitizer sees any
// access outside rows and columns 1 ... n. Checks beyond memory safety:
// - ludcmp and invv answer false exactly when some row has no entry of
//   non-zero magnitude (NaN entries passed over), and then leave the matrix
//   (and indx) as they were;
// - every pivot row indx[j] lies in j ... n, so lubksb stays inside b;
// - lubksb changes neither the decomposition nor indx;
// - ludcmp and invv give back all their scratch storage (the leak checker).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "findings.h"
#include "fuzz_input.h"
#include "hvutil.h"

namespace {

[[noreturn]] void fail(const char* what) { finding("fuzz_lu: %s", what); }

std::vector<uint64_t> bits_of(double** a, int n) {
  std::vector<uint64_t> out;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      uint64_t u;
      std::memcpy(&u, &a[i][j], sizeof u);
      out.push_back(u);
    }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput in(bytes, size);
  const int n = in.small_int(-2, 15);
  if (n < 0) {
    // No matrix has a negative order: refused at once, nothing touched.
    if (ludcmp(nullptr, n, nullptr) || invv(nullptr, n)) fail("a negative order was accepted");
    lubksb(nullptr, n, nullptr, nullptr);
    return 0;
  }
  double** a = dmatrix(1, n, 1, n);
  bool zero_row = false;
  for (int i = 1; i <= n; ++i) {
    bool nonzero = false;
    for (int j = 1; j <= n; ++j) {
      a[i][j] = in.value();
      nonzero = nonzero || std::fabs(a[i][j]) > 0.0;
    }
    zero_row = zero_row || !nonzero;
  }
  const std::vector<uint64_t> before = bits_of(a, n);

  // invv on a copy.
  double** inv = dmatrix(1, n, 1, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) inv[i][j] = a[i][j];
  const bool inverted = invv(inv, n);
  if (inverted == zero_row) fail("invv's answer does not match the zero-row test");
  if (!inverted && bits_of(inv, n) != before) fail("invv answered false but changed the matrix");

  // ludcmp, then lubksb with a right-hand side from the input.
  int* indx = ivector(1, n);
  for (int j = 1; j <= n; ++j) indx[j] = -1;
  const bool decomposed = ludcmp(a, n, indx);
  if (decomposed == zero_row) fail("ludcmp's answer does not match the zero-row test");
  if (!decomposed) {
    if (bits_of(a, n) != before) fail("ludcmp answered false but changed the matrix");
    for (int j = 1; j <= n; ++j)
      if (indx[j] != -1) fail("ludcmp answered false but wrote indx");
  } else {
    for (int j = 1; j <= n; ++j)
      if (indx[j] < j || indx[j] > n) fail("a pivot row outside j ... n");
    const std::vector<uint64_t> lu = bits_of(a, n);
    const std::vector<int> pivots(indx + 1, indx + 1 + n);
    double* b = dvector(1, n);
    for (int i = 1; i <= n; ++i) b[i] = in.value();
    lubksb(a, n, indx, b);
    if (bits_of(a, n) != lu || !std::equal(pivots.begin(), pivots.end(), indx + 1))
      fail("lubksb changed the decomposition");
    free_dvector(b, 1, n);
  }
  free_ivector(indx, 1, n);
  free_dmatrix(inv, 1, n, 1, n);
  free_dmatrix(a, 1, n, 1, n);
  return 0;
}
