# block_lasso() on the library's threads against glmnet fitted block by
# block through parallel::mclapply on as many cores: K blocks of N x q
# (500 x 20 by default), the default path of block_lasso() (100 lambda
# values), glmnet at the same lambda values block by block, mapped to its
# scale: block_lasso minimises 1/2 ||r||^2 + lambda sum_j w_j |b_j| per
# block, glmnet 1/(2 n_k) ||r||^2 + lambda_g sum_j w_j' |b_j| with the
# weights rescaled to add up to q, so lambda_g = lambda * sum(w) / (n_k q)
# (lambda / n_k with unit weights). Intercept and standardize TRUE for both,
# each at its default thresh. glmnet's own default path (100 values per
# block, chosen per block) is timed as well. The data are handed to
# block_lasso() as a matrix with a grouping vector (its time includes
# sorting and packing them) and to glmnet already split into blocks.
#
#   Rscript bench/r_threads_vs_mclapply.R [threads] [repetitions] [library path]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
if (length(args) >= 3) .libPaths(c(args[3], .libPaths()))
suppressPackageStartupMessages({
  library(blocklasso)
  library(glmnet)
  library(parallel)
})

synthetic <- function(K, N, q, seed) {
  set.seed(seed)
  x <- matrix(rnorm(K * N * q), K * N, q)
  common <- rnorm(K * N)
  x <- sqrt(0.7) * x + sqrt(0.3) * common + 2
  g <- rep(seq_len(K), each = N)
  beta <- matrix(rnorm(K * q) * rbinom(K * q, 1, 0.6), q, K)
  y <- rowSums(x * t(beta)[g, ]) + rnorm(K * N) + 1
  list(x = x, y = y, g = g, blocks = lapply(split(seq_len(K * N), g), function(r)
    list(x = x[r, ], y = y[r])))
}

median_time <- function(f) median(replicate(reps, system.time(f())[["elapsed"]]))

glmnet_blocks <- function(blocks, lambda, cores) {
  fit_one <- function(b) {
    if (is.null(lambda)) glmnet(b$x, b$y)
    else glmnet(b$x, b$y, lambda = lambda / nrow(b$x))   # unit weights: sum(w) / q = 1
  }
  if (cores > 1) mclapply(blocks, fit_one, mc.cores = cores) else lapply(blocks, fit_one)
}

cat(sprintf("%s\nthreads/cores %d, %d repetitions (median), glmnet %s, R %s, %d CPUs\n",
            paste(system("uptime", intern = TRUE), collapse = ""), threads, reps,
            packageVersion("glmnet"), getRversion(), parallel::detectCores()))
cat(sprintf("%-18s %11s %11s %11s %11s %8s %8s\n", "problem", "ours 1 thr", "ours", "glmnet",
            "glmnet own", "ratio", "max|db|"))
for (K in c(100L, 1000L)) {
  d <- synthetic(K, 500L, 20L, K)
  fit <- NULL
  t1 <- median_time(function() fit <<- block_lasso(d$x, d$y, group = d$g, threads = 1))
  tT <- median_time(function() fit <<- block_lasso(d$x, d$y, group = d$g, threads = threads))
  g <- NULL
  tg <- median_time(function() g <<- glmnet_blocks(d$blocks, fit$lambda, threads))
  tg_own <- median_time(function() glmnet_blocks(d$blocks, NULL, threads))
  # How far apart the two are at the same lambda (glmnet to its own thresh).
  gb <- do.call(rbind, lapply(g, function(m) as.matrix(m$beta)))
  diff <- max(abs(gb - unname(fit$beta)))
  cat(sprintf("%-18s %10.3fs %10.3fs %10.3fs %10.3fs %7.2fx %8.1e\n",
              sprintf("%d x (500 x 20)", K), t1, tT, tg, tg_own, tg / tT, diff))
  cat(sprintf("%-18s ours ran on %d threads: %s\n", "", fit$threads$threads, fit$threads$reason))
}
