# The packed design, the fold designs and the held-out predictions come from
# native passes (src/init.c). Each is compared bit for bit with a plain R
# transcription of the steps: the values picked one by one with R's own
# indexing and arithmetic.

# The packed design by hand: block k's rows (indices into the caller's
# rows, in block order) and columns, column after column.
packed_by_hand <- function(x, rows_of, cols_of, K) {
  unlist(lapply(seq_len(K), function(k) {
    m <- as.matrix(x[rows_of[[k]], cols_of[[k]], drop = FALSE])
    storage.mode(m) <- "double"
    as.vector(m)
  }), use.names = FALSE)
}

prepared <- function(...) {
  d <- blocklasso:::prepare_input(..., call = NULL)
  d
}

test_that("every dense form packs to the values picked by hand, in any row order", {
  set.seed(41)
  q <- 3L
  n_vec <- c(4L, 1L, 6L, 3L)
  K <- length(n_vec)
  n <- sum(n_vec)
  x <- matrix(rnorm(n * q), n, q, dimnames = list(NULL, c("a", "b", "c")))
  xi <- matrix(sample(-9:9, n * q, replace = TRUE), n, q)
  y <- rnorm(n)
  w <- runif(n)
  off <- rnorm(n)
  # Grouping vector in shuffled order: the blocks' rows interleaved.
  labels <- sample(rep(c("d", "a", "c", "b"), n_vec))
  groups <- sort(unique(labels))
  rows_of <- lapply(groups, function(g) which(labels == g))
  for (case in list(x, xi, as.data.frame(x), as.data.frame(xi))) {
    d <- prepared(case, y, labels, NULL, w, off)
    expect_identical(d$x, packed_by_hand(case, rows_of, rep(list(seq_len(q)), K), K))
    ord <- unlist(rows_of)
    expect_identical(d$y, y[ord])
    expect_identical(d$weights, w[ord])
    expect_identical(d$offset, off[ord])
  }
  # The list form: each block as it is, not packed (integer blocks made
  # doubles); integer and double blocks mixed.
  blocks <- lapply(seq_len(K), function(k) if (k %% 2) x[rows_of[[k]], , drop = FALSE]
                                           else xi[rows_of[[k]], , drop = FALSE])
  d <- prepared(blocks, lapply(rows_of, function(r) y[r]), NULL, NULL, NULL, NULL)
  expect_identical(d$x, lapply(blocks, function(m) { storage.mode(m) <- "double"; m }))
  expect_identical(unlist(d$x, use.names = FALSE),
                   unlist(lapply(blocks, function(m) as.double(m)), use.names = FALSE))
  # The block-diagonal form: block k reads its own q columns alone, rows
  # past the last block are not read.
  wide <- matrix(rnorm((n + 2) * K * q), n + 2, K * q)
  wide_i <- matrix(sample(-5:5, (n + 2) * K * q, replace = TRUE), n + 2, K * q)
  starts <- cumsum(c(0, n_vec))
  diag_rows <- lapply(seq_len(K), function(k) starts[k] + seq_len(n_vec[k]))
  diag_cols <- lapply(seq_len(K), function(k) (k - 1L) * q + seq_len(q))
  for (case in list(wide, wide_i)) {
    d <- prepared(case, rnorm(n + 2), NULL, n_vec, runif(n + 2), NULL)
    expect_identical(d$x, packed_by_hand(case, diag_rows, diag_cols, K))
  }
})

test_that("a value that is not finite is refused in every dense form, by block", {
  x <- matrix(as.double(1:24), 8, 3)
  y <- as.double(1:8)
  g <- rep(c("u", "v"), 4)
  for (bad in list(NA_real_, NaN, Inf, -Inf)) {
    xb <- x; xb[6, 2] <- bad
    expect_error(block_lasso(xb, y, group = g), "'x' must not contain NA")
    expect_error(block_lasso(as.data.frame(xb), y, group = g), "'x' must not contain NA")
    expect_error(block_lasso(list(x[1:4, ], xb[5:8, ]), list(y[1:4], y[5:8])),
                 "'x\\[\\[2\\]\\]' must not contain NA")
    # Off the diagonal blocks of the block-diagonal form as well.
    wide <- cbind(x, x); wide[2, 5] <- bad
    expect_error(block_lasso(wide, y, blocks = c(4, 4)), "'x' must not contain NA")
  }
  xi <- matrix(1:24, 8, 3); xi[3, 1] <- NA_integer_
  expect_error(block_lasso(xi, y, group = g), "'x' must not contain NA")
  expect_error(block_lasso(list(xi[1:4, ], xi[5:8, ]), list(y[1:4], y[5:8])),
               "'x\\[\\[1\\]\\]' must not contain NA")
})

