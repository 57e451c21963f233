# The methods on a fit made by hand (helper-fits.R), whose numbers are
# known, and on real fits where the data matter.

test_that("coef at s follows glmnet's rule: linear in lambda, clamped at the ends", {
  skip_if_not_installed("glmnet")
  set.seed(2)
  x <- matrix(rnorm(120), 30, 4)
  y <- drop(x %*% c(1, -2, 0, 0.5)) + rnorm(30)
  g <- glmnet::glmnet(x, y, nlambda = 8)
  lam <- g$lambda
  L <- length(lam)
  # glmnet's own path in a one-block fit object.
  f <- hand_fit()
  f$lambda <- lam
  f$beta <- as.matrix(g$beta)
  rownames(f$beta) <- paste0("a:", c("u", "v", "w", "z"))
  f$a0 <- matrix(g$a0, 1, dimnames = list("a", colnames(f$beta)))
  f$blocks <- c(a = 30L)
  f$data$colnames <- c("u", "v", "w", "z")
  s <- c(2 * lam[1], lam[1], (lam[2] + lam[3]) / 2, 0.9 * lam[4] + 0.1 * lam[5],
         sqrt(lam[5] * lam[6]), lam[L], lam[L] / 4, 0, lam[3])
  want <- as.matrix(coef(g, s = s))
  got <- coef(f, s = s)
  expect_equal(unname(got), unname(want), tolerance = 1e-14)
  expect_identical(colnames(got), paste0("s", seq_along(s)))
  expect_identical(rownames(got), c("a:(Intercept)", "a:u", "a:v", "a:w", "a:z"))
  # A value on the path gives that fit's column as it is.
  expect_identical(unname(coef(f, s = lam[3])[-1, 1]), unname(f$beta[, 3]))
})

test_that("coef puts each block's intercept before its coefficients", {
  f <- hand_fit()
  b <- coef(f)
  expect_identical(rownames(b), c("a:(Intercept)", "a:u", "a:v", "b:(Intercept)", "b:u", "b:v"))
  expect_identical(b[c(1, 4), ], f$a0, ignore_attr = TRUE)
  expect_identical(unname(b[-c(1, 4), ]), unname(f$beta))
  # s in any order, each column interpolated on its own.
  expect_equal(coef(f, s = c(1.5, 3))[, 1], c(0.7, 0.75, -0.25, 1.35, 1.5, -0.5),
               ignore_attr = TRUE)
  expect_equal(coef(f, s = c(1.5, 3))[, 2], c(0.9, 0.25, 0, 1.1, 0.5, 0), ignore_attr = TRUE)
  expect_identical(coef(f, s = 99), coef(f, s = 4))
  expect_identical(coef(f, s = 0), coef(f, s = 1))
  # Without an intercept there are no intercept rows.
  expect_identical(coef(hand_fit(intercept = FALSE)), hand_fit()$beta)
})

test_that("predict gives the same numbers in the caller's rows in every form of new data", {
  f <- hand_fit()
  want <- t(sapply(1:5, function(i)
    sapply(1:3, function(j) by_hand(f, as.character(hand_group[i]), hand_x[i, ], j))))
  by_group <- predict(f, hand_x, group = hand_group)
  expect_equal(unname(by_group), want)
  expect_identical(colnames(by_group), c("s0", "s1", "s2"))
  # Group labels as characters, columns of a data.frame in another order
  # (matched by name), extra columns ignored.
  frame <- data.frame(g = hand_group, v = hand_x[, "v"], u = hand_x[, "u"])
  expect_equal(unname(predict(f, frame[c("v", "u", "g")], group = frame$g)), want)
  expect_equal(unname(predict(f, unname(hand_x), group = as.character(hand_group))), want)
  # Sparse new data.
  if (requireNamespace("Matrix", quietly = TRUE)) expect_equal(unname(predict(f, Matrix::Matrix(hand_x, sparse = TRUE), group = hand_group)),
               want)
  # A list matched by name, any subset in any order.
  by_list <- predict(f, list(b = hand_x[hand_group == "b", ], a = hand_x[hand_group == "a", ]))
  expect_named(by_list, c("b", "a"))
  expect_equal(unname(by_list$a), want[hand_group == "a", ])
  expect_equal(unname(by_list$b), want[hand_group == "b", ])
  expect_named(predict(f, list(b = hand_x[1, , drop = FALSE])), "b")
  # Unnamed: one matrix per block in the fit's order.
  expect_equal(unname(predict(f, list(hand_x[hand_group == "a", ], hand_x[hand_group == "b", ]))[[2]]),
               want[hand_group == "b", ])
  # Block-diagonal: rows block after block, each block's columns in its place.
  sorted <- order(hand_group)
  diag_x <- matrix(0, 5, 4)
  diag_x[1:3, 1:2] <- hand_x[sorted[1:3], ]
  diag_x[4:5, 3:4] <- hand_x[sorted[4:5], ]
  expect_equal(unname(predict(f, diag_x, blocks = c(3, 2))), want[sorted, ])
  expect_equal(unname(predict(f, diag_x, blocks = c(a = 3, b = 2))), want[sorted, ])
  # At s, and the response is the link for the squared loss.
  expect_equal(predict(f, hand_x, group = hand_group, s = c(1.5, 4)),
               cbind(s1 = (want[, 2] + want[, 3]) / 2, s2 = want[, 1]))
  expect_identical(predict(f, hand_x, group = hand_group, type = "response"), by_group)
})

