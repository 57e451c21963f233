// The host entries' argument checks and their report and NaN-fill helpers
// (see checks.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "solver/checks.h"

#include "hvutil/hvutil_output.h"

#include <cmath>
#include <cstdint>

namespace blocklasso {

const char kNormOverflowed[] = "the fit overflowed: a column's sum of squares is not finite";
const char kCoefficientOverflowed[] = "the fit overflowed: a coefficient is not finite";

const char* broken_obligation(int n, int p, int bigK, const int* n_vec) {
  if (bigK < 1) return "the number of blocks bigK must be at least 1";
  if (n < 0) return "the number of rows n must not be negative";
  if (p < 0) return "the number of coefficients p must not be negative";
  if (p % bigK != 0) return "the number of coefficients p must be a multiple of bigK";
  std::int64_t rows = 0;
  for (int k = 0; k < bigK; ++k) {
    if (n_vec[k] < 0) return "a block size n_vec[k] is negative";
    rows += n_vec[k];
  }
  if (rows > n) return "the block sizes n_vec add up to more than n";
  return nullptr;
}

const char* non_finite_scalars(const double* y, int rows_used, double lambda, const double* pen_wei,
                               int p) {
  if (!std::isfinite(lambda)) return "lambda is not finite";
  for (int j = 0; j < p; ++j)
    if (!std::isfinite(pen_wei[j])) return "a penalty weight is not finite";
  for (int i = 0; i < rows_used; ++i)
    if (!std::isfinite(y[i])) return "a response value is not finite";
  return nullptr;
}

const char* non_finite_entry(const double* x, int rows) {
  for (int i = 0; i < rows; ++i)
    if (!std::isfinite(x[i])) return "a design entry inside a diagonal block is not finite";
  return nullptr;
}

// Through the library's one way out for text: standard error in the CMake
// library, R's console or R warnings in the R package (hvutil_output.h).
void report(const char* entry, const char* why) { hvutil_output::error_line(entry, why); }

void fill_nan(double* result, int p) {
  for (int j = 0; j < p; ++j) result[j] = NAN;
}

}  // namespace blocklasso
