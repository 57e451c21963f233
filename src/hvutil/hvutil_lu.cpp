/*
 *  blocklasso: LU decomposition, linear solve and matrix inverse of hvutil
 *
 *  SYNOPSIS
 *
 *    #include "hvutil.h"
 *    bool ludcmp(double** a, int n, int* indx);
 *    void lubksb(double** a, int n, int* indx, double* b);
 *    bool invv(double** fma, int nn);
 *
 *  DESCRIPTION
 *
 *    ludcmp computes, in place, the factors of P A = L U for a square
 *    matrix A (1-based, a[1..n][1..n]) by Crout's method: column by column,
 *    first the entries of U above the diagonal,
 *        u[i][j] = a[i][j] - sum_{k<i} l[i][k] u[k][j]            (i < j),
 *    then the candidates on and below it,
 *        s[i] = a[i][j] - sum_{k<j} l[i][k] u[k][j]               (i >= j),
 *    of which the one largest relative to its row's largest original entry
 *    (implicit scaling, vv[i] = 1 / max_j |a[i][j]|) becomes the pivot
 *    u[j][j]; the others, divided by it, are l[i][j]. A row with no entry of
 *    non-zero magnitude is refused before anything changes ("Sigmatrix in
 *    ludcmp" on standard output, result false).
 *
 *    lubksb solves L y = P b by forward substitution (skipping the leading
 *    zeros of b), then U x = y by back substitution. invv solves for every
 *    column of the identity and copies the result over the matrix.
 *
 *  ACCURACY
 *
 *    That of Gaussian elimination with partial pivoting: the computed
 *    factors are the exact factors of A + E with |E| bounded by a small
 *    multiple of n * DBL_EPSILON * |L| |U|, and the pivot growth that
 *    governs |L| |U| is small in practice. Every sum runs k ascending, as
 *    written, so the factors are the same bits wherever the code runs.
 *
 *  REFERENCES
 *
 *    P. D. Crout, A short method for evaluating determinants and solving
 *    systems of linear equations with real or complex coefficients,
 *    Trans. AIEE 60 (1941) 1235-1240.
 *    G. H. Golub and C. F. Van Loan, Matrix Computations, 4th ed. (2013),
 *    sections 3.2-3.4 (LU, pivoting, and the error bound above).
 *
 *  NOTES
 *
 *    Scratch storage comes from dvector, ivector and dmatrix and is
 *    released before return; a refused request ends the process with that
 *    allocator's message.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cmath>

#include "hvutil.h"
#include "hvutil/hvutil_output.h"

namespace {

// Replaces a zero pivot so that a singular matrix without a zero row still
// decomposes; the solutions then carry entries of the order of 1 / TINY.
constexpr double TINY = 1.0e-40;

}  // namespace

bool ludcmp(double** a, int n, int* indx) {
  if (n < 0) return false;  // no matrix has a negative order
  double* vv = dvector(1, n);
  // Scale of every row, before anything changes, so that a zero row leaves
  // a and indx as they were. NaN entries never pass the strict test.
  for (int i = 1; i <= n; ++i) {
    double big = 0.0;
    for (int j = 1; j <= n; ++j) {
      const double temp = std::fabs(a[i][j]);
      if (temp > big) big = temp;
    }
    if (big == 0.0) {
      hvutil_output::print_text("Sigmatrix in ludcmp");
      free_dvector(vv, 1, n);
      return false;
    }
    vv[i] = 1.0 / big;
  }
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i < j; ++i) {
      double sum = a[i][j];
      for (int k = 1; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    // The last of equal scaled candidates wins (>=). When every candidate is
    // NaN none passes, and the column keeps its own row.
    double big = 0.0;
    int imax = j;
    for (int i = j; i <= n; ++i) {
      double sum = a[i][j];
      for (int k = 1; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const double dum = vv[i] * std::fabs(sum);
      if (dum >= big) {
        big = dum;
        imax = i;
      }
    }
    if (imax != j) {
      for (int k = 1; k <= n; ++k) {
        const double dum = a[imax][k];
        a[imax][k] = a[j][k];
        a[j][k] = dum;
      }
      vv[imax] = vv[j];
    }
    indx[j] = imax;
    if (a[j][j] == 0.0) a[j][j] = TINY;
    if (j != n) {
      const double dum = 1.0 / a[j][j];
      for (int i = j + 1; i <= n; ++i) a[i][j] *= dum;
    }
  }
  free_dvector(vv, 1, n);
  return true;
}

void lubksb(double** a, int n, int* indx, double* b) {
  // Forward substitution, undoing the row exchanges as it goes; ii is the
  // first non-zero entry of b (NaN counts as non-zero), so leading zeros
  // cost nothing.
  int ii = 0;
  for (int i = 1; i <= n; ++i) {
    const int ip = indx[i];
    double sum = b[ip];
    b[ip] = b[i];
    if (ii != 0) {
      for (int j = ii; j <= i - 1; ++j) sum -= a[i][j] * b[j];
    } else if (sum != 0.0) {
      ii = i;
    }
    b[i] = sum;
  }
  for (int i = n; i >= 1; --i) {
    double sum = b[i];
    for (int j = i + 1; j <= n; ++j) sum -= a[i][j] * b[j];
    b[i] = sum / a[i][i];
  }
}

bool invv(double** fma, int nn) {
  if (nn < 0) return false;
  int* indx = ivector(1, nn);
  double* COL = dvector(1, nn);
  double** ipi = dmatrix(1, nn, 1, nn);
  const bool decomposed = ludcmp(fma, nn, indx);
  if (decomposed) {
    for (int j = 1; j <= nn; ++j) {
      for (int i = 1; i <= nn; ++i) COL[i] = 0.0;
      COL[j] = 1.0;
      lubksb(fma, nn, indx, COL);
      for (int i = 1; i <= nn; ++i) ipi[i][j] = COL[i];
    }
    for (int i = 1; i <= nn; ++i)
      for (int j = 1; j <= nn; ++j) fma[i][j] = ipi[i][j];
  }
  free_ivector(indx, 1, nn);
  free_dvector(COL, 1, nn);
  free_dmatrix(ipi, 1, nn, 1, nn);
  return decomposed;
}

