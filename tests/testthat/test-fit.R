# The fit itself: the forms of input, the classic rule against the entry,
# chunked paths, the default path, names and the fit object.

classic <- function(...) block_lasso(..., solver = "classic", intercept = FALSE,
                                     standardize = FALSE)

test_that("the worked examples give the entry's numbers under the classic rule", {
  X <- matrix(c(2, 7, 7, 5, 1, 3), 3, 2)
  fit <- classic(X, c(4, 1, 2), blocks = c(1, 2), lambda = c(10, 1), penalty.factor = c(1, 2))
  expect_identical(unname(fit$beta), cbind(c(0, 0), c(1.75, 0.5)))
  expect_identical(unname(fit$a0), matrix(0, 2, 2))
  one <- classic(matrix(1, 2, 1), c(1, 2), blocks = 2, lambda = 0.5)
  expect_identical(unname(one$beta), matrix(1.25))
})

test_that("classic coefficients are bit for bit the entry's at every lambda, in every form", {
  for (seed in 1:4) {
    d <- random_blocks(seed, K = c(1, 3, 5, 2)[seed], q = c(3, 4, 2, 6)[seed])
    w <- rep(c(1, 0.5, 2), length.out = d$K * d$q)
    w[2] <- 0
    by_matrix <- suppressWarnings(classic(d$full, d$y_all, blocks = d$sizes, penalty.factor = w,
                                          nlambda = 12))
    by_list <- suppressWarnings(classic(d$x, d$y, penalty.factor = w, lambda = by_matrix$lambda))
    for (i in seq_along(by_matrix$lambda)) {
      want <- native(d$full, d$y_all, d$sizes, by_matrix$lambda[i], w)
      expect_identical(unname(by_matrix$beta[, i]), want)
      expect_identical(unname(by_list$beta[, i]), want)
    }
  }
})

# iris with its rows shuffled, one block per species, in the forms a user
# may have it.
shuffled_iris <- function() {
  set.seed(17)
  iris[sample(nrow(iris)), ]
}
predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")

test_that("every form of input gives the same fit, to the bit", {
  skip_if_not_installed("Matrix")
  df <- shuffled_iris()
  X <- as.matrix(df[predictors])
  lam <- c(0.8, 0.2, 0.05, 0.01)
  by_group <- block_lasso(X, df$Sepal.Length, group = df$Species, lambda = lam)
  sorted <- df[order(df$Species), ]
  sizes <- c(table(sorted$Species))
  diagonal <- matrix(0, 150, 9)
  for (k in 1:3) diagonal[(k - 1) * 50 + 1:50, (k - 1) * 3 + 1:3] <-
    as.matrix(sorted[sorted$Species == names(sizes)[k], predictors])
  fits <- list(
    data.frame = block_lasso(df[predictors], df$Sepal.Length, group = df$Species, lambda = lam),
    character = block_lasso(X, df$Sepal.Length, group = as.character(df$Species), lambda = lam),
    formula = block_lasso(Sepal.Length ~ Sepal.Width + Petal.Length + Petal.Width, df,
                          group = ~ Species, lambda = lam),
    dot_formula = block_lasso(Sepal.Length ~ . - Species, df, group = ~ Species, lambda = lam),
    sparse = block_lasso(Matrix::Matrix(X, sparse = TRUE), df$Sepal.Length,
                         group = df$Species, lambda = lam),
    list = block_lasso(lapply(split(df[predictors], df$Species), as.matrix),
                       split(df$Sepal.Length, df$Species), lambda = lam),
    sparse_list = block_lasso(lapply(split(df[predictors], df$Species),
                                     function(m) Matrix::Matrix(as.matrix(m), sparse = TRUE)),
                              split(df$Sepal.Length, df$Species), lambda = lam),
    diagonal = block_lasso(diagonal, sorted$Sepal.Length, blocks = sizes, lambda = lam)
  )
  for (form in names(fits)) {
    f <- fits[[form]]
    expect_identical(names(f$blocks), levels(iris$Species), info = form)
    # A sparse design is fitted from its stored entries: with an intercept
    # and standardisation the dense fit to thresh, not to the bit, and the
    # two sparse forms alike to the bit.
    if (startsWith(form, "sparse")) {
      expect_equal(unname(f$beta), unname(by_group$beta), tolerance = 1e-6, info = form)
      expect_equal(unname(f$a0), unname(by_group$a0), tolerance = 1e-6, info = form)
      expect_identical(unname(f$beta), unname(fits$sparse$beta), info = form)
      expect_identical(unname(f$a0), unname(fits$sparse$a0), info = form)
      next
    }
    expect_identical(unname(f$beta), unname(by_group$beta), info = form)
    expect_identical(unname(f$a0), unname(by_group$a0), info = form)
    expect_identical(f$optimality, by_group$optimality, info = form)
  }
  expect_identical(rownames(by_group$beta), paste0(rep(levels(iris$Species), each = 3), ":",
                                                   predictors))
  expect_identical(rownames(fits$diagonal$beta), paste0(rep(names(sizes), each = 3), ":x",
                                                       1:3))
  expect_identical(vapply(fits, `[[`, "", "form"),
                   c(data.frame = "group", character = "group", formula = "formula",
                     dot_formula = "formula", sparse = "group", list = "list",
                     sparse_list = "list", diagonal = "matrix"))
})

