# Certified fits against glmnet's optimum (thresh = 1e-14), block by block,
# on R's own data sets; observation weights against glmnet's and against
# repeated rows; offsets.

# glmnet on one block: our lambda on glmnet's scale is
# lambda * sum(w) / (S_k q), S_k the block's sum of observation weights
# (n_k without them), w the q penalty weights.
glmnet_block <- function(X, y, lambda, pf, intercept, standardize, weights = NULL) {
  S <- if (is.null(weights)) nrow(X) else sum(weights)
  if (is.null(weights)) weights <- rep(1, nrow(X))
  g <- glmnet::glmnet(X, y, weights = weights, lambda = lambda * sum(pf) / (S * ncol(X)),
                      penalty.factor = pf, intercept = intercept, standardize = standardize,
                      thresh = 1e-14, maxit = 1e7)
  list(a0 = unname(g$a0), beta = unname(as.matrix(g$beta)))
}

# Our objective of one block at original-scale coefficients: the penalty is
# on the standardised coefficient when standardising.
block_objective <- function(X, y, a, b, lambda, pf, standardize, weights = rep(1, nrow(X))) {
  s <- sum(weights)
  sd <- if (standardize) sqrt(colSums(weights * sweep(X, 2, colSums(weights * X) / s)^2) / s)
        else rep(1, ncol(X))
  0.5 * sum(weights * (y - a - X %*% b)^2) + lambda * sum(pf * abs(b * sd))
}

# Every block of a fit against glmnet: the objective within 1e-6 of
# glmnet's (relative), and, at a tight thresh, the coefficients within 1e-6.
expect_glmnet_optimum <- function(X, y, group, standardize, pf, label, weights = NULL) {
  g <- factor(group)
  fit <- block_lasso(X, y, group = g, standardize = standardize, nlambda = 20,
                     penalty.factor = pf, weights = weights)
  tight <- block_lasso(X, y, group = g, standardize = standardize, lambda = fit$lambda,
                       penalty.factor = pf, weights = weights, thresh = 1e-11)
  expect_true(all(fit$optimality <= fit$thresh), info = label)
  for (k in seq_len(nlevels(g))) {
    rows <- which(g == levels(g)[k])
    # The weights as the fit uses them: scaled to add up to the block's rows.
    w_all <- if (is.null(weights)) rep(1, length(y)) else
      replace(rep(0, length(y)), rows, weights[rows] * length(rows) / sum(weights[rows]))
    cols <- which(fit$coef.block == k)
    ref <- glmnet_block(X[rows, , drop = FALSE], y[rows], fit$lambda, pf, TRUE, standardize,
                        w_all[rows])
    for (i in seq_along(fit$lambda)) {
      mine <- block_objective(X[rows, , drop = FALSE], y[rows], fit$a0[k, i], fit$beta[cols, i],
                              fit$lambda[i], pf, standardize, w_all[rows])
      theirs <- block_objective(X[rows, , drop = FALSE], y[rows], ref$a0[i], ref$beta[, i],
                                fit$lambda[i], pf, standardize, w_all[rows])
      expect_lte((mine - theirs) / theirs, 1e-6, label = paste(label, k, i))
    }
    expect_equal(unname(tight$beta[cols, ]), ref$beta, tolerance = 1e-6,
                 info = paste(label, levels(g)[k]))
    expect_equal(unname(tight$a0[k, ]), ref$a0, tolerance = 1e-6,
                 info = paste(label, levels(g)[k]))
  }
}

test_that("certified fits reach glmnet's optimum block by block", {
  skip_if_not_installed("glmnet")
  data_sets <- list(
    iris = list(x = as.matrix(iris[c("Sepal.Width", "Petal.Length", "Petal.Width")]),
                y = iris$Sepal.Length, g = iris$Species, pf = c(1, 0.5, 2)),
    # (Time and Time^2 are so correlated that glmnet's own coefficients
    # stop 1e-5 short of its optimum; a centred square is not.)
    ChickWeight = list(x = cbind(Time = ChickWeight$Time, Time2 = (ChickWeight$Time - 10)^2 / 10),
                       y = ChickWeight$weight, g = ChickWeight$Diet, pf = c(1, 1)),
    CO2 = list(x = cbind(conc = CO2$conc / 100, logconc = log(CO2$conc)),
               y = CO2$uptake, g = CO2$Plant, pf = c(1, 2))
  )
  for (name in names(data_sets)) {
    s <- data_sets[[name]]
    for (standardize in c(FALSE, TRUE))
      expect_glmnet_optimum(s$x, s$y, s$g, standardize, s$pf, paste(name, standardize))
  }
})

