\name{blocklasso_threads}
\alias{blocklasso_threads}
\title{Threads used by blocklasso's fits}
\description{
  Sets or reports how many threads a fit uses. Fits large enough to gain
  share their blocks (or, on the classic rule with few blocks, their lambda
  values) among the library's own worker threads; the results are the same
  bits for every number of threads.
}
\usage{
blocklasso_threads(threads = NULL, verbose = FALSE)
}
\arguments{
  \item{threads}{\code{NULL} to leave the setting alone; a whole number of
    at least 1 to use that many threads from now on (the library uses at
    most 64); 0 to return to the default. Anything else (a fraction, a
    negative number, \code{NA}, a count above 2147483647) is an error and
    leaves the setting as it was.}
  \item{verbose}{whether to print, as a message, why the count is what it
    is.}
}
\details{
  By default the count is the environment variable
  \env{BLOCKLASSO_NUM_THREADS} when it holds a positive integer, otherwise
  half of the CPUs this R process may run on (at least 1). It is then at
  most \env{OMP_NUM_THREADS} (not for a count set here) and
  \env{OMP_THREAD_LIMIT} where they are set, at most 2 under
  \command{R CMD check} (\env{_R_CHECK_LIMIT_CORES_}), and 1 in the
  children that \code{parallel::mclapply} forks, unless a child sets a count
  itself. Small fits run on one thread whatever the setting.
}
\value{
  The number of threads a large fit uses now (invisibly when \code{threads}
  is given).
}
\examples{
blocklasso_threads(verbose = TRUE)
old <- blocklasso_threads()
blocklasso_threads(2)
blocklasso_threads(0)  # back to the default
}
