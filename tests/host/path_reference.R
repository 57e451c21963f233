# X_path_block's certified fits against glmnet run to thresh = 1e-14, block by
# block, on data sets that come with R, raw and with intercept and
# standardisation: the objective of every fit is within 1e-6 (relative) of
# glmnet's, its reported gap is at most the target, and X_path_lambda_max
# is the lambda at which glmnet's coefficients all vanish.
#
# Usage: Rscript path_reference.R <libblocklasso.so>
#
# Mapping: for a block of N rows and q weights w, our objective divided by N
# is glmnet's with lambda_g = lambda * sum(w) / (N q) and penalty.factor = w
# (which glmnet rescales to sum to q).
args <- commandArgs(trailingOnly = TRUE)
dyn.load(args[1])
suppressPackageStartupMessages(library(glmnet))

path_fit <- function(blocks, w, lambda, intercept, standardize, thresh = 1e-7, maxit = 100000L) {
  K <- length(blocks)
  q <- ncol(blocks[[1]]$x)
  p <- K * q
  y <- unlist(lapply(blocks, `[[`, "y"))
  X <- unlist(lapply(blocks, function(b) as.double(b$x)))
  n_vec <- vapply(blocks, function(b) length(b$y), 0L)
  L <- length(lambda)
  r <- .C("X_path_block", as.double(y), as.double(X), as.integer(n_vec),
          as.integer(length(y)), as.integer(p), as.integer(K), as.double(w),
          as.integer(L), as.double(lambda), as.integer(intercept), as.integer(standardize),
          1L, as.double(thresh), as.integer(maxit), state = double(p), 0,
          beta = double(p * L), a0 = double(K * L), gap = double(K * L),
          sweeps = integer(K * L))
  lm <- .C("X_path_lambda_max", as.double(y), as.double(X), as.integer(n_vec),
           as.integer(length(y)), as.integer(p), as.integer(K), as.double(w),
           as.integer(intercept), as.integer(standardize), result = double(1))$result
  list(beta = matrix(r$beta, p, L), a0 = matrix(r$a0, K, L), gap = matrix(r$gap, K, L),
       sweeps = matrix(r$sweeps, K, L), lambda_max = lm)
}

objective <- function(x, y, b, a, lambda, w) {
  0.5 * sum((y - a - x %*% b)^2) + lambda * sum(w * abs(b))
}

# The penalty is on the standardised coefficient: in original terms the
# weight of beta_j is w_j * sd_j.
scale_of <- function(x, standardize) {
  if (!standardize) return(rep(1, ncol(x)))
  apply(x, 2, function(v) sqrt(mean((v - mean(v))^2)))
}

check <- function(name, blocks, intercept, standardize, nlambda = 20) {
  K <- length(blocks)
  q <- ncol(blocks[[1]]$x)
  set.seed(K * q)
  w <- runif(K * q, 0.5, 1.5)
  fit0 <- path_fit(blocks, w, 1, intercept, standardize)
  lmax <- fit0$lambda_max
  ratio <- if (all(vapply(blocks, function(b) nrow(b$x) >= q, TRUE))) 1e-4 else 1e-2
  lambda <- lmax * ratio^(seq(0, 1, length.out = nlambda))
  fit <- path_fit(blocks, w, lambda, intercept, standardize)
  stopifnot(all(fit$gap <= 1e-7))
  worst <- 0
  top <- 0
  for (k in seq_len(K)) {
    x <- blocks[[k]]$x
    y <- blocks[[k]]$y
    N <- nrow(x)
    wk <- w[(k - 1) * q + seq_len(q)]
    sdk <- scale_of(x, standardize)
    g <- glmnet(x, y, lambda = lambda * sum(wk) / (N * q), penalty.factor = wk,
                intercept = as.logical(intercept), standardize = as.logical(standardize),
                thresh = 1e-14, maxit = 1e7)
    B <- as.matrix(coef(g))
    # glmnet's largest-lambda intercept-only fit: every coefficient 0.
    top <- max(top, max(abs(B[-1, 1])))
    for (l in seq_along(lambda)) {
      bo <- fit$beta[(k - 1) * q + seq_len(q), l]
      ao <- fit$a0[k, l]
      ours <- objective(x, y, bo, ao, lambda[l], wk * sdk)
      theirs <- objective(x, y, B[-1, l], B[1, l], lambda[l], wk * sdk)
      worst <- max(worst, (ours - theirs) / theirs)
    }
    # Just below lambda_max some coefficient of some block leaves zero.
  }
  if (!(worst <= 1e-6)) stop(sprintf("%s: relative excess %.3g over glmnet", name, worst))
  if (!(top <= 1e-10)) stop(sprintf("%s: glmnet has a non-zero coefficient at lambda_max", name))
  cat(sprintf("ok - %s (intercept %d, standardize %d): %d blocks, worst excess %.2e, gap <= %.1e\n",
              name, intercept, standardize, K, worst, max(fit$gap)))
}

blocks_of <- function(df, by, response, columns) {
  lapply(split(df, df[[by]], drop = TRUE), function(d)
    list(x = as.matrix(d[, columns]), y = d[[response]]))
}

sets <- list(
  iris = blocks_of(iris, "Species", "Sepal.Length", c("Sepal.Width", "Petal.Length", "Petal.Width")),
  ChickWeight = blocks_of(transform(ChickWeight, Time2 = Time^2, Chick = as.numeric(Chick)),
                          "Diet", "weight", c("Time", "Time2", "Chick")),
  CO2 = blocks_of(transform(CO2, chilled = as.numeric(Treatment == "chilled"), lconc = log(conc)),
                  "Plant", "uptake", c("conc", "lconc", "chilled"))
)
for (name in names(sets)) {
  for (mode in list(c(0, 0), c(1, 1), c(1, 0), c(0, 1)))
    check(name, sets[[name]], mode[1], mode[2])
}
