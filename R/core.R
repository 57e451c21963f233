# The one fitting core of the package. block_lasso(), block_lasso_mpi() and
# the refits of cv_block_lasso() and predict(exact = TRUE) all fit through
# it:
#
#   check_settings()  the settings other than the data, checked once for
#                     every caller;
#   fit_path()        a prepared design (input.R) and its settings to the
#                     path: the weighting and standardisation around the
#                     library, the default lambda sequence, the native path,
#                     the coefficients back on the original scale;
#   new_fit()         a path to the "block_lasso" object: deviances, names,
#                     the data the methods need.
#
# What differs between the callers is the engine: the library in this
# process (local_engine() below), or the MPI library over the processes of
# a communicator (mpi_engine() in mpi.R). An engine is a list of
#   every(v)                     TRUE when v is TRUE for every block of
#                                every process
#   lambda_max(work, d, pf)      the largest lambda of the default path
#   path_made(work, d, pf, nlambda, ratio, s, progress)
#                                (optional) the default path and its fits
#                                in one native call, as path() gives them
#                                plus lambda; NULL where it cannot
#   path(work, d, pf, lambda, s, progress)
#                                the native path: beta, a0, optimality,
#                                sweeps, named (and what the library
#                                reports of it: form, threads)
#   threads(d, res, s)           what fit$threads reports of the path res
#                                (NULL: nothing)
#   sparse                       TRUE when the engine takes a sparse design
#                                as it is (else it is given the packed one)
#   blocks                       TRUE when the engine takes the blocks one
#                                by one (the list form's matrices) as they
#                                are (else it is given the packed design)
#   rows                         TRUE when the engine's path takes some rows
#                                of a dense design as they are (d$select,
#                                fit_design(); else it is given their copy)

local_engine <- function() {
  list(
    sparse = TRUE,
    blocks = TRUE,
    rows = TRUE,
    every = function(v) all(v),
    lambda_max = function(work, d, pf) {
      if (work$family != "gaussian") return(glm_lambda_max(work, d, pf))
      native_lambda_max(work$x, work$y, d$n_vec, d$p, pf, work$intercept, work$standardize)
    },
    # (The lasso only: the path the library makes starts at the lasso's
    # lambda_max, every family's.)
    path_made = function(work, d, pf, nlambda, ratio, s, progress) {
      classic <- s$solver == "classic"
      plan <- if (is.null(getOption("blocklasso.chunk")))
        native_path_plan(work$x, work$y, d$n_vec, d$p, pf, work$intercept, work$standardize,
                         if (classic) 0L else 1L)
      # A path fitted in chunks needs its values before the first one.
      entries <- sparse_entries(work$x, length(d$n_vec), d$q)
      if (progress || chunk_size(d$n_vec, d$q, nlambda, plan$form, classic = classic,
                                 entries = entries, threads = plan$threads[1L]) < nlambda)
        return(NULL)
      res <- native_path(work$x, work$y, d$n_vec, d$p, pf, double(nlambda), work$intercept,
                         work$standardize, rule = if (classic) 0L else 1L, thresh = s$thresh,
                         maxit = s$maxit, chunk = nlambda, names = path_names(d, nlambda),
                         ratio = ratio, family = family_code(work$family),
                         obs_w = work$obs_w, offset = work$offset, checked = work$checked)
      # Nothing to penalise: every value 0, one fit (as default_lambda).
      if (!(res$lambda[1L] > 0)) {
        res[c("beta", "a0", "dev")] <-
          lapply(res[c("beta", "a0", "dev")], function(m) m[, 1L, drop = FALSE])
        res[c("optimality", "sweeps")] <-
          lapply(res[c("optimality", "sweeps")], function(m) m[1L, , drop = FALSE])
        res$fitted <- pmin(res$fitted, 1L)
        res$lambda <- 0
      }
      res
    },
    path = function(work, d, pf, lambda, s, progress) {
      classic <- s$solver == "classic"
      rule <- if (classic) 0L else 1L
      # The chunks of the path are cut by the forms the library will fit
      # the blocks in, asked of it before the fit.
      plan <- if (is.null(getOption("blocklasso.chunk")))
        native_path_plan(work$x, work$y, d$n_vec, d$p, pf, work$intercept, work$standardize,
                         rule, rows = work$rows)
      native_path(work$x, work$y, d$n_vec, d$p, pf, lambda, work$intercept, work$standardize,
                  rule = rule, thresh = s$thresh, maxit = s$maxit,
                  chunk = chunk_size(d$n_vec, d$q, length(lambda), plan$form, classic = classic,
                                     entries = sparse_entries(work$x, length(d$n_vec), d$q),
                                     threads = plan$threads[1L]),
                  progress = progress, names = path_names(d, length(lambda)),
                  alpha = s$alpha, family = family_code(work$family), obs_w = work$obs_w,
                  offset = work$offset, deviances = !isFALSE(s$deviances), rows = work$rows,
                  checked = work$checked)
    },
    threads = function(d, res, s)
      fit_threads(res$threads, given = s$threads, work = sum(as.double(d$n_vec)) * d$q,
                  columns = d$q)
  )
}

