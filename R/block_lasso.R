# block_lasso(): the weighted lasso fitted jointly over blocks of
# observations, each block with its own coefficients (and intercept), all
# blocks sharing one penalty level. The user's documentation is
# man/block_lasso.Rd; the forms of input are turned into one packed design
# in input.R, and native.R is the only code that reaches the library.
block_lasso <- function(x, y, group, blocks, lambda, penalty.factor, intercept = TRUE,
                        standardize = TRUE, nlambda = 100, lambda.min.ratio, thresh = 1e-7,
                        maxit = 1e5, solver = c("certified", "classic"), weights, offset,
                        trace.it = FALSE, ..., exclude, data, threads = NULL) {
  call <- match.call()
  here <- sys.call()
  dots <- match.call(expand.dots = FALSE)$...
  if (length(dots)) {
    shown <- if (is.null(names(dots))) rep("", length(dots)) else names(dots)
    shown[shown == ""] <- vapply(dots[shown == ""], function(e) deparse(e)[1L], "")
    abort(here, "unknown argument%s: %s", plural(length(dots)), paste(shown, collapse = ", "))
  }
  intercept <- check_flag(intercept, "intercept", here)
  standardize <- check_flag(standardize, "standardize", here)
  trace.it <- check_trace(trace.it, here)
  solver <- if (missing(solver)) "certified" else check_solver(solver, here)
  thresh <- check_positive(thresh, "thresh", here)
  maxit <- check_count(maxit, "maxit", here)
  nlambda <- check_count(nlambda, "nlambda", here)
  # The library's threads for this fit only, the setting before restored on
  # the way out (also after an error or an interrupt).
  if (!is.null(threads)) {
    threads <- check_count(threads, "threads", here)
    previous <- use_threads(threads)
    on.exit(set_threads(previous), add = TRUE)
  }

  if (!missing(data)) y <- formula_data(x, if (!missing(y)) y, data, here)
  d <- prepare_input(x, if (!missing(y)) y, if (!missing(group)) group,
                     if (!missing(blocks)) blocks, if (!missing(weights)) weights,
                     if (!missing(offset)) offset, here)
  d <- with_penalties(d, if (!missing(penalty.factor)) penalty.factor,
                      if (!missing(exclude)) exclude, here)
  pf <- d$pf

  # With observation weights the centring, scaling and weighting happen
  # here and the library fits the transformed rows as they are.
  work <- working_data(d, intercept, standardize)
  if (missing(lambda)) {
    ratio <- if (missing(lambda.min.ratio)) {
      if (all(d$n_vec >= d$q)) 1e-4 else 1e-2
    } else {
      check_ratio(lambda.min.ratio, here)
    }
    lambda_max <- native_lambda_max(work$x, work$y, d$n_vec, d$p, pf, work$intercept,
                                    work$standardize)
    lambda <- default_lambda(lambda_max, nlambda, ratio)
  } else {
    lambda <- check_lambda(lambda, here)
  }
  L <- length(lambda)

  labels <- paste0("s", seq_len(L) - 1L)
  res <- native_path(work$x, work$y, d$n_vec, d$p, pf, lambda, work$intercept,
                     work$standardize, rule = if (solver == "certified") 1L else 0L,
                     thresh = thresh, maxit = maxit,
                     chunk = chunk_size(d$n_vec, d$q, L, classic = solver == "classic"),
                     progress = trace.it, names = list(d$coef_names, d$block_names, labels))
  if (!is.null(work$sd)) res <- to_original_scale(res, work, d)
  beta <- res$beta
  a0 <- res$a0
  dev <- deviances(d, beta, a0, intercept)
  optimality <- res$optimality
  sweeps <- res$sweeps
  used <- fit_threads(d$n_vec, d$q, L, classic = solver == "classic", given = threads)

  fit <- structure(list(
    a0 = a0,
    beta = beta,
    lambda = lambda,
    df = dev$df,
    dev.ratio = dev$ratio,
    nulldev = dev$null,
    blocks = stats::setNames(d$n_vec, d$block_names),
    coef.block = rep(seq_len(d$K), each = d$q),
    penalty.factor = stats::setNames(d$penalty.factor, d$coef_names),
    intercept = intercept,
    standardize = standardize,
    solver = solver,
    thresh = thresh,
    maxit = maxit,
    optimality = optimality,
    sweeps = sweeps,
    threads = used,
    form = d$form,
    group = d$group,
    order = d$order,
    data = list(x = d$x, y = d$y, weights = d$weights, offset = d$offset,
                colnames = d$colnames, terms = d$terms, xlevels = d$xlevels,
                contrasts = d$contrasts, row_names = d$row_names),
    call = call
  ), class = "block_lasso")
  warn_if_short(fit, here)
  fit
}

