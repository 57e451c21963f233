# The lasso path as an R user fits it: block_lasso() on a list of blocks
# with its defaults (100 lambda values, thresh = 1e-7, intercept and
# standardisation) against glmnet fitted block by block at the same lambda
# values, one thread each, the two timed in turn within every repetition.
# Then the library's threads against one thread from R, and
# cv_block_lasso() against cv.glmnet block by block.
#
#   R CMD INSTALL -l /tmp/rlib .            # the package, into some library
#   BLOCKLASSO_NUM_THREADS=1 taskset -c 12 Rscript bench/r_path_vs_glmnet.R /tmp/rlib
#   Rscript bench/r_path_vs_glmnet.R /tmp/rlib --quick          # a quick look
#   Rscript bench/r_path_vs_glmnet.R /tmp/rlib --only='20000|100000' --sections=path
#
# Command line: the library to load blocklasso from (first argument that is
# not an option; none or empty: the default library), then options:
#   --only=REGEX       only the problems whose names match (every section)
#   --skip=REGEX       not the problems whose names match
#   --sections=LIST    comma-separated among path, threads, cv (default all)
#   --reps=N           repetitions (default 5)
#   --threads=T        the thread count set against one (default 7)
#   --quick            one repetition and no reference fits: the times of
#                      ours and glmnet's default only, in a few minutes
# Each option also reads from the environment as BENCH_ONLY, BENCH_SKIP,
# BENCH_SECTIONS, BENCH_REPS, BENCH_THREADS, BENCH_QUICK=1; the command
# line wins.
#
# The scales. block_lasso() minimises, per block k of n_k rows and q
# coefficients with penalty weights w,
#   P_k(b, a) = 1/2 ||y - a - X b||^2 + lambda * sum_j w_j s_j |b_j|,
# s_j the column's standard deviation (divisor n_k) under standardisation,
# else 1. glmnet minimises 1/(2 n_k) ||y - a - X b||^2 + lambda_g *
# sum_j v_j s_j |b_j| with its penalty factors rescaled to sum to q,
# v_j = w_j q / sum(w): the same minimiser at lambda_g = lambda * sum(w) /
# (n_k q), lambda / n_k for the unit weights used here. Both sides get the
# same intercept and standardisation options.
#
# Accuracy. Every objective is computed here, in R, on the scale of P_k,
# from the coefficients each fit returns. The reference optimum of a block
# at a lambda is the smallest objective of three fits: our default fit,
# block_lasso() at thresh = 1e-12 with at most ten times the default fit's
# largest sweep count per lambda, and at least BENCH_TIGHT_MAXIT (a bound,
# in case the rounding of P and D keeps the gap above 1e-12), and glmnet at
# thresh = 1e-14 (maxit 1e7); our tight fit is checked against glmnet's: a
# row where it ends above it says so. Each of our fits certifies a lower bound
# P (1 - gap) <= min P; "reference within" is the largest relative distance
# of the reference from the best such bound, so no fit's true excess is
# more than its excess here plus that. The excess of a fit is its largest
# relative distance (P - ref) / ref over every block and lambda. "glmnet
# equal" is glmnet at the loosest thresh among 1e-8, 1e-9, ..., 1e-14 whose
# excess is at most ours (an excess below BENCH_FLOOR counts as none: the
# objectives' rounding), timed in the same repetitions; "none; 1e-14" when
# even 1e-14 stays above ours, and then the times are glmnet's at 1e-14.
#
# Times: median over the repetitions of the elapsed time of one
# block_lasso() call (everything the user waits for: the input checks, the
# packing, the fit, the deviances and names) and of the loop of glmnet()
# calls over the blocks (the blocks already split, as the list form takes
# them). A call of a few milliseconds is repeated within a repetition to
# take about 0.1 s, and its time divided. Within a repetition the sides
# take turns (ours, glmnet's default, glmnet at equal accuracy), the order
# reversed every other repetition. "ratio" is glmnet's time over ours:
# above 1, ours is faster.
#
# Further settings from the environment:
#   BENCH_SLOW_REPS    repetitions of a problem whose untimed first runs
#                      (ours, glmnet's default and glmnet at equal accuracy)
#                      take over BENCH_SLOW_SECONDS (default 3 repetitions,
#                      20 seconds)
#   BENCH_REFERENCE    0: no tight fits, so only the times of ours and
#                      glmnet's default
#   BENCH_TIGHT_MAXIT  least sweeps per lambda of our tight fit (default 1000)
#   BENCH_FORM         "list" (default): block_lasso(x_list, y_list); "group":
#                      the blocks stacked, block_lasso(x, y, group = g)
#   BENCH_MODE         "1/1" (default: intercept and standardisation, as both
#                      packages default) or "0/0" (neither)
#   BENCH_FLOOR        relative excess taken as rounding (default 1e-13)
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s(=|$)", name), args, value = TRUE)
  if (length(hit)) return(sub(sprintf("^--%s=?", name), "", hit[length(hit)]))
  v <- Sys.getenv(paste0("BENCH_", toupper(name)), "")
  if (nzchar(v)) v else default
}
known <- "^--(only|skip|sections|reps|threads|quick)(=|$)"
bad <- grep("^--", args, value = TRUE)
bad <- bad[!grepl(known, bad)]
if (length(bad)) stop("unknown option ", bad[1L])
lib <- args[!grepl("^--", args)]
if (length(lib) >= 1 && nzchar(lib[1])) .libPaths(c(lib[1], .libPaths()))
env_number <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(v) else default
}
quick <- option("quick", "0") %in% c("", "1")
only <- option("only", ".")
skip <- option("skip", "")
sections <- strsplit(option("sections", "path,threads,cv"), ",", fixed = TRUE)[[1]]
if (!all(sections %in% c("path", "threads", "cv")))
  stop("--sections takes path, threads and cv")
