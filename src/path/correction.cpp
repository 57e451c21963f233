/*
 *  blocklasso: the unpenalised columns' correction of the path's dual point
 *
 *  SYNOPSIS
 *
 *    #include "path/correction.h"
 *    void rounding_thresholds(const Block& blk, Work& wk, const Prepared& pp);
 *    template <class Form> void set_U(const Block&, Work&, Prepared&, bool weights_only);
 *    void solve_U(Work& wk, const Prepared& pp, const double* rhs);
 *    template <class Form, class Loss>
 *    void correct_on_U(Work& wk, const Prepared& pp, typename Loss::Stats& st);
 *
 *  DESCRIPTION
 *
 *    A dual point theta must satisfy z_j'theta = 0 on every unpenalised
 *    column (t_j = 0). The residual r does so only at the optimum, so the
 *    certificate takes theta0 = r - Z_U delta, the part of r orthogonal to
 *    the columns of U: Z_U'Z_U delta = Z_U'r.
 *
 *    U holds the columns of weight 0 and those whose threshold t_j is at or
 *    below the rounding level of their correlation z_j'r, tiny_j = 8 n_k eps
 *    ||z_j|| ||yw||: the rounding of a dot product of n_k terms is at most
 *    n_k eps sum_i |z_ij r_i| <= n_k eps ||z_j|| ||r||, and ||r|| <= ||yw||
 *    for every fit that is no worse than b = 0; 8 is a margin. The scaling
 *    s <= t_j / |z_j'theta0| of such a column would be set by rounding
 *    alone, and the gap of an optimal fit would explode. A zero column
 *    (||z_j|| = 0) never joins U, nor does a column whose rounding level is
 *    not finite (possible only in a block whose sums overflowed, which is
 *    not fitted at all: prepare): an infinite level would make every
 *    threshold "unpenalised", the column would be left out of the factor as
 *    dependent and its dual constraint never checked.
 *
 *    The factor L L' = Z_U'Z_U is made afresh when U changes (Cholesky, rows
 *    s in ascending order): a column whose remainder d_s = A_ss -
 *    sum_k L_sk^2 is at most kDrop A_ss depends on the ones before it (to
 *    about sqrt(kDrop) = 1e-5 in angle) and is left out, delta_s = 0. U
 *    holds at most umax columns (path.h); with more, the certificate uses
 *    theta = 0.
 *
 *    X_path_lambda_max uses the same factor with U the columns of weight 0
 *    alone: r_0 = yw - Z_U delta, Z_U'Z_U delta = Z_U'yw, is the residual of
 *    the least-squares fit of those columns.
 *
 *  REFERENCES
 *
 *    G. H. Golub and C. F. Van Loan, Matrix Computations, 4th ed., Johns
 *    Hopkins (2013), section 4.2 (the Cholesky factorisation).
 *    E. Ndiaye, O. Fercoq, A. Gramfort and J. Salmon, Gap safe screening
 *    rules for sparsity enforcing penalties, J. Mach. Learn. Res. 18 (2017)
 *    1-33 (dual feasibility of the scaled residual).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "path/correction.h"
#include "path/form_sparse.h"
#include "path/forms.h"
#include "path/loss_gaussian.h"
#include "path/path.h"
#include "path/scale.h"

namespace blpath {
namespace {

// A column of U whose remainder is below this share of its squared norm
// depends on the ones before it.
constexpr double kDrop = 1e-10;

// Chooses U (ascending); returns its size.
int choose_U(const Block& blk, Work& wk, bool weights_only) {
  int u = 0;
  for (int j = 0; j < blk.q; ++j) {
    bool in = false;
    if (wk.nrm[j] > 0) {
      if (blk.w[j] == 0.0)
        in = true;
      else if (!weights_only)
        in = wk.t[j] <= wk.tiny[j] && wk.tiny[j] < INFINITY;
    }
    wk.inU[j] = in ? 1 : 0;
    if (in) wk.U[u++] = j;
  }
  return u;
}

// Cholesky factor L of A = Z_U'Z_U, rows s, L[s][t] = chol[s * umax + t];
// a column whose remainder is a negligible share of its norm depends on the
// ones before it and is left out.
template <class Form>
void factor_U(Work& wk, int u) {
  const int m = wk.umax;
  for (int s = 0; s < u; ++s) {
    double* Ls = wk.chol + static_cast<std::int64_t>(s) * m;
    for (int t = 0; t < s; ++t) {
      const double* Lt = wk.chol + static_cast<std::int64_t>(t) * m;
      if (!wk.keep[t]) {
        Ls[t] = 0.0;
        continue;
      }
      double v = Form::cross(wk, t)[wk.U[s]];
      for (int k = 0; k < t; ++k) v -= Ls[k] * Lt[k];
      Ls[t] = v / Lt[t];
    }
    const double a = Form::cross(wk, s)[wk.U[s]];
    double d = a;
    for (int k = 0; k < s; ++k) d -= Ls[k] * Ls[k];
    wk.keep[s] = d > kDrop * a ? 1 : 0;
    Ls[s] = wk.keep[s] ? std::sqrt(d) : 0.0;
  }
}

}  // namespace

void rounding_thresholds(const Block& blk, Work& wk, const Prepared& pp) {
  const double eps_n = 8.0 * blk.n * DBL_EPSILON;
  for (int j = 0; j < blk.q; ++j) wk.tiny[j] = eps_n * std::sqrt(wk.nrm[j]) * pp.normy;
}

template <class Form>
void set_U(const Block& blk, Work& wk, Prepared& pp, bool weights_only) {
  const int u = choose_U(blk, wk, weights_only);
  pp.u = u;
  if (u == 0 || u > wk.umax) return;
  bool same = u == pp.uprev;
  for (int s = 0; same && s < u; ++s) same = wk.U[s] == wk.Uold[s];
  if (same) return;
  for (int s = 0; s < u; ++s) wk.Uold[s] = wk.U[s];
  pp.uprev = u;
  Form::cross_columns(blk, wk, pp);
  factor_U<Form>(wk, u);
}

// GU column s = Z'z_{U_s}, each entry over the rows in ascending order.
void ResidualForm::cross_columns(const Block& blk, Work& wk, const Prepared& pp) {
  if (is_sparse(blk)) {
    sparse_cross(blk, wk, pp);
    return;
  }
  const int q = blk.q;
  for (int s = 0; s < pp.u; ++s) {
    const double* zu = zcol(pp, blk.n, wk.U[s]);
    double* col = wk.GU + static_cast<std::int64_t>(s) * q;
    for (int k = 0; k < q; ++k) {
      const double* zk = zcol(pp, blk.n, k);
      double acc = 0.0;
      for (int i = 0; i < blk.n; ++i) acc += zk[i] * zu[i];
      col[k] = acc;
    }
  }
}

void solve_U(Work& wk, const Prepared& pp, const double* rhs) {
  const int u = pp.u, m = wk.umax;
  for (int s = 0; s < u; ++s) {
    const double* Ls = wk.chol + static_cast<std::int64_t>(s) * m;
    if (!wk.keep[s]) {
      wk.tmp[s] = 0.0;
      continue;
    }
    double v = rhs[s];
    for (int k = 0; k < s; ++k) v -= Ls[k] * wk.tmp[k];
    wk.tmp[s] = v / Ls[s];
  }
  for (int s = u - 1; s >= 0; --s) {
    if (!wk.keep[s]) {
      wk.delta[s] = 0.0;
      continue;
    }
    double v = wk.tmp[s];
    for (int k = s + 1; k < u; ++k) v -= wk.chol[static_cast<std::int64_t>(k) * m + s] * wk.delta[k];
    wk.delta[s] = v / wk.chol[static_cast<std::int64_t>(s) * m + s];
  }
}

// delta'Z_U'r, delta'Z_U'Z_U delta and delta'Z_U'yw, each over s in
// ascending order (G_UU delta's entries over t in ascending order).
template <class Form, class Loss>
void correct_on_U(Work& wk, const Prepared& pp, typename Loss::Stats& st) {
  const int u = pp.u;
  for (int s = 0; s < u; ++s) wk.tmp[s] = wk.gf[wk.U[s]];
  // (solve_U reads each rhs entry before it writes tmp there)
  solve_U(wk, pp, wk.tmp);
  double dg = 0.0, dGd = 0.0, dc = 0.0;
  for (int s = 0; s < u; ++s) {
    if (wk.delta[s] == 0.0) continue;
    double Gd = 0.0;
    for (int t = 0; t < u; ++t)
      if (wk.delta[t] != 0.0) Gd += Form::cross(wk, t)[wk.U[s]] * wk.delta[t];
    dg += wk.delta[s] * wk.gf[wk.U[s]];
    dGd += wk.delta[s] * Gd;
    dc += wk.delta[s] * wk.c[wk.U[s]];
  }
  Loss::project(st, dg, dGd, dc);
}

template void set_U<GramForm>(const Block&, Work&, Prepared&, bool);
template void set_U<ResidualForm>(const Block&, Work&, Prepared&, bool);
template void correct_on_U<GramForm, GaussianLoss>(Work&, const Prepared&, GaussianLoss::Stats&);
template void correct_on_U<ResidualForm, GaussianLoss>(Work&, const Prepared&,
                                                        GaussianLoss::Stats&);

}  // namespace blpath
