# The certified path (X_path_block, rule 1) against glmnet's path block by
# block at the same lambda values, one thread each, in one run.
#
#   cmake -S . -B build && cmake --build build -j4
#   Rscript bench/r_path_vs_glmnet.R build/libblocklasso.so [thresh] [repetitions]
#
# Default path: nlambda = 100 values, geometric from X_path_lambda_max down to
# 1e-4 * lambda_max when every block has at least as many rows as
# coefficients, else 1e-2. Per block of N rows and q unit weights our
# objective divided by N is glmnet's at lambda_g = lambda / N.
#
# Columns: time of our one call (lambda_max included), time of the glmnet
# loop over the blocks (default thresh 1e-7), their ratio, and the largest
# relative excess of the objective over glmnet's tight optimum (thresh
# 1e-14), over every block and lambda, for our fit and for glmnet's default
# fit. glmnet needs at least two columns, so one-column shapes have only our
# time.
args <- commandArgs(trailingOnly = TRUE)
dyn.load(args[1])
thresh <- if (length(args) >= 2) as.numeric(args[2]) else 1e-7
reps <- if (length(args) >= 3) as.integer(args[3]) else 3L
# BENCH_ONLY: a regular expression, the problems whose names match it;
# BENCH_REFERENCE=0: no tight glmnet fits, so no excess columns (on the
# square and wide single blocks they take minutes).
only <- Sys.getenv("BENCH_ONLY", ".")
reference <- Sys.getenv("BENCH_REFERENCE", "1") != "0"
suppressPackageStartupMessages(library(glmnet))

packed <- function(blocks) {
  list(y = unlist(lapply(blocks, `[[`, "y")),
       X = unlist(lapply(blocks, function(b) as.double(b$x))),
       n_vec = vapply(blocks, function(b) length(b$y), 0L),
       q = ncol(blocks[[1]]$x), K = length(blocks))
}

ours <- function(d, intercept, standardize, nlambda = 100L) {
  p <- d$K * d$q
  w <- rep(1, p)
  n <- length(d$y)
  lm <- .C("X_path_lambda_max", d$y, d$X, d$n_vec, as.integer(n), as.integer(p),
           as.integer(d$K), w, as.integer(intercept), as.integer(standardize),
           r = double(1))$r
  ratio <- if (all(d$n_vec >= d$q)) 1e-4 else 1e-2
  lambda <- lm * ratio^(seq(0, 1, length.out = nlambda))
  r <- .C("X_path_block", d$y, d$X, d$n_vec, as.integer(n), as.integer(p), as.integer(d$K), w,
          as.integer(nlambda), lambda, as.integer(intercept), as.integer(standardize), 1L,
          as.double(thresh), 100000L, state = double(p), 0, beta = double(p * nlambda),
          a0 = double(d$K * nlambda), gap = double(d$K * nlambda),
          sweeps = integer(d$K * nlambda))
  list(lambda = lambda, beta = matrix(r$beta, p, nlambda), a0 = matrix(r$a0, d$K, nlambda),
       gap = r$gap, sweeps = r$sweeps)
}

theirs <- function(blocks, lambda, intercept, standardize, th = 1e-7) {
  lapply(blocks, function(b) {
    g <- glmnet(b$x, b$y, lambda = lambda / nrow(b$x), intercept = intercept,
                standardize = standardize, thresh = th, maxit = 1e7)
    as.matrix(coef(g))
  })
}

objective <- function(b, beta, a, lambda, sdk) {
  0.5 * colSums((b$y - b$x %*% beta - rep(a, each = nrow(b$x)))^2) +
    lambda * colSums(abs(beta) * sdk)
}

