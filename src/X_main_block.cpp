// X_main_block: block-wise weighted lasso by cyclic coordinate descent.
//
// For the coefficients C_k of block k, over its rows R_k, the fit minimises
//
//   1/2 * sum_{i in R_k} (y_i - sum_{j in C_k} X_ij b_j)^2 + lambda * sum_j w_j |b_j|
//
// one coordinate at a time. With the running fit liab_i = sum_j X_ij b_j, the
// exact minimiser over b_j is
//
//   nom  = X_j'y - sum_i X_ij (liab_i - b_j X_ij)        (= X_j'(y - fit + X_j b_j))
//   b_j  = S(nom, lambda w_j) / X_j'X_j,   S(z, t) = sign(z) max(|z| - t, 0)
//
// Coefficients are visited in index order (Gauss-Seidel); a sweep visits
// every coefficient once. Sweeps stop when the sum over all coefficients of
// the squared change in the sweep is at most 1e-4, or after 50 sweeps.
//
// The arithmetic order is part of the contract: every sum is accumulated
// from 0.0 in ascending row (or coefficient) order, so results are the same
// bits on every build (the library is compiled with -ffp-contract=off).
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "blocklasso.h"
#include "hvutil.h"

namespace {

constexpr double kTol = 1e-4;
constexpr int kMaxSweeps = 50;

// The first broken size obligation, as a line for standard error, or null.
// Reads n_vec only once bigK is known to be sane.
const char* broken_obligation(int n, int p, int bigK, const int* n_vec) {
  if (bigK < 1) return "X_main_block: the number of blocks bigK must be at least 1";
  if (n < 0) return "X_main_block: the number of rows n must not be negative";
  if (p < 0) return "X_main_block: the number of coefficients p must not be negative";
  if (p % bigK != 0)
    return "X_main_block: the number of coefficients p must be a multiple of bigK";
  std::int64_t rows = 0;
  for (int k = 0; k < bigK; ++k) {
    if (n_vec[k] < 0) return "X_main_block: a block size n_vec[k] is negative";
    rows += n_vec[k];
  }
  if (rows > n) return "X_main_block: the block sizes n_vec add up to more than n";
  return nullptr;
}

// The first value the fit would read that is not finite, as a line for
// standard error, or null. POS gives each coefficient's 1-based row range.
const char* non_finite_input(const double* y, const double* X_vec, std::int64_t n, int p,
                             int rows_used, double lambda, const double* pen_wei,
                             int* const* POS) {
  if (!std::isfinite(lambda)) return "X_main_block: lambda is not finite";
  for (int j = 0; j < p; ++j)
    if (!std::isfinite(pen_wei[j])) return "X_main_block: a penalty weight is not finite";
  for (int i = 0; i < rows_used; ++i)
    if (!std::isfinite(y[i])) return "X_main_block: a response value is not finite";
  for (int j = 0; j < p; ++j) {
    const double* col = X_vec + static_cast<std::int64_t>(j) * n;
    for (int i = POS[0][j] - 1; i < POS[1][j]; ++i)
      if (!std::isfinite(col[i]))
        return "X_main_block: a design entry inside a diagonal block is not finite";
  }
  return nullptr;
}

void fill_nan(double* result, int p) {
  for (int j = 0; j < p; ++j) result[j] = NAN;
}

}  // namespace

