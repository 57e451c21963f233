# Cross-validation: folds within blocks, the error curve against a plain
# loop over the folds, lambda.min and lambda.1se, the methods.

iris_x <- iris[, c("Sepal.Width", "Petal.Length", "Petal.Width")]
iris_y <- iris$Sepal.Length
# Rows shuffled so that the caller's order is not the block order.
set.seed(11)
shuffle <- sample(150)
cv_x <- iris_x[shuffle, ]
cv_y <- iris_y[shuffle]
cv_g <- iris$Species[shuffle]
cv_folds <- rep_len(1:5, 150)

# The fold loop written out: fit without the fold, predict the fold, mean
# error per fold, their mean (by fold size) and standard error. Each fold
# fit keeps the full fit's penalty per observation: block k's m_k training
# rows of its n_k at lambda m_k / n_k, that is, at lambda with the block's
# penalty weights times m_k / n_k.
hand_cv <- function(lambda, measure, ...) {
  folds <- sort(unique(cv_folds))
  per_fold <- t(sapply(folds, function(f) {
    out <- cv_folds == f
    ratio <- table(cv_g[!out]) / table(cv_g)
    fit <- block_lasso(cv_x[!out, ], cv_y[!out], group = cv_g[!out], lambda = lambda,
                       penalty.factor = rep(as.vector(ratio), each = 3), ...)
    r <- cv_y[out] - predict(fit, cv_x[out, ], group = cv_g[out])
    colMeans(if (measure == "mae") abs(r) else r^2)
  }))
  size <- tabulate(cv_folds)
  cvm <- colSums(per_fold * size) / sum(size)
  cvsd <- sqrt(colSums(sweep(per_fold, 2, cvm)^2 * size) / sum(size) / (length(folds) - 1))
  list(cvm = unname(cvm), cvsd = unname(cvsd),
       lambda.min = max(lambda[cvm <= min(cvm)]))
}

test_that("with a fixed foldid the curve and lambda.min are those of a plain fold loop", {
  for (measure in c("mse", "mae")) {
    cv <- cv_block_lasso(cv_x, cv_y, group = cv_g, nlambda = 12, foldid = cv_folds,
                         type.measure = measure)
    want <- hand_cv(cv$lambda, measure)
    expect_equal(unname(cv$cvm), want$cvm, tolerance = 1e-12, info = measure)
    expect_equal(unname(cv$cvsd), want$cvsd, tolerance = 1e-12, info = measure)
    expect_identical(cv$lambda.min, want$lambda.min, info = measure)
    # lambda.1se: the largest lambda within one standard error of the least error.
    i <- cv$index["min", 1]
    expect_identical(cv$lambda.1se, max(cv$lambda[cv$cvm <= cv$cvm[i] + cv$cvsd[i]]))
    expect_identical(cv$lambda[cv$index[, 1]], c(cv$lambda.min, cv$lambda.1se))
    # The full fit's path, and the same numbers again.
    expect_identical(cv$lambda, cv$block_lasso.fit$lambda)
    again <- cv_block_lasso(cv_x, cv_y, group = cv_g, nlambda = 12, foldid = cv_folds,
                            type.measure = measure)
    expect_identical(again$cvm, cv$cvm)
  }
  expect_identical(cv$foldid, cv_folds)   # in the caller's row order
})

