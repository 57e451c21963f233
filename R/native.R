# The only code that reaches the library, through the package's .Call
# routines in src/init.c (C_call_path_block, C_call_lambda_max, ...) and
# its registered .C entries (C_blocklasso_set_threads, ...), all by the
# symbols useDynLib in NAMESPACE makes, never by name; and the MPI glue, by
# name in its own DLL (below). They hand R's vectors to the library as they
# are, without the copies .C makes of every argument in and out: the library only
# reads its inputs, and the outputs are allocated once. Everything handed
# over here has been checked by block_lasso(): sizes agree, every value is
# finite, lambda is non-negative and non-increasing, the weights are
# non-negative (the routines check types and lengths again, so that the
# library never reads past a vector).
#
# Both entries take the packed design: block k's n_k x q matrix,
# column-major, after block k-1's; y in the same block order; or the
# blocks one by one, the list of K double matrices the list form keeps
# (is_block_list() in input.R), read where they are. A sparse
# design is a block-diagonal dgCMatrix instead (sum(n_vec) x p, block k's
# entries in its own rows and columns; see sparse_blocks() in input.R),
# handed to the library's sparse form without a dense copy (the path
# routine tells the two designs apart by x itself; C_call_lambda_max_sparse
# and C_call_deviances_sparse are the sparse twins of the others).

# The smallest lambda at which every penalised coefficient of every block is
# 0 (0 when nothing is penalised).
native_lambda_max <- function(x, y, n_vec, p, w, intercept, standardize) {
  if (is_sparse(x))
    return(.Call(C_call_lambda_max_sparse, y, x, n_vec, w, as.integer(intercept),
                 as.integer(standardize)))
  .Call(C_call_lambda_max, y, x, n_vec, w, as.integer(intercept), as.integer(standardize))
}

