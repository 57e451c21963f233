# The number of threads the library's fits use, as data.table's
# setDTthreads() / getDTthreads() set and report theirs.

threads_reasons <- c(
  "half of %d CPUs in the affinity mask",
  "BLOCKLASSO_NUM_THREADS=%s",
  "set by blocklasso_threads()",
  "capped by OMP_NUM_THREADS",
  "capped by OMP_THREAD_LIMIT",
  "limited to 2 by _R_CHECK_LIMIT_CORES_",
  "1 in a forked child",
  "at most 64, the library's limit"
)

# The count last set through blocklasso_threads() (0: the default policy),
# so that a fit's own 'threads' can put it back afterwards.
threads_state <- new.env(parent = emptyenv())
threads_state$set <- 0L

# The policy now: list(n, reason, cpus, why), why in words.
threads_policy <- function() {
  out <- native_get_threads()
  why <- threads_reasons[out$reason]
  why <- switch(as.character(out$reason),
                "1" = sprintf(why, out$cpus),
                "2" = sprintf(why, Sys.getenv("BLOCKLASSO_NUM_THREADS")),
                why)
  list(n = out$n, reason = out$reason, cpus = out$cpus, why = why)
}

set_threads <- function(n) native_set_threads(n)

# A fit's own thread count: sets it and returns what to restore afterwards
# (the count set before, or 0 for the default policy).
use_threads <- function(n) {
  before <- threads_policy()
  previous <- if (before$reason == 3L) before$n else threads_state$set
  set_threads(n)
  previous
}

# R's copy of the library's rule for how many threads a fit uses
# (src/threads/threads.h), kept here and in fit_threads() only: it goes once
# the path reports the threads it ran on and why. One thread when the work
# per sweep (rows x coefficients over its blocks) is under twice
# min_work_per_thread or there is at most one piece to share, else the
# policy's count, at most one per piece and per min_work_per_thread of work.
min_work_per_thread <- 16384

threads_for_work <- function(work, pieces, policy) {
  if (pieces <= 1 || work < 2 * min_work_per_thread) return(1L)
  as.integer(max(1, min(policy, pieces, floor(work / min_work_per_thread))))
}

# How many threads a path fit on blocks n_vec of q columns at L lambda values
# runs on, and why: list(threads, policy, reason); given, the fit's own
# 'threads' if any. The certified rule shares
# the blocks; the classic rule shares the lambda values instead when that
# gives more threads.
fit_threads <- function(n_vec, q, L, classic, given = NULL) {
  policy <- threads_policy()
  if (!is.null(given) && policy$reason == 3L)
    policy$why <- sprintf("threads = %d for this fit", given)
  work <- sum(as.double(n_vec)) * q
  with_rows <- sum(n_vec > 0)
  used <- threads_for_work(work, with_rows, policy$n)
  over_lambda <- classic && threads_for_work(work * L, L, policy$n) > used
  if (over_lambda) used <- threads_for_work(work * L, L, policy$n)
  reason <- if (used == policy$n) {
    policy$why
  } else if (work < 2 * min_work_per_thread && !over_lambda) {
    sprintf("too small to share: %.0f rows x coefficients per sweep, under %.0f", work,
            2 * min_work_per_thread)
  } else if (!over_lambda && used == with_rows) {
    sprintf("%d block%s with rows", with_rows, plural(with_rows))
  } else if (over_lambda && used == L) {
    sprintf("%d lambda value%s shared among the threads", L, plural(L))
  } else {
    sprintf("%.0f rows x coefficients per sweep give work for %d threads", work, used)
  }
  if (used != policy$n)
    reason <- sprintf("%s (the policy gives %d: %s)", reason, policy$n, policy$why)
  list(threads = used, policy = policy$n, reason = reason)
}

# A count for blocklasso_threads(): a whole number, 0 for the default
# policy; the library uses at most 64 whatever the count.
check_thread_setting <- function(v, call) {
  if (!(is.double(v) || is.integer(v)) || length(v) != 1L || !is.finite(v) || v < 0 ||
      v != round(v))
    abort(call, paste0("threads must be one whole number: 0 for the default policy, or the ",
                       "number of threads (at least 1)"))
  if (v > .Machine$integer.max)
    abort(call, "threads must be at most %d (the library uses at most 64)", .Machine$integer.max)
  as.integer(v)
}

#' Threads used by blocklasso's fits
#'
#' @param threads \code{NULL} to leave the setting alone; a number of at
#'   least 1 to use that many threads from now on; 0 to return to the
#'   default policy.
#' @param verbose whether to print why the count is what it is.
#' @return The number of threads a large fit uses now, invisibly when
#'   \code{threads} was given.
blocklasso_threads <- function(threads = NULL, verbose = FALSE) {
  if (!is.null(threads)) {
    threads <- check_thread_setting(threads, sys.call())
    set_threads(threads)
    threads_state$set <- threads
  }
  out <- threads_policy()
  if (verbose)
    message(sprintf("blocklasso uses %d thread%s: %s (%d CPUs in the affinity mask)", out$n,
                    if (out$n == 1L) "" else "s", out$why, out$cpus))
  if (is.null(threads)) out$n else invisible(out$n)
}