test_that("one block gives cv.glmnet's curve at the same penalty per observation", {
  skip_if_not_installed("glmnet")
  # mtcars: 32 rows, 10 columns, one block. Our lambda is on the scale of a
  # sum: glmnet's is lambda / n.
  x <- as.matrix(mtcars[, -1])
  y <- mtcars$mpg
  folds <- rep_len(1:4, 32)
  set.seed(3)
  w <- runif(32, 0.5, 2)
  cases <- list(list(measure = "mse", weights = NULL), list(measure = "mae", weights = NULL),
                list(measure = "mse", weights = w))
  for (case in cases) {
    args <- list(x, y, group = rep("all", 32), nlambda = 15, foldid = folds,
                 type.measure = case$measure, thresh = 1e-13)
    if (!is.null(case$weights)) args$weights <- case$weights
    cv <- do.call(cv_block_lasso, args)
    theirs <- glmnet::cv.glmnet(x, y, lambda = cv$lambda / 32, foldid = folds,
                                type.measure = case$measure, thresh = 1e-15, maxit = 1e7,
                                weights = if (is.null(case$weights)) rep(1, 32) else case$weights)
    info <- paste(case$measure, !is.null(case$weights))
    expect_equal(unname(cv$cvm), theirs$cvm, tolerance = 1e-6, info = info)
    expect_equal(unname(cv$cvsd), theirs$cvsd, tolerance = 1e-6, info = info)
    expect_identical(cv$index[, 1], c(min = theirs$index[1, 1], `1se` = theirs$index[2, 1]),
                     info = info)
  }
})

test_that("every block's fold fits are glmnet's at the full fit's penalty per observation", {
  skip_if_not_installed("glmnet")
  # iris by species, blocks of 50, 5 folds of 10 rows per block; penalty
  # weights w: glmnet's lambda for block k is lambda * mean(w) / n_k, in the
  # full fit and in every fold fit alike.
  pf <- c(1, 0.5, 2)
  cv <- cv_block_lasso(cv_x, cv_y, group = cv_g, nlambda = 12, foldid = cv_folds,
                       penalty.factor = pf, thresh = 1e-13)
  X <- as.matrix(cv_x)
  err <- matrix(NA_real_, 150, length(cv$lambda))
  for (k in levels(cv_g)) {
    block <- cv_g == k
    for (f in 1:5) {
      train <- block & cv_folds != f
      test <- block & cv_folds == f
      g <- glmnet::glmnet(X[train, ], cv_y[train], lambda = cv$lambda * mean(pf) / sum(block),
                          penalty.factor = pf, thresh = 1e-15, maxit = 1e7)
      err[test, ] <- (cv_y[test] - predict(g, X[test, ]))^2
    }
  }
  per_fold <- t(sapply(1:5, function(f) colMeans(err[cv_folds == f, ])))
  cvm <- colMeans(per_fold)
  cvsd <- sqrt(colMeans(sweep(per_fold, 2, cvm)^2) / 4)
  expect_equal(unname(cv$cvm), cvm, tolerance = 1e-6)
  expect_equal(unname(cv$cvsd), cvsd, tolerance = 1e-6)
})

test_that("weighted cross-validation: a fold whose training rows of a block weigh 0 fits it to 0", {
  # 3 blocks of 30 rows, 5 folds per block. Block 1's rows outside fold 1
  # weigh 0: the full fit takes it (fold 1's rows weigh), but fold 1's fit
  # has only zero-weight training rows of it, and fits it to 0 (intercept
  # included) where block_lasso() would refuse the block.
  set.seed(21)
  g <- rep(c("a", "b", "c"), each = 30)
  x <- matrix(rnorm(90 * 3), 90, 3)
  y <- drop(x %*% c(1, -0.5, 0)) + 3 + rnorm(90)
  folds <- rep(rep_len(1:5, 30), 3)
  w <- runif(90, 0.5, 2)
  w[g == "a" & folds != 1] <- 0
  cv <- cv_block_lasso(x, y, group = g, weights = w, nlambda = 10, foldid = folds,
                       thresh = 1e-13)
  lam <- cv$lambda
  # The fold loop written out block by block (the blocks share lambda and
  # nothing else): block k's m_k training rows of its 30 at lambda m_k / 30,
  # the weights scaled within each block, the losses weighed by the full
  # fit's scaled weights.
  err <- matrix(NA_real_, 90, length(lam))
  for (f in 1:5) for (k in unique(g)) {
    train <- g == k & folds != f
    test <- g == k & folds == f
    err[test, ] <- if (all(w[train] == 0)) {
      y[test]^2
    } else {
      fit <- block_lasso(x[train, ], y[train], group = g[train], weights = w[train],
                         lambda = lam, penalty.factor = rep(sum(train) / 30, 3),
                         thresh = 1e-13)
      (y[test] - predict(fit, x[test, ], group = g[test]))^2
    }
  }
  scaled <- ave(w, g, FUN = function(v) v * length(v) / sum(v))
  fold_weight <- as.vector(tapply(scaled, folds, sum))
  per_fold <- t(sapply(1:5, function(f) {
    held <- folds == f
    colSums(err[held, ] * scaled[held]) / sum(scaled[held])
  }))
  cvm <- colSums(per_fold * fold_weight) / sum(fold_weight)
  cvsd <- sqrt(colSums(sweep(per_fold, 2, cvm)^2 * fold_weight) / sum(fold_weight) / 4)
  expect_equal(unname(cv$cvm), unname(cvm), tolerance = 1e-9)
  expect_equal(unname(cv$cvsd), unname(cvsd), tolerance = 1e-9)
  # The user's own fit of such data is refused, by name.
  expect_error(block_lasso(x[folds != 1, ], y[folds != 1], group = g[folds != 1],
                           weights = w[folds != 1]), "zero on every row of block a")
})

