// Plain transcriptions of the block-wise lasso, step by step, used as the
// oracles for X_main_block and X_main_block_packed and as the baselines of the
// benchmarks. Every sum runs from 0.0 in ascending order and nothing is fused
// or reordered. Both include the rules the entries apply where the bare
// steps give no sound value: a coefficient with a zero column norm is 0,
// one whose column norm overflowed to infinity is NaN, where the threshold
// sets no value the numerator itself is used, and a fit in which some
// coefficient is not finite (the arithmetic overflowed) is handed back as
// NaN throughout.
//
// Two forms that differ only in how they reach the design:
// - reference_block_lasso_rows copies the whole n x p design into row-pointer
//   rows first (one heap block per row) and reads X[i][j] from there;
// - reference_block_lasso_in_place reads the columns where the caller keeps
//   them, one sequential sum per coordinate, two passes per update;
//   reference_block_lasso_packed is the same over the packed layout.
// Neither checks its arguments: callers hand them sound problems.
#ifndef BLOCKLASSO_TESTS_REFERENCE_SOLVER_H
#define BLOCKLASSO_TESTS_REFERENCE_SOLVER_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace reference_detail {

// 1-based first and last row of each coefficient's block.
inline void block_table(const int* n_vec, int bigK, int p, std::vector<int>& first,
                        std::vector<int>& last) {
  first.assign(p, 0);
  last.assign(p, 0);
  const int block_wid = p / bigK;
  int start = 1, cur_pos = 0;
  for (int k = 0; k < bigK; ++k) {
    const int end = start + n_vec[k] - 1;
    for (int c = cur_pos; c < cur_pos + block_wid; ++c) {
      first[c] = start;
      last[c] = end;
    }
    cur_pos += block_wid;
    start = end + 1;
  }
}

// The coefficient from the thresholded numerator and the column norm.
inline double coefficient(double est_tmp, double denom) {
  if (denom == 0.0) return 0.0;
  if (std::isinf(denom)) return NAN;
  return est_tmp / denom;
}

inline double soft_threshold(double nom, double w) {
  double est_tmp = nom;
  if (w >= std::fabs(nom))
    est_tmp = 0;
  else if (nom > 0)
    est_tmp = nom - w;
  else if (nom < 0)
    est_tmp = nom + w;
  return est_tmp;
}

// The coefficients as the result, or NaN throughout when any is not finite.
inline void hand_back(const double* beta, int p, double* result) {
  bool finite = true;
  for (int j = 0; j < p; ++j) finite = finite && std::isfinite(beta[j]);
  for (int j = 0; j < p; ++j) result[j] = finite ? beta[j] : NAN;
}

}  // namespace reference_detail

inline void reference_block_lasso_rows(const double* y, const double* X_vec, const int* n_vec,
                                       int bigK, int n, int p, double lambda, const double* pen_wei,
                                       double* result, int* sweeps = nullptr) {
  std::vector<int> first, last;
  reference_detail::block_table(n_vec, bigK, p, first, last);
  std::vector<std::vector<double>> X(n, std::vector<double>(p));
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) X[i][j] = X_vec[static_cast<std::ptrdiff_t>(j) * n + i];

  std::vector<double> inner_Xy(p), denom(p), w_lambda(p), beta(p, 0.0), beta_old(p), liab(n, 0.0);
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int i = first[j] - 1; i <= last[j] - 1; ++i) s += y[i] * X[i][j];
    inner_Xy[j] = s;
  }
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int i = first[j] - 1; i <= last[j] - 1; ++i) s += X[i][j] * X[i][j];
    denom[j] = s;
  }
  for (int j = 0; j < p; ++j) w_lambda[j] = lambda * pen_wei[j];

  int iter = 0;
  if (p > 0) {
    double diff;
    do {
      for (int j = 0; j < p; ++j) beta_old[j] = beta[j];
      for (int j = 0; j < p; ++j) {
        const double beta_old_j = beta[j];
        double nom = inner_Xy[j];
        for (int i = first[j] - 1; i <= last[j] - 1; ++i)
          nom -= X[i][j] * (liab[i] - beta_old_j * X[i][j]);
        const double est_tmp = reference_detail::soft_threshold(nom, w_lambda[j]);
        beta[j] = reference_detail::coefficient(est_tmp, denom[j]);
        const double delta_beta_j = beta[j] - beta_old_j;
        if (std::fabs(delta_beta_j) > 0)
          for (int i = first[j] - 1; i <= last[j] - 1; ++i) liab[i] += delta_beta_j * X[i][j];
      }
      diff = 0.0;
      for (int j = 0; j < p; ++j) diff += (beta[j] - beta_old[j]) * (beta[j] - beta_old[j]);
      iter += 1;
    } while (diff > 1e-4 && iter < 50);
    reference_detail::hand_back(beta.data(), p, result);
  }
  if (sweeps) *sweeps = iter;
}

