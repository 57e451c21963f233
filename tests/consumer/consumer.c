/* The host entry from C, through the installed blocklasso.h. */
#include <stdio.h>

#include "blocklasso.h"

int main(void) {
  const double y[] = {4, 1, 2};
  /* Column-major, 3 x 2: the 7, 7 and 5 lie outside their column's block of rows. */
  const double X[] = {2, 7, 7, 5, 1, 3};
  const int n_vec[] = {1, 2};
  const int n = 3, p = 2, bigK = 2;
  const double lambda = 1.0;
  const double w[] = {1, 2};
  double result[2] = {0, 0};
  X_main_block(y, X, n_vec, &n, &p, &bigK, &lambda, w, result);
  printf("%g %g\n", result[0], result[1]);
  /* (4*2 - 1) / 4 = 1.75 and (1*1 + 2*3 - 2) / 10 = 0.5, both exact in binary, hence ==. */
  return result[0] == 1.75 && result[1] == 0.5 ? 0 : 1;
}