test_that("observation weights give glmnet's weighted optimum", {
  skip_if_not_installed("glmnet")
  x <- as.matrix(iris[c("Sepal.Width", "Petal.Length", "Petal.Width")])
  set.seed(5)
  w <- runif(150, 0.2, 3)
  for (standardize in c(FALSE, TRUE))
    expect_glmnet_optimum(x, iris$Sepal.Length, iris$Species, standardize, c(1, 1, 1),
                          paste("weighted", standardize), weights = w)
})

test_that("integer weights are repeated rows, at a lambda of each block's own", {
  d <- random_blocks(23, K = 3, q = 3)
  x <- do.call(rbind, d$x)
  y <- d$y_all
  g <- rep(1:3, d$sizes)
  set.seed(2)
  w <- sample(0:3, length(y), replace = TRUE)
  rep_rows <- rep(seq_along(y), w)
  # Block k's weights are scaled to add up to its n_k rows: on its repeated
  # rows (sum(w_k) of them) the same fit is at lambda * sum(w_k) / n_k, a
  # ratio that differs from block to block.
  ratio <- tapply(w, g, sum) / d$sizes
  expect_gt(diff(range(ratio)), 0.1)
  for (intercept in c(TRUE, FALSE)) for (standardize in c(TRUE, FALSE)) {
    weighted <- block_lasso(x, y, group = g, weights = w, intercept = intercept,
                            standardize = standardize, nlambda = 10, thresh = 1e-11)
    for (k in 1:3) {
      repeated <- block_lasso(x[rep_rows, ], y[rep_rows], group = g[rep_rows],
                              intercept = intercept, standardize = standardize,
                              lambda = weighted$lambda * ratio[k], thresh = 1e-11)
      info <- paste(intercept, standardize, k)
      cols <- weighted$coef.block == k
      expect_equal(unname(weighted$beta[cols, ]), unname(repeated$beta[cols, ]),
                   tolerance = 1e-7, info = info)
      expect_equal(unname(weighted$a0[k, ]), unname(repeated$a0[k, ]), tolerance = 1e-7,
                   info = info)
    }
  }
  # Equal weights are no weights, and so are weights constant within each
  # block.
  plain <- block_lasso(x, y, group = g, nlambda = 10, thresh = 1e-11)
  for (v in list(rep(2, length(y)), c(1, 10, 0.1)[g])) {
    ones <- block_lasso(x, y, group = g, weights = v, nlambda = 10, thresh = 1e-11)
    expect_equal(ones$lambda, plain$lambda)
    expect_equal(ones$beta, plain$beta, tolerance = 1e-7)
    expect_equal(ones$a0, plain$a0, tolerance = 1e-7)
    expect_equal(ones$dev.ratio, plain$dev.ratio, tolerance = 1e-7)
  }
})

