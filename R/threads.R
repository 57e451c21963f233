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
    if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 0)
      stop("threads must be one number, 0 or more")
    .C("blocklasso_set_threads", as.integer(threads), PACKAGE = "blocklasso")
  }
  out <- .C("blocklasso_get_threads", n = integer(1), reason = integer(1), cpus = integer(1),
            PACKAGE = "blocklasso")
  if (verbose) {
    why <- threads_reasons[out$reason]
    why <- switch(as.character(out$reason),
                  "1" = sprintf(why, out$cpus),
                  "2" = sprintf(why, Sys.getenv("BLOCKLASSO_NUM_THREADS")),
                  why)
    message(sprintf("blocklasso uses %d thread%s: %s (%d CPUs in the affinity mask)", out$n,
                    if (out$n == 1L) "" else "s", why, out$cpus))
  }
  if (is.null(threads)) out$n else invisible(out$n)
}
