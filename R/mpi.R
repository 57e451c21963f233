# block_lasso_mpi(): block_lasso() with the blocks spread over the processes
# of an MPI job, each process holding its own blocks (SPMD: every process
# runs the same script, under mpirun, with Rmpi initialising MPI). The
# native side is libblocklasso_mpi, built by CMake where MPI is found and
# loaded here with dyn.load: the package itself needs no MPI to build.
#
# Every process gets what block_lasso() gives for its own blocks: the same
# bits as one block_lasso() over all blocks of all processes, except
# dev.ratio and nulldev, which are over the process's own blocks. Every
# call on one process must be matched by the same call on all the others
# of the communicator; a refusal on any process (bad input, here or in the
# library) is an error on every process.

# The MPI library: getOption("blocklasso.mpi.lib"), else the environment
# variable BLOCKLASSO_MPI_LIB. Loaded once.
mpi_state <- new.env(parent = emptyenv())

mpi_library <- function(call) {
  if (!is.null(mpi_state$dll)) return(mpi_state$dll)
  path <- getOption("blocklasso.mpi.lib", Sys.getenv("BLOCKLASSO_MPI_LIB"))
  if (!nzchar(path) || !file.exists(path))
    abort(call, paste0("block_lasso_mpi() needs libblocklasso_mpi (built by CMake where MPI ",
                       "is found): set options(blocklasso.mpi.lib = <path>) or the ",
                       "environment variable BLOCKLASSO_MPI_LIB"))
  mpi_state$dll <- dyn.load(path)
  mpi_state$dll
}

# The engine of the fitting core (core.R) over the processes of the
# communicator: fcomm its Fortran handle, first the blocks on the processes
# before this one.
mpi_engine <- function(sym, fcomm, first, call) {
  list(
    every = function(v) !native_mpi_agree(sym, !all(v), fcomm)$failed,
    lambda_max = function(work, d, pf) {
      out <- native_mpi_lambda_max(sym, work$x, work$y, d$n_vec, d$p, pf, work$intercept,
                                   work$standardize, first, fcomm)
      if (is.nan(out))
        abort(call, "the largest lambda could not be formed on some process (see its message)")
      out
    },
    path = function(work, d, pf, lambda, s, progress) {
      out <- native_mpi_path(sym, work$x, work$y, d$n_vec, d$p, pf, lambda, work$intercept,
                             work$standardize, if (s$solver == "certified") 1L else 0L,
                             s$thresh, s$maxit, first, fcomm, path_names(d, length(lambda)))
      if (is.null(out))
        abort(call, "the fit was refused (the message on standard error says why)")
      out
    },
    threads = function(d, L, s) NULL
  )
}

block_lasso_mpi <- function(x, y, lambda, penalty.factor, intercept = TRUE, standardize = TRUE,
                            nlambda = 100, lambda.min.ratio, thresh = 1e-7, maxit = 1e5,
                            solver = c("certified", "classic"), weights, offset, comm = 0) {
  call <- match.call()
  here <- sys.call()
  if (!requireNamespace("Rmpi", quietly = TRUE))
    abort(here, "block_lasso_mpi() needs the Rmpi package, which initialises MPI")
  dll <- mpi_library(here)
  if (is.null(mpi_state$symbols)) mpi_state$symbols <- mpi_symbols(dll)
  sym <- mpi_state$symbols
  fcomm <- Rmpi::mpi.comm.c2f(comm)
  rank <- Rmpi::mpi.comm.rank(comm)
  size <- Rmpi::mpi.comm.size(comm)

  # This process's checks (block_lasso()'s, on its own blocks), then the
  # verdict of all: an error here stops every process, never leaves one
  # waiting for the others.
  local <- tryCatch({
    if (!is.list(x) || is.data.frame(x))
      abort(here, "'x' must be a list of matrices: this process's blocks")
    d <- prepare_input(x, y, NULL, NULL, if (!missing(weights)) weights,
                       if (!missing(offset)) offset, here)
    s <- check_settings(d, here, intercept = intercept, standardize = standardize,
                        nlambda = nlambda, lambda = if (!missing(lambda)) lambda,
                        lambda.min.ratio = if (!missing(lambda.min.ratio)) lambda.min.ratio,
                        penalty.factor = if (!missing(penalty.factor)) penalty.factor,
                        thresh = thresh, maxit = maxit, solver = if (!missing(solver)) solver)
    list(d = d, s = s)
  }, error = function(e) e)
  verdict <- native_mpi_agree(sym, inherits(local, "error"), fcomm)
  if (inherits(local, "error")) stop(local)
  if (verdict$failed)
    abort(here, "rank %d refused its data (its error says why); nothing was fitted", verdict$rank)

  d <- local$d
  s <- local$s
  counts <- Rmpi::mpi.allgather(as.integer(d$K), type = 1, rdata = integer(size), comm = comm)
  first <- as.integer(sum(counts[seq_len(rank)]))
  path <- fit_path(d, s, mpi_engine(sym, fcomm, first, here))
  fit <- new_fit(d, s, path, call,
                 extra = list(mpi = list(rank = rank, size = size, first.block = first + 1L,
                                         blocks = counts)))
  warn_if_short(path, s, here)
  fit
}
