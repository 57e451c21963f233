# The layout of the blocks (R/blocks.R) against R's own subsetting of each
# block's matrix: the rows of a block, its matrix, some rows kept, one
# column at some rows; with empty blocks and a block losing all its rows.

layout_cases <- list(
  list(n_vec = c(3L, 0L, 5L), q = 2L, keep = c(TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE)),
  list(n_vec = 4L, q = 3L, keep = c(FALSE, TRUE, TRUE, FALSE)),
  list(n_vec = c(2L, 3L, 1L), q = 1L, keep = c(FALSE, FALSE, TRUE, TRUE, TRUE, TRUE)),
  list(n_vec = c(2L, 2L), q = 2L, keep = c(TRUE, TRUE, TRUE, TRUE))
)

test_that("a layout finds every block's rows, matrix and kept rows", {
  at <- function(name) getFromNamespace(name, "blocklasso")
  for (i in seq_along(layout_cases)) {
    case <- layout_cases[[i]]
    K <- length(case$n_vec)
    mats <- lapply(seq_len(K), function(k)
      matrix(1000 * k + seq_len(case$n_vec[k] * case$q), case$n_vec[k], case$q))
    packed <- unlist(mats)
    b <- at("block_layout")(case$n_vec, case$q)
    ends <- cumsum(case$n_vec)
    for (k in seq_len(K)) {
      expect_identical(as.integer(at("block_rows")(b, k)),
                       seq_len(case$n_vec[k]) + c(0L, ends)[k], info = i)
      expect_identical(at("block_matrix")(b, packed, k), mats[[k]], info = i)
    }
    expect_identical(at("row_block")(b), rep(seq_len(K), case$n_vec), info = i)
    # Kept rows: the packing of each block's kept rows, block after block.
    part <- at("keep_rows")(b, case$keep)
    kept <- split(case$keep, factor(rep(seq_len(K), case$n_vec), levels = seq_len(K)))
    want <- unlist(lapply(seq_len(K), function(k) mats[[k]][kept[[k]], , drop = FALSE]))
    expect_identical(packed[part$packed], as.double(want), info = i)
    expect_identical(part$layout$n_vec, vapply(kept, sum, 1L, USE.NAMES = FALSE), info = i)
    expect_identical(part$rows, which(case$keep), info = i)
    # One column at rows taken across blocks.
    all_rows <- do.call(rbind, mats)
    rows <- rev(which(case$keep))
    for (c in seq_len(case$q))
      expect_identical(at("rows_column")(b, packed, rows, c), as.double(all_rows[rows, c]),
                       info = paste(i, c))
  }
})
