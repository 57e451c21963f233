# The binomial and Poisson families and the elastic net, against R's glm()
# and, block by block, against glmnet at the mapped lambda.

# Two blocks of a logistic and a Poisson model; the Poisson one with an
# exposure offset.
fam_data <- local({
  set.seed(11)
  n <- 240
  x <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("v", 1:4)))
  g <- rep(c("a", "b"), times = c(130, 110))
  slope <- ifelse(g == "a", 1, -0.5)
  yb <- rbinom(n, 1, plogis(0.3 + slope * x[, 1] - 0.8 * x[, 2]))
  expo <- runif(n, 0.5, 3)
  yp <- rpois(n, expo * exp(0.2 + 0.5 * slope * x[, 1] + 0.3 * x[, 3]))
  w <- runif(n, 0.2, 2)
  list(x = x, g = g, yb = yb, yp = yp, off = log(expo), w = w, n = n)
})

refusals <- function(cases, env) {
  for (case in cases)
    expect_error(eval(case[[1]], env), case[[2]], info = paste(deparse(case[[1]]), collapse = ""))
}

# Half the deviance of one block plus the elastic-net penalty on the
# standardised coefficients (weights v, standardised with v-weighted means
# and scales): the objective block_lasso() minimises.
glm_objective <- function(family, X, y, a, b, lambda, alpha = 1, v = rep(1, length(y)),
                          off = 0) {
  eta <- off + a + drop(X %*% b)
  dev <- if (family == "binomial") {
    -2 * sum(v * (y * stats::plogis(eta, log.p = TRUE) +
                  (1 - y) * stats::plogis(-eta, log.p = TRUE)))
  } else {
    mu <- exp(eta)
    2 * sum(v * (ifelse(y > 0, y * log(y / mu), 0) - (y - mu)))
  }
  m <- colSums(v * X) / sum(v)
  s <- sqrt(colSums(v * sweep(X, 2, m)^2) / sum(v))
  bs <- b * s
  0.5 * dev + lambda * sum(alpha * abs(bs) + (1 - alpha) / 2 * bs^2)
}

test_that("at lambda = 0 every block is glm()'s fit, deviances included", {
  d <- fam_data
  cases <- list(
    list(family = "binomial", y = d$yb, offset = NULL, weights = NULL),
    list(family = "binomial", y = d$yb, offset = NULL, weights = d$w),
    list(family = "poisson", y = d$yp, offset = d$off, weights = NULL),
    list(family = "poisson", y = d$yp, offset = d$off, weights = d$w))
  for (cs in cases) {
    info <- paste(cs$family, if (is.null(cs$weights)) "unweighted" else "weighted")
    args <- list(d$x, cs$y, group = d$g, family = cs$family, lambda = 0, thresh = 1e-12)
    if (!is.null(cs$offset)) args$offset <- cs$offset
    if (!is.null(cs$weights)) args$weights <- cs$weights
    fit <- do.call(block_lasso, args)
    dev <- null <- 0
    for (k in c("a", "b")) {
      r <- d$g == k
      # Each block's weights scaled to add up to its rows, as block_lasso()
      # scales them.
      v <- if (is.null(cs$weights)) rep(1, sum(r)) else cs$weights[r] * sum(r) / sum(cs$weights[r])
      off <- if (is.null(cs$offset)) rep(0, sum(r)) else cs$offset[r]
      ref <- suppressWarnings(stats::glm(cs$y[r] ~ d$x[r, ], family = cs$family, weights = v,
                                         offset = off))
      ours <- coef(fit)[paste0(k, c(":(Intercept)", paste0(":v", 1:4))), 1]
      expect_equal(unname(ours), unname(coef(ref)), tolerance = 1e-6, info = info)
      dev <- dev + deviance(ref)
      null <- null + ref$null.deviance
    }
    expect_equal(unname(deviance(fit)), dev, tolerance = 1e-7, info = info)
    expect_equal(fit$nulldev, null, tolerance = 1e-10, info = info)
    expect_equal(fit$dev.ratio, 1 - dev / null, tolerance = 1e-7, info = info)
  }
})

