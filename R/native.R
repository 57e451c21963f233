# The only code that reaches the library. Everything handed over here has
# been checked by block_lasso(): sizes agree, every value is finite, lambda
# is non-negative and non-increasing, the weights are non-negative.
#
# Both entries take the packed design: block k's n_k x q matrix,
# column-major, after block k-1's; y in the same block order.

# The smallest lambda at which every penalised coefficient of every block is
# 0 (0 when nothing is penalised).
native_lambda_max <- function(x, y, n_vec, p, w, intercept, standardize) {
  .C("X_path_lambda_max", y, x, n_vec, length(y), p, length(n_vec), w,
     as.integer(intercept), as.integer(standardize), result = double(1),
     PACKAGE = "blocklasso")$result
}

# The fits at lambda[1..L], one native call per chunk of lambda values. The
# library hands over its final solution (state) and the lambda it belongs
# to, and the next chunk warm-starts from them exactly as the same call
# would have gone on, so the chunks give the bits of one call. R checks for
# an interrupt between the calls; nothing here catches it, so Ctrl-C stops
# the fit after the running chunk.
native_path <- function(x, y, n_vec, p, w, lambda, intercept, standardize, rule, thresh,
                        maxit, chunk, progress = FALSE) {
  K <- length(n_vec)
  L <- length(lambda)
  beta <- matrix(0, p, L)
  a0 <- gap <- matrix(0, K, L)
  sweeps <- matrix(0L, K, L)
  state <- double(p)
  lambda_prev <- -1
  bar <- if (progress) utils::txtProgressBar(min = 0, max = L, style = 3)
  if (progress) on.exit(close(bar))
  for (start in seq(1L, L, by = chunk)) {
    at <- start:min(L, start + chunk - 1L)
    m <- length(at)
    out <- .C("X_path_block", y, x, n_vec, length(y), p, K, w,
              m, lambda[at], as.integer(intercept), as.integer(standardize),
              as.integer(rule), thresh, maxit,
              state = state, lambda_prev, beta = double(p * m), a0 = double(K * m),
              gap = double(K * m), sweeps = integer(K * m), PACKAGE = "blocklasso")
    beta[, at] <- out$beta
    a0[, at] <- out$a0
    gap[, at] <- out$gap
    sweeps[, at] <- out$sweeps
    state <- out$state
    lambda_prev <- lambda[at[m]]
    if (progress) utils::setTxtProgressBar(bar, at[m])
  }
  list(beta = beta, a0 = a0, gap = gap, sweeps = sweeps)
}

# Lambda values per native call: about a third of a second of work each,
# so that an interrupt is answered promptly, and one call for a small
# problem. A sweep costs about 2 n q operations in the residual form and,
# for tall blocks, q^2 per block in the Gram form after a set-up of n q^2;
# a few tens of sweeps per lambda are typical on a warm-started path. The
# option blocklasso.chunk (a number of lambda values) overrides the estimate.
chunk_size <- function(n_vec, q, L) {
  forced <- getOption("blocklasso.chunk")
  if (!is.null(forced)) return(max(1L, as.integer(forced)))
  rate <- 1e9      # operations per second, roughly
  target <- 0.3    # seconds per call
  nd <- as.double(n_vec)
  per_sweep <- sum(ifelse(nd >= q, q * q, 2 * nd * q))
  setup <- sum(ifelse(nd >= q, nd * q * q, nd * q))
  per_lambda <- 30 * per_sweep + 2 * sum(nd) * q
  budget <- max(target * rate - setup, target * rate / 2)
  as.integer(min(L, max(1, floor(budget / per_lambda))))
}
