# Methods for "block_lasso" fits: print, coef, predict, fitted, residuals,
# deviance and plot. The user's documentation is man/predict.block_lasso.Rd.
#
# A fit keeps its coefficients on the original scale (beta, p x L, and the
# intercepts a0, K x L) and its data in block order (fit$data), so every
# method here works from the fit alone; predictions on new data go back to
# the caller's row order.

# ---------------------------------------------------------------------------
# Small helpers shared by the methods and by cv_block_lasso().

# Unknown arguments are errors: a misspelt argument must not be ignored.
no_more_arguments <- function(dots, call) {
  if (length(dots) == 0L) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  shown <- ifelse(nm == "", sprintf("<unnamed argument %d>", seq_along(dots)), sprintf("'%s'", nm))
  abort(call, "unknown argument%s %s", plural(length(dots)), paste(shown, collapse = ", "))
}

# The first few of a set of names, for a message.
some <- function(v, most = 5L) {
  shown <- paste(v[seq_len(min(most, length(v)))], collapse = ", ")
  if (length(v) > most) paste0(shown, ", ...") else shown
}

# One of a few strings, given in full.
check_choice <- function(value, choices, what, call) {
  if (!is.character(value) || length(value) != 1L || is.na(value) || !(value %in% choices))
    abort(call, "'%s' must be one of %s", what,
          paste0("\"", choices, "\"", collapse = ", "))
  value
}

# The shape of a fit: blocks, coefficients per block, the column names of
# every block (columns[[k]]; the blocks of the list and block-diagonal
# forms may name their columns differently).
fit_shape <- function(object) {
  K <- length(object$blocks)
  q <- nrow(object$beta) %/% K
  block_names <- names(object$blocks)
  layout <- block_layout(object$blocks, q)
  cols <- function(k) block_cols(layout, k)
  columns <- object$data$colnames
  columns <- if (is.list(columns)) {
    columns
  } else if (!is.null(columns)) {
    rep(list(columns), K)
  } else {
    lapply(seq_len(K), function(k)
      substring(rownames(object$beta)[cols(k)], nchar(block_names[k]) + 2L))
  }
  list(K = K, q = q, L = length(object$lambda), block_names = block_names,
       columns = columns, same_columns = all(vapply(columns, identical, NA, columns[[1L]])),
       cols = cols)
}

check_s <- function(s, call) {
  if (!(is.double(s) || is.integer(s)) || length(s) == 0L || !is.null(dim(s)))
    abort(call, "'s' must be a non-empty numeric vector of lambda values")
  if (!all(is.finite(s))) abort(call, "'s' must not contain NA, NaN or infinite values")
  if (any(s < 0)) abort(call, "'s' must not be negative")
  as.double(s)
}

# Where each value of s falls on the path lambda (non-increasing): the
# coefficients at s are frac * B[, left] + (1 - frac) * B[, right], linear in
# lambda between the two neighbouring path values. s above the first value
# takes the first fit, s below the last the last fit.
lambda_interp <- function(lambda, s) {
  L <- length(lambda)
  left <- right <- integer(length(s))
  frac <- rep(1, length(s))
  for (i in seq_along(s)) {
    v <- s[i]
    if (v >= lambda[1L]) {
      left[i] <- right[i] <- 1L
    } else if (v <= lambda[L]) {
      left[i] <- right[i] <- L
    } else {
      r <- which(lambda <= v)[1L]
      if (lambda[r] == v) {
        left[i] <- right[i] <- r
      } else {
        left[i] <- r - 1L
        right[i] <- r
        frac[i] <- (v - lambda[r]) / (lambda[r - 1L] - lambda[r])
      }
    }
  }
  list(left = left, right = right, frac = frac)
}

# The columns of the path matrix M (rows x L) at s; a value of s on the path
# gives that column as it is.
interp_columns <- function(M, where) {
  out <- M[, where$left, drop = FALSE]
  between <- where$left != where$right
  for (i in which(between)) {
    f <- where$frac[i]
    out[, i] <- f * M[, where$left[i]] + (1 - f) * M[, where$right[i]]
  }
  out
}