reps <- as.integer(option("reps", if (quick) "1" else "5"))
n_threads <- as.integer(option("threads", "7"))
slow_reps <- as.integer(env_number("BENCH_SLOW_REPS", 3))
slow_seconds <- env_number("BENCH_SLOW_SECONDS", 20)
reference <- !quick && Sys.getenv("BENCH_REFERENCE", "1") != "0"
floor_excess <- env_number("BENCH_FLOOR", 1e-13)
tight_maxit <- env_number("BENCH_TIGHT_MAXIT", 1000)
form <- Sys.getenv("BENCH_FORM", "list")
if (!form %in% c("list", "group")) stop("BENCH_FORM must be \"list\" or \"group\"")
mode <- Sys.getenv("BENCH_MODE", "1/1")
if (!mode %in% c("1/1", "0/0")) stop("BENCH_MODE must be \"1/1\" or \"0/0\"")
intercept <- standardize <- mode == "1/1"
suppressPackageStartupMessages({
  library(blocklasso)
  library(glmnet)
})

# ---------------------------------------------------------------------------
# The two sides as a user calls them.

# The data as ours takes it, made before any timing: the list of the
# blocks' matrices and responses, or (BENCH_FORM=group) the blocks stacked
# into one matrix with a grouping vector whose labels sort in block order.
our_input <- function(blocks) {
  x <- lapply(blocks, `[[`, "x")
  y <- lapply(blocks, `[[`, "y")
  if (form == "list") return(list(x = x, y = y, group = NULL))
  n_vec <- vapply(x, nrow, 1L)
  list(x = do.call(rbind, x), y = unlist(y, use.names = FALSE),
       group = rep(sprintf("b%05d", seq_along(x)), n_vec))
}

ours <- function(input, lambda = NULL, thresh = 1e-7, maxit = 1e5, threads = 1) {
  args <- list(input$x, input$y, intercept = intercept, standardize = standardize,
               thresh = thresh, maxit = maxit, threads = threads)
  if (!is.null(input$group)) args$group <- input$group
  if (!is.null(lambda)) args$lambda <- lambda
  do.call(block_lasso, args)
}

# glmnet's lambda for block b at our lambda (unit penalty weights).
glmnet_lambda <- function(b, lambda) {
  w <- rep(1, ncol(b$x))
  lambda * sum(w) / (nrow(b$x) * length(w))
}

