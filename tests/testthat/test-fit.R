test_that("the worked examples give the entry's numbers", {
  X <- matrix(c(2, 7, 7, 5, 1, 3), 3, 2)
  fit <- block_lasso(X, c(4, 1, 2), blocks = c(1, 2), lambda = c(10, 1),
                     penalty.factor = c(1, 2))
  expect_identical(unname(coef(fit)), cbind(c(0, 0), c(1.75, 0.5)))
  expect_identical(unname(coef(block_lasso(matrix(1, 2, 1), c(1, 2), 2, 0.5))), matrix(1.25))
})

test_that("coefficients are bit for bit those of the entry, in both forms", {
  for (seed in 1:4) {
    d <- random_blocks(seed, K = c(1, 3, 5, 2)[seed], q = c(3, 4, 2, 6)[seed])
    w <- rep(c(1, 0.5, 2), length.out = d$K * d$q)
    w[2] <- 0
    by_matrix <- suppressWarnings(block_lasso(d$full, d$y_all, blocks = d$sizes, penalty.factor = w))
    by_list <- suppressWarnings(block_lasso(d$x, d$y, penalty.factor = w, lambda = by_matrix$lambda))
    for (i in seq_along(by_matrix$lambda)) {
      want <- native(d$full, d$y_all, d$sizes, by_matrix$lambda[i], w)
      expect_identical(unname(coef(by_matrix)[, i]), want)
      expect_identical(unname(coef(by_list)[, i]), want)
    }
  }
})

test_that("the list form takes integer and named matrices as their values", {
  d <- random_blocks(8, K = 3, q = 2)
  xi <- lapply(d$x, function(m) {
    m <- round(10 * m)
    storage.mode(m) <- "integer"
    m
  })
  named <- lapply(xi, function(m) {
    dimnames(m) <- list(NULL, c("a", "b"))
    m
  })
  fit <- function(x) unname(coef(suppressWarnings(block_lasso(x, d$y, lambda = c(3, 1)))))
  plain <- fit(lapply(xi, function(m) m + 0))
  expect_identical(fit(xi), plain)
  expect_identical(fit(named), plain)
  expect_identical(storage.mode(xi[[1]]), "integer")  # the caller's data is left alone
})

test_that("the list form never builds the n x p design", {
  # 2000 blocks of 10 rows x 5: under 1 MB of data, 1.6 GB as a full matrix.
  set.seed(9)
  K <- 2000L
  x <- replicate(K, matrix(rnorm(50), 10, 5), simplify = FALSE)
  y <- replicate(K, rnorm(10), simplify = FALSE)
  gc(reset = TRUE)
  fit <- suppressWarnings(block_lasso(x, y, lambda = 1))
  g <- gc()
  peak_mb <- g["Vcells", which(colnames(g) == "max used") + 1L]
  expect_lt(peak_mb, 200)
  expect_identical(dim(coef(fit)), c(10000L, 1L))
  expect_true(all(is.finite(coef(fit))))
})

test_that("rows after the last block are not used", {
  d <- random_blocks(5)
  extra <- rbind(d$full, matrix(1e6, 2, ncol(d$full)))
  a <- block_lasso(d$full, d$y_all, blocks = d$sizes, lambda = c(2, 0.5))
  b <- block_lasso(extra, c(d$y_all, -1e6, 1e6), blocks = d$sizes, lambda = c(2, 0.5))
  expect_identical(coef(a), coef(b))
})

test_that("an empty block and a column that is zero over its rows get 0", {
  d <- random_blocks(6, K = 3, q = 2, sizes = c(10, 0, 12))
  d$x[[3]][, 2] <- 0
  fit <- expect_silent(block_lasso(d$x, d$y, lambda = 0.1))
  b <- coef(fit)[, 1]
  expect_identical(unname(b[3:4]), c(0, 0))
  expect_identical(unname(b[6]), 0)
  expect_true(all(is.finite(b)))
  expect_identical(fit$optimality[1, 2], 0)
})

test_that("the default path starts where every penalised coefficient is 0", {
  for (seed in 1:5) {
    d <- random_blocks(10 + seed)
    w <- runif(d$K * d$q, 0.2, 2)
    # (Small random blocks can stop short of the optimum at small lambda;
    # that report is tested elsewhere.)
    fit <- suppressWarnings(block_lasso(d$x, d$y, penalty.factor = w))
    lam <- fit$lambda
    expect_length(lam, 50)
    expect_true(all(diff(lam) < 0))
    expect_equal(lam[1] / lam[50], 1000)
    expect_true(all(coef(fit)[, 1] == 0))
    # Just below the first value some coefficient moves.
    below <- block_lasso(d$x, d$y, penalty.factor = w, lambda = lam[1] * (1 - 1e-9))
    expect_true(any(coef(below) != 0))
  }
})

test_that("unpenalised coefficients leave the path to the penalised ones", {
  d <- random_blocks(21, K = 2, q = 3)
  w <- c(0, 1, 1, 1, 1, 0)
  fit <- block_lasso(d$x, d$y, penalty.factor = w)
  expect_true(all(coef(fit)[w > 0, 1] == 0))
  expect_true(all(coef(fit)[w == 0, 1] != 0))
  # With nothing penalised the default is one fit at lambda = 0: least squares.
  ls <- block_lasso(d$x[1], d$y[1], penalty.factor = c(0, 0, 0))
  expect_identical(ls$lambda, 0)
  # (The sweeps stop once the squared changes sum to at most 1e-4.)
  expect_equal(unname(coef(ls)[, 1]), unname(qr.coef(qr(d$x[[1]]), d$y[[1]])),
               tolerance = 1e-2)
})

test_that("names say block and column", {
  d <- random_blocks(31, K = 2, q = 2)
  names(d$x) <- c("north", "south")
  d$x <- lapply(d$x, function(m) { colnames(m) <- c("age", "dose"); m })
  fit <- block_lasso(d$x, d$y, lambda = 1)
  expect_identical(rownames(coef(fit)), c("north:age", "north:dose", "south:age", "south:dose"))
  expect_identical(names(fit$blocks), c("north", "south"))
  expect_identical(colnames(fit$optimality), c("north", "south"))

  m <- block_lasso(d$full, d$y_all, blocks = d$sizes, lambda = c(2, 1))
  expect_identical(rownames(coef(m)), c("block1:x1", "block1:x2", "block2:x1", "block2:x2"))
  expect_identical(colnames(coef(m)), c("s1", "s2"))
  expect_identical(m$call[[1]], quote(block_lasso))
  expect_identical(unname(m$penalty.factor), rep(1, 4))
})

test_that("every coefficient carries its own block's column name", {
  # Blocks that name their columns differently, in an order that a name
  # taken from the wrong block or position would give away.
  d <- random_blocks(32, K = 3, q = 2)
  x <- list(north = d$x[[1]], south = d$x[[2]], east = d$x[[3]])
  colnames(x$north) <- c("age", "dose")
  colnames(x$south) <- c("dose", "age")
  colnames(x$east) <- c("height", "weight")
  fit <- block_lasso(x, d$y, lambda = 1)
  expect_identical(rownames(coef(fit)),
                   c("north:age", "north:dose", "south:dose", "south:age",
                     "east:height", "east:weight"))
})
