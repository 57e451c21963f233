test_that("the thread count is set, reported and reset", {
  on.exit(blocklasso_threads(0))
  # R CMD check --as-cran sets _R_CHECK_LIMIT_CORES_, which caps every
  # count at 2 (as the policy is read afresh, each case sets its own).
  saved <- Sys.getenv(c("_R_CHECK_LIMIT_CORES_", "OMP_THREAD_LIMIT"), unset = NA)
  on.exit(for (v in names(saved))
    if (is.na(saved[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(saved[v])),
    add = TRUE)
  Sys.unsetenv("OMP_THREAD_LIMIT")
  cases <- list(list(limit = NA, n = 3L, why = "3 threads: set by blocklasso_threads"),
                list(limit = "false", n = 3L, why = "3 threads: set by blocklasso_threads"),
                list(limit = "TRUE", n = 2L, why = "2 threads: limited to 2 by _R_CHECK_LIMIT_CORES_"))
  for (case in cases) {
    if (is.na(case$limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
    else Sys.setenv("_R_CHECK_LIMIT_CORES_" = case$limit)
    expect_equal(blocklasso_threads(3), case$n, info = case$limit)
    expect_message(blocklasso_threads(verbose = TRUE), case$why, info = case$limit)
  }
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

# 16 blocks of 1000 rows x 5 columns: 80000 rows x coefficients per sweep,
# enough for the library to share a fit among 4 threads (16384 each).
shared_fixture <- function() {
  set.seed(3)
  K <- 16; nk <- 1000; q <- 5
  x <- matrix(rnorm(K * nk * q), ncol = q)
  list(x = x, y = drop(x %*% c(1, -1, 0, 0, 0.5)) + rnorm(K * nk),
       g = sample(rep(seq_len(K), each = nk)))
}

test_that("block_lasso(threads =) gives the same bits on 1, 2 and 4 threads and restores the setting", {
  on.exit(blocklasso_threads(0))
  d <- shared_fixture()
  parts <- c("beta", "a0", "lambda", "dev.ratio", "optimality", "sweeps")
  for (solver in c("certified", "classic")) {
    fits <- lapply(c(1, 2, 4), function(t)
      suppressWarnings(block_lasso(d$x, d$y, group = d$g, nlambda = 20, solver = solver,
                                   threads = t)))
    # What the policy allows for each count (fewer under a cap such as
    # _R_CHECK_LIMIT_CORES_).
    allowed <- vapply(c(1, 2, 4), function(t) { blocklasso_threads(t); blocklasso_threads() }, 1L)
    blocklasso_threads(0)
    for (i in 2:3) for (part in parts)
      expect_identical(fits[[i]][[part]], fits[[1]][[part]], info = paste(solver, i, part))
    expect_identical(vapply(fits, function(f) f$threads$threads, 1L), allowed, info = solver)
  }
  if (allowed[3] == 4L)
    expect_match(capture.output(print(fits[[3]])), "Fitted on 4 threads: threads = 4 for this fit",
                 all = FALSE)
  blocklasso_threads(2)
  expect_match(block_lasso(d$x, d$y, group = d$g, nlambda = 3)$threads$reason,
               "set by blocklasso_threads")
  blocklasso_threads(0)
  # The setting before the fit comes back: the default policy, a count set
  # by blocklasso_threads(), and after an error in the fit.
  default <- blocklasso_threads()
  block_lasso(d$x, d$y, group = d$g, nlambda = 3, threads = 3)
  expect_identical(blocklasso_threads(), default)
  blocklasso_threads(2)
  expect_error(block_lasso(d$x, d$y, group = d$g, lambda = -1, threads = 3), "'lambda'")
  expect_identical(blocklasso_threads(), 2L)
  # A small fit runs on one thread and says why.
  small <- block_lasso(d$x[1:100, ], d$y[1:100], group = d$g[1:100], nlambda = 3, threads = 4)
  expect_identical(small$threads$threads, 1L)
  expect_match(small$threads$reason, "too small to share")
})

test_that("cross-validation in forked processes gives the bits of the folds in turn", {
  skip_on_os("windows")
  d <- shared_fixture()
  rows <- d$g <= 4                         # 4 blocks of 1000 x 5
  cv <- function(parallel, ...) {
    old <- options(blocklasso.cv.parallel = parallel)
    on.exit(options(old))
    set.seed(8)
    cv_block_lasso(d$x[rows, ], d$y[rows], group = d$g[rows], nlambda = 15, nfolds = 5, ...)
  }
  one <- cv(FALSE)
  for (forked in list(cv(TRUE), cv(NULL, threads = 3))) {
    for (part in c("cvm", "cvsd", "lambda.min", "lambda.1se", "foldid"))
      expect_identical(forked[[part]], one[[part]], info = part)
    expect_identical(forked$block_lasso.fit$beta, one$block_lasso.fit$beta)
  }
  expect_identical(getFromNamespace("fold_workers", "blocklasso")(
    one$block_lasso.fit, getFromNamespace("internal_foldid", "blocklasso")(
      one$block_lasso.fit, one$foldid, NULL), 1:5), min(blocklasso_threads(), 5L))
})
