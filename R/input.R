# Every form of input to block_lasso() becomes one prepared design: the
# packed design the library takes (block k's n_k x q matrix, column-major,
# after block k-1's), the response and the observation weights and offsets
# in the same block order, and the names. A prepared design is a list with
#   form         "group", "formula", "list" or "matrix"
#   x            packed design, doubles; or, for a sparse x (Matrix
#                package), the block-diagonal dgCMatrix of n rows and p
#                columns whose block k holds block k's rows and columns
#                (sparse_blocks() below), never made dense; or, in the list
#                form, the blocks one by one: the list of the caller's K
#                double matrices, n_k x q each, handed to the library as
#                they are (is_block_list(); no packed copy is made)
#   y            response, block order
#   weights, offset   NULL, or doubles in block order
#   n_vec        integer rows per block; n = sum(n_vec), K, q, p = K q
#   block_names  K names; coef_names p names "<block>:<column>"
#   colnames     the q column names, or, in the list form when blocks name
#                their columns differently, a list of K such vectors
#   group, order for "group"/"formula": the caller's grouping factor, and
#                internal row r is the caller's row order[r]; else NULL
#   row_names    the caller's row names in block order, or NULL
#   terms, xlevels, contrasts   for "formula"; else NULL

abort <- function(call, fmt, ...) stop(simpleError(sprintf(fmt, ...), call))

is_number_matrix <- function(x) is.matrix(x) && (is.double(x) || is.integer(x))

# Whether every value of v is finite: doubles in one native pass on the
# library's threads (no logical vector of v's length as is.finite makes).
all_finite <- function(v) {
  if (is.double(v)) return(.Call(C_call_first_nonfinite, list(v)) == 0L)
  all(is.finite(v))
}

is_sparse <- function(x) inherits(x, "Matrix")

# A design of blocks one by one: a list of double matrices (input.R's list
# form), not a packed vector nor a sparse matrix.
is_block_list <- function(x) is.list(x) && !is.object(x)

# The packed design of blocks one by one, for the engines that take a packed
# design only (the MPI library).
packed_from_blocks <- function(x, n_vec, q) pack_dense(x, n_vec, q, "list")$x

prepare_input <- function(x, y, group, blocks, weights, offset, call, family = "gaussian") {
  classnames <- NULL
  if (family == "binomial" && !inherits(x, "formula")) {
    coded <- code_response(y, call)
    y <- coded$y
    classnames <- coded$classnames
  }
  d <- prepare_form(x, y, group, blocks, weights, offset, call, family)
  if (is.null(d$classnames)) d$classnames <- classnames
  check_family_response(d, family, call)
  check_block_weights(d, call)
  d
}

# ---------------------------------------------------------------------------
# The response of the binomial family: 0/1 numbers, proportions in [0, 1]
# (with the number of trials as weights), TRUE/FALSE, or a factor of two
# levels, the first coded 0 (failure) and the second 1, as glm() codes it.
# Returns list(y, classnames): y as numbers (a list of them in the list
# form) and the names of the classes 0 and 1, which predict(type =
# "class") gives.
code_response <- function(y, call) {
  if (is.list(y) && !is.data.frame(y)) {
    coded <- lapply(seq_along(y), function(k) code_binary(y[[k]], sprintf("y[[%d]]", k), call))
    classnames <- coded[[1L]]$classnames
    if (!all(vapply(coded, function(cd) identical(cd$classnames, classnames), NA)))
      abort(call, "the responses of the blocks must have the same two classes")
    out <- lapply(coded, `[[`, "y")
    names(out) <- names(y)
    return(list(y = out, classnames = classnames))
  }
  code_binary(y, "y", call)
}

code_binary <- function(v, what, call) {
  if (is.factor(v)) {
    if (anyNA(v)) abort(call, "'%s' must not contain NA", what)
    if (nlevels(v) != 2L) {
      used <- levels(droplevels(v))
      if (length(used) != 2L)
        abort(call, paste0("a factor response for family = \"binomial\" must have two levels ",
                           "('%s' has %d: %s)"), what, nlevels(v), some(levels(v)))
      v <- factor(as.character(v), levels = used)
    }
    return(list(y = as.double(as.integer(v) == 2L), classnames = levels(v)))
  }
  if (is.logical(v)) {
    if (anyNA(v)) abort(call, "'%s' must not contain NA", what)
    return(list(y = as.double(v), classnames = c("FALSE", "TRUE")))
  }
  list(y = v, classnames = c("0", "1"))
}

