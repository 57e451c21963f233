# Every bad input is refused in R, with the argument named, before the
# library is reached. One line per case: the call and the pattern of its
# error.

X <- matrix(c(2, 7, 7, 5, 1, 3), 3, 2)
y <- c(4, 1, 2)
xl <- list(matrix(1:4 + 0, 2, 2), matrix(c(1, 3, 2, 5, 4, 1), 3, 2))
yl <- list(c(1, 2), c(3, 1, 2))
xg <- cbind(a = c(1, 2, 3, 4, 5, 6), b = c(2, 1, 4, 3, 6, 5))
yg <- c(1, 3, 2, 5, 4, 6)
g <- c("u", "v", "u", "v", "u", "v")
df <- data.frame(yy = yg, a = xg[, 1], b = xg[, 2], g = g, f = factor(g))

expect_refusals <- function(cases, env = parent.frame()) {
  for (case in cases)
    expect_error(eval(case[[1]], env), case[[2]], info = paste(deparse(case[[1]]), collapse = ""))
}

test_that("bad block-diagonal input gets a clear error naming the argument", {
  with_na <- X; with_na[2, 1] <- NA
  with_inf <- X; with_inf[1, 2] <- Inf
  expect_refusals(list(
    list(quote(block_lasso("a", y, blocks = 3)), "'x' must be a numeric matrix, a data.frame"),
    list(quote(block_lasso(X > 2, y, blocks = c(1, 2))), "'x' must be a numeric matrix"),
    list(quote(block_lasso(c(1, 2, 3), y, blocks = 3)), "'x' must be a numeric matrix"),
    list(quote(block_lasso(X[0, ], y[0], blocks = 0)), "'x' is empty"),
    list(quote(block_lasso(X[, 0], y, blocks = 3)), "'x' is empty"),
    list(quote(block_lasso(with_na, y, blocks = c(1, 2))), "'x' must not contain NA"),
    list(quote(block_lasso(with_inf, y, blocks = c(1, 2))), "'x' must not contain NA"),
    list(quote(block_lasso(X, y)), "'group' and 'blocks' are both missing"),
    list(quote(block_lasso(X, blocks = c(1, 2))), "'y' must be a numeric vector"),
    list(quote(block_lasso(X, c(4, 1), blocks = c(1, 2))), "'y' has length 2, but nrow\\(x\\) = 3"),
    list(quote(block_lasso(X, c("4", "1", "2"), blocks = c(1, 2))), "'y' must be a numeric vector"),
    list(quote(block_lasso(X, c(4, NaN, 2), blocks = c(1, 2))), "'y' must not contain NA"),
    list(quote(block_lasso(X, list(4, 1, 2), blocks = c(1, 2))), "'y' must be a numeric vector"),
    list(quote(block_lasso(X, y, blocks = c(2, -1))), "'blocks' must not be negative"),
    list(quote(block_lasso(X, y, blocks = c(1.5, 1.5))), "'blocks' must be whole numbers"),
    list(quote(block_lasso(X, y, blocks = c(2, 2))),
         "'blocks' add up to 4 rows, more than nrow\\(x\\) = 3"),
    list(quote(block_lasso(X, y, blocks = c(1, NA))), "'blocks' must not contain NA"),
    list(quote(block_lasso(X, y, blocks = numeric(0))), "'blocks' must be a non-empty numeric"),
    list(quote(block_lasso(X, y, blocks = "3")), "'blocks' must be a non-empty numeric"),
    list(quote(block_lasso(X, y, blocks = c(0, 0))), "'blocks' select no rows"),
    list(quote(block_lasso(X, y, blocks = c(a = 1, a = 2))), "'blocks' names two blocks alike"),
    # Labels per row given as 'blocks'.
    list(quote(block_lasso(rbind(X, 1), c(y, 1), blocks = c(0, 0, 1, 1))),
         "'blocks' has one value per row of 'x' \\(4\\).*'group ='"),
    list(quote(block_lasso(X, y, blocks = factor(c("a", "b", "b")))),
         "'blocks' has one value per row.*'group ='"),
    list(quote(block_lasso(X, y, blocks = c("a", "b", "b"))), "'blocks' has one value per row"),
    list(quote(block_lasso(cbind(X, X, 1, 1), y, blocks = c(2, 2, 2))),
         "'blocks' has one value per row"),
    list(quote(block_lasso(cbind(X, 1), y, blocks = c(1, 1, 1)[-1])),
         "ncol\\(x\\) = 3 is not a multiple of the number of blocks"),
    # The old positional call, blocks third, lands in 'group'.
    list(quote(block_lasso(X, y, c(1, 2))), "'group' has length 2, but there are 3 rows.*'blocks ='")
  ))
})

