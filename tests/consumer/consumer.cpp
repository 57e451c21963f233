// Fits the two-block example through the installed headers and library,
// with the coefficients in an hvutil vector. Prints them; exit status 0 when
// they are the known 1.75 and 0.5.
#include <cstdio>

#include "blocklasso.h"
#include "hvutil.h"

int main() {
  const double y[] = {4, 1, 2};
  const double X[] = {2, 7, 7, 5, 1, 3};  // column-major, 3 x 2
  const int n_vec[] = {1, 2};
  const int n = 3, p = 2, bigK = 2;
  const double lambda = 1.0;
  const double w[] = {1, 2};
  double* beta = dvector(1, p);  // 1-based
  X_main_block(y, X, n_vec, &n, &p, &bigK, &lambda, w, beta + 1);
  std::printf("%g %g\n", beta[1], beta[2]);
  const bool ok = beta[1] == 1.75 && beta[2] == 0.5;
  free_dvector(beta, 1, p);
  return ok ? 0 : 1;
}
