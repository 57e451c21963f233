// The loss seam of the certified path: what a loss gives the fit of one
// block, and what the rest of the path asks of it. Least squares is the one
// loss there is (loss_gaussian.h); docs/design.md, "Adding a loss", walks
// through what another one (binomial, Poisson) adds and where.
//
// In the working scale (path.h) block k minimises
//
//   P(b) = F(b) + sum_j t_j |b_j|,   t_j = lambda * w_j,
//
// F the loss summed over the block's rows. A loss is a struct of static
// members, passed as the template parameter Loss of the certificate, the
// sweeps and the fit loop (static dispatch: nothing is looked up per
// coordinate). It holds no state; the block's sums live in Work and
// Prepared. What it gives:
//
//   Stats                 the sums of the current b that the certificate
//                         reads, filled by the form (forms.h) from the dual
//                         direction theta0 (least squares: r = yw - Z b).
//   kQuadratic            true when F is its own quadratic model in b
//                         (least squares): the form's curvature ||z_j||^2
//                         and its running gradient z_j'r are the loss's own
//                         at every b, so one model serves the whole fit at a
//                         lambda (the Gram form, the exact step on the sign
//                         pattern). A loss for which it is false is fitted
//                         through a sequence of such models, one per
//                         reweighting (docs/design.md).
//   coordinate(g, h, b, t)   the coordinate minimiser of the model plus the
//                         penalty, from the gradient g = -dF/db_j at b, the
//                         curvature h = d^2F/db_j^2 and the threshold t:
//                         S(g + h b, t) / h (Friedman, Hastie, Tibshirani
//                         2010, section 2.1).
//   value(st)             F(b).
//   deviance(st)          the deviance of b, 2 (F(b) - F at the saturated
//                         fit): what a deviance-ratio stop along the path
//                         compares.
//   best_scale(st)        the s that maximises D(s theta0) without the box
//                         |z_j' s theta0| <= t_j (the certificate clips it).
//   dual(st, s)           D(s theta0) (Ndiaye, Fercoq, Gramfort, Salmon 2017).
//   project(st, dg, dGd, dc)  the sums after theta0 is made orthogonal to the
//                         unpenalised columns, theta0 - Z_U delta (dg =
//                         delta'Z_U'theta0, dGd = delta'Z_U'Z_U delta, dc =
//                         delta'Z_U'yw; correction.cpp).
//   gap_floor(...)        the rounding floor of the relative gap: below it
//                         the computed gap says nothing more (certificate.cpp
//                         stops a fit there).
//
// REFERENCES
//
//   J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
//   generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
//   (2010) 1-22.
//   E. Ndiaye, O. Fercoq, A. Gramfort and J. Salmon, Gap safe screening rules
//   for sparsity enforcing penalties, J. Mach. Learn. Res. 18 (2017) 1-33.
#ifndef BLOCKLASSO_PATH_LOSS_H
#define BLOCKLASSO_PATH_LOSS_H

#include <cmath>

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// The proximal map of t |.|, the penalty's part of every coordinate update:
// S(v, t) = sign(v) max(|v| - t, 0), exactly 0 when t >= |v| (t = inf
// included: no product with t is formed).
inline double soft(double v, double t) {
  if (t >= std::fabs(v)) return 0.0;
  return v > 0 ? v - t : v + t;
}

// The coordinate minimiser of g (b' - b) - h/2 (b' - b)^2 plus the penalty
// t (alpha |b'| + (1 - alpha)/2 b'^2): S(g + h b, alpha t) / (h + (1 - alpha)
// t). alpha = 1 takes the lasso's S(g + h b, t) / h as it is (no product
// with alpha is formed, so the lasso keeps its bits and t = inf gives 0);
// alpha < 1 and t = inf gives S = 0 over an infinite curvature, 0.
inline double enet_coordinate(double g, double h, double b, double t, double alpha) {
  if (alpha == 1.0) return soft(g + h * b, t) / h;
  return soft(g + h * b, alpha * t) / (h + (1.0 - alpha) * t);
}

// The conjugate of the penalty t (alpha |.| + (1 - alpha)/2 (.)^2) at v for
// alpha < 1: (|v| - alpha t)_+^2 / (2 (1 - alpha) t); 0 where |v| <= alpha t
// (t = inf included).
inline double enet_conjugate(double v, double t, double alpha) {
  const double e = std::fabs(v) - alpha * t;
  if (!(e > 0.0)) return 0.0;
  return e * e / (2.0 * (1.0 - alpha) * t);
}

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_LOSS_H
