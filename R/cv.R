# cv_block_lasso(): k-fold cross-validation of a block_lasso fit over its
# path of lambda values, and its print, plot, coef and predict methods. The
# user's documentation is man/cv_block_lasso.Rd.
#
# The folds are drawn within every block: each block's rows are spread
# evenly over the folds, so that every fold fit sees every block and every
# block is tested in every fold. Each fold's fit is made on the full fit's
# own data (fit$data) at the full fit's lambda values with the same penalty
# per observation as the full fit, as cv.glmnet does: block k's n_k rows
# were fitted at lambda on the scale of a sum, so its fold of m_k training
# rows is fitted at lambda m_k / n_k, which is the lambda of the whole path
# with block k's penalty weights multiplied by m_k / n_k (refit_path()). Its
# predictions on the held-out rows give the prediction error of every
# lambda.

cv_block_lasso <- function(x, y, group, ..., nfolds = 10, foldid,
                           type.measure = c("default", "deviance", "class", "auc", "mse", "mae"),
                           threads = NULL) {
  here <- sys.call()
  call <- match.call()
  family <- check_family(if ("family" %in% names(list(...))) list(...)[["family"]]
                         else "gaussian", here)
  type.measure <- check_measure(if (missing(type.measure)) "default" else type.measure,
                                family, here)
  # The threads for the full fit and every fold fit, restored afterwards.
  if (!is.null(threads)) {
    previous <- use_threads(check_count(threads, "threads", here))
    on.exit(set_threads(previous), add = TRUE)
  }
  fit <- if (missing(group)) block_lasso(x, y, ...) else block_lasso(x, y, group, ...)
  fit$call <- call
  fit$call[[1L]] <- quote(block_lasso)
  fit$call$nfolds <- fit$call$foldid <- fit$call$type.measure <- NULL
  fit$call$threads <- NULL

  n <- sum(fit$blocks)
  folds <- if (missing(foldid)) {
    if (!missing(nfolds)) check_nfolds(nfolds, n, here)
    draw_folds(fit$blocks, if (missing(nfolds)) min(10L, n) else as.integer(nfolds))
  } else {
    if (!missing(nfolds)) abort(here, "give either 'nfolds' or 'foldid', not both")
    internal_foldid(fit, foldid, here)
  }
  labels <- sort(unique(folds))
  if (length(labels) < 3L)
    abort(here, "cross-validation needs at least 3 folds; %s gives %d",
          if (missing(foldid)) "'nfolds'" else "'foldid'", length(labels))

  # The observation weights as the fit uses them: scaled within each block.
  w <- if (is.null(fit$data$weights)) rep(1, n)
       else block_weights(fit$data$weights, fit_layout(fit))
  per_fold <- fold_errors(fit, folds, labels, w, type.measure, here)
  summary <- cv_summary(per_fold, vapply(labels, function(f) sum(w[folds == f]), 0))
  # The AUC is best where it is largest.
  sign <- if (type.measure == "auc") -1 else 1
  best <- choose_lambda(fit$lambda, sign * summary$cvm, summary$cvsd)

  structure(list(
    lambda = fit$lambda,
    cvm = summary$cvm,
    cvsd = summary$cvsd,
    cvup = summary$cvm + summary$cvsd,
    cvlo = summary$cvm - summary$cvsd,
    nzero = stats::setNames(fit$df, colnames(fit$beta)),
    name = stats::setNames(measure_name(type.measure, family), type.measure),
    block_lasso.fit = fit,
    lambda.min = best$lambda.min,
    lambda.1se = best$lambda.1se,
    index = matrix(c(best$index.min, best$index.1se), 2L,
                   dimnames = list(c("min", "1se"), "Lambda")),
    foldid = caller_foldid(fit, folds),
    call = call
  ), class = "cv_block_lasso")
}

# The measures of every family, as cv.glmnet offers them, the default
# first; "deviance" of least squares is its mean squared error.
family_measures <- list(gaussian = c("mse", "deviance", "mae"),
                        binomial = c("deviance", "class", "auc", "mse", "mae"),
                        poisson = c("deviance", "mse", "mae"))

check_measure <- function(v, family, call) {
  all_measures <- c("default", "deviance", "class", "auc", "mse", "mae")
  if (identical(v, all_measures)) v <- "default"
  v <- check_choice(v, all_measures, "type.measure", call)
  allowed <- family_measures[[family]]
  if (v == "default") return(allowed[1L])
  if (!(v %in% allowed))
    abort(call, "type.measure = \"%s\" is not a measure of family = \"%s\": use %s", v, family,
          paste0("\"", allowed, "\"", collapse = ", "))
  v
}