# thresh = NULL: glmnet's defaults (thresh 1e-7, maxit 1e5); a tighter
# thresh gets room for the sweeps it needs.
theirs <- function(blocks, lambda, thresh = NULL) {
  lapply(blocks, function(b) {
    if (is.null(thresh)) {
      glmnet(b$x, b$y, lambda = glmnet_lambda(b, lambda), intercept = intercept,
             standardize = standardize)
    } else {
      glmnet(b$x, b$y, lambda = glmnet_lambda(b, lambda), intercept = intercept,
             standardize = standardize, thresh = thresh, maxit = 1e7)
    }
  })
}

# ---------------------------------------------------------------------------
# Objectives, on the scale of P_k: a list over blocks of vectors over lambda.

column_scale <- function(x) {
  if (!standardize) return(rep(1, ncol(x)))
  apply(x, 2L, function(v) sqrt(mean((v - mean(v))^2)))
}

objective <- function(b, s, beta, a, lambda) {
  r <- b$y - b$x %*% beta - rep(a, each = nrow(b$x))
  0.5 * colSums(r^2) + lambda * colSums(abs(beta) * s)
}

objectives_ours <- function(blocks, scales, fit) {
  q <- ncol(blocks[[1]]$x)
  lapply(seq_along(blocks), function(k)
    objective(blocks[[k]], scales[[k]], fit$beta[(k - 1) * q + seq_len(q), , drop = FALSE],
              fit$a0[k, ], fit$lambda))
}

objectives_theirs <- function(blocks, scales, fits, lambda) {
  lapply(seq_along(blocks), function(k) {
    g <- fits[[k]]
    if (length(g$lambda) != length(lambda))
      stop(sprintf("glmnet returned %d of %d lambda values", length(g$lambda), length(lambda)))
    beta <- as.matrix(g$beta)
    objective(blocks[[k]], scales[[k]], beta, g$a0, lambda)
  })
}

# The largest relative excess over the reference, every block and lambda.
excess <- function(obj, ref) {
  max(unlist(Map(function(o, r) {
    ok <- r > 0
    if (any(ok)) ((o - r) / r)[ok] else 0
  }, obj, ref)))
}

# How far the reference may lie above the optimum: each of our fits has a
# dual value D = P (1 - gap) <= min P; the largest relative distance of the
# reference from the best of them, over every block and lambda.
certified <- function(ref, objs, gaps) {
  max(unlist(lapply(seq_along(ref), function(k) {
    lower <- do.call(pmax, lapply(seq_along(objs), function(i)
      objs[[i]][[k]] * (1 - gaps[[i]][, k])))
    ok <- ref[[k]] > 0
    if (any(ok)) ((ref[[k]] - lower) / ref[[k]])[ok] else 0
  })))
}

# ---------------------------------------------------------------------------

# Progress on standard error, with the minutes since the start.
started <- proc.time()[["elapsed"]]
note <- function(...) message(sprintf("[%.1f min] ", (proc.time()[["elapsed"]] - started) / 60), ...)

# Elapsed seconds per call of m calls in a row (m > 1 for calls of a few
# milliseconds, whose single times the clock's resolution would swamp).
timed <- function(f, m) system.time(for (j in seq_len(m)) f(), gcFirst = TRUE)[["elapsed"]] / m
secs <- function(t) if (is.na(t)) "" else if (t < 0.01) sprintf("%.1f ms", 1000 * t) else
  if (t < 1) sprintf("%.0f ms", 1000 * t) else sprintf("%.2f s", t)
calls_for <- function(once) as.integer(min(1000, max(1, ceiling(0.1 / max(once, 1e-4)))))

