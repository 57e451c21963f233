# How far each fit is from the optimum, block by block, certified by a
# duality gap.
#
# For one block with design X, response y and thresholds t_j = lambda * w_j,
# the fit minimises the primal objective
#
#   P(b) = 1/2 ||y - X b||^2 + sum_j t_j |b_j|.
#
# Its dual is D(theta) = y'theta - 1/2 ||theta||^2 over the theta with
# |x_j'theta| <= t_j for every j (x_j'theta = 0 where t_j = 0), and every
# feasible theta gives D(theta) <= min P <= P(b). So (P(b) - D(theta)) / P(b)
# bounds how far the fit's objective lies above the optimum, as a fraction of
# the objective: it is 0 at the optimum and near 1 for a fit far from it.
#
# theta is built from the residual r = y - X b. At the optimum r itself is
# feasible, with x_j'r = t_j sign(b_j) on the coefficients that are not zero
# and x_j'r = 0 on the unpenalised ones. A fit that stopped short misses
# these equations, so r is first corrected within the span of those columns
# (set E) until they hold exactly,
#
#   theta = r - X_E delta,   X_E'X_E delta = X_E'r - tau_E,
#
# with tau_j = t_j sign(b_j) (0 where t_j = 0); then theta is scaled by the
# s that maximises D(s theta) subject to |x_j' s theta| <= t_j. At a fit that
# is optimal up to rounding the correction is tiny and the gap is rounding
# level; a fit far from the optimum gets a large, honest gap. Where the
# equations on E cannot all hold (linearly dependent columns of E with
# conflicting targets) only the unpenalised columns are corrected: a looser
# bound, still a bound.

duality_gaps <- function(d, stats, beta, lambda, w) {
  gap <- matrix(0, length(lambda), d$K)
  for (k in seq_len(d$K)) {
    cols <- d$block_cols(k)
    gap[, k] <- block_gaps(d$block_x(k), d$y[d$block_rows(k)], stats[[k]],
                           beta[cols, , drop = FALSE], lambda, w[cols])
  }
  gap
}

# The gaps of one block for every lambda. The residuals and their inner
# products with the columns are formed once for all fits; the correction
# then works on the Gram matrix G = X'X alone:
#   X'theta = X'r - G[, E] delta,   y'theta = y'r - (X'y)[E]' delta,
#   ||theta||^2 = ||r||^2 - 2 delta'(X'r)[E] + delta' G[E, E] delta.
# Rounding in these sums is of order eps * (||r||^2 + ||X_E delta||^2), well
# below eps times the objective, which is at least ||r||^2 / 2.
block_gaps <- function(X, y, stats, B, lambda, w) {
  L <- length(lambda)
  if (nrow(X) == 0L) return(rep(0, L))
  R <- y - X %*% B
  XR <- crossprod(X, R)
  rr <- colSums(R * R)
  yr <- colSums(y * R)
  gram <- stats$gram
  out <- numeric(L)
  # Along a path the set E changes only now and then: its inverse Gram
  # matrix is computed once per set.
  last_E <- NULL
  inverse <- NULL
  for (i in seq_len(L)) {
    b <- B[, i]
    if (!all(is.finite(b))) {
      out[i] <- NaN
      next
    }
    t <- lambda[i] * w
    primal <- 0.5 * rr[i] + sum(t * abs(b))
    if (primal == 0) next
    free <- t == 0
    xr <- XR[, i]
    E <- which(free | b != 0)
    if (!identical(E, last_E)) {
      last_E <- E
      inverse <- if (length(E))
        tryCatch(solve(gram[E, E, drop = FALSE]), error = function(e) NULL)
    }
    # (t * sign(b) is the target: t_j sign(b_j), and 0 where t_j = 0.)
    theta <- corrected_residual(gram, stats$xy, xr, yr[i], rr[i], E, t * sign(b), inverse)
    if (is.null(theta))
      theta <- corrected_residual(gram, stats$xy, xr, yr[i], rr[i], which(free), 0 * b, NULL)
    if (is.null(theta)) theta <- list(xt = xr, yt = yr[i], tt = rr[i])
    u <- abs(theta$xt)
    limited <- !free & u > 0
    s_max <- if (any(limited)) min(t[limited] / u[limited]) else Inf
    s <- if (theta$tt > 0) max(-s_max, min(s_max, theta$yt / theta$tt)) else 0
    dual <- s * theta$yt - 0.5 * s * s * theta$tt
    out[i] <- max(0, primal - dual) / primal
  }
  out
}

# theta = r - X_E delta with X_E'theta = tau_E, as its inner products
# xt = X'theta, yt = y'theta and tt = ||theta||^2; NULL when the equations
# cannot all hold. The normal equations are solved with `inverse`, the
# inverse of G[E, E] (NULL when it has none), or else by a rank-revealing QR
# decomposition; either way the equations are checked on the result.
corrected_residual <- function(gram, xy, xr, yr, rr, E, tau, inverse) {
  if (length(E) == 0L) return(list(xt = xr, yt = yr, tt = rr))
  GE <- gram[E, E, drop = FALSE]
  target <- tau[E]
  rhs <- xr[E] - target
  tolerance <- 1e-8 * (abs(target) + sqrt(diag(GE) * rr))
  holds <- function(delta) all(abs(rhs - drop(GE %*% delta)) <= tolerance)
  delta <- if (!is.null(inverse)) drop(inverse %*% rhs)
  if (is.null(delta) || !holds(delta)) {
    delta <- qr.coef(qr(GE, tol = 1e-10), rhs)
    delta[is.na(delta)] <- 0
    if (!holds(delta)) return(NULL)
  }
  list(xt = xr - drop(gram[, E, drop = FALSE] %*% delta),
       yt = yr - sum(xy[E] * delta),
       tt = max(0, rr - 2 * sum(delta * xr[E]) + sum(delta * drop(GE %*% delta))))
}

# Warns, naming the lambda values and blocks, when a fit is not optimal.
warn_if_short <- function(fit, call) {
  gap <- fit$optimality
  bad <- is.nan(gap) | gap > fit$tolerance
  if (!any(bad)) return(invisible())
  rows <- which(rowSums(bad) > 0)
  blocks <- colnames(gap)
  shown <- rows[seq_len(min(4L, length(rows)))]
  where <- vapply(shown, function(i)
    sprintf("%s (%s)", format(signif(fit$lambda[i], 4)),
            paste(blocks[bad[i, ]], collapse = ", ")), "")
  more <- if (length(rows) > length(shown))
    sprintf(" and %d more lambda values", length(rows) - length(shown)) else ""
  msg <- sprintf(paste0(
    "the fit stops short of the optimum (relative duality gap above %g) ",
    "at lambda = %s%s. The solver runs at most 50 sweeps and often needs more ",
    "on raw data: centre y and the columns of x within each block, and scale ",
    "the columns. fit$optimality holds the gap of every fit and block."),
    fit$tolerance, paste(where, collapse = "; "), more)
  if (any(is.nan(gap)))
    msg <- paste(msg, "Some coefficients are not finite (NaN gap): check the scale of the data.")
  warning(simpleWarning(msg, call))
}