test_that("a block's weights count up to their scale only, its lambda_max included", {
  d <- fam_data
  scaled <- d$w * ifelse(d$g == "b", 7, 1)
  for (family in c("binomial", "poisson")) {
    y <- if (family == "binomial") d$yb else d$yp
    one <- block_lasso(d$x, y, group = d$g, family = family, weights = d$w, nlambda = 6)
    other <- block_lasso(d$x, y, group = d$g, family = family, weights = scaled, nlambda = 6)
    expect_equal(other$lambda, one$lambda, tolerance = 1e-12)
    expect_equal(other$beta, one$beta, tolerance = 1e-6, info = family)
    # With an offset and an unpenalised column the largest lambda still
    # leaves every penalised coefficient at 0, and no smaller one does.
    pf <- c(0, 1, 1, 1)
    fit <- block_lasso(d$x, y, group = d$g, family = family, weights = d$w, offset = d$off / 3,
                       penalty.factor = pf, nlambda = 6)
    pen <- rep(pf, 2) > 0
    # (A tenth of a percent above it: at lambda_max itself a certified fit
    # may leave a penalised coefficient a hair, 1e-9, from 0.)
    expect_true(all(abs(fit$beta[pen, 1]) < 1e-4), info = family)
    for (cold in c(1.001, 0.99)) {
      edge <- block_lasso(d$x, y, group = d$g, family = family, weights = d$w,
                          offset = d$off / 3, penalty.factor = pf,
                          lambda = fit$lambda[1] * cold, thresh = 1e-12)
      expect_true(any(edge$beta[!pen, 1] != 0), info = family)
      if (cold > 1) expect_true(all(edge$beta[pen, 1] == 0), info = family)
      else expect_gt(max(abs(edge$beta[pen, 1])), 1e-4)
    }
  }
})

test_that("a constant offset is the intercept's: the fit at offset c is the fit at 0 with a0 less c", {
  # Identity of the model: eta = (o + c) + a + x'b. The offsets -720 and
  # 700 put e^offset below the normal range of double and near its top,
  # where a Poisson start's means e^a e^offset would be no longer exact.
  d <- fam_data
  for (family in c("binomial", "poisson")) {
    y <- if (family == "binomial") d$yb else d$yp
    base <- block_lasso(d$x, y, group = d$g, family = family, nlambda = 12)
    for (shift in c(-720, -30, 700)) {
      if (family == "binomial" && abs(shift) > 100) next
      info <- paste(family, shift)
      moved <- block_lasso(d$x, y, group = d$g, family = family, offset = rep(shift, d$n),
                           lambda = base$lambda)
      expect_true(all(moved$optimality <= 1e-7), info = info)
      expect_equal(moved$beta, base$beta, tolerance = 1e-5, info = info)
      expect_equal(moved$a0 + shift, base$a0, tolerance = 1e-5, info = info)
    }
  }
})

test_that("each block is glmnet's fit at lambda / n_k, to the objective", {
  skip_if_not_installed("glmnet")
  d <- fam_data
  for (family in c("binomial", "poisson")) for (alpha in c(1, 0.4)) {
    info <- sprintf("%s, alpha = %g", family, alpha)
    y <- if (family == "binomial") d$yb else d$yp
    off <- if (family == "poisson") d$off else rep(0, d$n)
    fit <- block_lasso(d$x, y, group = d$g, family = family, alpha = alpha, offset = off,
                       nlambda = 15)
    for (k in c("a", "b")) {
      r <- d$g == k
      ref <- glmnet::glmnet(d$x[r, ], y[r], family = family, alpha = alpha, offset = off[r],
                            lambda = fit$lambda / sum(r), thresh = 1e-14, maxit = 1e6)
      rows <- paste0(k, ":v", 1:4)
      for (l in seq_along(fit$lambda)) {
        ours <- glm_objective(family, d$x[r, ], y[r], fit$a0[k, l], fit$beta[rows, l],
                              fit$lambda[l], alpha, off = off[r])
        theirs <- glm_objective(family, d$x[r, ], y[r], ref$a0[l], ref$beta[, l],
                                fit$lambda[l], alpha, off = off[r])
        expect_lt(abs(ours - theirs) / theirs, 1e-6)
      }
    }
    # The first lambda is the smallest with every coefficient 0.
    expect_identical(fit$df[1], 0L, info = info)
    expect_gt(fit$df[2], 0L)
  }
})