test_that("bad group-form and formula input gets a clear error naming the argument", {
  with_na <- xg; with_na[3, 2] <- NA
  expect_refusals(list(
    list(quote(block_lasso(xg, yg, group = g[-1])), "'group' has length 5, but there are 6 rows"),
    list(quote(block_lasso(xg, yg, group = replace(g, 2, NA))), "'group' must not contain NA"),
    list(quote(block_lasso(xg, yg, group = list(1, 2))), "'group' must be a vector or factor"),
    list(quote(block_lasso(xg, yg, group = cbind(g, g))), "'group' must be a vector or factor"),
    list(quote(block_lasso(xg, yg, group = g, blocks = c(3, 3))), "either 'group' or 'blocks'"),
    list(quote(block_lasso(with_na, yg, group = g)), "'x' must not contain NA"),
    list(quote(block_lasso(xg, yg[-1], group = g)), "'y' has length 5, but nrow\\(x\\) = 6"),
    list(quote(block_lasso(df, yg, group = g)), "'x' has columns that are not numbers \\(g, f\\)"),
    list(quote(block_lasso(df[0, 2:3], yg[0], group = g[0])), "'x' is empty"),
    list(quote(block_lasso(xl, yl, group = 1:5)), "'group' must be omitted when 'x' is a list"),
    list(quote(block_lasso(yy ~ a + b, df)), "'group' is missing: give the blocks as 'group = ~ g'"),
    list(quote(block_lasso(~ a + b, df, group = ~ g)), "the formula must have a response"),
    list(quote(block_lasso(yy ~ a + b, 3, group = ~ g)), "with a formula, 'y' must be the data"),
    list(quote(block_lasso(f ~ a + b, df, group = ~ g)), "the response of the formula must be numeric"),
    list(quote(block_lasso(yy ~ 1, df, group = ~ g)), "no terms besides the intercept"),
    list(quote(block_lasso(yy ~ a, df, group = g ~ f)), "'group' must be a one-sided formula"),
    list(quote(block_lasso(yy ~ a, df, group = ~ g, blocks = 3)), "'blocks' must be omitted with a formula"),
    list(quote(block_lasso(yy ~ a + b, df, group = ~ g[-1])), "'group' has length 5"),
    list(quote(block_lasso(yy ~ a + b, transform(df, a = replace(a, 1, NA)), group = ~ g)),
         "'the model matrix' must not contain NA"),
    list(quote(block_lasso(yy ~ a + b, transform(df, yy = replace(yy, 1, NA)), group = ~ g)),
         "'the response' must not contain NA"),
    list(quote(block_lasso(xg, yg, group = g, weights = -yg)), "'weights' must not be negative"),
    list(quote(block_lasso(xg, yg, group = g, weights = 0 * yg)), "'weights' are all zero"),
    list(quote(block_lasso(xg, yg, group = g, weights = yg[-1])), "'weights' has length 5"),
    list(quote(block_lasso(xg, yg, group = g, weights = replace(yg, 2, NA))),
         "'weights' must not contain NA"),
    list(quote(block_lasso(xg, yg, group = g, offset = "a")), "'offset' must be a numeric vector"),
    list(quote(block_lasso(xg, yg, group = g, offset = 1)), "'offset' has length 1")
  ))
})