median_time <- function(f) {
  stats::median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

bench <- function(name, blocks, intercept, standardize) {
  d <- packed(blocks)
  fit <- NULL
  t_ours <- median_time(function() fit <<- ours(d, intercept, standardize))
  q <- d$q
  line <- sprintf("%-28s %d/%d %8.3f s", name, intercept, standardize, t_ours)
  if (q >= 2) {
    g <- NULL
    t_g <- median_time(function() g <<- theirs(blocks, fit$lambda, intercept, standardize))
    ex_ours <- ex_g <- NA_real_
    if (reference) {
      tight <- theirs(blocks, fit$lambda, intercept, standardize, 1e-14)
      ex_ours <- ex_g <- 0
    }
    for (k in seq_along(blocks)[reference]) {
      b <- blocks[[k]]
      sdk <- if (standardize) apply(b$x, 2, function(v) sqrt(mean((v - mean(v))^2))) else rep(1, q)
      best <- objective(b, tight[[k]][-1, , drop = FALSE], tight[[k]][1, ], fit$lambda, sdk)
      mine <- objective(b, fit$beta[(k - 1) * q + seq_len(q), , drop = FALSE], fit$a0[k, ],
                        fit$lambda, sdk)
      gl <- objective(b, g[[k]][-1, , drop = FALSE], g[[k]][1, ], fit$lambda, sdk)
      ok <- best > 0
      ex_ours <- max(ex_ours, ((mine - best) / best)[ok])
      ex_g <- max(ex_g, ((gl - best) / best)[ok])
    }
    line <- paste(line, sprintf("%8.3f s %7.1fx   %9.2e %9.2e", t_g, t_g / t_ours, ex_ours, ex_g))
  }
  cat(line, sprintf("  max gap %.1e, sweeps %d\n", max(fit$gap), sum(fit$sweeps)))
}

blocks_of <- function(df, by, response, columns) {
  lapply(split(df, df[[by]], drop = TRUE), function(d)
    list(x = as.matrix(d[, columns]), y = d[[response]]))
}

synthetic <- function(K, N, q, seed) {
  set.seed(seed)
  lapply(seq_len(K), function(k) {
    common <- rnorm(N)
    x <- sqrt(0.7) * matrix(rnorm(N * q), N, q) + sqrt(0.3) * common + 2
    y <- drop(x %*% (rnorm(q) * rbinom(q, 1, 0.6))) + rnorm(N) + 1
    list(x = x, y = y)
  })
}

cat(sprintf("thresh %g, %d repetitions, glmnet %s, R %s\n", thresh, reps,
            packageVersion("glmnet"), getRversion()))
cat(sprintf("%-28s %s %10s %10s %8s   %9s %9s\n", "problem", "i/s", "ours", "glmnet", "ratio",
            "excess", "glmnet's"))
sets <- list(
  "iris by Species" = blocks_of(iris, "Species", "Sepal.Length",
                                c("Sepal.Width", "Petal.Length", "Petal.Width")),
  "ChickWeight by Diet" = blocks_of(transform(ChickWeight, Time2 = Time^2, Chick = as.numeric(Chick)),
                                    "Diet", "weight", c("Time", "Time2", "Chick")),
  "CO2 by Plant" = blocks_of(transform(CO2, lconc = log(conc)), "Plant", "uptake",
                             c("conc", "lconc")),
  "10 x (2000 x 20)" = synthetic(10, 2000, 20, 1),
  "1000 x (50 x 5)" = synthetic(1000, 50, 5, 2),
  "1 x (100000 x 50)" = synthetic(1, 100000, 50, 3),
  "100000 x (1 x 1)" = synthetic(100000, 1, 1, 4),
  "1 x (100 x 1000)" = synthetic(1, 100, 1000, 5),
  "1 x (600 x 600)" = synthetic(1, 600, 600, 6),
  "1 x (2000 x 600)" = synthetic(1, 2000, 600, 7),
  "5 x (50 x 200)" = synthetic(5, 50, 200, 8)
)
for (name in grep(only, names(sets), value = TRUE))
  for (mode in list(c(0L, 0L), c(1L, 1L)))
    bench(name, sets[[name]], mode[1], mode[2])