test_that("fits from every form are the same bits, with weights, offsets and exclusions", {
  set.seed(43)
  q <- 4L
  n_vec <- c(30L, 12L, 25L)
  K <- length(n_vec)
  n <- sum(n_vec)
  x <- matrix(rnorm(n * q), n, q)
  y <- drop(x %*% c(1, -1, 0, 0.5)) + rnorm(n)
  w <- runif(n, 0.2, 2)
  off <- rnorm(n, sd = 0.1)
  labels <- sample(rep(1:K, n_vec))
  rows_of <- lapply(1:K, function(k) which(labels == k))
  ord <- unlist(rows_of)
  wide <- matrix(0, n, K * q)
  at <- cumsum(c(0, n_vec))
  for (k in 1:K) wide[at[k] + seq_len(n_vec[k]), (k - 1) * q + seq_len(q)] <- x[rows_of[[k]], ]
  by_group <- block_lasso(x, y, group = labels, weights = w, offset = off, exclude = 3)
  by_list <- block_lasso(lapply(rows_of, function(r) x[r, ]), lapply(rows_of, function(r) y[r]),
                         weights = lapply(rows_of, function(r) w[r]),
                         offset = lapply(rows_of, function(r) off[r]), exclude = 3)
  by_matrix <- block_lasso(wide, y[ord], blocks = n_vec, weights = w[ord], offset = off[ord],
                           exclude = 3)
  for (other in list(by_list, by_matrix)) {
    expect_identical(unname(other$beta), unname(by_group$beta))
    expect_identical(unname(other$a0), unname(by_group$a0))
    expect_identical(other$lambda, by_group$lambda)
  }
  expect_true(all(by_group$beta[c(3, 7, 11), ] == 0))
})

test_that("fold designs and held-out predictions are R's own values, bit for bit", {
  set.seed(47)
  for (case in list(list(n_vec = c(7L, 0L, 3L, 12L), q = 3L, L = 4L),   # few rows: by rows
                    list(n_vec = c(200L, 150L), q = 8L, L = 12L),     # the product
                    # fits not in fours, runs not in fours of rows
                    list(n_vec = c(7L, 0L, 3L, 12L), q = 3L, L = 7L),
                    list(n_vec = c(93L, 141L), q = 6L, L = 7L))) {
    n_vec <- case$n_vec
    q <- case$q
    L <- case$L
    K <- length(n_vec)
    b <- blocklasso:::block_layout(n_vec, q)
    x <- rnorm(sum(n_vec) * q)
    keep <- runif(sum(n_vec)) < 0.7
    # The fold design by hand: block k's matrix, its kept rows.
    before <- cumsum(c(0, n_vec))
    by_hand <- unlist(lapply(seq_len(K), function(k) {
      m <- matrix(x[before[k] * q + seq_len(n_vec[k] * q)], n_vec[k], q)
      as.vector(m[keep[before[k] + seq_len(n_vec[k])], , drop = FALSE])
    }))
    expect_identical(.Call(blocklasso:::C_call_keep_rows, x, n_vec, q, keep), by_hand)
    beta <- matrix(rnorm(K * q * L) * rbinom(K * q * L, 1, 0.6), K * q, L)
    a0 <- matrix(rnorm(K * L), K, L)
    # A block with a coefficient that is not finite: NaN in its fit alone.
    beta[2, L] <- NaN
    rows <- sort(sample(which(!keep)))
    eta <- blocklasso:::held_out_predictions(b, x, rows, list(beta = beta, a0 = a0))
    k_of <- rep(seq_len(K), n_vec)[rows]
    by_rows <- length(rows) / length(unique(k_of)) * q * L <= 1000
    expect_identical(by_rows, case$n_vec[1] == 7L)
    hand <- matrix(0, length(rows), L)
    for (k in unique(k_of)) {
      part <- which(k_of == k)
      X <- matrix(x[before[k] * q + seq_len(n_vec[k] * q)], n_vec[k], q)[rows[part] - before[k], ,
                                                                         drop = FALSE]
      bk <- beta[(k - 1) * q + seq_len(q), , drop = FALSE]
      hand[part, ] <- if (by_rows) {
        e <- matrix(a0[k, ], length(part), L, byrow = TRUE)
        for (j in seq_len(q)) e <- e + X[, j] * matrix(bk[j, ], length(part), L, byrow = TRUE)
        e
      } else {
        X %*% bk + rep(a0[k, ], each = length(part))
      }
    }
    expect_identical(eta, hand)
  }
})

