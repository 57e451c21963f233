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

mpi_name <- function(dll) dll[["name"]]

# A function of Rmpi, looked up when called. Not Rmpi::name: R CMD check
# loads the namespace of every package its code names that way, and loading
# Rmpi starts MPI in the checking process, whose runtime then leaves its
# session directory behind in the temporary directory.
rmpi <- function(name) getExportedValue("Rmpi", name)

# Whether any process of the communicator failed (status != 0) and the
# first that did: every process calls it at the same point.
mpi_agree <- function(status, fcomm, dll) {
  out <- .C("blocklasso_mpi_agree", status = as.integer(status), rank = integer(1),
            as.integer(fcomm), PACKAGE = mpi_name(dll))
  list(failed = out$status != 0L, rank = out$rank)
}

block_lasso_mpi <- function(x, y, lambda, penalty.factor, intercept = TRUE, standardize = TRUE,
                            nlambda = 100, lambda.min.ratio, thresh = 1e-7, maxit = 1e5,
                            solver = c("certified", "classic"), weights, offset, comm = 0) {
  call <- match.call()
  here <- sys.call()
  if (!requireNamespace("Rmpi", quietly = TRUE))
    abort(here, "block_lasso_mpi() needs the Rmpi package, which initialises MPI")
  dll <- mpi_library(here)
  fcomm <- rmpi("mpi.comm.c2f")(comm)
  rank <- rmpi("mpi.comm.rank")(comm)
  size <- rmpi("mpi.comm.size")(comm)

  # This process's checks, then the verdict of all: an error here stops
  # every process, never leaves one waiting for the others.
  local <- tryCatch({
    if (!is.list(x) || is.data.frame(x))
      abort(here, "'x' must be a list of matrices: this process's blocks")
    intercept <- check_flag(intercept, "intercept", here)
    standardize <- check_flag(standardize, "standardize", here)
    solver <- if (missing(solver)) "certified" else check_solver(solver, here)
    thresh <- check_positive(thresh, "thresh", here)
    maxit <- check_count(maxit, "maxit", here)
    nlambda <- check_count(nlambda, "nlambda", here)
    d <- prepare_input(x, y, NULL, NULL, if (!missing(weights)) weights,
                       if (!missing(offset)) offset, here)
    pf <- if (missing(penalty.factor)) rep(1, d$p) else check_penalty(penalty.factor, d, here)
    if (!missing(lambda)) lambda <- check_lambda(lambda, here)
    ratio <- if (!missing(lambda.min.ratio)) check_ratio(lambda.min.ratio, here)
    list(d = d, pf = pf, intercept = intercept, standardize = standardize, solver = solver,
         thresh = thresh, maxit = maxit, nlambda = nlambda, ratio = ratio,
         lambda = if (!missing(lambda)) lambda)
  }, error = function(e) e)
  verdict <- mpi_agree(inherits(local, "error"), fcomm, dll)
  if (inherits(local, "error")) stop(local)
  if (verdict$failed)
    abort(here, "rank %d refused its data (its error says why); nothing was fitted", verdict$rank)

  d <- local$d
  pf <- local$pf
  counts <- rmpi("mpi.allgather")(as.integer(d$K), type = 1, rdata = integer(size), comm = comm)
  first <- as.integer(sum(counts[seq_len(rank)]))
  work <- working_data(d, local$intercept, local$standardize)
  lambda <- local$lambda
  if (is.null(lambda)) {
    ratio <- local$ratio
    if (is.null(ratio)) {
      # 1e-4 when every block of every process has at least q rows.
      ratio <- if (mpi_agree(!all(d$n_vec >= d$q), fcomm, dll)$failed) 1e-2 else 1e-4
    }
    lambda_max <- .C("X_path_lambda_max_mpi", work$y, work$x, d$n_vec, length(work$y), d$p,
                     d$K, pf, as.integer(work$intercept), as.integer(work$standardize),
                     result = double(1), first, as.integer(fcomm),
                     PACKAGE = mpi_name(dll))$result
    if (is.nan(lambda_max))
      abort(here, "the largest lambda could not be formed on some process (see its message)")
    lambda <- default_lambda(lambda_max, local$nlambda, ratio)
  }
  L <- length(lambda)
  K <- d$K
  out <- .C("X_path_block_mpi", work$y, work$x, d$n_vec, length(work$y), d$p, K, pf,
            L, lambda, as.integer(work$intercept), as.integer(work$standardize),
            if (local$solver == "certified") 1L else 0L,
            local$thresh, local$maxit, state = double(d$p), -1,
            beta = double(d$p * L), a0 = double(K * L), gap = double(K * L),
            sweeps = integer(K * L), first, as.integer(fcomm), PACKAGE = mpi_name(dll))
  # A refusal (the same on every process) leaves every output NaN.
  if (all(is.nan(out$gap)) && all(is.nan(out$a0)) && all(out$sweeps == 0L))
    abort(here, "the fit was refused (the message on standard error says why)")
  res <- list(beta = matrix(out$beta, d$p, L), a0 = matrix(out$a0, K, L),
              gap = matrix(out$gap, K, L), sweeps = matrix(out$sweeps, K, L))
  if (!is.null(work$sd)) res <- to_original_scale(res, work, d)

  labels <- paste0("s", seq_len(L) - 1L)
  beta <- res$beta
  dimnames(beta) <- list(d$coef_names, labels)
  a0 <- res$a0
  dimnames(a0) <- list(d$block_names, labels)
  dev <- deviances(d, beta, a0, local$intercept)
  optimality <- t(res$gap)
  sweeps <- t(res$sweeps)
  dimnames(optimality) <- dimnames(sweeps) <- list(labels, d$block_names)
  fit <- structure(list(
    a0 = a0, beta = beta, lambda = lambda, df = as.integer(colSums(beta != 0)),
    dev.ratio = dev$ratio, nulldev = dev$null,
    blocks = stats::setNames(d$n_vec, d$block_names),
    coef.block = rep(seq_len(K), each = d$q),
    penalty.factor = stats::setNames(pf, d$coef_names),
    intercept = local$intercept, standardize = local$standardize, solver = local$solver,
    thresh = local$thresh, maxit = local$maxit, optimality = optimality, sweeps = sweeps,
    form = d$form, group = d$group, order = d$order,
    data = list(x = d$x, y = d$y, weights = d$weights, offset = d$offset,
                colnames = d$colnames, terms = d$terms, xlevels = d$xlevels,
                contrasts = d$contrasts),
    mpi = list(rank = rank, size = size, first.block = first + 1L, blocks = counts),
    call = call
  ), class = "block_lasso")
  warn_if_short(fit, here)
  fit
}