test_that("sparse matrices of every kind give the dense fit", {
  skip_if_not_installed("Matrix")
  set.seed(12)
  dense_x <- matrix(rbinom(60 * 4, 1, 0.4) * round(rnorm(60 * 4), 2), 60, 4)
  y <- rnorm(60)
  g <- sample(c("p", "q", "r"), 60, replace = TRUE)
  want <- block_lasso(dense_x, y, group = g, lambda = c(2, 0.5, 0.1))
  nz <- which(dense_x != 0, arr.ind = TRUE)
  half <- dense_x[nz] / 2
  kinds <- list(
    C = Matrix::Matrix(dense_x, sparse = TRUE),
    # Triplets with every entry given twice, as halves: they add up.
    T = Matrix::sparseMatrix(i = rep(nz[, 1], 2), j = rep(nz[, 2], 2), x = rep(half, 2),
                             dims = dim(dense_x), repr = "T"),
    R = methods::as(Matrix::Matrix(dense_x, sparse = TRUE), "RsparseMatrix")
  )
  # Every kind is the same compressed columns: the same fit to the bit, the
  # dense one to thresh (and to the bit without intercept and scaling).
  first <- block_lasso(kinds$C, y, group = g, lambda = c(2, 0.5, 0.1))
  raw <- block_lasso(dense_x, y, group = g, lambda = c(2, 0.5, 0.1), intercept = FALSE,
                     standardize = FALSE)
  for (kind in names(kinds)) {
    fit <- block_lasso(kinds[[kind]], y, group = g, lambda = c(2, 0.5, 0.1))
    expect_identical(fit$data$x, first$data$x, info = kind)
    expect_identical(fit$beta, first$beta, info = kind)
    expect_equal(fit$beta, want$beta, tolerance = 1e-6, info = kind)
    expect_identical(block_lasso(kinds[[kind]], y, group = g, lambda = c(2, 0.5, 0.1),
                                 intercept = FALSE, standardize = FALSE)$beta,
                     raw$beta, info = kind)
  }
  # A pattern matrix is its ones.
  ones <- (dense_x != 0) + 0
  expect_identical(block_lasso(Matrix::Matrix(dense_x != 0, sparse = TRUE), y, group = g,
                               lambda = 1)$beta,
                   block_lasso(Matrix::Matrix(ones, sparse = TRUE), y, group = g,
                               lambda = 1)$beta)
  # The block-diagonal form: only the diagonal blocks are read.
  full <- matrix(0, 60, 8)
  full[1:25, 1:4] <- dense_x[1:25, ]
  full[26:60, 5:8] <- dense_x[26:60, ]
  noisy <- full
  noisy[1:25, 5:8] <- 7
  by_dense <- block_lasso(full, y, blocks = c(25, 35), lambda = 1, intercept = FALSE,
                          standardize = FALSE)
  by_sparse <- block_lasso(Matrix::Matrix(noisy, sparse = TRUE), y, blocks = c(25, 35),
                           lambda = 1, intercept = FALSE, standardize = FALSE)
  expect_identical(as.matrix(by_sparse$data$x),
                   as.matrix(Matrix::bdiag(dense_x[1:25, ], dense_x[26:60, ])))
  expect_identical(by_sparse$beta, by_dense$beta)
  with_na <- kinds$C
  with_na[3, 2] <- NA
  expect_error(block_lasso(with_na, y, group = g), "'x' must not contain NA")
})