measure_name <- function(type, family) {
  switch(type,
         mse = "Mean-Squared Error", mae = "Mean Absolute Error",
         class = "Misclassification Error", auc = "AUC",
         deviance = switch(family, gaussian = "Mean-Squared Error",
                           binomial = "Binomial Deviance", poisson = "Poisson Deviance"))
}

check_nfolds <- function(nfolds, n, call) {
  if (!is.numeric(nfolds) || length(nfolds) != 1L || !is.finite(nfolds) ||
      nfolds != round(nfolds))
    abort(call, "'nfolds' must be a whole number")
  if (nfolds < 3) abort(call, "'nfolds' must be at least 3")
  if (nfolds > n) abort(call, "'nfolds' = %d is more than the %d rows of the data", nfolds, n)
  invisible()
}

# Fold numbers for the rows in block order. One cycle through the folds (in
# a random order) runs over all rows, block after block, and each block's
# share of it is shuffled: every block's rows are spread over the folds as
# evenly as its size allows, and so are the fold sizes.
draw_folds <- function(blocks, nfolds) {
  cycle <- sample.int(nfolds)
  folds <- cycle[(seq_len(sum(blocks)) - 1L) %% nfolds + 1L]
  b <- block_layout(blocks, 1L)
  for (k in seq_along(blocks)) {
    if (blocks[k] < 2L) next
    rows <- block_rows(b, k)
    folds[rows] <- folds[rows][sample.int(length(rows))]
  }
  folds
}

# The caller's foldid in block order. It is given like y: in the caller's row
# order for the grouping-vector and formula forms, one vector per block for
# the list form (or all rows block after block), block after block for the
# block-diagonal form.
internal_foldid <- function(fit, foldid, call) {
  n <- sum(fit$blocks)
  if (is.list(foldid) && identical(fit$form, "list")) {
    if (length(foldid) != length(fit$blocks))
      abort(call, "'foldid' must be a list of %d vectors, one per block", length(fit$blocks))
    if (!is.null(names(foldid))) {
      if (!setequal(names(foldid), names(fit$blocks)) || anyDuplicated(names(foldid)))
        abort(call, "the names of 'foldid' must be the fit's blocks, each once")
      foldid <- foldid[names(fit$blocks)]
    }
    sizes <- lengths(foldid)
    if (any(sizes != fit$blocks))
      abort(call, "'foldid[[%d]]' has length %d, but the block has %d rows",
            which(sizes != fit$blocks)[1L], sizes[sizes != fit$blocks][1L],
            fit$blocks[sizes != fit$blocks][1L])
    foldid <- unlist(foldid, use.names = FALSE)
  }
  if (!is.numeric(foldid) || !is.null(dim(foldid)) || length(foldid) != n)
    abort(call, "'foldid' must be a numeric vector of length %d, one fold number per row", n)
  if (!all(is.finite(foldid)) || any(foldid != round(foldid)))
    abort(call, "'foldid' must hold whole numbers, without NA")
  foldid <- as.integer(foldid)
  if (!is.null(fit$order)) foldid[fit$order] else foldid
}

# The fold numbers back in the caller's form.
caller_foldid <- function(fit, folds) {
  if (!is.null(fit$order)) {
    out <- folds
    out[fit$order] <- folds
    return(out)
  }
  if (identical(fit$form, "list")) {
    out <- split_rows(fit_layout(fit), folds)
    names(out) <- names(fit$blocks)
    return(out)
  }
  folds
}

