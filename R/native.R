# The only code that reaches the library. Everything handed over here has
# been checked by block_lasso(): sizes agree, blocks fit inside the rows,
# every value is finite, lambda and the weights are non-negative.

# One fit at one lambda on the full n x p design, as the library's entry
# X_main_block takes it. Only the diagonal blocks of x are ever read.
fit_full <- function(x, y, n_vec, lambda, w) {
  .C("X_main_block", y, x, n_vec, nrow(x), ncol(x), length(n_vec),
     lambda, w, result = double(ncol(x)), PACKAGE = "blocklasso")$result
}

# One fit at one lambda on the packed design, as the library's entry
# X_main_block_packed takes it: block k's n_vec[k] x (p / K) columns,
# column-major, one block after another. Memory and copying follow the data;
# no n x p matrix is ever built.
fit_packed <- function(x, y, n_vec, p, lambda, w) {
  .C("X_main_block_packed", y, x, n_vec, length(y), p, length(n_vec),
     lambda, w, result = double(p), PACKAGE = "blocklasso")$result
}

# A function of lambda that fits the prepared design `d` (see
# prepare_matrix() and prepare_list()) with weights w and returns the p
# coefficients. Both entries give the same bits on the same blocks.
native_fitter <- function(d, w) {
  if (d$form == "matrix") {
    x <- d$x
    return(function(lambda) fit_full(x, d$y, d$n_vec, lambda, w))
  }
  function(lambda) fit_packed(d$x, d$y, d$n_vec, d$p, lambda, w)
}

# Coefficients for every lambda: a p x length(lambda) matrix.
native_path <- function(d, lambda, w) {
  fit_one <- native_fitter(d, w)
  beta <- matrix(0, d$p, length(lambda))
  for (i in seq_along(lambda)) beta[, i] <- fit_one(lambda[i])
  beta
}
