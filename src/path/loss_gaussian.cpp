/*
 *  blocklasso: the rounding floor of the least-squares duality gap
 *
 *  SYNOPSIS
 *
 *    #include "path/loss_gaussian.h"
 *    double GaussianLoss::gap_floor(int n, int q, double normy, double bz, double bz_out,
 *                                   double rnorm, double pen_rounding, double primal);
 *
 *  DESCRIPTION
 *
 *    For coefficients b, residual r = yw - Z b and a dual point theta,
 *    expanding P - D with yw = Z b + r gives
 *
 *      P(b) - D(theta) = 1/2 ||r - theta||^2 + sum_j (t_j |b_j| - b_j z_j'theta),
 *
 *    every term at least 0 for a feasible theta. The arithmetic resolves
 *    the computed gap only up to
 *
 *    (a) the penalty of the columns that count as unpenalised by rounding
 *        (t_j at or below the rounding of z_j'r, correction.cpp): theta is
 *        made orthogonal to them, so their terms t_j |b_j| stay in the gap
 *        whatever b is: pen_rounding;
 *    (b) the rounding e_j of z_j'theta on the columns outside U, which
 *        enters the gap as |b_j| e_j (through the scaling s <= t_j /
 *        |z_j'theta0|). z_j'theta0 is a sum over the n rows of z_ij r_i,
 *        each r_i made of q products, or c_j - sum_k G_jk b_k (q terms) from
 *        the sums over the rows in c and G; with |c_j| <= ||z_j|| ||yw|| and
 *        |G_jk| <= ||z_j|| ||z_k|| (Cauchy-Schwarz) e_j is of order eps_m
 *        ||z_j|| (||yw|| + B), B = sum_j |b_j| ||z_j||, so that the sum of
 *        |b_j| e_j is at most eps_m (||yw|| + B) B_out, B_out the part of B
 *        outside U;
 *    (c) the rounding of P and D themselves: ||r||^2 and yw'r from the rows
 *        to within eps_m (||yw|| + B) ||r||; from the Gram sums (yw'yw - c'b -
 *        b'(c - G b)) to within eps_m (||yw|| + B)^2.
 *
 *    with eps_m = c_r sqrt(m) u, m = n + q terms, u = eps / 2 the unit
 *    roundoff. So
 *
 *      floor = (pen_rounding + eps_m (||yw|| + B) (B_out + R)) / P,
 *      R = ||r|| (row sums) or ||yw|| + B (Gram sums).
 *
 *    A computed gap at or below the floor is no larger than 0 as far as
 *    this arithmetic can tell: sweeping on cannot be seen to bring it down,
 *    and the fit loop stops there once the gap also stalls (fit.cpp).
 *
 *  NOTES
 *
 *    sqrt(m) u, not the worst case m u: rounding errors of either sign
 *    accumulate as the square root of the number of terms in all but
 *    contrived sums (the probabilistic analysis of Higham and Mary), and a
 *    floor that stops fits must be what the arithmetic reaches, not its
 *    worst case, which for a block of 10^5 rows is 300 times larger. c_r =
 *    4 is a margin over that rule. Even so the floor is an estimate, often
 *    well above what a fit reaches, which is why the fit loop also asks
 *    that the gap stall. It is far below any useful target on ordinary data
 *    (no fit of bench_path's problems stops at it: their sweeps and gaps
 *    are those of a loop without it); it rises where the fit explains the
 *    response to near machine precision at a tiny lambda: there the penalty
 *    is most of P, and the rest of P is of the order of the rounding of the
 *    sums.
 *
 *  REFERENCES
 *
 *    N. J. Higham and T. Mary, A new approach to probabilistic rounding
 *    error analysis, SIAM J. Sci. Comput. 41(5) (2019) A2815-A2835.
 *    N. J. Higham, Accuracy and Stability of Numerical Algorithms, 2nd ed.,
 *    SIAM (2002), section 3.1 (the worst-case bound of inner products).
 *    E. Ndiaye, O. Fercoq, A. Gramfort and J. Salmon, Gap safe screening
 *    rules for sparsity enforcing penalties, J. Mach. Learn. Res. 18 (2017)
 *    1-33 (the gap of the lasso).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cfloat>
#include <cmath>

#include "path/loss_gaussian.h"

namespace blpath {

double GaussianLoss::gap_floor(int n, int q, double normy, double bz, double bz_out,
                               double rnorm, double pen_rounding, double primal) {
  constexpr double kMargin = 4.0;  // c_r above
  const double eps_m = kMargin * std::sqrt(static_cast<double>(n) + q) * (0.5 * DBL_EPSILON);
  const double scale = normy + bz;
  const double R = rnorm >= 0 ? rnorm : scale;
  return (pen_rounding + eps_m * scale * (bz_out + R)) / primal;
}

}  // namespace blpath