plural <- function(n) if (n == 1L) "" else "s"

# ---------------------------------------------------------------------------
# Arguments other than the data.

check_flag <- function(v, what, call) {
  if (!is.logical(v) || length(v) != 1L || is.na(v))
    abort(call, "'%s' must be TRUE or FALSE", what)
  v
}

check_solver <- function(v, call) {
  choices <- c("certified", "classic")
  if (identical(v, choices)) return("certified")
  if (!is.character(v) || length(v) != 1L || !(v %in% choices))
    abort(call, "'solver' must be \"certified\" or \"classic\"")
  v
}

check_number <- function(v, what, call) {
  if (!(is.double(v) || is.integer(v)) || length(v) != 1L || !is.finite(v))
    abort(call, "'%s' must be one finite number", what)
  as.double(v)
}

check_positive <- function(v, what, call) {
  v <- check_number(v, what, call)
  if (v <= 0) abort(call, "'%s' must be positive", what)
  v
}

check_count <- function(v, what, call) {
  v <- check_number(v, what, call)
  if (v < 1 || v != round(v) || v > .Machine$integer.max)
    abort(call, "'%s' must be a whole number, at least 1", what)
  as.integer(v)
}

check_ratio <- function(v, call) {
  v <- check_number(v, "lambda.min.ratio", call)
  if (v <= 0 || v >= 1) abort(call, "'lambda.min.ratio' must lie strictly between 0 and 1")
  v
}

# One weight per coefficient (p of them), or one per column (q), the same
# for every block.
check_penalty <- function(w, d, call) {
  if (!(is.double(w) || is.integer(w)) || !is.null(dim(w)))
    abort(call, "'penalty.factor' must be a numeric vector")
  if (length(w) != d$p && length(w) != d$q)
    abort(call, "'penalty.factor' has length %d, but there are %d coefficients (%d per block)",
          length(w), d$p, d$q)
  if (!all_finite(w)) abort(call, "'penalty.factor' must not contain NA, NaN or infinite values")
  if (any(w < 0)) abort(call, "'penalty.factor' must not be negative")
  rep_len(as.double(w), d$p)
}

check_lambda <- function(lambda, call) {
  if (!(is.double(lambda) || is.integer(lambda)) || length(lambda) == 0L)
    abort(call, "'lambda' must be a non-empty numeric vector")
  if (!all_finite(lambda)) abort(call, "'lambda' must not contain NA, NaN or infinite values")
  if (any(lambda < 0)) abort(call, "'lambda' must not be negative")
  if (any(diff(lambda) > 0)) abort(call, "'lambda' must be decreasing")
  as.double(lambda)
}

# nlambda values from lambda_max down to ratio * lambda_max, evenly spaced
# on a log scale. With nothing to penalise (every weight 0, or a response
# with no part along any penalised column) every lambda gives the same fit:
# the one value 0.
default_lambda <- function(lambda_max, nlambda, ratio) {
  if (!(lambda_max > 0)) return(0)
  if (nlambda == 1L) return(lambda_max)
  out <- lambda_max * ratio^((seq_len(nlambda) - 1) / (nlambda - 1))
  out[1L] <- lambda_max
  out
}

# ---------------------------------------------------------------------------
# Observation weights, handled around the library. The weights are scaled
# to add up to n, as glmnet does. In each block the columns are centred on
# their weighted means (intercept) and divided by their weighted standard
# deviations around those means, with the block's sum of weights as divisor
# (standardize), and every row is multiplied by the square root of its
# weight: least squares on the transformed rows is weighted least squares on
# the original ones, and the library fits them with no intercept and no
# scaling of its own. to_original_scale() maps the fit back.
#
# Without weights the library does the centring and scaling itself, and the
# offset is subtracted from y either way.

