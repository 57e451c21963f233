# block_lasso(): the weighted lasso fitted jointly over blocks of
# observations, each block with its own coefficients (and intercept), all
# blocks sharing one penalty level. The user's documentation is
# man/block_lasso.Rd; the forms of input are turned into one packed design
# in input.R, and native.R is the only code that reaches the library.
block_lasso <- function(x, y, group, blocks, lambda, penalty.factor, intercept = TRUE,
                        standardize = TRUE, nlambda = 100, lambda.min.ratio, thresh = 1e-7,
                        maxit = 1e5, solver = c("certified", "classic"), weights, offset,
                        trace.it = FALSE, ..., family = c("gaussian", "binomial", "poisson"),
                        alpha = 1, exclude, data, threads = NULL) {
  call <- match.call()
  here <- sys.call()
  dots <- match.call(expand.dots = FALSE)$...
  if (length(dots)) {
    shown <- if (is.null(names(dots))) rep("", length(dots)) else names(dots)
    shown[shown == ""] <- vapply(dots[shown == ""], function(e) deparse(e)[1L], "")
    abort(here, "unknown argument%s: %s", plural(length(dots)), paste(shown, collapse = ", "))
  }
  trace.it <- check_trace(trace.it, here)
  # The library's threads for this fit only, the setting before restored on
  # the way out (also after an error or an interrupt).
  if (!is.null(threads)) {
    threads <- check_count(threads, "threads", here)
    previous <- use_threads(threads)
    on.exit(set_threads(previous), add = TRUE)
  }

  family <- check_family(family, here)
  if (!missing(data)) y <- formula_data(x, if (!missing(y)) y, data, here)
  d <- prepare_input(x, if (!missing(y)) y, if (!missing(group)) group,
                     if (!missing(blocks)) blocks, if (!missing(weights)) weights,
                     if (!missing(offset)) offset, here, family)
  # The excluded columns zeroed in d$x; d$pf the weights the library is
  # given, d$penalty.factor the reported ones (Inf where excluded).
  d <- with_penalties(d, if (!missing(penalty.factor)) penalty.factor,
                      if (!missing(exclude)) exclude, here)
  s <- check_settings(d, here, intercept = intercept, standardize = standardize,
                      nlambda = nlambda, lambda = if (!missing(lambda)) lambda,
                      lambda.min.ratio = if (!missing(lambda.min.ratio)) lambda.min.ratio,
                      thresh = thresh, maxit = maxit, solver = if (!missing(solver)) solver,
                      threads = threads, family = family, alpha = alpha)
  path <- fit_path(d, s, local_engine(), progress = trace.it)
  fit <- new_fit(d, s, path, call)
  warn_if_short(path, s, here)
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

check_family <- function(v, call) {
  if (identical(v, families)) return("gaussian")
  if (is.function(v)) v <- v()
  if (inherits(v, "family")) {
    canonical <- c(gaussian = "identity", binomial = "logit", poisson = "log")
    if (!(v$family %in% families) || v$link != canonical[[v$family]])
      abort(call, "'family' must be gaussian, binomial or poisson with its canonical link")
    v <- v$family
  }
  if (!is.character(v) || length(v) != 1L || is.na(v) || !(v %in% families))
    abort(call, "'family' must be \"gaussian\", \"binomial\" or \"poisson\"")
  v
}

check_alpha <- function(v, call) {
  v <- check_number(v, "alpha", call)
  if (v <= 0 || v > 1)
    abort(call, "'alpha' must lie in (0, 1]: 1 is the lasso, smaller values mix in a ridge penalty")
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
  if (v < 1 || v != round(v)) abort(call, "'%s' must be a whole number, at least 1", what)
  if (v > .Machine$integer.max)
    abort(call, "'%s' must be a whole number, at most %d", what, .Machine$integer.max)
  as.integer(v)
}

check_ratio <- function(v, call) {
  v <- check_number(v, "lambda.min.ratio", call)
  if (v <= 0 || v >= 1) abort(call, "'lambda.min.ratio' must lie strictly between 0 and 1")
  v
}

check_lambda <- function(lambda, call) {
  if (!(is.double(lambda) || is.integer(lambda)) || length(lambda) == 0L)
    abort(call, "'lambda' must be a non-empty numeric vector")
  if (!all_finite(lambda)) abort(call, "'lambda' must not contain NA, NaN or infinite values")
  if (any(lambda < 0)) abort(call, "'lambda' must not be negative")
  if (any(diff(lambda) > 0)) abort(call, "'lambda' must be decreasing")
  as.double(lambda)
}
