// The path request of a .C call: X_path_block and X_path_block_mpi take the
// same arguments, each a pointer as R's .C passes them, and read them into
// one request the same way.
#ifndef BLOCKLASSO_PATH_DOTC_REQUEST_H
#define BLOCKLASSO_PATH_DOTC_REQUEST_H

#include "blocklasso.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

inline blocklasso_path_request dotc_path_request(
    const double* y, const double* X_vec, const int* n_vec, const int* n_ptr, const int* p_ptr,
    const int* bigK_ptr, const double* pen_wei, const int* L_ptr, const double* lambda,
    const int* intercept_ptr, const int* standardize_ptr, const int* rule_ptr,
    const double* thresh_ptr, const int* maxit_ptr, double* state, const double* lambda_prev_ptr,
    double* beta, double* a0, double* gap, int* sweeps) {
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.y = y;
  req.X = X_vec;
  req.n_vec = n_vec;
  req.n = *n_ptr;
  req.p = *p_ptr;
  req.bigK = *bigK_ptr;
  req.pen_wei = pen_wei;
  req.L = *L_ptr;
  req.lambda = lambda;
  req.state = state;
  req.lambda_prev = *lambda_prev_ptr;
  req.opt.intercept = *intercept_ptr;
  req.opt.standardize = *standardize_ptr;
  req.opt.rule = *rule_ptr;
  req.opt.thresh = *thresh_ptr;
  req.opt.maxit = *maxit_ptr;
  req.beta = beta;
  req.a0 = a0;
  req.gap = gap;
  req.sweeps = sweeps;
  return req;
}

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif
