d <- random_blocks(41, K = 3, q = 2)
names(d$x) <- c("a", "b", "c")
fit <- block_lasso(d$x, d$y, lambda = c(50, 2, 0.5))

test_that("predict gives X_k b_k for new data in either form", {
  beta <- coef(fit)
  by_list <- predict(fit, d$x)
  expect_named(by_list, c("a", "b", "c"))
  for (k in 1:3) {
    rows <- (k - 1) * 2 + 1:2
    expect_equal(by_list[[k]], d$x[[k]] %*% beta[rows, ], ignore_attr = TRUE)
    expect_identical(dim(by_list[[k]]), c(d$sizes[k], 3L))
  }
  # The full design, noise off the diagonal blocks, and two rows past them.
  newx <- rbind(d$full, matrix(1, 2, 6))
  by_matrix <- predict(fit, newx)
  expect_equal(by_matrix[seq_len(sum(d$sizes)), ], do.call(rbind, by_list), ignore_attr = TRUE)
  expect_true(all(is.na(by_matrix[sum(d$sizes) + 1:2, ])))
  # Other block sizes for other data.
  small <- predict(fit, matrix(1, 3, 6), blocks = c(1, 0, 2))
  expect_equal(small[1, ], colSums(beta[1:2, ]))
  expect_equal(small[2, ], colSums(beta[5:6, ]))
})

test_that("predict refuses new data that does not fit the fit", {
  expect_error(predict(fit), "'newx' is missing")
  expect_error(predict(fit, d$x[1:2]), "list of 3 matrices")
  expect_error(predict(fit, list(d$x[[1]], d$x[[2]], d$x[[3]][, 1, drop = FALSE])),
               "'newx\\[\\[3\\]\\]' must be a numeric matrix with 2 columns")
  expect_error(predict(fit, d$full[, 1:5]), "numeric matrix with 6 columns")
  expect_error(predict(fit, d$full[1:3, ]), "give 'blocks'")
  expect_error(predict(fit, d$full, blocks = c(1, 2)), "'blocks' must be 3 whole")
})

test_that("coef is the coefficient matrix", {
  expect_identical(coef(fit), fit$coefficients)
  expect_identical(dim(coef(fit)), c(6L, 3L))
})

test_that("print shows lambda, non-zero counts per block and the gap", {
  out <- capture.output(print(fit))
  expect_match(out, "3 blocks of 2 coefficients, 3 lambda values", all = FALSE)
  header <- grep("^ *lambda ", out, value = TRUE)
  expect_match(header, "lambda +a +b +c +gap")
  first <- out[grep("^ +50 ", out)]
  expect_match(first, "^ +50 +0 +0 +0 +0 *$")
  last <- out[grep("^ +0.5 ", out)]
  counts <- as.numeric(strsplit(trimws(last), " +")[[1]][2:4])
  expect_identical(counts, unname(colSums(matrix(coef(fit)[, 3] != 0, 2))))
  capture.output(shown <- withVisible(print(fit)))
  expect_identical(shown$visible, FALSE)

  # Many blocks: totals instead of one column per block; fits that stop
  # short are marked.
  raw <- iris_blocks(centre = FALSE)
  many <- suppressWarnings(block_lasso(rep(raw$x, 3), rep(raw$y, 3), lambda = c(10, 1)))
  out <- capture.output(print(many))
  expect_match(out, "nonzero +blocks in use +gap", all = FALSE)
  expect_match(out, "\\*$", all = FALSE)
  expect_match(out, "stops short of the optimum", all = FALSE)
})

test_that("plot draws the paths into a PNG file", {
  file <- tempfile(fileext = ".png")
  png(file, width = 900, height = 400)
  expect_identical(withVisible(plot(fit))$visible, FALSE)
  plot(fit, which = "b", legend = FALSE)
  named <- d$x
  colnames(named[[1]]) <- c("u", "v")
  before <- par("mfrow")
  plot(block_lasso(named, d$y), which = c(1, 3))
  expect_identical(par("mfrow"), before)
  dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
  expect_error(plot(fit, which = 4), "'which' must name blocks")
  expect_error(plot(block_lasso(d$x, d$y, lambda = 0)), "no positive lambda")
})
