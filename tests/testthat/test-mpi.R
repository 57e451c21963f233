test_that("block_lasso_mpi() says what it needs when the MPI library is not there", {
  skip_if(nzchar(Sys.getenv("BLOCKLASSO_MPI_LIB")) || !is.null(getOption("blocklasso.mpi.lib")))
  expect_error(blocklasso:::mpi_library(quote(block_lasso_mpi())), "libblocklasso_mpi")
})

test_that("block_lasso_mpi() on 2 processes gives block_lasso()'s bits for each process's blocks", {
  # (Not skip_if_not_installed(): loading Rmpi starts MPI in this process,
  # whose environment the mpirun below would then inherit.)
  skip_if(!nzchar(system.file(package = "Rmpi")), "Rmpi is not installed")
  lib <- Sys.getenv("BLOCKLASSO_MPI_LIB")
  skip_if(!nzchar(lib) || !file.exists(lib), "BLOCKLASSO_MPI_LIB is not set")
  mpirun <- Sys.which("mpirun")
  skip_if(!nzchar(mpirun), "mpirun not found")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages({library(Rmpi); library(blocklasso)})",
    "rank <- mpi.comm.rank(0)",
    "set.seed(3); K <- 5",
    "x <- lapply(1:K, function(k) matrix(rnorm(30 * 3), 30, 3))",
    "y <- lapply(x, function(m) drop(m %*% c(1, 0, -1)) + rnorm(30))",
    "names(x) <- names(y) <- paste0('b', 1:K)",
    "mine <- if (rank == 0) 1:2 else 3:K",
    "one <- block_lasso(x, y)",
    "got <- block_lasso_mpi(x[mine], y[mine], comm = 0)",
    "cols <- unlist(lapply(mine, function(k) (k - 1) * 3 + 1:3))",
    "ok <- identical(got$beta, one$beta[cols, ]) && identical(got$a0, one$a0[mine, ])",
    "all_ok <- mpi.allreduce(as.integer(ok), type = 1, op = 'min', comm = 0)",
    "if (rank == 0) cat(if (all_ok == 1) 'IDENTICAL\\n' else 'DIFFERENT\\n')",
    "invisible(mpi.finalize())"), script)
  env <- c("OMPI_MCA_btl=self,vader,tcp", "OMPI_MCA_btl_tcp_if_include=lo",
           "OMPI_MCA_oob_tcp_if_include=lo", "OMPI_ALLOW_RUN_AS_ROOT=1",
           "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
           paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  out <- system2("timeout", c("300", mpirun, "--oversubscribe", "-np", "2",
                              file.path(R.home("bin"), "Rscript"), "--vanilla", script),
                 stdout = TRUE, stderr = TRUE, env = env)
  expect_true(any(grepl("IDENTICAL", out)), info = paste(out, collapse = "\n"))
})