# The intercepts (K x m) and coefficients (p x m) at s: the path's own fits
# when s is NULL, interpolated along the path, or refitted at s itself when
# exact is TRUE.
coefficients_at <- function(object, s, exact, call) {
  if (is.null(s)) return(list(a0 = object$a0, beta = object$beta))
  s <- check_s(s, call)
  labels <- paste0("s", seq_along(s))
  if (exact && !all(s %in% object$lambda)) {
    lambda <- sort(unique(c(object$lambda, s)), decreasing = TRUE)
    refit <- refit_path(object, lambda, rows = NULL, call = call)
    pick <- match(s, lambda)
    a0 <- refit$a0[, pick, drop = FALSE]
    beta <- refit$beta[, pick, drop = FALSE]
  } else {
    where <- lambda_interp(object$lambda, s)
    a0 <- interp_columns(object$a0, where)
    beta <- interp_columns(object$beta, where)
  }
  dimnames(a0) <- list(rownames(object$a0), labels)
  dimnames(beta) <- list(rownames(object$beta), labels)
  list(a0 = a0, beta = beta)
}

# ---------------------------------------------------------------------------
# print

print.block_lasso <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  no_more_arguments(list(...), sys.call())
  shape <- fit_shape(x)
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  names_shown <- if (shape$K <= 6L) sprintf(" (%s)", paste(shape$block_names, collapse = ", ")) else ""
  cat(sprintf("%d block%s%s of %d coefficient%s, %d rows%s\n",
              shape$K, plural(shape$K), names_shown, shape$q, plural(shape$q), sum(x$blocks),
              if (isTRUE(x$intercept)) ", an intercept per block" else ""))
  family <- fit_family(x)
  alpha <- fit_alpha(x)
  if (family != "gaussian" || alpha < 1)
    cat(sprintf("Family %s%s\n", family,
                if (alpha < 1) sprintf(", elastic net alpha = %s", format(alpha)) else ""))
  stopped <- if (is.null(x$fitted)) integer() else which(x$fitted < shape$L)
  if (length(stopped))
    cat(sprintf(paste0("%d block%s (%s) stopped at the end of %s path (deviance ratio above ",
                       "0.999); %%Dev counts %s last fit\n"),
                length(stopped), plural(length(stopped)), some(shape$block_names[stopped]),
                if (length(stopped) == 1L) "its" else "their",
                if (length(stopped) == 1L) "its" else "their"))
  cat("\n")
  table <- data.frame(Df = x$df, `%Dev` = round(100 * x$dev.ratio, 2),
                      Lambda = formatC(x$lambda, digits = digits, format = "g"),
                      check.names = FALSE)
  rownames(table) <- seq_len(nrow(table))
  print(table)
  cat("\n", certificate_line(x, digits), "\n", sep = "")
  if (!is.null(x$threads))
    cat(sprintf("Fitted on %d thread%s: %s.\n", x$threads$threads, plural(x$threads$threads),
                x$threads$reason))
  invisible(x)
}

# One line on the optimality certificate: the largest relative duality gap
# of any fit and block, where it is, and how many fits miss the target.
certificate_line <- function(x, digits) {
  gap <- x$optimality
  if (length(gap) == 0L) return("No fits.")
  if (any(is.nan(gap))) {
    bad <- which(rowSums(is.nan(gap)) > 0)
    return(sprintf("Relative duality gap not finite at %d fit%s (coefficients not finite).",
                   length(bad), plural(length(bad))))
  }
  # NA: a block that stopped at the end of its path.
  if (all(is.na(gap))) return("No gaps: every block stopped at the end of its path.")
  largest <- max(gap, na.rm = TRUE)
  at <- which(gap == largest, arr.ind = TRUE)[1L, ]
  line <- sprintf("Largest relative duality gap %s (lambda = %s, block %s)",
                  format(signif(largest, 2L)), format(signif(x$lambda[at[1L]], digits)),
                  colnames(gap)[at[2L]])
  target <- x$thresh
  if (identical(x$solver, "certified") && is.numeric(target) && length(target) == 1L) {
    short <- sum(apply(gap, 1L, max, na.rm = TRUE) > target)
    line <- paste0(line, if (short == 0L)
      sprintf("; every fit within thresh = %s.", format(target))
      else sprintf("; %d fit%s above thresh = %s.", short, plural(short), format(target)))
  } else {
    line <- paste0(line, ".")
  }
  line
}

# ---------------------------------------------------------------------------
# coef and predict

coef.block_lasso <- function(object, s = NULL, exact = FALSE, ...) {
  here <- sys.call()
  no_more_arguments(list(...), here)
  check_flag(exact, "exact", here)
  at <- coefficients_at(object, s, exact, here)
  coefficient_table(object, at)
}

