# R as the host: load the shared library with dyn.load and call the entry
# through .C, as any R user of the bare library would.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
dll <- dyn.load(lib)
stopifnot(is.loaded("X_main_block"))

fit <- function(y, X, n_vec, lambda, w) {
  X <- as.matrix(X)
  .C("X_main_block",
     as.double(y), as.double(X), as.integer(n_vec),
     as.integer(nrow(X)), as.integer(ncol(X)), as.integer(length(n_vec)),
     as.double(lambda), as.double(w), result = double(ncol(X)))$result
}

check <- function(got, want, what) {
  if (!identical(got, want)) {
    stop(sprintf("%s: got %s, want %s", what, deparse(got), deparse(want)))
  }
  cat("ok -", what, "\n")
}

check(fit(c(1, 2), matrix(c(1, 1)), 2L, 0.5, 1), 1.25, "one block")
X2 <- matrix(c(2, 7, 7, 5, 1, 3), 3, 2)
check(fit(c(4, 1, 2), X2, c(1L, 2L), 1, c(1, 2)), c(1.75, 0.5), "two blocks")
check(fit(c(4, 1, 2), X2, c(1L, 2L), 10, c(1, 2)), c(0, 0), "two blocks, large lambda")

# The inputs are only read: R's own vectors come back as they went in.
y <- c(4, 1, 2); w <- c(1, 2)
res <- .C("X_main_block", y, as.double(X2), c(1L, 2L), 3L, 2L, 2L, 1, w, double(2))
check(res[[1]], y, "response untouched")
check(res[[2]], as.double(X2), "design untouched")
check(res[[9]], c(1.75, 0.5), "result in the ninth argument")

# The packed entry: only the diagonal blocks, one after another (block 1 is
# row 1 of column 1, block 2 rows 2-3 of column 2).
stopifnot(is.loaded("X_main_block_packed"))
packed <- c(2, 1, 3)
res <- .C("X_main_block_packed", y, packed, c(1L, 2L), 3L, 2L, 2L, 1, w, result = double(2))
check(res$result, c(1.75, 0.5), "packed entry, two blocks")
check(res[[2]], packed, "packed design untouched")

dyn.unload(lib)
