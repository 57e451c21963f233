# Methods for "block_lasso" fits.

print.block_lasso <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  K <- length(x$blocks)
  q <- nrow(x$coefficients) %/% K
  cat(sprintf("%d block%s of %d coefficient%s, %d lambda value%s\n\n",
              K, plural(K), q, plural(q), length(x$lambda), plural(length(x$lambda))))

  nonzero <- nonzero_per_block(x)
  worst <- apply(x$optimality, 1L, function(g) if (anyNA(g)) NaN else max(g))
  table <- data.frame(lambda = vapply(x$lambda, format, "", digits = digits),
                      check.names = FALSE)
  if (K <= 8L) {
    for (k in seq_len(K)) table[[names(x$blocks)[k]]] <- nonzero[, k]
  } else {
    table[["nonzero"]] <- rowSums(nonzero)
    table[["blocks in use"]] <- rowSums(nonzero > 0)
  }
  short <- is.nan(worst) | worst > x$tolerance
  table[["gap"]] <- paste0(formatC(worst, format = "g", digits = 2L), ifelse(short, " *", "  "))
  print(table, row.names = FALSE, right = TRUE)
  cat("\n", if (K <= 8L) "Counts of non-zero coefficients per block. " else "",
      "gap: relative duality gap of the worst block,\n",
      "a bound on how far the objective lies above its optimum, as a fraction of it.\n",
      sep = "")
  if (any(short))
    cat(sprintf("* above %g: the fit stops short of the optimum (see ?block_lasso).\n",
                x$tolerance))
  invisible(x)
}

plural <- function(n) if (n == 1L) "" else "s"

# length(lambda) x K counts of non-zero coefficients.
nonzero_per_block <- function(x) {
  K <- length(x$blocks)
  q <- nrow(x$coefficients) %/% K
  block <- rep(seq_len(K), each = q)
  counts <- rowsum((x$coefficients != 0) + 0, block, reorder = TRUE)
  out <- t(counts)
  dimnames(out) <- list(colnames(x$coefficients), names(x$blocks))
  out
}

coef.block_lasso <- function(object, ...) object$coefficients

predict.block_lasso <- function(object, newx, blocks = object$blocks, ...) {
  here <- sys.call()
  if (missing(newx)) abort(here, "'newx' is missing: give new data in either form of 'x'")
  beta <- object$coefficients
  K <- length(object$blocks)
  q <- nrow(beta) %/% K
  cols <- function(k) (k - 1L) * q + seq_len(q)

  if (is.list(newx) && !is.data.frame(newx)) {
    if (length(newx) != K)
      abort(here, "'newx' must be a list of %d matrices, one per block", K)
    out <- lapply(seq_len(K), function(k) {
      m <- newx[[k]]
      if (!is_number_matrix(m) || ncol(m) != q)
        abort(here, "'newx[[%d]]' must be a numeric matrix with %d columns", k, q)
      m %*% beta[cols(k), , drop = FALSE]
    })
    names(out) <- names(object$blocks)
    return(out)
  }

  if (!is_number_matrix(newx) || ncol(newx) != nrow(beta))
    abort(here, "'newx' must be a numeric matrix with %d columns, or a list of %d matrices",
          nrow(beta), K)
  if (!is.numeric(blocks) || length(blocks) != K || !all_finite(blocks) || any(blocks < 0) ||
      any(blocks != round(blocks)))
    abort(here, "'blocks' must be %d whole non-negative numbers of rows", K)
  if (sum(blocks) > nrow(newx))
    abort(here, "'blocks' add up to %.0f rows, more than nrow(newx) = %d: give 'blocks'",
          sum(blocks), nrow(newx))
  out <- matrix(NA_real_, nrow(newx), ncol(beta),
                dimnames = list(rownames(newx), colnames(beta)))
  row_end <- cumsum(blocks)
  for (k in seq_len(K)) {
    if (blocks[k] == 0) next
    rows <- (row_end[k] - blocks[k] + 1):row_end[k]
    out[rows, ] <- newx[rows, cols(k), drop = FALSE] %*% beta[cols(k), , drop = FALSE]
  }
  out
}

plot.block_lasso <- function(x, which = seq_len(min(length(x$blocks), 12L)), legend = TRUE,
                             ...) {
  here <- sys.call()
  K <- length(x$blocks)
  q <- nrow(x$coefficients) %/% K
  if (is.character(which)) which <- match(which, names(x$blocks))
  if (!is.numeric(which) || length(which) == 0L || anyNA(which) || any(which < 1 | which > K))
    abort(here, "'which' must name blocks of the fit (1 to %d, or their names)", K)
  keep <- x$lambda > 0
  if (!any(keep)) abort(here, "no positive lambda to plot on a log scale")
  loglambda <- log(x$lambda[keep])

  # Coefficients are coloured by their position within the block. When
  # every block names its coefficients alike, one legend below the panels
  # serves them all; otherwise each panel gets its own.
  labels <- lapply(which, function(k)
    substring(rownames(x$coefficients)[(k - 1L) * q + seq_len(q)], nchar(names(x$blocks)[k]) + 2L))
  shared <- legend && all(vapply(labels, identical, NA, labels[[1L]]))
  colours <- seq_len(q)
  op <- par(no.readonly = TRUE)
  on.exit(par(op))
  par(mfrow = rev(n2mfrow(length(which))), oma = c(if (shared) 2 else 0, 0, 0, 0))
  for (i in seq_along(which)) {
    k <- which[i]
    rows <- (k - 1L) * q + seq_len(q)
    paths <- t(x$coefficients[rows, keep, drop = FALSE])
    matplot(loglambda, paths, type = if (length(loglambda) > 1L) "l" else "p",
            lty = 1L, pch = 19L, col = colours,
            xlab = expression(log(lambda)), ylab = "coefficient",
            main = names(x$blocks)[k], ...)
    abline(h = 0, col = "grey")
    if (legend && !shared)
      legend("topright", legend = labels[[i]], col = colours, lty = 1L, bty = "n", cex = 0.8)
  }
  if (shared) {
    par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
    plot.new()
    legend("bottom", legend = labels[[1L]], col = colours, lty = 1L, bty = "n", horiz = TRUE)
  }
  invisible(x)
}