# The names of the native path's outputs: coefficients, blocks, fits.
path_names <- function(d, L) list(d$coef_names, d$block_names, paste0("s", seq_len(L) - 1L))

# The library's code of each family.
family_code <- function(family) match(family, families) - 1L

families <- c("gaussian", "binomial", "poisson")

# ---------------------------------------------------------------------------
# Settings. Every argument is the caller's value or NULL where the caller
# left it out. The result: intercept, standardize, solver, thresh, maxit,
# nlambda, lambda.min.ratio (NULL: the default), lambda (NULL: the default
# path), penalty.factor and pf (one per coefficient of d: the weights as the
# fit reports them, Inf for an excluded coefficient, and as the library is
# given them), threads (the fit's own count, or NULL), family and alpha.
#
# The penalty weights and exclusions come with d: with_penalties() (input.R)
# checks them and zeroes the excluded columns of the design, before the
# settings are checked (every caller's d has been through it).

check_settings <- function(d, call, intercept = TRUE, standardize = TRUE, nlambda = 100,
                           lambda = NULL, lambda.min.ratio = NULL, thresh = 1e-7,
                           maxit = 1e5, solver = NULL, threads = NULL, family = "gaussian",
                           alpha = 1) {
  family <- check_family(family, call)
  alpha <- check_alpha(alpha, call)
  solver <- if (is.null(solver)) "certified" else check_solver(solver, call)
  if (solver == "classic" && alpha < 1)
    abort(call, "the elastic net (alpha < 1) needs solver = \"certified\"")
  if (solver == "classic" && family != "gaussian")
    abort(call, "family = \"%s\" needs solver = \"certified\"", family)
  list(
    family = family,
    alpha = alpha,
    intercept = check_flag(intercept, "intercept", call),
    standardize = check_flag(standardize, "standardize", call),
    solver = solver,
    thresh = check_positive(thresh, "thresh", call),
    maxit = check_count(maxit, "maxit", call),
    nlambda = check_count(nlambda, "nlambda", call),
    lambda.min.ratio = if (!is.null(lambda.min.ratio)) check_ratio(lambda.min.ratio, call),
    lambda = if (!is.null(lambda)) check_lambda(lambda, call),
    penalty.factor = d$penalty.factor,
    pf = d$pf,
    threads = threads
  )
}

# The settings a fit was made with, at other lambda values. Its own data
# (fit$data) already have the excluded columns zeroed; the library is given
# the weight 1 for them, as with_penalties() gave it.
fit_settings <- function(fit, lambda) {
  reported <- unname(fit$penalty.factor)
  list(family = fit_family(fit), alpha = fit_alpha(fit), intercept = fit$intercept, standardize = fit$standardize, solver = fit$solver,
       thresh = fit$thresh, maxit = fit$maxit, nlambda = length(lambda),
       lambda.min.ratio = NULL, lambda = lambda, penalty.factor = reported,
       pf = replace(reported, reported == Inf, 1), threads = NULL)
}

