# The optimality report: the library's relative duality gap per fit and
# block, what the certified rule does with it, and the warnings.

# The optimum of one block from glmnet with a tight threshold (no
# intercept, raw columns): our objective divided by n_k is glmnet's with
# lambda' = lambda sum(w) / (n_k q).
glmnet_optimum <- function(X, y, lambda, w) {
  g <- glmnet::glmnet(X, y, lambda = lambda * sum(w) / (nrow(X) * ncol(X)), penalty.factor = w,
                      intercept = FALSE, standardize = FALSE, thresh = 1e-20, maxit = 1e7)
  objective(X, y, as.numeric(as.matrix(g$beta)), lambda, w)
}

test_that("the gap of a classic fit bounds its excess objective", {
  skip_if_not_installed("glmnet")
  for (centre in c(FALSE, TRUE)) {
    d <- iris_blocks(centre)
    w <- rep(c(1, 0.5, 2), 3)
    lam <- c(30, 10, 1, 0.1)
    fit <- suppressWarnings(block_lasso(d$x, d$y, lambda = lam, penalty.factor = w,
                                        solver = "classic", intercept = FALSE,
                                        standardize = FALSE))
    excess <- sapply(1:3, function(k) sapply(seq_along(lam), function(i) {
      rows <- (k - 1) * 3 + 1:3
      P <- objective(d$x[[k]], d$y[[k]], fit$beta[rows, i], lam[i], w[rows])
      (P - min(P, glmnet_optimum(d$x[[k]], d$y[[k]], lam[i], w[rows]))) / P
    }))
    expect_true(all(fit$optimality >= excess - 1e-9), info = paste("centre", centre))
    if (!centre) expect_gt(max(excess), 0.1)  # raw data: the classic fit really is far off
  }
})

test_that("certified fits reach thresh everywhere, silently, on raw data too", {
  d <- iris_blocks(centre = FALSE)
  for (args in list(list(intercept = FALSE, standardize = FALSE), list(), list(thresh = 1e-10))) {
    fit <- expect_silent(do.call(block_lasso, c(list(d$x, d$y), args)))
    expect_true(all(fit$optimality <= fit$thresh), info = deparse(args))
    expect_true(all(fit$sweeps <= fit$maxit))
    expect_identical(dim(fit$optimality), c(100L, 3L))
  }
})

test_that("a certified fit that runs out of sweeps warns, naming the lambda values and blocks", {
  d <- iris_blocks(centre = FALSE)
  lam <- c(10, 1, 0.1)
  expect_warning(fit <- block_lasso(d$x, d$y, lambda = lam, intercept = FALSE,
                                    standardize = FALSE, maxit = 1),
                 "reached maxit = 1 sweeps before .* thresh = 1e-07 at lambda = ")
  bad <- fit$optimality > fit$thresh
  expect_true(any(bad))
  expect_true(all(fit$sweeps[bad] == 1L))
  # The message names exactly the blocks above thresh at each lambda shown.
  msg <- tryCatch(block_lasso(d$x, d$y, lambda = lam, intercept = FALSE, standardize = FALSE,
                              maxit = 1), warning = conditionMessage)
  for (i in which(rowSums(bad) > 0)) {
    named <- paste(colnames(bad)[bad[i, ]], collapse = ", ")
    expect_match(msg, paste0(format(signif(lam[i], 4)), " (", named, ")"), fixed = TRUE)
  }
  # A long list is cut short.
  expect_warning(block_lasso(d$x, d$y, intercept = FALSE, standardize = FALSE, maxit = 1),
                 "and [0-9]+ more lambda values")
})

test_that("the classic rule on raw data warns and points to the certified rule", {
  d <- iris_blocks(centre = FALSE)
  expect_warning(block_lasso(d$x, d$y, lambda = c(10, 1), solver = "classic",
                             intercept = FALSE, standardize = FALSE),
                 "classic rule stops short .* at lambda = .*solver = \"certified\"")
  # The classic rule reports no sweep count.
  fit <- suppressWarnings(block_lasso(d$x, d$y, lambda = c(10, 1), solver = "classic"))
  expect_identical(fit$sweeps, matrix(0L, 2, 3, dimnames = dimnames(fit$optimality)))
})

test_that("an exact fit has a gap at rounding level", {
  # One column per block: one coordinate step is the exact minimiser.
  x <- list(matrix(c(1, 2, 3), 3), matrix(c(-1, 0.5), 2))
  y <- list(c(2, 1, 4), c(1, 1))
  fit <- block_lasso(x, y, lambda = c(3, 1, 0.2, 0), intercept = FALSE, standardize = FALSE)
  expect_true(all(fit$optimality < 1e-14))
  # All coefficients zero at a lambda above the start: the gap is exactly 0.
  expect_identical(block_lasso(x, y, lambda = 100)$optimality,
                   matrix(0, 1, 2, dimnames = list("s0", c("block1", "block2"))))
})

test_that("a response on a tiny scale is still fitted to the relative gap", {
  # The classic rule is absolute and stops long before the optimum; the
  # certified rule is relative.
  d <- iris_blocks(centre = TRUE)
  small <- lapply(d$y, function(v) v / 1000)
  expect_warning(classic <- block_lasso(d$x, small, lambda = 1e-5, solver = "classic",
                                        intercept = FALSE, standardize = FALSE), "stops short")
  expect_gt(max(classic$optimality), 1e-3)
  certified <- expect_silent(block_lasso(d$x, small, lambda = 1e-5, intercept = FALSE,
                                         standardize = FALSE))
  expect_true(all(certified$optimality <= 1e-7))
})

test_that("coefficients that overflow give a NaN gap and a warning", {
  # block_lasso()'s own warning, and the library's line as an R warning.
  expect_warning(
    expect_warning(fit <- block_lasso(matrix(1e200, 2, 1), c(1e200, 1e200), blocks = 2,
                                      lambda = 1, intercept = FALSE, standardize = FALSE),
                   "not finite"),
    "^blocklasso_path: the fit of a block overflowed")
  expect_true(is.nan(fit$optimality[1, 1]))
})
