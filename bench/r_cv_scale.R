# cv_block_lasso()'s fold fits at the full fit's penalty per observation
# (block k's m_k training rows at lambda m_k / n_k, as cv.glmnet does)
# against fold fits at the full fit's lambda itself (the scale of 0.2.0
# before the change): how far cvm, cvsd and lambda.min move. The folds are
# the same for both; the old scale is refitted here by a plain fold loop.
#
#   Rscript bench/r_cv_scale.R [library path]
args <- commandArgs(TRUE)
if (length(args) >= 1) .libPaths(c(args[1], .libPaths()))
library(blocklasso)

# The cross-validation summary of n x L losses, as cv_block_lasso() forms it.
summarise <- function(loss, folds) {
  labels <- sort(unique(folds))
  per_fold <- t(sapply(labels, function(f) colMeans(loss[folds == f, , drop = FALSE])))
  size <- tabulate(folds)[labels]
  cvm <- colSums(per_fold * size) / sum(size)
  cvsd <- sqrt(colSums(sweep(per_fold, 2, cvm)^2 * size) / sum(size) / (length(labels) - 1))
  list(cvm = cvm, cvsd = cvsd)
}

at_lambda <- function(x, y, g, lambda, folds) {
  loss <- matrix(NA_real_, length(y), length(lambda))
  for (f in sort(unique(folds))) {
    out <- folds == f
    fit <- block_lasso(x[!out, , drop = FALSE], y[!out], group = g[!out], lambda = lambda)
    loss[out, ] <- (y[out] - predict(fit, x[out, , drop = FALSE], group = g[out]))^2
  }
  summarise(loss, folds)
}

problems <- list(
  iris = list(x = as.matrix(iris[c("Sepal.Width", "Petal.Length", "Petal.Width")]),
              y = iris$Sepal.Length, g = iris$Species),
  mtcars = list(x = as.matrix(mtcars[c("disp", "hp", "wt", "qsec", "drat")]), y = mtcars$mpg,
                g = mtcars$cyl),
  synthetic = local({
    set.seed(2)
    x <- matrix(rnorm(400 * 8), 400, 8)
    g <- rep(1:4, each = 100)
    list(x = x, y = drop(x %*% c(2, -1, 0.5, 0, 0, 0, 0, 0)) + 2 * rnorm(400), g = g)
  })
)
cat(sprintf("%-10s %6s %12s %12s %22s\n", "problem", "folds", "max |d cvm|", "max |d cvsd|",
            "lambda.min index"))
for (name in names(problems)) for (nfolds in c(3, 5, 10)) {
  p <- problems[[name]]
  set.seed(7)
  cv <- cv_block_lasso(p$x, p$y, group = p$g, nlambda = 50, nfolds = nfolds)
  folds <- cv$foldid
  old <- at_lambda(p$x, p$y, p$g, cv$lambda, folds)
  rel <- function(a, b) max(abs(a - b) / b)
  old_min <- which.min(old$cvm)
  cat(sprintf("%-10s %6d %11.1f%% %11.1f%% %10d -> %-10d\n", name, nfolds,
              100 * rel(old$cvm, cv$cvm), 100 * rel(old$cvsd, cv$cvsd), old_min,
              cv$index["min", 1]))
}
