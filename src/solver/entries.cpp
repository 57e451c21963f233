// The host entries X_main_block and X_main_block_packed (blocklasso.h):
// each reads its scalars from their addresses and hands the problem to the
// solver (solver.cpp), naming itself for the messages.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "blocklasso.h"
#include "solver/solver.h"

extern "C" void X_main_block(const double* y, const double* X_vec, const int* n_vec,
                             const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                             const double* lambda_ptr, const double* pen_wei, double* result) {
  blocklasso::fit_blocks("X_main_block", false, y, X_vec, n_vec, *n_ptr, *p_ptr, *bigK_ptr,
                         *lambda_ptr, pen_wei, result);
}

extern "C" void X_main_block_packed(const double* y, const double* X_vec, const int* n_vec,
                                    const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                    const double* lambda_ptr, const double* pen_wei,
                                    double* result) {
  blocklasso::fit_blocks("X_main_block_packed", true, y, X_vec, n_vec, *n_ptr, *p_ptr, *bigK_ptr,
                         *lambda_ptr, pen_wei, result);
}
