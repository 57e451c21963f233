# Sparse designs (Matrix package) are fitted from their stored entries and
# kept sparse in the fit.
skip_if_not_installed("Matrix")

# A random sparse design with a block label per row.
sparse_case <- function(seed, n = 90, q = 6, density = 0.3, K = 3) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, q, density, rand.x = function(m) round(rnorm(m), 2))
  g <- sample(letters[seq_len(K)], n, replace = TRUE)
  y <- drop(as.matrix(x) %*% (rnorm(q) * rbinom(q, 1, 0.7))) + rnorm(n)
  list(x = x, g = g, y = y)
}

# The objective a fit minimises in block k: half its residual sum of squares
# plus lambda times the weighted l1 norm, on the scale of the columns it was
# fitted on (standard deviations with divisor n_k when standardising).
block_objective <- function(fit, X, y, k, l, lambda) {
  b <- fit$beta[fit$coef.block == k, l]
  scale <- if (fit$standardize)
    apply(X, 2L, function(v) sqrt(mean((v - if (fit$intercept) mean(v) else 0)^2)))
  else rep(1, ncol(X))
  r <- y - fit$a0[k, l] - X %*% b
  0.5 * sum(r^2) + lambda * sum(scale * abs(b))
}

test_that("a sparse fit is the dense fit bit for bit exactly where the library says so", {
  lam <- c(3, 1, 0.3, 0.05)
  cases <- list(tall = sparse_case(1),
                # Block "b" has fewer rows than columns (and 7 or so stored
                # entries): fitted from its residual, sparse or dense, but the
                # two forms' sums differ.
                short = within(sparse_case(2), g[g == "b"][-(1:4)] <- "a"))
  for (shape in names(cases)) for (icpt in c(FALSE, TRUE)) for (std in c(FALSE, TRUE)) {
    d <- cases[[shape]]
    info <- sprintf("%s, intercept %s, standardize %s", shape, icpt, std)
    fs <- block_lasso(d$x, d$y, group = d$g, lambda = lam, intercept = icpt, standardize = std)
    fd <- block_lasso(as.matrix(d$x), d$y, group = d$g, lambda = lam, intercept = icpt,
                      standardize = std)
    expect_s4_class(fs$data$x, "dgCMatrix")
    expect_true(all(fs$optimality <= fs$thresh), info = info)
    if (!icpt && !std && shape == "tall") {
      expect_identical(fs$beta, fd$beta, info = info)
      expect_identical(fs$a0, fd$a0, info = info)
    } else {
      for (k in seq_along(fs$blocks)) for (l in seq_along(lam)) {
        rows <- d$g == names(fs$blocks)[k]
        X <- as.matrix(d$x[rows, , drop = FALSE])
        ps <- block_objective(fs, X, d$y[rows], k, l, lam[l])
        pd <- block_objective(fd, X, d$y[rows], k, l, lam[l])
        expect_lte(abs(ps - pd), 2 * fs$thresh * pd + 1e-12)
      }
    }
    expect_equal(fs$dev.ratio, fd$dev.ratio, tolerance = 1e-10, info = info)
    expect_identical(fs$df, as.integer(colSums(fs$beta != 0)), info = info)
  }
})

