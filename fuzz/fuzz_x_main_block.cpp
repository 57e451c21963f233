// X_main_block and X_main_block_packed on arbitrary sizes, block tables,
// weights, lambda and values.
//
// The harness keeps its promise as the caller: every array is exactly as long
// as the sizes it passes say (a negative size: an empty array), each in its
// own heap block, so that the sanitizer sees any read or write past one.
// Beyond "no memory error, no undefined behaviour" it checks the entries'
// outcomes:
// - the inputs are only read;
// - the packed entry, given the diagonal blocks of the same design, gives
//   the same bits as the full one, and so do the portable row kernels
//   against those chosen for this processor;
// - broken sizes or a value the fit would use that is not finite give a
//   result of NaN;
// - otherwise the result has the bits of a plain transcription of the fit
//   (all NaN where the fit leaves the range of double).
//
// Input layout: n, p, bigK and a flag byte; the block sizes; lambda, the
// weights, the response and the design (see FuzzInput for the values). The
// flags can tie p to bigK and n to the block sizes, so that most inputs are
// fits the entry accepts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocklasso.h"
#include "findings.h"
#include "fuzz_input.h"
#include "reference_solver.h"

namespace {

template <typename T>
struct Exact {  // an array of exactly `count` elements in its own block
  explicit Exact(int count) : count(count > 0 ? count : 0), data(new T[this->count]) {}
  ~Exact() { delete[] data; }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  int count;
  T* data;
};

bool same_bits(const double* a, const double* b, int count) {
  return count <= 0 || std::memcmp(a, b, sizeof(double) * count) == 0;
}

[[noreturn]] void fail(const char* what) { finding("fuzz_x_main_block: %s", what); }

void use_kernels(int which) { blocklasso_set_kernels(&which); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
#ifdef BLOCKLASSO_FUZZ_PORTABLE_KERNELS
  use_kernels(0);  // this build fits on the portable kernels, as without AVX2
#endif
  FuzzInput in(bytes, size);
  int n = in.small_int(-2, 67);
  int p = in.small_int(-2, 67);
  const int bigK = in.small_int(-2, 19);
  const uint8_t flags = in.byte();
  if ((flags & 1) && bigK > 0) p = bigK * (p < 0 ? 0 : p % 9);
  if (p > 64) p = 64;

  Exact<int> n_vec(bigK);
  long long rows = 0;
  for (int k = 0; k < n_vec.count; ++k) {
    n_vec.data[k] = (flags & 4) ? in.raw_int() : in.small_int(-1, 12);
    rows += n_vec.data[k];
  }
  if ((flags & 2) && rows >= 0 && rows <= 64) n = static_cast<int>(rows) + in.byte() % 3;

  const double lambda = in.value();
  Exact<double> pen_wei(p), y(n), X(n > 0 && p > 0 ? n * p : 0), result(p);
  for (int j = 0; j < pen_wei.count; ++j) pen_wei.data[j] = in.value();
  for (int i = 0; i < y.count; ++i) y.data[i] = in.value();
  for (int v = 0; v < X.count; ++v) X.data[v] = in.value();
  for (int j = 0; j < result.count; ++j) result.data[j] = -7.0;

  const std::vector<double> y0(y.data, y.data + y.count), X0(X.data, X.data + X.count),
      w0(pen_wei.data, pen_wei.data + pen_wei.count);
  const std::vector<int> n_vec0(n_vec.data, n_vec.data + n_vec.count);

  // Whether the sizes keep the caller's obligations.
  bool sound = bigK >= 1 && n >= 0 && p >= 0 && p % bigK == 0;
  long long used = 0;
  for (int k = 0; sound && k < bigK; ++k) {
    if (n_vec0[k] < 0) sound = false;
    used += n_vec0[k];
  }
  if (sound && used > n) sound = false;

  // The diagonal blocks one after another, for the packed entry; with broken
  // sizes there is nothing the entry may read.
  const int wid = sound ? p / bigK : 0;
  Exact<double> X_packed(sound ? static_cast<int>(used) * wid : 0);
  for (int k = 0, at = 0, row0 = 0; sound && k < bigK; row0 += n_vec0[k], ++k)
    for (int c = 0; c < wid; ++c)
      for (int i = 0; i < n_vec0[k]; ++i)
        X_packed.data[at++] = X0[static_cast<size_t>(k * wid + c) * n + row0 + i];
  const std::vector<double> X_packed0(X_packed.data, X_packed.data + X_packed.count);
  Exact<double> result_packed(p);
  for (int j = 0; j < result_packed.count; ++j) result_packed.data[j] = -7.0;

  X_main_block(y.data, X.data, n_vec.data, &n, &p, &bigK, &lambda, pen_wei.data, result.data);
  X_main_block_packed(y.data, X_packed.data, n_vec.data, &n, &p, &bigK, &lambda, pen_wei.data,
                      result_packed.data);

  if (!same_bits(y.data, y0.data(), y.count) || !same_bits(X.data, X0.data(), X.count) ||
      !same_bits(X_packed.data, X_packed0.data(), X_packed.count) ||
      !same_bits(pen_wei.data, w0.data(), pen_wei.count) ||
      (n_vec.count > 0 && std::memcmp(n_vec.data, n_vec0.data(), sizeof(int) * n_vec.count) != 0))
    fail("an input array was written");
  if (!same_bits(result_packed.data, result.data, p))
    fail("the packed entry differs from the full one");

  // The portable kernels, whatever this build chose.
  int chosen = 0;
  blocklasso_get_kernels(&chosen);
  if (chosen != 0) {
    Exact<double> result_portable(p);
    for (int j = 0; j < result_portable.count; ++j) result_portable.data[j] = -7.0;
    use_kernels(0);
    X_main_block(y.data, X.data, n_vec.data, &n, &p, &bigK, &lambda, pen_wei.data,
                 result_portable.data);
    use_kernels(chosen);
    if (!same_bits(result_portable.data, result.data, p))
      fail("the portable kernels differ from the chosen ones");
  }

  // What the entries must make of these sizes and values.
  if (sound) {
    bool finite = std::isfinite(lambda);
    for (int j = 0; j < p; ++j) finite = finite && std::isfinite(w0[j]);
    for (long long i = 0; i < used; ++i) finite = finite && std::isfinite(y0[i]);
    long long first = 0;
    for (int k = 0; k < bigK; ++k) {
      for (int j = k * wid; j < (k + 1) * wid; ++j)
        for (long long i = first; i < first + n_vec0[k]; ++i)
          finite = finite && std::isfinite(X0[static_cast<size_t>(j) * n + i]);
      first += n_vec0[k];
    }
    sound = finite;
  }

  if (p <= 0) {
    // Nothing to write, and nothing written (result has no elements).
  } else if (!sound) {
    for (int j = 0; j < p; ++j)
      if (!std::isnan(result.data[j])) fail("a refused input gave a number");
  } else {
    // A fit is finite everywhere; one that left the range of double is not
    // handed back as one.
    bool all_finite = true, all_nan = true;
    for (int j = 0; j < p; ++j) {
      all_finite = all_finite && std::isfinite(result.data[j]);
      all_nan = all_nan && std::isnan(result.data[j]);
    }
    if (!all_finite && !all_nan) fail("a fit with a coefficient that is not finite");
    const std::vector<double> want = reference_block_lasso(y0, X0, n_vec0, n, p, lambda, w0);
    if (!same_bits(result.data, want.data(), p)) fail("the fit differs from the transcription");
  }
  return 0;
}