# A fit's family and alpha (fits of earlier versions have neither: least
# squares, the lasso).
fit_family <- function(fit) if (is.null(fit$family)) "gaussian" else fit$family
fit_alpha <- function(fit) if (is.null(fit$alpha)) 1 else fit$alpha

# ---------------------------------------------------------------------------
# The path.

# The fits of design d under settings s: list(lambda, beta, a0, optimality,
# sweeps, threads, weights), beta and a0 on the original scale, weights the
# observation weights as the fit used them (NULL without weights).
# penalty_scale, if given, multiplies block k's penalty weights by
# penalty_scale[k] (the refits of cross-validation).
fit_path <- function(d, s, engine, progress = FALSE, penalty_scale = NULL) {
  if (is_sparse(d$x) && !fits_sparse(d, s, engine))
    d$x <- packed_from_sparse(d$x, d$n_vec, d$q)
  # Some rows of a dense design are handed over as they are where only the
  # native path reads them: not for weighted least squares (its working
  # data are made first) nor for a path whose lambda values are to be made.
  if (!is.null(d$select) && (!isTRUE(engine$rows) || is.null(s$lambda) ||
                             !is.null(d$weights) && s$family == "gaussian"))
    d <- selected_copy(d)
  if (is_block_list(d$x) && !isTRUE(engine$blocks))
    d$x <- packed_from_blocks(d$x, d$n_vec, d$q)
  work <- working_data(d, s$intercept, s$standardize, s$family)
  pf <- s$pf
  lambda <- s$lambda
  res <- NULL
  if (is.null(lambda)) {
    ratio <- s$lambda.min.ratio
    # As glmnet: 1e-4 when every block (of every process) has at least as
    # many rows as coefficients, else 1e-2.
    if (is.null(ratio)) ratio <- if (engine$every(d$n_vec >= d$q)) 1e-4 else 1e-2
    # The path and its fits in one native call where the engine can.
    if (is.null(penalty_scale) && !is.null(engine$path_made) && s$alpha == 1)
      res <- engine$path_made(work, d, pf, s$nlambda, ratio, s, progress)
    lambda <- if (!is.null(res)) res$lambda else
      default_lambda(engine$lambda_max(work, d, pf) / s$alpha, s$nlambda, ratio)
  }
  if (!is.null(penalty_scale)) pf <- pf * rep(penalty_scale, each = d$q)
  if (is.null(res)) res <- engine$path(work, d, pf, lambda, s, progress)
  if (!is.null(work$sd)) res <- to_original_scale(res, work, d)
  res <- after_stop(res, length(lambda))
  list(lambda = lambda, beta = res$beta, a0 = res$a0, optimality = res$optimality,
       sweeps = res$sweeps, threads = engine$threads(d, res, s), weights = work$w,
       dev = res$dev, null_dev = res$null_dev, fitted = res$fitted)
}

# A block that stopped at the end of its path (fitted[k] < L: its deviance
# ratio passed 0.999) has NaN coefficients, intercept and gap from there on;
# here they are NA, as R marks a value that is not there.
after_stop <- function(res, L) {
  fitted <- res$fitted
  if (is.null(fitted) || all(fitted >= L)) return(res)
  q <- nrow(res$beta) %/% nrow(res$a0)
  for (k in which(fitted < L)) {
    later <- (fitted[k] + 1L):L
    res$beta[(k - 1L) * q + seq_len(q), later] <- NA_real_
    res$a0[k, later] <- NA_real_
    res$optimality[later, k] <- NA_real_
  }
  res
}