test_that("awkward sparse patterns give the dense fit", {
  base <- sparse_case(3, n = 60, q = 5)
  stored_zero <- base$x
  stored_zero@x[c(1, 5, 9)] <- 0
  one_per_column <- Matrix::sparseMatrix(i = c(3, 17, 40, 41, 59), j = 1:5,
                                         x = c(2, -1, 0.5, 3, 1), dims = c(60, 5))
  empty_block <- base$x
  empty_block[base$g == "c", ] <- 0
  empty_block <- Matrix::drop0(empty_block)
  empty_rows <- base$x
  empty_rows[1:20, ] <- 0
  empty_rows <- Matrix::drop0(empty_rows)
  empty_column <- base$x
  empty_column[, 2] <- 0
  empty_column <- Matrix::drop0(empty_column)
  patterns <- list(stored_zero = stored_zero, one_per_column = one_per_column,
                   empty_block = empty_block, empty_rows = empty_rows,
                   empty_column = empty_column)
  expect_true(length(stored_zero@x) == length(base$x@x) && any(stored_zero@x == 0))
  for (name in names(patterns)) {
    x <- patterns[[name]]
    raw <- block_lasso(x, base$y, group = base$g, lambda = c(1, 0.1), intercept = FALSE,
                       standardize = FALSE)
    want <- block_lasso(as.matrix(x), base$y, group = base$g, lambda = c(1, 0.1),
                        intercept = FALSE, standardize = FALSE)
    expect_identical(raw$beta, want$beta, info = name)
    fit <- block_lasso(x, base$y, group = base$g, nlambda = 5)
    dense <- block_lasso(as.matrix(x), base$y, group = base$g, nlambda = 5)
    expect_equal(fit$lambda, dense$lambda, tolerance = 1e-12, info = name)
    expect_equal(fit$beta, dense$beta, tolerance = 1e-5, info = name)
    expect_equal(fit$a0, dense$a0, tolerance = 1e-5, info = name)
    expect_true(all(fit$optimality <= fit$thresh), info = name)
  }
  # A block with no entries, an empty column: coefficients 0 throughout.
  fit <- block_lasso(empty_block, base$y, group = base$g, nlambda = 5)
  expect_true(all(fit$beta[fit$coef.block == 3, ] == 0))
  expect_equal(unname(fit$a0[3, ]), rep(mean(base$y[base$g == "c"]), 5))
  fit <- block_lasso(empty_column, base$y, group = base$g, nlambda = 5)
  expect_true(all(fit$beta[c("a:x2", "b:x2", "c:x2"), ] == 0))
})

test_that("every sparse class and every form gives the compressed-column fit", {
  d <- sparse_case(4)
  want <- block_lasso(d$x, d$y, group = d$g, lambda = c(1, 0.2))
  o <- order(d$g)
  sizes <- as.vector(table(d$g))
  diagonal <- Matrix::bdiag(lapply(split(seq_len(90), d$g), function(r) d$x[r, ]))
  diagonal[1:5, 10] <- 9  # off the diagonal blocks: never read
  kinds <- list(
    T = methods::as(d$x, "TsparseMatrix"),
    R = methods::as(d$x, "RsparseMatrix"),
    list = list(lapply(split(seq_len(90), d$g), function(r) d$x[r, ]),
                split(d$y, d$g)),
    diagonal = list(diagonal, d$y[o], sizes))
  for (kind in names(kinds)) {
    k <- kinds[[kind]]
    fit <- switch(kind,
                  list = block_lasso(k[[1]], k[[2]], lambda = c(1, 0.2)),
                  diagonal = block_lasso(k[[1]], k[[2]], blocks = k[[3]], lambda = c(1, 0.2)),
                  block_lasso(k, d$y, group = d$g, lambda = c(1, 0.2)))
    expect_s4_class(fit$data$x, "dgCMatrix")
    expect_identical(unname(fit$beta), unname(want$beta), info = kind)
    expect_identical(unname(fit$a0), unname(want$a0), info = kind)
  }
})

test_that("predict, coef and fitted take sparse and dense data for a sparse fit", {
  d <- sparse_case(5)
  fit <- block_lasso(d$x, d$y, group = d$g, nlambda = 6)
  new <- Matrix::rsparsematrix(7, 6, 0.4)
  g <- c("a", "c", "c", "b", "a", "b", "a")
  by_hand <- sapply(seq_along(fit$lambda), function(l) vapply(seq_len(7), function(i) {
    k <- match(g[i], names(fit$blocks))
    fit$a0[k, l] + sum(as.matrix(new)[i, ] * fit$beta[fit$coef.block == k, l])
  }, 0))
  expect_equal(unname(predict(fit, new, group = g)), by_hand)
  expect_equal(unname(predict(fit, as.matrix(new), group = g)), by_hand)
  expect_equal(unname(predict(fit, methods::as(new, "TsparseMatrix"), group = g)), by_hand)
  by_list <- predict(fit, list(c = new[2:3, ], a = new[c(1, 5, 7), ]))
  expect_equal(unname(by_list$c), by_hand[2:3, ])
  expect_equal(unname(by_list$a), by_hand[c(1, 5, 7), ])
  expect_equal(unname(fitted(fit)), unname(predict(fit, d$x, group = d$g)))
  # exact = TRUE refits the sparse data at s itself.
  exact <- coef(fit, s = 0.123, exact = TRUE)
  refit <- block_lasso(d$x, d$y, group = d$g, lambda = sort(c(fit$lambda, 0.123), TRUE))
  expect_identical(unname(exact[, 1]), unname(coef(refit)[, match(0.123, refit$lambda)]))
  expect_s4_class(fit$data$x, "dgCMatrix")
  expect_lt(as.numeric(utils::object.size(fit$data$x)), 8 * 90 * 6 * 3)
})