test_that("the fold fits follow the full fit's solver and offset", {
  # The classic rule in every fold fit: the plain fold loop under it.
  cv <- suppressWarnings(cv_block_lasso(cv_x, cv_y, group = cv_g, nlambda = 8,
                                        foldid = cv_folds, solver = "classic"))
  want <- suppressWarnings(hand_cv(cv$lambda, "mse", solver = "classic"))
  expect_equal(unname(cv$cvm), want$cvm, tolerance = 1e-12)
  expect_equal(unname(cv$cvsd), want$cvsd, tolerance = 1e-12)
  certified <- cv_block_lasso(cv_x, cv_y, group = cv_g, nlambda = 8, foldid = cv_folds)
  expect_gt(max(abs(cv$cvm - certified$cvm) / certified$cvm), 1e-6)
  # An offset (one constant per block, or one value per row) is the
  # response less the offset, in the fold fits and in their predictions.
  offsets <- list(block = c(setosa = 40, versicolor = -15, virginica = 2)[as.character(cv_g)],
                  row = seq_len(150) / 20)
  for (name in names(offsets)) for (intercept in c(TRUE, FALSE)) {
    o <- unname(offsets[[name]])
    with_offset <- cv_block_lasso(cv_x, cv_y, group = cv_g, nlambda = 8, foldid = cv_folds,
                                  offset = o, intercept = intercept)
    shifted <- cv_block_lasso(cv_x, cv_y - o, group = cv_g, nlambda = 8, foldid = cv_folds,
                              intercept = intercept)
    info <- paste(name, intercept)
    expect_identical(with_offset$lambda, shifted$lambda, info = info)
    expect_equal(with_offset$cvm, shifted$cvm, tolerance = 1e-12, info = info)
    expect_equal(with_offset$cvsd, shifted$cvsd, tolerance = 1e-12, info = info)
  }
})

test_that("folds are drawn within every block", {
  # Blocks of 23, 7 and 50 rows in mixed order, 6 folds.
  set.seed(5)
  g <- sample(rep(c("a", "b", "c"), c(23, 7, 50)))
  x <- matrix(rnorm(160), 80, 2)
  y <- rnorm(80)
  cv <- cv_block_lasso(x, y, group = g, nfolds = 6, nlambda = 5)
  counts <- table(g, cv$foldid)
  expect_identical(dim(counts), c(3L, 6L))
  expect_true(all(apply(counts, 1, function(v) max(v) - min(v)) <= 1))
  expect_lte(diff(range(tabulate(cv$foldid))), 1)
  set.seed(5)
  g2 <- sample(rep(c("a", "b", "c"), c(23, 7, 50)))
  x2 <- matrix(rnorm(160), 80, 2)
  y2 <- rnorm(80)
  expect_identical(cv_block_lasso(x2, y2, group = g2, nfolds = 6, nlambda = 5)$foldid, cv$foldid)
})

