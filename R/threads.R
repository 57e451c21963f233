# The number of threads the library's fits use, as data.table's
# setDTthreads() / getDTthreads() set and report theirs.

# The reasons of src/blocklasso.h's BLOCKLASSO_THREADS_* codes, in words:
# 1 to 8 the policy's (blocklasso_get_threads()), 9 to 11 what limits a
# path's threads below the policy's count (its threads output).
threads_reasons <- c(
  "half of %d CPUs in the affinity mask",
  "BLOCKLASSO_NUM_THREADS=%s",
  "set by blocklasso_threads()",
  "capped by OMP_NUM_THREADS",
  "capped by OMP_THREAD_LIMIT",
  "limited to 2 by _R_CHECK_LIMIT_CORES_",
  "1 in a forked child",
  "at most 64, the library's limit",
  "one per block with rows: %d block%s with rows",
  "one per lambda value under the classic rule: %d lambda value%s shared among the threads",
  "too small to share further: %.0f rows x coefficients per sweep (about 16384 a thread at least)",
  "one per 4 columns of the one block with rows: %d columns"
)

# The words of reason code 'code' for a count of n threads; cpus, work
# (rows x coefficients per sweep) and columns (of each block) fill in the
# reasons that name them.
thread_reason <- function(code, n = NA, cpus = NA, work = NA, columns = NA) {
  if (is.na(code) || code < 1L || code > length(threads_reasons))
    return(sprintf("reason %s, which this version does not know", format(code)))
  why <- threads_reasons[code]
  switch(as.character(code),
         "1" = sprintf(why, cpus),
         "2" = sprintf(why, Sys.getenv("BLOCKLASSO_NUM_THREADS")),
         "9" = sprintf(why, n, plural(n)),
         "10" = sprintf(why, n, plural(n)),
         "11" = sprintf(why, work),
         "12" = sprintf(why, columns),
         why)
}

# The count last set through blocklasso_threads() (0: the default policy),
# so that a fit's own 'threads' can put it back afterwards.
threads_state <- new.env(parent = emptyenv())
threads_state$set <- 0L

# The policy now: list(n, reason, cpus, why), why in words.
threads_policy <- function() {
  out <- native_get_threads()
  list(n = out$n, reason = out$reason, cpus = out$cpus,
       why = thread_reason(out$reason, out$n, out$cpus))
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

# What a fit reports of its threads (fit$threads): list(threads, policy,
# reason), from what the library's path said it ran on (used: the count and
# a BLOCKLASSO_THREADS_* code); given, the fit's own 'threads' if any; work,
# the rows x coefficients of a sweep, which reason 11 names. Where the path
# took fewer threads than the policy gives, the reason says what limited
# it and then what the policy is.
fit_threads <- function(used, given = NULL, work = NA, columns = NA) {
  policy <- threads_policy()
  if (!is.null(given) && policy$reason == 3L)
    policy$why <- sprintf("threads = %d for this fit", given)
  n <- used[1L]
  code <- used[2L]
  reason <- if (!is.na(code) && code == policy$reason) {
    policy$why
  } else {
    thread_reason(code, n, policy$cpus, work, columns)
  }
  if (!identical(n, policy$n))
    reason <- sprintf("%s (the policy gives %d: %s)", reason, policy$n, policy$why)
  list(threads = n, policy = policy$n, reason = reason)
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
