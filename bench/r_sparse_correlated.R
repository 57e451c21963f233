# block_lasso() on a sparse design whose columns come in triples of
# strongly correlated columns on one pattern of rows (B, B + 0.3 N,
# B - 0.2 N, with B and N sparse N(0,1) at 2%), where coordinate descent
# crawls: 20 blocks of 1,000 rows and 750 columns by default, one thread,
# the defaults of block_lasso() (intercept, standardised columns, 100
# lambda values to a gap of 1e-7). Prints the time of the fit, the largest
# gap, the non-zero coefficients at the last lambda and the sweeps per
# lambda and block.
#
#   R CMD INSTALL -l /tmp/rlib .
#   BLOCKLASSO_NUM_THREADS=1 taskset -c 14 Rscript bench/r_sparse_correlated.R /tmp/rlib
#
# Environment: KB (blocks), ROWS (rows per block), H (columns per third).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages({
  library(Matrix)
  library(blocklasso)
})
K <- as.integer(Sys.getenv("KB", "20"))
rows <- as.integer(Sys.getenv("ROWS", "1000"))
h <- as.integer(Sys.getenv("H", "250"))
set.seed(2)
n <- K * rows
B <- rsparsematrix(n, h, 0.02, rand.x = function(m) rnorm(m))
N <- B
N@x <- rnorm(length(N@x))
x <- cbind(B, B + 0.3 * N, B - 0.2 * N)
group <- sample(rep(seq_len(K), each = rows))
beta <- rnorm(ncol(x)) * rbinom(ncol(x), 1, 0.05)
y <- drop(as.numeric(x %*% beta)) + rnorm(n)
time <- system.time(fit <- block_lasso(x, y, group = group, threads = 1))[["elapsed"]]
cat(sprintf("correlated triples: %.2f s, largest gap %.2g, %d non-zero at the end, %.1f sweeps a lambda and block\n",
            time, max(fit$optimality), sum(fit$beta[, length(fit$lambda)] != 0),
            sum(fit$sweeps) / (K * length(fit$lambda))))