# The response within the family's support, after the checks every family
# makes (numbers, finite): binomial in [0, 1], Poisson counts >= 0.
check_family_response <- function(d, family, call) {
  if (family == "binomial" && any(d$y < 0 | d$y > 1))
    abort(call, paste0("family = \"binomial\" needs a response in [0, 1]: 0/1, TRUE/FALSE, ",
                       "a factor of two levels or proportions (with the trials as 'weights')"))
  if (family == "poisson" && any(d$y < 0))
    abort(call, "family = \"poisson\" needs counts: a response without negative values")
  invisible()
}

prepare_form <- function(x, y, group, blocks, weights, offset, call, family = "gaussian") {
  if (inherits(x, "formula")) {
    if (!is.null(blocks)) abort(call, "'blocks' must be omitted with a formula: give 'group ='")
    return(prepare_formula(x, y, group, weights, offset, call, family))
  }
  if (is.list(x) && !is.data.frame(x)) {
    if (!is.null(blocks))
      abort(call, "'blocks' must be omitted when 'x' is a list: each matrix is a block")
    if (!is.null(group))
      abort(call, "'group' must be omitted when 'x' is a list: each matrix is a block")
    return(prepare_list(x, y, weights, offset, call))
  }
  if (!is.null(group)) {
    if (!is.null(blocks)) abort(call, "give either 'group' or 'blocks', not both")
    return(prepare_group(x, y, group, weights, offset, "group", call))
  }
  if (is.null(blocks))
    abort(call, paste0("'group' and 'blocks' are both missing: give a block label per row ",
                       "('group =') or the number of rows in each block ('blocks =')"))
  prepare_matrix(x, y, blocks, weights, offset, call)
}

# A block with rows but no positive weight has nothing to be fitted to (its
# weights cannot be scaled, its columns have no weighted mean): refused, by
# name, rather than fitted as zero.
check_block_weights <- function(d, call) {
  if (is.null(d$weights)) return(invisible())
  positive <- tabulate(row_block(d$layout)[d$weights > 0], d$K)
  empty <- which(d$n_vec > 0L & positive == 0L)
  if (length(empty))
    abort(call, paste0("'weights' are zero on every row of block%s %s: leave %s out of the ",
                       "data or give %s positive weights"),
          plural(length(empty)), some(d$block_names[empty]),
          if (length(empty) == 1L) "it" else "them", if (length(empty) == 1L) "it" else "them")
}

# The formula form's data may be given as 'data =', as every formula
# interface takes it, or in 'y' (the second argument). Returns the data.
formula_data <- function(x, y, data, call) {
  if (!inherits(x, "formula"))
    abort(call, "'data' is for the formula form, block_lasso(y ~ terms, data = , group = ~ g)")
  if (!is.null(y)) abort(call, "the data are given twice: as 'data' and as the second argument")
  data
}

# trace.it as glmnet takes it: TRUE/FALSE or 1/0.
check_trace <- function(v, call) {
  if ((is.double(v) || is.integer(v)) && length(v) == 1L && !is.na(v) && v %in% c(0, 1))
    return(v == 1)
  if (!is.logical(v) || length(v) != 1L || is.na(v))
    abort(call, "'trace.it' must be TRUE or FALSE (or 1 or 0)")
  v
}

# ---------------------------------------------------------------------------
# The design as the caller has it: a numeric matrix, a data.frame of numeric
# columns or a sparse matrix of the Matrix package. dense() gives the double
# matrix of some rows and columns; a sparse design stays sparse
# (sparse_blocks()), never made into a dense n x q copy.