test_that("cross-validation takes the sparse design's rows per fold", {
  d <- sparse_case(6)
  folds <- rep_len(1:4, 90)
  cs <- cv_block_lasso(d$x, d$y, group = d$g, foldid = folds, nlambda = 8)
  cd <- cv_block_lasso(as.matrix(d$x), d$y, group = d$g, foldid = folds, nlambda = 8)
  expect_s4_class(cs$block_lasso.fit$data$x, "dgCMatrix")
  expect_equal(cs$cvm, cd$cvm, tolerance = 1e-6)
  expect_equal(cs$lambda.min, cd$lambda.min)
  raw <- cv_block_lasso(d$x, d$y, group = d$g, foldid = folds, lambda = c(2, 0.5, 0.1),
                        intercept = FALSE, standardize = FALSE)
  raw_dense <- cv_block_lasso(as.matrix(d$x), d$y, group = d$g, foldid = folds,
                              lambda = c(2, 0.5, 0.1), intercept = FALSE, standardize = FALSE)
  expect_equal(raw$cvm, raw_dense$cvm, tolerance = 1e-12)
})

test_that("fits the library makes only from a dense design densify for it alone", {
  d <- sparse_case(7)
  w <- runif(90, 0.5, 2)
  same <- function(...) {
    fs <- block_lasso(d$x, d$y, group = d$g, lambda = c(1, 0.1), ...)
    fd <- block_lasso(as.matrix(d$x), d$y, group = d$g, lambda = c(1, 0.1), ...)
    expect_identical(fs$beta, fd$beta)
    expect_identical(fs$a0, fd$a0)
    expect_s4_class(fs$data$x, "dgCMatrix")
    fs
  }
  weighted <- same(weights = w)
  expect_equal(unname(predict(weighted, d$x, group = d$g)), unname(fitted(weighted)))
  suppressWarnings(same(solver = "classic"))
  # Excluded columns lose their entries; the rest is the dense fit.
  fs <- block_lasso(d$x, d$y, group = d$g, lambda = c(1, 0.1), exclude = 2,
                    intercept = FALSE, standardize = FALSE)
  fd <- block_lasso(as.matrix(d$x), d$y, group = d$g, lambda = c(1, 0.1), exclude = 2,
                    intercept = FALSE, standardize = FALSE)
  expect_identical(fs$beta, fd$beta)
  expect_true(all(fs$beta[fs$coef.block > 0 & grepl(":x2$", rownames(fs$beta)), ] == 0))
})

test_that("blocks wider than the Gram form takes are fitted from their entries", {
  set.seed(8)
  wide <- Matrix::rsparsematrix(200, 2100, 0.01, rand.x = function(m) round(rnorm(m), 2))
  yw <- drop(as.matrix(wide[, 1:5]) %*% c(2, -1, 1, 0.5, 3)) + rnorm(200)
  g <- rep(1:2, 100)
  lam <- c(1, 0.3, 0.1)
  for (icpt in c(FALSE, TRUE)) {
    fs <- block_lasso(wide, yw, group = g, lambda = lam, intercept = icpt)
    fd <- block_lasso(as.matrix(wide), yw, group = g, lambda = lam, intercept = icpt)
    expect_true(all(fs$optimality <= fs$thresh))
    for (k in 1:2) for (l in seq_along(lam)) {
      rows <- g == k
      X <- as.matrix(wide[rows, ])
      ps <- block_objective(fs, X, yw[rows], k, l, lam[l])
      pd <- block_objective(fd, X, yw[rows], k, l, lam[l])
      expect_lte(abs(ps - pd), 2 * fs$thresh * pd + 1e-12)
    }
  }
})

