# A fit made by hand, with the structure block_lasso() returns, for testing
# the methods on known numbers: two blocks a (3 rows) and b (2 rows), two
# columns u and v, three lambda values, the rows given in the caller's order
# by a grouping vector.
hand_fit <- function(intercept = TRUE) {
  group <- factor(c("b", "a", "b", "a", "a"))
  x <- cbind(u = c(1, 1, 0, 2, -1), v = c(0, 2, 1, 0, 1))
  y <- c(3, 1, -1, 2, 0)
  order <- c(2L, 4L, 5L, 1L, 3L)          # internal row r is the caller's row order[r]
  labels <- c("s0", "s1", "s2")
  beta <- cbind(c(0, 0, 0, 0), c(0.5, 0, 1, 0), c(1, -0.5, 2, -1))
  dimnames(beta) <- list(c("a:u", "a:v", "b:u", "b:v"), labels)
  a0 <- if (intercept) rbind(c(1, 0.8, 0.6), c(1, 1.2, 1.5)) else matrix(0, 2, 3)
  dimnames(a0) <- list(c("a", "b"), labels)
  packed <- c(x[order[1:3], ], x[order[4:5], ])
  structure(list(
    a0 = a0, beta = beta, lambda = c(4, 2, 1), df = c(0L, 2L, 4L),
    dev.ratio = c(0, 0.4, 0.8), nulldev = 10,
    blocks = c(a = 3L, b = 2L), coef.block = c(1L, 1L, 2L, 2L),
    penalty.factor = c("a:u" = 1, "a:v" = 1, "b:u" = 1, "b:v" = 1),
    intercept = intercept, standardize = FALSE, solver = "certified", thresh = 1e-7,
    maxit = 1e5,
    optimality = matrix(c(0, 1e-9, 3e-8, 0, 2e-9, 5e-8), 3, 2,
                        dimnames = list(labels, c("a", "b"))),
    sweeps = matrix(1L, 3, 2, dimnames = list(labels, c("a", "b"))),
    form = "group", group = group, order = order,
    data = list(x = packed, y = y[order], weights = NULL, offset = NULL,
                colnames = c("u", "v"), terms = NULL),
    call = quote(block_lasso(x = x, y = y, group = group))
  ), class = "block_lasso")
}
hand_x <- cbind(u = c(1, 1, 0, 2, -1), v = c(0, 2, 1, 0, 1))
hand_y <- c(3, 1, -1, 2, 0)
hand_group <- factor(c("b", "a", "b", "a", "a"))

# The linear predictor of one row by hand: block name, row of x, fit column.
by_hand <- function(fit, block, xrow, j) {
  b <- fit$beta[paste0(block, c(":u", ":v")), j]
  fit$a0[block, j] + sum(xrow * b)
}