check_design <- function(x, what, call) {
  if (is.data.frame(x)) {
    bad <- !vapply(x, function(v) (is.double(v) || is.integer(v)) && is.null(dim(v)), NA)
    if (any(bad))
      abort(call, paste0("'%s' has columns that are not numbers (%s): code them as numbers ",
                         "or use the formula form, block_lasso(y ~ ., data, group = ~ g)"),
            what, paste(names(x)[bad], collapse = ", "))
  } else if (!is_number_matrix(x) && !is_sparse(x)) {
    abort(call, paste0("'%s' must be a numeric matrix, a data.frame of numeric columns, ",
                       "a sparse matrix (Matrix package) or a list of numeric matrices"), what)
  }
  if (nrow(x) == 0L || ncol(x) == 0L)
    abort(call, "'%s' is empty (%d x %d)", what, nrow(x), ncol(x))
}

dense <- function(x, rows, cols) {
  m <- if (is.data.frame(x)) {
    as.matrix(x[rows, cols, drop = FALSE])
  } else if (is_sparse(x)) {
    as.matrix(x[rows, cols, drop = FALSE])
  } else {
    x[rows, cols, drop = FALSE]
  }
  storage.mode(m) <- "double"
  m
}

# A sparse matrix of the Matrix package in compressed columns of doubles
# (dgCMatrix), whatever its class (triplets, compressed rows, symmetric,
# triangular, pattern): converted by the Matrix package, never made dense.
as_csparse <- function(x)
  methods::as(methods::as(methods::as(x, "dMatrix"), "generalMatrix"), "CsparseMatrix")

# The column of every stored entry of a dgCMatrix.
entry_columns <- function(x) rep.int(seq_len(ncol(x)), diff(x@p))

# The block-diagonal sparse design from a sparse matrix: row_of[i] is the
# internal row of the caller's row i (0 for a row in no block); with
# diagonal = TRUE block k reads only its own q columns (k-1)q+1 ... kq, else
# every block reads all q columns. Entries stored as zeros are kept as they
# are. The result has sum(n_vec) rows and K q columns, block k's entries in
# its own rows and columns, each column's rows increasing: block k's
# compressed columns are those of its q columns, one block after another, as
# the library takes them. Made natively (call_sparse_blocks in src/init.c:
# two counting sorts over the stored entries, the result's slots its only R
# vectors).
sparse_blocks <- function(x, row_of, n_vec, q, diagonal = FALSE)
  .Call(C_call_sparse_blocks, as_csparse(x), as.integer(row_of), as.integer(n_vec),
        as.integer(q), as.integer(diagonal))

# The block-diagonal sparse design of a list of sparse blocks (each n_k x
# q), block after block.
sparse_list_blocks <- function(blocks, n_vec, q) {
  parts <- lapply(blocks, as_csparse)
  b <- block_layout(n_vec, q)
  stored <- vapply(parts, function(m) as.double(m@p[q + 1L]), 0)
  if (sum(stored) > .Machine$integer.max)
    stop("the blocks store more entries than a sparse matrix can hold")
  start <- c(0, cumsum(stored))
  entries <- function(m) seq_len(m@p[q + 1L])
  methods::new("dgCMatrix", Dim = c(as.integer(b$n), b$K * b$q),
               i = unlist(lapply(seq_len(b$K), function(k)
                 parts[[k]]@i[entries(parts[[k]])] + as.integer(b$before[k]))),
               p = c(0L, as.integer(unlist(lapply(seq_len(b$K), function(k)
                 parts[[k]]@p[-1L] + start[k])))),
               x = unlist(lapply(parts, function(m) m@x[entries(m)])))
}

# The packed design of a block-diagonal sparse design (for the fits the
# library makes from a dense design only): one pass over its entries.
packed_from_sparse <- function(x, n_vec, q) {
  b <- block_layout(n_vec, q)
  j <- entry_columns(x)
  r <- x@i + 1L
  out <- double(b$n * q)
  out[packed_index(b, r, j - (row_block(b)[r] - 1L) * q)] <- x@x
  out
}