test_that("the group form regroups the rows inside and keeps the caller's order", {
  df <- shuffled_iris()
  # Unused levels are dropped; the level order names the blocks.
  g <- factor(df$Species, levels = c("virginica", "none", "setosa", "versicolor"))
  fit <- block_lasso(as.matrix(df[predictors]), df$Sepal.Length, group = g, lambda = 0.1,
                     weights = seq_len(150), offset = df$Petal.Width / 10)
  expect_identical(names(fit$blocks), c("virginica", "setosa", "versicolor"))
  expect_identical(unname(fit$blocks), c(50L, 50L, 50L))
  expect_identical(fit$group, droplevels(g))
  expect_identical(fit$data$y, df$Sepal.Length[fit$order])
  expect_identical(fit$data$weights, as.double(fit$order))
  expect_identical(fit$data$offset, df$Petal.Width[fit$order] / 10)
  expect_identical(sort(fit$order), 1:150)
  expect_true(all(as.integer(droplevels(g))[fit$order] == rep(1:3, each = 50)))
  # Internal rows of one block keep the caller's relative order.
  expect_true(all(diff(fit$order[1:50]) > 0))
  # The packed design: block after block, column-major.
  first <- matrix(fit$data$x[1:150], 50, 3)
  expect_identical(first, unname(as.matrix(df[fit$order[1:50], predictors])))
  expect_identical(fit$data$colnames, predictors)
})

test_that("a chunked path gives the bits of one call", {
  d <- random_blocks(3, K = 3, q = 4)
  run <- function(chunk, ...) {
    old <- options(blocklasso.chunk = chunk)
    on.exit(options(old))
    block_lasso(d$x, d$y, nlambda = 30, ...)
  }
  parts <- c("beta", "a0", "optimality", "sweeps", "lambda")
  for (solver in c("certified", "classic")) {
    whole <- suppressWarnings(run(NULL, solver = solver))
    for (chunk in c(1, 7, 29)) {
      chunked <- suppressWarnings(run(chunk, solver = solver))
      for (part in parts)
        expect_identical(chunked[[part]], whole[[part]], info = paste(solver, chunk, part))
    }
  }
  # Weighted fits go through the same path.
  w <- rep(1:3, length.out = sum(d$sizes))
  expect_identical(run(3, weights = w)$beta, run(NULL, weights = w)$beta)
  # Square and wide blocks whose exact steps keep an order of entry and a
  # factor over the cuts: the chunks hand both on with the coefficients
  # (the factor made anew at a chunk's first lambda gives other bits). The
  # same blocks as one sparse x: its square block keeps a factor as well.
  wide <- random_blocks(8, K = 2, q = 60, sizes = c(60L, 40L))
  wide$x <- lapply(wide$x, function(x) x + rowMeans(x))  # correlated columns
  fits <- list(
    dense = function() block_lasso(wide$x, wide$y, nlambda = 40),
    raw = function() block_lasso(wide$x, wide$y, nlambda = 40, intercept = FALSE,
                                 standardize = FALSE))
  if (requireNamespace("Matrix", quietly = TRUE)) {
    sx <- Matrix::Matrix(do.call(rbind, wide$x), sparse = TRUE)
    g <- rep(c("a", "b"), c(60L, 40L))
    fits$sparse <- function() block_lasso(sx, wide$y_all, group = g, nlambda = 40)
  }
  for (what in names(fits)) {
    one <- fits[[what]]()
    for (chunk in c(1, 13)) {
      old <- options(blocklasso.chunk = chunk)
      cut <- fits[[what]]()
      options(old)
      for (part in parts)
        expect_identical(cut[[part]], one[[part]], info = paste(what, chunk, part))
    }
  }
})