# The prediction error of every fold (one row per fold of labels, one
# column per lambda): each fold's fit without its rows, its fitted means (on
# the response scale) on its held-out rows and their error there
# (fold_error()). Each fold's error is made as soon as its fit is, on its
# own rows: no n x L matrix of all predictions is formed. Warnings of the
# fold fits are gathered into one. A block of a fold fit that stopped at
# the end of its path (binomial, Poisson) predicts from its last fit at the
# lambda values after it.
#
# With more than one thread allowed the folds run in forked processes
# (parallel::mclapply), as many as the threads, at most one per fold, where
# the library runs on one thread; else one after another. Forking wins even
# where a fold fit is large enough for the library to share it among its
# threads: the R side of every fold fit (taking its rows, the held-out
# predictions) runs in parallel too (bench/r_cv_parallel.R: 1.0 to 1.6
# times faster on 8 threads, from 100 blocks of 20 x 5 to 1000 of
# 500 x 20; docs/speed.md). A fit
# is the same bits on any number of threads and in a child, so both ways
# give the errors of the plain loop. options(blocklasso.cv.parallel = TRUE /
# FALSE) forces one way or the other.
fold_errors <- function(fit, folds, labels, w, type, call) {
  L <- length(fit$lambda)
  b <- fit_layout(fit)
  y <- fit$data$y
  family <- fit_family(fit)
  one_fold <- function(f) {
    held <- folds == f
    warned <- character()
    path <- withCallingHandlers(
      refit_path(fit, fit$lambda, rows = !held, call = call),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    rows_held <- which(held)
    eta <- held_out_predictions(b, fit$data$x, rows_held, last_fit_on(path, b$q))
    if (!is.null(fit$data$offset)) eta <- eta + fit$data$offset[rows_held]
    mu <- switch(family, gaussian = eta, binomial = stats::plogis(eta), poisson = exp(eta))
    list(error = fold_error(y[rows_held], mu, w[rows_held], family, type), warned = warned)
  }
  workers <- fold_workers(fit, folds, labels)
  parts <- if (workers > 1L) {
    out <- parallel::mclapply(labels, one_fold, mc.cores = workers)
    failed <- vapply(out, function(o) inherits(o, "try-error") || is.null(o), NA)
    if (any(failed)) {
      first <- out[[which(failed)[1L]]]
      abort(call, "a fold fit failed in its worker process: %s",
            if (is.null(first)) "the process ended" else conditionMessage(attr(first, "condition")))
    }
    out
  } else {
    lapply(labels, one_fold)
  }
  per_fold <- matrix(NA_real_, length(labels), L)
  warned <- character()
  for (i in seq_along(parts)) {
    per_fold[i, ] <- parts[[i]]$error
    warned <- c(warned, parts[[i]]$warned)
  }
  if (length(warned))
    warning(simpleWarning(sprintf("%d of the %d fold fits warned; the first: %s",
                                  length(warned), length(labels), warned[1L]), call))
  per_fold
}

# The linear predictors a0_k + x_i' b_k of rows (in block order) under the
# fits of path, one row per row, one column per lambda. Where the blocks
# hold few of the rows each, all rows at once, one column of the design at
# a time (an R loop over q); else block by block, a matrix product each (an
# R loop over the blocks). The choice follows the shapes alone. A sparse
# design's rows are taken at once, by the sparse product.
held_out_predictions <- function(b, x, rows, path) {
  k <- row_block(b)[rows]
  L <- ncol(path$beta)
  if (is_sparse(x)) {
    # The sparse design's rows, each meeting only its block's coefficients.
    eta <- as.matrix(x[rows, , drop = FALSE] %*% path$beta) + path$a0[k, , drop = FALSE]
    dimnames(eta) <- NULL
    return(eta)
  }
  # The sums in the order R's own arithmetic gives them for the shapes
  # (call_held_out in src/init.c): where the blocks hold few of the rows
  # each, a0 first and one column at a time, else the product first.
  with_rows <- length(unique(k))
  by_rows <- length(rows) / with_rows * b$q * L <= 1000
  .Call(C_call_held_out, x, b$n_vec, as.integer(rows), path$beta, path$a0, by_rows)
}

# Processes for the fold fits: one per allowed thread, at most one per
# fold, where processes fork; else 1 (the folds in turn, each fit on the
# library's threads).
fold_workers <- function(fit, folds, labels) {
  forced <- getOption("blocklasso.cv.parallel")
  if (.Platform$OS.type != "unix" || identical(forced, FALSE)) return(1L)
  most <- min(threads_policy()$n, length(labels))
  if (isTRUE(forced)) return(max(2L, most))
  if (most < 2L) 1L else most
}

# The path with the coefficients and intercepts of every block that stopped
# at the end of its path (fitted[k] < L) carried on from its last fit.
last_fit_on <- function(path, q) {
  L <- ncol(path$beta)
  for (k in which(path$fitted < L & path$fitted > 0L)) {
    later <- (path$fitted[k] + 1L):L
    cols <- (k - 1L) * q + seq_len(q)
    path$beta[cols, later] <- path$beta[cols, path$fitted[k]]
    path$a0[k, later] <- path$a0[k, path$fitted[k]]
  }
  path
}

# The loss of every row (n x L) under the fitted means mu, as cv.glmnet
# forms it: squared and absolute errors; the deviance of the family (the
# binomial's with the probabilities kept within [1e-5, 1 - 1e-5]); the
# binomial's misclassification, and its mse and mae over both classes
# (twice those of the probability of the second class), as cv.glmnet
# reckons them.
row_losses <- function(y, mu, family, type) {
  if (family == "binomial") {
    p <- pmin(pmax(mu, 1e-5), 1 - 1e-5)
    return(switch(type,
                  deviance = -2 * (y * log(p) + (1 - y) * log(1 - p)),
                  class = y * (mu <= 0.5) + (1 - y) * (mu > 0.5),
                  mse = 2 * (y - mu)^2,
                  mae = 2 * abs(y - mu)))
  }
  switch(type,
         deviance = if (family == "poisson") 2 * (ifelse(y > 0, y * log(y), 0) - y * log(mu) -
                                                 (y - mu))
                    else (y - mu)^2,
         mse = (y - mu)^2,
         mae = abs(y - mu))
}

# The area under the ROC curve of probabilities p for the 0/1 (or
# proportion) responses y with weights w: the weighted share of (success,
# failure) pairs ordered rightly, ties counting one half. NA without both.
weighted_auc <- function(y, p, w) {
  pos <- w * y
  neg <- w * (1 - y)
  if (!(sum(pos) > 0 && sum(neg) > 0)) return(NA_real_)
  o <- order(p)
  p <- p[o]; pos <- pos[o]; neg <- neg[o]
  # For each distinct value: the failures' weight below it, and half of
  # that at it.
  tie <- match(p, unique(p))
  neg_at <- rowsum(neg, tie, reorder = FALSE)[, 1L]
  below <- cumsum(neg_at) - neg_at
  sum(pos * (below[tie] + 0.5 * neg_at[tie])) / (sum(pos) * sum(neg))
}

# The prediction error of one fold at every lambda: the weighted mean loss
# of its held-out rows (responses y, weights w, fitted means mu: one row per
# row, one column per lambda), or their AUC for "auc".
fold_error <- function(y, mu, w, family = "gaussian", type = "mse") {
  if (type == "auc")
    return(apply(mu, 2L, function(p) weighted_auc(y, p, w)))
  colSums(row_losses(y, mu, family, type) * w, na.rm = TRUE) / sum(w)
}

# Mean and standard error of the prediction error, as glmnet forms them
# from the error of every fold (per_fold: one row per fold, one column per
# lambda) and the folds' total weights: the folds' errors' mean weighted by
# their weights, and the weighted spread of the fold errors divided by
# (folds - 1).
cv_summary <- function(per_fold, fold_weight) {
  if (!anyNA(per_fold)) {
    cvm <- colSums(per_fold * fold_weight) / sum(fold_weight)
    spread <- colSums(sweep(per_fold, 2L, cvm)^2 * fold_weight) / sum(fold_weight)
  } else {
    # A fold without both classes has no AUC: the other folds count.
    fw <- matrix(fold_weight, nrow(per_fold), ncol(per_fold))
    fw[is.na(per_fold)] <- 0
    per_fold[is.na(per_fold)] <- 0
    cvm <- colSums(per_fold * fw) / colSums(fw)
    spread <- colSums(sweep(per_fold, 2L, cvm)^2 * fw) / colSums(fw)
  }
  list(cvm = cvm, cvsd = sqrt(spread / (nrow(per_fold) - 1L)))
}

# lambda.min: the largest lambda with the least mean error; lambda.1se: the
# largest lambda whose mean error is within one standard error of that.
choose_lambda <- function(lambda, cvm, cvsd) {
  least <- min(cvm, na.rm = TRUE)
  lambda.min <- max(lambda[which(cvm <= least)])
  index.min <- match(lambda.min, lambda)
  bound <- cvm[index.min] + cvsd[index.min]
  lambda.1se <- max(lambda[which(cvm <= bound)])
  list(lambda.min = lambda.min, lambda.1se = lambda.1se,
       index.min = index.min, index.1se = match(lambda.1se, lambda))
}

# ---------------------------------------------------------------------------
# Methods.

print.cv_block_lasso <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  no_more_arguments(list(...), sys.call())
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  folds <- length(unique(unlist(x$foldid)))
  cat(sprintf("Measure: %s, %d folds drawn within the blocks\n\n", x$name, folds))
  i <- x$index[, 1L]
  table <- data.frame(Lambda = signif(x$lambda[i], digits), Index = i,
                      Measure = signif(x$cvm[i], digits), SE = signif(x$cvsd[i], digits),
                      Nonzero = x$nzero[i], row.names = c("min", "1se"))
  print(table)
  invisible(x)
}