test_that("bad list-form input gets a clear error naming the argument", {
  with_nan <- xl; with_nan[[2]][3, 1] <- NaN
  expect_refusals(list(
    list(quote(block_lasso(list(), list())), "'x' is an empty list"),
    list(quote(block_lasso(list(xl[[1]], "a"), yl)), "every element of 'x' must be a numeric matrix"),
    list(quote(block_lasso(list(xl[[1]], 1:3), yl)), "every element of 'x' must be a numeric matrix"),
    list(quote(block_lasso(list(xl[[1]], cbind(xl[[2]], 1)), yl)), "the same number of columns"),
    list(quote(block_lasso(list(xl[[1]][, 0], xl[[2]][, 0]), yl)), "have no columns"),
    list(quote(block_lasso(list(xl[[1]][0, ], xl[[2]][0, ]), list(0, 0))), "have no rows"),
    list(quote(block_lasso(with_nan, yl)), "'x\\[\\[2\\]\\]' must not contain NA"),
    list(quote(block_lasso(xl, unlist(yl))), "'y' must be a list of 2 numeric vectors"),
    list(quote(block_lasso(xl, yl[1])), "'y' must be a list of 2 numeric vectors"),
    list(quote(block_lasso(xl, list(c(1, 2), c(3, 1)))),
         "'y\\[\\[2\\]\\]' has length 2, but nrow\\(x\\[\\[2\\]\\]\\) = 3"),
    list(quote(block_lasso(xl, list(c(1, 2), c(3, NA, 2)))), "'y\\[\\[2\\]\\]' must not contain NA"),
    list(quote(block_lasso(xl, list("a", c(3, 1, 2)))), "'y\\[\\[1\\]\\]' must be a numeric vector"),
    list(quote(block_lasso(xl, yl, blocks = c(2, 3))), "'blocks' must be omitted when 'x' is a list"),
    list(quote(block_lasso(xl, yl, penalty.factor = c(1, 1, 1))),
         "'penalty.factor' has length 3, but there are 4 coefficients \\(2 per block\\)"),
    # Block names: complete, distinct, and alike in 'x' and 'y' when both name them.
    list(quote(block_lasso(list(a = xl[[1]], b = xl[[2]]), list(a = yl[[1]], c = yl[[2]]))),
         "the names of 'y' \\(a, c\\) do not match the block names of 'x' \\(a, b\\)"),
    list(quote(block_lasso(list(a = xl[[1]], xl[[2]]), yl)), "'x' names some blocks but not all"),
    list(quote(block_lasso(xl, list(a = yl[[1]], yl[[2]]))), "'y' names some blocks but not all"),
    list(quote(block_lasso(list(a = xl[[1]], a = xl[[2]]), yl)), "'x' names two blocks alike: a"),
    list(quote(block_lasso(xl, list(b = yl[[1]], b = yl[[2]]))), "'y' names two blocks alike: b"),
    list(quote(block_lasso(list(a = xl[[1]], b = xl[[2]]), yl, weights = list(a = 1:2, c = 1:3))),
         "the names of 'weights' \\(a, c\\) do not match"),
    list(quote(block_lasso(xl, yl, weights = list(1:2))), "'weights' must be a list of 2"),
    list(quote(block_lasso(xl, yl, offset = 1:4)), "'offset' has length 4, but the total rows"),
    list(quote(block_lasso(xl, yl, weights = list(c(1, -1), 1:3))), "'weights' must not be negative")
  ))
})

test_that("many blocks: the first one not finite is named, however the check is shared out", {
  set.seed(5)
  many <- lapply(1:300, function(k) matrix(rnorm(12), 4, 3))
  ys <- lapply(1:300, function(k) rnorm(4))
  many[[280]][2, 3] <- Inf
  many[[257]][4, 1] <- NA
  for (th in c(1, 3)) {
    expect_error(block_lasso(many, ys, threads = th), "'x\\[\\[257\\]\\]' must not contain NA")
    ys_bad <- ys
    ys_bad[[123]][2] <- -Inf
    expect_error(block_lasso(many, ys_bad, threads = th), "'y\\[\\[123\\]\\]' must not contain NA")
  }
  # Large blocks are cut among the threads within a block: a value in any
  # thread's part is found, and the first block holding one is named.
  big <- matrix(rnorm(30000 * 4), 30000, 4)
  yb <- rnorm(30000)
  for (th in c(1, 3, 4)) for (at in c(1, 40001, 60000, 90001, 120000)) {
    info <- sprintf("%d threads, value %d", th, at)
    bad <- big
    bad[at] <- NaN
    expect_error(block_lasso(list(bad), list(yb), threads = th), "'x\\[\\[1\\]\\]' must not contain NA",
                 info = info)
    expect_error(block_lasso(list(big, bad), list(yb, yb), threads = th),
                 "'x\\[\\[2\\]\\]' must not contain NA", info = info)
    expect_error(block_lasso(list(bad, bad), list(yb, yb), threads = th),
                 "'x\\[\\[1\\]\\]' must not contain NA", info = info)
  }
  # Integer blocks, names on some blocks: the checks block by block still hold.
  mixed <- many[1:3]
  mixed[[2]][4, 1] <- 0
  mixed[[3]] <- matrix(1:12, 4, 3)
  rownames(mixed[[1]]) <- paste0("r", 1:4)
  fit <- block_lasso(mixed, ys[1:3], lambda = 0.1)
  expect_identical(rownames(fitted(fit)[[1]]), paste0("r", 1:4))
  expect_error(block_lasso(list(mixed[[1]], Matrix::Matrix(mixed[[2]], sparse = TRUE), "a"),
                           ys[1:3]), "every element of 'x' must be a numeric matrix")
})