# The fits at lambda[1..L], one native call per chunk of lambda values:
# beta (p x L) and a0 (K x L), the gaps and sweeps one row per fit (L x K),
# named by names = list(coefficient names, block names, fit labels), and
# what the library decided: form (per block, 1 through its Gram matrix, 0
# from its residual) and threads (the most any call ran on, and why: a
# BLOCKLASSO_THREADS_* code of src/blocklasso.h). The
# library hands over its final solution, the order in which each
# block's active columns joined its exact steps and their factor (state)
# and the lambda they belong to, and the next chunk warm-starts from them exactly as the same
# call would have gone on, so the chunks give the bits of one call. R checks for
# an interrupt between the calls; nothing here catches it, so Ctrl-C stops
# the fit after the running chunk. ratio > 0 (one call only): the library
# makes the path itself, length(lambda) values from lambda_max down to ratio
# times it (lambda's values are not read), and the result's lambda is that
# path.
#
# alpha is the elastic net's mixing, family the library's code (0 least
# squares, 1 binomial, 2 Poisson), obs_w and offset NULL or one value per
# row; dev (K x L), null_dev (K) and fitted (K) are the library's deviances
# and the lambda values each block fitted (see path_block in src/init.c);
# deviances = FALSE leaves dev and null_dev NA (not formed). rows: NULL, or
# list(full, at) when x is a dense design of blocks of full[k] rows of which
# the fit takes the rows at (0-based within each block, one per row of y,
# block order): a fold's design without a copy (fit_design() in core.R). A
# block that stopped at the end of its path hands on an all-NaN state, from
# which the next call keeps it stopped (fitted 0 there): the chunks' fitted
# counts add up to the path's.
native_path <- function(x, y, n_vec, p, w, lambda, intercept, standardize, rule, thresh,
                        maxit, chunk, progress = FALSE, names, ratio = 0, alpha = 1,
                        family = 0L, obs_w = NULL, offset = NULL, deviances = TRUE,
                        rows = NULL, checked = FALSE) {
  K <- length(n_vec)
  L <- length(lambda)
  call <- function(at, state, lambda_prev, names = NULL)
    .Call(C_call_path_block, y, x, n_vec, w, lambda[at], as.integer(intercept),
          as.integer(standardize), as.integer(rule), thresh, maxit, state, lambda_prev, names,
          as.double(ratio), as.double(alpha), as.integer(family), obs_w, offset,
          isTRUE(deviances), rows, isTRUE(checked))
  # One call of a path cut into calls: its coefficients go straight into
  # beta's columns at (see path_block in src/init.c).
  # A sparse design's blocks also keep their means, scales and moments,
  # made by the first call, in sums.
  chunk_call <- function(at, state, lambda_prev, beta, sums)
    .Call(C_call_path_chunk, y, x, n_vec, w, lambda[at], as.integer(intercept),
          as.integer(standardize), as.integer(rule), thresh, maxit, state, lambda_prev, NULL,
          as.double(ratio), as.double(alpha), as.integer(family), obs_w, offset,
          isTRUE(deviances), rows, isTRUE(checked),
          if (is.null(sums)) list(beta, at[1L] - 1L) else list(beta, at[1L] - 1L, sums))
  # One call: its outputs are the result, named and turned by the routine so
  # that R copies none of them.
  if (chunk >= L && !progress)
    return(call(seq_len(L), double(p), -1, names)[c("beta", "a0", "optimality", "sweeps",
                                                    "form", "threads", "lambda", "dev",
                                                    "null_dev", "fitted")])
  stopifnot(ratio == 0)
  # A sparse design's rows and column pointers, counted within each block,
  # made once for all the calls rather than by each call.
  sums <- NULL
  if (is_sparse(x)) {
    x <- native_sparse_design(x, n_vec, p %/% K)
    # Written in place by the calls, as beta.
    sums <- rep(NaN, K * (5 * (p %/% K) + 3))
  }
  # Written in place by the calls, column by column (every column once):
  # made here, referred to by nothing else until it is returned, and named
  # now, since once handed to the calls R counts it shared and would copy
  # it to name it. double() fills with zeros in one pass; matrix(0, p, L)
  # would recycle the 0.
  beta <- double(as.double(p) * L)
  dim(beta) <- c(p, L)
  dimnames(beta) <- names[c(1L, 3L)]
  a0 <- gap <- dev <- matrix(0, K, L)
  null_dev <- NULL
  fitted <- integer(K)
  sweeps <- matrix(0L, K, L)
  # The state handed on: the coefficients, then each block's order of entry
  # into its exact steps (the library carries it from lambda to lambda), then
  # the solution one lambda further back and that lambda, from which sparse
  # blocks fitted from their residual extrapolate their warm starts, then
  # the Cholesky factor of the exact steps' set in that order: block k's
  # count of rows and the rows, room for h = min(n_k, q) of them (none for
  # a sparse block fitted from its residual, which keeps no factor).
  state <- double(3 * p + 1 + native_factor_room(x, n_vec, p %/% max(K, 1L)))
  lambda_prev <- -1
  form <- NULL
  threads <- c(0L, NA_integer_)
  bar <- if (progress) utils::txtProgressBar(min = 0, max = L, style = 3)
  if (progress) on.exit(close(bar))
  for (start in seq(1L, L, by = chunk)) {
    at <- start:min(L, start + chunk - 1L)
    out <- chunk_call(at, state, lambda_prev, beta, sums)
    a0[, at] <- out$a0
    gap[, at] <- out$gap
    sweeps[, at] <- out$sweeps
    dev[, at] <- out$dev
    null_dev <- out$null_dev
    fitted <- fitted + out$fitted
    state <- out$state
    lambda_prev <- lambda[at[length(at)]]
    form <- out$form
    if (isTRUE(out$threads[1L] > threads[1L])) threads <- out$threads
    if (progress) utils::setTxtProgressBar(bar, at[length(at)])
  }
  dimnames(a0) <- names[c(2L, 3L)]
  optimality <- t(gap)
  sweeps <- t(sweeps)
  dimnames(optimality) <- dimnames(sweeps) <- names[c(3L, 2L)]
  names(form) <- names[[2L]]
  list(beta = beta, a0 = a0, optimality = optimality, sweeps = sweeps, form = form,
       threads = threads, dev = dev, null_dev = null_dev, fitted = fitted)
}

