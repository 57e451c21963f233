\name{block_lasso_mpi}
\alias{block_lasso_mpi}
\title{The block lasso with the blocks spread over MPI processes}
\description{
  \code{block_lasso()} for data that one machine cannot hold: every process
  of an MPI job (started by \command{mpirun}, MPI initialised by
  \pkg{Rmpi}) holds its own blocks, all processes call
  \code{block_lasso_mpi()} at the same time, and each gets back the fit of
  its own blocks, the same bits as one \code{block_lasso()} over all blocks
  of all processes.
}
\usage{
block_lasso_mpi(x, y, lambda, penalty.factor, intercept = TRUE,
                standardize = TRUE, nlambda = 100, lambda.min.ratio,
                thresh = 1e-7, maxit = 1e5, solver = c("certified", "classic"),
                weights, offset, comm = 0, exclude,
                family = c("gaussian", "binomial", "poisson"), alpha = 1)
}
\arguments{
  \item{x}{this process's blocks: a list of numeric matrices, one per block,
    all with the same number of columns (on every process). Process 0 holds
    the first blocks, process 1 the next ones, and so on.}
  \item{y}{a list of responses, one per matrix, matched by name when both
    lists are named (in the forms \code{\link{block_lasso}} takes for the
    family).}
  \item{lambda, penalty.factor, intercept, standardize, nlambda,
    lambda.min.ratio, thresh, maxit, solver, weights, offset, exclude, family,
    alpha}{as for
    \code{\link{block_lasso}}, for this process's blocks; \code{lambda} and
    the options must be the same on every process. The default lambda path
    starts at the largest lambda_max over all processes.}
  \item{comm}{the \pkg{Rmpi} communicator number (0: all processes).}
}
\details{
  The native side is the package's MPI glue, \file{blocklasso_mpi.so},
  which \command{R CMD INSTALL} builds beside the package where its
  configure step finds MPI (the compiler wrapper \command{mpicc}, or the
  pkg-config file of Open MPI or MPICH); without MPI the package still
  installs and \code{block_lasso_mpi()} says how to get the glue. A glue
  built elsewhere (CMake's \file{libblocklasso_mpi}) can be named with
  \code{options(blocklasso.mpi.lib = )} or the environment variable
  \env{BLOCKLASSO_MPI_LIB}. Under the classic rule the stopping decision of
  every sweep is joint over all blocks of all processes; under the
  certified rule each block is fitted on its own. An error on one process
  (bad input) is an error on every process.
}
\value{
  An object of class \code{"block_lasso"} for this process's blocks (every
  method applies), with \code{dev.ratio} and \code{nulldev} over those
  blocks, and an element \code{mpi}: \code{rank}, \code{size},
  \code{first.block} (the index of its first block among all) and
  \code{blocks} (the number of blocks of every process).
}
\seealso{\code{\link{block_lasso}}; \file{inst/examples/mpi_fit.R}.}
\examples{
\dontrun{
# mpirun -np 4 Rscript mpi_fit.R, each process with its own blocks:
library(Rmpi); library(blocklasso)
fit <- block_lasso_mpi(my_blocks_x, my_blocks_y, comm = 0)
mpi.finalize()
}
}
