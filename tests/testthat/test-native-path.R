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

test_that("a call of a cut path writes its coefficients into the path's matrix alone", {
  set.seed(5)
  q <- 4L
  sizes <- c(30L, 3L, 25L)
  p <- length(sizes) * q
  x <- rnorm(sum(sizes) * q)
  y <- rnorm(sum(sizes))
  w <- rep(1, p)
  lambda <- c(0.4, 0.2, 0.1, 0.05, 0.02)
  # The whole state (coefficients, order, trail, factors), as native_path
  # hands it on, so that the calls give one call's bits.
  start <- double(3 * p + 1 + blocklasso:::native_factor_room(x, sizes, q))
  chunk <- function(lambda, into, state = start, lambda_prev = -1)
    .Call(blocklasso:::C_call_path_chunk, y, x, sizes, w, lambda, 1L, 1L, 1L, 1e-7, 100000L,
          state, lambda_prev, NULL, 0, 1, 0L, NULL, NULL, TRUE, NULL, FALSE, into)
  one <- .Call(blocklasso:::C_call_path_block, y, x, sizes, w, lambda, 1L, 1L, 1L, 1e-7,
               100000L, start, -1, NULL, 0, 1, 0L, NULL, NULL, TRUE, NULL, FALSE)
  # Columns 2 and 3 of a matrix of sentinels: the others keep theirs.
  whole <- matrix(-7, p, 6)
  out <- chunk(lambda[1:2], list(whole, 1L))
  expect_null(out$beta)
  expect_identical(whole[, 2:3], one$beta[, 1:2])
  expect_identical(whole[, -(2:3)], matrix(-7, p, 4))
  expect_identical(out$a0, one$a0[, 1:2])
  # The next call from the state handed on: the rest of one call's fits.
  out <- chunk(lambda[3:5], list(whole, 3L), out$state, lambda[2])
  expect_identical(whole[, 2:6], one$beta)
  expect_identical(whole[, 1], rep(-7, p))
  # Matrices that cannot take the fits are refused before anything is fitted.
  refused <- list(
    list(list(whole), "list\\(beta, column\\)"),
    list(list(as.vector(whole), 0L), "a matrix of 12 rows"),
    list(list(matrix(0, p - 1, 6), 0L), "a matrix of 12 rows"),
    list(list(matrix(0L, p, 6), 0L), "'beta'"),
    list(list(whole, 4L), "no room for 5 fits from column 4"),
    list(list(whole, -1L), "no room"),
    list(list(whole, 0L, rep(NaN, 3 * 23)), "kept for a sparse design only"))
  for (case in refused)
    expect_error(chunk(lambda, case[[1]]), case[[2]], info = case[[2]])
  # A sparse design's sums: 5 q + 3 values a block (two blocks of 5 rows,
  # four columns and 3 or 4 entries, fitted from their residual), made by
  # the first call (its marks the blocks' entries) and read by the next.
  skip_if_not_installed("Matrix")
  sx <- Matrix::sparseMatrix(i = c(1, 3, 4, 6, 8, 10, 9), j = c(1, 2, 4, 5, 6, 7, 8),
                             x = c(1.5, -2, 0.5, 1, 2, -1, 3), dims = c(10, 8))
  sy <- c(1, 0, -1, 2, 0.5, -0.5, 1, 0.25, 2, -1)
  sparse_chunk <- function(sums, at = 0L, state = double(8), lambda_prev = -1)
    .Call(blocklasso:::C_call_path_chunk, sy, sx, c(5L, 5L), rep(1, 8), c(0.3, 0.1)[at + 1L],
          1L, 1L, 1L, 1e-7, 100000L, state, lambda_prev, NULL, 0, 1, 0L, NULL, NULL, TRUE,
          NULL, FALSE, list(matrix(0, 8, 2), at, sums))
  expect_error(sparse_chunk(rep(NaN, 45)), "'sums' must hold 46 values")
  sums <- rep(NaN, 46)
  out <- sparse_chunk(sums)
  expect_identical(blocklasso:::native_path_plan(sx, sy, c(5L, 5L), 8L, rep(1, 8), TRUE, TRUE,
                                                 1L)$form, c(0L, 0L))
  expect_identical(sums[c(1, 24)], c(3, 4))
  expect_identical(sums[c(10, 33)], c(mean(sy[1:5]), mean(sy[6:10])))
  kept <- sums
  again <- sparse_chunk(sums, 1L, out$state, 0.3)
  expect_identical(sums, kept)
  expect_identical(again$a0, sparse_chunk(rep(NaN, 46), 1L, out$state, 0.3)$a0)
  expect_error(.Call(blocklasso:::C_call_path_chunk, y, x, sizes, w, lambda, 1L, 1L, 1L, 1e-7,
                     100000L, double(p), -1, list(paste0("c", 1:p), c("a", "b", "c"),
                                                  paste0("s", 1:5)),
                     0, 1, 0L, NULL, NULL, TRUE, NULL, FALSE, list(matrix(0, p, 5), 0L)),
               "do not go together")
})