test_that("a sparse path cut into native calls is one call's bits", {
  # Blocks of 30 to 50 rows and 60 columns at 10%: fitted from their
  # residual, their exact steps by conjugate gradients once the active set
  # reaches a quarter of the rows.
  set.seed(7)
  x <- Matrix::rsparsematrix(120, 60, 0.1, rand.x = rnorm)
  g <- rep(c("a", "b", "c"), c(30, 40, 50))
  y <- drop(as.matrix(x) %*% (rnorm(60) * rbinom(60, 1, 0.3))) + rnorm(120)
  whole <- block_lasso(x, y, group = g, nlambda = 40)
  expect_gt(sum(whole$beta[, 40] != 0), 60)
  expect_true(all(whole$optimality <= whole$thresh))
  old <- options(blocklasso.chunk = 3)
  on.exit(options(old))
  cut <- block_lasso(x, y, group = g, nlambda = 40)
  expect_identical(cut$beta, whole$beta)
  expect_identical(cut$a0, whole$a0)
  expect_identical(cut$optimality, whole$optimality)
  expect_identical(cut$sweeps, whole$sweeps)
})

test_that("sparse input that cannot be fitted is refused", {
  d <- sparse_case(9)
  bad <- d$x
  bad@x[which(bad@i >= 40)[1]] <- NaN
  expect_error(block_lasso(bad, d$y, group = d$g), "'x' must not contain NA")
  expect_error(block_lasso(list(d$x[1:40, ], bad[41:90, ]), list(d$y[1:40], d$y[41:90])),
               "'x\\[\\[2\\]\\]' must not contain NA")
  expect_error(block_lasso(d$x, d$y[-1], group = d$g), "'y' has length 89")
  diagonal <- Matrix::bdiag(d$x[1:40, ], d$x[41:90, ])
  expect_error(block_lasso(diagonal, d$y, blocks = c(40, 50, 1)), "more than nrow")
  # The native routine refuses a design that is not block-diagonal.
  expect_error(blocklasso:::native_lambda_max(Matrix::sparseMatrix(i = 1, j = 2, x = 1,
                                                                   dims = c(2, 2)),
                                              c(1, 2), c(1L, 1L), 2L, c(1, 1), 0L, 0L),
               "outside its block")
})

test_that("a sparse design made once for a path's calls is checked by every call", {
  # Two blocks of 3 and 4 rows, two columns each, block-diagonal.
  x <- Matrix::sparseMatrix(i = c(1, 3, 2, 4, 6, 5, 7), j = c(1, 1, 2, 3, 3, 4, 4),
                            x = c(1.5, -2, 0.5, 1, 2, -1, 3), dims = c(7, 4))
  n_vec <- c(3L, 4L)
  y <- c(1, 0, -1, 2, 0.5, -0.5, 1)
  call <- function(d, lambda = c(0.5, 0.1))
    .Call(blocklasso:::C_call_path_block, y, d, n_vec, rep(1, 4), lambda, 1L, 1L, 1L, 1e-7,
          100000L, double(4), -1, NULL, 0, 1, 0L, NULL, NULL, TRUE, NULL, FALSE)
  local <- blocklasso:::native_sparse_design(x, n_vec, 2L)
  # Rows and pointers counted within each block; the values are x's own.
  expect_identical(local$col_ptr, c(0L, 2L, 3L, 0L, 2L, 4L))
  expect_identical(local$row_idx, c(0L, 2L, 1L, 0L, 2L, 1L, 3L))
  expect_identical(local$values, x@x)
  expect_identical(call(local), call(x))
  broken <- function(slot, value) {
    local[[slot]] <- value
    local
  }
  # The library refuses a broken structure (a warning, every output NaN);
  # the routine lengths that would have the library read past a vector.
  refused <- list(
    list(broken("row_idx", c(0L, 2L, 1L, 0L, 2L, 1L, 4L)), "outside its block's rows"),
    list(broken("row_idx", c(2L, 0L, 1L, 0L, 2L, 1L, 3L)), "not strictly increasing"),
    list(broken("values", replace(x@x, 5, Inf)), "not finite"),
    list(broken("col_ptr", c(0L, 3L, 2L, 0L, 2L, 4L)), "pointers of a block decrease"))
  for (case in refused) {
    expect_warning(out <- call(case[[1]]), case[[2]])
    expect_true(all(is.nan(out$beta)))
  }
  errors <- list(
    list(broken("col_ptr", c(0L, 2L, 3L, 0L, 2L)), "'col_ptr' must hold 6 values"),
    list(broken("col_ptr", c(0L, 2L, 3L, 0L, 2L, 5L)), "slots do not match"),
    list(broken("col_ptr", c(0L, 2L, 3L, 0L, 2L, -1L)), "'col_ptr' is broken"),
    list(broken("row_idx", 0:5), "slots do not match"),
    list(broken("values", as.integer(x@x)), "'values' must be"))
  for (case in errors) expect_error(call(case[[1]]), case[[2]])
  across <- Matrix::sparseMatrix(i = c(1, 4), j = c(1, 1), x = c(1, 1), dims = c(7, 4))
  expect_error(blocklasso:::native_sparse_design(across, n_vec, 2L), "outside its block")
})

