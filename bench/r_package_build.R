# The package's build of the library against the CMake build, side by side
# in one R process: the same X_main_block_packed calls on the shapes of
# bench/bench_solver.cpp through each shared object, first checked to give
# identical coefficients, then timed alternately (medians of the
# repetitions); then the same for the certified path (X_path_block: 100
# lambda values from lambda_max, centred and standardised, to a gap of
# 1e-7) on the shapes of the path's benchmarks. bench/compare_builds.sh
# builds both and runs this script.
#
#   Rscript bench/r_package_build.R CMAKE_LIB PACKAGE_SO [reps] [dump.rds]
#
# With a fourth argument it also writes every fit of both builds to that
# file (a list by shape), for comparison with other builds.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) >= 2)
reps <- if (length(args) >= 3) as.integer(args[3]) else 7L

load_entry <- function(path, name) {
  dll <- dyn.load(path, local = TRUE, now = TRUE)
  getNativeSymbolInfo(name, dll)
}
builds <- list(cmake = load_entry(args[1], "X_main_block_packed"),
               package = load_entry(args[2], "X_main_block_packed"))
paths <- list(cmake = load_entry(args[1], "X_path_block"),
              package = load_entry(args[2], "X_path_block"))
lmaxs <- list(cmake = load_entry(args[1], "X_path_lambda_max"),
              package = load_entry(args[2], "X_path_lambda_max"))

# Correlated Gaussian columns within each block (correlation 0.3), a sparse
# true coefficient vector, unit noise, weights in [0.5, 1.5]; lambda a
# fraction of the smallest lambda at which every coefficient is 0.
make_problem <- function(K, rows, wid, frac, seed = 20260101) {
  set.seed(seed)
  w <- runif(K * wid, 0.5, 1.5)
  packed <- numeric(K * rows * wid)
  y <- numeric(K * rows)
  for (k in seq_len(K)) {
    common <- rnorm(rows)
    beta <- ifelse((seq_len(wid) - 1) %% 3 == 0, rnorm(wid), 0)
    X <- sqrt(0.7) * matrix(rnorm(rows * wid), rows) + sqrt(0.3) * common
    y[(k - 1) * rows + seq_len(rows)] <- drop(X %*% beta) + rnorm(rows)
    packed[(k - 1) * rows * wid + seq_len(rows * wid)] <- X
  }
  lmax <- 0
  for (k in seq_len(K)) {
    X <- matrix(packed[(k - 1) * rows * wid + seq_len(rows * wid)], rows)
    yk <- y[(k - 1) * rows + seq_len(rows)]
    lmax <- max(lmax, abs(crossprod(X, yk)) / w[(k - 1) * wid + seq_len(wid)])
  }
  list(y = y, packed = packed, n_vec = rep(as.integer(rows), K), n = as.integer(K * rows),
       p = as.integer(K * wid), K = as.integer(K), lambda = frac * lmax, w = w)
}

fit <- function(sym, pr) {
  .C(sym, pr$y, pr$packed, pr$n_vec, pr$n, pr$p, pr$K, pr$lambda, pr$w,
     result = double(pr$p))$result
}

# The certified path at pr$path (100 values from lambda_max down), every
# output of the call.
fit_path <- function(sym, pr) {
  L <- length(pr$path)
  r <- .C(sym, pr$y, pr$packed, pr$n_vec, pr$n, pr$p, pr$K, pr$w, as.integer(L), pr$path,
          1L, 1L, 1L, 1e-7, 100000L, state = double(pr$p), 0, beta = double(pr$p * L),
          a0 = double(pr$K * L), gap = double(pr$K * L), sweeps = integer(pr$K * L))
  r[c("state", "beta", "a0", "gap", "sweeps")]
}

path_of <- function(pr, ratio) {
  lmax <- .C(lmaxs$cmake, pr$y, pr$packed, pr$n_vec, pr$n, pr$p, pr$K, pr$w, 1L, 1L,
             result = double(1))$result
  pr$path <- exp(seq(log(lmax), log(lmax * ratio), length.out = 100))
  pr
}