bench <- function(name, blocks, single = FALSE) {
  # Untimed first runs: our default path, which gives the lambda values
  # for glmnet (or the one lambda, a tenth of the path's first), and
  # glmnet's default fit there.
  input <- our_input(blocks)
  fit <- ours(input)
  lambda <- fit$lambda
  lambda_arg <- if (single) lambda[1L] / 10 else NULL
  if (single) lambda <- lambda_arg
  once_ours <- system.time(fit <- ours(input, lambda_arg))[["elapsed"]]
  once_g <- system.time(g_default <- theirs(blocks, lambda))[["elapsed"]]
  m_ours <- calls_for(once_ours)
  m_g <- calls_for(once_g)

  ex_ours <- ex_g <- ex_g14 <- ex_tight <- ref_gap <- ex_eq <- NA_real_
  tight_above <- FALSE
  eq_thresh <- NA_real_
  reached <- FALSE
  if (reference) {
    scales <- lapply(blocks, function(b) column_scale(b$x))
    note(name, ": our fit at thresh 1e-12")
    # Room for ten times the sweeps the default fit took at its hardest
    # lambda, at least BENCH_TIGHT_MAXIT: a tight fit cut off sooner can
    # end above the default one.
    tight_cap <- max(tight_maxit, 10 * max(fit$sweeps))
    tight <- suppressWarnings(ours(input, lambda, thresh = 1e-12, maxit = tight_cap))
    note(name, ": glmnet at thresh 1e-14")
    once_g14 <- system.time(g14 <- theirs(blocks, lambda, thresh = 1e-14))[["elapsed"]]
    o_tight <- objectives_ours(blocks, scales, tight)
    o_g14 <- objectives_theirs(blocks, scales, g14, lambda)
    o_fit <- objectives_ours(blocks, scales, fit)
    ref <- Map(pmin, o_fit, o_tight, o_g14)
    ex_ours <- excess(o_fit, ref)
    ref_gap <- certified(ref, list(o_fit, o_tight), list(fit$optimality, tight$optimality))
    ex_g <- excess(objectives_theirs(blocks, scales, g_default, lambda), ref)
    ex_g14 <- excess(o_g14, ref)
    ex_tight <- excess(o_tight, ref)
    # The reference must be ours: our tight fit at or below glmnet's
    # tightest everywhere, up to the objectives' rounding.
    tight_above <- excess(o_tight, o_g14) > floor_excess
    target <- max(ex_ours, floor_excess)
    for (th in 10^-(8:14)) {
      if (th != 1e-14) note(name, sprintf(": glmnet at thresh %g", th))
      if (th == 1e-14) {
        e <- ex_g14
        once_eq <- once_g14
      } else {
        once_eq <- system.time(g_th <- theirs(blocks, lambda, th))[["elapsed"]]
        e <- excess(objectives_theirs(blocks, scales, g_th, lambda), ref)
      }
      if (e <= target) {
        eq_thresh <- th
        ex_eq <- e
        reached <- TRUE
        break
      }
    }
    # glmnet does not come down to our excess: its tightest fit is timed
    # instead, and the row says that it stays above.
    if (!reached) {
      eq_thresh <- 1e-14
      ex_eq <- ex_g14
      once_eq <- once_g14
    }
    m_eq <- calls_for(once_eq)
  }
  first <- once_ours + once_g + if (reference) once_eq else 0
  n_reps <- if (first > slow_seconds) min(reps, slow_reps) else reps
  note(name, sprintf(": %d repetitions", n_reps))

  t_ours <- t_g <- t_eq <- rep(NA_real_, n_reps)
  for (i in seq_len(n_reps)) {
    run_ours <- function() t_ours[i] <<- timed(function() ours(input, lambda_arg), m_ours)
    run_g <- function() t_g[i] <<- timed(function() theirs(blocks, lambda), m_g)
    run_eq <- function() if (!is.na(eq_thresh))
      t_eq[i] <<- timed(function() theirs(blocks, lambda, eq_thresh), m_eq)
    if (i %% 2L == 1L) {
      run_ours(); run_g(); run_eq()
    } else {
      run_eq(); run_g(); run_ours()
    }
  }
  med_ours <- stats::median(t_ours)
  med_g <- stats::median(t_g)
  med_eq <- stats::median(t_eq)
  sci <- function(v) if (is.na(v)) "" else sprintf("%.1e", v)
  ratio <- function(a, b) if (is.na(a) || is.na(b)) "" else sprintf("%.2fx", a / b)
  eq <- if (!reference) c("", "", "") else
    c(sprintf("%s1e%d (%s)", if (reached) "" else "none; ", round(log10(eq_thresh)),
              sci(ex_eq)), secs(med_eq), ratio(med_eq, med_ours))
  cat(sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
              name, n_reps, secs(med_ours), secs(med_g), ratio(med_g, med_ours), sci(ex_ours),
              sci(ex_g), eq[1], eq[2], eq[3], sci(ex_g14),
              paste0(sci(ex_tight), if (tight_above) " (above glmnet 1e-14)" else ""),
              sci(ref_gap)))
  flush(stdout())
}