# Weighted least squares' working data, step by step in R: weighted means,
# weighted standard deviations, constant columns set to zero, rows times
# the square roots of their weights.
working_by_hand <- function(x, y, w, n_vec, q, intercept, standardize) {
  K <- length(n_vec)
  before <- cumsum(c(0, n_vec))
  z <- double(length(x))
  zy <- double(length(y))
  xbar <- sd <- matrix(0, q, K)
  ybar <- double(K)
  for (k in seq_len(K)) {
    if (n_vec[k] == 0) next
    rows <- before[k] + seq_len(n_vec[k])
    at <- before[k] * q + seq_len(n_vec[k] * q)
    X <- matrix(x[at], n_vec[k], q)
    wk <- w[rows]
    s <- sum(wk)
    mean_w <- if (s > 0) drop(crossprod(wk, X)) / s else double(q)
    centre <- if (intercept) mean_w else double(q)
    ybar[k] <- if (intercept && s > 0) sum(wk * y[rows]) / s else 0
    scale <- if (standardize && s > 0) sqrt(drop(crossprod(wk, sweep(X, 2L, mean_w)^2)) / s)
             else rep(1, q)
    live <- wk > 0
    constant <- apply(X[live, , drop = FALSE], 2L, function(v) all(v == v[1L]))
    dead <- (standardize | intercept) & constant | scale == 0
    Z <- sqrt(wk) * sweep(sweep(X, 2L, centre), 2L, ifelse(dead, 1, scale), "/")
    Z[, dead] <- 0
    scale[dead] <- 0
    z[at] <- Z
    zy[rows] <- sqrt(wk) * (y[rows] - ybar[k])
    xbar[, k] <- centre
    sd[, k] <- scale
  }
  list(x = z, y = zy, xbar = xbar, sd = sd, ybar = ybar)
}

test_that("the weighted working data are R's steps, bit for bit", {
  set.seed(53)
  q <- 5L
  n_vec <- c(9L, 0L, 1L, 40L, 6L)
  n <- sum(n_vec)
  x <- rnorm(n * q, mean = 3)
  before <- cumsum(c(0, n_vec))
  # Block 4: column 2 constant, column 3 constant over its rows of positive
  # weight alone; block 5 has one row of positive weight.
  x[before[4] * q + n_vec[4] + seq_len(n_vec[4])] <- 2.5
  w <- runif(n, 0.1, 3)
  w[before[4] + c(2, 7)] <- 0
  x[before[4] * q + 2 * n_vec[4] + c(2, 7)] <- 9
  x[before[4] * q + 2 * n_vec[4] + setdiff(seq_len(n_vec[4]), c(2, 7))] <- -1
  w[before[5] + 2:6] <- 0
  y <- rnorm(n)
  for (intercept in c(TRUE, FALSE)) for (standardize in c(TRUE, FALSE)) {
    info <- sprintf("intercept %s, standardize %s", intercept, standardize)
    native <- .Call(blocklasso:::C_call_weighted_data, x, y, w, n_vec, q, intercept, standardize)
    expect_identical(native, working_by_hand(x, y, w, n_vec, q, intercept, standardize),
                     info = info)
  }
})

