# The only code that reaches the library. Everything handed over here has
# been checked by block_lasso(): sizes agree, blocks fit inside the rows,
# every value is finite, lambda and the weights are non-negative.

# One fit at one lambda on the full n x p design, as the library's entry
# X_main_block takes it. Only the diagonal blocks of x are ever read.
fit_full <- function(x, y, n_vec, lambda, w) {
  .C("X_main_block", y, x, n_vec, nrow(x), ncol(x), length(n_vec),
     lambda, w, result = double(ncol(x)), PACKAGE = "blocklasso")$result
}

# A function of lambda that fits the prepared design `d` (see
# prepare_matrix() and prepare_list()) with weights w and returns the p
# coefficients.
native_fitter <- function(d, w) {
  if (d$form == "matrix") {
    x <- d$x
    return(function(lambda) fit_full(x, d$y, d$n_vec, lambda, w))
  }
  # The list form carries its design packed: the n_k x q block of each block
  # one after another, column-major within each block. The entry takes the
  # full design, so the blocks are spread into it once for the whole path.
  x <- unpack_design(d$x, d$n_vec, d$q)
  function(lambda) fit_full(x, d$y, d$n_vec, lambda, w)
}

# The full n x p design, zero off the diagonal blocks, from the packed blocks.
unpack_design <- function(packed, n_vec, q) {
  K <- length(n_vec)
  x <- matrix(0, sum(n_vec), K * q)
  row_end <- cumsum(n_vec)
  at <- 0
  for (k in seq_len(K)) {
    nk <- n_vec[k]
    if (nk > 0L) {
      rows <- (row_end[k] - nk + 1L):row_end[k]
      x[rows, (k - 1L) * q + seq_len(q)] <- packed[at + seq_len(nk * q)]
    }
    at <- at + nk * q
  }
  x
}

# Coefficients for every lambda: a p x length(lambda) matrix.
native_path <- function(d, lambda, w) {
  fit_one <- native_fitter(d, w)
  beta <- matrix(0, d$p, length(lambda))
  for (i in seq_along(lambda)) beta[, i] <- fit_one(lambda[i])
  beta
}