# The coefficients of every block after its intercept (when the fit has
# one): rows "<block>:(Intercept)", "<block>:<column>", ...
coefficient_table <- function(object, at) {
  if (!isTRUE(object$intercept)) return(at$beta)
  shape <- fit_shape(object)
  m <- ncol(at$beta)
  out <- matrix(0, shape$K * (shape$q + 1L), m)
  row_names <- character(nrow(out))
  for (k in seq_len(shape$K)) {
    rows <- (k - 1L) * (shape$q + 1L) + seq_len(shape$q + 1L)
    out[rows[1L], ] <- at$a0[k, ]
    out[rows[-1L], ] <- at$beta[shape$cols(k), , drop = FALSE]
    row_names[rows] <- c(paste0(shape$block_names[k], ":(Intercept)"),
                         rownames(at$beta)[shape$cols(k)])
  }
  dimnames(out) <- list(row_names, colnames(at$beta))
  out
}

predict.block_lasso <- function(object, newx, s = NULL,
                                type = c("link", "response", "class", "coefficients", "nonzero"),
                                exact = FALSE, group, blocks, newoffset, ...) {
  here <- sys.call()
  no_more_arguments(list(...), here)
  type <- if (missing(type)) "link" else
    check_choice(type, c("link", "response", "class", "coefficients", "nonzero"), "type", here)
  family <- fit_family(object)
  if (type == "class" && family != "binomial")
    abort(here, "type = \"class\" is for family = \"binomial\"; this fit's family is \"%s\"",
          family)
  check_flag(exact, "exact", here)
  at <- coefficients_at(object, s, exact, here)
  if (type == "coefficients") return(coefficient_table(object, at))
  if (type == "nonzero") return(nonzero_sets(at$beta))
  if (missing(newx))
    abort(here, "'newx' is missing: give new data in a form of block_lasso()'s 'x'")
  design <- new_design(object, newx,
                       group = if (missing(group)) NULL else group,
                       blocks = if (missing(blocks)) NULL else blocks,
                       have_group = !missing(group), have_blocks = !missing(blocks), here)
  offset <- if (missing(newoffset)) NULL else newoffset
  if (!is.null(object$data$offset) && is.null(offset))
    abort(here, "the fit has an offset: give 'newoffset' for the rows of 'newx'")
  warn_if_stopped(object, at, design, here)
  eta <- predict_design(object, design, at, offset, here)
  if (type == "link") return(eta)
  if (is.list(eta)) return(lapply(eta, on_scale, family = family, type = type, object = object))
  on_scale(eta, family, type, object)
}

# Linear predictors as the response (the inverse link) or as the class
# (binomial: the second class where the probability is above 1/2).
on_scale <- function(eta, family, type, object) {
  if (type == "class") {
    out <- matrix(object$classnames[(eta > 0) + 1L], nrow(eta), ncol(eta),
                  dimnames = dimnames(eta))
    return(out)
  }
  switch(family, gaussian = eta, binomial = stats::plogis(eta), poisson = exp(eta))
}

# One warning when new rows fall in blocks whose coefficients are NA at some
# of the lambda values asked for: the blocks that stopped at the end of
# their path (their deviance ratio passed 0.999) before them.
warn_if_stopped <- function(object, at, design, call) {
  if (!anyNA(at$a0)) return(invisible())
  shape <- fit_shape(object)
  used <- if (design$shape == "list") unique(design$list_blocks)
          else which(lengths(design$rows) > 0L)
  stopped <- used[rowSums(is.na(at$a0[used, , drop = FALSE])) > 0]
  if (!length(stopped)) return(invisible())
  warning(simpleWarning(sprintf(paste0(
    "block%s %s stopped at the end of %s path (deviance ratio above 0.999) before some ",
    "of the lambda values asked for: %s predictions there are NA (fit$fitted gives the ",
    "lambda values each block fitted)"),
    plural(length(stopped)), some(shape$block_names[stopped]),
    if (length(stopped) == 1L) "its" else "their", if (length(stopped) == 1L) "its" else "their"),
    call))
}

# Indices (named) of the non-zero coefficients of every fit, in the rows of
# fit$beta.
nonzero_sets <- function(beta) {
  out <- lapply(seq_len(ncol(beta)), function(i) {
    idx <- which(beta[, i] != 0)
    stats::setNames(as.integer(idx), rownames(beta)[idx])
  })
  names(out) <- colnames(beta)
  out
}