test_that("the list form's own matrices fit, cross-validate and refit as the packed design", {
  # Blocks large enough to be shared among threads, one wide; integer and
  # double blocks. The group form packs the same rows: every output the same
  # bits, whatever the threads, family or rule, and the methods that read
  # the fit's data (predictions, deviances, exact coefficients, folds).
  set.seed(44)
  q <- 12L
  n_vec <- c(900L, 8L, 700L, 1100L)
  K <- length(n_vec)
  n <- sum(n_vec)
  x <- matrix(rnorm(n * q), n, q)
  x[, 2] <- round(10 * x[, 2])
  y <- drop(x[, 1:4] %*% c(1, -1, 0.5, 0.25)) + rnorm(n)
  g <- rep(seq_len(K), n_vec)
  rows_of <- split(seq_len(n), g)
  blocks <- lapply(rows_of, function(r) x[r, , drop = FALSE])
  blocks[[3]] <- matrix(as.integer(round(blocks[[3]] * 4)), ncol = q)
  x_same <- do.call(rbind, lapply(blocks, function(m) m + 0))
  ys <- lapply(rows_of, function(r) y[r])
  yb <- lapply(rows_of, function(r) as.double(y[r] > 0))
  same <- function(a, b) {
    for (what in c("beta", "a0", "lambda", "dev.ratio", "optimality", "sweeps"))
      expect_identical(unname(a[[what]]), unname(b[[what]]), label = what)
  }
  for (threads in c(1L, 2L, 3L, 7L)) {
    by_list <- block_lasso(blocks, ys, nlambda = 20, threads = threads)
    same(by_list, block_lasso(x_same, y, group = g, nlambda = 20, threads = 1L))
  }
  same(block_lasso(blocks, ys, nlambda = 10, solver = "classic", exclude = 2),
       block_lasso(x_same, y, group = g, nlambda = 10, solver = "classic", exclude = 2))
  same(block_lasso(blocks, yb, nlambda = 10, family = "binomial"),
       block_lasso(x_same, unlist(yb), group = g, nlambda = 10, family = "binomial"))
  w <- runif(n, 0.5, 2)
  same(block_lasso(blocks, ys, nlambda = 10, weights = split(w, g), trace.it = FALSE),
       block_lasso(x_same, y, group = g, nlambda = 10, weights = w))
  fit_list <- block_lasso(blocks, ys, nlambda = 10)
  fit_group <- block_lasso(x_same, y, group = g, nlambda = 10)
  expect_identical(unname(coef(fit_list, s = 0.05, exact = TRUE)),
                   unname(coef(fit_group, s = 0.05, exact = TRUE)))
  expect_identical(unname(do.call(rbind, fitted(fit_list))), unname(fitted(fit_group)))
  folds <- sample(rep_len(1:4, n))
  cv_list <- cv_block_lasso(blocks, ys, nlambda = 10, foldid = split(folds, g))
  cv_group <- cv_block_lasso(x_same, y, group = g, nlambda = 10, foldid = folds)
  expect_identical(cv_list$cvm, cv_group$cvm)
  expect_identical(cv_list$cvsd, cv_group$cvsd)
  # A fold's fit from the rows of the whole design, as the library reads
  # them, against its fit from their copy, for least squares and the
  # binomial family, from the list and from the packed design.
  keep <- folds != 2
  for (fit in list(fit_list, fit_group, block_lasso(blocks, yb, nlambda = 8, family = "binomial"))) {
    d <- blocklasso:::fit_design(fit, keep)
    expect_false(is.null(d$select))
    s <- blocklasso:::fit_settings(fit, fit$lambda)
    by_rows <- blocklasso:::fit_path(d, s, blocklasso:::local_engine())
    by_copy <- blocklasso:::fit_path(blocklasso:::selected_copy(d), s, blocklasso:::local_engine())
    for (what in c("beta", "a0", "optimality", "sweeps", "dev", "null_dev"))
      expect_identical(by_rows[[what]], by_copy[[what]], label = what)
  }
})
