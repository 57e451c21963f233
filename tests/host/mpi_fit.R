# block_lasso_mpi() on the processes of mpirun against block_lasso() over
# all blocks in one process: identical() results for each process's blocks,
# under both rules; then a refusal on one process is an error on every
# process, with no process left waiting. The package as installed, with
# the MPI glue that R CMD INSTALL built beside it.
#
#   mpirun -np N Rscript mpi_fit.R <R library that holds blocklasso>
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages({
  library(Rmpi)
  library(blocklasso, lib.loc = args[1])
})
# The installed glue, whatever the environment names.
options(blocklasso.mpi.lib = NULL)
Sys.unsetenv("BLOCKLASSO_MPI_LIB")

rank <- mpi.comm.rank(0)
size <- mpi.comm.size(0)
failed <- 0L
check <- function(ok, what) {
  if (!isTRUE(ok)) {
    cat(sprintf("rank %d: FAILED: %s\n", rank, what))
    failed <<- failed + 1L
  }
}

# All blocks, the same on every process; process r holds a contiguous run.
set.seed(42)
K <- 7
q <- 4
x <- lapply(seq_len(K), function(k) matrix(rnorm((10 + 5 * k) * q), 10 + 5 * k, q))
y <- lapply(x, function(m) drop(m %*% c(1.5, 0, -1, 0)) + rnorm(nrow(m)))
names(x) <- names(y) <- sprintf("b%d", seq_len(K))
cut <- round(seq(0, K, length.out = size + 1))
mine <- seq_len(K)[seq_len(K) > cut[rank + 1] & seq_len(K) <= cut[rank + 2]]

for (solver in c("certified", "classic")) {
  # (The classic rule warns where it stops short of the optimum.)
  one <- suppressWarnings(block_lasso(x, y, solver = solver, nlambda = 15))
  got <- suppressWarnings(block_lasso_mpi(x[mine], y[mine], solver = solver, nlambda = 15,
                                          comm = 0))
  cols <- unlist(lapply(mine, function(k) (k - 1) * q + seq_len(q)))
  check(identical(got$lambda, one$lambda), paste(solver, "lambda"))
  check(identical(got$beta, one$beta[cols, , drop = FALSE]), paste(solver, "beta"))
  check(identical(got$a0, one$a0[mine, , drop = FALSE]), paste(solver, "a0"))
  check(identical(got$optimality, one$optimality[, mine, drop = FALSE]), paste(solver, "gaps"))
  check(identical(got$sweeps, one$sweeps[, mine, drop = FALSE]), paste(solver, "sweeps"))
  check(identical(got$mpi$first.block, as.integer(min(mine))), paste(solver, "first block"))
  # The fit is a block_lasso of this process's blocks: its methods work.
  check(identical(coef(got), coef(one)[rownames(coef(got)), , drop = FALSE]),
        paste(solver, "coef"))
}

# Columns left out (exclude =, penalty.factor = Inf) and observation
# weights: the one-process fit's bits again, the excluded coefficients 0 and
# reported with the weight Inf.
w <- lapply(x, function(m) seq_len(nrow(m)) %% 3 + 0.5)
pf <- c(1, Inf, 1, 1)
one <- block_lasso(x, y, exclude = 4, penalty.factor = pf, weights = w, nlambda = 15)
got <- block_lasso_mpi(x[mine], y[mine], exclude = 4, penalty.factor = pf, weights = w[mine],
                       nlambda = 15, comm = 0)
cols <- unlist(lapply(mine, function(k) (k - 1) * q + seq_len(q)))
check(identical(got$lambda, one$lambda), "exclude: lambda")
check(identical(got$beta, one$beta[cols, , drop = FALSE]), "exclude: beta")
check(identical(got$a0, one$a0[mine, , drop = FALSE]), "exclude: a0")
check(all(got$beta[(seq_along(mine) - 1) * q + rep(c(2, 4), each = length(mine)), ] == 0),
      "exclude: excluded coefficients 0")
check(identical(unname(got$penalty.factor), rep(c(1, Inf, 1, Inf), length(mine))),
      "exclude: penalty.factor")

# A NaN in the last process's response: an error on every process.
bad <- y[mine]
if (rank == size - 1) bad[[1]][3] <- NaN
err <- tryCatch({
  block_lasso_mpi(x[mine], bad, comm = 0)
  NULL
}, error = conditionMessage)
check(!is.null(err), "a NaN on one process is an error here too")
if (rank != size - 1)
  check(grepl(sprintf("rank %d refused", size - 1), err), paste("the message:", err))

total <- mpi.allreduce(failed, type = 1, op = "sum", comm = 0)
if (rank == 0) cat(sprintf("mpi_fit.R on %d processes: %s\n", size,
                           if (total == 0) "passed" else "FAILED"))
invisible(mpi.finalize())
quit(status = if (total == 0) 0 else 1)
