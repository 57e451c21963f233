# cv_block_lasso(): the folds in turn against the folds in forked processes
# (options(blocklasso.cv.parallel)), on the same number of threads, for
# problems whose fold fits are too small for the library's threads and one
# whose fold fits are large. Checks that both ways give the same bits.
#
#   Rscript bench/r_cv_parallel.R [threads] [repetitions] [library path]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
if (length(args) >= 3) .libPaths(c(args[3], .libPaths()))
library(blocklasso)

synthetic <- function(K, N, q, seed) {
  set.seed(seed)
  x <- matrix(rnorm(K * N * q), K * N, q) + 1
  g <- rep(seq_len(K), each = N)
  y <- rowSums(x[, 1:min(3, q), drop = FALSE]) + rnorm(K * N)
  list(x = x, y = y, g = g)
}

run <- function(d, parallel) {
  old <- options(blocklasso.cv.parallel = parallel)
  on.exit(options(old))
  set.seed(1)
  cv_block_lasso(d$x, d$y, group = d$g, nfolds = 10, threads = threads)
}

cat(sprintf("cv_block_lasso, 10 folds, default path, %d threads, %d repetitions (median)\n",
            threads, reps))
cat(sprintf("%-22s %10s %10s %10s %7s\n", "problem", "in turn", "forked", "auto", "ratio"))
for (shape in list(c(100, 20, 5), c(200, 50, 5), c(1000, 20, 5), c(1000, 500, 20))) {
  d <- synthetic(shape[1], shape[2], shape[3], 7)
  time <- function(parallel) {
    out <- NULL
    t <- median(replicate(reps, system.time(out <<- run(d, parallel))[["elapsed"]]))
    list(t = t, fit = out)
  }
  seq <- time(FALSE)
  par <- time(TRUE)
  auto <- time(NULL)
  stopifnot(identical(seq$fit$cvm, par$fit$cvm), identical(seq$fit$cvsd, par$fit$cvsd),
            identical(seq$fit$cvm, auto$fit$cvm))
  cat(sprintf("%-22s %9.3fs %9.3fs %9.3fs %6.2fx\n",
              sprintf("%d x (%d x %d)", shape[1], shape[2], shape[3]), seq$t, par$t, auto$t,
              seq$t / par$t))
}