test_that("the block-diagonal design puts every entry in its block's rows and columns", {
  # Against the dense placement made here: internal row row_of[i] of caller's
  # row i, column (k - 1) q + c (or c itself on the diagonal form, entries
  # outside their block's columns dropped), stored zeros kept as entries.
  sb <- getFromNamespace("sparse_blocks", "blocklasso")
  cases <- list(
    list(n_vec = c(4L, 0L, 6L, 3L), q = 3L, diagonal = FALSE, order = "kept"),
    list(n_vec = c(4L, 0L, 6L, 3L), q = 3L, diagonal = FALSE, order = "shuffled"),
    list(n_vec = c(5L, 2L), q = 4L, diagonal = TRUE, order = "kept"),
    list(n_vec = c(5L, 2L), q = 4L, diagonal = TRUE, order = "shuffled"),
    list(n_vec = 7L, q = 1L, diagonal = FALSE, order = "shuffled"))
  set.seed(11)
  for (cs in cases) {
    K <- length(cs$n_vec)
    N <- sum(cs$n_vec)
    nrow <- N + 2L  # two rows in no block
    ncol <- if (cs$diagonal) K * cs$q else cs$q
    x <- Matrix::rsparsematrix(nrow, ncol, 0.5, rand.x = function(m) round(rnorm(m), 2))
    x@x[1L] <- 0  # a stored zero
    # Internal rows: blocks in turn; "kept" keeps the caller's order within
    # each block, "shuffled" does not.
    rows <- sample(nrow, N)
    if (cs$order == "kept") rows <- unlist(lapply(split(rows, rep(seq_len(K), cs$n_vec)), sort))
    row_of <- integer(nrow)
    row_of[rows] <- seq_len(N)
    got <- sb(x, row_of, cs$n_vec, cs$q, diagonal = cs$diagonal)
    expect_true(methods::validObject(got))
    X <- as.matrix(x)
    want <- matrix(0, N, K * cs$q)
    stored <- matrix(FALSE, N, K * cs$q)
    pattern <- as.matrix(methods::as(x, "nMatrix"))
    block <- rep(seq_len(K), cs$n_vec)
    for (i in which(row_of > 0L)) {
      r <- row_of[i]
      k <- block[r]
      cols <- if (cs$diagonal) (k - 1L) * cs$q + seq_len(cs$q) else seq_len(cs$q)
      to <- if (cs$diagonal) cols else (k - 1L) * cs$q + cols
      want[r, to] <- X[i, cols]
      stored[r, to] <- pattern[i, cols]
    }
    info <- paste(cs$order, if (cs$diagonal) "diagonal" else "group")
    expect_identical(dim(got), c(N, K * cs$q), info = info)
    expect_identical(unname(as.matrix(got)), want, info = info)
    expect_identical(unname(as.matrix(methods::as(got, "nMatrix"))), stored, info = info)
  }
})
