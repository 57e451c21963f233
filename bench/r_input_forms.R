# The input forms' preparation alone: prepare_input() on the same 10 blocks
# of 2000 x 50 as a list, a matrix with a grouping vector (rows shuffled),
# a data.frame with it and a block-diagonal matrix, and the weighted
# least-squares working data; the median of 10 calls (3 for the slower
# forms), in milliseconds.
#
#   BLOCKLASSO_NUM_THREADS=1 taskset -c 12 Rscript bench/r_input_forms.R /tmp/rlib
suppressPackageStartupMessages(library(blocklasso, lib.loc = commandArgs(TRUE)[1]))
tm <- function(f, reps = 10) { f(); median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0)) }
set.seed(1)
K <- 10; n <- 2000; q <- 50
xl <- lapply(1:K, function(k) matrix(rnorm(n * q), n, q)); yl <- lapply(1:K, function(k) rnorm(n))
xg <- do.call(rbind, xl); yg <- unlist(yl); g <- sample(rep(1:K, each = n)); xg <- xg[order(g), ][order(order(g)), ]
wide <- matrix(0, K * n, K * q); for (k in 1:K) wide[(k - 1) * n + 1:n, (k - 1) * q + 1:q] <- xl[[k]]
w <- runif(K * n)
P <- function(...) blocklasso:::prepare_input(..., call = NULL)
r <- c(list = tm(function() P(xl, yl, NULL, NULL, NULL, NULL)),
       group = tm(function() P(xg, yg, g, NULL, NULL, NULL)),
       group_df = tm(function() P(as.data.frame(xg), yg, g, NULL, NULL, NULL), 3),
       diagonal = tm(function() P(wide, yg, NULL, rep(n, K), NULL, NULL), 3))
d <- P(xg, yg, g, NULL, w, NULL)
r["weighted_working_data"] <- tm(function() blocklasso:::working_data(d, TRUE, TRUE))
print(round(r * 1000, 1))