working_data <- function(d, intercept, standardize) {
  y <- if (is.null(d$offset)) d$y else d$y - d$offset
  if (is.null(d$weights))
    return(list(x = d$x, y = y, intercept = intercept, standardize = standardize))
  w <- d$weights * (d$n / sum(d$weights))
  x <- double(length(d$x))
  yt <- double(d$n)
  xbar <- sd <- matrix(0, d$q, d$K)
  ybar <- double(d$K)
  at <- 0
  for (k in seq_len(d$K)) {
    rows <- block_rows(d, k)
    if (!length(rows)) next
    X <- block_matrix(d, k)
    wk <- w[rows]
    s <- sum(wk)
    mean_w <- if (s > 0) drop(crossprod(wk, X)) / s else double(d$q)
    centre <- if (intercept) mean_w else double(d$q)
    ybar[k] <- if (intercept && s > 0) sum(wk * y[rows]) / s else 0
    Xc <- sweep(X, 2L, centre)
    scale <- if (standardize && s > 0) {
      sqrt(drop(crossprod(wk, sweep(X, 2L, mean_w)^2)) / s)
    } else {
      rep(1, d$q)
    }
    # A column constant over the rows that count carries nothing but the
    # intercept (or nothing at all when standardising): it is set to zero,
    # and so is its coefficient.
    live <- wk > 0
    constant <- apply(X[live, , drop = FALSE], 2L, function(v) all(v == v[1L]))
    dead <- (standardize | intercept) & constant | scale == 0
    Z <- sqrt(wk) * sweep(Xc, 2L, ifelse(dead, 1, scale), "/")
    Z[, dead] <- 0
    scale[dead] <- 0
    size <- length(Z)
    x[at + seq_len(size)] <- Z
    at <- at + size
    yt[rows] <- sqrt(wk) * (y[rows] - ybar[k])
    xbar[, k] <- centre
    sd[, k] <- scale
  }
  list(x = x, y = yt, intercept = FALSE, standardize = FALSE, xbar = xbar, sd = sd,
       ybar = ybar, w = w)
}

to_original_scale <- function(res, work, d) {
  sd <- as.vector(work$sd)
  scale <- ifelse(sd > 0, 1 / sd, 0)
  res$beta <- res$beta * scale
  for (k in seq_len(d$K)) {
    cols <- block_cols(d, k)
    res$a0[k, ] <- work$ybar[k] - drop(crossprod(work$xbar[, k], res$beta[cols, , drop = FALSE]))
  }
  res
}

# ---------------------------------------------------------------------------

# The residual sums of squares of every fit and the null deviance, over all
# rows, weighted by the observation weights when given: the null model is
# each block's (weighted) mean with an intercept, 0 without. The residuals
# are formed in native code (native_deviances()), in time the rows times
# the non-zero coefficients.
deviances <- function(d, beta, a0, intercept) {
  y <- if (is.null(d$offset)) d$y else d$y - d$offset
  w <- if (is.null(d$weights)) NULL else d$weights * (d$n / sum(d$weights))
  out <- native_deviances(d$x, y, w, d$n_vec, beta, a0, intercept)
  null <- out$null
  list(null = null, ratio = if (null > 0) 1 - out$rss / null else rep(0, length(out$rss)),
       df = out$df)
}

# Warns, naming the lambda values and blocks, when a fit is not known to be
# optimal: under the certified rule a block that used up maxit sweeps before
# its gap reached thresh; under the classic rule a block whose gap is above
# 1e-3, where the joint stopping rule ended the sweeps early.
warn_if_short <- function(fit, call) {
  gap <- fit$optimality
  limit <- if (fit$solver == "certified") fit$thresh else classic_tolerance
  # Every fit within the limit (the common case) is settled without a
  # logical matrix the size of the gaps.
  largest <- if (length(gap)) max(gap) else 0
  if (!is.na(largest) && largest <= limit) return(invisible())
  bad <- is.nan(gap) | gap > limit
  if (!any(bad)) return(invisible())
  rows <- which(rowSums(bad) > 0)
  blocks <- colnames(gap)
  shown <- rows[seq_len(min(4L, length(rows)))]
  where <- vapply(shown, function(i)
    sprintf("%s (%s)", format(signif(fit$lambda[i], 4)),
            paste(blocks[bad[i, ]], collapse = ", ")), "")
  more <- if (length(rows) > length(shown))
    sprintf(" and %d more lambda values", length(rows) - length(shown)) else ""
  msg <- if (fit$solver == "certified") {
    sprintf(paste0(
      "the fit reached maxit = %d sweeps before its relative duality gap came down to ",
      "thresh = %g at lambda = %s%s: raise 'maxit' or 'thresh'. ",
      "fit$optimality holds the gap of every fit and block."),
      fit$maxit, fit$thresh, paste(where, collapse = "; "), more)
  } else {
    sprintf(paste0(
      "the classic rule stops short of the optimum (relative duality gap above %g) ",
      "at lambda = %s%s. solver = \"certified\" fits every block to a certified gap. ",
      "fit$optimality holds the gap of every fit and block."),
      classic_tolerance, paste(where, collapse = "; "), more)
  }
  if (any(is.nan(gap)))
    msg <- paste(msg, "Some coefficients are not finite (NaN gap): check the scale of the data.")
  warning(simpleWarning(msg, call))
}

# A classic fit whose relative duality gap exceeds this is reported.
classic_tolerance <- 1e-3