# New data as the rows of every block. A design is a list with
#   blocks  list of K matrices (n_k x q), NULL for blocks with no new rows
#   rows    list of K integer vectors: where block k's rows go in the output
#   n       rows of the output, row_names their names
#   shape   "matrix" (one n x m matrix) or "list" (one matrix per block)
#   list_names  for "list": the names of the output list, list_blocks the
#               block of each element
new_design <- function(object, newx, group, blocks, have_group, have_blocks, call) {
  shape <- fit_shape(object)
  if (identical(object$form, "formula") && is.data.frame(newx)) {
    newx_frame <- newx
    newx <- formula_design(object, newx, call)
    if (!have_group) {
      group <- formula_group(object, newx_frame, call)
      have_group <- !is.null(group)
    }
  }
  if (is.list(newx) && !is.data.frame(newx)) {
    if (have_group) abort(call, "'group' must be omitted when 'newx' is a list of blocks")
    if (have_blocks) abort(call, "'blocks' must be omitted when 'newx' is a list of blocks")
    return(list_design(shape, newx, call))
  }
  if (!(is.matrix(newx) || is.data.frame(newx) || is_sparse(newx)))
    abort(call, "'newx' must be a numeric matrix, a data.frame, a sparse matrix or a list of blocks")
  if (have_group && have_blocks) abort(call, "give either 'group' or 'blocks', not both")
  if (have_group) return(grouped_design(shape, newx, group, call))
  if (have_blocks || (ncol(newx) == shape$K * shape$q && shape$K > 1L)) {
    if (!have_blocks) {
      if (!identical(object$form, "matrix"))
        abort(call, "'group' is missing: give the block of every row of 'newx'")
      blocks <- object$blocks
    }
    return(diagonal_design(shape, newx, blocks, call))
  }
  if (shape$K == 1L) return(grouped_design(shape, newx, rep(shape$block_names, nrow(newx)), call))
  abort(call, "'group' is missing: give the block of every row of 'newx'")
}

# The q columns of block k's rows (k = NULL: rows of any block). New data
# that name their columns must name every column of the fit, and these are
# taken by name (other columns are left out); a name that is missing is an
# error, never a reason to fall back on positions. Unnamed data are taken by
# position.
take_columns <- function(shape, m, k, what, call) {
  wanted <- if (is.null(k)) {
    if (shape$same_columns) shape$columns[[1L]]
  } else {
    shape$columns[[k]]
  }
  cn <- colnames(m)
  if (!is.null(cn)) {
    missing_names <- setdiff(wanted, cn)
    if (length(missing_names)) {
      where <- if (is.null(k) || shape$K == 1L) "" else sprintf(" in block %s", shape$block_names[k])
      if (ncol(m) != shape$q)
        abort(call, "'%s' has %d column%s, but the fit has %d per block%s (%s); none is named %s",
              what, ncol(m), plural(ncol(m)), shape$q, where, some(wanted, 10L),
              some(missing_names, 10L))
      abort(call, paste0("'%s' has no column%s named %s, which the fit has%s: its columns are ",
                         "taken by name (unnamed columns would be taken by position)"),
            what, plural(length(missing_names)), some(missing_names, 10L), where)
    }
    twice <- intersect(wanted, cn[duplicated(cn)])
    if (length(twice))
      abort(call, "'%s' has more than one column named %s", what, some(twice))
    m <- m[, wanted, drop = FALSE]
  } else if (ncol(m) != shape$q) {
    abort(call, "'%s' has %d column%s, but the fit has %d per block%s", what, ncol(m),
          plural(ncol(m)), shape$q,
          if (is.null(wanted)) "" else sprintf(" (%s)", some(wanted, 10L)))
  }
  numeric_matrix(m, what, call)
}

numeric_matrix <- function(m, what, call) {
  if (is_sparse(m)) return(as_csparse(m))
  if (is.data.frame(m)) {
    numeric_columns <- vapply(m, function(v) is.numeric(v) || is.logical(v), NA)
    if (!all(numeric_columns))
      abort(call, "'%s' must have numeric columns only: not %s", what,
            paste(names(m)[!numeric_columns], collapse = ", "))
    m <- as.matrix(m)
  }
  if (!is.matrix(m) || !(is.double(m) || is.integer(m) || is.logical(m)))
    abort(call, "'%s' must be numeric", what)
  storage.mode(m) <- "double"
  m
}

