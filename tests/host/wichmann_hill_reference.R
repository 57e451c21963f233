# random0 against R's own Wichmann-Hill generator started from the same
# three seeds, value for value; dgasdev against the polar method applied to
# R's uniforms, value for value, and against the normal distribution.
# Usage: Rscript wichmann_hill_reference.R <hvutil_values program>
args <- commandArgs(trailingOnly = TRUE)
prog <- args[1]
n <- 20000L

start_stream <- function() {
  RNGkind("Wichmann-Hill")
  set.seed(1)
  s <- .Random.seed
  s[2:4] <- c(3478L, 9201L, 5432L)
  assign(".Random.seed", s, envir = globalenv())
}

ours_u <- system2(prog, c("uniform", n), stdout = TRUE)
stopifnot(is.null(attr(ours_u, "status")))
start_stream()
r_u <- runif(n)
if (!identical(ours_u, sprintf("%a", r_u))) {
  first <- which(ours_u != sprintf("%a", r_u))[1]
  stop(sprintf("random0 value %d differs: %s, R %s", first, ours_u[first], sprintf("%a", r_u[first])))
}
cat(sprintf("ok - random0 equals R's Wichmann-Hill, %d values\n", n))

ours_z <- system2(prog, c("normal", n), stdout = TRUE)
stopifnot(is.null(attr(ours_z, "status")))
start_stream()
polar <- numeric(n)
k <- 0L
while (k < n) {
  v1 <- 2 * runif(1) - 1
  v2 <- 2 * runif(1) - 1
  rsq <- v1 * v1 + v2 * v2
  if (rsq < 1 && rsq != 0) {
    fac <- sqrt(-2 * log(rsq) / rsq)
    polar[k + 1L] <- v2 * fac  # returned first
    if (k + 2L <= n) polar[k + 2L] <- v1 * fac  # the spare, returned next
    k <- k + 2L
  }
}
if (!identical(ours_z, sprintf("%a", polar))) {
  first <- which(ours_z != sprintf("%a", polar))[1]
  stop(sprintf("dgasdev value %d differs: %s, R %s", first, ours_z[first], sprintf("%a", polar[first])))
}
z <- as.numeric(ours_z)
p <- ks.test(z, "pnorm")$p.value
stopifnot(p > 0.001)
cat(sprintf("ok - dgasdev equals the polar method on R's uniforms, %d values; KS p = %.3g\n", n, p))
