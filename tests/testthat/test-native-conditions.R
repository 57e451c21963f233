# What the library says, and a fatal condition in it, reach the R user as R
# conditions: the session is never ended by the library and nothing is
# written past R's console.

test_that("a refused heap request is an R error with the library's message, and the session fits again", {
  skip_on_os("windows")
  # A child session under a 3 GB address-space limit. X_main_block_packed
  # with n = 2^31 - 1 rows (the blocks use far fewer: n may exceed their
  # sum) asks for a 16 GB vector of n doubles after it has taken about
  # 100 MB of working storage for 10^6 one-row blocks; the request is
  # refused. Forty refusals in a row would hold 4 GB if that storage were
  # not given back, so the fit that follows would be refused too.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(blocklasso))",
    "K <- 1e6",
    "fit <- function(n) .C('X_main_block_packed', rep(1, K), rep(1, K), rep(1L, K),",
    "                      as.integer(n), as.integer(K), as.integer(K), 0.5, rep(1, K),",
    "                      result = double(K), PACKAGE = 'blocklasso')$result",
    "msgs <- vapply(1:40, function(i) tryCatch({fit(.Machine$integer.max); 'no error'},",
    "               error = conditionMessage), '')",
    "cat('messages:', unique(msgs), '\\n')",
    "r <- fit(K)",
    "cat('fit again:', all(r == 0.5), '\\n')"), script)
  r_libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))
  cmd <- sprintf("ulimit -v 3000000 || exit 99; %s %s --vanilla %s 2>&1",
                 r_libs, shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
  status <- attr(out, "status")
  skip_if(identical(status, 99L), "the address space cannot be limited here")
  info <- paste(out, collapse = "\n")
  expect_null(status, info = info)
  expect_true("messages: allocation failure in vector() " %in% out, info = info)
  expect_true("fit again: TRUE " %in% out, info = info)
  # No banner: the R error is the report.
  expect_false(any(grepl("Halvic run-time error", out)), info = info)
})

# The fits of the classic rule at many lambda values on one small block go
# to the library's threads, lambda values shared among them; a coefficient
# of 1e-160 per row against a response of 1e200 overflows at every lambda,
# so every worker reports it.
overflowing_path <- function(threads) {
  blocklasso_threads(threads)
  on.exit(blocklasso_threads(0))
  m <- 1000L
  L <- 40L
  said <- character()
  out <- withCallingHandlers(
    .C("X_path_block", rep(1e200, m), rep(1e-160, m), m, m, 1L, 1L, 1, L,
       seq(1, 0.5, length.out = L), 0L, 0L, 0L, 1e-7, 100L, state = 0, -1,
       beta = double(L), a0 = double(L), gap = double(L), sweeps = integer(L),
       PACKAGE = "blocklasso"),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(said = said, beta = out$beta)
}

test_that("the library's refusals are R warnings with its own words, each line once", {
  K <- 3L
  cases <- list(
    list(lambda = NaN, n = 6L, said = "X_main_block_packed: lambda is not finite"),
    list(lambda = 1, n = 2L, said = "X_main_block_packed: the block sizes n_vec add up to more than n"))
  for (case in cases) {
    expect_warning(
      r <- .C("X_main_block_packed", rep(1, 6), rep(1, 6), rep(2L, K), case$n, K, K,
              case$lambda, rep(1, K), result = double(K), NAOK = TRUE,
              PACKAGE = "blocklasso")$result,
      paste0("^", case$said, "$"))
    expect_true(all(is.nan(r)))
  }
  one <- overflowing_path(1)
  expect_identical(one$said, "X_main_block_packed: the fit overflowed: a coefficient is not finite")
  expect_true(all(is.nan(one$beta)))
  # The same, once, when the workers say it; nothing reaches the process's
  # standard error (the line would be there, not among the warnings).
  expect_identical(overflowing_path(2), one)
})