test_that("a one-block fit needs no group, and an offset needs newoffset", {
  f <- hand_fit()
  one <- f
  one$blocks <- c(a = 5L)
  one$beta <- f$beta[1:2, ]
  one$a0 <- f$a0[1, , drop = FALSE]
  expect_equal(predict(one, hand_x), predict(one, hand_x, group = rep("a", 5)))
  with_offset <- f
  with_offset$data$offset <- rep(1, 5)
  expect_error(predict(with_offset, hand_x, group = hand_group), "'newoffset'")
  expect_equal(predict(with_offset, hand_x, group = hand_group, newoffset = 1:5),
               predict(f, hand_x, group = hand_group) + 1:5)
  expect_equal(fitted(with_offset), fitted(f) + 1)
})

test_that("coefficients and non-zero sets need no new data", {
  f <- hand_fit()
  expect_identical(predict(f, type = "coefficients", s = 1.5), coef(f, s = 1.5))
  nz <- predict(f, type = "nonzero")
  expect_named(nz, c("s0", "s1", "s2"))
  expect_length(nz$s0, 0L)
  expect_identical(unname(nz$s1), c(1L, 3L))
  expect_identical(names(nz$s1), c("a:u", "b:u"))
  expect_identical(unname(nz$s2), 1:4)
  expect_identical(unname(predict(f, type = "nonzero", s = 3)$s1), c(1L, 3L))
})

test_that("fitted and residuals come in the caller's row order", {
  f <- hand_fit()
  want <- predict(f, hand_x, group = hand_group)
  expect_equal(fitted(f), want, ignore_attr = TRUE)
  expect_equal(residuals(f), hand_y - want, ignore_attr = TRUE)
  expect_equal(residuals(f, s = 1.5), hand_y - predict(f, hand_x, group = hand_group, s = 1.5))
  expect_equal(deviance(f), c(s0 = 10, s1 = 6, s2 = 2))
  # The list form: one matrix per block.
  l <- f
  l$form <- "list"
  l$order <- l$group <- NULL
  expect_named(fitted(l), c("a", "b"))
  expect_equal(fitted(l)$b, want[hand_group == "b", ], ignore_attr = TRUE)
})