test_that("an infinite response is refused in every form, like NA", {
  dfi <- transform(df, yy = replace(yy, 4, -Inf))
  expect_refusals(list(
    list(quote(block_lasso(X, c(4, Inf, 2), blocks = c(1, 2))), "'y' must not contain NA, NaN or infinite"),
    list(quote(block_lasso(X, c(-Inf, 1, 2), blocks = c(2, 1))), "'y' must not contain NA, NaN or infinite"),
    list(quote(block_lasso(xg, replace(yg, 6, Inf), group = g)), "'y' must not contain NA, NaN or infinite"),
    list(quote(block_lasso(xl, list(c(1, 2), c(3, Inf, 2)))), "'y\\[\\[2\\]\\]' must not contain NA, NaN or infinite"),
    list(quote(block_lasso(yy ~ a + b, dfi, group = ~ g)), "'the response' must not contain NA, NaN or infinite"),
    list(quote(block_lasso(xg, yg, group = g, offset = replace(yg, 1, Inf))), "'offset' must not contain NA, NaN or infinite"),
    list(quote(block_lasso(xg, yg, group = g, weights = replace(yg, 1, Inf))), "'weights' must not contain NA, NaN or infinite"),
    list(quote(cv_block_lasso(xg, replace(yg, 2, Inf), group = g, nfolds = 3)), "'y' must not contain NA, NaN or infinite")
  ))
})