# Seconds per call: enough calls for about 0.2 s.
time_per_call <- function(sym, pr, calls, f = fit) {
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(calls)) f(sym, pr)
  (proc.time()[["elapsed"]] - t0) / calls
}

shapes <- list(
  many_small_100x400x10 = c(100, 400, 10, 0.05),
  few_big_4x10000x50 = c(4, 10000, 50, 0.05),
  one_block_20000x100 = c(1, 20000, 100, 0.05),
  sparse_4x10000x50 = c(4, 10000, 50, 0.6),
  tiny_2x5x2 = c(2, 5, 2, 0.05),
  packed_1000x50x5 = c(1000, 50, 5, 0.05))

fmt <- function(s) if (s < 1e-3) sprintf("%.2f us", s * 1e6) else sprintf("%.2f ms", s * 1e3)
dump <- list()
cat(sprintf("%-24s %12s %12s %8s\n", "shape", "CMake", "package", "ratio"))
for (name in names(shapes)) {
  s <- shapes[[name]]
  pr <- make_problem(s[1], s[2], s[3], s[4])
  fits <- lapply(builds, fit, pr = pr)
  if (!identical(fits$cmake, fits$package)) stop(name, ": the two builds give different bits")
  dump[[name]] <- fits
  once <- time_per_call(builds$cmake, pr, 1L)
  calls <- max(1L, as.integer(0.2 / max(once, 1e-7)))
  times <- sapply(seq_len(reps), function(r)
    c(time_per_call(builds$cmake, pr, calls), time_per_call(builds$package, pr, calls)))
  med <- apply(times, 1, median)
  cat(sprintf("%-24s %12s %12s %7.2fx\n", name, fmt(med[1]), fmt(med[2]), med[2] / med[1]))
}
cat("identical coefficients from both builds on every shape\n\n")

# The path: blocks x rows x columns, and the path's last lambda as a
# fraction of lambda_max (glmnet's default: 1e-4 where a block has more
# rows than columns, else 0.01).
path_shapes <- list(
  path_1x600x600 = c(1, 600, 600, 0.01),
  path_10x500x500 = c(10, 500, 500, 0.01),
  path_1x100x1000 = c(1, 100, 1000, 0.01),
  path_1x2000x600 = c(1, 2000, 600, 1e-4),
  path_1x100000x50 = c(1, 100000, 50, 1e-4),
  path_10x20000x50 = c(10, 20000, 50, 1e-4),
  path_10x2000x20 = c(10, 2000, 20, 1e-4),
  path_2000x200x10 = c(2000, 200, 10, 1e-4),
  path_1000x50x5 = c(1000, 50, 5, 1e-4))
cat(sprintf("%-24s %12s %12s %8s\n", "path shape", "CMake", "package", "ratio"))
for (name in names(path_shapes)) {
  s <- path_shapes[[name]]
  pr <- path_of(make_problem(s[1], s[2], s[3], 1), s[4])
  fits <- lapply(paths, fit_path, pr = pr)
  if (!identical(fits$cmake, fits$package)) stop(name, ": the two builds give different bits")
  dump[[name]] <- fits
  once <- time_per_call(paths$cmake, pr, 1L, fit_path)
  calls <- max(1L, as.integer(0.2 / max(once, 1e-7)))
  times <- sapply(seq_len(reps), function(r)
    c(time_per_call(paths$cmake, pr, calls, fit_path),
      time_per_call(paths$package, pr, calls, fit_path)))
  med <- apply(times, 1, median)
  cat(sprintf("%-24s %12s %12s %7.2fx\n", name, fmt(med[1]), fmt(med[2]), med[2] / med[1]))
}
if (length(args) >= 4) saveRDS(dump, args[4])
cat("identical paths from both builds on every shape\n")
