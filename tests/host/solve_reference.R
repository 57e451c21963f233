# ludcmp/lubksb and invv against R's solve() (LAPACK) on dense, Hilbert and
# badly scaled matrices: both errors are bounded by a small multiple of
# n * eps * kappa(A).
# Usage: Rscript solve_reference.R <hvutil_values program>
args <- commandArgs(trailingOnly = TRUE)
out <- system2(args[1], "solve", stdout = TRUE)
stopifnot(is.null(attr(out, "status")), length(out) > 0)
worst <- 0
for (line in out) {
  v <- as.numeric(strsplit(line, " ")[[1]])
  n <- v[1]
  take <- function(from, count) v[from + seq_len(count)]
  A <- matrix(take(1, n * n), n, n, byrow = TRUE)
  b <- take(1 + n * n, n)
  x <- take(1 + n * n + n, n)
  Ainv <- matrix(take(1 + n * n + 2 * n, n * n), n, n, byrow = TRUE)
  R_inv <- solve(A)
  kappa <- norm(A, "I") * norm(R_inv, "I")
  bound <- n * .Machine$double.eps * kappa
  e_inv <- max(abs(Ainv - R_inv)) / max(abs(R_inv))
  R_x <- solve(A, b)
  e_x <- max(abs(x - R_x)) / max(abs(R_x))
  if (!(e_inv <= 10 * bound && e_x <= 10 * bound)) {
    stop(sprintf("n = %d: inverse error %.3g, solution error %.3g, bound %.3g",
                 n, e_inv, e_x, bound))
  }
  worst <- max(worst, e_inv / bound, e_x / bound)
}
cat(sprintf("ok - invv and lubksb vs solve(), %d matrices, worst error %.2g n eps kappa\n",
            length(out), worst))