test_that("a small problem is one native call, a large one is cut into chunks", {
  chunk_size <- getFromNamespace("chunk_size", "blocklasso")
  # The forms as the library reports them (1: Gram, 0: residual; see
  # test-native-path.R): tall blocks through their Gram matrix.
  expect_identical(chunk_size(c(50L, 50L, 50L), 3L, 100L, form = rep(1L, 3)), 100L)
  # 100,000 one-row blocks: an estimate just short of the path is one call.
  expect_identical(chunk_size(rep(1L, 100000L), 1L, 100L, form = rep(1L, 100000L)), 100L)
  # Wide blocks: every lambda is long, one per call.
  expect_identical(chunk_size(rep(20L, 10000L), 50L, 100L, form = rep(0L, 10000L)), 1L)
  # Tall blocks with a long set-up: several thousand lambda values per call.
  tall <- chunk_size(rep(20000L, 20L), 50L, 10000L, form = rep(1L, 20L))
  expect_gt(tall, 100L)
  expect_lt(tall, 10000L)
  # Sparse blocks cost by their stored entries: 20 blocks of 10,000 x 2,000
  # at 0.5% (100,000 entries each, from the residual) take several lambda
  # values per call where the same blocks dense take one; 4 of them take
  # a path of 100 in a few calls, 1,000 blocks of 5,000 entries nine
  # (about a second a call: some 0.1 s a lambda).
  wide <- rep(10000L, 20L)
  expect_identical(chunk_size(wide, 2000L, 100L, form = rep(0L, 20L)), 1L)
  expect_gt(chunk_size(wide, 2000L, 100L, form = rep(0L, 20L), entries = rep(1e5, 20L)), 1L)
  expect_gt(chunk_size(wide[1:4], 2000L, 100L, form = rep(0L, 4L), entries = rep(1e5, 4L)), 10L)
  expect_identical(chunk_size(rep(1000L, 1000L), 500L, 100L, form = rep(0L, 1000L),
                              entries = rep(5000, 1000L)), 9L)
  # Threads share the work out: 2000 blocks of 200 x 10, a few calls on one
  # thread, one call on seven.
  expect_lt(chunk_size(rep(200L, 2000L), 10L, 100L, form = rep(1L, 2000L)), 100L)
  expect_identical(chunk_size(rep(200L, 2000L), 10L, 100L, form = rep(1L, 2000L),
                              threads = 7L), 100L)
  # A sparse Gram-form block still costs q^2 a sweep.
  expect_identical(chunk_size(rep(1000L, 200L), 1000L, 100L, form = rep(1L, 200L),
                              entries = rep(5e5, 200L)), 1L)
  # sparse_entries() reads each block's count from the block-diagonal design.
  sparse_entries <- getFromNamespace("sparse_entries", "blocklasso")
  skip_if_not_installed("Matrix")
  x <- Matrix::bdiag(Matrix::rsparsematrix(5, 3, 0.5), Matrix::rsparsematrix(4, 3, 0.25))
  x <- methods::as(x, "CsparseMatrix")
  expect_identical(sparse_entries(x, 2L, 3L), diff(as.double(x@p[c(1L, 4L, 7L)])))
  expect_null(sparse_entries(as.matrix(x), 2L, 3L))
})

test_that("trace.it shows a progress bar", {
  d <- random_blocks(4)
  old <- options(blocklasso.chunk = 5)
  on.exit(options(old))
  out <- capture.output(fit <- block_lasso(d$x, d$y, nlambda = 20, trace.it = TRUE))
  expect_match(paste(out, collapse = ""), "100%")
  expect_identical(fit$beta, block_lasso(d$x, d$y, nlambda = 20)$beta)
})

test_that("the default path runs from lambda_max down to lambda.min.ratio of it", {
  for (seed in 1:4) {
    d <- random_blocks(10 + seed)
    w <- runif(d$K * d$q, 0.2, 2)
    for (intercept in c(TRUE, FALSE)) {
      fit <- block_lasso(d$x, d$y, penalty.factor = w, intercept = intercept)
      lam <- fit$lambda
      expect_length(lam, 100)
      expect_true(all(diff(lam) < 0))
      expect_equal(lam[100] / lam[1], 1e-4)
      expect_equal(diff(log(lam)), rep(log(1e-4) / 99, 99))
      expect_true(all(fit$beta[, 1] == 0))
      # Below the first value some coefficient moves.
      below <- block_lasso(d$x, d$y, penalty.factor = w, intercept = intercept,
                           lambda = lam[1] * 0.99, thresh = 1e-12)
      expect_true(any(below$beta != 0))
    }
  }
  # A block with fewer rows than coefficients: 1e-2, as glmnet does.
  d <- random_blocks(19, K = 2, q = 4, sizes = c(3, 10))
  fit <- block_lasso(d$x, d$y, nlambda = 5)
  expect_equal(fit$lambda[5] / fit$lambda[1], 1e-2)
  fit <- block_lasso(d$x, d$y, nlambda = 5, lambda.min.ratio = 0.5)
  expect_equal(fit$lambda[5] / fit$lambda[1], 0.5)
  expect_length(block_lasso(d$x, d$y, nlambda = 1)$lambda, 1)
})

