# Fits iris by species: one block per species, Sepal.Length on the three other
# measurements, each species with its own coefficients, one common penalty.
lib <- commandArgs(trailingOnly = TRUE)[1]
dyn.load(lib)

d <- iris[order(iris$Species), ]
species <- levels(d$Species)
predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")
n_vec <- as.integer(table(d$Species))
K <- length(species); q <- length(predictors); n <- nrow(d); p <- K * q

# The design the entry takes: n x p, block k's rows against block k's columns.
X <- matrix(0, n, p)
start <- cumsum(c(0, n_vec))
for (k in seq_len(K)) {
  rows <- (start[k] + 1):start[k + 1]
  X[rows, (k - 1) * q + seq_len(q)] <- as.matrix(d[rows, predictors])
}
lambda <- 1
fit <- .C("X_main_block", as.double(d$Sepal.Length), as.double(X), n_vec,
          as.integer(n), as.integer(p), as.integer(K), as.double(lambda),
          rep(1, p), result = double(p))$result

coefs <- matrix(fit, q, K, dimnames = list(predictors, species))
cat(sprintf("iris, Sepal.Length by species, lambda = %g\n", lambda))
print(round(coefs, 4))
