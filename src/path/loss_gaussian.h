// Least squares, the path's loss (loss.h says what a loss gives):
//
//   F(b) = 1/2 ||yw - Z b||^2 = 1/2 ||r||^2,
//
// its own quadratic model: the gradient -dF/db_j = z_j'r and the curvature
// ||z_j||^2 are exact at every b, and the Gram form's G = Z'Z and c = Z'yw
// hold the whole loss. As a function of eta = Z b, F = 1/2 ||yw - eta||^2
// has the conjugate F*(u) = 1/2 ||u||^2 + yw'u, and the dual at theta is
//
//   D(theta) = -F*(-theta) = yw'theta - 1/2 ||theta||^2,
//
// a lower bound of min P for every theta with |z_j'theta| <= t_j; on the
// line theta = s theta0 it is the parabola s yw'theta0 - 1/2 s^2 ||theta0||^2,
// highest at s = yw'theta0 / ||theta0||^2. The deviance of b is ||r||^2.
//
// REFERENCES
//
//   J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
//   generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
//   (2010) 1-22 (the coordinate update, section 2.1).
//   E. Ndiaye, O. Fercoq, A. Gramfort and J. Salmon, Gap safe screening rules
//   for sparsity enforcing penalties, J. Mach. Learn. Res. 18 (2017) 1-33
//   (the dual of the lasso and the scaled residual as a dual point).
#ifndef BLOCKLASSO_PATH_LOSS_GAUSSIAN_H
#define BLOCKLASSO_PATH_LOSS_GAUSSIAN_H

#include "path/loss.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

struct GaussianLoss {
  static constexpr bool kQuadratic = true;

  // The sums of the dual direction theta0 (the residual, after the
  // correction the residual made orthogonal to the unpenalised columns).
  struct Stats {
    double rr;  // ||theta0||^2
    double yr;  // yw'theta0
  };

  // b_j <- S(z_j'r + ||z_j||^2 b_j, t_j) / ||z_j||^2: the exact minimiser of
  // P over b_j with the others held; with the ridge term (alpha < 1)
  // S(g + h b_j, alpha t_j) / (h + (1 - alpha) t_j) (enet_coordinate).
  static double coordinate(double g, double h, double b, double t, double alpha) {
    return enet_coordinate(g, h, b, t, alpha);
  }

  static double value(const Stats& st) { return 0.5 * st.rr; }
  static double deviance(const Stats& st) { return st.rr; }

  static double best_scale(const Stats& st) { return st.rr > 0 ? st.yr / st.rr : 0.0; }
  static double dual(const Stats& st, double s) { return s * st.yr - 0.5 * s * s * st.rr; }

  // ||r - Z_U delta||^2 = ||r||^2 - 2 delta'Z_U'r + delta'Z_U'Z_U delta (at
  // least 0: rounding may take it below) and yw'(r - Z_U delta) = yw'r -
  // delta'Z_U'yw.
  static void project(Stats& st, double dg, double dGd, double dc) {
    st.rr = st.rr - 2.0 * dg + dGd;
    if (st.rr < 0.0) st.rr = 0.0;
    st.yr = st.yr - dc;
  }

  // The rounding floor of the relative gap of a block of n rows and q
  // columns at primal value P (loss_gaussian.cpp): normy = ||yw||, bz =
  // sum_j |b_j| ||z_j||, bz_out the same over the columns outside U, rnorm
  // = ||r|| when the sums were formed row by row, else < 0; pen_rounding =
  // sum of t_j |b_j| over the penalised columns that count as unpenalised
  // by rounding.
  static double gap_floor(int n, int q, double normy, double bz, double bz_out, double rnorm,
                          double pen_rounding, double primal);
};

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_LOSS_GAUSSIAN_H