# The doubles of the exact steps' factors that a path's state hands on
# between calls (x dense, or a sparse design from native_sparse_design()).
native_factor_room <- function(x, n_vec, q)
  .Call(C_call_factor_room, x, n_vec, as.integer(q))

# The block-diagonal sparse design x as the library reads it, made once
# for the native calls of a path: its column pointers and rows counted from
# each block's own first entry and row, and its values (x's own), a list of
# class "blocklasso_sparse_design" that C_call_path_block takes in place of
# x. The structure is checked as each call would check x.
native_sparse_design <- function(x, n_vec, q)
  .Call(C_call_sparse_design, x, n_vec, as.integer(q))

# The non-zero coefficients of every fit (columns of beta), NA not counted.
native_nonzero <- function(beta) .Call(C_call_nonzero, beta)

# What the library decides for a path on these blocks without fitting it (a
# call with no lambda values reads no data): form, per block, 1 through its
# Gram matrix and 0 from its residual, and the threads a fit over the blocks
# runs on and why (list(form, threads), as native_path gives them).
native_path_plan <- function(x, y, n_vec, p, w, intercept, standardize, rule, rows = NULL) {
  out <- .Call(C_call_path_block, y, x, n_vec, w, double(0), as.integer(intercept),
               as.integer(standardize), as.integer(rule), 1e-7, 1L, double(p), -1, NULL, 0, 1, 0L,
               NULL, NULL, FALSE, rows, FALSE)
  out[c("form", "threads")]
}

# The null deviance and the residual sum of squares of every fit (columns
# of beta and a0) over the packed design (or the block-diagonal sparse
# one), weighted by w (NULL: every weight 1), and the non-zero coefficients
# of every fit; see call_deviances and call_deviances_sparse in src/init.c.
native_deviances <- function(x, y, w, n_vec, beta, a0, intercept) {
  if (is_sparse(x))
    return(.Call(C_call_deviances_sparse, y, x, w, n_vec, beta, a0, as.integer(intercept)))
  .Call(C_call_deviances, y, x, w, n_vec, beta, a0, as.integer(intercept))
}

# The thread-count policy now: list(n, reason, cpus), reason a
# BLOCKLASSO_THREADS_* code of src/blocklasso.h.
native_get_threads <- function() {
  out <- .C(C_blocklasso_get_threads, n = integer(1), reason = integer(1), cpus = integer(1))
  list(n = out$n, reason = out$reason, cpus = out$cpus)
}

# n >= 1 threads from now on; 0, the default policy.
native_set_threads <- function(n) {
  .C(C_blocklasso_set_threads, as.integer(n))
  invisible()
}

# ---------------------------------------------------------------------------
# The MPI glue (the package's blocklasso_mpi.so, or a libblocklasso_mpi
# named by the user), loaded by mpi_library() in mpi.R; lib is the name of
# its DLL. Its entries are called by name in that DLL, not through symbols
# looked up beforehand: they are not the package's own registered routines,
# and R CMD check, which tests every foreign call, can evaluate a name and
# a PACKAGE but not a symbol that exists only once the glue is loaded.

# Whether any process of the communicator failed (status != 0) and the
# first that did: every process calls it at the same point.
native_mpi_agree <- function(lib, status, fcomm) {
  out <- .C("blocklasso_mpi_agree", status = as.integer(status), rank = integer(1),
            as.integer(fcomm), PACKAGE = lib)
  list(failed = out$status != 0L, rank = out$rank)
}

