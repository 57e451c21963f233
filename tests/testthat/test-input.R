# Every bad input is refused in R, with the argument named, before the
# library is reached.

X <- matrix(c(2, 7, 7, 5, 1, 3), 3, 2)
y <- c(4, 1, 2)
xl <- list(matrix(1:4 + 0, 2, 2), matrix(c(1, 3, 2, 5, 4, 1), 3, 2))
yl <- list(c(1, 2), c(3, 1, 2))

test_that("bad matrix-form input gets a clear error naming the argument", {
  with_na <- X; with_na[2, 1] <- NA
  with_inf <- X; with_inf[1, 2] <- Inf
  cases <- list(
    list(quote(block_lasso("a", y, 3)), "'x' must be a numeric matrix"),
    list(quote(block_lasso(as.data.frame(X), y, c(1, 2))), "'x' must be a numeric matrix"),
    list(quote(block_lasso(X > 2, y, c(1, 2))), "'x' must be a numeric matrix"),
    list(quote(block_lasso(c(1, 2, 3), y, 3)), "'x' must be a numeric matrix"),
    list(quote(block_lasso(X[0, ], y[0], 0)), "'x' is empty"),
    list(quote(block_lasso(X[, 0], y, 3)), "'x' is empty"),
    list(quote(block_lasso(with_na, y, c(1, 2))), "'x' must not contain NA"),
    list(quote(block_lasso(with_inf, y, c(1, 2))), "'x' must not contain NA"),
    list(quote(block_lasso(X, y)), "'blocks' is missing"),
    list(quote(block_lasso(X, c(4, 1), c(1, 2))), "'y' has length 2, but nrow\\(x\\) = 3"),
    list(quote(block_lasso(X, c("4", "1", "2"), c(1, 2))), "'y' must be a numeric vector"),
    list(quote(block_lasso(X, c(4, NaN, 2), c(1, 2))), "'y' must not contain NA"),
    list(quote(block_lasso(X, list(4, 1, 2), c(1, 2))), "'y' must be a numeric vector"),
    list(quote(block_lasso(X, y, c(2, -1))), "'blocks' must not be negative"),
    list(quote(block_lasso(X, y, c(1.5, 1.5))), "'blocks' must be whole numbers"),
    list(quote(block_lasso(X, y, c(2, 2))), "'blocks' add up to 4 rows, more than nrow\\(x\\) = 3"),
    list(quote(block_lasso(X, y, c(1, NA))), "'blocks' must not contain NA"),
    list(quote(block_lasso(X, y, numeric(0))), "'blocks' must be a non-empty numeric"),
    list(quote(block_lasso(X, y, "3")), "'blocks' must be a non-empty numeric"),
    list(quote(block_lasso(X, y, c(0, 0))), "'blocks' select no rows"),
    list(quote(block_lasso(X, y, c(1, 1, 1))), "ncol\\(x\\) = 2 is not a multiple of the number of blocks"),
    list(quote(block_lasso(X, y, c(1, 2), lambda = -1)), "'lambda' must not be negative"),
    list(quote(block_lasso(X, y, c(1, 2), lambda = NA)), "'lambda' must be a non-empty numeric"),
    list(quote(block_lasso(X, y, c(1, 2), lambda = NA_real_)), "'lambda' must not contain NA"),
    list(quote(block_lasso(X, y, c(1, 2), lambda = Inf)), "'lambda' must not contain NA"),
    list(quote(block_lasso(X, y, c(1, 2), lambda = c(1, 2))), "'lambda' must be decreasing"),
    list(quote(block_lasso(X, y, c(1, 2), lambda = numeric(0))), "'lambda' must be a non-empty"),
    list(quote(block_lasso(X, y, c(1, 2), penalty.factor = 1)),
         "'penalty.factor' has length 1, but there are 2 coefficients"),
    list(quote(block_lasso(X, y, c(1, 2), penalty.factor = c(1, -1))),
         "'penalty.factor' must not be negative"),
    list(quote(block_lasso(X, y, c(1, 2), penalty.factor = c(1, NA))),
         "'penalty.factor' must not contain NA"),
    list(quote(block_lasso(X, y, c(1, 2), penalty.factor = c("1", "2"))),
         "'penalty.factor' must be a numeric vector"),
    # Labels per row given as 'blocks'.
    list(quote(block_lasso(rbind(X, 1), c(y, 1), blocks = c(0, 0, 1, 1))),
         "'blocks' has one value per row of 'x' \\(4\\).*'group ='"),
    list(quote(block_lasso(X, y, blocks = factor(c("a", "b", "b")))),
         "'blocks' has one value per row.*'group ='"),
    list(quote(block_lasso(X, y, blocks = c("a", "b", "b"))), "'blocks' has one value per row")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("bad list-form input gets a clear error naming the argument", {
  with_nan <- xl; with_nan[[2]][3, 1] <- NaN
  cases <- list(
    list(quote(block_lasso(list(), list())), "'x' is an empty list"),
    list(quote(block_lasso(list(xl[[1]], "a"), yl)), "every element of 'x' must be a numeric matrix"),
    list(quote(block_lasso(list(xl[[1]], 1:3), yl)), "every element of 'x' must be a numeric matrix"),
    list(quote(block_lasso(list(xl[[1]], cbind(xl[[2]], 1)), yl)), "the same number of columns"),
    list(quote(block_lasso(list(xl[[1]][, 0], xl[[2]][, 0]), yl)), "have no columns"),
    list(quote(block_lasso(list(xl[[1]][0, ], xl[[2]][0, ]), list(0, 0))), "have no rows"),
    list(quote(block_lasso(with_nan, yl)), "'x\\[\\[2\\]\\]' must not contain NA"),
    list(quote(block_lasso(xl, unlist(yl))), "'y' must be a list of 2 numeric vectors"),
    list(quote(block_lasso(xl, yl[1])), "'y' must be a list of 2 numeric vectors"),
    list(quote(block_lasso(xl, list(c(1, 2), c(3, 1)))), "'y\\[\\[2\\]\\]' has length 2, but nrow\\(x\\[\\[2\\]\\]\\) = 3"),
    list(quote(block_lasso(xl, list(c(1, 2), c(3, NA, 2)))), "'y\\[\\[2\\]\\]' must not contain NA"),
    list(quote(block_lasso(xl, list("a", c(3, 1, 2)))), "'y\\[\\[1\\]\\]' must be a numeric vector"),
    list(quote(block_lasso(xl, yl, blocks = c(2, 3))), "'blocks' must be omitted when 'x' is a list"),
    list(quote(block_lasso(xl, yl, penalty.factor = c(1, 1))),
         "'penalty.factor' has length 2, but there are 4 coefficients"),
    # Block names: complete, distinct, and alike in 'x' and 'y' when both name them.
    list(quote(block_lasso(list(a = xl[[1]], b = xl[[2]]), list(a = yl[[1]], c = yl[[2]]))),
         "the names of 'y' \\(a, c\\) do not match the block names of 'x' \\(a, b\\)"),
    list(quote(block_lasso(list(a = xl[[1]], xl[[2]]), yl)), "'x' names some blocks but not all"),
    list(quote(block_lasso(xl, list(a = yl[[1]], yl[[2]]))), "'y' names some blocks but not all"),
    list(quote(block_lasso(list(a = xl[[1]], a = xl[[2]]), yl)), "'x' names two blocks alike: a"),
    list(quote(block_lasso(xl, list(b = yl[[1]], b = yl[[2]]))), "'y' names two blocks alike: b")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("errors name the call, and integer input is welcome", {
  expect_error(block_lasso(X, y, c(2, 2)), class = "simpleError")
  err <- tryCatch(block_lasso(X, y, c(2, 2)), error = identity)
  expect_identical(conditionCall(err)[[1]], quote(block_lasso))
  Xi <- matrix(c(2L, 7L, 7L, 5L, 1L, 3L), 3, 2)
  expect_identical(coef(block_lasso(Xi, c(4L, 1L, 2L), c(1L, 2L), 1L, c(1L, 2L))),
                   coef(block_lasso(X, y, c(1, 2), 1, c(1, 2))))
})

test_that("named lists match responses to blocks by name, not by position", {
  d <- random_blocks(7, K = 2, q = 2)
  named_x <- list(a = d$x[[1]], b = d$x[[2]])
  fit <- block_lasso(named_x, list(a = d$y[[1]], b = d$y[[2]]), lambda = c(5, 1))
  swapped <- block_lasso(named_x, list(b = d$y[[2]], a = d$y[[1]]), lambda = c(5, 1))
  expect_identical(coef(swapped), coef(fit))
  # Names on one side only: by position.
  expect_identical(coef(block_lasso(named_x, d$y, lambda = c(5, 1))), coef(fit))
})