# ---------------------------------------------------------------------------
# The problems: K blocks of N x q, columns sharing a common factor that
# takes `common` of their variance (pairwise correlation `common`), and a
# response on about 60 % of them.

synthetic <- function(K, N, q, seed, common = 0.3) {
  set.seed(seed)
  lapply(seq_len(K), function(k) {
    f <- rnorm(N)
    x <- sqrt(1 - common) * matrix(rnorm(N * q), N, q) + sqrt(common) * f + 2
    y <- drop(x %*% (rnorm(q) * rbinom(q, 1, 0.6))) + rnorm(N) + 1
    list(x = x, y = y)
  })
}

# R's data sets, split by a grouping column.
blocks_of <- function(df, by, response, columns) {
  lapply(split(df, df[[by]], drop = TRUE), function(d)
    list(x = as.matrix(d[, columns]), y = d[[response]]))
}

problems <- list(
  list("iris by Species, 3 x (50 x 3)", function()
    blocks_of(iris, "Species", "Sepal.Length", c("Sepal.Width", "Petal.Length", "Petal.Width"))),
  list("ChickWeight by Diet, 4 x (118-220 x 3)", function()
    blocks_of(transform(ChickWeight, Time2 = Time^2, Chick = as.numeric(Chick)), "Diet",
              "weight", c("Time", "Time2", "Chick"))),
  list("CO2 by Plant, 12 x (7 x 2)", function()
    blocks_of(transform(CO2, lconc = log(conc)), "Plant", "uptake", c("conc", "lconc"))),
  list("1000 x (50 x 5)", function() synthetic(1000, 50, 5, 2)),
  list("10 x (2000 x 20)", function() synthetic(10, 2000, 20, 1)),
  list("10 x (2000 x 20), one lambda", function() synthetic(10, 2000, 20, 1), TRUE),
  list("2000 x (200 x 10)", function() synthetic(2000, 200, 10, 2)),
  list("1 x (100000 x 50)", function() synthetic(1, 100000, 50, 3)),
  list("10 x (20000 x 50)", function() synthetic(10, 20000, 50, 4)),
  list("50 x (500 x 100), correlation 0.8", function() synthetic(50, 500, 100, 9, 0.8)),
  list("1 x (100 x 1000)", function() synthetic(1, 100, 1000, 5)),
  list("10 x (500 x 500)", function() synthetic(10, 500, 500, 10)),
  list("1 x (2000 x 600)", function() synthetic(1, 2000, 600, 7)),
  list("1 x (600 x 600)", function() synthetic(1, 600, 600, 6))
)

wanted <- function(name) grepl(only, name) && !(nzchar(skip) && grepl(skip, name))
commit <- Sys.getenv("BENCH_COMMIT", "")
cat(sprintf("blocklasso %s%s, glmnet %s, R %s; %s form; intercept and standardize %s\n\n",
            packageVersion("blocklasso"), if (nzchar(commit)) sprintf(" (commit %s)", commit)
            else "", packageVersion("glmnet"), getRversion(), form,
            if (intercept) "TRUE" else "FALSE"))