# The packed design of a dense design, in one native pass (call_pack in
# src/init.c): each value read once from the caller's data and written to
# its place in its block's matrix, integers made doubles as as.double()
# does. form "rows": x a numeric matrix or a data.frame of q numeric columns
# whose rows, taken in the order ord, are the blocks one after another;
# "diagonal": x a numeric matrix of K q columns whose first sum(n_vec) rows
# are the blocks, block k reading its own q columns; "list": x a list of
# the K blocks' numeric matrices. Returns list(x, bad): bad is the first
# block (from 1) holding a value that is not finite, -1 when only a value of
# x outside the blocks is not (form "diagonal"), 0 when every one is finite.
pack_dense <- function(x, n_vec, q, form, ord = NULL) {
  code <- match(form, c("rows", "diagonal", "list")) - 1L
  if (is.data.frame(x)) x <- unclass(x)
  .Call(C_call_pack, x, if (!is.null(ord)) as.integer(ord), as.integer(n_vec),
        as.integer(q), code)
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

# Observation weights and offsets: one number per row of the caller's data,
# or NULL.
check_row_values <- function(v, n, n_what, what, call) {
  if (is.null(v)) return(NULL)
  v <- check_response(v, n, n_what, call, what)
  if (what == "weights") {
    if (any(v < 0)) abort(call, "'weights' must not be negative")
    if (!any(v > 0)) abort(call, "'weights' are all zero")
  }
  v
}

check_size <- function(n, q, K, call) {
  if (as.double(n) * q > .Machine$integer.max || as.double(K) * q > .Machine$integer.max)
    abort(call, "the design is too large for the library's 32-bit sizes")
}

# factor(v), faster for integer labels (many blocks): their sorted distinct
# values are the levels, as factor() makes them.
as_factor <- function(v) {
  if (!is.integer(v)) return(factor(v))
  levels <- sort(unique(v))
  structure(match(v, levels), levels = as.character(levels), class = "factor")
}

default_colnames <- function(cn, q) if (is.null(cn)) paste0("x", seq_len(q)) else cn

# ---------------------------------------------------------------------------
# The group form: x is n x q, group a label per row in any order.

prepare_group <- function(x, y, group, weights, offset, form, call,
                          x_what = "x", y_what = "y") {
  check_design(x, x_what, call)
  n <- nrow(x)
  q <- ncol(x)
  y <- check_response(y, n, sprintf("nrow(%s)", x_what), call, y_what)
  if (is.factor(group) || is.atomic(group)) {
    if (!is.null(dim(group)) && !(is.matrix(group) && ncol(group) == 1L))
      abort(call, "'group' must be a vector or factor of block labels, one per row")
  } else {
    abort(call, "'group' must be a vector or factor of block labels, one per row")
  }
  if (length(group) != n)
    abort(call, paste0("'group' has length %d, but there are %d rows: give one block label ",
                       "per row (to give the number of rows per block, name it 'blocks =')"),
          length(group), n)
  if (anyNA(group)) abort(call, "'group' must not contain NA")
  group <- if (is.factor(group)) droplevels(factor(as.vector(group), levels(group)))
           else as_factor(c(group))
  K <- nlevels(group)
  check_size(n, q, K, call)
  weights <- check_row_values(weights, n, sprintf("nrow(%s)", x_what), "weights", call)
  offset <- check_row_values(offset, n, sprintf("nrow(%s)", x_what), "offset", call)

  ord <- order(as.integer(group))
  n_vec <- tabulate(as.integer(group), K)
  packed <- if (is_sparse(x)) {
    row_of <- integer(n)
    row_of[ord] <- seq_len(n)
    sparse_blocks(x, row_of, n_vec, q)
  } else {
    out <- pack_dense(x, n_vec, q, "rows", ord)
    if (out$bad != 0L) abort(call, "'%s' must not contain NA, NaN or infinite values", x_what)
    out$x
  }
  if (is_sparse(packed) && !all_finite(packed@x))
    abort(call, "'%s' must not contain NA, NaN or infinite values", x_what)
  colnames <- default_colnames(colnames(x), q)
  design(form = form, x = packed, y = y[ord], weights = weights[ord], offset = offset[ord],
         n_vec = n_vec, q = q, block_names = levels(group),
         colnames = colnames, group = group, order = ord, row_names = rownames(x)[ord])
}

# ---------------------------------------------------------------------------
# The formula form: block_lasso(y ~ ..., data, group = ~ g). The terms are
# coded by model.matrix(); its intercept column is dropped, since every
# block has an intercept of its own.

prepare_formula <- function(formula, data, group, weights, offset, call, family = "gaussian") {
  if (is.null(data)) data <- environment(formula)
  if (!is.data.frame(data) && !is.list(data) && !is.environment(data))
    abort(call, "with a formula, 'y' must be the data: a data.frame (or give it as 'data =')")
  if (length(formula) != 3L) abort(call, "the formula must have a response: y ~ terms")
  if (is.null(group)) abort(call, "'group' is missing: give the blocks as 'group = ~ g'")
  if (inherits(group, "formula")) {
    if (length(group) != 2L) abort(call, "'group' must be a one-sided formula, ~ g")
    formula <- without_group_variables(formula, group, data)
    group <- eval(group[[2L]], data, environment(group))
  }
  frame <- stats::model.frame(formula, data = data, na.action = stats::na.pass,
                              drop.unused.levels = TRUE)
  terms <- attr(frame, "terms")
  response <- stats::model.response(frame)
  classnames <- NULL
  if (family == "binomial") {
    coded <- code_binary(response, "the response", call)
    response <- coded$y
    classnames <- coded$classnames
  }
  if (!(is.double(response) || is.integer(response)))
    abort(call, "the response of the formula must be numeric")
  mm <- stats::model.matrix(terms, frame)
  contrasts <- attr(mm, "contrasts")
  keep <- attr(mm, "assign") != 0L
  if (!any(keep)) abort(call, "the formula has no terms besides the intercept")
  mm <- mm[, keep, drop = FALSE]
  d <- prepare_group(mm, response, group, weights, offset, "formula", call,
                     x_what = "the model matrix", y_what = "the response")
  d$terms <- stats::delete.response(terms)
  d$xlevels <- stats::.getXlevels(terms, frame)
  d$contrasts <- contrasts
  d$classnames <- classnames
  d
}

# The columns of the data that the grouping formula reads are constant
# within every block, so 'y ~ .' leaves them out: y ~ . - g. Terms the
# formula names itself are kept as they are.
without_group_variables <- function(formula, group, data) {
  if (!is.data.frame(data) || !("." %in% all.vars(formula[[3L]]))) return(formula)
  read <- setdiff(intersect(all.vars(group[[2L]]), names(data)), all.vars(formula[[3L]]))
  for (v in read) formula[[3L]] <- call("-", formula[[3L]], as.name(v))
  formula
}

# ---------------------------------------------------------------------------
# The list form: one matrix and one response per block.

prepare_list <- function(x, y, weights, offset, call) {
  K <- length(x)
  if (K == 0L) abort(call, "'x' is an empty list")
  # Plain numeric matrices (the usual case): their shapes in one native
  # pass; otherwise (sparse blocks among them, or something else) block by
  # block.
  shape <- .Call(C_call_list_shape, x)
  if (is.null(shape)) {
    if (!all(vapply(x, function(m) is_number_matrix(m) || is_sparse(m), NA)))
      abort(call, "every element of 'x' must be a numeric matrix")
    shape <- list(n_vec = vapply(x, nrow, 1L), ncol = vapply(x, ncol, 1L), double = FALSE,
                  rownames = TRUE, colnames = TRUE)
  }
  q <- shape$ncol[1L]
  if (q == 0L) abort(call, "the matrices in 'x' have no columns")
  if (any(shape$ncol != q))
    abort(call, "the matrices in 'x' must all have the same number of columns")
  n_vec <- shape$n_vec
  if (sum(n_vec) == 0L) abort(call, "the matrices in 'x' have no rows")
  if (!is.list(y) || is.data.frame(y) || length(y) != K)
    abort(call, "'y' must be a list of %d numeric vectors, one per matrix in 'x'", K)
  y <- match_by_name(x, y, "y", call)
  # Plain double vectors of the blocks' lengths, all finite (the usual
  # case): checked at once; otherwise block by block, for the message.
  plain <- all(vapply(y, function(v) is.double(v) && is.null(attributes(v)), NA)) &&
    all(lengths(y) == n_vec)
  y <- if (plain && all_finite(y_all <- unlist(y, use.names = FALSE))) y_all else
    unlist(lapply(seq_len(K), function(k)
      check_response(y[[k]], n_vec[k], sprintf("nrow(x[[%d]])", k), call, sprintf("y[[%d]]", k))),
      use.names = FALSE)
  check_size(sum(n_vec), q, K, call)
  rows_of <- function(v, what) {
    if (is.null(v)) return(NULL)
    if (is.list(v)) {
      if (length(v) != K) abort(call, "'%s' must be a list of %d numeric vectors", what, K)
      v <- match_by_name(x, v, what, call)
      return(unlist(lapply(seq_len(K), function(k)
        check_row_values(v[[k]], n_vec[k], sprintf("nrow(x[[%d]])", k),
                         sprintf("%s[[%d]]", what, k), call)), use.names = FALSE))
    }
    check_row_values(v, sum(n_vec), "the total rows of 'x'", what, call)
  }
  weights <- rows_of(weights, "weights")
  if (!is.null(weights) && any(weights < 0)) abort(call, "'weights' must not be negative")
  if (!is.null(weights) && !any(weights > 0)) abort(call, "'weights' are all zero")
  offset <- rows_of(offset, "offset")

  packed <- if (all(vapply(x, is_sparse, NA))) {
    for (k in seq_len(K))
      if (!all_finite(as_csparse(x[[k]])@x))
        abort(call, "'x[[%d]]' must not contain NA, NaN or infinite values", k)
    sparse_list_blocks(x, n_vec, q)
  } else {
    # The caller's matrices as they are, shared with the caller (R copies
    # nothing): only a sparse block among dense ones is made dense (its
    # n_k x q alone), and integers doubles, once.
    blocks <- if (shape$double) x else lapply(x, function(m) {
      if (is_sparse(m)) return(dense(m, seq_len(nrow(m)), seq_len(q)))
      if (!is.double(m)) storage.mode(m) <- "double"
      m
    })
    names(blocks) <- NULL
    bad <- .Call(C_call_first_nonfinite, blocks)
    if (bad != 0L) abort(call, "'x[[%d]]' must not contain NA, NaN or infinite values", bad)
    blocks
  }
  colnames <- if (!shape$colnames) default_colnames(NULL, q) else {
    colnames <- lapply(x, function(m) default_colnames(colnames(m), q))
    if (all(vapply(colnames, identical, NA, colnames[[1L]]))) colnames[[1L]] else colnames
  }
  design(form = "list", x = packed, y = y, weights = weights,
         offset = offset, n_vec = n_vec, q = q, block_names = names_or(names(x), K),
         colnames = colnames, row_names = if (shape$rownames) list_row_names(x))
}

# Block names: where given they must be there for every block and differ.
# When both lists are named, the responses (and weights, offsets) are
# matched to the blocks by name; otherwise by position.
check_block_names <- function(nm, what, call) {
  if (is.null(nm)) return(invisible())
  if (anyNA(nm) || any(nm == ""))
    abort(call, "'%s' names some blocks but not all: name every block or none", what)
  if (anyDuplicated(nm))
    abort(call, "'%s' names two blocks alike: %s", what, nm[anyDuplicated(nm)])
}

match_by_name <- function(x, y, what, call) {
  check_block_names(names(x), "x", call)
  check_block_names(names(y), what, call)
  if (is.null(names(x)) || is.null(names(y))) return(y)
  if (!setequal(names(x), names(y)))
    abort(call, "the names of '%s' (%s) do not match the block names of 'x' (%s)", what,
          paste(names(y), collapse = ", "), paste(names(x), collapse = ", "))
  y[names(x)]
}

names_or <- function(nm, K) if (is.null(nm)) paste0("block", seq_len(K)) else nm

# The row names of the blocks, block after block (NA for the rows of a block
# without them), or NULL when no block names its rows.
list_row_names <- function(x) {
  named <- vapply(x, function(m) !is.null(rownames(m)), NA)
  if (!any(named)) return(NULL)
  unlist(lapply(x, function(m) if (is.null(rownames(m))) rep(NA_character_, nrow(m)) else rownames(m)),
         use.names = FALSE)
}

# ---------------------------------------------------------------------------
# The block-diagonal form: x is n x (K q), blocks the rows per block in
# block order; only the diagonal blocks are read, rows past the last block
# are not used.

prepare_matrix <- function(x, y, blocks, weights, offset, call) {
  check_design(x, "x", call)
  if (is.data.frame(x)) x <- as.matrix(x)
  n <- nrow(x)
  y <- check_response(y, n, "nrow(x)", call)
  check_blocks_not_labels(blocks, n, call)
  if (!is.numeric(blocks) || length(blocks) == 0L)
    abort(call, "'blocks' must be a non-empty numeric vector of rows per block")
  if (!all_finite(blocks)) abort(call, "'blocks' must not contain NA, NaN or infinite values")
  if (any(blocks < 0)) abort(call, "'blocks' must not be negative")
  if (any(blocks != round(blocks))) abort(call, "'blocks' must be whole numbers")
  if (sum(blocks) > n)
    abort(call, "'blocks' add up to %.0f rows, more than nrow(x) = %d", sum(blocks), n)
  if (sum(blocks) == 0) abort(call, "'blocks' select no rows")
  K <- length(blocks)
  if (ncol(x) %% K != 0L)
    abort(call, "ncol(x) = %d is not a multiple of the number of blocks, length(blocks) = %d",
          ncol(x), K)
  check_block_names(names(blocks), "blocks", call)
  weights <- check_row_values(weights, n, "nrow(x)", "weights", call)
  offset <- check_row_values(offset, n, "nrow(x)", "offset", call)

  q <- ncol(x) %/% K
  n_vec <- as.integer(blocks)
  used <- seq_len(sum(n_vec))
  if (!is.null(weights) && !any(weights[used] > 0))
    abort(call, "'weights' are zero on every row of the blocks")
  b <- block_layout(n_vec, q)
  cols <- function(k) block_cols(b, k)
  # Every value of a dense x is checked (in the same native pass that packs
  # its blocks), those outside the blocks as well: x is the caller's design.
  packed <- if (is_sparse(x)) {
    sparse_blocks(x, c(used, integer(n - length(used))), n_vec, q, diagonal = TRUE)
  } else {
    out <- pack_dense(x, n_vec, q, "diagonal")
    if (out$bad != 0L) abort(call, "'x' must not contain NA, NaN or infinite values")
    out$x
  }
  if (is_sparse(packed) && !all_finite(packed@x))
    abort(call, "'x' must not contain NA, NaN or infinite values")
  colnames <- default_colnames(colnames(x)[cols(1L)], q)
  per_block <- lapply(seq_len(K), function(k) default_colnames(colnames(x)[cols(k)], q))
  if (!all(vapply(per_block, identical, NA, colnames))) colnames <- per_block
  design(form = "matrix", x = packed, y = y[used], weights = weights[used],
         offset = offset[used], n_vec = n_vec, q = q,
         block_names = names_or(names(blocks), K), colnames = colnames,
         row_names = rownames(x)[used])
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

# ---------------------------------------------------------------------------

design <- function(form, x, y, weights, offset, n_vec, q, block_names, colnames,
                   group = NULL, order = NULL, row_names = NULL) {
  K <- length(n_vec)
  columns <- if (is.list(colnames)) unlist(colnames, use.names = FALSE) else rep.int(colnames, K)
  list(form = form, x = x, y = y, weights = weights, offset = offset,
       n_vec = as.integer(n_vec), n = as.integer(sum(n_vec)), K = K, q = as.integer(q),
       layout = block_layout(n_vec, q),
       p = as.integer(K * q), block_names = as.character(block_names),
       coef_names = paste(rep(as.character(block_names), each = q), columns, sep = ":"),
       colnames = colnames, group = group, order = order, row_names = row_names,
       terms = NULL, xlevels = NULL, contrasts = NULL)
}

# ---------------------------------------------------------------------------
# Penalty weights and excluded coefficients, as glmnet takes them:
# 'penalty.factor' gives one weight per coefficient (p of them, block 1's
# first) or one per column (q, the same in every block), where Inf leaves a
# coefficient out of the model; 'exclude' gives columns (numbers 1 to q, or
# names) left out of every block. An excluded coefficient's column is set to
# zero in the design the library fits: a zero column gets the coefficient 0
# at every lambda, touches no other coefficient, and takes no part in the
# largest lambda of the default path, as if the column were not there. The
# library is given the weight 1 for it.
#
# Returns d with x zeroed where excluded, pf the weights for the library and
# penalty.factor the weights as the fit reports them (Inf where excluded).
with_penalties <- function(d, penalty.factor, exclude, call) {
  w <- if (is.null(penalty.factor)) rep(1, d$p) else check_penalty_factor(penalty.factor, d, call)
  out <- w == Inf
  if (!is.null(exclude)) out <- out | rep.int(excluded_columns(exclude, d, call), d$K)
  if (all(out)) abort(call, "every coefficient is excluded: nothing is left to fit")
  w[out] <- Inf
  d$penalty.factor <- w
  d$pf <- replace(w, out, 1)
  if (any(out)) d$x <- zero_columns(d, out)
  d
}

check_penalty_factor <- function(w, d, call) {
  if (!(is.double(w) || is.integer(w)) || !is.null(dim(w)))
    abort(call, "'penalty.factor' must be a numeric vector")
  if (length(w) != d$p && length(w) != d$q)
    abort(call, "'penalty.factor' has length %d, but there are %d coefficients (%d per block)",
          length(w), d$p, d$q)
  if (anyNA(w)) abort(call, "'penalty.factor' must not contain NA or NaN")
  if (any(w < 0)) abort(call, "'penalty.factor' must not be negative")
  rep_len(as.double(w), d$p)
}

# The columns named by 'exclude', as q logicals.
excluded_columns <- function(exclude, d, call) {
  out <- logical(d$q)
  if (length(exclude) == 0L && (is.numeric(exclude) || is.character(exclude) || is.null(exclude)))
    return(out)
  if (is.character(exclude) && is.null(dim(exclude))) {
    if (is.list(d$colnames))
      abort(call, paste0("the blocks name their columns differently: give 'exclude' as ",
                         "column numbers, 1 to %d"), d$q)
    if (anyNA(exclude)) abort(call, "'exclude' must not contain NA")
    unknown <- setdiff(exclude, d$colnames)
    if (length(unknown))
      abort(call, "'exclude' names column%s that the design does not have: %s (its columns are %s)",
            plural(length(unknown)), some(unknown), some(d$colnames, 10L))
    out[match(exclude, d$colnames)] <- TRUE
    return(out)
  }
  if (!(is.double(exclude) || is.integer(exclude)) || !is.null(dim(exclude)))
    abort(call, "'exclude' must be column numbers (1 to %d) or column names", d$q)
  if (anyNA(exclude) || any(exclude != round(exclude)) || any(exclude < 1 | exclude > d$q))
    abort(call, "'exclude' must be whole numbers from 1 to %d, the columns of a block", d$q)
  out[exclude] <- TRUE
  out
}

# The packed design with the columns of the coefficients 'out' (p logicals)
# set to zero (a sparse design without their entries).
zero_columns <- function(d, out) {
  b <- d$layout
  x <- d$x
  if (is_block_list(x)) {
    # Only the blocks with such columns are copied (by R, as they change).
    cols <- matrix(out, b$q)
    for (k in which(colSums(cols) > 0)) x[[k]][, cols[, k]] <- 0
    return(x)
  }
  if (is_sparse(x)) {
    # A sparse design loses the entries of those columns.
    j <- entry_columns(x)
    keep <- !out[j]
    x@p <- c(0L, cumsum(tabulate(j[keep], ncol(x))))
    x@i <- x@i[keep]
    x@x <- x@x[keep]
    return(x)
  }
  i <- which(out) - 1L
  k <- i %/% b$q + 1L
  n_k <- b$n_vec[k]
  # Block k's column j (from 0) starts after the earlier blocks' rows times
  # q and j of its own columns.
  start <- b$before[k] * b$q + (i %% b$q) * as.double(n_k)
  x[sequence(n_k, from = start + 1)] <- 0
  x
}