grouped_design <- function(shape, newx, group, call) {
  n <- nrow(newx)
  if (is.factor(group)) group <- as.character(group)
  if (!is.atomic(group) || !is.null(dim(group)) || length(group) != n)
    abort(call, "'group' must be a vector or factor of length nrow(newx) = %d", n)
  if (anyNA(group)) abort(call, "'group' must not contain NA")
  group <- as.character(group)
  unknown <- setdiff(unique(group), shape$block_names)
  if (length(unknown))
    abort(call, "'group' has value%s that %s no block of the fit: %s (the blocks are %s)",
          plural(length(unknown)), if (length(unknown) == 1L) "is" else "are",
          some(unknown),
          some(shape$block_names, 10L))
  k_of_row <- match(group, shape$block_names)
  rows <- lapply(seq_len(shape$K), function(k) which(k_of_row == k))
  # Where the blocks name their columns alike, one pass takes them for all
  # rows; otherwise each block's rows are taken by that block's names.
  blocks <- if (shape$same_columns) {
    x <- take_columns(shape, newx, NULL, "newx", call)
    lapply(rows, function(r) x[r, , drop = FALSE])
  } else {
    lapply(seq_len(shape$K), function(k)
      take_columns(shape, newx[rows[[k]], , drop = FALSE], k, "newx", call))
  }
  list(blocks = blocks, rows = rows, n = n, row_names = rownames(newx), shape = "matrix")
}

diagonal_design <- function(shape, newx, blocks, call) {
  K <- shape$K
  if (!is.numeric(blocks) || length(blocks) != K || !all(is.finite(blocks)) ||
      any(blocks < 0) || any(blocks != round(blocks)))
    abort(call, "'blocks' must be %d whole non-negative numbers of rows", K)
  if (!is.null(names(blocks)) && !identical(names(blocks), shape$block_names)) {
    unknown <- setdiff(names(blocks), shape$block_names)
    if (length(unknown))
      abort(call, "'blocks' names block%s that the fit does not have: %s",
            plural(length(unknown)), paste(unknown, collapse = ", "))
    if (anyDuplicated(names(blocks)) || length(setdiff(shape$block_names, names(blocks))))
      abort(call, "the names of 'blocks' must be the fit's blocks, each once")
    abort(call, "'blocks' must list the blocks in the fit's order (%s): the rows of a block-diagonal 'newx' come block after block",
          paste(shape$block_names, collapse = ", "))
  }
  if (ncol(newx) != K * shape$q)
    abort(call, "'newx' has %d columns, but a block-diagonal design of this fit has %d",
          ncol(newx), K * shape$q)
  if (sum(blocks) > nrow(newx))
    abort(call, "'blocks' add up to %.0f rows, more than nrow(newx) = %d",
          sum(blocks), nrow(newx))
  # A block-diagonal design goes by position; names, where given, must say
  # the same.
  cn <- colnames(newx)
  if (!is.null(cn)) {
    expected <- unlist(shape$columns, use.names = FALSE)
    off <- which(is.na(cn) | cn != expected)
    if (length(off))
      abort(call, paste0("the columns of a block-diagonal 'newx' go by position, but their ",
                         "names differ from the fit's: %s (unname 'newx' to go by position ",
                         "alone)"),
            some(sprintf("column %d is %s, not %s", off, cn[off], expected[off]), 3L))
  }
  x <- numeric_matrix(newx, "newx", call)
  b <- block_layout(blocks, shape$q)
  rows <- lapply(seq_len(K), function(k) block_rows(b, k))
  list(blocks = lapply(seq_len(K), function(k)
         x[rows[[k]], shape$cols(k), drop = FALSE]),
       rows = rows, n = nrow(newx), row_names = rownames(newx), shape = "matrix")
}

