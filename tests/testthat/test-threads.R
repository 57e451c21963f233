test_that("the thread count is set, reported and reset", {
  on.exit(blocklasso_threads(0))
  expect_equal(blocklasso_threads(3), 3L)
  expect_message(blocklasso_threads(verbose = TRUE), "3 threads: set by blocklasso_threads")
  blocklasso_threads(0)
  expect_gte(blocklasso_threads(), 1L)
  expect_error(blocklasso_threads(-1), "threads must be")
})

test_that("fits are identical on any number of threads and in forked children", {
  on.exit(blocklasso_threads(0))
  set.seed(1)
  K <- 16; nk <- 2500; q <- 3
  g <- rep(seq_len(K), each = nk)
  x <- matrix(rnorm(K * nk * q), ncol = q)
  y <- rnorm(K * nk) + x[, 1]
  w <- rep(1, K * q)
  n_vec <- rep(nk, K)
  packed <- unlist(lapply(seq_len(K), function(k) x[g == k, ]))
  fit <- function() {
    .C("X_main_block_packed", y, packed, as.integer(n_vec), length(y), as.integer(K * q),
       as.integer(K), 20, w, result = double(K * q), PACKAGE = "blocklasso")$result
  }
  blocklasso_threads(1)
  one <- fit()
  blocklasso_threads(4)
  expect_identical(fit(), one)
  if (.Platform$OS.type == "unix") {
    kids <- parallel::mclapply(1:2, function(i) list(n = blocklasso_threads(), fit = fit()),
                               mc.cores = 2)
    for (kid in kids) {
      expect_equal(kid$n, 1L)
      expect_identical(kid$fit, one)
    }
  }
})