extern "C" void X_main_block(const double* y, const double* X_vec, const int* n_vec,
                             const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                             const double* lambda_ptr, const double* pen_wei,
                             double* result) {
  const int n = *n_ptr;
  const int p = *p_ptr;
  const int bigK = *bigK_ptr;
  const double lambda = *lambda_ptr;

  if (const char* why = broken_obligation(n, p, bigK, n_vec)) {
    std::fprintf(stderr, "%s\n", why);
    fill_nan(result, p);
    return;
  }

  // Block table: 1-based first and last row of each coefficient's block.
  const int block_wid = p / bigK;
  int** POS = imatrix(0, 1, 0, p - 1);
  int start = 1;
  int cur_pos = 0;
  for (int k = 0; k < bigK; ++k) {
    const int end = start + n_vec[k] - 1;
    for (int c = cur_pos; c < cur_pos + block_wid; ++c) {
      POS[0][c] = start;
      POS[1][c] = end;
    }
    cur_pos += block_wid;
    start = end + 1;
  }

  if (const char* why = non_finite_input(y, X_vec, n, p, start - 1, lambda, pen_wei, POS)) {
    std::fprintf(stderr, "%s\n", why);
    fill_nan(result, p);
    free_imatrix(POS, 0, 1, 0, p - 1);
    return;
  }

  // The design is read in place: column j's rows are contiguous in X_vec.
  auto column = [X_vec, n](int j) { return X_vec + static_cast<std::int64_t>(j) * n; };

  double* inner_Xy = dvector(0, p - 1);
  for (int j = 0; j < p; ++j) {
    const double* x = column(j);
    double s = 0.0;
    for (int i = POS[0][j] - 1; i < POS[1][j]; ++i) s += y[i] * x[i];
    inner_Xy[j] = s;
  }
  double* denom = dvector(0, p - 1);
  for (int j = 0; j < p; ++j) {
    const double* x = column(j);
    double s = 0.0;
    for (int i = POS[0][j] - 1; i < POS[1][j]; ++i) s += x[i] * x[i];
    denom[j] = s;
  }
  double* w_lambda = dvector(0, p - 1);
  for (int j = 0; j < p; ++j) w_lambda[j] = lambda * pen_wei[j];

  double* beta = dvector(0, p - 1);
  double* beta_old = dvector(0, p - 1);
  double* liab = dvector(0, n - 1);
  for (int j = 0; j < p; ++j) beta[j] = 0.0;
  for (int i = 0; i < n; ++i) liab[i] = 0.0;

  if (p > 0) {
    int iter = 0;
    double diff;
    do {
      for (int j = 0; j < p; ++j) beta_old[j] = beta[j];
      for (int j = 0; j < p; ++j) {
        const double* x = column(j);
        const int first = POS[0][j] - 1;
        const int last = POS[1][j];
        const double beta_old_j = beta[j];
        double nom = inner_Xy[j];
        for (int i = first; i < last; ++i) nom -= x[i] * (liab[i] - beta_old_j * x[i]);

        const double w = w_lambda[j];
        double est_tmp;
        if (w >= std::fabs(nom))
          est_tmp = 0.0;
        else if (nom > 0)
          est_tmp = nom - w;
        else if (nom < 0)
          est_tmp = nom + w;
        else
          est_tmp = nom;  // nom is zero with a negative weight, or not a number

        // A column that is zero over its block's rows carries no information
        // about its coefficient, which stays at 0.
        beta[j] = denom[j] == 0.0 ? 0.0 : est_tmp / denom[j];

        const double delta_beta_j = beta[j] - beta_old_j;
        if (std::fabs(delta_beta_j) > 0)
          for (int i = first; i < last; ++i) liab[i] += delta_beta_j * x[i];
      }
      diff = 0.0;
      for (int j = 0; j < p; ++j) {
        const double d = beta[j] - beta_old[j];
        diff += d * d;
      }
      ++iter;
    } while (diff > kTol && iter < kMaxSweeps);

    // Finite input can still take the arithmetic past the range of double (a
    // penalty lambda * pen_wei[j], a square or a product that overflows):
    // some coefficient is then infinite or not a number and the sweeps
    // stopped early for every block, so no part of the run is a fit.
    bool finite = true;
    for (int j = 0; j < p; ++j) finite = finite && std::isfinite(beta[j]);
    if (finite) {
      for (int j = 0; j < p; ++j) result[j] = beta[j];
    } else {
      std::fprintf(stderr, "X_main_block: the fit overflowed: a coefficient is not finite\n");
      fill_nan(result, p);
    }
  }

  free_imatrix(POS, 0, 1, 0, p - 1);
  free_dvector(inner_Xy, 0, p - 1);
  free_dvector(denom, 0, p - 1);
  free_dvector(w_lambda, 0, p - 1);
  free_dvector(beta, 0, p - 1);
  free_dvector(beta_old, 0, p - 1);
  free_dvector(liab, 0, n - 1);
}