plot.cv_block_lasso <- function(x, sign.lambda = 1, ...) {
  here <- sys.call()
  if (!identical(sign.lambda, 1) && !identical(sign.lambda, -1))
    abort(here, "'sign.lambda' must be 1 or -1")
  keep <- x$lambda > 0
  if (!any(keep)) abort(here, "no positive lambda to plot on a log scale")
  at <- sign.lambda * log(x$lambda[keep])
  up <- x$cvup[keep]
  lo <- x$cvlo[keep]
  # The caller's graphical parameters go to plot() as they are, the defaults
  # fill in the rest; col, pch and cex draw the points of the mean error,
  # and main is written above the axis of non-zero counts.
  given <- list(...)
  if (length(given) && (is.null(names(given)) || any(names(given) == "")))
    abort(here, "the graphical parameters in '...' must be named (ylim =, xlab =, ...)")
  for_points <- c("col", "pch", "cex", "main")
  defaults <- list(ylim = range(up, lo, na.rm = TRUE), ylab = unname(x$name),
                   xlab = if (sign.lambda > 0) "Log Lambda" else "-Log Lambda")
  style <- c(given[!(names(given) %in% for_points)],
             defaults[setdiff(names(defaults), names(given))])
  do.call(graphics::plot, c(list(at, x$cvm[keep], type = "n"), style))
  width <- 0.01 * max(diff(range(at)), 1e-8)
  graphics::segments(at, lo, at, up, col = "darkgrey")
  graphics::segments(at - width, up, at + width, up, col = "darkgrey")
  graphics::segments(at - width, lo, at + width, lo, col = "darkgrey")
  point <- function(what, default) if (is.null(given[[what]])) default else given[[what]]
  graphics::points(at, x$cvm[keep], pch = point("pch", 20), col = point("col", "red"),
                   cex = point("cex", 1))
  chosen <- c(x$lambda.min, x$lambda.1se)
  chosen <- chosen[chosen > 0]
  if (length(chosen)) graphics::abline(v = sign.lambda * log(chosen), lty = 3)
  df_axis(at, x$nzero[keep])
  if (!is.null(given[["main"]])) graphics::title(main = given[["main"]], line = 2.5)
  invisible(x)
}