test_that("every mistake is an error that names the argument", {
  f <- hand_fit()
  x <- hand_x
  g <- hand_group
  cases <- list(
    list(quote(predict(f, x, group = g, foo = 1)), "unknown argument 'foo'"),
    list(quote(predict(f, x, g)), "'s' must be a non-empty numeric"),  # the third is s
    list(quote(predict(f, x, NULL, "link", FALSE, g, , , 1)), "unknown argument <unnamed argument 1>"),
    list(quote(coef(f, lambda = 1)), "unknown argument 'lambda'"),
    list(quote(coef(f, 1, FALSE, 2)), "unknown argument <unnamed argument 1>"),
    list(quote(fitted(f, type = "link")), "unknown argument 'type'"),
    list(quote(residuals(f, foo = 1, bar = 2)), "unknown arguments 'foo', 'bar'"),
    list(quote(deviance(f, s = 1)), "unknown argument 's'"),
    list(quote(print(f, foo = 1)), "unknown argument 'foo'"),
    list(quote(coef(f, s = -1)), "'s' must not be negative"),
    list(quote(coef(f, s = NA)), "'s' must be a non-empty numeric"),
    list(quote(coef(f, s = c(1, NaN))), "'s' must not contain NA"),
    list(quote(coef(f, s = "lambda.min")), "'s' must be a non-empty numeric"),
    list(quote(coef(f, s = numeric(0))), "'s' must be a non-empty numeric"),
    list(quote(coef(f, exact = NA)), "'exact' must be TRUE or FALSE"),
    list(quote(predict(f, x, group = g, type = "class")), "type = \"class\" is for family = \"binomial\""),
    list(quote(predict(f, x, group = g, type = "prob")), "'type' must be one of"),
    list(quote(predict(f, x, group = g, type = "resp")), "'type' must be one of"),
    list(quote(predict(f, x, group = g, type = c("link", "response"))), "'type' must be one of"),
    list(quote(predict(f)), "'newx' is missing"),
    list(quote(predict(f, x)), "'group' is missing"),
    list(quote(predict(f, "x", group = g)), "'newx' must be a numeric matrix"),
    list(quote(predict(f, x, group = g[-1])), "'group' must be a vector or factor of length nrow\\(newx\\) = 5"),
    list(quote(predict(f, x, group = replace(g, 2, NA))), "'group' must not contain NA"),
    list(quote(predict(f, x, group = c("a", "b", "c", "d", "a"))),
         "'group' has values that are no block of the fit: c, d"),
    list(quote(predict(f, x[, 1, drop = FALSE], group = g)), "'newx' has 1 column, but the fit has 2 per block \\(u, v\\)"),
    list(quote(predict(f, cbind(unname(x), 1), group = g)), "'newx' has 3 columns"),
    list(quote(predict(f, data.frame(u = letters[1:5], v = 1:5), group = g)),
         "'newx' must have numeric columns only: not u"),
    list(quote(predict(f, list(a = x, c = x, d = x))), "'newx' names blocks that the fit does not have: c, d"),
    list(quote(predict(f, list(a = x, a = x))), "'newx' names a block more than once: a"),
    list(quote(predict(f, list(x))), "'newx' must be a list of 2 matrices"),
    list(quote(predict(f, list(a = x[, 1, drop = FALSE]))), "'newx\\[\\[1\\]\\]' has 1 column"),
    list(quote(predict(f, list(a = "x"))), "'newx\\[\\[1\\]\\]' must be a numeric matrix"),
    list(quote(predict(f, list(a = x), group = g)), "'group' must be omitted"),
    list(quote(predict(f, matrix(0, 5, 4), blocks = c(2, 2, 1))), "'blocks' must be 2 whole"),
    list(quote(predict(f, matrix(0, 5, 4), blocks = c(3, 3))), "'blocks' add up to 6 rows"),
    list(quote(predict(f, matrix(0, 5, 3), blocks = c(3, 2))), "'newx' has 3 columns, but a block-diagonal design of this fit has 4"),
    list(quote(predict(f, matrix(0, 5, 4), blocks = c(a = 3, z = 2))), "'blocks' names block that the fit does not have: z"),
    list(quote(predict(f, matrix(0, 5, 4), blocks = c(b = 3, a = 2))), "'blocks' must list the blocks in the fit's order"),
    list(quote(predict(f, matrix(0, 5, 4))), "'group' is missing"),
    list(quote(predict(f, x, group = g, blocks = c(3, 2))), "either 'group' or 'blocks'"),
    list(quote(predict(f, x, group = g, newoffset = 1:4)), "'newoffset' must be a numeric vector of length 5"),
    list(quote(plot(f, xvar = "loglambda")), "'xvar' must be one of"),
    list(quote(plot(f, label = "yes")), "'label' must be TRUE or FALSE"),
    list(quote(plot(f, which = "z")), "'which' names block that the fit does not have: z"),
    list(quote(plot(f, which = 3)), "'which' must name blocks")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("print shows Df, %Dev and Lambda per fit and the largest gap", {
  f <- hand_fit()
  out <- capture.output(print(f))
  expect_match(out, "2 blocks \\(a, b\\) of 2 coefficients, 5 rows, an intercept per block",
               all = FALSE)
  header <- grep("Df", out)
  expect_match(out[header], "^ +Df +%Dev +Lambda$")
  rows <- read.table(text = out[header + 1:3])
  expect_equal(rows$V2, c(0, 2, 4))
  expect_equal(rows$V3, c(0, 40, 80))
  expect_equal(rows$V4, c(4, 2, 1))
  expect_match(out, "Largest relative duality gap 5e-08 \\(lambda = 1, block b\\); every fit within thresh = 1e-07",
               all = FALSE)
  f$optimality[2, 1] <- 1e-3
  expect_match(capture.output(print(f)), "1 fit above thresh", all = FALSE)
  capture.output(shown <- withVisible(print(f)))
  expect_false(shown$visible)
})

test_that("plot draws every xvar, with labels, without a warning", {
  f <- hand_fit()
  file <- tempfile(fileext = ".png")
  png(file, width = 900, height = 400)
  before <- par("mfrow")
  for (xvar in c("lambda", "norm", "dev")) for (label in c(FALSE, TRUE))
    expect_silent(plot(f, xvar = xvar, label = label))
  expect_silent(plot(f, which = "b", legend = FALSE))
  # A path with lambda = 0 at its end, and a single fit.
  f0 <- f
  f0$lambda[3] <- 0
  expect_silent(plot(f0, label = TRUE))
  expect_silent(plot(f0, xvar = "norm"))
  one <- f
  one$lambda <- 2
  one$beta <- f$beta[, 2, drop = FALSE]
  one$dev.ratio <- 0.4
  expect_silent(plot(one, xvar = "dev", label = TRUE))
  expect_identical(par("mfrow"), before)
  dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
  f0$lambda <- c(0, 0, 0)
  expect_error(plot(f0), "no positive lambda")
})

# Real fits of iris by species, rows shuffled.
set.seed(3)
mixed <- iris[sample(150), ]
mixed_x <- mixed[, c("Sepal.Width", "Petal.Length", "Petal.Width")]

test_that("exact = TRUE refits at s; otherwise s is interpolated", {
  fit <- block_lasso(mixed_x, mixed$Sepal.Length, group = mixed$Species, nlambda = 10)
  s <- c(sqrt(fit$lambda[3] * fit$lambda[4]), fit$lambda[6] * 0.9)
  exact <- coef(fit, s = s, exact = TRUE)
  path <- sort(c(fit$lambda, s), decreasing = TRUE)
  refit <- block_lasso(mixed_x, mixed$Sepal.Length, group = mixed$Species, lambda = path)
  expect_identical(unname(exact), unname(coef(refit)[, match(s, path)]))
  expect_identical(predict(fit, mixed_x, group = mixed$Species, s = s, exact = TRUE),
                   predict(refit, mixed_x, group = mixed$Species)[, match(s, path)],
                   ignore_attr = TRUE)
  # Interpolation is close to the refit, not equal to it.
  expect_false(isTRUE(all.equal(coef(fit, s = s), exact)))
  expect_equal(coef(fit, s = s), exact, tolerance = 0.05)
  # Values on the path need no refit.
  expect_identical(coef(fit, s = fit$lambda[2], exact = TRUE), coef(fit, s = fit$lambda[2]))
})

test_that("fitted, residuals and deviance of real fits in every form", {
  y <- mixed$Sepal.Length
  by_group <- block_lasso(mixed_x, y, group = mixed$Species, nlambda = 8)
  want <- predict(by_group, mixed_x, group = mixed$Species)
  expect_equal(fitted(by_group), want, ignore_attr = TRUE)
  expect_equal(residuals(by_group), y - want, ignore_attr = TRUE)
  expect_equal(unname(deviance(by_group)), unname(colSums(residuals(by_group)^2)))
  # The formula form, predicted from a data.frame with the grouping column.
  by_formula <- block_lasso(Sepal.Length ~ Sepal.Width + Petal.Length + Petal.Width, mixed,
                            group = ~ Species, lambda = by_group$lambda)
  expect_equal(predict(by_formula, mixed), want, ignore_attr = TRUE)
  expect_equal(fitted(by_formula), want, ignore_attr = TRUE)
  # The list form: one matrix per block.
  xl <- lapply(split(mixed_x, mixed$Species), as.matrix)
  yl <- split(y, mixed$Species)
  by_list <- block_lasso(xl, yl, lambda = by_group$lambda)
  expect_equal(fitted(by_list)$virginica, want[mixed$Species == "virginica", ],
               ignore_attr = TRUE)
  expect_equal(predict(by_list, xl)$setosa, fitted(by_list)$setosa, ignore_attr = TRUE)
  expect_equal(predict(by_list, mixed_x, group = mixed$Species), want, ignore_attr = TRUE)
  # The block-diagonal form: rows block after block.
  sorted <- order(mixed$Species)
  X <- matrix(0, 150, 9)
  for (k in 1:3) X[50 * (k - 1) + 1:50, 3 * (k - 1) + 1:3] <- xl[[k]]
  by_diag <- block_lasso(X, unlist(yl), blocks = c(50, 50, 50), lambda = by_group$lambda)
  expect_equal(fitted(by_diag), want[sorted, ], ignore_attr = TRUE)
  expect_equal(predict(by_diag, X), want[sorted, ], ignore_attr = TRUE)
})
