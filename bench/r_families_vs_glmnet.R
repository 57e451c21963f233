# block_lasso(family = "binomial" / "poisson") against glmnet fitted block
# by block at the mapped lambda (lambda / n_k), on the same path of 100
# values: seconds (median of the repetitions) and the largest relative
# excess of either fit's objective over the other's, per block (half the
# deviance plus the penalty on the standardised coefficients).
#
#   Rscript bench/r_families_vs_glmnet.R [threads] [repetitions] [library path]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 1L
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
if (length(args) >= 3) .libPaths(c(args[3], .libPaths()))
library(blocklasso)
suppressPackageStartupMessages(library(glmnet))

problem <- function(family, K, N, q, seed) {
  set.seed(seed)
  x <- matrix(rnorm(K * N * q), K * N, q)
  g <- rep(seq_len(K), each = N)
  eta <- 0.8 * x[, 1] - 0.5 * x[, 2] + 0.3 * x[, min(3, q)]
  y <- if (family == "binomial") rbinom(K * N, 1, plogis(eta)) else rpois(K * N, exp(0.5 * eta))
  list(x = x, y = y, g = g, family = family)
}

objective <- function(family, X, y, a, b, lambda) {
  eta <- a + drop(X %*% b)
  dev <- if (family == "binomial") {
    -2 * sum(y * plogis(eta, log.p = TRUE) + (1 - y) * plogis(-eta, log.p = TRUE))
  } else {
    mu <- exp(eta)
    2 * sum(ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
  }
  s <- sqrt(colMeans(sweep(X, 2, colMeans(X))^2))
  0.5 * dev + lambda * sum(abs(b * s))
}

timed <- function(f) {
  t <- numeric(reps)
  for (i in seq_len(reps)) t[i] <- system.time(out <- f())[["elapsed"]]
  list(time = stats::median(t), out = out)
}

cases <- list(list("binomial", 1000, 200, 10), list("binomial", 10, 20000, 50),
              list("binomial", 1, 100000, 100), list("poisson", 1000, 200, 10),
              list("poisson", 10, 20000, 50))
cat(sprintf("block_lasso on %d thread(s) against glmnet block by block, %d repetitions (median)\n",
            threads, reps))
cat(sprintf("%-9s %-18s %10s %10s %7s %12s\n", "family", "blocks", "ours (s)", "glmnet (s)",
            "ratio", "worst excess"))
for (cs in cases) {
  d <- problem(cs[[1]], cs[[2]], cs[[3]], cs[[4]], seed = 1)
  ours <- timed(function() block_lasso(d$x, d$y, group = d$g, family = d$family,
                                       threads = threads))
  fit <- ours$out
  blocks <- split(seq_along(d$y), d$g)
  theirs <- timed(function() lapply(blocks, function(r)
    glmnet(d$x[r, ], d$y[r], family = d$family, lambda = fit$lambda / length(r))))
  # The objectives of a few blocks at every lambda both fitted.
  worst <- 0
  q <- ncol(d$x)
  for (k in seq_len(min(5, length(blocks)))) {
    r <- blocks[[k]]
    g <- theirs$out[[k]]
    for (l in seq_len(min(fit$fitted[k], length(g$lambda)))) {
      mine <- objective(d$family, d$x[r, ], d$y[r], fit$a0[k, l], fit$beta[(k - 1) * q + 1:q, l],
                        fit$lambda[l])
      other <- objective(d$family, d$x[r, ], d$y[r], g$a0[l], g$beta[, l], fit$lambda[l])
      worst <- max(worst, (mine - other) / other)
    }
  }
  cat(sprintf("%-9s %-18s %10.3f %10.3f %7.2f %12.2e\n", d$family,
              sprintf("%d x %d x %d", cs[[2]], cs[[3]], cs[[4]]), ours$time, theirs$time,
              theirs$time / ours$time, worst))
}