test_that("the default path made in the fitting call is the lambda_max call's path", {
  # One call makes the path and fits it; with trace.it the path comes from
  # the lambda_max call and is fitted in chunks: the same bits.
  for (seed in 1:3) {
    d <- random_blocks(30 + seed, K = 3, q = 6)
    for (solver in c("certified", "classic")) {
      one <- block_lasso(d$x, d$y, nlambda = 30, solver = solver)
      capture.output(two <- block_lasso(d$x, d$y, nlambda = 30, solver = solver,
                                        trace.it = TRUE))
      expect_identical(one$lambda, two$lambda)
      expect_identical(one$beta, two$beta)
      expect_identical(one$a0, two$a0)
      given <- block_lasso(d$x, d$y, lambda = one$lambda, solver = solver)
      expect_identical(one$beta, given$beta)
    }
  }
})

test_that("unpenalised coefficients leave the path to the penalised ones", {
  d <- random_blocks(21, K = 2, q = 3)
  w <- c(0, 1, 1, 1, 1, 0)
  fit <- block_lasso(d$x, d$y, penalty.factor = w)
  expect_true(all(fit$beta[w > 0, 1] == 0))
  expect_true(all(fit$beta[w == 0, 1] != 0))
  # One weight per column serves every block.
  expect_identical(block_lasso(d$x, d$y, penalty.factor = c(0, 1, 1), lambda = 1)$beta,
                   block_lasso(d$x, d$y, penalty.factor = c(0, 1, 1, 0, 1, 1), lambda = 1)$beta)
  # With nothing penalised the default is one fit at lambda = 0: least squares.
  ls <- block_lasso(d$x[1], d$y[1], penalty.factor = c(0, 0, 0), thresh = 1e-12)
  expect_identical(ls$lambda, 0)
  want <- coef(lm(d$y[[1]] ~ d$x[[1]]))
  expect_equal(unname(c(ls$a0[1, 1], ls$beta[, 1])), unname(want), tolerance = 1e-5)
})

test_that("rows after the last block are not used", {
  d <- random_blocks(5)
  extra <- rbind(d$full, matrix(1e6, 2, ncol(d$full)))
  a <- block_lasso(d$full, d$y_all, blocks = d$sizes, lambda = c(2, 0.5))
  b <- block_lasso(extra, c(d$y_all, -1e6, 1e6), blocks = d$sizes, lambda = c(2, 0.5))
  expect_identical(a$beta, b$beta)
  expect_identical(a$a0, b$a0)
})

test_that("an empty block and a column that is zero over its rows get 0", {
  d <- random_blocks(6, K = 3, q = 2, sizes = c(10, 0, 12))
  d$x[[3]][, 2] <- 0
  for (standardize in c(TRUE, FALSE)) {
    fit <- expect_silent(block_lasso(d$x, d$y, lambda = 0.1, standardize = standardize))
    b <- fit$beta[, 1]
    expect_identical(unname(b[3:4]), c(0, 0))
    expect_identical(unname(b[6]), 0)
    expect_true(all(is.finite(b)))
    expect_identical(unname(fit$a0[2, 1]), 0)
  }
})