test_that("one block's weights leave every other block's fit as it is, to the bit", {
  # (Before the weights were scaled within each block, weights of 10 on
  # setosa took versicolor's coefficients at lambda = 5 from
  # (0.041, 0.598, 0) to 0.)
  x <- iris[c("Sepal.Width", "Petal.Length", "Petal.Width")]
  set.seed(4)
  w <- runif(150, 0.5, 2)
  setosa <- iris$Species == "setosa"
  heavy <- replace(w, setosa, 10)
  for (standardize in c(TRUE, FALSE)) {
    fits <- lapply(list(w, heavy, replace(w, setosa, w[setosa] * 3)), function(v)
      block_lasso(x, iris$Sepal.Length, group = iris$Species, weights = v,
                  standardize = standardize, lambda = c(20, 5, 1, 0.2)))
    others <- fits[[1]]$coef.block != 1
    for (f in fits[2:3]) {
      expect_identical(f$beta[others, ], fits[[1]]$beta[others, ])
      expect_identical(f$a0[-1, ], fits[[1]]$a0[-1, ])
      expect_identical(f$optimality[, -1], fits[[1]]$optimality[, -1])
    }
    expect_false(identical(fits[[2]]$beta[!others, ], fits[[1]]$beta[!others, ]))
    # Scaling one block's weights changes nothing of its own fit either.
    expect_equal(fits[[3]]$beta, fits[[1]]$beta, tolerance = 1e-9)
  }
  # Versicolor at lambda = 5 with weights 10 on setosa's rows: its
  # unweighted fit, (0.041, 0.598, 0).
  ones <- rep(1, 150)
  fit <- function(v) block_lasso(x, iris$Sepal.Length, group = iris$Species, lambda = 5,
                                 weights = v, thresh = 1e-12)
  with_setosa <- fit(replace(ones, setosa, 10))
  expect_identical(with_setosa$beta[4:9, ], fit(ones)$beta[4:9, ])
  expect_equal(unname(with_setosa$beta[4:6, 1]), c(0.041, 0.598, 0), tolerance = 1e-3)
})

test_that("zero weights on some of a block's rows are those rows left out", {
  # The block-diagonal form; block 2 has weight 0 on 6 of its 20 rows. Left
  # out, block 2 has 14 rows: its weights add up to 14 instead of 20, so
  # the same fit is at lambda * 14 / 20.
  set.seed(6)
  sizes <- c(15, 20, 12)
  q <- 3
  full <- matrix(0, sum(sizes), 3 * q)
  rows <- split(seq_len(sum(sizes)), rep(1:3, sizes))
  for (k in 1:3) full[rows[[k]], (k - 1) * q + 1:q] <- rnorm(sizes[k] * q)
  y <- drop(full %*% rnorm(3 * q)) + rnorm(sum(sizes))
  w <- rep(1, sum(sizes))
  zero <- rows[[2]][c(1, 4, 5, 9, 17, 20)]
  w[zero] <- 0
  lam <- c(8, 2, 0.5)
  for (standardize in c(TRUE, FALSE)) {
    weighted <- block_lasso(full, y, blocks = sizes, weights = w, lambda = lam,
                            standardize = standardize, thresh = 1e-12)
    dropped <- block_lasso(full[-zero, ], y[-zero], blocks = c(15, 14, 12),
                           lambda = lam * 14 / 20, standardize = standardize, thresh = 1e-12)
    cols <- 4:6
    expect_equal(unname(weighted$beta[cols, ]), unname(dropped$beta[cols, ]), tolerance = 1e-8)
    expect_equal(unname(weighted$a0[2, ]), unname(dropped$a0[2, ]), tolerance = 1e-8)
    # The other blocks have all their weights: the fit without any weights.
    unweighted <- block_lasso(full, y, blocks = sizes, lambda = lam, standardize = standardize,
                              thresh = 1e-12)
    expect_equal(weighted$beta[-cols, ], unweighted$beta[-cols, ], tolerance = 1e-8)
  }
  # Unpenalised, the weighted fit is weighted least squares: lm's.
  ls <- block_lasso(full, y, blocks = sizes, weights = w, penalty.factor = rep(0, q),
                    thresh = 1e-13)
  X2 <- full[rows[[2]], 4:6]
  want <- coef(lm(y[rows[[2]]] ~ X2, weights = w[rows[[2]]]))
  expect_equal(unname(c(ls$a0[2, 1], ls$beta[4:6, 1])), unname(want), tolerance = 1e-7)
})

test_that("an offset is subtracted from the response", {
  d <- random_blocks(29, K = 2, q = 3)
  x <- do.call(rbind, d$x)
  g <- rep(c("a", "b"), d$sizes)
  o <- seq_along(d$y_all) / 10
  for (w in list(NULL, seq_along(o))) {
    with_offset <- block_lasso(x, d$y_all, group = g, offset = o, weights = w)
    shifted <- block_lasso(x, d$y_all - o, group = g, weights = w)
    for (part in c("lambda", "beta", "a0", "optimality", "dev.ratio", "nulldev"))
      expect_identical(with_offset[[part]], shifted[[part]], info = part)
    expect_identical(with_offset$data$offset, o)
    expect_identical(with_offset$data$y, d$y_all)
  }
})
