// The Cholesky factor of the active set's Gram matrix, kept in the order in
// which the columns joined (factor.cpp).
#ifndef BLOCKLASSO_PATH_FACTOR_H
#define BLOCKLASSO_PATH_FACTOR_H

#include <cstdint>

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// A row of the factor whose remainder is at most this share of its
// diagonal entry of G_AA belongs to a column that depends on the ones
// before it.
constexpr double kDrop = 1e-10;

// The matrix being factored, M_st for positions s, t of the set: entry
// M[idx[s] * ldm + idx[t]] (idx not null: the set's columns of a larger
// matrix) or M[s * ldm + t] (idx null: the set's own matrix).
struct SetMatrix {
  const double* M;
  std::int64_t ldm;
  const int* idx;
  double at(int s, int t) const {
    return idx ? M[static_cast<std::int64_t>(idx[s]) * ldm + idx[t]] : M[s * ldm + t];
  }
};

// Rows keep ... m-1 of L, L L' = M on positions 0 ... m-1, L[s][t] =
// H[s * ldh + t], rows 0 ... keep-1 already made. Each row is the
// extension of the factor by one column: a forward solve against the rows
// before it, then the square root of the remainder. panel: scratch of
// kFactorPanel * m doubles; wide: the AVX2 kernel (the same bits). False
// when a column depends on the ones before it; *made is the number of
// valid rows.
constexpr int kFactorPanel = 4;
bool factor_rows(const SetMatrix& A, double* H, std::int64_t ldh, int keep, int m, double* panel,
                 bool wide, int* made);

// Takes position p out of a factor of M rows (row stride ldh) by plane
// rotations of the rows after it, and, when GA is not null, row and column
// p out of the matrix GA (same stride) it factors.
void drop_position(double* H, double* GA, std::int64_t ldh, int M, int p);

// x <- M^-1 x from the factor of its m rows: L y = x, then L' x = y (by
// rows of L, each x_s taken off the entries before it once final). wide:
// the AVX2 kernel (the same bits).
void factor_solve(const double* H, std::int64_t ldh, int m, double* x, bool wide);

// y[from .. m-1] of L y = rhs from the factor of its m rows, y[0 .. from-1]
// given (the same bits as solving for all of y: each y_s depends on rows
// 0 ... s of L and rhs alone).
void factor_forward(const double* H, std::int64_t ldh, int from, int m, const double* rhs,
                    double* y);

// x <- L'^-1 x from the factor of its m rows alone (factor_solve's second
// half, the same bits).
void factor_backward(const double* H, std::int64_t ldh, int m, double* x, bool wide);

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_FACTOR_H
