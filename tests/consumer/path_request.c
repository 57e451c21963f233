/* The certified path through the path request, from C: two blocks of 4
 * rows, one coefficient each, with an intercept and standardised columns
 * (the defaults), at three values of lambda from lambda_max down. Prints
 * the fits, the blocks' forms and the threads; docs/c-interface.md shows
 * this program and what it prints (path_request.out). */
#include <stdio.h>

#include "blocklasso.h"

int main(void) {
  const double y[] = {1, 3, 2, 5, 2, 1, 0, -1};
  const double X[] = {1, 2, 3, 4, 0, 1, 2, 3}; /* packed: block 0's column, then block 1's */
  const int n_vec[] = {4, 4}, n = 8, p = 2, bigK = 2, yes = 1;
  const double w[] = {1, 1};
  double lambda_max, lambda[3], state[2] = {0, 0}, beta[2 * 3], a0[2 * 3], gap[2 * 3];
  int sweeps[2 * 3], form[2], threads[2];
  X_path_lambda_max(y, X, n_vec, &n, &p, &bigK, w, &yes, &yes, &lambda_max);
  for (int l = 0; l < 3; l++) lambda[l] = lambda_max * (l == 0 ? 1.0 : l == 1 ? 0.5 : 0.1);

  blocklasso_path_request req = {0};
  blocklasso_path_options_init(&req.opt); /* intercept, standardize, certified, 1e-7 */
  req.y = y;
  req.X = X;
  req.n_vec = n_vec;
  req.n = n;
  req.p = p;
  req.bigK = bigK;
  req.pen_wei = w;
  req.L = 3;
  req.lambda = lambda;
  req.state = state; /* lambda_prev = 0: a cold start */
  req.beta = beta;
  req.a0 = a0;
  req.gap = gap;
  req.sweeps = sweeps;
  req.form = form;
  req.threads = threads;
  const char* why = blocklasso_path_check(&req);
  if (why) {
    fprintf(stderr, "refused: %s\n", why);
    return 1;
  }
  blocklasso_path(&req);
  for (int l = 0; l < 3; l++) /* column l: beta[l * p + j], a0[l * bigK + k] */
    printf("lambda %.4g: block 0 %.4g + %.4g x, block 1 %.4g + %.4g x\n", lambda[l],
           a0[l * bigK], beta[l * p], a0[l * bigK + 1], beta[l * p + 1]);
  printf("forms %d %d (1: Gram), %d thread\n", form[0], form[1], threads[0]);
  return 0;
}