# s as a lambda value: "lambda.1se", "lambda.min" or numbers.
cv_s <- function(object, s, call) {
  if (is.character(s)) {
    s <- check_choice(s, c("lambda.1se", "lambda.min"), "s", call)
    return(object[[s]])
  }
  s
}

coef.cv_block_lasso <- function(object, s = c("lambda.1se", "lambda.min"), ...) {
  here <- sys.call()
  s <- if (missing(s)) object$lambda.1se else cv_s(object, s, here)
  coef(object$block_lasso.fit, s = s, ...)
}

predict.cv_block_lasso <- function(object, newx, s = c("lambda.1se", "lambda.min"), ...) {
  here <- sys.call()
  s <- if (missing(s)) object$lambda.1se else cv_s(object, s, here)
  if (missing(newx)) predict(object$block_lasso.fit, s = s, ...)
  else predict(object$block_lasso.fit, newx, s = s, ...)
}

# ---------------------------------------------------------------------------
# Refitting a fit's model on (some of) its own rows at other lambda values,
# through the fitting core: the intercepts (K x L) and coefficients (p x L).
# rows is a logical vector over the rows in block order, NULL for all of
# them (the full fit's bits at the full fit's lambda values). On some of
# the rows every block keeps the full fit's penalty per observation: block
# k's m_k rows of its n_k are fitted at lambda m_k / n_k, through its
# penalty weights times m_k / n_k (a block without rows left keeps its
# weights: it is fitted to 0 either way).
refit_path <- function(object, lambda, rows = NULL, call) {
  d <- fit_design(object, rows)
  scale <- NULL
  if (!is.null(rows)) {
    full <- as.double(object$blocks)
    scale <- ifelse(d$n_vec > 0, d$n_vec / full, 1)
  }
  s <- fit_settings(object, lambda)
  # The refits' coefficients alone are used: no deviances.
  s$deviances <- FALSE
  path <- fit_path(d, s, local_engine(), penalty_scale = scale)
  warn_if_short(path, s, call)
  list(a0 = path$a0, beta = path$beta, fitted = path$fitted)
}
