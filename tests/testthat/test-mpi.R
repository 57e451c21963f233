# The MPI glue that R CMD INSTALL builds beside the package where MPI is
# found (blocklasso_mpi.so in the package's libs/), and block_lasso_mpi()
# on it.

glue_path <- function() {
  libs <- dirname(getLoadedDLLs()[["blocklasso"]][["path"]])
  file.path(libs, paste0("blocklasso_mpi", .Platform$dynlib.ext))
}

# MPI as the package's configure step looks for it.
mpi_found <- function() {
  pkg_config <- nzchar(Sys.which("pkg-config")) &&
    any(vapply(c("ompi-c", "mpich"), function(m)
      system2("pkg-config", c("--exists", m)) == 0L, TRUE))
  pkg_config || nzchar(Sys.which("mpicc"))
}

test_that("block_lasso_mpi() says how to get the MPI glue when there is none", {
  state <- getFromNamespace("mpi_state", "blocklasso")
  loaded <- state$dll
  state$dll <- NULL
  old_option <- options(blocklasso.mpi.lib = NULL)
  old_env <- Sys.getenv("BLOCKLASSO_MPI_LIB", unset = NA)
  on.exit({
    state$dll <- loaded
    options(old_option)
    if (is.na(old_env)) Sys.unsetenv("BLOCKLASSO_MPI_LIB")
    else Sys.setenv(BLOCKLASSO_MPI_LIB = old_env)
  })
  Sys.unsetenv("BLOCKLASSO_MPI_LIB")
  lookup <- getFromNamespace("mpi_library", "blocklasso")
  # A package installed without MPI: nothing in its libs/.
  expect_error(lookup(quote(block_lasso_mpi()), libs = tempfile()),
               "MPI was not found when blocklasso was installed.*mpicc.*reinstall")
  # A glue named by the user that is not there.
  missing <- tempfile(fileext = .Platform$dynlib.ext)
  Sys.setenv(BLOCKLASSO_MPI_LIB = missing)
  expect_error(lookup(quote(block_lasso_mpi())), "is not there", fixed = TRUE)
  Sys.unsetenv("BLOCKLASSO_MPI_LIB")
  options(blocklasso.mpi.lib = missing)
  expect_error(lookup(quote(block_lasso_mpi())), "is not there", fixed = TRUE)
})

test_that("R CMD INSTALL builds the MPI glue where MPI is found", {
  skip_on_os("windows")
  skip_if_not(mpi_found(), "no MPI here (no pkg-config file ompi-c or mpich, no mpicc)")
  skip_if(identical(Sys.getenv("BLOCKLASSO_MPI"), "no"), "the glue was turned off")
  expect_true(file.exists(glue_path()), info = glue_path())
})

test_that("block_lasso_mpi() on 2 processes gives block_lasso()'s bits for each process's blocks", {
  # (Not skip_if_not_installed(): loading Rmpi starts MPI in this process,
  # whose environment the mpirun below would then inherit.)
  skip_if(!nzchar(system.file(package = "Rmpi")), "Rmpi is not installed")
  skip_if(!file.exists(glue_path()), "the MPI glue was not built")
  mpirun <- Sys.which("mpirun")
  skip_if(!nzchar(mpirun), "mpirun not found")
  script <- tempfile(fileext = ".R")
  # Open MPI's session files go here, not into the temporary directory of
  # whoever runs the tests.
  scratch <- tempfile("mpi")
  dir.create(scratch)
  on.exit(unlink(c(script, scratch), recursive = TRUE))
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
    "# The binomial family and the elastic net, the same way.",
    "yb <- lapply(x, function(m) rbinom(30, 1, plogis(m[, 1])))",
    "names(yb) <- names(x)",
    "oneb <- block_lasso(x, yb, family = 'binomial', alpha = 0.5, nlambda = 20)",
    "gotb <- block_lasso_mpi(x[mine], yb[mine], family = 'binomial', alpha = 0.5, nlambda = 20, comm = 0)",
    "ok <- ok && identical(gotb$lambda, oneb$lambda) && identical(gotb$beta, oneb$beta[cols, ]) &&",
    "  identical(gotb$a0, oneb$a0[mine, ]) && identical(gotb$fitted, oneb$fitted[mine])",
    "all_ok <- mpi.allreduce(as.integer(ok), type = 1, op = 'min', comm = 0)",
    "if (rank == 0) cat(if (all_ok == 1) 'IDENTICAL\\n' else 'DIFFERENT\\n')",
    "invisible(mpi.finalize())"), script)
  # The package's own glue, whatever the caller's environment names.
  env <- c("OMPI_MCA_btl=self,vader,tcp", "OMPI_MCA_btl_tcp_if_include=lo",
           "OMPI_MCA_oob_tcp_if_include=lo", "OMPI_ALLOW_RUN_AS_ROOT=1",
           "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", paste0("TMPDIR=", scratch),
           paste0("OMPI_MCA_orte_tmpdir_base=", scratch), "BLOCKLASSO_MPI_LIB=",
           paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  out <- system2("timeout", c("300", mpirun, "--oversubscribe", "-np", "2",
                              file.path(R.home("bin"), "Rscript"), "--vanilla", script),
                 stdout = TRUE, stderr = TRUE, env = env)
  expect_true(any(grepl("IDENTICAL", out)), info = paste(out, collapse = "\n"))
})