# The largest lambda_max over the blocks of every process; first is the
# number of blocks on the processes before this one.
native_mpi_lambda_max <- function(lib, x, y, n_vec, p, w, intercept, standardize, first, fcomm) {
  .C("X_path_lambda_max_mpi", y, x, n_vec, length(y), as.integer(p), length(n_vec), w,
     as.integer(intercept), as.integer(standardize), result = double(1), as.integer(first),
     as.integer(fcomm), PACKAGE = lib)$result
}

# This process's blocks of the path over all processes, in one call, as
# native_path() gives them (named by names); NULL when the library refused
# the fit (the same on every process).
native_mpi_path <- function(lib, x, y, n_vec, p, w, lambda, intercept, standardize, rule,
                            thresh, maxit, first, fcomm, names) {
  K <- length(n_vec)
  L <- length(lambda)
  out <- .C("X_path_block_mpi", y, x, n_vec, length(y), as.integer(p), K, w, L, lambda,
            as.integer(intercept), as.integer(standardize), as.integer(rule), thresh,
            as.integer(maxit), state = double(p), -1, beta = double(p * L),
            a0 = double(K * L), gap = double(K * L), sweeps = integer(K * L),
            as.integer(first), as.integer(fcomm), PACKAGE = lib)
  mpi_outputs(out, p, K, L, names)
}

# The outputs of a path call through the glue (out, .C's result) as
# native_path() gives them, named by names; NULL when the library refused
# the fit (a refusal leaves every output NaN).
mpi_outputs <- function(out, p, K, L, names) {
  if (all(is.nan(out$gap)) && all(is.nan(out$a0)) && all(out$sweeps == 0L)) return(NULL)
  beta <- matrix(out$beta, p, L, dimnames = names[c(1L, 3L)])
  a0 <- matrix(out$a0, K, L, dimnames = names[c(2L, 3L)])
  optimality <- t(matrix(out$gap, K, L))
  sweeps <- t(matrix(out$sweeps, K, L))
  dimnames(optimality) <- dimnames(sweeps) <- names[c(3L, 2L)]
  list(beta = beta, a0 = a0, optimality = optimality, sweeps = sweeps)
}

# The same through the request entry of the glue, with every option: alpha,
# family (the library's code), obs_w and offset (NULL: absent), and the
# library's deviances (dev K x L, null_dev, fitted) as native_path() gives
# them.
native_mpi_request <- function(lib, x, y, n_vec, p, w, lambda, intercept, standardize, rule,
                               thresh, maxit, alpha, family, obs_w, offset, first, fcomm,
                               names) {
  K <- length(n_vec)
  L <- length(lambda)
  n <- length(y)
  out <- .C("X_path_request_mpi", y, x, n_vec, n, as.integer(p), K, w, L, lambda,
            as.integer(intercept), as.integer(standardize), as.integer(rule), thresh,
            as.integer(maxit), as.double(alpha), as.integer(family),
            if (is.null(obs_w)) double(1) else obs_w, as.integer(!is.null(obs_w)),
            if (is.null(offset)) double(1) else offset, as.integer(!is.null(offset)),
            state = double(p), -1, beta = double(p * L), a0 = double(K * L),
            gap = double(K * L), sweeps = integer(K * L), dev = double(K * L),
            null_dev = double(K), fitted = rep(-1L, K), as.integer(first),
            as.integer(fcomm), PACKAGE = lib)
  res <- mpi_outputs(out, p, K, L, names)
  if (is.null(res)) return(NULL)
  # A glue whose library does not write the deviances leaves fitted at -1:
  # every lambda fitted, the deviances formed in R.
  if (any(out$fitted < 0L)) return(c(res, list(fitted = rep(L, K))))
  c(res, list(dev = matrix(out$dev, K, L), null_dev = out$null_dev, fitted = out$fitted))
}

# ---------------------------------------------------------------------------

