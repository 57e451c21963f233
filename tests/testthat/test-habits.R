# The habits of a glmnet user, and refusals where the package would
# otherwise have to guess: column names of new data, blocks without weight,
# 'y ~ .' beside a grouping formula, 'data =', graphical parameters of the
# plots, excluded variables, trace.it as a number, row names of fitted
# values.

set.seed(11)
flowers <- iris[sample(150), ]
rownames(flowers) <- paste0("f", seq_len(150))
predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")
iris_fit <- block_lasso(flowers[predictors], flowers$Sepal.Length, group = flowers$Species,
                        nlambda = 8)

# The arguments that the graphics function fun (in the graphics namespace)
# received in every call made while expr ran.
graphics_calls <- function(fun, args, expr) {
  seen <- list()
  grab <- function(env) {
    dots <- if (exists("...", envir = env, inherits = FALSE)) eval(quote(list(...)), env) else list()
    value <- function(a) {
      if (a %in% names(dots)) return(dots[[a]])
      if (exists(a, envir = env, inherits = FALSE)) get(a, envir = env)
    }
    seen[[length(seen) + 1L]] <<- stats::setNames(lapply(args, value), args)
  }
  suppressMessages(trace(fun, tracer = bquote(.(grab)(environment())),
                         where = asNamespace("graphics"), print = FALSE))
  on.exit(suppressMessages(untrace(fun, where = asNamespace("graphics"))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(expr)
  seen
}

test_that("new data whose column names miss some of the fit's are refused, naming them", {
  misspelt <- flowers[predictors]
  names(misspelt)[2] <- "Petal.Lenght"
  per_block <- lapply(split(flowers[predictors], flowers$Species), as.matrix)
  diagonal <- matrix(0, 6, 9, dimnames = list(NULL, rep(predictors, 3)))
  colnames(diagonal)[5] <- "petal.length"
  unnamed_fit <- block_lasso(as.matrix(unname(flowers[predictors])), flowers$Sepal.Length,
                             group = flowers$Species, nlambda = 3)
  cases <- list(
    list(quote(predict(iris_fit, misspelt, group = flowers$Species)),
         "'newx' has no column named Petal.Length, which the fit has"),
    list(quote(predict(iris_fit, misspelt[1:2], group = flowers$Species)),
         "'newx' has 2 columns, but the fit has 3 per block .*none is named Petal.Length, Petal.Width"),
    list(quote(predict(iris_fit, list(setosa = per_block$setosa[, c(1, 3, 3)]))),
         "'newx\\[\\[1\\]\\]' has no column named Petal.Length, which the fit has in block setosa"),
    list(quote(predict(iris_fit, cbind(per_block$setosa, Petal.Width = 1), group = rep("setosa", 50))),
         "'newx' has more than one column named Petal.Width"),
    list(quote(predict(iris_fit, diagonal, blocks = c(2, 2, 2))),
         "names differ from the fit's: column 5 is petal.length, not Petal.Length \\(unname"),
    list(quote(predict(unnamed_fit, flowers[predictors], group = flowers$Species)),
         "no columns named x1, x2, x3.*unnamed columns would be taken by position")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # Unnamed data still go by position, named data by name in any order.
  want <- predict(iris_fit, flowers[predictors], group = flowers$Species)
  expect_identical(unname(predict(iris_fit, unname(as.matrix(flowers[predictors])),
                                  group = flowers$Species)), unname(want))
  expect_identical(predict(iris_fit, flowers[rev(c("Sepal.Length", predictors))],
                           group = flowers$Species), want)
})

test_that("blocks that name their columns differently take each block's rows by its names", {
  x <- lapply(split(flowers[predictors], flowers$Species), as.matrix)
  colnames(x$virginica) <- c("width", "length", "petal")
  fit <- block_lasso(x, split(flowers$Sepal.Length, flowers$Species), nlambda = 5)
  rows <- c(which(flowers$Species == "virginica")[1:3], which(flowers$Species == "setosa")[1:2])
  new <- as.matrix(flowers[rows, predictors])
  both <- cbind(new, width = new[, 1], length = new[, 2], petal = new[, 3])
  by_rows <- predict(fit, both[, 6:1], group = flowers$Species[rows])
  by_list <- predict(fit, list(virginica = both[1:3, 4:6], setosa = both[4:5, 1:3]))
  expect_identical(by_rows[1:3, ], by_list$virginica)
  expect_identical(by_rows[4:5, ], by_list$setosa)
  expect_error(predict(fit, new, group = flowers$Species[rows]),
               "no columns named width, length, petal, which the fit has in block virginica")
})

test_that("a block whose weights are all zero is refused by name, in every form", {
  setosa <- flowers$Species == "setosa"
  w <- ifelse(setosa, 0, 1)
  x <- lapply(split(flowers[predictors], flowers$Species), as.matrix)
  y <- split(flowers$Sepal.Length, flowers$Species)
  sorted <- order(flowers$Species)
  diagonal <- matrix(0, 150, 9)
  for (k in 1:3) diagonal[50 * (k - 1) + 1:50, 3 * (k - 1) + 1:3] <- x[[k]]
  sizes <- c(setosa = 50, versicolor = 50, virginica = 50)
  two <- ifelse(flowers$Species == "virginica", 0, w)
  message <- "'weights' are zero on every row of block setosa: leave it out"
  cases <- list(
    list(quote(block_lasso(flowers[predictors], flowers$Sepal.Length, group = flowers$Species,
                           weights = w)), message),
    list(quote(block_lasso(Sepal.Length ~ ., flowers, group = ~ Species, weights = w)), message),
    list(quote(block_lasso(x, y, weights = split(w, flowers$Species))), message),
    list(quote(block_lasso(diagonal, unlist(y), blocks = sizes, weights = w[sorted])),
         message),
    list(quote(cv_block_lasso(flowers[predictors], flowers$Sepal.Length,
                              group = flowers$Species, weights = w)), message),
    list(quote(block_lasso(flowers[predictors], flowers$Sepal.Length, group = flowers$Species,
                           weights = two)), "zero on every row of blocks setosa, virginica")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # Some zero weights within a block are fine, and an empty block has no
  # weights to be zero.
  some_zero <- replace(rep(1, 150), which(setosa)[-1], 0)
  expect_silent(block_lasso(flowers[predictors], flowers$Sepal.Length, group = flowers$Species,
                            weights = some_zero, nlambda = 3))
  empty <- block_lasso(diagonal[1:100, 1:6], unlist(y)[1:100], blocks = c(50, 0),
                       weights = c(rep(1, 50), rep(0, 50)), lambda = 1)
  expect_identical(unname(empty$blocks), c(50L, 0L))
})

test_that("the formula form takes 'data =' and 'y ~ .' leaves the grouping variables out", {
  frame <- data.frame(y = flowers$Sepal.Length, a = flowers$Sepal.Width,
                      b = flowers$Petal.Length, g = flowers$Species,
                      h = rep(c("u", "v"), 75))
  lam <- c(2, 0.5, 0.1)
  coefs <- function(f) sub("^[^:]*:", "", rownames(f$beta))[seq_len(nrow(f$beta) / length(f$blocks))]
  cases <- list(
    list(quote(block_lasso(y ~ ., frame, group = ~ g, lambda = lam)), c("a", "b", "hv")),
    list(quote(block_lasso(y ~ ., data = frame, group = ~ g, lambda = lam)), c("a", "b", "hv")),
    list(quote(block_lasso(y ~ ., data = frame, group = ~ interaction(g, h), lambda = lam)),
         c("a", "b")),
    list(quote(block_lasso(y ~ . - b, data = frame, group = ~ g, lambda = lam)), c("a", "hv")),
    # A term the formula names itself stays.
    list(quote(block_lasso(y ~ . + g, data = frame, group = ~ g, lambda = lam)),
         c("a", "b", "gversicolor", "gvirginica", "hv"))
  )
  for (case in cases)
    expect_identical(coefs(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
  # y ~ . is the formula that names the other columns.
  dot <- block_lasso(y ~ ., data = frame, group = ~ g, lambda = lam)
  named <- block_lasso(y ~ a + b + h, frame, group = ~ g, lambda = lam)
  expect_identical(dot$beta, named$beta)
  expect_identical(predict(dot, frame[1:7, ]), predict(named, frame[1:7, ]))
  # Cross-validation passes 'data =' on.
  folds <- rep_len(1:3, 150)
  expect_identical(cv_block_lasso(y ~ ., data = frame, group = ~ g, lambda = lam, foldid = folds)$cvm,
                   cv_block_lasso(y ~ a + b + h, frame, group = ~ g, lambda = lam, foldid = folds)$cvm)
  expect_error(block_lasso(y ~ ., frame, data = frame, group = ~ g), "the data are given twice")
  expect_error(block_lasso(as.matrix(frame[2:3]), frame$y, group = frame$g, data = frame),
               "'data' is for the formula form")
})

test_that("plot passes graphical parameters on and fills in only what was not given", {
  args <- c("col", "lty", "xlab", "ylab", "xlim", "ylim", "type", "main")
  given <- graphics_calls("matplot", args,
    plot(iris_fit, col = c("red", "blue", "green"), lty = 2, xlab = "log(lambda)",
         xlim = c(-6, 1), ylim = c(-2, 2), main = "one title"))
  expect_length(given, 3L)
  for (call in given) {
    expect_identical(call$col, c("red", "blue", "green"))
    expect_identical(call$lty, 2)
    expect_identical(call$xlab, "log(lambda)")
    expect_identical(call$xlim, c(-6, 1))
    expect_identical(call$ylim, c(-2, 2))
    expect_null(call$main)   # the panel titles are written by title()
  }
  defaults <- graphics_calls("matplot", args, plot(iris_fit, xvar = "dev", ylab = "b"))
  expect_identical(defaults[[1]]$xlab, "Fraction Deviance Explained")
  expect_identical(defaults[[1]]$ylab, "b")
  expect_identical(defaults[[1]]$col, 1:3)
  expect_identical(defaults[[1]]$xlim, range(iris_fit$dev.ratio))
  # plot.default() calls title() too, without a main title.
  titles <- graphics_calls("title", "main", plot(iris_fit, main = c("A", "B", "C")))
  expect_identical(unlist(lapply(titles, `[[`, "main")), c("A", "B", "C"))
  expect_error(plot(iris_fit, "lambda", FALSE, 1:3, TRUE, "red"),
               "graphical parameters in '...' must be named")

  set.seed(4)
  cv <- cv_block_lasso(flowers[predictors], flowers$Sepal.Length, group = flowers$Species,
                       nlambda = 8, nfolds = 3)
  # plot.default() hands the labels to title(), the limits to plot.window()
  # and the points to plot.xy().
  given <- function(fun, args, ...) graphics_calls(fun, args, plot(cv, ...))
  titles <- given("title", c("xlab", "ylab", "main", "line"), ylim = c(0, 1), xlab = "x",
                  main = "error")
  expect_identical(titles[[1]][c("xlab", "ylab")], list(xlab = "x", ylab = "Mean-Squared Error"))
  expect_identical(titles[[2]][c("main", "line")], list(main = "error", line = 2.5))
  expect_identical(given("plot.window", "ylim", ylim = c(0, 1))[[1]]$ylim, c(0, 1))
  points <- Filter(function(p) p$type == "p", given("plot.xy", c("type", "col", "pch"), col = "blue"))
  expect_identical(points[[1]][c("col", "pch")], list(col = "blue", pch = 20))
  expect_identical(given("title", "xlab", sign.lambda = -1)[[1]]$xlab, "-Log Lambda")
  expect_identical(given("plot.window", "ylim")[[1]]$ylim, range(cv$cvup, cv$cvlo))
})

test_that("plot draws the blocks asked for, and says so when it leaves some out", {
  set.seed(6)
  x <- matrix(rnorm(13 * 8 * 2), 13 * 8, 2)
  g <- rep(sprintf("b%02d", 1:13), each = 8)
  fit <- block_lasso(x, rnorm(13 * 8), group = g, nlambda = 4)
  panels <- function(...) length(graphics_calls("matplot", "type", plot(fit, ...)))
  expect_message(n <- panels(), "plot\\(\\) draws blocks 1 to 12 of 13; choose others with 'blocks ='")
  expect_identical(n, 12L)
  cases <- list(list(list(blocks = 13), 1L), list(list(blocks = c("b02", "b13")), 2L),
                list(list(blocks = 1:13), 13L), list(list(which = 5:13), 9L))
  for (case in cases) {
    expect_silent(n <- do.call(panels, case[[1]]))
    expect_identical(n, case[[2]], info = deparse(case[[1]]))
  }
  expect_error(plot(fit, blocks = "b14"), "'blocks' names block that the fit does not have: b14")
  expect_error(plot(fit, blocks = 0), "'blocks' must name blocks of the fit \\(1 to 13")
  expect_error(plot(fit, blocks = 1, which = 2), "either 'blocks' or 'which'")
})

test_that("exclude and penalty.factor = Inf leave columns out as glmnet does", {
  skip_if_not_installed("glmnet")
  set.seed(9)
  n <- c(40, 25)
  x <- lapply(n, function(m) matrix(rnorm(m * 5), m, 5, dimnames = list(NULL, letters[1:5])))
  y <- lapply(seq_along(n), function(k)
    drop(x[[k]] %*% c(1, -1, 0.5, 2, 0)) + rnorm(n[k]))
  lam <- c(20, 5, 1, 0.2)
  fits <- list(
    exclude = block_lasso(x, y, exclude = c(2, 4), lambda = lam, thresh = 1e-12),
    by_name = block_lasso(x, y, exclude = c("d", "b"), lambda = lam, thresh = 1e-12),
    infinite = block_lasso(x, y, penalty.factor = c(1, Inf, 1, Inf, 1), lambda = lam,
                           thresh = 1e-12),
    both = block_lasso(x, y, penalty.factor = c(1, Inf, 1, 1, 1), exclude = 4, lambda = lam,
                       thresh = 1e-12))
  for (k in seq_along(n)) {
    g <- glmnet::glmnet(x[[k]], y[[k]], exclude = c(2, 4), lambda = lam / n[k], thresh = 1e-14)
    for (name in names(fits)) {
      rows <- (k - 1) * 6 + 1:6
      expect_equal(unname(coef(fits[[name]])[rows, ]), unname(as.matrix(coef(g))),
                   tolerance = 1e-8, info = paste(name, k))
    }
  }
  for (fit in fits) {
    expect_identical(fit$beta, fits$exclude$beta)
    expect_true(all(fit$beta[c(2, 4, 7, 9), ] == 0))
    expect_identical(unname(fit$penalty.factor), rep(c(1, Inf, 1, Inf, 1), 2))
  }
  # The default path starts where glmnet's does.
  g <- glmnet::glmnet(x[[1]], y[[1]], exclude = c(2, 4))
  expect_equal(block_lasso(x[1], y[1], exclude = c(2, 4))$lambda[1], g$lambda[1] * n[1],
               tolerance = 1e-12)
  # An infinite weight for one block's coefficient leaves the other block
  # as it is.
  one <- block_lasso(x, y, penalty.factor = c(rep(1, 5), 1, 1, Inf, 1, 1), lambda = lam,
                     thresh = 1e-12)
  plain <- block_lasso(x, y, lambda = lam, thresh = 1e-12)
  expect_identical(one$beta[1:5, ], plain$beta[1:5, ])
  expect_true(all(one$beta[8, ] == 0))
  # Refits (exact = TRUE, cross-validation) keep the exclusion.
  fit <- fits$exclude
  expect_true(all(coef(fit, s = 0.5, exact = TRUE)[c(3, 5, 9, 11), ] == 0))
  cv <- cv_block_lasso(x, y, exclude = c(2, 4), lambda = lam, nfolds = 3)
  expect_true(all(coef(cv, s = "lambda.min")[c(3, 5, 9, 11), ] == 0))
})

test_that("excluding a column fits the other columns as if it were not there", {
  lam <- iris_fit$lambda
  forms <- list(
    group = list(quote(block_lasso(flowers[predictors], flowers$Sepal.Length,
                                   group = flowers$Species, lambda = lam, exclude = 2)),
                 quote(block_lasso(flowers[predictors[-2]], flowers$Sepal.Length,
                                   group = flowers$Species, lambda = lam))),
    weighted = list(quote(block_lasso(flowers[predictors], flowers$Sepal.Length,
                                      group = flowers$Species, lambda = lam, exclude = 2,
                                      weights = seq_len(150))),
                    quote(block_lasso(flowers[predictors[-2]], flowers$Sepal.Length,
                                      group = flowers$Species, lambda = lam,
                                      weights = seq_len(150)))),
    raw = list(quote(block_lasso(flowers[predictors], flowers$Sepal.Length,
                                 group = flowers$Species, lambda = lam, exclude = 2,
                                 intercept = FALSE, standardize = FALSE)),
               quote(block_lasso(flowers[predictors[-2]], flowers$Sepal.Length,
                                 group = flowers$Species, lambda = lam, intercept = FALSE,
                                 standardize = FALSE))),
    formula = list(quote(block_lasso(Sepal.Length ~ ., flowers, group = ~ Species,
                                     lambda = lam, exclude = "Petal.Length",
                                     intercept = FALSE)),
                   quote(block_lasso(Sepal.Length ~ . - Petal.Length, flowers,
                                     group = ~ Species, lambda = lam, intercept = FALSE))))
  for (name in names(forms)) {
    with_zero <- eval(forms[[name]][[1]])
    without <- eval(forms[[name]][[2]])
    kept <- !grepl("Petal.Length", rownames(with_zero$beta))
    expect_equal(with_zero$beta[kept, ], without$beta, tolerance = 1e-12, info = name)
    expect_equal(with_zero$a0, without$a0, tolerance = 1e-12, info = name)
    expect_true(all(with_zero$beta[!kept, ] == 0), info = name)
    expect_equal(fitted(with_zero), fitted(without), tolerance = 1e-12, info = name)
  }
})

test_that("bad exclusions are refused, naming the argument", {
  x <- flowers[predictors]
  y <- flowers$Sepal.Length
  g <- flowers$Species
  fit <- function(...) block_lasso(x, y, group = g, nlambda = 3, ...)
  lists <- list(matrix(1:4 + 0, 2, 2, dimnames = list(NULL, c("u", "v"))),
                matrix(c(1, 3, 2, 5, 4, 1), 3, 2, dimnames = list(NULL, c("u", "w"))))
  cases <- list(
    list(quote(fit(exclude = 0)), "'exclude' must be whole numbers from 1 to 3"),
    list(quote(fit(exclude = 4)), "'exclude' must be whole numbers from 1 to 3"),
    list(quote(fit(exclude = 1.5)), "'exclude' must be whole numbers"),
    list(quote(fit(exclude = NA_real_)), "'exclude' must be whole numbers"),
    list(quote(fit(exclude = TRUE)), "'exclude' must be column numbers \\(1 to 3\\) or column names"),
    list(quote(fit(exclude = list(1))), "'exclude' must be column numbers"),
    list(quote(fit(exclude = c("Petal.Width", "petals"))),
         "'exclude' names column that the design does not have: petals"),
    list(quote(fit(exclude = 1:3)), "every coefficient is excluded"),
    list(quote(fit(penalty.factor = c(Inf, Inf, Inf))), "every coefficient is excluded"),
    list(quote(fit(penalty.factor = c(1, -Inf, 1))), "'penalty.factor' must not be negative"),
    list(quote(fit(penalty.factor = c(1, NaN, 1))), "'penalty.factor' must not contain NA"),
    list(quote(block_lasso(lists, list(1:2, 1:3), exclude = "u")),
         "the blocks name their columns differently: give 'exclude' as column numbers, 1 to 2")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_identical(fit(exclude = integer(0))$beta, fit()$beta)
})

test_that("trace.it takes 1 and 0 as well as TRUE and FALSE", {
  fit <- function(t) block_lasso(flowers[predictors], flowers$Sepal.Length,
                                 group = flowers$Species, nlambda = 5, trace.it = t)
  bar <- capture.output(one <- fit(1))
  expect_match(paste(bar, collapse = ""), "100%")
  expect_identical(capture.output(zero <- fit(0L)), character(0))
  expect_identical(one$beta, zero$beta)
  expect_identical(one$beta, fit(FALSE)$beta)
  for (bad in list(2, -1, NA, "1", c(1, 0)))
    expect_error(fit(bad), "'trace.it' must be TRUE or FALSE \\(or 1 or 0\\)", info = deparse(bad))
})

test_that("fitted and residuals keep the row names that predict gives", {
  x <- lapply(split(flowers[predictors], flowers$Species), as.matrix)
  y <- split(flowers$Sepal.Length, flowers$Species)
  sorted <- order(flowers$Species)
  diagonal <- matrix(0, 150, 9, dimnames = list(rownames(flowers)[sorted], NULL))
  for (k in 1:3) diagonal[50 * (k - 1) + 1:50, 3 * (k - 1) + 1:3] <- x[[k]]
  unnamed <- x
  rownames(unnamed$versicolor) <- NULL
  fits <- list(
    group = list(iris_fit, quote(predict(fit, flowers[predictors], group = flowers$Species))),
    sparse = if (requireNamespace("Matrix", quietly = TRUE)) list(block_lasso(Matrix::Matrix(as.matrix(flowers[predictors]), sparse = TRUE),
                              flowers$Sepal.Length, group = flowers$Species, nlambda = 4),
                  quote(predict(fit, as.matrix(flowers[predictors]), group = flowers$Species))),
    formula = list(block_lasso(Sepal.Length ~ ., flowers, group = ~ Species, nlambda = 4),
                   quote(predict(fit, flowers))),
    list = list(block_lasso(unnamed, y, nlambda = 4), quote(predict(fit, unnamed))),
    diagonal = list(block_lasso(diagonal, flowers$Sepal.Length[sorted], blocks = c(50, 50, 50),
                                nlambda = 4), quote(predict(fit, diagonal))))
  fits <- Filter(Negate(is.null), fits)
  for (name in names(fits)) {
    fit <- fits[[name]][[1]]
    predicted <- eval(fits[[name]][[2]])
    expect_equal(fitted(fit), predicted, info = name)
    if (is.list(predicted)) {
      for (k in names(predicted))
        expect_identical(rownames(residuals(fit)[[k]]), rownames(predicted[[k]]), info = name)
    } else {
      expect_identical(rownames(residuals(fit)), rownames(predicted), info = name)
    }
  }
  expect_identical(rownames(fitted(iris_fit)), rownames(flowers))
  expect_identical(rownames(fitted(fits$list[[1]])$setosa), rownames(x$setosa))
  expect_null(rownames(fitted(fits$list[[1]])$versicolor))
  # Unnamed rows stay unnamed.
  plain <- block_lasso(unname(as.matrix(flowers[predictors])), flowers$Sepal.Length,
                       group = flowers$Species, nlambda = 3)
  expect_null(rownames(fitted(plain)))
})