test_that("the elastic net of least squares is glmnet's, and its path starts at lambda_max / alpha", {
  skip_if_not_installed("glmnet")
  d <- fam_data
  y <- drop(d$x %*% c(1, -1, 0, 0.5)) + rnorm(d$n)
  r <- d$g == "b"
  # glmnet fits least squares on y / sd(y), which divides its ridge part by
  # sd(y): on a response of standard deviation 1 the two objectives agree.
  y[r] <- y[r] / sqrt(mean((y[r] - mean(y[r]))^2))
  fit <- block_lasso(d$x, y, group = d$g, alpha = 0.3, nlambda = 10, thresh = 1e-12)
  lasso <- block_lasso(d$x, y, group = d$g, nlambda = 10)
  expect_equal(fit$lambda[1], lasso$lambda[1] / 0.3)
  ref <- glmnet::glmnet(d$x[r, ], y[r], alpha = 0.3, lambda = fit$lambda / sum(r),
                        thresh = 1e-16)
  ours <- fit$beta[paste0("b:v", 1:4), ]
  expect_equal(unname(ours), unname(as.matrix(ref$beta)), tolerance = 1e-6)
})

test_that("the binomial response may be 0/1, logical, a two-level factor or proportions", {
  d <- fam_data
  lev <- factor(ifelse(d$yb == 1, "yes", "no"), levels = c("no", "yes"))
  base <- block_lasso(d$x, d$yb, group = d$g, family = "binomial", nlambda = 5)
  for (y in list(d$yb == 1, lev, as.integer(d$yb))) {
    other <- block_lasso(d$x, y, group = d$g, family = "binomial", nlambda = 5)
    expect_identical(other$beta, base$beta)
    expect_identical(other$a0, base$a0)
  }
  # The first level is 0, as glm() codes a factor.
  flipped <- block_lasso(d$x, factor(lev, levels = c("yes", "no")), group = d$g,
                         family = "binomial", nlambda = 5, lambda = base$lambda)
  expect_equal(flipped$beta, -base$beta, tolerance = 1e-6)
  expect_identical(predict(block_lasso(d$x, lev, group = d$g, family = "binomial",
                                       nlambda = 5), d$x[1:3, ], group = d$g[1:3],
                           type = "class")[, 5],
                   c("no", "yes")[(predict(base, d$x[1:3, ], group = d$g[1:3])[, 5] > 0) + 1])
  # Proportions of trials with the trials as weights: glm()'s binomial fit
  # of the successes and failures.
  trials <- sample(1:6, d$n, replace = TRUE)
  succ <- rbinom(d$n, trials, plogis(d$x[, 1]))
  prop <- block_lasso(d$x, succ / trials, group = d$g, family = "binomial", weights = trials,
                      lambda = 0, thresh = 1e-12)
  r <- d$g == "a"
  ref <- stats::glm(cbind(succ, trials - succ)[r, ] ~ d$x[r, ], family = stats::binomial)
  expect_equal(unname(coef(prop)[1:5, 1]), unname(coef(ref)), tolerance = 1e-6)
  # Formula and list forms code the response alike.
  df <- data.frame(d$x, lev = lev, g = d$g)
  ff <- block_lasso(lev ~ v1 + v2 + v3 + v4, df, group = ~ g, family = "binomial", nlambda = 5)
  expect_identical(unname(ff$beta), unname(base$beta))
  expect_identical(ff$classnames, c("no", "yes"))
  lf <- block_lasso(split.data.frame(d$x, d$g), split(lev, d$g), family = "binomial",
                    nlambda = 5)
  expect_identical(unname(lf$beta), unname(base$beta))
})

test_that("responses outside the family's support and settings it does not take are refused", {
  d <- fam_data
  fit <- function(y, ...) block_lasso(d$x, y, group = d$g, ...)
  three <- factor(rep(c("p", "q", "r"), length.out = d$n))
  refusals(list(
    list(quote(fit(d$yb + 1, family = "binomial")), "needs a response in \\[0, 1\\]"),
    list(quote(fit(replace(d$yb, 3, NA) == 1, family = "binomial")), "'y' must not contain NA"),
    list(quote(fit(three, family = "binomial")), "must have two levels \\('y' has 3"),
    list(quote(fit(lev_na, family = "binomial")), "'y' must not contain NA"),
    list(quote(fit(d$yp - 1, family = "poisson")), "needs counts"),
    list(quote(fit(factor(d$yb))), "'y' must be a numeric vector"),
    list(quote(fit(d$yb, family = "binomial", solver = "classic")),
         "family = \"binomial\" needs solver = \"certified\""),
    list(quote(block_lasso(lev ~ v1, data.frame(d$x, lev = three, g = d$g), group = ~ g,
                           family = "binomial")), "must have two levels \\('the response'"),
    list(quote(cv_block_lasso(d$x, d$yp, group = d$g, family = "poisson", type.measure = "auc")),
         "type.measure = \"auc\" is not a measure of family = \"poisson\""),
    list(quote(predict(pois, d$x, group = d$g, type = "class", newoffset = d$off)),
         "type = \"class\" is for family = \"binomial\"")
  ), env = list2env(list(fit = fit, d = d, three = three,
                         lev_na = factor(replace(d$yb, 2, NA)),
                         pois = block_lasso(d$x, d$yp, group = d$g, family = "poisson",
                                            offset = d$off, nlambda = 3))))
})

