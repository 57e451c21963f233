# block_lasso(): the weighted lasso fitted jointly over blocks of
# observations. The user's documentation is man/block_lasso.Rd.
block_lasso <- function(x, y, blocks, lambda, penalty.factor = rep(1, ncol(x))) {
  call <- match.call()
  here <- sys.call()
  d <- if (is.list(x) && !is.data.frame(x)) {
    if (!missing(blocks))
      abort(here, "'blocks' must be omitted when 'x' is a list: each matrix is a block")
    prepare_list(x, y, here)
  } else {
    if (missing(blocks))
      abort(here, "'blocks' is missing: give the number of rows in each block")
    prepare_matrix(x, y, blocks, here)
  }

  # The default weights are one per coefficient; for the list form ncol(x)
  # means nothing, so the default is spelled out here for both forms.
  w <- if (missing(penalty.factor)) rep(1, d$p) else check_weights(penalty.factor, d$p, here)

  stats <- block_stats(d, with_abs_xy = missing(lambda))
  lambda <- if (missing(lambda)) default_lambda(stats, w, d) else check_lambda(lambda, here)

  beta <- native_path(d, lambda, w)
  dimnames(beta) <- list(d$coef_names, paste0("s", seq_along(lambda)))

  gap <- duality_gaps(d, stats, beta, lambda, w)
  dimnames(gap) <- list(colnames(beta), d$block_names)

  fit <- structure(list(
    coefficients = beta,
    lambda = lambda,
    blocks = stats::setNames(d$n_vec, d$block_names),
    penalty.factor = stats::setNames(w, d$coef_names),
    optimality = gap,
    tolerance = gap_tolerance,
    call = call
  ), class = "block_lasso")
  warn_if_short(fit, here)
  fit
}

# A fit whose relative duality gap exceeds this is reported as not optimal.
gap_tolerance <- 1e-3

abort <- function(call, fmt, ...) stop(simpleError(sprintf(fmt, ...), call))

# ---------------------------------------------------------------------------
# Checking and preparing the data. A prepared design is a list with
#   form         "matrix" (x is the n x p design) or "list" (x is packed:
#                each block's n_k x q matrix, column-major, one after another;
#                blocks is the list of those matrices)
#   x, y         doubles, y of length n
#   n_vec        integer rows per block; n, p, K, q = p / K
#   block_names, coef_names
#   block_rows(k), block_cols(k)   indices into y and into the coefficients
#   block_x(k)   block k's n_k x q matrix

is_number_matrix <- function(x) is.matrix(x) && (is.double(x) || is.integer(x))

all_finite <- function(v) all(is.finite(v))

prepare_matrix <- function(x, y, blocks, call) {
  if (!is_number_matrix(x))
    abort(call, "'x' must be a numeric matrix or a list of numeric matrices")
  if (nrow(x) == 0L || ncol(x) == 0L)
    abort(call, "'x' is empty (%d x %d)", nrow(x), ncol(x))
  if (!all_finite(x)) abort(call, "'x' must not contain NA, NaN or infinite values")
  y <- check_response(y, nrow(x), "nrow(x)", call)

  check_blocks_not_labels(blocks, nrow(x), call)
  if (!is.numeric(blocks) || length(blocks) == 0L)
    abort(call, "'blocks' must be a non-empty numeric vector of rows per block")
  if (!all_finite(blocks)) abort(call, "'blocks' must not contain NA, NaN or infinite values")
  if (any(blocks < 0)) abort(call, "'blocks' must not be negative")
  if (any(blocks != round(blocks))) abort(call, "'blocks' must be whole numbers")
  if (sum(blocks) > nrow(x))
    abort(call, "'blocks' add up to %.0f rows, more than nrow(x) = %d", sum(blocks), nrow(x))
  if (sum(blocks) == 0) abort(call, "'blocks' select no rows")
  K <- length(blocks)
  if (ncol(x) %% K != 0L)
    abort(call, "ncol(x) = %d is not a multiple of the number of blocks, length(blocks) = %d",
          ncol(x), K)

  q <- ncol(x) %/% K
  n_vec <- as.integer(blocks)
  block_names <- names_or(names(blocks), "block", K)
  col_names <- lapply(seq_len(K), function(k) {
    cn <- colnames(x)[(k - 1L) * q + seq_len(q)]
    if (is.null(cn)) paste0("x", seq_len(q)) else cn
  })
  storage.mode(x) <- "double"
  finish_design(list(form = "matrix", x = x, y = y, n = nrow(x)), n_vec, q,
                block_names, col_names)
}

