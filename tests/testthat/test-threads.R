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

test_that("the thread setters take whole numbers only, and a refusal changes nothing", {
  on.exit(blocklasso_threads(0))
  blocklasso_threads(2)
  before <- blocklasso_threads()
  refused <- list(
    list(2.5, "threads must be one whole number: 0 for the default policy"),
    list(-1, "threads must be one whole number"),
    list(NA, "threads must be one whole number"),
    list(NaN, "threads must be one whole number"),
    list(Inf, "threads must be one whole number"),
    list("2", "threads must be one whole number"),
    list(c(1, 2), "threads must be one whole number"),
    list(TRUE, "threads must be one whole number"),
    list(1e10, "threads must be at most 2147483647")
  )
  for (case in refused) {
    expect_error(blocklasso_threads(case[[1]]), case[[2]], info = deparse(case[[1]]))
    expect_identical(blocklasso_threads(), before, info = deparse(case[[1]]))
  }
  # A whole number as a double or an integer is the same count.
  three <- blocklasso_threads(3L)
  expect_identical(blocklasso_threads(3), three)
  # A fit's own count: the same rule, with 0 refused (it is not a count).
  x <- matrix(rnorm(40), 20, 2)
  y <- rnorm(20)
  g <- rep(1:2, 10)
  for (case in list(list(2.5, "'threads' must be a whole number, at least 1"),
                    list(1e10, "'threads' must be a whole number, at most 2147483647"))) {
    expect_error(block_lasso(x, y, group = g, threads = case[[1]]), case[[2]])
    expect_error(cv_block_lasso(x, y, group = g, nfolds = 3, threads = case[[1]]), case[[2]])
  }
  expect_identical(blocklasso_threads(), three)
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

test_that("fit$threads is the library's count and its reason in words", {
  on.exit(blocklasso_threads(0))
  blocklasso_threads(4)
  skip_if(blocklasso_threads() < 4L, "the policy allows fewer than 4 threads here")
  set.seed(4)
  x <- matrix(rnorm(40000 * 5), ncol = 5)
  y <- rnorm(40000)
  # Each limit below the policy's 4, and the policy's own count.
  cases <- list(
    list(quote(block_lasso(x, y, group = rep(1:2, each = 20000), nlambda = 3)), 2L,
         "^one per block with rows: 2 blocks with rows"),
    list(quote(block_lasso(x, y, group = rep(1, 40000), lambda = c(10, 1), solver = "classic")),
         2L, "^one per lambda value under the classic rule: 2 lambda values"),
    list(quote(block_lasso(x[1:100, ], y[1:100], group = rep(1:2, 50), nlambda = 3)), 1L,
         "^too small to share further: 500 rows x coefficients per sweep"),
    list(quote(block_lasso(x, y, group = rep(1:16, each = 2500), nlambda = 3)), 4L,
         "^set by blocklasso_threads\\(\\)$"),
    # A lone block shares its passes over the rows: one thread per 4 of its
    # 5 columns, and all 4 of the policy's for 20 columns.
    list(quote(block_lasso(x, y, group = rep(1, 40000), nlambda = 3)), 2L,
         "^one per 4 columns of the one block with rows: 5 columns"),
    list(quote(block_lasso(cbind(x, x^2, x^3, x^4), y, group = rep(1, 40000), nlambda = 3)), 4L,
         "^set by blocklasso_threads\\(\\)$"))
  for (case in cases) {
    info <- deparse(case[[1]])
    fit <- suppressWarnings(eval(case[[1]]))
    expect_identical(fit$threads$threads, case[[2]], info = info)
    expect_identical(fit$threads$policy, 4L, info = info)
    expect_match(fit$threads$reason, case[[3]], info = info)
    if (case[[2]] < 4L)
      expect_match(fit$threads$reason,
                   "\\(the policy gives 4: set by blocklasso_threads\\(\\)\\)$", info = info)
  }
  # Every reason code of src/blocklasso.h (BLOCKLASSO_THREADS_*, 1 to 12)
  # has words of its own; a code this version does not know says so.
  reason <- getFromNamespace("thread_reason", "blocklasso")
  words <- vapply(1:12, function(code) reason(code, n = 3L, cpus = 8L, work = 500, columns = 9L),
                  "")
  expect_identical(anyDuplicated(words), 0L)
  named <- c("1" = "half of 8 CPUs", "6" = "_R_CHECK_LIMIT_CORES_", "7" = "forked child",
             "8" = "at most 64", "9" = "3 blocks with rows", "10" = "3 lambda values",
             "11" = "500 rows x coefficients", "12" = "9 columns")
  for (code in names(named)) expect_match(words[as.integer(code)], named[[code]], fixed = TRUE)
  expect_match(reason(13L), "does not know")
})
