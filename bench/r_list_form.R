# Time and R's peak memory of block_lasso() on a list of blocks of 50 rows x
# 5 coefficients at one lambda, for 10, 100 and 1000 blocks: shows whether
# the list form builds the full n x p design (memory growing with the square
# of the number of blocks) or hands the blocks over packed.
#
#   R CMD INSTALL -l /tmp/rlib .
#   Rscript bench/r_list_form.R /tmp/rlib
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(blocklasso))
for (K in c(10L, 100L, 1000L)) {
  set.seed(K)
  x <- lapply(seq_len(K), function(k) matrix(rnorm(250), 50, 5))
  y <- lapply(x, function(X) drop(X %*% rnorm(5)) + rnorm(50))
  gc(reset = TRUE)
  t <- system.time(fit <- suppressWarnings(block_lasso(x, y, lambda = 5)))[["elapsed"]]
  g <- gc()
  cat(sprintf("%5d blocks: %7.3f s, peak %6.0f MB\n", K, t,
              g["Vcells", which(colnames(g) == "max used") + 1L]))
}
