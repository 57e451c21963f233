# What a native call costs on a sparse path before any fitting: 50 blocks
# of 1,000 x 500 at 1% (bench/r_sparse_vs_glmnet.R's "many" case, fewer
# blocks), the same 100 lambda values fitted in one call and one value a
# call (options(blocklasso.chunk = 1)), one thread; the difference over
# the 99 extra calls and 250,000 stored entries is the set-up per entry.
#
#   R CMD INSTALL -l /tmp/rlib .
#   taskset -c 10 Rscript bench/r_sparse_calls.R /tmp/rlib
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages({
  library(Matrix)
  library(blocklasso)
})
K <- 50L
rows <- 1000L
q <- 500L
set.seed(1)
n <- K * rows
x <- rsparsematrix(n, q, 0.01, rand.x = function(m) rnorm(m))
group <- sample(rep(seq_len(K), each = rows))
beta <- rnorm(q) * rbinom(q, 1, 0.05)
y <- drop(as.numeric(x %*% beta)) + rnorm(n)
lam <- block_lasso(x, y, group = group, threads = 1)$lambda
one <- system.time(f1 <- block_lasso(x, y, group = group, threads = 1, lambda = lam))[["elapsed"]]
old <- options(blocklasso.chunk = 1)
each <- system.time(f2 <- block_lasso(x, y, group = group, threads = 1, lambda = lam))[["elapsed"]]
options(old)
entries <- length(x@x)
cat(sprintf("one call %.2f s, one lambda value a call %.2f s: %.1f ns per entry a call; same bits: %s\n",
            one, each, 1e9 * (each - one) / (length(lam) - 1) / entries,
            identical(f1$beta, f2$beta) && identical(f1$a0, f2$a0) &&
              identical(f1$optimality, f2$optimality)))
