# A worker of parallel::mclapply that ends through the fatal reporter, in an
# R session that reads its script from a file: the session must go on and
# run the rest of its script once, the worker's three lines must reach
# standard error, and no shell may complain of a missing "pause" command.
# Usage: Rscript forked_worker.R <library>
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])

script <- tempfile(fileext = ".R")
out <- tempfile()
err <- tempfile()
writeLines(c(
  sprintf("dyn.load(%s)", deparse(lib)),
  "cat('start\\n')",
  "message_bytes <- as.raw(c(charToRaw('worker refused'), 0))",
  "r <- parallel::mclapply(1:2, function(i) {",
  "  if (i == 2) .C('_Z7hverrorPKc', message_bytes)",  # hverror(const char*)
  "  i",
  "}, mc.cores = 2)",
  "cat('after mclapply\\n')",
  "cat('end of script\\n')"
), script)
status <- system2(file.path(R.home("bin"), "R"), c("--vanilla", "--slave", "-f", script),
                  stdout = out, stderr = err, stdin = "/dev/null")
got_out <- readLines(out)
got_err <- readLines(err)
fail <- function(what) {
  cat("stdout:\n", paste(got_out, collapse = "\n"), "\nstderr:\n",
      paste(got_err, collapse = "\n"), "\n", sep = "")
  stop(what)
}
if (status != 0) fail(sprintf("the session ended with status %d", status))
if (!identical(got_out, c("start", "after mclapply", "end of script")))
  fail("the session's script did not run exactly once")
three <- c("Halvic run-time error...", "worker refused", "...now exiting to system...")
at <- match(three[1], got_err)
if (is.na(at) || !identical(got_err[at:(at + 2)], three))
  fail("the worker's three lines are missing")
if (any(grepl("pause", got_err))) fail("a shell was started for \"pause\"")
cat("ok - a worker ending through the reporter leaves its session's script alone\n")
