# block_lasso() on a sparse design (a dgCMatrix with a block label per
# row) against glmnet fitted block by block on the same sparse matrix, one
# side per process, so that each process's peak resident memory is its own:
#
#   R CMD INSTALL -l /tmp/rlib .
#   for case in wide many; do for side in blocklasso glmnet; do
#     taskset -c 12-14 /usr/bin/time -v \
#       Rscript bench/r_sparse_vs_glmnet.R /tmp/rlib $side $case
#   done; done
#
# "Maximum resident set size" of /usr/bin/time -v is the peak memory; the
# script prints the time of the fit itself (block_lasso(), or glmnet's loop
# over the blocks including taking each block's rows), after the data are
# made. Cases:
#   wide  200,000 x 2,000 at 0.5% non-zero, 20 blocks of 10,000 rows
#   many  1,000 blocks of 1,000 x 500 at 1% non-zero (1,000,000 x 500)
# Both sides fit their defaults: an intercept per block, standardised
# columns, 100 lambda values; one thread (block_lasso(threads = 1); glmnet
# runs on one).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
side <- if (length(args) >= 2) args[2] else "blocklasso"
case <- if (length(args) >= 3) args[3] else "wide"
suppressPackageStartupMessages(library(Matrix))

shape <- switch(case,
                wide = list(K = 20L, rows = 10000L, q = 2000L, density = 0.005),
                many = list(K = 1000L, rows = 1000L, q = 500L, density = 0.01),
                stop("case must be 'wide' or 'many'"))
set.seed(1)
n <- shape$K * shape$rows
x <- rsparsematrix(n, shape$q, shape$density, rand.x = function(m) rnorm(m))
group <- sample(rep(seq_len(shape$K), each = shape$rows))
beta <- rnorm(shape$q) * rbinom(shape$q, 1, 0.05)
y <- drop(as.numeric(x %*% beta)) + rnorm(n)
gc()

if (side == "blocklasso") {
  suppressPackageStartupMessages(library(blocklasso))
  time <- system.time(fit <- block_lasso(x, y, group = group, threads = 1))[["elapsed"]]
  cat(sprintf("blocklasso %s: %.2f s, %d lambda values, largest gap %.2g, %d non-zero at the end\n",
              case, time, length(fit$lambda), max(fit$optimality),
              sum(fit$beta[, length(fit$lambda)] != 0)))
} else {
  suppressPackageStartupMessages(library(glmnet))
  time <- system.time({
    rows <- split(seq_len(n), group)
    fits <- lapply(rows, function(r) glmnet(x[r, , drop = FALSE], y[r]))
  })[["elapsed"]]
  cat(sprintf("glmnet %s: %.2f s, %d blocks, %d non-zero at the end, %d to %d lambda values\n",
              case, time, length(fits),
              sum(vapply(fits, function(f) sum(f$beta[, ncol(f$beta)] != 0), 0)),
              min(lengths(lapply(fits, `[[`, "lambda"))),
              max(lengths(lapply(fits, `[[`, "lambda")))))
}