list_design <- function(shape, newx, call) {
  nm <- names(newx)
  if (is.null(nm)) {
    if (length(newx) != shape$K)
      abort(call, "'newx' must be a list of %d matrices, one per block, or a list named by blocks",
            shape$K)
    k_of <- seq_len(shape$K)
    nm <- shape$block_names
  } else {
    if (any(is.na(nm) | nm == "")) abort(call, "every element of the list 'newx' must be named")
    unknown <- setdiff(nm, shape$block_names)
    if (length(unknown))
      abort(call, "'newx' names block%s that the fit does not have: %s (the blocks are %s)",
            plural(length(unknown)), some(unknown),
            some(shape$block_names, 10L))
    if (anyDuplicated(nm)) abort(call, "'newx' names a block more than once: %s",
                                 paste(unique(nm[duplicated(nm)]), collapse = ", "))
    k_of <- match(nm, shape$block_names)
  }
  blocks <- vector("list", shape$K)
  rows <- vector("list", shape$K)
  for (i in seq_along(newx)) {
    m <- newx[[i]]
    if (!(is.matrix(m) || is.data.frame(m) || is_sparse(m)))
      abort(call, "'newx[[%d]]' must be a numeric matrix or data.frame", i)
    blocks[[k_of[i]]] <- take_columns(shape, m, k_of[i], sprintf("newx[[%d]]", i), call)
    rows[[k_of[i]]] <- i
  }
  list(blocks = blocks, rows = rows, shape = "list", list_names = nm, list_blocks = k_of)
}

# The design of a formula fit on new data, through the fit's terms, factor
# levels and contrasts; the intercept column is dropped as in the fit.
formula_design <- function(object, newdata, call) {
  tt <- object$data$terms
  if (is.null(tt)) abort(call, "the fit keeps no terms to build 'newx' from a data.frame")
  tt <- stats::delete.response(tt)
  mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass,
                                    xlev = object$data$xlevels),
                 error = function(e) abort(call, "'newx' does not fit the formula of the fit: %s",
                                           conditionMessage(e)))
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$data$contrasts)
  X[, attr(X, "assign") != 0L, drop = FALSE]
}

# The group of a formula fit's new rows, by the fit's grouping formula.
formula_group <- function(object, newdata, call) {
  g <- object$call$group
  if (is.null(g)) return(NULL)
  g <- tryCatch(eval(g, environment(object$data$terms)), error = function(e) NULL)
  if (!inherits(g, "formula")) return(NULL)
  tryCatch(eval(g[[length(g)]], newdata, environment(g)), error = function(e)
    abort(call, "cannot find the grouping variable %s in 'newx'", deparse(g[[length(g)]])))
}

# Linear predictors a0_k + X_k b_k (+ offset) of every block, put back in
# the caller's rows.
predict_design <- function(object, design, at, offset, call) {
  m <- ncol(at$beta)
  shape <- fit_shape(object)
  one_block <- function(k, X) {
    if (nrow(X) == 0L) return(matrix(0, 0L, m))
    eta <- as.matrix(X %*% at$beta[shape$cols(k), , drop = FALSE])
    eta + rep(at$a0[k, ], each = nrow(X))
  }
  if (design$shape == "list") {
    if (!is.null(offset)) {
      if (!is.list(offset) || length(offset) != length(design$list_names))
        abort(call, "'newoffset' must be a list like 'newx', one vector per block")
    }
    out <- lapply(seq_along(design$list_blocks), function(i) {
      k <- design$list_blocks[i]
      eta <- one_block(k, design$blocks[[k]])
      if (!is.null(offset)) eta <- eta + check_offset(offset[[i]], nrow(eta),
                                                       sprintf("newoffset[[%d]]", i), call)
      dimnames(eta) <- list(rownames(design$blocks[[k]]), colnames(at$beta))
      eta
    })
    names(out) <- design$list_names
    return(out)
  }
  out <- matrix(NA_real_, design$n, m, dimnames = list(design$row_names, colnames(at$beta)))
  for (k in seq_len(shape$K)) {
    r <- design$rows[[k]]
    if (length(r)) out[r, ] <- one_block(k, design$blocks[[k]])
  }
  if (!is.null(offset)) out <- out + check_offset(offset, design$n, "newoffset", call)
  out
}

check_offset <- function(offset, n, what, call) {
  if (!is.numeric(offset) || length(offset) != n)
    abort(call, "'%s' must be a numeric vector of length %d", what, n)
  as.double(offset)
}

# ---------------------------------------------------------------------------
# fitted, residuals, deviance: from the data the fit keeps.

# Linear predictors of the fit's own rows in block order (n x m).
fitted_internal <- function(object, at) {
  b <- fit_layout(object)
  x <- object$data$x
  if (is_sparse(x)) {
    # Block-diagonal: block k's rows meet only its own coefficients.
    out <- as.matrix(x %*% at$beta) + at$a0[row_block(b), , drop = FALSE]
    dimnames(out) <- NULL
  } else {
    out <- matrix(0, b$n, ncol(at$beta))
    for (k in seq_len(b$K)) {
      if (b$n_vec[k] == 0L) next
      X <- block_matrix(b, x, k)
      out[block_rows(b, k), ] <- X %*% at$beta[block_cols(b, k), , drop = FALSE] +
        rep(at$a0[k, ], each = b$n_vec[k])
    }
  }
  if (!is.null(object$data$offset)) out <- out + object$data$offset
  colnames(out) <- colnames(at$beta)
  out
}

