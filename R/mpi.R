# block_lasso_mpi(): block_lasso() with the blocks spread over the processes
# of an MPI job, each process holding its own blocks (SPMD: every process
# runs the same script, under mpirun, with Rmpi initialising MPI). The
# native side is the MPI glue, built with the package where MPI is found
# and loaded here with dyn.load: the package itself needs no MPI to build.
#
# Every process gets what block_lasso() gives for its own blocks: the same
# bits as one block_lasso() over all blocks of all processes, except
# dev.ratio and nulldev, which are over the process's own blocks. Every
# call on one process must be matched by the same call on all the others
# of the communicator; a refusal on any process (bad input, here or in the
# library) is an error on every process.

# The MPI glue, loaded once: getOption("blocklasso.mpi.lib"), else the
# environment variable BLOCKLASSO_MPI_LIB (a glue built elsewhere, such as
# CMake's libblocklasso_mpi), else the package's own blocklasso_mpi.so,
# which R CMD INSTALL builds beside the package's shared object where its
# configure step finds MPI (libs: where the package's own is).
mpi_state <- new.env(parent = emptyenv())

mpi_library <- function(call, libs = dirname(getLoadedDLLs()[["blocklasso"]][["path"]])) {
  if (!is.null(mpi_state$dll)) return(mpi_state$dll)
  path <- getOption("blocklasso.mpi.lib", Sys.getenv("BLOCKLASSO_MPI_LIB"))
  if (!nzchar(path)) {
    path <- file.path(libs, paste0("blocklasso_mpi", .Platform$dynlib.ext))
    if (!file.exists(path))
      abort(call, paste0("block_lasso_mpi() needs the package's MPI glue, which was not ",
                         "built: MPI was not found when blocklasso was installed. Install ",
                         "MPI (with its compiler wrapper mpicc, or its pkg-config file: ",
                         "Open MPI's ompi-c or MPICH's mpich; on Debian, libopenmpi-dev) ",
                         "and reinstall blocklasso, or name a glue built elsewhere with ",
                         "options(blocklasso.mpi.lib = <path>) or the environment variable ",
                         "BLOCKLASSO_MPI_LIB"))
  } else if (!file.exists(path)) {
    abort(call, "the MPI glue named by blocklasso.mpi.lib or BLOCKLASSO_MPI_LIB is not there: %s",
          path)
  }
  mpi_state$dll <- dyn.load(path)
  mpi_state$dll
}

# A function of Rmpi, looked up when called. Not Rmpi::name: R CMD check
# loads the namespace of every package its code names that way, and loading
# Rmpi starts MPI in the checking process, whose runtime then leaves its
# session directory behind in the temporary directory.
rmpi <- function(name) getExportedValue("Rmpi", name)

# The engine of the fitting core (core.R) over the processes of the
# communicator: lib the MPI glue's DLL name, fcomm the communicator's
# Fortran handle, first the blocks on the processes before this one.
mpi_engine <- function(lib, fcomm, first, call, comm = 0) {
  list(
    every = function(v) !native_mpi_agree(lib, !all(v), fcomm)$failed,
    lambda_max = function(work, d, pf) {
      # Binomial, Poisson: each process's own, then the largest of all.
      if (work$family != "gaussian")
        return(rmpi("mpi.allreduce")(glm_lambda_max(work, d, pf), type = 2, op = "max",
                                     comm = comm))
      out <- native_mpi_lambda_max(lib, work$x, work$y, d$n_vec, d$p, pf, work$intercept,
                                   work$standardize, first, fcomm)
      if (is.nan(out))
        abort(call, "the largest lambda could not be formed on some process (see its message)")
      out
    },
    path = function(work, d, pf, lambda, s, progress) {
      rule <- if (s$solver == "certified") 1L else 0L
      names <- path_names(d, length(lambda))
      # The request with every option where the glue has it (the package's
      # own does), else the fixed entry, which fits least squares, alpha 1.
      out <- if (is.loaded("X_path_request_mpi", PACKAGE = lib)) {
        native_mpi_request(lib, work$x, work$y, d$n_vec, d$p, pf, lambda, work$intercept,
                           work$standardize, rule, s$thresh, s$maxit, s$alpha,
                           family_code(work$family), work$obs_w, work$offset, first, fcomm,
                           names)
      } else if (work$family == "gaussian" && s$alpha == 1) {
        native_mpi_path(lib, work$x, work$y, d$n_vec, d$p, pf, lambda, work$intercept,
                        work$standardize, rule, s$thresh, s$maxit, first, fcomm, names)
      } else {
        abort(call, "the MPI glue named by blocklasso.mpi.lib or BLOCKLASSO_MPI_LIB fits least squares with alpha = 1 only")
      }
      if (is.null(out))
        abort(call, "the fit was refused (the library's warning says why)")
      out
    },
    threads = function(d, res, s) NULL
  )
}

block_lasso_mpi <- function(x, y, lambda, penalty.factor, intercept = TRUE, standardize = TRUE,
                            nlambda = 100, lambda.min.ratio, thresh = 1e-7, maxit = 1e5,
                            solver = c("certified", "classic"), weights, offset, comm = 0,
                            exclude, family = c("gaussian", "binomial", "poisson"), alpha = 1) {
  call <- match.call()
  here <- sys.call()
  if (!requireNamespace("Rmpi", quietly = TRUE))
    abort(here, "block_lasso_mpi() needs the Rmpi package, which initialises MPI")
  lib <- mpi_library(here)[["name"]]
  fcomm <- rmpi("mpi.comm.c2f")(comm)
  rank <- rmpi("mpi.comm.rank")(comm)
  size <- rmpi("mpi.comm.size")(comm)

  # This process's checks (block_lasso()'s, on its own blocks), then the
  # verdict of all: an error here stops every process, never leaves one
  # waiting for the others.
  local <- tryCatch({
    if (!is.list(x) || is.data.frame(x))
      abort(here, "'x' must be a list of matrices: this process's blocks")
    family <- check_family(family, here)
    d <- prepare_input(x, y, NULL, NULL, if (!missing(weights)) weights,
                       if (!missing(offset)) offset, here, family)
    d <- with_penalties(d, if (!missing(penalty.factor)) penalty.factor,
                        if (!missing(exclude)) exclude, here)
    s <- check_settings(d, here, intercept = intercept, standardize = standardize,
                        nlambda = nlambda, lambda = if (!missing(lambda)) lambda,
                        lambda.min.ratio = if (!missing(lambda.min.ratio)) lambda.min.ratio,
                        thresh = thresh, maxit = maxit, solver = if (!missing(solver)) solver,
                        family = family, alpha = alpha)
    list(d = d, s = s)
  }, error = function(e) e)
  verdict <- native_mpi_agree(lib, inherits(local, "error"), fcomm)
  if (inherits(local, "error")) stop(local)
  if (verdict$failed)
    abort(here, "rank %d refused its data (its error says why); nothing was fitted", verdict$rank)

  d <- local$d
  s <- local$s
  counts <- rmpi("mpi.allgather")(as.integer(d$K), type = 1, rdata = integer(size), comm = comm)
  first <- as.integer(sum(counts[seq_len(rank)]))
  path <- fit_path(d, s, mpi_engine(lib, fcomm, first, here, comm))
  fit <- new_fit(d, s, path, call,
                 extra = list(mpi = list(rank = rank, size = size, first.block = first + 1L,
                                         blocks = counts)))
  warn_if_short(path, s, here)
  fit
}
