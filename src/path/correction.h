// The unpenalised columns' correction of one block's dual point
// (correction.cpp): the set U, the factor of Z_U'Z_U, and the projection of
// the residual off the span of Z_U.
#ifndef BLOCKLASSO_PATH_CORRECTION_H
#define BLOCKLASSO_PATH_CORRECTION_H

#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// wk.tiny: the rounding level of each column's correlation z_j'r; a
// threshold t_j at or below it counts as unpenalised.
void rounding_thresholds(const Block& blk, Work& wk, const Prepared& pp);

// Sets U (ascending) for thresholds wk.t, or the unpenalised columns alone
// when weights_only, and refactors Z_U'Z_U when U changed.
template <class Form>
void set_U(const Block& blk, Work& wk, Prepared& pp, bool weights_only);

// wk.delta = (Z_U'Z_U)^-1 rhs over the kept columns (0 for the others).
void solve_U(Work& wk, const Prepared& pp, const double* rhs);

// Makes theta0 = r - Z_U delta, Z_U'Z_U delta = Z_U'r (wk.delta), from the
// fresh Z'r in wk.gf, and hands the sums of theta0 to the loss
// (Loss::project). 0 < pp.u <= wk.umax.
template <class Form, class Loss>
void correct_on_U(Work& wk, const Prepared& pp, typename Loss::Stats& st);

// v_j - z_j'Z_U delta: the correlation of column j with theta0, from the
// correlation v_j with r (the products z_j'z_u from Form::cross).
template <class Form>
inline double corrected(const Work& wk, const Prepared& pp, const double* v, int j) {
  double out = v[j];
  for (int s = 0; s < pp.u; ++s)
    if (wk.delta[s] != 0.0) out -= Form::cross(wk, s)[j] * wk.delta[s];
  return out;
}

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_CORRECTION_H