prepare_list <- function(x, y, call) {
  K <- length(x)
  if (K == 0L) abort(call, "'x' is an empty list")
  if (!all(vapply(x, is_number_matrix, NA)))
    abort(call, "every element of 'x' must be a numeric matrix")
  q <- ncol(x[[1L]])
  if (q == 0L) abort(call, "the matrices in 'x' have no columns")
  if (any(vapply(x, ncol, 1L) != q))
    abort(call, "the matrices in 'x' must all have the same number of columns")
  if (sum(vapply(x, nrow, 1L)) == 0L) abort(call, "the matrices in 'x' have no rows")
  for (k in seq_len(K))
    if (!all_finite(x[[k]]))
      abort(call, "'x[[%d]]' must not contain NA, NaN or infinite values", k)
  if (!is.list(y) || is.data.frame(y) || length(y) != K)
    abort(call, "'y' must be a list of %d numeric vectors, one per matrix in 'x'", K)
  y <- match_by_name(x, y, call)
  n_vec <- vapply(x, nrow, 1L)
  y <- lapply(seq_len(K), function(k)
    check_response(y[[k]], n_vec[k], sprintf("nrow(x[[%d]])", k), call,
                   sprintf("y[[%d]]", k)))
  if (sum(as.double(n_vec)) * q > .Machine$integer.max ||
      as.double(K) * q > .Machine$integer.max)
    abort(call, "'x' is too large for the library's 32-bit sizes")

  block_names <- names_or(names(x), "block", K)
  col_names <- lapply(x, function(m) {
    cn <- colnames(m)
    if (is.null(cn)) paste0("x", seq_len(q)) else cn
  })
  # The blocks as double matrices without names (copied only where that
  # changes them), for the per-block summaries, and packed one after another
  # as the library takes them.
  blocks <- lapply(x, function(m) {
    if (!is.double(m)) storage.mode(m) <- "double"
    if (!is.null(dimnames(m))) dimnames(m) <- NULL
    m
  })
  packed <- unlist(blocks, use.names = FALSE)
  finish_design(list(form = "list", x = packed, blocks = blocks,
                     y = unlist(y, use.names = FALSE), n = sum(n_vec)),
                n_vec, q, block_names, col_names)
}

# 'blocks' counts rows per block. One value per row of x that does not add
# up to nrow(x) is a label per row given in the wrong argument.
check_blocks_not_labels <- function(blocks, n, call) {
  if (length(blocks) != n || n < 2L) return(invisible())
  if (is.numeric(blocks) && !anyNA(blocks) && sum(blocks) == n) return(invisible())
  abort(call, paste0(
    "'blocks' has one value per row of 'x' (%d): it looks like a block label per row, ",
    "but 'blocks' gives the number of rows in each block; give labels as 'group ='"), n)
}

# Block names: where given they must be there for every block and differ.
# When both lists are named, the responses are matched to the blocks by
# name; otherwise by position.
check_block_names <- function(nm, what, call) {
  if (is.null(nm)) return(invisible())
  if (anyNA(nm) || any(nm == ""))
    abort(call, "'%s' names some blocks but not all: name every block or none", what)
  if (anyDuplicated(nm))
    abort(call, "'%s' names two blocks alike: %s", what, nm[anyDuplicated(nm)])
}

match_by_name <- function(x, y, call) {
  check_block_names(names(x), "x", call)
  check_block_names(names(y), "y", call)
  if (is.null(names(x)) || is.null(names(y))) return(y)
  if (!setequal(names(x), names(y)))
    abort(call, "the names of 'y' (%s) do not match the block names of 'x' (%s)",
          paste(names(y), collapse = ", "), paste(names(x), collapse = ", "))
  y[names(x)]
}