# Rows in block order back to the caller's: the caller's row order for the
# grouping-vector and formula forms, one matrix per block for the list form,
# block after block for the block-diagonal form.
to_caller_rows <- function(object, M) {
  row_names <- object$data$row_names
  if (!is.null(row_names)) rownames(M) <- row_names
  if (!is.null(object$order)) {
    out <- M
    out[object$order, ] <- M
    if (!is.null(row_names)) rownames(out)[object$order] <- row_names
    return(out)
  }
  if (identical(object$form, "list")) {
    b <- fit_layout(object)
    out <- lapply(seq_len(b$K), function(k) {
      block <- M[block_rows(b, k), , drop = FALSE]
      # A block whose matrix had no row names has none here either.
      if (!is.null(rownames(block)) && all(is.na(rownames(block)))) rownames(block) <- NULL
      block
    })
    names(out) <- names(object$blocks)
    return(out)
  }
  M
}

fitted.block_lasso <- function(object, s = NULL, ...) {
  here <- sys.call()
  no_more_arguments(list(...), here)
  at <- coefficients_at(object, s, exact = FALSE, here)
  to_caller_rows(object, fitted_mean(object, at))
}

# Residuals on the response scale, y - mu, as glm's type = "response".
residuals.block_lasso <- function(object, s = NULL, ...) {
  here <- sys.call()
  no_more_arguments(list(...), here)
  at <- coefficients_at(object, s, exact = FALSE, here)
  to_caller_rows(object, object$data$y - fitted_mean(object, at))
}

# The fitted means of the fit's own rows: the linear predictor through the
# inverse link (for a binomial fit the probability of the second class).
fitted_mean <- function(object, at) {
  on_scale(fitted_internal(object, at), fit_family(object), "response", object)
}

# The deviance of every fit (for least squares the residual sum of squares,
# weighted when the fit has observation weights): (1 - dev.ratio) *
# nulldev, as glmnet defines it.
deviance.block_lasso <- function(object, ...) {
  no_more_arguments(list(...), sys.call())
  stats::setNames((1 - object$dev.ratio) * object$nulldev, colnames(object$beta))
}

# ---------------------------------------------------------------------------
# plot: the coefficient paths, one panel per block.

