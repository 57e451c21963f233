# block_lasso() with its defaults (intercept, standardisation, 100 lambda
# values to a gap of 1e-7) on square, wide and tall shapes, in the list
# form, on one thread of the library, best of 2; with a second argument,
# glmnet's default fit block by block on the same data too.
#
#   R CMD build --no-build-vignettes --no-manual . && R CMD INSTALL -l LIB blocklasso_*.tar.gz
#   taskset -c 12 Rscript bench/r_square_wide.R LIB [glmnet]
#
# Data as bench/bench_path.cpp draws them (not the same numbers): per block,
# columns sqrt(0.7) N(0,1) + sqrt(0.3) common + 2, y = X beta + N(0,1) + 1
# with about 60% of beta non-zero.
args <- commandArgs(trailingOnly = TRUE)
library(blocklasso, lib.loc = args[1])
with_glmnet <- length(args) > 1
blocklasso_threads(1)
make <- function(K, n, q, seed = 1) {
  set.seed(seed)
  x <- lapply(seq_len(K), function(k) {
    common <- rnorm(n)
    matrix(sqrt(0.7) * rnorm(n * q) + sqrt(0.3) * common + 2, n, q)
  })
  y <- lapply(seq_len(K), function(k)
    drop(x[[k]] %*% (rnorm(q) * rbinom(q, 1, 0.6))) + rnorm(n) + 1)
  list(x = x, y = y)
}
shapes <- list(c(10, 500, 500), c(1, 600, 600), c(1, 2000, 600), c(1, 100, 1000),
               c(50, 500, 100), c(1, 100000, 50), c(1000, 200, 10))
for (s in shapes) {
  d <- make(s[1], s[2], s[3])
  fit <- NULL
  ours <- min(sapply(1:2, function(i)
    system.time(fit <<- block_lasso(d$x, d$y))[["elapsed"]]))
  theirs <- if (with_glmnet)
    system.time(for (k in seq_len(s[1])) glmnet::glmnet(d$x[[k]], d$y[[k]]))[["elapsed"]]
  else NA
  cat(sprintf("%d x (%d x %d): block_lasso %.3f s, glmnet block by block %.3f s, largest gap %.2g\n",
              s[1], s[2], s[3], ours, theirs, max(fit$optimality)))
}