namespace reference_detail {

// The in-place steps; column(j) points at the first row of coefficient j's
// block in column j, so row i of the block is column(j)[i - lo] with lo the
// block's first row.
template <class Column>
void in_place_fit(const double* y, const int* n_vec, int bigK, int n, int p, double lambda,
                  const double* pen_wei, double* result, int* sweeps, Column column) {
  std::vector<int> first, last;
  block_table(n_vec, bigK, p, first, last);

  std::vector<double> inner_Xy(p), denom(p), w_lambda(p), beta(p, 0.0), beta_old(p), liab(n, 0.0);
  for (int j = 0; j < p; ++j) {
    const double* x = column(j);
    const int lo = first[j] - 1;
    double s = 0.0;
    for (int i = lo; i < last[j]; ++i) s += y[i] * x[i - lo];
    inner_Xy[j] = s;
  }
  for (int j = 0; j < p; ++j) {
    const double* x = column(j);
    const int lo = first[j] - 1;
    double s = 0.0;
    for (int i = lo; i < last[j]; ++i) s += x[i - lo] * x[i - lo];
    denom[j] = s;
  }
  for (int j = 0; j < p; ++j) w_lambda[j] = lambda * pen_wei[j];

  int iter = 0;
  if (p > 0) {
    double diff;
    do {
      for (int j = 0; j < p; ++j) beta_old[j] = beta[j];
      for (int j = 0; j < p; ++j) {
        const int lo = first[j] - 1, hi = last[j];
        const double* x = column(j);
        const double beta_old_j = beta[j];
        double nom = inner_Xy[j];
        for (int i = lo; i < hi; ++i) nom -= x[i - lo] * (liab[i] - beta_old_j * x[i - lo]);
        const double est_tmp = soft_threshold(nom, w_lambda[j]);
        beta[j] = reference_detail::coefficient(est_tmp, denom[j]);
        const double delta_beta_j = beta[j] - beta_old_j;
        if (std::fabs(delta_beta_j) > 0)
          for (int i = lo; i < hi; ++i) liab[i] += delta_beta_j * x[i - lo];
      }
      diff = 0.0;
      for (int j = 0; j < p; ++j) {
        const double d = beta[j] - beta_old[j];
        diff += d * d;
      }
      ++iter;
    } while (diff > 1e-4 && iter < 50);
    reference_detail::hand_back(beta.data(), p, result);
  }
  if (sweeps) *sweeps = iter;
}

}  // namespace reference_detail

// The design as an n x p column-major matrix.
inline void reference_block_lasso_in_place(const double* y, const double* X_vec, const int* n_vec,
                                           int bigK, int n, int p, double lambda,
                                           const double* pen_wei, double* result,
                                           int* sweeps = nullptr) {
  std::vector<int> first, last;
  reference_detail::block_table(n_vec, bigK, p, first, last);
  reference_detail::in_place_fit(y, n_vec, bigK, n, p, lambda, pen_wei, result, sweeps, [&](int j) {
    return X_vec + static_cast<std::ptrdiff_t>(j) * n + (first[j] - 1);
  });
}

// The design packed block after block: block k's n_vec[k] x (p / bigK)
// columns, column-major, follow those of block k - 1.
inline void reference_block_lasso_packed(const double* y, const double* X_packed, const int* n_vec,
                                         int bigK, int n, int p, double lambda,
                                         const double* pen_wei, double* result,
                                         int* sweeps = nullptr) {
  const int wid = p / bigK;
  std::vector<std::ptrdiff_t> start(p);
  std::ptrdiff_t at = 0;
  for (int k = 0; k < bigK; ++k)
    for (int c = 0; c < wid; ++c) {
      start[k * wid + c] = at;
      at += n_vec[k];
    }
  reference_detail::in_place_fit(y, n_vec, bigK, n, p, lambda, pen_wei, result, sweeps,
                                 [&](int j) { return X_packed + start[j]; });
}

// The row-pointer transcription over std::vector arguments, as the tests
// use it.
inline std::vector<double> reference_block_lasso(const std::vector<double>& y,
                                                 const std::vector<double>& X_vec,
                                                 const std::vector<int>& n_vec, int n, int p,
                                                 double lambda, const std::vector<double>& pen_wei,
                                                 int* sweeps = nullptr) {
  std::vector<double> beta(p, 0.0);
  reference_block_lasso_rows(y.data(), X_vec.data(), n_vec.data(), static_cast<int>(n_vec.size()),
                             n, p, lambda, pen_wei.data(), beta.data(), sweeps);
  return beta;
}

#endif  // BLOCKLASSO_TESTS_REFERENCE_SOLVER_H