# The stored entries of each of the K blocks of a sparse design (the
# block-diagonal dgCMatrix the library reads); NULL for a dense one.
sparse_entries <- function(x, K, q) {
  if (!is_sparse(x)) return(NULL)
  if (q == 0L) return(double(K))
  diff(as.double(x@p[seq(1L, K * q + 1L, by = q)]))
}

# Lambda values per native call: about a third of a second of work each,
# so that an interrupt is answered promptly, and one call for a small
# problem. A block the library fits through its Gram matrix (form 1, as
# native_path_plan() reports it before the fit: one with at least as many
# rows as columns, q <= 2048) costs a set-up of n_k q^2 operations that
# every call repeats, then q^2 per sweep; a block fitted from its residual
# (form 0) costs 2 n_k q per sweep. Some
# tens of sweeps per lambda are typical on a warm-started path. Where the
# set-up alone is long, a call does at least three times its work on top,
# so that cutting the path costs at most about a quarter more time.
# (Measured on one core: about 1e9 operations a second, 3 to 20 sweeps per
# lambda on Gram blocks and about 50 on wide ones.) The classic rule has
# the same set-up (for the certificates) but starts every lambda from zero
# and sweeps all rows: up to 50 sweeps of 2 n q, about 20 measured on a path
# of 200 blocks of 500 x 20. A path that would take at most a quarter more
# than one call's share goes in one call: cutting it costs a copy of every
# output, more than the quarter of a call saves. The option blocklasso.chunk
# (a number of lambda values) overrides the estimate; form is not read
# then. A sparse design's blocks (entries: the stored entries of each,
# sparse_entries()) cost by their entries instead: a sweep from the
# residual reads each column's entries and writes those of the columns
# that move (2 x entries), and every call repeats about ten passes over
# them (the checks, the deviances, the first sweeps with the entries out of
# the cache, and a Gram-form block's scales and moments: a residual-form
# block keeps its own from the first call, in native_path); a Gram-form
# block's sweeps still cost q^2. Those passes are a tenth of a lambda's
# work or more on a sparse path of many small blocks, so a sparse path's
# calls are about a second each rather than a third: an interrupt still
# answered within the second, and a third of the calls. A sparse lambda
# from the residual costs about 10 such sweeps, not the 30 of a dense one:
# its warm start is extrapolated along the path and its sweeps too (6.7
# sweeps a lambda and block on 20 blocks of 10,000 x 2,000 at 0.5%, 13.3
# on 1,000 of 1,000 x 500 at 1%, the latter about 0.1 s a lambda on one
# core: 20 operations per stored entry). threads: the
# threads the library will fit the blocks on (native_path_plan()), which
# share the work out: a call does that many times the operations in its
# time.
chunk_size <- function(n_vec, q, L, form, classic = FALSE, entries = NULL, threads = 1L) {
  forced <- getOption("blocklasso.chunk")
  if (!is.null(forced)) return(max(1L, as.integer(forced)))
  threads <- if (length(threads) == 1L && isTRUE(threads >= 1)) threads else 1L
  rate <- 1e9 * threads  # operations per second, roughly
  nd <- as.double(n_vec)
  gram <- !is.na(form) & form == 1L
  sparse <- !is.null(entries) && !classic
  target <- if (sparse) 1 else 0.3    # seconds per call
  per_lambda <- if (classic) {
    sum(20 * 2 * nd * q)
  } else if (sparse) {
    sum(ifelse(gram, 30 * q * q, 10 * 2 * entries))
  } else {
    sum(ifelse(gram, 30 * q * q, 30 * 2 * nd * q))
  }
  setup <- if (sparse) {
    sum(ifelse(gram, q * q + 10 * entries, 10 * entries))
  } else {
    sum(ifelse(gram, nd * q * q, nd * q))
  }
  budget <- max(target * rate - setup, 3 * setup)
  chunk <- max(1, floor(budget / per_lambda))
  as.integer(if (4 * L <= 5 * chunk) L else chunk)
}
