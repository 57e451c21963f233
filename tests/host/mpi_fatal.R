# A fatal condition of the library inside block_lasso_mpi()'s glue, on
# every process at the same point: a refused heap request (X_main_block_mpi
# with n = 2^31 - 1 rows asks for 16 GB; run it under an address-space
# limit of a few GB) is an R error on each process with the library's
# message, and each session goes on to fit again. (A fatal condition on some
# processes only leaves the others waiting in the call's collective
# operations, as any R error on one process of an MPI job does.)
#
#   (ulimit -v 3000000; mpirun -np N Rscript mpi_fatal.R <R library that holds blocklasso>)
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages({
  library(Rmpi)
  library(blocklasso, lib.loc = args[1])
})
options(blocklasso.mpi.lib = NULL)
Sys.unsetenv("BLOCKLASSO_MPI_LIB")
rank <- mpi.comm.rank(0)
size <- mpi.comm.size(0)
dll <- getFromNamespace("mpi_library", "blocklasso")(quote(mpi_fatal.R))
# 10^5 one-row blocks on each process, x = y = 1: every coefficient is
# 1 - lambda.
K <- 1e5
fit <- function(n) {
  .C("X_main_block_mpi", rep(1, K), rep(1, K), rep(1L, K), as.integer(n), as.integer(K),
     as.integer(K), 0.5, rep(1, K), result = double(K), as.integer(rank * K),
     as.integer(mpi.comm.c2f(0)), PACKAGE = dll[["name"]])$result
}
said <- tryCatch({
  fit(.Machine$integer.max)
  "no error"
}, error = conditionMessage)
again <- fit(K)
ok <- identical(said, "allocation failure in vector()") && all(again == 0.5)
if (!ok) cat(sprintf("rank %d: FAILED: the error was '%s'; the fit after it %s\n", rank, said,
                     if (all(again == 0.5)) "was right" else "was wrong"))
total <- mpi.allreduce(as.integer(!ok), type = 1, op = "sum", comm = 0)
if (rank == 0) cat(sprintf("mpi_fatal.R on %d processes: %s\n", size,
                           if (total == 0) "passed" else "FAILED"))
invisible(mpi.finalize())
quit(status = if (total == 0) 0 else 1)