finish_design <- function(d, n_vec, q, block_names, col_names) {
  K <- length(n_vec)
  d$n <- as.integer(d$n)
  d$n_vec <- n_vec
  d$K <- K
  d$q <- q
  d$p <- as.integer(K * q)
  d$block_names <- block_names
  d$coef_names <- unlist(lapply(seq_len(K), function(k)
    paste(block_names[k], col_names[[k]], sep = ":")))
  row_end <- cumsum(n_vec)
  d$block_rows <- function(k) seq_len(n_vec[k]) + (row_end[k] - n_vec[k])
  d$block_cols <- function(k) (k - 1L) * q + seq_len(q)
  d$block_x <- if (d$form == "matrix") {
    function(k) d$x[d$block_rows(k), d$block_cols(k), drop = FALSE]
  } else {
    function(k) d$blocks[[k]]
  }
  d
}

check_response <- function(y, n, n_what, call, what = "y") {
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!(is.double(y) || is.integer(y)) || !is.null(dim(y)))
    abort(call, "'%s' must be a numeric vector", what)
  if (length(y) != n)
    abort(call, "'%s' has length %d, but %s = %d", what, length(y), n_what, n)
  if (!all_finite(y)) abort(call, "'%s' must not contain NA, NaN or infinite values", what)
  as.double(y)
}

check_weights <- function(w, p, call) {
  if (!(is.double(w) || is.integer(w)))
    abort(call, "'penalty.factor' must be a numeric vector")
  if (length(w) != p)
    abort(call, "'penalty.factor' has length %d, but there are %d coefficients", length(w), p)
  if (!all_finite(w)) abort(call, "'penalty.factor' must not contain NA, NaN or infinite values")
  if (any(w < 0)) abort(call, "'penalty.factor' must not be negative")
  as.double(w)
}

check_lambda <- function(lambda, call) {
  if (!(is.double(lambda) || is.integer(lambda)) || length(lambda) == 0L)
    abort(call, "'lambda' must be a non-empty numeric vector")
  if (!all_finite(lambda)) abort(call, "'lambda' must not contain NA, NaN or infinite values")
  if (any(lambda < 0)) abort(call, "'lambda' must not be negative")
  if (any(diff(lambda) > 0)) abort(call, "'lambda' must be decreasing")
  as.double(lambda)
}

names_or <- function(nm, prefix, K) {
  if (is.null(nm) || any(is.na(nm) | nm == "")) paste0(prefix, seq_len(K)) else nm
}

# ---------------------------------------------------------------------------
# Per-block summaries used by the default path and the optimality check.

# abs_xy, which only the default path needs, is formed only when asked for.
block_stats <- function(d, with_abs_xy = TRUE) {
  lapply(seq_len(d$K), function(k) {
    X <- d$block_x(k)
    yk <- d$y[d$block_rows(k)]
    s <- list(gram = crossprod(X), xy = drop(crossprod(X, yk)))
    if (with_abs_xy) s$abs_xy <- drop(crossprod(abs(X), abs(yk)))
    s
  })
}

# The default path: 50 values, evenly spaced on a log scale, from the
# smallest lambda at which every penalised coefficient is 0 down to 1/1000
# of it.
#
# With all coefficients at zero the library's first update of coefficient j
# sees exactly its inner product x_j'y (the fit is still zero), and keeps the
# coefficient at zero when lambda * w_j >= |x_j'y|; if every coefficient stays
# the sweep changes nothing and the fit ends. The library sums x_j'y in row
# order, R's crossprod may not: both lie within n_k * eps * sum_i |x_ij y_i|
# of the exact value, so that bound is added (it moves lambda by a relative
# amount of order n_k * eps).
default_lambda <- function(stats, w, d) {
  eps <- .Machine$double.eps
  lambda_max <- 0
  for (k in seq_len(d$K)) {
    wk <- w[d$block_cols(k)]
    pen <- wk > 0
    if (!any(pen)) next
    bound <- (abs(stats[[k]]$xy) + (d$n_vec[k] + 4) * eps * stats[[k]]$abs_xy)[pen] / wk[pen]
    lambda_max <- max(lambda_max, bound)
  }
  lambda_max <- lambda_max * (1 + 4 * eps)
  # Nothing to penalise (no weight above zero, or a response orthogonal to
  # every penalised column): every lambda gives the same fit.
  if (lambda_max == 0) return(0)
  c(lambda_max, exp(seq(log(lambda_max), log(lambda_max / 1000), length.out = 50))[-1])
}