test_that("bad settings get a clear error naming the argument", {
  fit <- function(...) block_lasso(X, y, blocks = c(1, 2), ...)
  expect_refusals(list(
    list(quote(fit(lambda = -1)), "'lambda' must not be negative"),
    list(quote(fit(lambda = NA)), "'lambda' must be a non-empty numeric"),
    list(quote(fit(lambda = NA_real_)), "'lambda' must not contain NA"),
    list(quote(fit(lambda = Inf)), "'lambda' must not contain NA"),
    list(quote(fit(lambda = c(1, 2))), "'lambda' must be decreasing"),
    list(quote(fit(lambda = numeric(0))), "'lambda' must be a non-empty"),
    list(quote(fit(penalty.factor = 1:3)),
         "'penalty.factor' has length 3, but there are 2 coefficients"),
    list(quote(fit(penalty.factor = c(1, -1))), "'penalty.factor' must not be negative"),
    list(quote(fit(penalty.factor = c(1, NA))), "'penalty.factor' must not contain NA"),
    list(quote(fit(penalty.factor = c("1", "2"))), "'penalty.factor' must be a numeric vector"),
    list(quote(fit(intercept = NA)), "'intercept' must be TRUE or FALSE"),
    list(quote(fit(standardize = "yes")), "'standardize' must be TRUE or FALSE"),
    list(quote(fit(trace.it = c(TRUE, FALSE))), "'trace.it' must be TRUE or FALSE"),
    list(quote(fit(solver = "fast")), "'solver' must be \"certified\" or \"classic\""),
    list(quote(fit(thresh = 0)), "'thresh' must be positive"),
    list(quote(fit(thresh = c(1e-7, 1e-8))), "'thresh' must be one finite number"),
    list(quote(fit(maxit = 0)), "'maxit' must be a whole number, at least 1"),
    list(quote(fit(maxit = 2.5)), "'maxit' must be a whole number"),
    list(quote(fit(maxit = 1e10)), "'maxit' must be a whole number"),
    list(quote(fit(nlambda = 0)), "'nlambda' must be a whole number"),
    list(quote(fit(lambda.min.ratio = 1)), "'lambda.min.ratio' must lie strictly between 0 and 1"),
    list(quote(fit(lambda.min.ratio = -0.1)), "'lambda.min.ratio' must lie strictly between"),
    list(quote(fit(threads = 0)), "'threads' must be a whole number, at least 1"),
    list(quote(fit(threads = 2.5)), "'threads' must be a whole number, at least 1"),
    list(quote(fit(threads = NA)), "'threads' must be one finite number"),
    list(quote(fit(threads = "4")), "'threads' must be one finite number"),
    list(quote(fit(threads = c(2, 4))), "'threads' must be one finite number"),
    list(quote(fit(threads = Inf)), "'threads' must be one finite number"),
    list(quote(cv_block_lasso(X, y, blocks = c(1, 2), threads = -1)),
         "'threads' must be a whole number, at least 1"),
    # Unknown arguments are errors, never ignored.
    list(quote(fit(alhpa = 0.5)), "unknown argument: alhpa"),
    list(quote(fit(lamda = 1, famliy = "gaussian")), "unknown arguments: lamda, famliy"),
    list(quote(fit(alpha = 0)), "'alpha' must lie in \\(0, 1\\]"),
    list(quote(fit(alpha = 1.5)), "'alpha' must lie in \\(0, 1\\]"),
    list(quote(fit(alpha = NA)), "'alpha' must be one finite number"),
    list(quote(fit(alpha = 0.5, solver = "classic")), "alpha < 1\\) needs solver = \"certified\""),
    list(quote(fit(family = "gamma")), "'family' must be \"gaussian\", \"binomial\" or \"poisson\""),
    list(quote(fit(family = c("binomial", "poisson"))), "'family' must be"),
    list(quote(fit(family = stats::binomial(link = "probit"))), "with its canonical link"),
    list(quote(block_lasso(X, y, c(1, 2), 1, 2, 3, TRUE, TRUE, 10, 0.1, 1e-7, 10, "classic",
                           NULL, NULL, FALSE, 99)), "unknown argument: 99")
  ))
})

test_that("errors name the call, and integer input is welcome", {
  expect_error(block_lasso(X, y, blocks = c(2, 2)), class = "simpleError")
  err <- tryCatch(block_lasso(X, y, blocks = c(2, 2)), error = identity)
  expect_identical(conditionCall(err)[[1]], quote(block_lasso))
  Xi <- matrix(c(2L, 7L, 7L, 5L, 1L, 3L), 3, 2)
  a <- block_lasso(Xi, c(4L, 1L, 2L), blocks = c(1L, 2L), lambda = 1L, penalty.factor = c(1L, 2L))
  b <- block_lasso(X, y, blocks = c(1, 2), lambda = 1, penalty.factor = c(1, 2))
  expect_identical(a$beta, b$beta)
  expect_identical(a$a0, b$a0)
})

test_that("named lists match responses to blocks by name, not by position", {
  d <- random_blocks(7, K = 2, q = 2)
  named_x <- list(a = d$x[[1]], b = d$x[[2]])
  lam <- c(5, 1)
  fit <- block_lasso(named_x, list(a = d$y[[1]], b = d$y[[2]]), lambda = lam)
  swapped <- block_lasso(named_x, list(b = d$y[[2]], a = d$y[[1]]), lambda = lam)
  expect_identical(swapped$beta, fit$beta)
  expect_identical(swapped$a0, fit$a0)
  # Names on one side only: by position.
  expect_identical(block_lasso(named_x, d$y, lambda = lam)$beta, fit$beta)
  # Weights and offsets given as lists are matched the same way.
  w <- lapply(d$sizes, function(n) seq_len(n) + 0)
  o <- lapply(d$sizes, function(n) rep(0.5, n))
  by_name <- block_lasso(named_x, d$y, lambda = lam, weights = list(b = w[[2]], a = w[[1]]),
                         offset = list(b = o[[2]], a = o[[1]]))
  by_vector <- block_lasso(named_x, d$y, lambda = lam, weights = unlist(w), offset = unlist(o))
  expect_identical(by_name$beta, by_vector$beta)
})