if ("path" %in% sections) {
  cat(sprintf(paste0("The path: %d repetitions (%d for a problem whose first runs take over ",
                     "%g s)%s\n\n"), reps, min(reps, slow_reps), slow_seconds,
              if (reference) "" else "; no reference fits"))
  cat(paste0("| problem | reps | ours | glmnet | ratio | excess ours | excess glmnet | ",
             "glmnet equal: thresh (excess) | time | ratio | excess glmnet 1e-14 | ",
             "excess ours 1e-12 | reference within |\n"))
  cat("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
  for (p in problems) {
    if (!wanted(p[[1]])) next
    bench(p[[1]], p[[2]](), single = length(p) >= 3 && p[[3]])
  }
  cat("\n")
}

# ---------------------------------------------------------------------------
# The library's threads from R: block_lasso() with threads = T against
# threads = 1 on the same input, taking turns, the bits compared.

bench_threads <- function(name, blocks) {
  input <- our_input(blocks)
  one <- ours(input)
  many <- ours(input, threads = n_threads)
  same <- identical(one$beta, many$beta) && identical(one$a0, many$a0) &&
    identical(one$optimality, many$optimality)
  once_1 <- system.time(ours(input))[["elapsed"]]
  once_t <- system.time(ours(input, threads = n_threads))[["elapsed"]]
  m_1 <- calls_for(once_1)
  m_t <- calls_for(once_t)
  t_1 <- t_t <- rep(NA_real_, reps)
  for (i in seq_len(reps)) {
    run_1 <- function() t_1[i] <<- timed(function() ours(input), m_1)
    run_t <- function() t_t[i] <<- timed(function() ours(input, threads = n_threads), m_t)
    if (i %% 2L == 1L) {
      run_1(); run_t()
    } else {
      run_t(); run_1()
    }
  }
  med_1 <- stats::median(t_1)
  med_t <- stats::median(t_t)
  cat(sprintf("| %s | %d | %s | %s | %.2fx | %d | %s |\n", name, reps, secs(med_1), secs(med_t),
              med_1 / med_t, many$threads$threads, if (same) "yes" else "NO"))
  flush(stdout())
}

thread_problems <- list(
  list("2000 x (200 x 10)", function() synthetic(2000, 200, 10, 2)),
  list("10 x (20000 x 50)", function() synthetic(10, 20000, 50, 4)),
  list("1 x (100000 x 50)", function() synthetic(1, 100000, 50, 3))
)

if ("threads" %in% sections) {
  cat(sprintf("Threads: block_lasso() on %d threads against 1, %d repetitions, %d CPUs allowed\n\n",
              n_threads, reps, length(parallel::mcaffinity())))
  cat(sprintf("| problem | reps | 1 thread | %d threads | speed-up | threads used | same bits |\n",
              n_threads))
  cat("|---|---|---|---|---|---|---|\n")
  for (p in thread_problems) if (wanted(p[[1]])) bench_threads(p[[1]], p[[2]]())
  cat("\n")
}

# ---------------------------------------------------------------------------
# Cross-validation: cv_block_lasso() (10 folds drawn within every block,
# one thread, so the folds in turn) against cv.glmnet() block by block (10
# folds, at the lambda of our path mapped to each block), taking turns.
# The folds differ, so the chosen lambda may too: the table gives ours and
# the range of glmnet's per block, on our scale.

bench_cv <- function(name, blocks) {
  input <- our_input(blocks)
  set.seed(11)
  cv <- cv_block_lasso(input$x, input$y, intercept = intercept, standardize = standardize,
                       threads = 1)
  lambda <- cv$lambda
  theirs_cv <- function() lapply(blocks, function(b)
    cv.glmnet(b$x, b$y, lambda = glmnet_lambda(b, lambda), nfolds = 10,
              intercept = intercept, standardize = standardize))
  set.seed(11)
  g <- theirs_cv()
  g_min <- vapply(seq_along(blocks), function(k) g[[k]]$lambda.min * nrow(blocks[[k]]$x), 1)
  ours_cv <- function() cv_block_lasso(input$x, input$y, intercept = intercept,
                                       standardize = standardize, threads = 1)
  t_o <- t_g <- rep(NA_real_, reps)
  for (i in seq_len(reps)) {
    run_o <- function() t_o[i] <<- timed(ours_cv, 1)
    run_g <- function() t_g[i] <<- timed(theirs_cv, 1)
    if (i %% 2L == 1L) {
      run_o(); run_g()
    } else {
      run_g(); run_o()
    }
  }
  med_o <- stats::median(t_o)
  med_g <- stats::median(t_g)
  cat(sprintf("| %s | %d | %s | %s | %.2fx | %.4g | %.4g to %.4g |\n", name, reps, secs(med_o),
              secs(med_g), med_g / med_o, cv$lambda.min, min(g_min), max(g_min)))
  flush(stdout())
}

cv_problems <- list(
  list("20 x (2000 x 200)", function() synthetic(20, 2000, 200, 12))
)

if ("cv" %in% sections) {
  cat(sprintf("Cross-validation, 10 folds, one thread each, %d repetitions\n\n", reps))
  cat(paste0("| problem | reps | cv_block_lasso() | cv.glmnet, block by block | ratio | ",
             "lambda.min, ours | lambda.min, glmnet's per block |\n"))
  cat("|---|---|---|---|---|---|---|\n")
  for (p in cv_problems) if (wanted(p[[1]])) bench_cv(p[[1]], p[[2]]())
  cat("\n")
}