test_that("predict gives the link, the mean, the class, coefficients and non-zero sets", {
  d <- fam_data
  bin <- block_lasso(d$x, d$yb, group = d$g, family = "binomial", nlambda = 8)
  link <- predict(bin, d$x, group = d$g)
  expect_equal(predict(bin, d$x, group = d$g, type = "response"), stats::plogis(link))
  expect_identical(predict(bin, d$x, group = d$g, type = "class"),
                   matrix(c("0", "1")[(link > 0) + 1], nrow(link), dimnames = dimnames(link)))
  expect_equal(fitted(bin), stats::plogis(link))
  expect_equal(residuals(bin), d$yb - stats::plogis(link))
  pois <- block_lasso(d$x, d$yp, group = d$g, family = "poisson", offset = d$off, nlambda = 8)
  eta <- predict(pois, d$x, group = d$g, newoffset = d$off)
  expect_equal(predict(pois, d$x, group = d$g, newoffset = d$off, type = "response"), exp(eta))
  by_hand <- coef(pois)["b:(Intercept)", 6] + d$x[d$g == "b", ] %*% coef(pois)[paste0("b:v", 1:4), 6] +
    d$off[d$g == "b"]
  expect_equal(unname(eta[d$g == "b", 6]), unname(drop(by_hand)))
  expect_identical(predict(pois, type = "coefficients"), coef(pois))
  expect_identical(predict(pois, type = "nonzero", s = pois$lambda[8])[[1]],
                   which(pois$beta[, 8] != 0))
  out <- utils::capture.output(print(pois))
  expect_true(any(grepl("Family poisson", out)))
})

# A block whose classes are split by its first column: its deviance ratio
# passes 0.999 on the way down the path and it stops there.
separable <- local({
  set.seed(5)
  x <- matrix(rnorm(160), 80, 2)
  g <- rep(c("mixed", "split"), each = 40)
  y <- ifelse(g == "split", as.numeric(x[, 1] > 0), rbinom(80, 1, plogis(x[, 1])))
  list(x = x, y = y, g = g)
})

