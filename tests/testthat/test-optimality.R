# The optimality report: a relative duality gap per fit and block, checked
# against the optimum that glmnet reaches with a tight threshold.

glmnet_optimum <- function(X, y, lambda, w) {
  # Our objective divided by n_k is glmnet's with lambda' = lambda sum(w) / (n_k q)
  # and penalty.factor = w (glmnet rescales the factors to sum to q).
  q <- ncol(X)
  g <- glmnet::glmnet(X, y, lambda = lambda * sum(w) / (nrow(X) * q), penalty.factor = w,
                      intercept = FALSE, standardize = FALSE, thresh = 1e-20, maxit = 1e7)
  objective(X, y, as.numeric(as.matrix(g$beta)), lambda, w)
}

# (P - P*) / P for every fit and block, P* from glmnet.
true_excess <- function(fit, x, y) {
  q <- nrow(coef(fit)) / length(x)
  sapply(seq_along(x), function(k) {
    rows <- (k - 1) * q + seq_len(q)
    sapply(seq_along(fit$lambda), function(i) {
      w <- fit$penalty.factor[rows]
      b <- coef(fit)[rows, i]
      P <- objective(x[[k]], y[[k]], b, fit$lambda[i], w)
      best <- min(P, glmnet_optimum(x[[k]], y[[k]], fit$lambda[i], w))
      (P - best) / P
    })
  })
}

test_that("the gap bounds the excess objective and is close to it", {
  skip_if_not_installed("glmnet")
  for (centre in c(FALSE, TRUE)) {
    d <- iris_blocks(centre)
    fit <- suppressWarnings(block_lasso(d$x, d$y, lambda = c(30, 10, 1, 0.1),
                                        penalty.factor = rep(c(1, 0.5, 2), 3)))
    excess <- true_excess(fit, d$x, d$y)
    gap <- fit$optimality
    expect_true(all(gap >= excess - 1e-9), info = paste("centre", centre))
    expect_true(all(gap <= 2 * excess + 1e-6), info = paste("centre", centre))
    if (centre) expect_true(all(gap < fit$tolerance))
    else expect_gt(max(excess), 0.1)  # raw data: the fit really is far off
  }
})

test_that("the gap stays a tight bound when columns are linearly dependent", {
  skip_if_not_installed("glmnet")
  # Duplicated columns: the Gram matrix of the non-zero coefficients is
  # singular, and a duplicate of an unpenalised column has conflicting
  # targets. The last fit runs out of sweeps.
  set.seed(3)
  a <- rnorm(40); b <- rnorm(40); c <- rnorm(40)
  X <- cbind(a, a, b, b, c)
  y <- 2 * a - b + 0.5 * c + rnorm(40, sd = 0.3)
  for (w in list(c(1, 1, 1, 1, 1), c(0, 1, 1, 0, 1), c(0, 0, 1, 1, 0))) {
    fit <- suppressWarnings(block_lasso(list(X), list(y), lambda = c(20, 5, 1, 0.1),
                                        penalty.factor = w))
    excess <- true_excess(fit, list(X), list(y))
    expect_true(all(fit$optimality >= excess - 1e-9), info = deparse(w))
    expect_true(all(fit$optimality <= 2 * excess + 1e-6), info = deparse(w))
  }
})

test_that("raw data warns, naming the lambda values and blocks", {
  d <- iris_blocks(centre = FALSE)
  expect_warning(block_lasso(d$x, d$y, lambda = c(10, 1)),
                 "lambda = 10 \\(versicolor, virginica\\); 1 \\(setosa, versicolor, virginica\\)")
  expect_warning(block_lasso(d$x, d$y, lambda = c(10, 1)), "centre y and the columns of x")
  # A long list is cut short.
  expect_warning(block_lasso(d$x, d$y), "and [0-9]+ more lambda values")
})

test_that("centred data reaches the optimum over the whole default path, silently", {
  d <- iris_blocks(centre = TRUE)
  fit <- expect_silent(block_lasso(d$x, d$y))
  expect_true(all(fit$optimality < fit$tolerance))
  expect_identical(dim(fit$optimality), c(50L, 3L))
})

test_that("an exact fit has a gap at rounding level", {
  # One column per block: one coordinate step is the exact minimiser.
  x <- list(matrix(c(1, 2, 3), 3), matrix(c(-1, 0.5), 2))
  y <- list(c(2, 1, 4), c(1, 1))
  fit <- block_lasso(x, y, lambda = c(3, 1, 0.2, 0))
  expect_true(all(fit$optimality < 1e-14))
  # All coefficients zero at a lambda above the start: the gap is exactly 0.
  expect_identical(block_lasso(x, y, lambda = 100)$optimality, matrix(0, 1, 2,
                   dimnames = list("s1", c("block1", "block2"))))
})

test_that("a response on a tiny scale stops the solver early, and that is reported", {
  # The stopping rule is absolute: with y a thousand times smaller every
  # change is a thousand times smaller and the sweeps end long before the
  # optimum.
  d <- iris_blocks(centre = TRUE)
  small <- lapply(d$y, function(v) v / 1000)
  expect_warning(fit <- block_lasso(d$x, small, lambda = 1e-5), "stops short")
  expect_gt(max(fit$optimality), 1e-3)
})

test_that("coefficients that overflow give a NaN gap and a warning", {
  expect_warning(fit <- block_lasso(matrix(1e200, 2, 1), c(1e200, 1e200), 2, 1),
                 "not finite")
  expect_true(is.nan(fit$optimality[1, 1]))
})
