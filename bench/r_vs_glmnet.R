# block_lasso() on a list of blocks against glmnet fitted block by block at
# the same penalty, in one run, for 10, 100 and 1000 blocks.
#
#   R CMD INSTALL -l /tmp/rlib .            # the package, into some library
#   Rscript bench/r_vs_glmnet.R /tmp/rlib [rows] [coefficients] [repetitions]
#
# Both minimise, per block of N rows and p_b coefficients,
#   1/2 ||y - X b||^2 + lambda * sum_j w_j |b_j|,
# glmnet in its own scaling: 1/(2N) ||y - X b||^2 + lambda_g * sum_j v_j |b_j|
# with the penalty factors v rescaled to sum to p_b, v_j = w_j * p_b / sum(w).
# Dividing the first objective by N gives lambda_g = lambda * sum(w) / (N p_b).
# No intercept and no standardisation on either side; block_lasso() under its
# default, certified rule (every block to a relative duality gap of 1e-7).
#
# Times are medians over the repetitions of the elapsed time of one complete
# call (block_lasso) or of the loop over the blocks (glmnet). "max |diff|" is
# the largest coefficient difference between the two fits, "nonzero" the
# number of coefficients block_lasso keeps.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
rows <- if (length(args) >= 2) as.integer(args[2]) else 50L
q <- if (length(args) >= 3) as.integer(args[3]) else 5L
reps <- if (length(args) >= 4) as.integer(args[4]) else 5L
suppressPackageStartupMessages({
  library(blocklasso)
  library(glmnet)
})

make_blocks <- function(K, rows, q, seed) {
  set.seed(seed)
  x <- lapply(seq_len(K), function(k) {
    common <- rnorm(rows)
    sqrt(0.7) * matrix(rnorm(rows * q), rows, q) + sqrt(0.3) * common
  })
  y <- lapply(x, function(X) drop(X %*% (rnorm(q) * rbinom(q, 1, 0.6))) + rnorm(nrow(X)))
  w <- runif(K * q, 0.5, 1.5)
  # A penalty that keeps about half of the coefficients: a tenth of the
  # smallest lambda at which every coefficient is zero.
  lambda_max <- max(vapply(seq_len(K), function(k)
    max(abs(crossprod(x[[k]], y[[k]])) / w[(k - 1) * q + seq_len(q)]), 0))
  list(x = x, y = y, w = w, lambda = lambda_max / 10)
}

# The median over the repetitions of the time per call, each repetition
# timing enough calls to take a tenth of a second or more.
median_time <- function(f) {
  once <- system.time(f())[["elapsed"]]
  m <- max(1L, ceiling(0.1 / max(once, 1e-3)))
  times <- vapply(seq_len(reps), function(i)
    system.time(for (j in seq_len(m)) f())[["elapsed"]] / m, 0)
  stats::median(times)
}

fit_glmnet <- function(d) {
  q <- ncol(d$x[[1]])
  unlist(lapply(seq_along(d$x), function(k) {
    wk <- d$w[(k - 1) * q + seq_len(q)]
    N <- nrow(d$x[[k]])
    g <- glmnet(d$x[[k]], d$y[[k]], lambda = d$lambda * sum(wk) / (N * q),
                penalty.factor = wk, intercept = FALSE, standardize = FALSE)
    as.numeric(coef(g))[-1]
  }))
}

cat(sprintf("blocks of %d rows x %d coefficients, %d repetitions, glmnet %s, R %s\n",
            rows, q, reps, packageVersion("glmnet"), getRversion()))
cat(sprintf("%7s %12s %12s %8s %14s %10s\n", "blocks", "block_lasso", "glmnet", "ratio",
            "max |diff|", "nonzero"))
for (K in c(10L, 100L, 1000L)) {
  d <- make_blocks(K, rows, q, seed = K)
  ours <- NULL
  t_ours <- median_time(function() ours <<- block_lasso(d$x, d$y, lambda = d$lambda,
                                                        penalty.factor = d$w,
                                                        intercept = FALSE,
                                                        standardize = FALSE))
  theirs <- NULL
  t_theirs <- median_time(function() theirs <<- fit_glmnet(d))
  b <- unname(ours$beta[, 1])
  cat(sprintf("%7d %10.1f ms %10.1f ms %7.1fx %14.2e %10d\n", K, 1000 * t_ours,
              1000 * t_theirs, t_theirs / t_ours, max(abs(b - theirs)), sum(b != 0)))
}
