# block_lasso_mpi() under MPI: every process runs this script (SPMD).
#
#   mpirun -np 4 Rscript mpi_fit.R [input_dir [output_dir]]
#
# (with the MPI glue that R CMD INSTALL builds beside the package where it
# finds MPI; BLOCKLASSO_MPI_LIB=/path/to/libblocklasso_mpi.so names another)
#
# With input_dir, process r reads input_dir/blocks-<r>.rds: a list with
# elements x (a named list of its block matrices) and y (a named list of
# their responses), its blocks being the next contiguous run after those of
# process r-1. Without, every process simulates 50 blocks of 200 x 10. Each
# process writes its fit to output_dir/fit-<r>.rds (default: the working
# directory) and process 0 prints a summary.
suppressPackageStartupMessages({
  library(Rmpi)
  library(blocklasso)
})
args <- commandArgs(trailingOnly = TRUE)
rank <- mpi.comm.rank(0)
size <- mpi.comm.size(0)
out_dir <- if (length(args) >= 2) args[2] else "."

if (length(args) >= 1) {
  part <- readRDS(file.path(args[1], sprintf("blocks-%d.rds", rank)))
} else {
  set.seed(1000 + rank)
  K <- 50
  q <- 10
  names <- sprintf("block%04d", rank * K + seq_len(K))
  x <- lapply(seq_len(K), function(k) matrix(rnorm(200 * q), 200, q))
  y <- lapply(x, function(m) drop(m %*% c(2, -1, rep(0, q - 2))) + rnorm(200))
  part <- list(x = stats::setNames(x, names), y = stats::setNames(y, names))
}

t0 <- proc.time()[["elapsed"]]
fit <- block_lasso_mpi(part$x, part$y, nlambda = 20, comm = 0)
elapsed <- proc.time()[["elapsed"]] - t0
saveRDS(fit, file.path(out_dir, sprintf("fit-%d.rds", rank)))

blocks <- mpi.allgather(length(fit$blocks), type = 1, rdata = integer(size), comm = 0)
if (rank == 0)
  cat(sprintf("%d processes, %d blocks in all, %d lambda values, %.2f s; fit-<rank>.rds written\n",
              size, sum(blocks), length(fit$lambda), elapsed))
invisible(mpi.finalize())
