# gammln and gammq against R's own lgamma and pgamma(x, a, lower.tail = FALSE)
# over a grid that covers both methods and the switch at x = a + 1.
# Usage: Rscript gamma_reference.R <hvutil_values program>
args <- commandArgs(trailingOnly = TRUE)
out <- system2(args[1], "gamma", stdout = TRUE)
stopifnot(is.null(attr(out, "status")), length(out) > 0)
v <- matrix(as.numeric(unlist(strsplit(out, " "))), ncol = 4, byrow = TRUE)
a <- v[, 1]; x <- v[, 2]; q <- v[, 3]; lg <- v[, 4]

# ln Gamma: below 2e-11 absolute up to 20, 1e-12 relative beyond.
ref_lg <- lgamma(a)
lg_err <- ifelse(a <= 20, abs(lg - ref_lg), abs(lg - ref_lg) / abs(ref_lg))
stopifnot(all(ifelse(a <= 20, lg_err <= 2e-11, lg_err <= 1e-12)))
cat(sprintf("ok - gammln vs lgamma, %d arguments, worst error %.2g\n",
            length(unique(a)), max(lg_err)))

# Q carries ln Gamma's error as a relative error (the shared prefactor
# e^(-x + a ln x - ln Gamma(a))); on the series side Q = 1 - P, so it is
# relative to the larger of P and Q there.
ref_q <- pgamma(x, a, lower.tail = FALSE)
tol <- 1e-13 + 2e-11 + 1e-12 * abs(ref_lg)
scale <- ifelse(x < a + 1, pmax(ref_q, 1 - ref_q), ref_q)
rel <- abs(q - ref_q) / scale
bad <- which(!(rel <= tol))
if (length(bad) > 0) {
  print(data.frame(a = a, x = x, ours = q, R = ref_q, rel = rel)[bad, ])
  stop("gammq differs from pgamma")
}
cat(sprintf("ok - gammq vs pgamma(lower.tail = FALSE), %d points, worst relative error %.2g\n",
            length(q), max(rel)))
