// A plain transcription of the block-wise lasso, step by step, used as the
// oracle for X_main_block: the design is copied into row-pointer rows, every
// sum runs from 0.0 in ascending order, and nothing is fused or reordered.
// It includes the two rules the entry applies where the bare steps give no
// sound value: a coefficient with a zero column norm is 0, and where the
// threshold sets no value the numerator itself is used.
#ifndef BLOCKLASSO_TESTS_REFERENCE_SOLVER_H
#define BLOCKLASSO_TESTS_REFERENCE_SOLVER_H

#include <cmath>
#include <vector>

inline std::vector<double> reference_block_lasso(const std::vector<double>& y,
                                                 const std::vector<double>& X_vec,
                                                 const std::vector<int>& n_vec, int n, int p,
                                                 double lambda,
                                                 const std::vector<double>& pen_wei,
                                                 int* sweeps = nullptr) {
  const int bigK = static_cast<int>(n_vec.size());
  std::vector<int> first(p), last(p);  // 1-based, inclusive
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
  std::vector<std::vector<double>> X(n, std::vector<double>(p));
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) X[i][j] = X_vec[static_cast<size_t>(j) * n + i];

  std::vector<double> inner_Xy(p), denom(p), w_lambda(p), beta(p, 0.0), beta_old(p),
      liab(n, 0.0);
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
        double est_tmp = nom;
        if (w_lambda[j] >= std::fabs(nom))
          est_tmp = 0;
        else if (nom > 0)
          est_tmp = nom - w_lambda[j];
        else if (nom < 0)
          est_tmp = nom + w_lambda[j];
        beta[j] = denom[j] == 0.0 ? 0.0 : est_tmp / denom[j];
        const double delta_beta_j = beta[j] - beta_old_j;
        if (std::fabs(delta_beta_j) > 0)
          for (int i = first[j] - 1; i <= last[j] - 1; ++i) liab[i] += delta_beta_j * X[i][j];
      }
      diff = 0.0;
      for (int j = 0; j < p; ++j) diff += (beta[j] - beta_old[j]) * (beta[j] - beta_old[j]);
      iter += 1;
    } while (diff > 1e-4 && iter < 50);
  }
  if (sweeps) *sweeps = iter;
  return beta;
}

#endif  // BLOCKLASSO_TESTS_REFERENCE_SOLVER_H
