# Fits iris by species: one block per species, Sepal.Length on the three
# other measurements, each species with its own coefficients and intercept,
# one common penalty for all; then cross-validates the penalty.
#
#   Rscript scripts/demo.R <R library with blocklasso> <paths PNG> <cross-validation PNG>
args <- commandArgs(trailingOnly = TRUE)
library(blocklasso, lib.loc = args[1])
paths_png <- args[2]
cv_png <- args[3]

predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")
cat("iris: Sepal.Length on", paste(predictors, collapse = ", "),
    "\none block per species (group = Species), default lambda path\n")
fit <- block_lasso(iris[predictors], iris$Sepal.Length, group = iris$Species)
print(fit)

# At the end of the path the penalty is small: the coefficients come close
# to least squares within each species.
smallest <- length(fit$lambda)
ls <- sapply(levels(iris$Species), function(s)
  coef(lm(Sepal.Length ~ Sepal.Width + Petal.Length + Petal.Width,
          data = iris[iris$Species == s, ])))
lasso <- matrix(coef(fit)[, smallest], 4)
side_by_side <- cbind(lasso, ls)
dimnames(side_by_side) <- list(c("(Intercept)", predictors),
                               c(paste0(levels(iris$Species), ", lasso"),
                                 paste0(levels(iris$Species), ", lm")))
cat(sprintf("\nCoefficients at lambda = %.4g, and least squares (lm) per species:\n",
            fit$lambda[smallest]))
print(round(side_by_side, 4))

png(paths_png, width = 1500, height = 520, res = 120)
plot(fit, label = TRUE)
invisible(dev.off())
cat("\nCoefficient paths written to", normalizePath(paths_png), "\n")

cat("\nTen-fold cross-validation, folds drawn within every species:\n")
set.seed(2024)
cv <- cv_block_lasso(iris[predictors], iris$Sepal.Length, group = iris$Species)
print(cv)
cat("\nCoefficients at lambda.1se:\n")
print(round(coef(cv, s = "lambda.1se"), 4))

new <- iris[c(1, 51, 101), ]
cat("\nPredictions at lambda.min for one flower of each species:\n")
print(cbind(new[c("Species", "Sepal.Length")],
            predicted = round(drop(predict(cv, new[predictors], group = new$Species,
                                           s = "lambda.min")), 3)))

png(cv_png, width = 900, height = 650, res = 120)
plot(cv)
invisible(dev.off())
cat("\nCross-validation curve written to", normalizePath(cv_png), "\n")
