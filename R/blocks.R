# Where every block lives. The package keeps its data in block order: the
# rows of block 1, then those of block 2, ...; the packed design holds block
# k's n_k x q matrix, column-major, after block k-1's; the p = K q
# coefficients come q per block, block 1's first. Every "rows of block k",
# "columns of block k" and "matrix of block k" in the package is asked here,
# of a layout made once from the rows per block:
#
#   b <- block_layout(n_vec, q)
#   block_rows(b, k)      block k's rows among all rows (in block order)
#   block_cols(b, k)      its coefficients among the p
#   block_coef(b, k, c)   its coefficient c among the p
#   block_matrix(b, x, k) its n_k x q matrix from the packed design x (or
#                         from the blocks one by one)
#   row_block(b)          the block of every row
#   split_rows(b, v)      a vector over all rows as a list of one per block
#   packed_index(b, rows, cols)  where values sit in the packed design
#   packed_rows(b, rows)         the same, once per row for a loop over columns
#   rows_column(b, x, rows, c)   column c of the packed design at some rows
#
# The row counts before each block are summed once, in doubles, so that a
# loop over many blocks costs no more than the blocks, and packed offsets
# (rows times q) do not overflow R's integers.

block_layout <- function(n_vec, q) {
  n_vec <- as.integer(n_vec)
  before <- cumsum(c(0, as.double(n_vec)))
  list(n_vec = n_vec, K = length(n_vec), q = as.integer(q), n = before[length(before)],
       before = before[seq_along(n_vec)])
}

block_rows <- function(b, k) seq_len(b$n_vec[k]) + b$before[k]

block_cols <- function(b, k) (k - 1L) * b$q + seq_len(b$q)

block_matrix <- function(b, x, k) {
  if (is_block_list(x)) return(x[[k]])
  nk <- b$n_vec[k]
  matrix(x[b$before[k] * b$q + seq_len(nk * b$q)], nk, b$q)
}

row_block <- function(b) rep.int(seq_len(b$K), b$n_vec)

split_rows <- function(b, v) {
  out <- split(v, factor(row_block(b), levels = seq_len(b$K)))
  names(out) <- NULL
  out
}

# Where the values of the packed design sit: row rows[i] (among all rows,
# block order) and column cols[i] (1 to q, within its block) of block k is
# at before_k q + (cols - 1) n_k + (rows - before_k).
packed_index <- function(b, rows, cols) {
  at <- packed_rows(b, rows)
  at$first + (cols - 1) * at$step
}

# The same for whole rows: column 1 of each row (first), and the step from
# one column to the next (its block's rows), for loops over the columns.
packed_rows <- function(b, rows) {
  k <- row_block(b)[rows]
  list(first = b$before[k] * b$q + (rows - b$before[k]), step = b$n_vec[k])
}

# Column c of the packed design x at the rows, whatever their blocks.
rows_column <- function(b, x, rows, c) x[packed_index(b, rows, c)]

# Coefficient c (1 to q) of block k among the p, vectorised over k.
block_coef <- function(b, k, c) (k - 1L) * b$q + c

# The layout of a fit: its blocks and coefficients per block.
fit_layout <- function(fit) block_layout(fit$blocks, nrow(fit$beta) %/% length(fit$blocks))

# Some rows of a block-ordered design, still in block order: keep is a
# logical vector over all rows. Gives the new layout and, for the packed
# design, the positions of the kept rows' values in the new packing (block
# after block, column-major within the block; packed = FALSE: not asked).
keep_rows <- function(b, keep, packed = TRUE) {
  kept <- which(keep)
  new <- block_layout(tabulate(row_block(b)[kept], b$K), b$q)
  if (!packed) return(list(layout = new, rows = kept))
  # Kept row i is row i of the new layout: each value goes from where it
  # sits in the old packing to where it sits in the new one.
  from <- packed_rows(b, kept)
  to <- packed_rows(new, seq_along(kept))
  packed <- double(length(kept) * b$q)
  for (j in seq_len(b$q)) packed[to$first + (j - 1) * to$step] <- from$first + (j - 1) * from$step
  list(layout = new, rows = kept, packed = packed)
}
