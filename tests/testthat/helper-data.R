# Shared fixtures.

# The entry itself, called as a user of the bare library would call it.
native <- function(x, y, n_vec, lambda, w) {
  .C("X_main_block", as.double(y), as.double(x), as.integer(n_vec), nrow(x), ncol(x),
     length(n_vec), as.double(lambda), as.double(w), result = double(ncol(x)),
     PACKAGE = "blocklasso")$result
}

# Random blocks: a list of K matrices n_k x q and the matching responses,
# and the same data as a full n x p design with noise off the diagonal blocks
# (which must never be read).
random_blocks <- function(seed, K = 3, q = 4, sizes = sample(5:30, K, replace = TRUE)) {
  set.seed(seed)
  x <- lapply(sizes, function(nk) matrix(rnorm(nk * q), nk, q))
  beta <- lapply(seq_len(K), function(k) rnorm(q) * rbinom(q, 1, 0.6))
  y <- lapply(seq_len(K), function(k) drop(x[[k]] %*% beta[[k]]) + rnorm(sizes[k], sd = 0.5))
  full <- matrix(rnorm(sum(sizes) * K * q, sd = 100), sum(sizes), K * q)
  end <- cumsum(sizes)
  for (k in seq_len(K)) if (sizes[k] > 0)
    full[(end[k] - sizes[k] + 1):end[k], (k - 1) * q + seq_len(q)] <- x[[k]]
  list(x = x, y = y, full = full, y_all = unlist(y), sizes = sizes, K = K, q = q)
}

# iris by species, Sepal.Length on the three other measurements.
iris_blocks <- function(centre) {
  predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")
  x <- lapply(split(iris[predictors], iris$Species), as.matrix)
  y <- split(iris$Sepal.Length, iris$Species)
  if (centre) {
    x <- lapply(x, scale, scale = FALSE)
    y <- lapply(y, function(v) v - mean(v))
  }
  list(x = x, y = y)
}

# The lasso objective of one block.
objective <- function(X, y, b, lambda, w) 0.5 * sum((y - X %*% b)^2) + lambda * sum(w * abs(b))