plot.block_lasso <- function(x, xvar = c("lambda", "norm", "dev"), label = FALSE, blocks,
                             legend = !label, ..., which) {
  here <- sys.call()
  xvar <- if (missing(xvar)) "lambda" else check_choice(xvar, c("lambda", "norm", "dev"), "xvar", here)
  check_flag(label, "label", here)
  check_flag(legend, "legend", here)
  shape <- fit_shape(x)
  K <- shape$K
  chosen <- !missing(blocks) || !missing(which)
  blocks <- if (!missing(which)) {
    if (!missing(blocks)) abort(here, "give either 'blocks' or 'which' (its older name), not both")
    plotted_blocks(which, shape, "which", here)
  } else if (chosen) {
    plotted_blocks(blocks, shape, "blocks", here)
  } else {
    seq_len(min(K, max_panels))
  }
  if (!chosen && K > max_panels)
    message(sprintf("plot() draws blocks 1 to %d of %d; choose others with 'blocks ='",
                    max_panels, K))

  keep <- if (xvar == "lambda") x$lambda > 0 else rep(TRUE, shape$L)
  if (!any(keep)) abort(here, "no positive lambda to plot on a log scale: use xvar = \"norm\"")

  # The caller's graphical parameters go to matplot() as they are; the
  # defaults fill in only what the caller did not give.
  given <- list(...)
  if (length(given) && (is.null(names(given)) || any(names(given) == "")))
    abort(here, "the graphical parameters in '...' must be named (col =, lty =, ...)")
  defaults <- list(lty = 1L, pch = 19L, col = seq_len(shape$q), ylab = "Coefficients",
                   xlab = switch(xvar, lambda = "Log Lambda", norm = "L1 Norm",
                                 dev = "Fraction Deviance Explained"))
  style <- c(given[names(given) != "main"], defaults[setdiff(names(defaults), names(given))])
  colours <- rep_len(if (is.null(style[["col"]])) defaults$col else style[["col"]], shape$q)
  line_types <- rep_len(if (is.null(style[["lty"]])) defaults$lty else style[["lty"]], shape$q)
  titles <- rep_len(if ("main" %in% names(given)) given[["main"]] else shape$block_names[blocks],
                    length(blocks))

  # One legend below the panels when every block names its columns alike,
  # otherwise one in each panel.
  shared <- legend && shape$same_columns
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  graphics::par(mfrow = rev(grDevices::n2mfrow(length(blocks))),
                oma = c(if (shared) 2 else 0, 0, 0, 0), mar = c(4.5, 4.2, 4.5, 1.5))
  for (i in seq_along(blocks)) {
    k <- blocks[i]
    B <- x$beta[shape$cols(k), keep, drop = FALSE]
    # A block that stopped at the end of its path has NA coefficients from
    # there on: its curves end at its last fit.
    at_x <- switch(xvar, lambda = log(x$lambda[keep]), norm = colSums(abs(B)),
                   dev = x$dev.ratio[keep])
    if (anyNA(B)) {
      ends <- !is.na(colSums(B))
      B <- B[, ends, drop = FALSE]
      at_x <- at_x[ends]
    }
    xlim <- range(at_x)
    if (label) {
      # Room for the labels beside the least penalised end of the paths.
      room <- 0.12 * max(diff(xlim), 1e-8)
      xlim <- if (xvar == "lambda") xlim - c(room, 0) else xlim + c(0, room)
    }
    paths <- t(B)
    args <- c(list(at_x, paths), style)
    if (is.null(args[["type"]])) args[["type"]] <- if (length(at_x) > 1L) "l" else "p"
    if (is.null(args[["xlim"]])) args[["xlim"]] <- xlim
    do.call(graphics::matplot, args)
    graphics::title(titles[i], line = 3)
    graphics::abline(h = 0, col = "grey")
    df_axis(at_x, colSums(B != 0))
    if (legend && !shared)
      graphics::legend("topright", legend = shape$columns[[k]], col = colours, lty = line_types,
                       bty = "n", cex = 0.8)
    if (label) {
      end <- if (xvar == "lambda") which.min(at_x) else which.max(at_x)
      graphics::text(at_x[end], paths[end, ], labels = shape$columns[[k]], col = colours,
                     pos = if (xvar == "lambda") 2L else 4L, cex = 0.7, xpd = NA)
    }
  }
  if (shared) {
    graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
    graphics::plot.new()
    graphics::legend("bottom", legend = shape$columns[[1L]], col = colours, lty = line_types,
                     bty = "n", horiz = TRUE)
  }
  invisible(x)
}

# The most panels plot() draws unless told which blocks to draw.
max_panels <- 12L

# The blocks to draw, by number or name, as numbers.
plotted_blocks <- function(blocks, shape, what, call) {
  if (is.factor(blocks)) blocks <- as.character(blocks)
  if (is.character(blocks)) {
    unknown <- setdiff(blocks, shape$block_names)
    if (length(unknown))
      abort(call, "'%s' names block%s that the fit does not have: %s", what,
            plural(length(unknown)), some(unknown))
    blocks <- match(blocks, shape$block_names)
  }
  if (!is.numeric(blocks) || length(blocks) == 0L || anyNA(blocks) ||
      any(blocks < 1 | blocks > shape$K) || any(blocks != round(blocks)))
    abort(call, "'%s' must name blocks of the fit (1 to %d, or their names)", what, shape$K)
  as.integer(blocks)
}

# The number of non-zero coefficients along the top of a panel, at pretty
# positions of the x axis (the count of the nearest fit to their left on the
# path's own order).
df_axis <- function(at_x, df) {
  ticks <- pretty(at_x)
  ticks <- ticks[ticks >= min(at_x) & ticks <= max(at_x)]
  if (length(ticks) == 0L) ticks <- at_x[1L]
  o <- order(at_x)
  shown <- if (length(at_x) > 1L)
    stats::approx(at_x[o], df[o], xout = ticks, method = "constant", rule = 2, f = 0,
                  ties = max)$y
  else rep(df[1L], length(ticks))
  graphics::axis(3, at = ticks, labels = shown, tcl = NA, cex.axis = 0.8)
}
