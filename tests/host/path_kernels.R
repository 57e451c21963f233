# The two builds of the library, with the 4-wide kernels (chosen at run time
# where the processor has AVX2) and with the portable ones (forced at run
# time through blocklasso_set_kernels), give the
# certified path and lambda_max bit for bit alike: every row and column
# count around the kernels' block edges (2 and 4 rows of the Gram matrix, 8
# columns, chunks of 64 rows), raw and with intercept and standardisation.
#
# Usage: Rscript path_kernels.R <libblocklasso.so> <libblocklasso_portable.so>
args <- commandArgs(trailingOnly = TRUE)
libs <- vapply(args[1:2], function(f) {
  dyn.load(f)
  sub("\\.so$", "", basename(f))
}, "")
invisible(.C("blocklasso_set_kernels", 0L, PACKAGE = libs[2]))
stopifnot(.C("blocklasso_get_kernels", w = -1L, PACKAGE = libs[2])$w == 0L)

fit <- function(lib, d, intercept, standardize) {
  lm <- .C("X_path_lambda_max", d$y, d$X, d$n_vec, d$n, d$p, d$K, d$w,
           as.integer(intercept), as.integer(standardize), r = double(1), PACKAGE = lib)$r
  L <- 20L
  lambda <- lm * 1e-3^(seq(0, 1, length.out = L))
  r <- .C("X_path_block", d$y, d$X, d$n_vec, d$n, d$p, d$K, d$w, L, lambda,
          as.integer(intercept), as.integer(standardize), 1L, 1e-9, 100000L,
          state = double(d$p), 0, beta = double(d$p * L), a0 = double(d$K * L),
          gap = double(d$K * L), sweeps = integer(d$K * L), PACKAGE = lib)
  list(lm = lm, state = r$state, beta = r$beta, a0 = r$a0, gap = r$gap, sweeps = r$sweeps)
}

set.seed(11)
failed <- 0L
for (q in c(1L, 2L, 3L, 4L, 5L, 7L, 8L, 9L, 15L, 16L, 17L, 31L, 50L)) {
  for (N in c(q, 63L, 64L, 65L, 300L)) {
    if (N < q) next
    K <- 2L
    X <- matrix(rnorm(K * N * q), K * N, q) + 3
    y <- drop(X %*% rnorm(q)) + rnorm(K * N)
    d <- list(y = y, n_vec = rep(N, K), n = as.integer(K * N), p = as.integer(K * q),
              K = K, w = c(rep(1, q), c(0, rep(1, q - 1))))
    d$X <- unlist(lapply(seq_len(K), function(k) as.double(X[(k - 1) * N + seq_len(N), ])))
    for (mode in 0:1) {
      a <- fit(libs[1], d, mode, mode)
      b <- fit(libs[2], d, mode, mode)
      if (!identical(a, b)) {
        failed <- failed + 1L
        cat(sprintf("q = %d, N = %d, mode %d: the builds differ\n", q, N, mode))
      }
    }
  }
}
if (failed > 0L) quit(status = 1)
cat("both builds agree bit for bit\n")