test_that("the fit object holds what the methods need", {
  d <- random_blocks(31, K = 2, q = 2)
  names(d$x) <- c("north", "south")
  d$x <- lapply(d$x, function(m) { colnames(m) <- c("age", "dose"); m })
  fit <- block_lasso(d$x, d$y, lambda = c(3, 1, 0.2))
  expect_identical(rownames(fit$beta), c("north:age", "north:dose", "south:age", "south:dose"))
  expect_identical(colnames(fit$beta), c("s0", "s1", "s2"))
  expect_identical(dimnames(fit$a0), list(c("north", "south"), c("s0", "s1", "s2")))
  expect_identical(dimnames(fit$optimality), list(c("s0", "s1", "s2"), c("north", "south")))
  expect_identical(dimnames(fit$sweeps), dimnames(fit$optimality))
  expect_type(fit$sweeps, "integer")
  expect_identical(fit$blocks, c(north = d$sizes[1], south = d$sizes[2]))
  expect_identical(fit$coef.block, c(1L, 1L, 2L, 2L))
  expect_identical(fit$df, as.integer(colSums(fit$beta != 0)))
  expect_identical(fit$data$colnames, c("age", "dose"))
  # The list form keeps the caller's matrices themselves, not a packed copy.
  expect_identical(fit$data$x, unname(d$x))
  expect_null(fit$group)
  expect_null(fit$order)
  expect_identical(fit$call[[1]], quote(block_lasso))
  expect_identical(unname(fit$penalty.factor), rep(1, 4))
  expect_identical(fit[c("intercept", "standardize", "solver", "thresh", "maxit", "form")],
                   list(intercept = TRUE, standardize = TRUE, solver = "certified",
                        thresh = 1e-7, maxit = 100000L, form = "list"))
  # The deviance: residuals of each block around its own fit.
  rss <- sapply(1:3, function(i) sum(sapply(1:2, function(k) {
    sum((d$y[[k]] - fit$a0[k, i] - d$x[[k]] %*% fit$beta[2 * k - 1:0, i])^2)
  })))
  null <- sum(sapply(d$y, function(v) sum((v - mean(v))^2)))
  expect_equal(fit$nulldev, null)
  expect_equal(fit$dev.ratio, 1 - rss / null)
  expect_true(all(diff(fit$dev.ratio) > 0))
})

test_that("every coefficient carries its own block's column name", {
  # Blocks that name their columns differently, in an order that a name
  # taken from the wrong block or position would give away.
  d <- random_blocks(32, K = 3, q = 2)
  x <- list(north = d$x[[1]], south = d$x[[2]], east = d$x[[3]])
  colnames(x$north) <- c("age", "dose")
  colnames(x$south) <- c("dose", "age")
  colnames(x$east) <- c("height", "weight")
  fit <- block_lasso(x, d$y, lambda = 1)
  expect_identical(rownames(fit$beta),
                   c("north:age", "north:dose", "south:dose", "south:age",
                     "east:height", "east:weight"))
  expect_identical(fit$data$colnames, lapply(x, colnames))
  # The same in the block-diagonal form.
  full <- d$full
  colnames(full) <- c("a", "b", "c", "d", "e", "f")
  m <- block_lasso(full, d$y_all, blocks = c(u = d$sizes[1], v = d$sizes[2], w = d$sizes[3]),
                   lambda = 1)
  expect_identical(rownames(m$beta), c("u:a", "u:b", "v:c", "v:d", "w:e", "w:f"))
})

test_that("the list form takes integer and named matrices as their values", {
  d <- random_blocks(8, K = 3, q = 2)
  xi <- lapply(d$x, function(m) {
    m <- round(10 * m)
    storage.mode(m) <- "integer"
    m
  })
  named <- lapply(xi, function(m) {
    dimnames(m) <- list(NULL, c("a", "b"))
    m
  })
  fit <- function(x) unname(block_lasso(x, d$y, lambda = c(3, 1))$beta)
  plain <- fit(lapply(xi, function(m) m + 0))
  expect_identical(fit(xi), plain)
  expect_identical(fit(named), plain)
  expect_identical(storage.mode(xi[[1]]), "integer")  # the caller's data is left alone
})

test_that("no form builds the n x p design", {
  # 2000 blocks of 10 rows x 5: under 1 MB of data, 1.6 GB as a full matrix.
  set.seed(9)
  K <- 2000L
  x <- matrix(rnorm(K * 50), K * 10, 5)
  y <- rnorm(K * 10)
  g <- rep(seq_len(K), each = 10)
  gc(reset = TRUE)
  fit <- block_lasso(x, y, group = g, lambda = c(1, 0.5))
  g <- gc()
  peak_mb <- g["Vcells", which(colnames(g) == "max used") + 1L]
  expect_lt(peak_mb, 200)
  expect_identical(dim(fit$beta), c(10000L, 2L))
  expect_true(all(is.finite(fit$beta)))
})

