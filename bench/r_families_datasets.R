# block_lasso(family = "binomial" / "poisson") against glmnet on grouped
# data that ship with R (datasets, MASS, survival): each problem's design is
# model.matrix without an intercept, every level of every factor a column of
# its own; the blocks are the levels of one variable left out of the design.
# block_lasso fits the default path of 100 lambda values (with the problem's
# offset), glmnet each block on its own at the mapped values lambda / n_k
# (all penalty factors 1, see "The lambda scale" in ?block_lasso), both on
# one thread.
#
# Per problem: the time of one call on each side (median over the
# repetitions, the two sides alternating; each measurement repeats the call
# enough times to last about 0.2 s), glmnet's time over ours, and for every
# block and every lambda both fitted the objective of each side (half the
# deviance plus lambda times the sum of |coefficient x within-block standard
# deviation|, the offset in the linear predictor): the largest relative
# excess of each side over the better of the two. Also the largest duality
# gap of our fit (certified: at most thresh = 1e-7), the blocks each side
# stopped before the end of the path, and every warning or error either side
# gave.
#
#   BLOCKLASSO_NUM_THREADS=1 taskset -c 8 Rscript bench/r_families_datasets.R \
#       [library path] [repetitions] [regex of problem names]
args <- commandArgs(TRUE)
if (length(args) >= 1 && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
reps <- if (length(args) >= 2) as.integer(args[2]) else 5L
only <- if (length(args) >= 3) args[3] else ""
library(blocklasso)
suppressPackageStartupMessages(library(glmnet))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# The design: numbers as they are, every level of every factor (ordered ones
# too) a 0/1 column, no intercept column.
design <- function(d) {
  d <- as.data.frame(lapply(d, function(v)
    if (is.factor(v)) factor(v, levels = levels(v), ordered = FALSE) else v))
  fac <- names(d)[vapply(d, is.factor, NA)]
  ctr <- stats::setNames(lapply(fac, function(f) contrasts(d[[f]], contrasts = FALSE)), fac)
  x <- model.matrix(~ . - 1, d, contrasts.arg = if (length(ctr)) ctr)
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  x
}

# (model.matrix drops rows with NA: the data are complete or na.omit-ted.)
problem <- function(name, family, y, x, g, offset = NULL) {
  x <- design(x)
  stopifnot(nrow(x) == length(y), length(g) == length(y))
  list(name = name, family = family, y = as.numeric(y), x = x,
       g = droplevels(as.factor(g)), offset = offset)
}

# A data set of counts by cell expanded to one row per observation.
expand <- function(d, counts) d[rep(seq_len(nrow(d)), counts), , drop = FALSE]

problems <- function() {
  out <- list()
  add <- function(p) out[[length(out) + 1L]] <<- p
  if (have("MASS")) {
    bw <- MASS::birthwt
    bw$race <- factor(bw$race, 1:3, c("white", "black", "other"))
    add(problem("birthwt low by race", "binomial", bw$low,
                bw[c("age", "lwt", "smoke", "ptl", "ht", "ui", "ftv")], bw$race))
    add(problem("birthwt low by smoke", "binomial", bw$low,
                bw[c("age", "lwt", "race", "ptl", "ht", "ui", "ftv")], bw$smoke))
    pima <- rbind(MASS::Pima.tr, MASS::Pima.te)
    add(problem("Pima type by age group", "binomial", pima$type == "Yes",
                pima[c("npreg", "glu", "bp", "skin", "bmi", "ped")],
                cut(pima$age, c(20, 24, 29, 39, Inf))))
    bi <- stats::na.omit(MASS::biopsy)
    add(problem("biopsy class by V1 (clump)", "binomial", bi$class == "malignant",
                bi[paste0("V", 2:9)], cut(bi$V1, c(0, 3, 6, 10))))
    # Ten blocks, two of them all malignant (V1 9 and 10).
    add(problem("biopsy class by each V1", "binomial", bi$class == "malignant",
                bi[paste0("V", 2:9)], bi$V1))
  }
  inf <- datasets::infert
  add(problem("infert case by education", "binomial", inf$case,
              inf[c("age", "parity", "induced", "spontaneous")], inf$education))
  # The matched sets: 83 blocks of 2 or 3 rows, one case each.
  add(problem("infert case by stratum", "binomial", inf$case,
              inf[c("age", "parity", "induced", "spontaneous")], inf$stratum))
  es <- datasets::esoph
  es1 <- expand(es, es$ncases)
  es0 <- expand(es, es$ncontrols)
  ese <- rbind(es1, es0)
  add(problem("esoph case by age group", "binomial",
              rep(1:0, c(nrow(es1), nrow(es0))), ese[c("alcgp", "tobgp")], ese$agegp))
  ti <- as.data.frame(datasets::Titanic)
  ti <- expand(ti, ti$Freq)
  add(problem("Titanic survived by sex", "binomial", ti$Survived == "Yes",
              ti[c("Class", "Age")], ti$Sex))
  if (have("survival")) {
    co <- stats::na.omit(survival::colon[survival::colon$etype == 2, ])
    add(problem("colon death by rx", "binomial", co$status,
                co[c("sex", "age", "obstruct", "perfor", "adhere", "nodes", "differ",
                     "extent", "surg", "node4")], co$rx))
  }
  if (have("MASS")) {
    ins <- MASS::Insurance
    add(problem("Insurance claims by district", "poisson", ins$Claims,
                ins[c("Group", "Age")], ins$District, log(ins$Holders)))
    sh <- MASS::ships[MASS::ships$service > 0, ]
    add(problem("ships incidents by type", "poisson", sh$incidents,
                data.frame(year = factor(sh$year), period = factor(sh$period)), sh$type,
                log(sh$service)))
    qu <- MASS::quine
    add(problem("quine days by eth x sex", "poisson", qu$Days, qu[c("Age", "Lrn")],
                interaction(qu$Eth, qu$Sex)))
  }
  wb <- datasets::warpbreaks
  add(problem("warpbreaks by tension", "poisson", wb$breaks, wb["wool"], wb$tension))
  add(problem("warpbreaks by wool", "poisson", wb$breaks, wb["tension"], wb$wool))
  ispr <- datasets::InsectSprays
  add(problem("InsectSprays by spray set", "poisson", ispr$count, ispr["spray"],
              ifelse(ispr$spray %in% c("C", "D", "E"), "CDE", "ABF")))
  add(problem("esoph cases by age group", "poisson", es$ncases, es[c("alcgp", "tobgp")],
              es$agegp, log(es$ncases + es$ncontrols)))
  out
}

objective <- function(family, X, y, o, a, b, lambda) {
  eta <- o + a + drop(X %*% b)
  dev <- if (family == "binomial") {
    -2 * sum(y * plogis(eta, log.p = TRUE) + (1 - y) * plogis(-eta, log.p = TRUE))
  } else {
    mu <- exp(eta)
    2 * sum(ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
  }
  s <- sqrt(colMeans(sweep(X, 2, colMeans(X))^2))
  0.5 * dev + lambda * sum(abs(b * s))
}

# At most 12 names, then their number.
listed <- function(v) {
  if (length(v) > 12) v <- c(v[1:12], sprintf("... (%d)", length(v)))
  paste(v, collapse = ", ")
}

# Runs f, keeping its value, its warnings and its error (if any).
caught <- function(f) {
  warn <- character()
  value <- withCallingHandlers(tryCatch(f(), error = function(e) e),
                               warning = function(w) {
                                 warn <<- c(warn, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
  list(value = value, warnings = unique(warn))
}

# Seconds per call of f over one measurement of `inner` calls.
per_call <- function(f, inner) {
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(inner)) f()
  (proc.time()[["elapsed"]] - t0) / inner
}

compare <- function(p) {
  o <- if (is.null(p$offset)) numeric(length(p$y)) else p$offset
  ours_f <- if (is.null(p$offset)) {
    function() block_lasso(p$x, p$y, group = p$g, family = p$family)
  } else {
    function() block_lasso(p$x, p$y, group = p$g, family = p$family, offset = p$offset)
  }
  rows <- split(seq_along(p$y), p$g)
  t0 <- proc.time()[["elapsed"]]
  ours <- caught(ours_f)
  t_ours <- proc.time()[["elapsed"]] - t0
  if (inherits(ours$value, "error")) {
    return(list(name = p$name, error = paste("block_lasso:", conditionMessage(ours$value))))
  }
  fit <- ours$value
  lambda <- fit$lambda
  fit_block <- function(r) {
    if (is.null(p$offset)) {
      glmnet(p$x[r, , drop = FALSE], p$y[r], family = p$family, lambda = lambda / length(r))
    } else {
      glmnet(p$x[r, , drop = FALSE], p$y[r], family = p$family, lambda = lambda / length(r),
             offset = p$offset[r])
    }
  }
  theirs <- lapply(rows, function(r) caught(function() fit_block(r)))
  t_theirs <- NA_real_
  failed <- vapply(theirs, function(z) inherits(z$value, "error"), NA)
  # Each message of glmnet's with the blocks that gave it.
  said <- lapply(theirs, function(z)
    c(if (inherits(z$value, "error")) paste("error:", conditionMessage(z$value)), z$warnings))
  by_msg <- split(rep(names(said), lengths(said)), unlist(said, use.names = FALSE))
  glm_msgs <- vapply(names(by_msg), function(m)
    sprintf("%s (block%s %s)", gsub("  +", " ", m), if (length(by_msg[[m]]) > 1) "s" else "",
            listed(by_msg[[m]])), "", USE.NAMES = FALSE)
  # glmnet is timed on the blocks it fits (a block it refuses ends its call).
  theirs_f <- function() lapply(rows[!failed], fit_block)
  t0 <- proc.time()[["elapsed"]]
  if (any(!failed)) suppressWarnings(theirs_f())
  t_theirs <- proc.time()[["elapsed"]] - t0

  inner_o <- max(1L, as.integer(ceiling(0.2 / max(t_ours, 1e-3))))
  inner_t <- max(1L, as.integer(ceiling(0.2 / max(t_theirs, 1e-3))))
  to <- tt <- numeric(reps)
  for (i in seq_len(reps)) {
    to[i] <- per_call(function() suppressWarnings(ours_f()), inner_o)
    tt[i] <- if (any(!failed)) per_call(function() suppressWarnings(theirs_f()), inner_t) else NA
  }

  names_ours <- names(fit$blocks)
  ex_ours <- ex_theirs <- 0
  compared <- 0L
  for (nm in names(rows)[!failed]) {
    r <- rows[[nm]]
    k <- match(nm, names_ours)
    gf <- theirs[[nm]]$value
    X <- p$x[r, , drop = FALSE]
    for (l in seq_len(min(fit$fitted[k], length(gf$lambda)))) {
      mine <- objective(p$family, X, p$y[r], o[r], fit$a0[k, l],
                        fit$beta[fit$coef.block == k, l], lambda[l])
      other <- objective(p$family, X, p$y[r], o[r], gf$a0[l], gf$beta[, l], lambda[l])
      best <- min(mine, other)
      ex_ours <- max(ex_ours, (mine - best) / best)
      ex_theirs <- max(ex_theirs, (other - best) / best)
      compared <- compared + 1L
    }
  }
  L <- length(lambda)
  gap <- suppressWarnings(max(fit$optimality, na.rm = TRUE))
  list(name = p$name, family = p$family, K = length(rows),
       nk = range(lengths(rows)), q = ncol(p$x), L = L,
       ours = stats::median(to), theirs = stats::median(tt),
       ex_ours = ex_ours, ex_theirs = ex_theirs, compared = compared,
       gap = gap, nan_gap = any(is.nan(fit$optimality)),
       stop_ours = sum(fit$fitted < L),
       stop_theirs = sum(vapply(theirs[!failed], function(z) length(z$value$lambda) < L, NA)),
       refused = sum(failed), fitted = fit$fitted,
       glm_fitted = vapply(theirs, function(z)
         if (inherits(z$value, "error")) 0L else length(z$value$lambda), 0L)[names(fit$fitted)],
       warn_ours = ours$warnings, warn_theirs = glm_msgs, thresh = fit$thresh)
}

# "block ours/glmnet" for the blocks where either side fitted fewer than L.
short <- function(ours, theirs, L) {
  cut <- which(ours < L | theirs < L)
  listed(sprintf("%s %d/%d", names(ours)[cut], ours[cut], theirs[cut]))
}

ps <- problems()
if (nzchar(only)) ps <- Filter(function(p) grepl(only, p$name), ps)
cat(sprintf(paste("block_lasso (default certified path, thresh 1e-7) against glmnet block",
                  "by block at lambda / n_k; one thread; median of %d\n"), reps))
cat(sprintf("%-30s %-8s %-14s %3s %9s %9s %6s %9s %9s %8s %9s\n", "problem", "family",
            "K x n_k", "q", "ours ms", "glmnet ms", "ratio", "ours exc", "glmnet exc",
            "max gap", "stopped"))
notes <- character()
for (p in ps) {
  r <- compare(p)
  if (!is.null(r$error)) {
    cat(sprintf("%-30s %s\n", r$name, r$error))
    next
  }
  nk <- if (r$nk[1] == r$nk[2]) sprintf("%d x %d", r$K, r$nk[1]) else
    sprintf("%d x %d-%d", r$K, r$nk[1], r$nk[2])
  exc <- if (r$compared) sprintf("%9.1e %9.1e", r$ex_ours, r$ex_theirs) else
    sprintf("%9s %9s", "-", "-")
  cat(sprintf("%-30s %-8s %-14s %3d %9.2f %9.2f %6.2f %s %8.1e %4d/%-4d\n", r$name,
              r$family, nk, r$q, 1e3 * r$ours, 1e3 * r$theirs, r$theirs / r$ours, exc,
              r$gap, r$stop_ours, r$stop_theirs + r$refused))
  if (!is.finite(r$gap) || r$gap > r$thresh || r$nan_gap)
    notes <- c(notes, sprintf("%s: not certified (largest gap %g%s)", r$name, r$gap,
                              if (r$nan_gap) ", NaN gaps" else ""))
  if (r$stop_ours || r$stop_theirs || r$refused)
    notes <- c(notes, sprintf("%s: lambda values fitted by the blocks that did not fit all %d: %s",
                              r$name, r$L, short(r$fitted, r$glm_fitted, r$L)))
  for (w in r$warn_ours) notes <- c(notes, sprintf("%s: block_lasso: %s", r$name, w))
  for (w in r$warn_theirs) notes <- c(notes, sprintf("%s: glmnet: %s", r$name, w))
}
cat("\nms: one call (ours: the whole grouped fit; glmnet: its blocks in turn).",
    "ratio: glmnet / ours.\nexc: largest relative excess of the side's objective over",
    "the better of the two, over every block and lambda both fitted.\nstopped: blocks",
    "stopped before the end of the path, ours/glmnet's (a block glmnet refuses counts).\n",
    "Blocks glmnet refuses are fitted by ours and timed on our side only.\n")
if (length(notes)) cat("\n", paste(notes, collapse = "\n"), "\n", sep = "")