# Whether the library fits the sparse design d as it is: least squares under
# (the binomial and Poisson families are fitted from a packed design)
# the certified rule without observation weights, in this process, on blocks
# of any width (wider than the Gram form takes, a block is fitted in
# residual form over its stored entries). Any other fit is made from the packed design, made dense here for the library
# alone (the fit keeps the sparse one). Observation weights are folded into
# the design, centred on the weighted means and scaled by sqrt(w) row by row
# (working_data()), which would fill it in anyway.
fits_sparse <- function(d, s, engine) {
  isTRUE(engine$sparse) && is.null(d$weights) && s$solver == "certified" &&
    s$family == "gaussian"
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

# The largest lambda of a binomial or Poisson path: the smallest lambda at
# which every penalised coefficient of every block is 0 (alpha is applied by
# the caller). It is the library's, from the path it makes (of one lambda:
# lambda_max itself, where every block's fit is its model without the
# penalised columns), as a path made in one call starts: a path cut into
# chunks, or spread over processes (each its own blocks', the largest of
# all), starts there too, to the bit.
glm_lambda_max <- function(work, d, pf) {
  if (!length(d$n_vec) || d$p == 0L) return(0)
  native_path(work$x, work$y, d$n_vec, d$p, pf, double(1), work$intercept, work$standardize,
              rule = 1L, thresh = 1e-7, maxit = 100000L, chunk = 1L,
              names = path_names(d, 1L), ratio = 0.5, family = family_code(work$family),
              obs_w = work$obs_w, offset = work$offset, deviances = FALSE,
              checked = work$checked)$lambda[1L]
}

# ---------------------------------------------------------------------------
# Observation weights, handled around the library. Each block's weights are
# scaled to add up to its rows, n_k: a block's fit depends on its own
# weights only up to their scale, so that the blocks share lambda and
# nothing else (a block whose weights are all 0 keeps them). In each block
# the columns are centred on their weighted means (intercept) and divided
# by their weighted standard deviations around those means, with the
# block's sum of weights as divisor (standardize), and every row is
# multiplied by the square root of its weight: least squares on the
# transformed rows is weighted least squares on the original ones, and the
# library fits them with no intercept and no scaling of its own.
# to_original_scale() maps the fit back.
#
# Without weights the library does the centring and scaling itself, and the
# offset is subtracted from y either way.

# The weights w (over all rows, block order) scaled within each block of
# layout b.
block_weights <- function(w, b) {
  if (is.null(w)) return(NULL)
  k <- row_block(b)
  total <- double(b$K)
  sums <- rowsum(w, k, reorder = TRUE)
  total[as.integer(rownames(sums))] <- sums
  scale <- ifelse(total > 0, b$n_vec / total, 0)
  w * scale[k]
}

#
# The binomial and Poisson families go to the library as they are: the
# data, the weights (scaled within each block) as observation weights and
# the offset in the linear predictor; the library centres and scales.
#
# checked: TRUE where x is the design prepare_input() made (or a copy of
# some of its rows), every entry of which it found finite, so that the
# library need not read it to check it again; not the weighted design made
# here, whose entries may have overflowed.
working_data <- function(d, intercept, standardize, family = "gaussian") {
  if (family != "gaussian")
    return(list(x = d$x, y = d$y, intercept = intercept, standardize = standardize,
                obs_w = block_weights(d$weights, d$layout), offset = d$offset,
                w = block_weights(d$weights, d$layout), family = family,
                rows = select_rows(d$select), checked = TRUE))
  y <- if (is.null(d$offset)) d$y else d$y - d$offset
  if (is.null(d$weights))
    return(list(x = d$x, y = y, intercept = intercept, standardize = standardize,
                family = family, rows = select_rows(d$select), checked = TRUE))
  w <- block_weights(d$weights, d$layout)
  # One native pass over the design (call_weighted_data in src/init.c).
  z <- .Call(C_call_weighted_data, d$x, y, w, d$n_vec, d$q, intercept, standardize)
  list(x = z$x, y = z$y, intercept = FALSE, standardize = FALSE, xbar = z$xbar, sd = z$sd,
       ybar = z$ybar, w = w, family = family)
}

to_original_scale <- function(res, work, d) {
  sd <- as.vector(work$sd)
  scale <- ifelse(sd > 0, 1 / sd, 0)
  res$beta <- res$beta * scale
  for (k in seq_len(d$K)) {
    cols <- block_cols(d$layout, k)
    res$a0[k, ] <- work$ybar[k] - drop(crossprod(work$xbar[, k], res$beta[cols, , drop = FALSE]))
  }
  res
}

# ---------------------------------------------------------------------------
# The fit object.

# The "block_lasso" object of the path of design d under settings s; extra
# (a named list) goes in before the call.
new_fit <- function(d, s, path, call, extra = list()) {
  dev <- deviances(d, path, s$intercept)
  fit <- c(list(
    a0 = path$a0,
    beta = path$beta,
    lambda = path$lambda,
    df = dev$df,
    dev.ratio = dev$ratio,
    nulldev = dev$null,
    blocks = stats::setNames(d$n_vec, d$block_names),
    coef.block = rep(seq_len(d$K), each = d$q),
    penalty.factor = stats::setNames(s$penalty.factor, d$coef_names),
    family = s$family,
    alpha = s$alpha,
    fitted = stats::setNames(if (is.null(path$fitted)) rep(length(path$lambda), d$K)
                             else as.integer(path$fitted), d$block_names),
    classnames = d$classnames,
    intercept = s$intercept,
    standardize = s$standardize,
    solver = s$solver,
    thresh = s$thresh,
    maxit = s$maxit,
    optimality = path$optimality,
    sweeps = path$sweeps,
    threads = path$threads,
    form = d$form,
    group = d$group,
    order = d$order,
    data = list(x = d$x, y = d$y, weights = d$weights, offset = d$offset,
                colnames = d$colnames, terms = d$terms, xlevels = d$xlevels,
                contrasts = d$contrasts, row_names = d$row_names)
  ), extra, list(call = call))
  if (is.null(path$threads)) fit["threads"] <- NULL
  if (is.null(d$classnames)) fit["classnames"] <- NULL
  structure(fit, class = "block_lasso")
}

# The design of a fit's own data, as prepare_input() made it, on all rows
# (keep = NULL) or on those of the logical vector keep (over the rows in
# block order), still in block order. Some rows of a dense design keep the
# whole design as x and name the rows in d$select = list(n_vec = the whole
# design's rows per block, at = each kept row's row within its block from 0,
# keep); fit_path() hands them to the library so, or copies them
# (selected_copy()).
fit_design <- function(fit, keep = NULL) {
  shape <- fit_shape(fit)
  b <- fit_layout(fit)
  data <- fit$data
  x <- data$x
  y <- data$y
  weights <- data$weights
  offset <- data$offset
  n_vec <- b$n_vec
  select <- NULL
  if (!is.null(keep)) {
    part <- keep_rows(b, keep, packed = FALSE)
    # A dense design stays as it is, its kept rows named (d$select): the
    # library reads them where it fits (fit_path() copies them where not).
    if (is_sparse(x)) {
      x <- x[part$rows, , drop = FALSE]
    } else {
      at <- part$rows - 1L - b$before[row_block(b)[part$rows]]
      select <- list(n_vec = b$n_vec, at = as.integer(at), keep = as.logical(keep))
    }
    y <- y[part$rows]
    if (!is.null(weights)) weights <- weights[part$rows]
    if (!is.null(offset)) offset <- offset[part$rows]
    n_vec <- part$layout$n_vec
  }
  d <- design(form = fit$form, x = x, y = y, weights = weights, offset = offset,
              n_vec = n_vec, q = b$q, block_names = shape$block_names,
              colnames = if (shape$same_columns) shape$columns[[1L]] else shape$columns)
  d$coef_names <- rownames(fit$beta)
  d$select <- select
  d
}

# The rows d$select names as the native path takes them: list(full, at).
select_rows <- function(select) if (!is.null(select)) select[c("n_vec", "at")]

# d with the rows d$select names copied into a packed design of their own.
selected_copy <- function(d) {
  d$x <- .Call(C_call_keep_rows, d$x, d$select$n_vec, d$q, d$select$keep)
  d$select <- NULL
  d
}

# The deviance of every fit and the null deviance, over all blocks, and the
# non-zero coefficients of every fit. The library gives each block's
# deviance at every lambda (path$dev, K x L) and its null deviance
# (path$null_dev): for least squares the residual sum of squares weighted by
# the observation weights as the fit used them, the null model each block's
# (weighted) mean with an intercept, 0 without; for the other families twice
# the (weighted) log-likelihood ratio against the saturated model, the null
# model the intercept alone (with the offset). A block that stopped at the
# end of its path counts with its deviance and its non-zero coefficients at
# its last fitted lambda. Where the library gives no deviances (the MPI
# glue), the residual sums of squares are formed in native code
# (native_deviances()), in time the rows times the non-zero coefficients.
deviances <- function(d, path, intercept) {
  if (is.null(path$dev) || anyNA(path$null_dev)) {
    y <- if (is.null(d$offset)) d$y else d$y - d$offset
    out <- native_deviances(d$x, y, path$weights, d$n_vec, path$beta, path$a0, intercept)
    null <- out$null
    return(list(null = null, ratio = if (null > 0) 1 - out$rss / null
                                     else rep(0, length(out$rss)), df = out$df))
  }
  L <- length(path$lambda)
  dev <- path$dev
  df <- native_nonzero(path$beta)
  fitted <- path$fitted
  q <- nrow(path$beta) %/% length(fitted)
  for (k in which(fitted < L & fitted > 0L)) {
    later <- (fitted[k] + 1L):L
    dev[k, later] <- dev[k, fitted[k]]
    last <- sum(path$beta[(k - 1L) * q + seq_len(q), fitted[k]] != 0)
    df[later] <- df[later] + last
  }
  null <- sum(path$null_dev)
  total <- colSums(dev)
  list(null = null, ratio = if (null > 0) 1 - total / null else rep(0, L), df = df)
}

# ---------------------------------------------------------------------------

# Warns, naming the lambda values and blocks, when a fit is not known to be
# optimal: under the certified rule a block that used up maxit sweeps before
# its gap reached thresh; under the classic rule a block whose gap is above
# 1e-3, where the joint stopping rule ended the sweeps early.
warn_if_short <- function(path, s, call) {
  gap <- path$optimality
  limit <- if (s$solver == "certified") s$thresh else classic_tolerance
  # Every fit within the limit (the common case) is settled without a
  # logical matrix the size of the gaps.
  largest <- if (length(gap)) max(gap) else 0
  if (!is.na(largest) && largest <= limit) return(invisible())
  # NA: a block that stopped at the end of its path, nothing to report.
  # Under the certified rule a gap above thresh in fewer than maxit sweeps
  # is a stop at the gap's rounding floor: as good as the arithmetic can
  # tell, nothing to report either.
  bad <- is.nan(gap) | !is.na(gap) & gap > limit
  if (s$solver == "certified" && !is.null(path$sweeps))
    bad <- is.nan(gap) | bad & path$sweeps >= s$maxit
  if (!any(bad)) return(invisible())
  rows <- which(rowSums(bad) > 0)
  blocks <- colnames(gap)
  shown <- rows[seq_len(min(4L, length(rows)))]
  where <- vapply(shown, function(i)
    sprintf("%s (%s)", format(signif(path$lambda[i], 4)),
            paste(blocks[bad[i, ]], collapse = ", ")), "")
  more <- if (length(rows) > length(shown))
    sprintf(" and %d more lambda values", length(rows) - length(shown)) else ""
  msg <- if (s$solver == "certified") {
    sprintf(paste0(
      "the fit reached maxit = %d sweeps before its relative duality gap came down to ",
      "thresh = %g at lambda = %s%s: raise 'maxit' or 'thresh'. ",
      "fit$optimality holds the gap of every fit and block."),
      s$maxit, s$thresh, paste(where, collapse = "; "), more)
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