test_that("the list form takes and gives foldid per block", {
  x <- split(iris_x, iris$Species)
  x <- lapply(x, as.matrix)
  y <- split(iris_y, iris$Species)
  folds <- lapply(c(setosa = 50, versicolor = 50, virginica = 50), function(n) rep_len(1:4, n))
  cv <- cv_block_lasso(x, y, nlambda = 8, foldid = folds)
  expect_identical(cv$foldid, folds)
  by_vector <- cv_block_lasso(x, y, nlambda = 8, foldid = unlist(folds, use.names = FALSE))
  expect_identical(by_vector$cvm, cv$cvm)
  expect_identical(cv_block_lasso(x, y, nlambda = 8, foldid = rev(folds))$cvm, cv$cvm)
})

test_that("coef, predict, print and plot of a cross-validation", {
  cv <- cv_block_lasso(cv_x, cv_y, group = cv_g, nlambda = 12, foldid = cv_folds)
  fit <- cv$block_lasso.fit
  expect_identical(coef(cv), coef(fit, s = cv$lambda.1se))
  expect_identical(coef(cv, s = "lambda.min"), coef(fit, s = cv$lambda.min))
  expect_identical(coef(cv, s = 0.1), coef(fit, s = 0.1))
  expect_identical(predict(cv, cv_x, group = cv_g, s = "lambda.min"),
                   predict(fit, cv_x, group = cv_g, s = cv$lambda.min))
  expect_identical(predict(cv, type = "nonzero"), predict(fit, type = "nonzero", s = cv$lambda.1se))
  out <- capture.output(print(cv))
  expect_match(out, "Measure: Mean-Squared Error, 5 folds", all = FALSE)
  expect_match(out, "^ +Lambda +Index +Measure +SE +Nonzero$", all = FALSE)
  expect_match(out, "^min ", all = FALSE)
  file <- tempfile(fileext = ".png")
  png(file)
  expect_silent(plot(cv))
  expect_silent(plot(cv, sign.lambda = -1))
  dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
})

test_that("mistakes in a cross-validation are errors that name the argument", {
  x <- cv_x
  y <- cv_y
  g <- cv_g
  cv <- cv_block_lasso(x, y, group = g, nlambda = 5, foldid = cv_folds)
  cases <- list(
    list(quote(cv_block_lasso(x, y, group = g, nfolds = 2)), "'nfolds' must be at least 3"),
    list(quote(cv_block_lasso(x, y, group = g, nfolds = 151)), "'nfolds' = 151 is more than the 150 rows"),
    list(quote(cv_block_lasso(x, y, group = g, nfolds = 2.5)), "'nfolds' must be a whole number"),
    list(quote(cv_block_lasso(x, y, group = g, foldid = 1:10)), "'foldid' must be a numeric vector of length 150"),
    list(quote(cv_block_lasso(x, y, group = g, foldid = replace(cv_folds, 3, NA))), "'foldid' must hold whole numbers"),
    list(quote(cv_block_lasso(x, y, group = g, foldid = rep(1:2, 75))), "at least 3 folds; 'foldid' gives 2"),
    list(quote(cv_block_lasso(x, y, group = g, foldid = cv_folds, nfolds = 5)), "either 'nfolds' or 'foldid'"),
    list(quote(cv_block_lasso(x, y, group = g, type.measure = "auc")),
         "type.measure = \"auc\" is not a measure of family = \"gaussian\""),
    list(quote(cv_block_lasso(x, y, group = g, type.measure = "roc")), "'type.measure' must be one of"),
    list(quote(cv_block_lasso(x, y, group = g, nfold = 5)), "unknown argument.*nfold"),
    list(quote(coef(cv, s = "lambda.max")), "'s' must be one of \"lambda.1se\", \"lambda.min\""),
    list(quote(coef(cv, foo = 1)), "unknown argument 'foo'"),
    list(quote(predict(cv, x, group = g, type = "class")), "type = \"class\" is for family = \"binomial\""),
    list(quote(print(cv, foo = 1)), "unknown argument 'foo'"),
    list(quote(plot(cv, sign.lambda = 2)), "'sign.lambda' must be 1 or -1")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