test_that("a block that stops at the end of its path is NA from there on, and says so once", {
  s <- separable
  fit <- block_lasso(s$x, s$y, group = s$g, family = "binomial")
  L <- length(fit$lambda)
  expect_identical(fit$fitted[["mixed"]], L)
  stop_at <- fit$fitted[["split"]]
  expect_lt(stop_at, L)
  later <- (stop_at + 1):L
  expect_true(all(is.na(fit$beta[c("split:x1", "split:x2"), later])))
  expect_true(all(is.na(fit$a0["split", later])))
  expect_true(all(is.finite(fit$beta[, seq_len(stop_at)])))
  expect_true(all(is.finite(fit$beta[c("mixed:x1", "mixed:x2"), ])))
  expect_true(all(is.finite(fit$dev.ratio)))
  expect_true(all(diff(fit$dev.ratio) >= -1e-9))
  # coef works; predict warns once, NA only in the stopped block's rows.
  expect_true(anyNA(coef(fit)))
  expect_warning(p <- predict(fit, s$x, group = s$g, type = "response"),
                 "block split stopped at the end of its path")
  expect_true(all(is.na(p[s$g == "split", later])))
  expect_false(anyNA(p[s$g == "mixed", ]))
  expect_false(anyNA(p[, seq_len(stop_at)]))
  warnings_seen <- 0
  withCallingHandlers(predict(fit, s$x, group = s$g),
                      warning = function(w) {
                        warnings_seen <<- warnings_seen + 1
                        invokeRestart("muffleWarning")
                      })
  expect_identical(warnings_seen, 1)
  # Rows of the other block alone: no warning.
  expect_silent(predict(fit, s$x[1:3, ], group = s$g[1:3]))
  out <- utils::capture.output(print(fit))
  expect_true(any(grepl("1 block \\(split\\) stopped", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (xvar in c("lambda", "norm", "dev")) expect_silent(plot(fit, xvar = xvar))
  # Cross-validation goes on from the stopped block's last fit.
  cv <- cv_block_lasso(s$x, s$y, group = s$g, family = "binomial", nfolds = 4)
  expect_true(all(is.finite(cv$cvm)))
})

test_that("cross-validation measures per family agree with cv.glmnet on one block", {
  skip_if_not_installed("glmnet")
  d <- fam_data
  r <- d$g == "a"
  x <- d$x[r, ]
  n <- sum(r)
  set.seed(3)
  folds <- sample(rep(1:5, length.out = n))
  cases <- list(list("binomial", d$yb[r], c("deviance", "class", "auc", "mse", "mae")),
                list("poisson", d$yp[r], c("deviance", "mse", "mae")))
  for (cs in cases) for (measure in cs[[3]]) {
    family <- cs[[1]]
    y <- cs[[2]]
    info <- paste(family, measure)
    cv <- cv_block_lasso(x, y, group = rep("a", n), family = family, nlambda = 12,
                         foldid = folds, type.measure = measure, thresh = 1e-10)
    ref <- glmnet::cv.glmnet(x, y, family = family, lambda = cv$lambda / n, foldid = folds,
                             type.measure = measure, thresh = 1e-14, maxit = 1e6)
    tol <- if (measure == "class") 1e-12 else 1e-5
    expect_equal(unname(cv$cvm), unname(ref$cvm), tolerance = tol, info = info)
    expect_equal(unname(cv$cvsd), unname(ref$cvsd), tolerance = 1e-4, info = info)
    expect_identical(names(cv$name), measure)
    expect_identical(cv$lambda.min / n, ref$lambda.min, info = info)
  }
  # The default measure: the deviance for binomial and Poisson, mse for
  # least squares.
  cv <- cv_block_lasso(x, d$yb[r], group = rep("a", n), family = "binomial", nlambda = 5,
                       foldid = folds)
  expect_identical(names(cv$name), "deviance")
  cv <- cv_block_lasso(x, d$yb[r], group = rep("a", n), nlambda = 5, foldid = folds)
  expect_identical(names(cv$name), "mse")
})

test_that("a binomial or Poisson default path cut into chunks is one call's bits", {
  # One call makes its path from the library's lambda_max; the chunks take
  # their lambda values from R beforehand: both must start at the same
  # lambda_max, or every fit of the path moves in its last bits.
  d <- fam_data
  for (family in c("binomial", "poisson")) {
    y <- if (family == "binomial") d$yb else d$yp
    off <- if (family == "poisson") d$off else NULL
    fit <- function() block_lasso(d$x, y, group = d$g, family = family, weights = d$w,
                                  offset = off, nlambda = 12)
    one <- fit()
    old <- options(blocklasso.chunk = 5)
    cut <- fit()
    options(old)
    for (part in c("lambda", "beta", "a0", "optimality"))
      expect_identical(cut[[part]], one[[part]], info = paste(family, part))
  }
})

test_that("blocks of more than 16 columns cut into chunks are one call's bits", {
  # Such blocks start each lambda from their last solution extrapolated
  # along the path: each chunk hands the next the solution one lambda
  # before its last.
  set.seed(7)
  n <- 300
  x <- matrix(rnorm(2 * n * 20), 2 * n, 20)
  g <- rep(1:2, each = n)
  eta <- 0.8 * x[, 1] - 0.5 * x[, 2] + 0.3 * x[, 3]
  w <- runif(2 * n, 0.5, 2)
  for (family in c("binomial", "poisson")) {
    y <- if (family == "binomial") rbinom(2 * n, 1, plogis(eta)) else rpois(2 * n, exp(0.5 * eta))
    for (alpha in c(1, 0.5)) {
      fit <- function() block_lasso(x, y, group = g, family = family, weights = w,
                                    alpha = alpha, nlambda = 20)
      one <- fit()
      for (chunk in c(1, 3, 7)) {
        old <- options(blocklasso.chunk = chunk)
        cut <- fit()
        options(old)
        for (part in c("lambda", "beta", "a0", "optimality"))
          expect_identical(cut[[part]], one[[part]], info = paste(family, alpha, chunk, part))
      }
      expect_true(all(one$optimality <= 1e-7, na.rm = TRUE))
    }
  }
})
