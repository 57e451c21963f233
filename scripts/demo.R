# Fits iris by species: one block per species, Sepal.Length on the three
# other measurements, each species with its own coefficients, one common
# penalty for all.
#
#   Rscript scripts/demo.R <R library with blocklasso> <PNG file to write>
args <- commandArgs(trailingOnly = TRUE)
library(blocklasso, lib.loc = args[1])
png_file <- args[2]

predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")
x <- lapply(split(iris[predictors], iris$Species), as.matrix)
y <- split(iris$Sepal.Length, iris$Species)

# Centring within each species gives every species its own intercept, and
# lets coordinate descent reach the optimum within its 50 sweeps.
xc <- lapply(x, scale, scale = FALSE)
yc <- lapply(y, function(v) v - mean(v))

cat("iris: Sepal.Length on", paste(predictors, collapse = ", "),
    "\none block per species, centred within species, default lambda path\n")
fit <- block_lasso(xc, yc)
print(fit)

# At the end of the path the penalty is small: the coefficients come close
# to least squares within each species.
smallest <- length(fit$lambda)
ls <- sapply(names(x), function(s) coef(lm(yc[[s]] ~ xc[[s]] - 1)))
side_by_side <- cbind(matrix(coef(fit)[, smallest], 3), ls)
dimnames(side_by_side) <- list(predictors, c(paste0(names(x), ", lasso"), paste0(names(x), ", lm")))
cat(sprintf("\nCoefficients at lambda = %.4g, and least squares (lm) per species:\n",
            fit$lambda[smallest]))
print(round(side_by_side, 4))

png(png_file, width = 1500, height = 520, res = 120)
plot(fit)
invisible(dev.off())
cat("\nCoefficient paths written to", normalizePath(png_file), "\n")

cat("\nThe same model on the raw, uncentred measurements stops short of the optimum,",
    "\nand block_lasso says so:\n")
raw <- withCallingHandlers(block_lasso(x, y, lambda = c(10, 1)), warning = function(w) {
  cat(strwrap(paste("Warning:", conditionMessage(w)), exdent = 2), sep = "\n")
  invokeRestart("muffleWarning")
})
cat("relative duality gap per lambda and species:\n")
print(signif(raw$optimality, 2))