test_that("integer group labels in any order name the blocks in numeric order", {
  set.seed(14)
  labels <- c(10L, 2L, 7L)
  g <- sample(rep(labels, c(12, 9, 15)))
  x <- matrix(rnorm(36 * 2), 36, 2)
  y <- x[, 1] - 0.5 * x[, 2] + g / 5 + rnorm(36)
  lam <- c(4, 1, 0.25)
  fit <- block_lasso(x, y, group = g, lambda = lam)
  expect_identical(names(fit$blocks), c("2", "7", "10"))
  expect_identical(unname(fit$blocks), c(9L, 15L, 12L))
  expect_identical(fit$beta, block_lasso(x, y, group = factor(g), lambda = lam)$beta)
  # Each block is the fit of its own rows, whatever the labels' order.
  for (k in seq_along(fit$blocks)) {
    rows <- g == as.integer(names(fit$blocks)[k])
    alone <- block_lasso(list(x[rows, ]), list(y[rows]), lambda = lam)
    expect_identical(unname(fit$beta[fit$coef.block == k, ]), unname(alone$beta))
    expect_identical(unname(fit$a0[k, ]), unname(alone$a0[1, ]))
  }
  # Unpenalised, block "10" is lm on its rows.
  ls <- block_lasso(x, y, group = g, penalty.factor = c(0, 0), thresh = 1e-13)
  rows <- g == 10L
  expect_equal(unname(c(ls$a0["10", 1], ls$beta[c("10:x1", "10:x2"), 1])),
               unname(coef(lm(y[rows] ~ x[rows, ]))), tolerance = 1e-8)
})

test_that("the default path's depth follows glmnet's rule, n_k = q included", {
  skip_if_not_installed("glmnet")
  # glmnet: lambda.min.ratio 1e-2 when a block has fewer rows than
  # coefficients, else 1e-4; seen in the ratio of its first two lambdas.
  q <- 5
  set.seed(15)
  for (n in c(q - 1, q, q + 1)) {
    x <- matrix(rnorm(n * q), n, q)
    y <- rnorm(n)
    ours <- block_lasso(list(x), list(y))$lambda
    theirs <- glmnet::glmnet(x, y)$lambda
    expect_equal(ours[2] / ours[1], theirs[2] / theirs[1], tolerance = 1e-10, info = n)
    # With a second, taller block the shallower depth of the short one holds.
    big <- matrix(rnorm(40 * q), 40, q)
    two <- block_lasso(list(x, big), list(y, rnorm(40)))$lambda
    expect_equal(two[100] / two[1], if (n < q) 1e-2 else 1e-4, info = n)
  }
})

test_that("predict() on rows of the second block only", {
  d <- random_blocks(16, K = 3, q = 2)
  x <- do.call(rbind, d$x)
  g <- rep(c("a", "b", "c"), d$sizes)
  fit <- block_lasso(x, d$y_all, group = g, lambda = c(2, 0.5, 0.1))
  rows <- which(g == "b")
  newx <- x[rows[c(3, 1, 2)], ]
  by_hand <- newx %*% fit$beta[c("b:x1", "b:x2"), ] + rep(fit$a0["b", ], each = 3)
  dimnames(by_hand) <- list(NULL, colnames(fit$beta))
  groups <- list(character = rep("b", 3), factor_one_level = factor(rep("b", 3)),
                 factor_all_levels = factor(rep("b", 3), levels = c("a", "b", "c")))
  for (name in names(groups))
    expect_equal(predict(fit, newx, group = groups[[name]]), by_hand, tolerance = 1e-14,
                 info = name)
  # The fit's own fitted values of those rows.
  expect_equal(predict(fit, newx, group = rep("b", 3)), fitted(fit)[rows[c(3, 1, 2)], ],
               tolerance = 1e-14)
  # The list form, by name, and the block-diagonal form with no rows for the
  # other blocks.
  expect_equal(predict(fit, list(b = newx))$b, by_hand, tolerance = 1e-14, ignore_attr = TRUE)
  diag_fit <- block_lasso(d$full, d$y_all, blocks = d$sizes, lambda = c(2, 0.5, 0.1))
  wide <- matrix(0, 3, 6)
  wide[, 3:4] <- newx
  expect_equal(predict(diag_fit, wide, blocks = c(0, 3, 0)), unname(by_hand), tolerance = 1e-14,
               ignore_attr = TRUE)
})
