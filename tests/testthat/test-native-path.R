# The path's native call (R/native.R, src/init.c): what the library decided
# comes back with the fit, and the same answer without a fit.

test_that("the library says how it fits each block and on how many threads", {
  set.seed(3)
  q <- 3L
  sizes <- c(0L, 2L, 3L, 50L)
  p <- length(sizes) * q
  x <- rnorm(sum(sizes) * q)
  y <- rnorm(sum(sizes))
  w <- rep(1, p)
  names <- list(paste0("c", seq_len(p)), paste0("b", seq_along(sizes)), c("s0", "s1", "s2"))
  # Through its Gram matrix where a block has at least q rows (q <= 2048);
  # a block without rows reads as residual.
  documented <- as.integer(sizes > 0 & sizes >= q & q <= 2048)
  plan <- blocklasso:::native_path_plan(x, y, sizes, p, w, TRUE, TRUE, 1L)
  expect_identical(plan$form, documented)
  expect_true(plan$threads[1] >= 1 && plan$threads[2] %in% 1:12)
  lambda <- c(0.5, 0.2, 0.1)
  for (rule in 0:1) {
    one <- blocklasso:::native_path(x, y, sizes, p, w, lambda, TRUE, TRUE, rule, 1e-7, 100000L,
                                    chunk = 10L, names = names)
    chunked <- blocklasso:::native_path(x, y, sizes, p, w, lambda, TRUE, TRUE, rule, 1e-7,
                                        100000L, chunk = 1L, names = names)
    expect_identical(one$form, stats::setNames(documented, names[[2]]))
    expect_identical(chunked$form, one$form)
    expect_identical(chunked$beta, one$beta)
    expect_identical(chunked$optimality, one$optimality)
    expect_length(one$threads, 2L)
    expect_true(one$threads[1] >= 1 && one$threads[2] %in% 1:12)
  }
})
