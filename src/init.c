/* The R package's own native code: the registration of the library's .C
 * entries and the .Call routines the package's R code uses. Only the
 * package compiles this file (the CMake build lists its sources and leaves
 * it out), so the library itself still uses no R API; everything defined
 * here but R_init_blocklasso is static, so the package's shared object
 * exports what the library exports and R_init_blocklasso.
 *
 * Every registered routine that reaches the library runs it inside a guard
 * (below, and src/hvutil/hvutil_host.h): a fatal condition of the library
 * is an R error with its message, the call's heap blocks given back, and
 * the library's lines are R warnings after the call.
 *
 * The .C entries are registered with their argument count and types, so
 * that R refuses a call with the wrong number of arguments or an argument
 * of the wrong type instead of handing the library memory of another kind.
 * Symbol search is off (R finds only what is registered here); symbols are
 * not forced, so that .C("X_main_block", ..., PACKAGE = "blocklasso") by
 * name keeps working for those who call the entries by hand.
 *
 * The .Call routines exist because .C copies every argument on the way in
 * and every argument again on the way out: for a path over 100,000 blocks at
 * 100 lambda values that is four output arrays of 80 MB each, copied twice,
 * and the design and response as well, which cost more than the fit. Here
 * the inputs are R's own vectors, handed to the library as they are: the
 * library only reads them (its inputs are const), so no copy is needed and
 * R's value semantics hold. The outputs are allocated once, with their
 * dimensions, and returned; the one input the library writes (the path's
 * state) is copied first. The others do in one pass over native arrays what
 * R does slowly row by row: packing a design from every dense input form
 * (call_pack), the weighted least-squares working data
 * (call_weighted_data), the fold designs and held-out predictions of
 * cross-validation (call_keep_rows, call_held_out) and the deviances of
 * every fit (call_deviances), and the finiteness check of the list form's
 * own matrices (call_first_nonfinite); the copies and the weighted data are
 * shared out over the library's threads. Every routine that reads a dense
 * design takes it packed or as the list form's blocks one by one
 * (design_blocks()). Each routine checks the types and lengths of what
 * it is given, so that the library never reads past a vector's end; the
 * values are checked by the library (and before that by block_lasso()). */
#include "fp_strict.h"
/* -O3 for the loops below (the copies, the held-out sums) in R's -O2
 * builds: the same bits, as fp_strict.h allows no reassociation. */
#include "path/opt_level.h"

#include <limits.h>
#include <math.h>
#include <setjmp.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "blocklasso.h"
#include "hvutil/hvutil_host.h"

/* ------------------------------------------------------------------------
 * Argument checks of the .Call routines. */

static int int_length(SEXP v, const char* what) {
  if (XLENGTH(v) > INT_MAX) error("blocklasso: '%s' is too long for the library", what);
  return (int)XLENGTH(v);
}

static void need_type(SEXP v, SEXPTYPE type, const char* what) {
  if ((SEXPTYPE)TYPEOF(v) != type)
    error("blocklasso: '%s' must be of type %s", what, type2char(type));
}

static int one_int(SEXP v, const char* what) {
  if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1)
    error("blocklasso: '%s' must be one integer", what);
  return INTEGER(v)[0];
}

static double one_real(SEXP v, const char* what) {
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1)
    error("blocklasso: '%s' must be one double", what);
  return REAL(v)[0];
}

/* The rows of the blocks n_vec (an integer vector), refusing a negative
 * or missing size; *longest (if asked) gets the largest block's rows. */
static double block_rows(SEXP n_vec, int* longest) {
  const R_xlen_t K = XLENGTH(n_vec);
  const int* nk = INTEGER(n_vec);
  double rows = 0;
  int most = 0;
  for (R_xlen_t k = 0; k < K; ++k) {
    if (nk[k] < 0 || nk[k] == NA_INTEGER) error("blocklasso: a block has a negative size");
    rows += nk[k];
    if (nk[k] > most) most = nk[k];
  }
  if (longest) *longest = most;
  return rows;
}

/* A dense design comes in one of two shapes: the packed design (a double
 * vector: block k's n_k x q matrix, column-major, after block k-1's), or
 * the blocks one by one (a list of K double matrices, block k's n_k x q),
 * as block_lasso()'s list form keeps the caller's matrices without packing
 * them. design_blocks() gives block k's first value for either (R's memory,
 * freed when the call returns), after checking that x holds exactly the
 * values the blocks need (the library would read that many). */
static int is_block_list(SEXP x) { return TYPEOF(x) == VECSXP; }

static const double** design_blocks(SEXP x, SEXP n_vec, int q) {
  const int K = (int)XLENGTH(n_vec);
  const int* nk = INTEGER(n_vec);
  const double** at = (const double**)R_alloc((size_t)(K > 0 ? K : 1), sizeof(double*));
  if (is_block_list(x)) {
    if (XLENGTH(x) != K) error("blocklasso: the design must be a list of %d matrices", K);
    for (int k = 0; k < K; ++k) {
      SEXP m = VECTOR_ELT(x, k);
      if (TYPEOF(m) != REALSXP || !isMatrix(m) || nrows(m) != nk[k] || ncols(m) != q)
        error("blocklasso: block %d of the design must be a double matrix of %d x %d", k + 1,
              nk[k], q);
      at[k] = REAL(m);
    }
    return at;
  }
  need_type(x, REALSXP, "x");
  const double rows = block_rows(n_vec, NULL);
  if ((double)XLENGTH(x) != rows * q)
    error("blocklasso: the packed design has %.0f values, the blocks need %.0f",
          (double)XLENGTH(x), rows * q);
  const double* X = REAL(x);
  R_xlen_t before = 0;
  for (int k = 0; k < K; ++k) {
    at[k] = X + before * q;
    before += nk[k];
  }
  return at;
}

/* The first block (from 1) of a list of K double matrices holding a value
 * that is not finite, 0 when every one is: block_lasso()'s check of the list
 * form, in one pass over the caller's matrices without copying them. */
/* Whether a[0 .. len-1] are all finite: on the exponent bits (all ones only
 * for infinities and NaN), without a branch per value, so that the loop
 * runs in vector lanes. */
static int finite_doubles(const double* a, R_xlen_t len) {
  const uint64_t expo = 0x7ff0000000000000ULL;
  uint64_t bad = 0;
  for (R_xlen_t i = 0; i < len; ++i) {
    uint64_t u;
    memcpy(&u, a + i, sizeof u);
    bad |= (u & expo) == expo;
  }
  return bad == 0;
}

typedef struct {
  const double* const* at; /* block k's values, at[k][0 .. len[k]-1] */
  const R_xlen_t* len;
  R_xlen_t K;
  double total; /* the values of all blocks, taken as one sequence */
  int ranges;   /* range r: values [total r / ranges, total (r+1) / ranges) */
  int* bad;     /* per range: the first block not finite, from 1; 0: none */
} FiniteWork;

/* Value v of the sequence that starts range r. */
static R_xlen_t finite_start(const FiniteWork* w, int r) {
  return (R_xlen_t)((w->total * r) / w->ranges);
}

static void finite_range(void* ctx, int range) {
  FiniteWork* w = (FiniteWork*)ctx;
  const R_xlen_t lo = finite_start(w, range);
  const R_xlen_t hi = range + 1 == w->ranges ? (R_xlen_t)w->total : finite_start(w, range + 1);
  int bad = 0;
  R_xlen_t off = 0;
  for (R_xlen_t k = 0; k < w->K && off < hi && bad == 0; ++k) {
    const R_xlen_t n = w->len[k];
    if (off + n > lo && n > 0) {
      const R_xlen_t a = lo > off ? lo - off : 0;
      const R_xlen_t b = hi - off < n ? hi - off : n;
      if (!finite_doubles(w->at[k] + a, b - a)) bad = (int)k + 1;
    }
    off += n;
  }
  w->bad[range] = bad;
}

/* The library's worker threads (src/threads/host_ranges.cpp). */
int blocklasso_host_threads(double work, int most);
int blocklasso_host_run_ranges(int ranges, void (*fn)(void* ctx, int range), void* ctx);

/* The first block (from 1) of a list of double matrices (or vectors: the
 * R side's check of any double vector) holding a value that is not finite,
 * 0 when there is none; the values shared out among the
 * library's threads in runs of about equal count, a block's values cut
 * where a run ends (their data pointers taken here, on R's thread: the
 * workers touch no R object). The first run with such a value holds the
 * first such block. */
static SEXP call_first_nonfinite(SEXP x) {
  if (!is_block_list(x)) error("blocklasso: 'x' must be a list of double matrices");
  const R_xlen_t K = XLENGTH(x);
  if (K == 0) return ScalarInteger(0);
  const double** at = (const double**)R_alloc((size_t)K, sizeof(const double*));
  R_xlen_t* len = (R_xlen_t*)R_alloc((size_t)K, sizeof(R_xlen_t));
  double total = 0;
  for (R_xlen_t k = 0; k < K; ++k) {
    SEXP m = VECTOR_ELT(x, k);
    need_type(m, REALSXP, "x[[k]]");
    at[k] = REAL(m);
    len[k] = XLENGTH(m);
    total += (double)len[k];
  }
  if (!(total > 0)) return ScalarInteger(0);
  int bad[64];
  FiniteWork w = {at, len, K, total, blocklasso_host_threads(total, 64), bad};
  blocklasso_host_run_ranges(w.ranges, finite_range, &w);
  for (int r = 0; r < w.ranges; ++r)
    if (bad[r] != 0) return ScalarInteger(bad[r]);
  return ScalarInteger(0);
}

/* The shape of a list of blocks in one pass (the list form's checks, which
 * R would otherwise make with a function call per block): NULL unless every
 * element is a plain (not S4) double or integer matrix; else list(n_vec,
 * ncol: each block's rows and columns, double: whether every one is double,
 * rownames, colnames: whether any has them). */
static SEXP call_list_shape(SEXP x) {
  if (!is_block_list(x)) return R_NilValue;
  const R_xlen_t K = XLENGTH(x);
  if (K > INT_MAX) return R_NilValue;
  for (R_xlen_t k = 0; k < K; ++k) {
    SEXP m = VECTOR_ELT(x, k);
    if (IS_S4_OBJECT(m) || (TYPEOF(m) != REALSXP && TYPEOF(m) != INTSXP) || !isMatrix(m))
      return R_NilValue;
  }
  const char* names[] = {"n_vec", "ncol", "double", "rownames", "colnames", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SEXP n_vec = allocVector(INTSXP, K);
  SET_VECTOR_ELT(out, 0, n_vec);
  SEXP ncol = allocVector(INTSXP, K);
  SET_VECTOR_ELT(out, 1, ncol);
  int all_double = 1, any_rows = 0, any_cols = 0;
  for (R_xlen_t k = 0; k < K; ++k) {
    SEXP m = VECTOR_ELT(x, k);
    SEXP dim = getAttrib(m, R_DimSymbol);
    INTEGER(n_vec)[k] = INTEGER(dim)[0];
    INTEGER(ncol)[k] = INTEGER(dim)[1];
    all_double &= TYPEOF(m) == REALSXP;
    SEXP dn = getAttrib(m, R_DimNamesSymbol);
    if (!isNull(dn)) {
      any_rows |= !isNull(VECTOR_ELT(dn, 0));
      any_cols |= !isNull(VECTOR_ELT(dn, 1));
    }
  }
  SET_VECTOR_ELT(out, 2, ScalarLogical(all_double));
  SET_VECTOR_ELT(out, 3, ScalarLogical(any_rows));
  SET_VECTOR_ELT(out, 4, ScalarLogical(any_cols));
  UNPROTECT(1);
  return out;
}

/* The dense design of the blocks n_vec with q = p / K columns (packed, or
 * the blocks one by one: design_blocks() above) and y of sum(n_vec)
 * values. Returns q. */
static int check_packed(SEXP y, SEXP x, SEXP n_vec, SEXP pf) {
  need_type(y, REALSXP, "y");
  need_type(n_vec, INTSXP, "n_vec");
  need_type(pf, REALSXP, "penalty.factor");
  const int n = int_length(y, "y");
  const int K = int_length(n_vec, "n_vec");
  const int p = int_length(pf, "penalty.factor");
  if (K < 1 || p % K != 0) error("blocklasso: %d coefficients do not split over %d blocks", p, K);
  const int q = p / K;
  const double rows = block_rows(n_vec, NULL);
  if (rows != (double)n) error("blocklasso: the blocks hold %.0f rows, y has %d", rows, n);
  design_blocks(x, n_vec, q);
  return q;
}

/* lambda_max of X_path_lambda_max. */
static SEXP call_lambda_max(SEXP y, SEXP x, SEXP n_vec, SEXP pf, SEXP intercept,
                            SEXP standardize) {
  const int q = check_packed(y, x, n_vec, pf);
  const int n = (int)XLENGTH(y), K = (int)XLENGTH(n_vec), p = (int)XLENGTH(pf);
  const int icpt = one_int(intercept, "intercept"), stdz = one_int(standardize, "standardize");
  double result = 0;
  if (is_block_list(x)) {
    blocklasso_path_request req = {0};
    blocklasso_path_options_init(&req.opt);
    req.opt.intercept = icpt;
    req.opt.standardize = stdz;
    req.y = REAL(y);
    req.X_blocks = design_blocks(x, n_vec, q);
    req.n_vec = INTEGER(n_vec);
    req.n = n;
    req.p = p;
    req.bigK = K;
    req.pen_wei = REAL(pf);
    blocklasso_path_lambda_max(&req, &result);
    return ScalarReal(result);
  }
  X_path_lambda_max(REAL(y), REAL(x), INTEGER(n_vec), &n, &p, &K, REAL(pf), &icpt, &stdz,
                    &result);
  return ScalarReal(result);
}

/* A block-diagonal sparse design as the library takes it (design SPARSE).
 * x is a dgCMatrix of sum(n_vec) rows and p = K q columns whose entries lie
 * in the diagonal blocks (rows of block k, its q columns): its slots are
 * handed over as they are where they can be (the values), and the column
 * pointers and rows are counted from each block's own first entry and row
 * (local_sparse() below). An entry outside its block is refused.
 *
 * Or x is that design already made local, once for the calls of a whole
 * path (call_sparse_design() below): list(col_ptr, row_idx, values) of class
 * "blocklasso_sparse_design", read where it is. Its lengths are checked here
 * so that the library never reads past a vector; the rest of its structure
 * (pointers, rows within their blocks and increasing, finite values) the
 * library checks itself on every call. */
typedef struct {
  const int* col_ptr;
  const int* row_idx;
  const double* values;
} SparseDesign;

static const char* const local_sparse_class = "blocklasso_sparse_design";

/* The slots of the dgCMatrix x (Dim, p, i, x), each checked for its type. */
static void dgc_slots(SEXP x, SEXP* dim, SEXP* ps, SEXP* is, SEXP* xs) {
  if (!isS4(x) || !R_has_slot(x, install("p")) || !R_has_slot(x, install("i")) ||
      !R_has_slot(x, install("x")) || !R_has_slot(x, install("Dim")))
    error("blocklasso: the sparse design must be a dgCMatrix");
  *dim = R_do_slot(x, install("Dim"));
  *ps = R_do_slot(x, install("p"));
  *is = R_do_slot(x, install("i"));
  *xs = R_do_slot(x, install("x"));
  need_type(*dim, INTSXP, "Dim");
  need_type(*ps, INTSXP, "p");
  need_type(*is, INTSXP, "i");
  need_type(*xs, REALSXP, "x");
}

/* The dgCMatrix x checked and made local into col_ptr (K (q + 1) + 1 ints)
 * and row_idx (nnz ints), buffers freed when the call returns; returns its
 * values. */
static const double* local_sparse(SEXP x, SEXP n_vec, int K, int q, int** col_ptr,
                                  int** row_idx, R_xlen_t* entries, SEXP* row_out) {
  SEXP dim, ps, is, xs;
  dgc_slots(x, &dim, &ps, &is, &xs);
  const int p = K * q;
  const double rows = block_rows(n_vec, NULL);
  if (XLENGTH(dim) != 2 || (double)INTEGER(dim)[0] != rows || INTEGER(dim)[1] != p)
    error("blocklasso: the sparse design must be %.0f x %d", rows, p);
  if (XLENGTH(ps) != (R_xlen_t)p + 1) error("blocklasso: the sparse design's 'p' is broken");
  const int* P = INTEGER(ps);
  const int* I = INTEGER(is);
  const R_xlen_t nnz = P[p];
  if (P[0] != 0 || nnz < 0 || XLENGTH(is) < nnz || XLENGTH(xs) < nnz)
    error("blocklasso: the sparse design's slots do not match");
  for (int c = 0; c < p; ++c)
    if (P[c + 1] < P[c]) error("blocklasso: the sparse design's 'p' is broken");
  /* With row_out the rows go straight into a new vector of the result (the
   * caller protects it), not into a buffer copied out afterwards. */
  int* cp = (int*)R_alloc((size_t)K * (q + 1) + 1, sizeof(int));
  int* ri;
  if (row_out) {
    *row_out = allocVector(INTSXP, nnz);
    ri = INTEGER(*row_out);
  } else {
    ri = (int*)R_alloc(nnz > 0 ? (size_t)nnz : 1, sizeof(int));
  }
  const int* nk = INTEGER(n_vec);
  int first_row = 0;
  for (int k = 0; k < K; ++k) {
    const int first = P[(R_xlen_t)k * q];
    for (int j = 0; j <= q; ++j) cp[(R_xlen_t)k * (q + 1) + j] = P[(R_xlen_t)k * q + j] - first;
    for (int e = first; e < P[(R_xlen_t)(k + 1) * q]; ++e) {
      const int r = I[e] - first_row;
      if (r < 0 || r >= nk[k])
        error("blocklasso: the sparse design has an entry outside its block");
      ri[e] = r;
    }
    first_row += nk[k];
  }
  *col_ptr = cp;
  *row_idx = ri;
  *entries = nnz;
  return REAL(xs);
}

static int is_local_sparse(SEXP x) { return !isS4(x) && inherits(x, local_sparse_class); }

static SparseDesign sparse_design(SEXP x, SEXP n_vec, int K, int q) {
  SparseDesign out;
  if (is_local_sparse(x)) {
    if (TYPEOF(x) != VECSXP || XLENGTH(x) != 3)
      error("blocklasso: the sparse design must be list(col_ptr, row_idx, values)");
    SEXP cs = VECTOR_ELT(x, 0), rs = VECTOR_ELT(x, 1), vs = VECTOR_ELT(x, 2);
    need_type(cs, INTSXP, "col_ptr");
    need_type(rs, INTSXP, "row_idx");
    need_type(vs, REALSXP, "values");
    if (XLENGTH(cs) < (R_xlen_t)K * (q + 1))
      error("blocklasso: the sparse design's 'col_ptr' must hold %.0f values",
            (double)K * (q + 1));
    /* The library reads each block's last pointer as its count of entries. */
    const int* cp = INTEGER(cs);
    R_xlen_t entries = 0;
    for (int k = 0; k < K; ++k) {
      const int e = cp[(R_xlen_t)k * (q + 1) + q];
      if (e < 0) error("blocklasso: the sparse design's 'col_ptr' is broken");
      entries += e;
    }
    if (XLENGTH(rs) < entries || XLENGTH(vs) < entries)
      error("blocklasso: the sparse design's slots do not match");
    out.col_ptr = cp;
    out.row_idx = INTEGER(rs);
    out.values = REAL(vs);
    return out;
  }
  int* cp;
  int* ri;
  R_xlen_t entries;
  out.values = local_sparse(x, n_vec, K, q, &cp, &ri, &entries, NULL);
  out.col_ptr = cp;
  out.row_idx = ri;
  return out;
}

/* The dgCMatrix x of blocks n_vec, q columns each, made local once
 * (sparse_design() above): list(col_ptr, row_idx, values) of class
 * "blocklasso_sparse_design", values x's own (not copied). */
static SEXP call_sparse_design(SEXP x, SEXP n_vec, SEXP q_) {
  need_type(n_vec, INTSXP, "n_vec");
  const int K = int_length(n_vec, "n_vec");
  const int q = one_int(q_, "q");
  if (K < 1 || q < 0) error("blocklasso: the sparse design needs blocks");
  if ((double)K * q > INT_MAX) error("blocklasso: the sparse design has too many columns");
  /* The column pointers are built in a buffer of the call (R_alloc) and
   * copied out once checked; the rows are written into the result's own
   * vector (one int per entry, made once rather than twice). */
  const char* names[] = {"col_ptr", "row_idx", "values", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  int* cp;
  int* ri;
  R_xlen_t entries;
  SEXP rs = R_NilValue;
  local_sparse(x, n_vec, K, q, &cp, &ri, &entries, &rs);
  SET_VECTOR_ELT(out, 1, rs);
  SEXP cs = allocVector(INTSXP, (R_xlen_t)K * (q + 1));
  SET_VECTOR_ELT(out, 0, cs);
  memcpy(INTEGER(cs), cp, sizeof(int) * (size_t)K * (q + 1));
  SET_VECTOR_ELT(out, 2, R_do_slot(x, install("x")));
  setAttrib(out, R_ClassSymbol, mkString(local_sparse_class));
  UNPROTECT(1);
  return out;
}

/* Where call_sparse_blocks() puts x's entry in column c, row i: the column
 * of the block design it goes to, *r its internal row (1-based), or -1 for
 * an entry left out (a row of no block, or with diagonal 1 a column outside
 * its row's block). */
static inline int entry_column(const int* row_of, const int* block_of, int q, int diagonal, int c,
                               int i, int* r) {
  *r = row_of[i];
  if (*r == 0) return -1;
  const int k = block_of[*r - 1];
  if (diagonal) return c >= k * q && c < (k + 1) * q ? c : -1;
  return k * q + c;
}

/* The block-diagonal dgCMatrix of the blocks (sum(n_vec) rows in block
 * order, K q columns) from the dgCMatrix x, as sparse_blocks() in R/input.R
 * describes it: row_of[i] is the internal row (1-based, block order) of x's
 * row i, 0 for a row of no block; with diagonal 0 block k reads every column
 * c of x into its own column (k - 1) q + c, with diagonal 1 only x's columns
 * of block k, where they are. Entries stored as zeros are kept. One pass
 * places the entries by column where row_of keeps the caller's order within
 * each block, else two stable counting sorts over the kept entries, by
 * internal row and then by column; either way each column's rows increase,
 * the work is the entries, the rows and the columns a few times each, and
 * the result's slots are its only R vectors (the scratch is malloc'd after
 * the last R allocation and given back before the next). */
static SEXP call_sparse_blocks(SEXP x, SEXP row_of, SEXP n_vec, SEXP q_, SEXP diagonal_) {
  need_type(row_of, INTSXP, "row_of");
  need_type(n_vec, INTSXP, "n_vec");
  const int K = int_length(n_vec, "n_vec");
  const int q = one_int(q_, "q");
  const int diagonal = one_int(diagonal_, "diagonal");
  if (K < 1 || q < 1) error("blocklasso: the sparse design needs blocks");
  if ((double)K * q > INT_MAX) error("blocklasso: the sparse design has too many columns");
  SEXP dim, ps, is, xs;
  dgc_slots(x, &dim, &ps, &is, &xs);
  if (XLENGTH(dim) != 2) error("blocklasso: the sparse design's 'Dim' is broken");
  const int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
  if (XLENGTH(row_of) != nrow) error("blocklasso: 'row_of' must hold %d values", nrow);
  if (XLENGTH(ps) != (R_xlen_t)ncol + 1) error("blocklasso: the sparse design's 'p' is broken");
  const int* P = INTEGER(ps);
  const int* I = INTEGER(is);
  const double* X = REAL(xs);
  const int* R = INTEGER(row_of);
  const int* nk = INTEGER(n_vec);
  if (P[0] != 0 || P[ncol] < 0 || XLENGTH(is) < P[ncol] || XLENGTH(xs) < P[ncol])
    error("blocklasso: the sparse design's slots do not match");
  for (int c = 0; c < ncol; ++c)
    if (P[c + 1] < P[c]) error("blocklasso: the sparse design's 'p' is broken");
  const double total = block_rows(n_vec, NULL);
  if (total > INT_MAX) error("blocklasso: the blocks hold too many rows");
  const int N = (int)total, cols = K * q;
  for (int i = 0; i < nrow; ++i)
    if (R[i] < 0 || R[i] > N) error("blocklasso: 'row_of' names a row outside the blocks");
  for (int e = 0; e < P[ncol]; ++e)
    if (I[e] < 0 || I[e] >= nrow) error("blocklasso: the sparse design's 'i' is broken");
  if (!diagonal && ncol != q) error("blocklasso: the sparse design must have %d columns", q);
  if (diagonal && ncol < cols) error("blocklasso: the sparse design must have %d columns", cols);
  /* The block of every internal row, and the entries kept. */
  int* block_of = (int*)R_alloc(N > 0 ? (size_t)N : 1, sizeof(int));
  {
    int at = 0;
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nk[k]; ++i) block_of[at++] = k;
  }
  R_xlen_t kept = 0;
  for (int c = 0; c < ncol; ++c)
    for (int e = P[c]; e < P[c + 1]; ++e) {
      int r;
      kept += entry_column(R, block_of, q, diagonal, c, I[e], &r) >= 0;
    }
  if (kept > INT_MAX) error("blocklasso: the blocks store more entries than a sparse matrix can hold");
  SEXP out = PROTECT(R_do_new_object(R_do_MAKE_CLASS("dgCMatrix")));
  SEXP odim = PROTECT(allocVector(INTSXP, 2));
  INTEGER(odim)[0] = N;
  INTEGER(odim)[1] = cols;
  SEXP op = PROTECT(allocVector(INTSXP, (R_xlen_t)cols + 1));
  SEXP oi = PROTECT(allocVector(INTSXP, kept));
  SEXP ox = PROTECT(allocVector(REALSXP, kept));
  /* From here on no R allocation until the scratch is given back: start[r]
   * is where internal row r + 1's entries start (start[N] = kept), pos and
   * fill where the next entry of a row and of a column goes. */
  int* start = (int*)malloc(((size_t)N + 1) * sizeof(int));
  int* pos = (int*)malloc((N > 0 ? (size_t)N : 1) * sizeof(int));
  int* fill = (int*)malloc(((size_t)cols + 1) * sizeof(int));
  int* tcol = (int*)malloc((kept > 0 ? (size_t)kept : 1) * sizeof(int));
  double* tval = (double*)malloc((kept > 0 ? (size_t)kept : 1) * sizeof(double));
  if (!start || !pos || !fill || !tcol || !tval) {
    free(start);
    free(pos);
    free(fill);
    free(tcol);
    free(tval);
    error("blocklasso: no memory for the sparse design's blocks");
  }
  int* opp = INTEGER(op);
  for (int r = 0; r <= N; ++r) start[r] = 0;
  for (int c = 0; c <= cols; ++c) opp[c] = 0;
  for (int c = 0; c < ncol; ++c)
    for (int e = P[c]; e < P[c + 1]; ++e) {
      int r;
      const int col = entry_column(R, block_of, q, diagonal, c, I[e], &r);
      if (col < 0) continue;
      ++start[r];
      ++opp[col + 1];
    }
  for (int r = 0; r < N; ++r) start[r + 1] += start[r];
  for (int c = 0; c < cols; ++c) opp[c + 1] += opp[c];
  int* oii = INTEGER(oi);
  double* oxx = REAL(ox);
  /* Each column of x read in its order of rows gives each block's rows in
   * increasing order wherever row_of keeps the caller's order within a block
   * (the group form's stable order does): then one pass places every entry,
   * K streams of writes a column of x. Otherwise (a row out of order in some
   * column) the two sorts below. */
  int sorted = 1;
  for (int c = 0; c < cols; ++c) fill[c] = opp[c];
  for (int c = 0; c < ncol && sorted; ++c)
    for (int e = P[c]; e < P[c + 1]; ++e) {
      int r;
      const int col = entry_column(R, block_of, q, diagonal, c, I[e], &r);
      if (col < 0) continue;
      const int v = fill[col]++;
      if (v > opp[col] && oii[v - 1] >= r - 1) {
        sorted = 0;
        break;
      }
      oii[v] = r - 1;
      oxx[v] = X[e];
    }
  if (!sorted) {
    /* By internal row, stable (so column by column within a row). */
    for (int r = 0; r < N; ++r) pos[r] = start[r];
    for (int c = 0; c < ncol; ++c)
      for (int e = P[c]; e < P[c + 1]; ++e) {
        int r;
        const int col = entry_column(R, block_of, q, diagonal, c, I[e], &r);
        if (col < 0) continue;
        const int t = pos[r - 1]++;
        tcol[t] = col;
        tval[t] = X[e];
      }
    /* By column, stable: rows ascending within each column. */
    for (int c = 0; c < cols; ++c) fill[c] = opp[c];
    for (int r = 0; r < N; ++r)
      for (int t = start[r]; t < start[r + 1]; ++t) {
        const int v = fill[tcol[t]]++;
        oii[v] = r;
        oxx[v] = tval[t];
      }
  }
  free(start);
  free(pos);
  free(fill);
  free(tcol);
  free(tval);
  R_do_slot_assign(out, install("Dim"), odim);
  R_do_slot_assign(out, install("p"), op);
  R_do_slot_assign(out, install("i"), oi);
  R_do_slot_assign(out, install("x"), ox);
  UNPROTECT(5);
  return out;
}

/* The response, blocks and weights of a sparse request; returns q. */
static int check_sparse(SEXP y, SEXP n_vec, SEXP pf) {
  need_type(y, REALSXP, "y");
  need_type(n_vec, INTSXP, "n_vec");
  need_type(pf, REALSXP, "penalty.factor");
  const int n = int_length(y, "y");
  const int K = int_length(n_vec, "n_vec");
  const int p = int_length(pf, "penalty.factor");
  if (K < 1 || p % K != 0) error("blocklasso: %d coefficients do not split over %d blocks", p, K);
  const double rows = block_rows(n_vec, NULL);
  if (rows != (double)n) error("blocklasso: the blocks hold %.0f rows, y has %d", rows, n);
  return p / K;
}

/* lambda_max of blocklasso_path_lambda_max on a sparse design. */
static SEXP call_lambda_max_sparse(SEXP y, SEXP x, SEXP n_vec, SEXP pf, SEXP intercept,
                                   SEXP standardize) {
  const int q = check_sparse(y, n_vec, pf);
  const int K = (int)XLENGTH(n_vec);
  const SparseDesign sd = sparse_design(x, n_vec, K, q);
  blocklasso_path_request req = {0};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = one_int(intercept, "intercept");
  req.opt.standardize = one_int(standardize, "standardize");
  req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
  req.y = REAL(y);
  req.n_vec = INTEGER(n_vec);
  req.n = (int)XLENGTH(y);
  req.p = (int)XLENGTH(pf);
  req.bigK = K;
  req.pen_wei = REAL(pf);
  req.col_ptr = sd.col_ptr;
  req.row_idx = sd.row_idx;
  req.values = sd.values;
  double result = 0;
  blocklasso_path_lambda_max(&req, &result);
  return ScalarReal(result);
}

/* The doubles of the exact steps' factors that a path's state carries (the
 * request's factor): block k's count of rows and h (h + 1) / 2 entries,
 * h = min(n_k, q), but h = 0 for a sparse block fitted from its residual,
 * which keeps no factor (the library's choice of form, sparse_gram() in
 * src/path/form_sparse.h: a Gram-form block has q <= 2048 and q^2 at most
 * twice its stored entries). col_ptr: the sparse design's, NULL for a dense
 * one. */
static R_xlen_t factor_room(const int* n_vec, int K, int q, const int* col_ptr) {
  R_xlen_t room = 0;
  for (int k = 0; k < K; ++k) {
    R_xlen_t h = n_vec[k] < q ? n_vec[k] : q;
    if (col_ptr) {
      const R_xlen_t entries = col_ptr[(R_xlen_t)k * (q + 1) + q];
      if (!(q <= 2048 && (R_xlen_t)q * q <= 2 * entries)) h = 0;
    }
    if (h < 0) h = 0;
    room += 1 + h * (h + 1) / 2;
  }
  return room;
}

/* factor_room() of the design x (dense, or a sparse design made local by
 * call_sparse_design()) of blocks n_vec, q columns each, as a double. */
static SEXP call_factor_room(SEXP x, SEXP n_vec, SEXP q_) {
  need_type(n_vec, INTSXP, "n_vec");
  const int K = int_length(n_vec, "n_vec");
  const int q = one_int(q_, "q");
  if (q < 0) error("blocklasso: 'q' must not be negative");
  const int* cp = NULL;
  if (isS4(x) || is_local_sparse(x)) cp = sparse_design(x, n_vec, K, q).col_ptr;
  return ScalarReal((double)factor_room(INTEGER(n_vec), K, q, cp));
}

/* The path request (blocklasso_path) at the lambda values given, from state
 * reached at lambda_prev (p coefficients, or 2p: those and then the order in
 * which each block's active columns joined, the request's order, or 3p + 1:
 * those, then the request's trail and lambda_trail, or all of those and
 * then each block's factor for that order, the request's factor, in
 * factor_room() values):
 * list(beta = p x L, a0 = K x L, gap = K x L,
 * sweeps = K x L, state as given, form = K, threads = 2), the matrices with their
 * dimensions; form is how the library fits each block (1 through its Gram
 * matrix, 0 from its residual) and threads the threads the call ran on and
 * why (a BLOCKLASSO_THREADS_* code). With no lambda values nothing is fitted
 * and no data are read, but form and threads are still the library's: what
 * a fit would decide. With names = list(coefficient names, block names, fit
 * labels) the results come as block_lasso() keeps them, so that R does not
 * copy them again to name or turn them: beta and a0 with dimnames, gap and
 * sweeps transposed, L x K (one row per fit), named optimality and sweeps,
 * and form named by block.
 *
 * ratio > 0: the library makes the path (lambda only gives its length) and
 * hands it back as lambda. alpha and family are the request's options;
 * obs_w and offset NULL or one value per row (the binomial and Poisson
 * families; an offset for least squares too). The library's deviances come
 * as dev (K x L, block k's deviance at lambda l), null_dev (K) and fitted
 * (K: the lambda values fitted in each block; from there on the block's
 * outputs are NaN). deviances FALSE: dev and null_dev are not asked of the
 * library (they stay NA), for the refits that need the coefficients alone
 * (cross-validation's folds, exact coefficients): least squares' deviances
 * cost a pass over the rows per lambda. checked TRUE: every entry of the
 * dense x is known finite (block_lasso() checked the user's data; not a
 * design computed from it), so the library does not check them again.
 *
 * into (call_path_chunk only; R_NilValue here): list(beta, column), or
 * list(beta, column, sums) for a sparse design; beta a double matrix of p
 * rows made by the caller for the whole path and column (0-based) where
 * this call's L fits go: the library writes them there, in place, and
 * out$beta is NULL. A path cut into calls then needs neither a p x L
 * matrix per call nor its copy into the path's (on a path of 500,000
 * coefficients, 36 MB made, faulted in and copied per call of 9 values).
 * sums, K (5 q + 3) doubles, all NaN before the first call: the request's
 * sums, which the first call writes and the later ones read (each block's
 * means, scales and moments made once for the path, not once per call).
 * The caller's vectors must be its own, referred to nowhere else: R does
 * not see the writes. */
static SEXP path_block(SEXP y, SEXP x, SEXP n_vec, SEXP pf, SEXP lambda, SEXP intercept,
                       SEXP standardize, SEXP rule, SEXP thresh, SEXP maxit, SEXP state,
                       SEXP lambda_prev, SEXP names, SEXP ratio, SEXP alpha, SEXP family,
                       SEXP obs_w, SEXP offset, SEXP deviances, SEXP rows, SEXP checked,
                       SEXP into) {
  /* A sparse x is the block-diagonal dgCMatrix of the blocks, or that
   * design made local once for a path's calls (sparse_design above); a
   * list the blocks one by one; any other x the packed design.
   * rows, NULL or list(full, at): x is then the dense design of blocks of
   * full[k] rows (packed or one by one) of which the request's blocks hold
   * the rows at (0-based within the block, one per row of y), the library's
   * X_rows. */
  const int sparse = isS4(x) || is_local_sparse(x);
  const int select = !isNull(rows);
  if (sparse && select) error("blocklasso: 'rows' selects rows of a dense design only");
  const int q = sparse || select ? check_sparse(y, n_vec, pf) : check_packed(y, x, n_vec, pf);
  const int n_rows = (int)XLENGTH(y);
  if (!isNull(obs_w)) {
    need_type(obs_w, REALSXP, "obs_w");
    if (XLENGTH(obs_w) != n_rows) error("blocklasso: 'obs_w' must hold %d values", n_rows);
  }
  if (!isNull(offset)) {
    need_type(offset, REALSXP, "offset");
    if (XLENGTH(offset) != n_rows) error("blocklasso: 'offset' must hold %d values", n_rows);
  }
  need_type(lambda, REALSXP, "lambda");
  need_type(state, REALSXP, "state");
  const int K = (int)XLENGTH(n_vec), p = (int)XLENGTH(pf);
  const int L = int_length(lambda, "lambda");
  /* state: the p coefficients, or those and then each block's order of
   * entry (the request's order, q values per block, as doubles), or those
   * and then the request's trail (p values) and lambda_trail, or all of
   * those and then each block's factor for that order (the request's
   * factor, factor_room() values), which the call reads at a warm start and
   * hands back in the same place; the factor's length is checked once the
   * design is known. */
  const R_xlen_t state_len = XLENGTH(state), trail_end = 3 * (R_xlen_t)p + 1;
  const int with_factor = state_len > trail_end;
  const int with_trail = state_len == trail_end || with_factor;
  const int with_order = with_trail || state_len == 2 * (R_xlen_t)p;
  if (state_len != p && !with_order)
    error("blocklasso: 'state' must hold %d, %d, %.0f or more values", p, 2 * p,
          (double)trail_end);
  blocklasso_path_request req = {0};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = one_int(intercept, "intercept");
  req.opt.standardize = one_int(standardize, "standardize");
  req.opt.rule = one_int(rule, "rule");
  req.opt.thresh = one_real(thresh, "thresh");
  req.opt.maxit = one_int(maxit, "maxit");
  req.lambda_prev = one_real(lambda_prev, "lambda_prev");
  req.opt.lambda_min_ratio = one_real(ratio, "ratio");
  req.opt.alpha = one_real(alpha, "alpha");
  req.opt.family = one_int(family, "family");
  req.X_checked = !sparse && asLogical(checked) == TRUE;
  const int finished = !isNull(names);
  double* beta_into = NULL;
  double* sums = NULL;
  if (!isNull(into)) {
    if (finished) error("blocklasso: 'names' and 'into' do not go together");
    if (TYPEOF(into) != VECSXP || (XLENGTH(into) != 2 && XLENGTH(into) != 3))
      error("blocklasso: 'into' must be list(beta, column) or list(beta, column, sums)");
    if (XLENGTH(into) == 3) {
      SEXP s = VECTOR_ELT(into, 2);
      need_type(s, REALSXP, "sums");
      if (!sparse) error("blocklasso: 'sums' are kept for a sparse design only");
      const double each = 5.0 * (p / (K > 0 ? K : 1)) + 3;
      if ((double)XLENGTH(s) != each * K)
        error("blocklasso: 'sums' must hold %.0f values", each * K);
      sums = REAL(s);
    }
    SEXP whole = VECTOR_ELT(into, 0);
    need_type(whole, REALSXP, "beta");
    const int column = one_int(VECTOR_ELT(into, 1), "column");
    SEXP dim = getAttrib(whole, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] != p)
      error("blocklasso: 'beta' must be a matrix of %d rows", p);
    if (column < 0 || (double)column + L > INTEGER(dim)[1])
      error("blocklasso: 'beta' has no room for %d fits from column %d", L, column);
    beta_into = REAL(whole) + (R_xlen_t)column * p;
  }
  if (finished) {
    if (TYPEOF(names) != VECSXP || XLENGTH(names) != 3 ||
        TYPEOF(VECTOR_ELT(names, 0)) != STRSXP || XLENGTH(VECTOR_ELT(names, 0)) != p ||
        TYPEOF(VECTOR_ELT(names, 1)) != STRSXP || XLENGTH(VECTOR_ELT(names, 1)) != K ||
        TYPEOF(VECTOR_ELT(names, 2)) != STRSXP || XLENGTH(VECTOR_ELT(names, 2)) != L)
      error("blocklasso: 'names' must be the coefficient, block and fit names");
  }

  const char* plain[] = {"beta",    "a0",     "gap",    "sweeps",   "state", "form",
                         "threads", "lambda", "dev", "null_dev", "fitted", ""};
  const char* kept[] = {"beta",    "a0",     "optimality", "sweeps",   "state", "form",
                        "threads", "lambda", "dev",        "null_dev", "fitted", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, finished ? kept : plain));
  SEXP beta = beta_into ? R_NilValue : allocMatrix(REALSXP, p, L);
  SET_VECTOR_ELT(out, 0, beta);
  SEXP a0 = allocMatrix(REALSXP, K, L);
  SET_VECTOR_ELT(out, 1, a0);
  SEXP gap = finished ? allocMatrix(REALSXP, L, K) : allocMatrix(REALSXP, K, L);
  SET_VECTOR_ELT(out, 2, gap);
  SEXP sweeps = finished ? allocMatrix(INTSXP, L, K) : allocMatrix(INTSXP, K, L);
  SET_VECTOR_ELT(out, 3, sweeps);
  SEXP st = duplicate(state);
  SET_VECTOR_ELT(out, 4, st);
  SEXP form = allocVector(INTSXP, K);
  SET_VECTOR_ELT(out, 5, form);
  SEXP threads = allocVector(INTSXP, 2);
  SET_VECTOR_ELT(out, 6, threads);
  SEXP made = duplicate(lambda);
  SET_VECTOR_ELT(out, 7, made);
  SEXP dev = allocMatrix(REALSXP, K, L);
  SET_VECTOR_ELT(out, 8, dev);
  SEXP null_dev = allocVector(REALSXP, K);
  SET_VECTOR_ELT(out, 9, null_dev);
  SEXP fitted = allocVector(INTSXP, K);
  SET_VECTOR_ELT(out, 10, fitted);
  for (int k = 0; k < K; ++k) {
    INTEGER(form)[k] = NA_INTEGER;
    REAL(null_dev)[k] = NA_REAL;
    INTEGER(fitted)[k] = L;
  }
  for (R_xlen_t i = 0; i < XLENGTH(dev); ++i) REAL(dev)[i] = NA_REAL;
  INTEGER(threads)[0] = INTEGER(threads)[1] = NA_INTEGER;
  /* The library writes gap and sweeps K x L; turned, they go through a
   * buffer freed when the call returns. */
  const R_xlen_t KL = (R_xlen_t)K * L;
  double* g = finished ? (double*)R_alloc(KL > 0 ? KL : 1, sizeof(double)) : REAL(gap);
  int* sw = finished ? (int*)R_alloc(KL > 0 ? KL : 1, sizeof(int)) : INTEGER(sweeps);
  req.y = REAL(y);
  if (sparse) {
    const SparseDesign sd = sparse_design(x, n_vec, K, q);
    req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
    req.col_ptr = sd.col_ptr;
    req.row_idx = sd.row_idx;
    req.values = sd.values;
  } else if (select) {
    if (TYPEOF(rows) != VECSXP || XLENGTH(rows) != 2)
      error("blocklasso: 'rows' must be list(full, at)");
    SEXP full = VECTOR_ELT(rows, 0), at = VECTOR_ELT(rows, 1);
    need_type(full, INTSXP, "full");
    need_type(at, INTSXP, "at");
    if (XLENGTH(full) != K) error("blocklasso: 'full' must give the rows of %d blocks", K);
    if (XLENGTH(at) != n_rows) error("blocklasso: 'at' must give one row per row of y");
    block_rows(full, NULL);
    req.X_blocks = design_blocks(x, full, q);
    req.X_rows = INTEGER(at);
    req.X_ld = INTEGER(full);
  } else if (is_block_list(x)) {
    req.X_blocks = design_blocks(x, n_vec, q);
  } else {
    req.X = REAL(x);
  }
  req.n_vec = INTEGER(n_vec);
  req.n = (int)XLENGTH(y);
  req.p = p;
  req.bigK = K;
  req.pen_wei = REAL(pf);
  req.L = L;
  req.lambda = REAL(lambda);
  req.lambda_out = REAL(made);
  req.state = REAL(st);
  if (with_factor) {
    const R_xlen_t room = factor_room(INTEGER(n_vec), K, q, req.col_ptr);
    if (state_len != trail_end + room)
      error("blocklasso: 'state' must hold %.0f values with the factors",
            (double)(trail_end + room));
  }
  int* order = NULL;
  if (with_order) {
    /* Any value that is not a column of the block ends its list. */
    order = (int*)R_alloc(p > 0 ? p : 1, sizeof(int));
    const double* o = REAL(st) + p;
    for (int j = 0; j < p; ++j) order[j] = o[j] >= 0 && o[j] < q ? (int)o[j] : -1;
    req.order = order;
  }
  if (with_trail) {
    req.trail = REAL(st) + 2 * (R_xlen_t)p;
    req.lambda_trail = REAL(st)[3 * (R_xlen_t)p];
  }
  if (with_factor) req.factor = REAL(st) + trail_end;
  req.beta = beta_into ? beta_into : REAL(beta);
  req.sums = sums;
  req.a0 = REAL(a0);
  req.gap = g;
  req.sweeps = sw;
  req.form = INTEGER(form);
  req.threads = INTEGER(threads);
  req.obs_w = isNull(obs_w) ? NULL : REAL(obs_w);
  req.offset = isNull(offset) ? NULL : REAL(offset);
  const int want_dev = asLogical(deviances) != FALSE;
  req.dev = want_dev ? REAL(dev) : NULL;
  req.null_dev = want_dev ? REAL(null_dev) : NULL;
  req.fitted = INTEGER(fitted);
  blocklasso_path(&req);
  if (with_order)
    for (int j = 0; j < p; ++j) REAL(st)[p + j] = order[j];
  /* The trail the library left is the solution at the last lambda but one
   * (with one lambda, at lambda_prev). */
  if (with_trail && L > 0)
    REAL(st)[3 * (R_xlen_t)p] = L >= 2 ? REAL(made)[L - 2] : req.lambda_prev;
  if (finished) {
    double* gt = REAL(gap);
    int* swt = INTEGER(sweeps);
    /* In tiles of 32 x 32, so that neither side is read or written a
     * cache line per value. */
    for (int k0 = 0; k0 < K; k0 += 32)
      for (int l0 = 0; l0 < L; l0 += 32) {
        const int k1 = k0 + 32 < K ? k0 + 32 : K, l1 = l0 + 32 < L ? l0 + 32 : L;
        for (int k = k0; k < k1; ++k)
          for (int l = l0; l < l1; ++l) {
            gt[(R_xlen_t)k * L + l] = g[(R_xlen_t)l * K + k];
            swt[(R_xlen_t)k * L + l] = sw[(R_xlen_t)l * K + k];
          }
      }
    SEXP coef_names = VECTOR_ELT(names, 0), block_names = VECTOR_ELT(names, 1),
         labels = VECTOR_ELT(names, 2);
    SEXP dn = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dn, 0, coef_names);
    SET_VECTOR_ELT(dn, 1, labels);
    setAttrib(beta, R_DimNamesSymbol, dn);
    SEXP dk = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dk, 0, block_names);
    SET_VECTOR_ELT(dk, 1, labels);
    setAttrib(a0, R_DimNamesSymbol, dk);
    SEXP dt = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dt, 0, labels);
    SET_VECTOR_ELT(dt, 1, block_names);
    setAttrib(gap, R_DimNamesSymbol, dt);
    setAttrib(sweeps, R_DimNamesSymbol, dt);
    setAttrib(form, R_NamesSymbol, block_names);
    UNPROTECT(3);
  }
  UNPROTECT(1);
  return out;
}

/* ------------------------------------------------------------------------
 * call_deviances: the residual sums of squares of the fits beta (p x L,
 * original scale) and a0 (K x L) on the packed design, and the null
 * deviance: list(null = one number, rss = L numbers, df = L counts). w: NULL
 * (every weight 1) or one weight per row. Per block with a positive sum of
 * weights sw: the (weighted) mean ybar, the null deviance sum w (y - ybar)^2
 * (plus sw ybar^2 without an intercept), and for every fit sum w r^2 over
 * the block's residuals r = y - a0 - x b. df counts the non-zero
 * coefficients of every fit (NA where one is NaN, as colSums(beta != 0)
 * would).
 *
 * Each block takes the cheaper of two ways. Directly: the residuals from
 * the non-zero coefficients, rows x non-zero coefficients per fit. Through
 * the block's centred Gram matrix: with xbar the weighted column means,
 * Xc = X - xbar, yc = y - ybar, G = Xc'W Xc, c = Xc'W yc and
 * e = ybar - a0 - xbar'b,
 *     sum w r^2 = yc'W yc - 2 b'c + b'G b + sw e^2,
 * rows x q(q+1)/2 once and then non-zero coefficients squared per fit; its
 * rounding is of order eps times yc'W yc + |b|'|G||b|, so dev.ratio keeps
 * about 15 digits in absolute terms (it is clamped at 0 from below). Every
 * sum runs in a fixed order, blocks in order: the same bits on every run.
 * Working storage, freed when the call returns: the longest block's rows
 * (times q when a block goes through G) and q^2 + 2q doubles. */

/* The fits and the data, as call_deviances reads them. */
typedef struct {
  int K, p, q, L, longest, with_intercept;
  const int* nk;
  const double *Y, *B, *A, *wt; /* wt: NULL for unit weights */
  const double** X;              /* block k's matrix (NULL: sparse) */
} Deviances;

/* The arguments of call_deviances and of its sparse twin (sparse: x is a
 * dgCMatrix, whose slots the caller checks; X is then NULL). */
static Deviances deviance_args(SEXP y, SEXP x, int sparse, SEXP w, SEXP n_vec, SEXP beta,
                               SEXP a0, SEXP intercept) {
  need_type(beta, REALSXP, "beta");
  need_type(a0, REALSXP, "a0");
  need_type(y, REALSXP, "y");
  need_type(n_vec, INTSXP, "n_vec");
  Deviances d;
  const int n = int_length(y, "y");
  d.K = int_length(n_vec, "n_vec");
  if (!isMatrix(beta) || !isMatrix(a0)) error("blocklasso: 'beta' and 'a0' must be matrices");
  d.p = nrows(beta);
  d.L = ncols(beta);
  if (d.K < 1 || d.p % d.K != 0 || nrows(a0) != d.K || ncols(a0) != d.L)
    error("blocklasso: 'beta' and 'a0' do not match the blocks");
  d.q = d.p / d.K;
  d.nk = INTEGER(n_vec);
  const double rows = block_rows(n_vec, &d.longest);
  if (sparse && rows != (double)n)
    error("blocklasso: the blocks hold %.0f rows, y has %d", rows, n);
  if (!sparse && rows != (double)n)
    error("blocklasso: the packed design does not match the blocks");
  d.wt = NULL;
  if (!isNull(w)) {
    need_type(w, REALSXP, "w");
    if (XLENGTH(w) != n) error("blocklasso: 'w' must hold one weight per row");
    d.wt = REAL(w);
  }
  d.with_intercept = one_int(intercept, "intercept");
  d.Y = REAL(y);
  d.X = sparse ? NULL : design_blocks(x, n_vec, d.q);
  d.B = REAL(beta);
  d.A = REAL(a0);
  return d;
}

/* df[l]: the non-zero coefficients of fit l, NA where one is NaN (as
 * colSums(beta != 0) in R: not known). Returns their sum over the fits
 * that are known. */
static double count_nonzero(const Deviances* d, int* df) {
  double nonzero = 0;
  for (int l = 0; l < d->L; ++l) {
    df[l] = 0;
    const double* b = d->B + (R_xlen_t)l * d->p;
    for (int j = 0; j < d->p; ++j) {
      if (ISNAN(b[j])) {
        df[l] = NA_INTEGER;
        break;
      }
      df[l] += b[j] != 0;
    }
  }
  for (int l = 0; l < d->L; ++l)
    if (df[l] != NA_INTEGER) nonzero += df[l];
  return nonzero;
}

/* One block's rows: m of them, response yk, weights wk (NULL: 1), design xk
 * (m x q, column-major), and its weighted sum sw and mean ybar. */
typedef struct {
  int k, m;
  const double *yk, *wk, *xk;
  double sw, ybar;
} BlockRows;

static double weight(const BlockRows* b, int i) { return b->wk ? b->wk[i] : 1.0; }

/* sw and ybar of the block; 0 when its weights do not add up to a positive
 * sum (the block then adds nothing). */
static int block_mean(BlockRows* b) {
  double sw = 0, swy = 0;
  for (int i = 0; i < b->m; ++i) {
    const double wi = weight(b, i);
    sw += wi;
    swy += wi * b->yk[i];
  }
  if (!(sw > 0)) return 0;
  b->sw = sw;
  b->ybar = swy / sw;
  return 1;
}

/* sum w (y - ybar)^2 over the block. */
static double block_null(const BlockRows* b) {
  double null = 0;
  for (int i = 0; i < b->m; ++i) {
    const double e = b->yk[i] - b->ybar;
    null += weight(b, i) * (e * e);
  }
  return null;
}

/* Working storage of the Gram way: G (q x q), xbar and c (q each), the
 * non-zero positions (q) and the block's centred rows (longest x q, made on
 * first use). */
typedef struct {
  double *G, *xbar, *cy, *Z;
  int* nz;
} GramWork;

/* The block's centred Gram matrix G = Xc'W Xc and c = Xc'W yc: the centred
 * rows one after another, then G and c by rank-one updates row by row
 * (lower triangle, then mirrored). */
static void block_gram(const Deviances* d, const BlockRows* b, GramWork* gw) {
  const int q = d->q, m = b->m;
  for (int c = 0; c < q; ++c) {
    const double* col = b->xk + (R_xlen_t)c * m;
    double s = 0;
    for (int i = 0; i < m; ++i) s += weight(b, i) * col[i];
    gw->xbar[c] = s / b->sw;
  }
  if (!gw->Z) gw->Z = (double*)R_alloc((size_t)d->longest * q, sizeof(double));
  double *Z = gw->Z, *G = gw->G, *cy = gw->cy;
  for (int c = 0; c < q; ++c) {
    const double* col = b->xk + (R_xlen_t)c * m;
    for (int i = 0; i < m; ++i) Z[(size_t)i * q + c] = col[i] - gw->xbar[c];
  }
  for (size_t j = 0; j < (size_t)q * q; ++j) G[j] = 0;
  for (int c = 0; c < q; ++c) cy[c] = 0;
  for (int i = 0; i < m; ++i) {
    const double wi = weight(b, i), yi = b->yk[i] - b->ybar;
    const double* zi = Z + (size_t)i * q;
    for (int c = 0; c < q; ++c) {
      const double wz = wi * zi[c];
      cy[c] += wz * yi;
      double* Gc = G + (size_t)c * q;
      for (int e = 0; e <= c; ++e) Gc[e] += wz * zi[e];
    }
  }
  for (int c = 0; c < q; ++c)
    for (int e = 0; e < c; ++e) G[(size_t)e * q + c] = G[(size_t)c * q + e];
}

/* rss[l] += the block's sum w r^2 of fit l, through its Gram matrix:
 * null - 2 b'c + b'G b + sw e^2 over the non-zero coefficients, at least 0. */
static void rss_through_gram(const Deviances* d, const BlockRows* b, double null,
                             const GramWork* gw, double* rss) {
  const int q = d->q;
  const double* G = gw->G;
  for (int l = 0; l < d->L; ++l) {
    const double a = d->A[(R_xlen_t)l * d->K + b->k];
    const double* bl = d->B + (R_xlen_t)l * d->p + (R_xlen_t)b->k * q;
    int count = 0;
    double e = b->ybar - a, bc = 0;
    for (int c = 0; c < q; ++c) {
      if (bl[c] == 0) continue;
      gw->nz[count++] = c;
      e -= gw->xbar[c] * bl[c];
      bc += bl[c] * gw->cy[c];
    }
    double bGb = 0;
    for (int u = 0; u < count; ++u) {
      double t = 0;
      for (int v = 0; v < count; ++v) t += G[(size_t)gw->nz[u] * q + gw->nz[v]] * bl[gw->nz[v]];
      bGb += bl[gw->nz[u]] * t;
    }
    const double s = null - 2 * bc + bGb + b->sw * (e * e);
    rss[l] += s > 0 ? s : 0;
  }
}

/* rss[l] += the block's sum w r^2 of fit l, from its residuals r (room for
 * the block's rows), formed from the non-zero coefficients. */
static void rss_direct(const Deviances* d, const BlockRows* b, double* r, double* rss) {
  const int q = d->q, m = b->m;
  for (int l = 0; l < d->L; ++l) {
    const double a = d->A[(R_xlen_t)l * d->K + b->k];
    const double* bl = d->B + (R_xlen_t)l * d->p + (R_xlen_t)b->k * q;
    for (int i = 0; i < m; ++i) r[i] = b->yk[i] - a;
    for (int c = 0; c < q; ++c) {
      if (bl[c] == 0) continue;
      const double bc = bl[c];
      const double* col = b->xk + (R_xlen_t)c * m;
      for (int i = 0; i < m; ++i) r[i] -= col[i] * bc;
    }
    double s = 0;
    for (int i = 0; i < m; ++i) s += weight(b, i) * (r[i] * r[i]);
    rss[l] += s;
  }
}

static SEXP call_deviances(SEXP y, SEXP x, SEXP w, SEXP n_vec, SEXP beta, SEXP a0,
                           SEXP intercept) {
  const Deviances d = deviance_args(y, x, 0, w, n_vec, beta, a0, intercept);
  const int q = d.q, L = d.L, K = d.K;
  const char* names[] = {"null", "rss", "df", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SEXP rss_s = allocVector(REALSXP, L);
  SET_VECTOR_ELT(out, 1, rss_s);
  double* rss = REAL(rss_s);
  for (int l = 0; l < L; ++l) rss[l] = 0;
  SEXP df_s = allocVector(INTSXP, L);
  SET_VECTOR_ELT(out, 2, df_s);
  const double nonzero = count_nonzero(&d, INTEGER(df_s));
  double* r = (double*)R_alloc(d.longest > 0 ? (size_t)d.longest : 1, sizeof(double));
  GramWork gw;
  gw.G = (double*)R_alloc((size_t)q * q + 2 * (size_t)q + 1, sizeof(double));
  gw.xbar = gw.G + (size_t)q * q;
  gw.cy = gw.xbar + q;
  gw.nz = (int*)R_alloc((size_t)q + 1, sizeof(int));
  gw.Z = NULL;
  double null = 0;
  R_xlen_t next_row = 0;
  for (int k = 0; k < K; ++k) {
    BlockRows b;
    b.k = k;
    b.m = d.nk[k];
    const R_xlen_t row0 = next_row; /* block k's first row */
    next_row += b.m;
    if (b.m == 0) continue;
    b.yk = d.Y + row0;
    b.wk = d.wt ? d.wt + row0 : NULL;
    b.xk = d.X[k];
    if (!block_mean(&b)) continue;
    const double block = block_null(&b);
    null += block + (d.with_intercept ? 0.0 : b.sw * (b.ybar * b.ybar));
    /* The two costs, in multiply-adds. */
    const double direct = (double)b.m * (nonzero / K + 1) * L;
    const double gram = (double)b.m * q * (q + 3) / 2.0 + (double)L * q * q;
    if (gram < direct) {
      block_gram(&d, &b, &gw);
      rss_through_gram(&d, &b, block, &gw, rss);
    } else {
      rss_direct(&d, &b, r, rss);
    }
  }
  SET_VECTOR_ELT(out, 0, ScalarReal(null));
  UNPROTECT(1);
  return out;
}

/* call_deviances on a block-diagonal sparse design x (a dgCMatrix of
 * sum(n_vec) rows and p columns, block k's entries in its own rows and
 * columns): the same null deviance, residual sums of squares and counts,
 * the residuals of every fit formed from the stored entries of its
 * non-zero coefficients' columns (rows plus those entries per fit). Working
 * storage: one residual per row, freed when the call returns. */
static SEXP call_deviances_sparse(SEXP y, SEXP x, SEXP w, SEXP n_vec, SEXP beta, SEXP a0,
                                  SEXP intercept) {
  const Deviances d = deviance_args(y, x, 1, w, n_vec, beta, a0, intercept);
  const int n = (int)XLENGTH(y);
  if (!isS4(x)) error("blocklasso: the sparse design must be a dgCMatrix");
  SEXP dim = R_do_slot(x, install("Dim")), ps = R_do_slot(x, install("p")),
       is = R_do_slot(x, install("i")), xs = R_do_slot(x, install("x"));
  need_type(dim, INTSXP, "Dim");
  need_type(ps, INTSXP, "p");
  need_type(is, INTSXP, "i");
  need_type(xs, REALSXP, "x");
  if (XLENGTH(dim) != 2 || INTEGER(dim)[0] != n || INTEGER(dim)[1] != d.p ||
      XLENGTH(ps) != (R_xlen_t)d.p + 1)
    error("blocklasso: the sparse design does not match the blocks");
  const int* P = INTEGER(ps);
  const int* I = INTEGER(is);
  const double* V = REAL(xs);
  if (P[0] != 0 || P[d.p] < 0 || XLENGTH(is) < P[d.p] || XLENGTH(xs) < P[d.p])
    error("blocklasso: the sparse design's slots do not match");
  for (int c = 0; c < d.p; ++c)
    if (P[c + 1] < P[c]) error("blocklasso: the sparse design's 'p' is broken");
  for (R_xlen_t e = 0; e < P[d.p]; ++e)
    if (I[e] < 0 || I[e] >= n) error("blocklasso: the sparse design has a row outside it");

  const char* names[] = {"null", "rss", "df", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SEXP rss_s = allocVector(REALSXP, d.L);
  SET_VECTOR_ELT(out, 1, rss_s);
  double* rss = REAL(rss_s);
  for (int l = 0; l < d.L; ++l) rss[l] = 0;
  SEXP df_s = allocVector(INTSXP, d.L);
  SET_VECTOR_ELT(out, 2, df_s);
  count_nonzero(&d, INTEGER(df_s));
  double* r = (double*)R_alloc(n > 0 ? (size_t)n : 1, sizeof(double));
  double null = 0;
  R_xlen_t row0 = 0;
  for (int k = 0; k < d.K; ++k) {
    BlockRows b;
    b.k = k;
    b.m = d.nk[k];
    b.yk = d.Y + row0;
    b.wk = d.wt ? d.wt + row0 : NULL;
    b.xk = NULL;
    const R_xlen_t first = row0;
    row0 += b.m;
    if (b.m == 0 || !block_mean(&b)) continue;
    null += block_null(&b) + (d.with_intercept ? 0.0 : b.sw * (b.ybar * b.ybar));
    for (int l = 0; l < d.L; ++l) {
      const double a = d.A[(R_xlen_t)l * d.K + k];
      const double* bl = d.B + (R_xlen_t)l * d.p + (R_xlen_t)k * d.q;
      double* rk = r + first;
      for (int i = 0; i < b.m; ++i) rk[i] = b.yk[i] - a;
      for (int c = 0; c < d.q; ++c) {
        if (bl[c] == 0) continue;
        const double bc = bl[c];
        const int col = k * d.q + c;
        for (int e = P[col]; e < P[col + 1]; ++e) {
          const R_xlen_t i = I[e] - first;
          if (i < 0 || i >= b.m) error("blocklasso: the sparse design has an entry outside its block");
          rk[i] -= V[e] * bc;
        }
      }
      double sum = 0;
      for (int i = 0; i < b.m; ++i) sum += weight(&b, i) * (rk[i] * rk[i]);
      rss[l] += sum;
    }
  }
  SET_VECTOR_ELT(out, 0, ScalarReal(null));
  UNPROTECT(1);
  return out;
}

typedef struct {
  const double* real; /* one of the two, at the column's first row */
  const int* integer;
} Column;

/* The data of v as a column (its type checked by the caller): the
 * pointers are taken on the calling thread, before any work is shared. */
static Column column_of(SEXP v, R_xlen_t offset) {
  Column c = {NULL, NULL};
  if (TYPEOF(v) == REALSXP)
    c.real = REAL(v) + offset;
  else
    c.integer = INTEGER(v) + offset;
  return c;
}

static Column shifted(Column c, R_xlen_t by) {
  if (c.real) c.real += by; else c.integer += by;
  return c;
}

/* m values of column c to `to`, row i read at at[i] - 1 (at NULL: row i);
 * returns whether every one is finite. */
static int copy_column(Column c, const int* at, int m, double* to) {
  int finite = 1;
  if (c.real) {
    const double* col = c.real;
    if (at)
      for (int i = 0; i < m; ++i) {
        const double v = col[at[i] - 1];
        finite &= R_FINITE(v) != 0;
        to[i] = v;
      }
    else
      for (int i = 0; i < m; ++i) {
        const double v = col[i];
        finite &= R_FINITE(v) != 0;
        to[i] = v;
      }
  } else {
    const int* col = c.integer;
    for (int i = 0; i < m; ++i) {
      const int v = col[at ? at[i] - 1 : i];
      finite &= v != NA_INTEGER;
      to[i] = v == NA_INTEGER ? NA_REAL : (double)v;
    }
  }
  return finite;
}

static int all_finite_values(SEXP v) {
  const R_xlen_t len = XLENGTH(v);
  if (TYPEOF(v) == REALSXP) return finite_doubles(REAL(v), len);
  const int* a = INTEGER(v);
  for (R_xlen_t i = 0; i < len; ++i)
    if (a[i] == NA_INTEGER) return 0;
  return 1;
}

static int is_number_vector(SEXP v) { return TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP; }

/* Shared work over the columns of every block: item t is column t % q of
 * block t / q, range r the items bound[r] ... bound[r + 1] - 1, cut so that
 * the ranges hold about as many values each. */
static int cut_items(const int* nk, int K, int q, double total, int ranges, R_xlen_t* bound) {
  const R_xlen_t items = (R_xlen_t)K * q;
  bound[0] = 0;
  int r = 1;
  double sum = 0;
  for (R_xlen_t t = 0; t < items && r < ranges; ++t) {
    sum += nk[t / q];
    if (sum >= total * r / ranges) bound[r++] = t + 1;
  }
  while (r <= ranges) bound[r++] = items;
  return ranges;
}

typedef struct {
  int form, q;
  const int* nk;
  const R_xlen_t* before; /* rows before block k */
  R_xlen_t n;             /* rows of the table (forms 0 and 1) */
  const int* ord;
  Column base;            /* a matrix's data (no per-item columns) */
  const Column* items;    /* form 0 from a list: its q columns; form 2: the K blocks */
  double* out;
  const R_xlen_t* bound;
  int* bad;               /* per range: the first block not finite, from 1; 0: none */
} PackWork;

static void pack_range(void* ctx, int range) {
  PackWork* w = (PackWork*)ctx;
  const int q = w->q;
  int bad = 0;
  for (R_xlen_t t = w->bound[range]; t < w->bound[range + 1]; ++t) {
    const int k = (int)(t / q), c = (int)(t % q);
    const int m = w->nk[k];
    if (m == 0) continue;
    const R_xlen_t row0 = w->before[k];
    Column col;
    const int* at = NULL;
    if (w->form == 0) {
      col = w->items ? w->items[c] : shifted(w->base, (R_xlen_t)c * w->n);
      at = w->ord + row0;
    } else if (w->form == 1) {
      col = shifted(w->base, ((R_xlen_t)k * q + c) * w->n + row0);
    } else {
      col = shifted(w->items[k], (R_xlen_t)c * m);
    }
    if (!copy_column(col, at, m, w->out + row0 * q + (R_xlen_t)c * m) && bad == 0) bad = k + 1;
  }
  w->bad[range] = bad;
}

/* The packed design (block k's n_k x q matrix, column-major, after block
 * k-1's) in one pass over the caller's data, for every dense input form:
 *   form 0  the rows of one table, taken in the order ord (1-based, the
 *           rows that count, block after block): x a numeric matrix of q
 *           columns or a list of q numeric columns (a data.frame);
 *   form 1  block-diagonal: x a numeric matrix of K q columns whose rows
 *           1 ... sum(n_vec) are the blocks in order; block k reads its own
 *           columns (k-1) q + 1 ... k q alone;
 *   form 2  a list of K numeric matrices, block k's n_k x q.
 * Integer values become doubles as as.double() makes them (NA_integer_ is
 * NA). Returns list(x = the packed design, bad = the first block (from 1)
 * holding a value that is not finite, 0 when there is none); under form 1
 * bad is -1 when some other value of x, outside every block, is not finite,
 * since the whole matrix is the caller's design. No copies of x are made:
 * each value is read once and written to its place, the columns of the
 * blocks shared out among the library's threads (a copy: the same values
 * on any number of them). */
static SEXP call_pack(SEXP x, SEXP ord, SEXP n_vec, SEXP q_, SEXP form_) {
  need_type(n_vec, INTSXP, "n_vec");
  const int q = one_int(q_, "q");
  const int form = one_int(form_, "form");
  if (q < 1) error("blocklasso: 'q' must be positive");
  const int K = int_length(n_vec, "n_vec");
  const int* nk = INTEGER(n_vec);
  const double rows_d = block_rows(n_vec, NULL);
  if (rows_d * q > (double)R_XLEN_T_MAX) error("blocklasso: the design is too large");
  const R_xlen_t rows = (R_xlen_t)rows_d;
  PackWork w;
  memset(&w, 0, sizeof w);
  w.form = form;
  w.q = q;
  w.nk = nk;
  if (form == 0 || form == 1) {
    if (isNewList(x)) {
      if (form != 0 || XLENGTH(x) != q) error("blocklasso: 'x' must give q columns");
      Column* cols = (Column*)R_alloc((size_t)q, sizeof(Column));
      for (int c = 0; c < q; ++c) {
        SEXP col = VECTOR_ELT(x, c);
        if (!is_number_vector(col)) error("blocklasso: the columns of 'x' must be numbers");
        if (c == 0) w.n = XLENGTH(col);
        if (XLENGTH(col) != w.n) error("blocklasso: the columns of 'x' must have the same length");
        cols[c] = column_of(col, 0);
      }
      w.items = cols;
    } else {
      if (!is_number_vector(x) || !isMatrix(x)) error("blocklasso: 'x' must be a numeric matrix");
      w.n = nrows(x);
      if (ncols(x) != (form == 0 ? q : (double)K * q))
        error("blocklasso: 'x' has the wrong number of columns");
      w.base = column_of(x, 0);
    }
    if (form == 0) {
      need_type(ord, INTSXP, "ord");
      if (XLENGTH(ord) != rows) error("blocklasso: 'ord' must give one row per block row");
      w.ord = INTEGER(ord);
      for (R_xlen_t i = 0; i < rows; ++i)
        if (w.ord[i] < 1 || w.ord[i] > w.n) error("blocklasso: 'ord' names a row outside 'x'");
    } else if (rows > w.n) {
      error("blocklasso: the blocks have more rows than 'x'");
    }
  } else if (form == 2) {
    if (!isNewList(x) || XLENGTH(x) != K) error("blocklasso: 'x' must be a list of K matrices");
    Column* blocks = (Column*)R_alloc((size_t)(K > 0 ? K : 1), sizeof(Column));
    for (int k = 0; k < K; ++k) {
      SEXP m = VECTOR_ELT(x, k);
      if (!is_number_vector(m) || !isMatrix(m) || nrows(m) != nk[k] || ncols(m) != q)
        error("blocklasso: block %d of 'x' must be a numeric matrix of n_k x q", k + 1);
      blocks[k] = column_of(m, 0);
    }
    w.items = blocks;
  } else {
    error("blocklasso: 'form' must be 0, 1 or 2");
  }
  R_xlen_t* before = (R_xlen_t*)R_alloc((size_t)K + 1, sizeof(R_xlen_t));
  before[0] = 0;
  for (int k = 0; k < K; ++k) before[k + 1] = before[k] + nk[k];
  w.before = before;

  const char* names[] = {"x", "bad", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SEXP packed = allocVector(REALSXP, rows * q);
  SET_VECTOR_ELT(out, 0, packed);
  w.out = REAL(packed);
  const double items = (double)K * q;
  const int ranges = blocklasso_host_threads(rows_d * q, items > 64 ? 64 : (int)items);
  R_xlen_t* bound = (R_xlen_t*)R_alloc((size_t)ranges + 1, sizeof(R_xlen_t));
  int* bad = (int*)R_alloc((size_t)ranges, sizeof(int));
  cut_items(nk, K, q, rows_d * q, ranges, bound);
  w.bound = bound;
  w.bad = bad;
  blocklasso_host_run_ranges(ranges, pack_range, &w);
  int first = 0;
  for (int r = 0; r < ranges; ++r)
    if (bad[r] != 0 && (first == 0 || bad[r] < first)) first = bad[r];
  if (form == 1 && first == 0 && !all_finite_values(x)) first = -1;
  SET_VECTOR_ELT(out, 1, ScalarInteger(first));
  UNPROTECT(1);
  return out;
}

/* Rows before every block: before[k] for k = 0 ... K (R's memory). */
static R_xlen_t* block_starts(const int* nk, int K) {
  R_xlen_t* before = (R_xlen_t*)R_alloc((size_t)K + 1, sizeof(R_xlen_t));
  before[0] = 0;
  for (int k = 0; k < K; ++k) before[k + 1] = before[k] + nk[k];
  return before;
}

/* Work shared out by whole blocks: range r takes blocks bound[r] ...
 * bound[r + 1] - 1, about as many values each. Every block's values are
 * formed by the same steps whichever thread forms them. */
typedef struct {
  int q, intercept, standardize;
  const int* nk;
  const R_xlen_t* before;
  const R_xlen_t* kept_before;
  const double** x; /* block k's matrix (design_blocks) */
  const double *y, *w;
  const int* keep;
  const int* kept_at; /* call_keep_rows: each kept row's row within its block */
  double *out, *out_y, *xbar, *sd, *ybar, *root;
  const int* bound;
} BlockWork;

static void share_blocks(BlockWork* w, int K, double total, void (*fn)(void*, int)) {
  const int ranges = blocklasso_host_threads(total, K > 64 ? 64 : K);
  int* bound = (int*)R_alloc((size_t)ranges + 1, sizeof(int));
  bound[0] = 0;
  int r = 1;
  double sum = 0;
  for (int k = 0; k < K && r < ranges; ++k) {
    sum += (double)w->nk[k] * w->q;
    if (sum >= total * r / ranges) bound[r++] = k + 1;
  }
  while (r <= ranges) bound[r++] = K;
  w->bound = bound;
  blocklasso_host_run_ranges(ranges, fn, w);
}

static void keep_range(void* ctx, int range) {
  const BlockWork* w = (const BlockWork*)ctx;
  const int q = w->q;
  for (int k = w->bound[range]; k < w->bound[range + 1]; ++k) {
    const int m = w->nk[k];
    const R_xlen_t mk = w->kept_before[k + 1] - w->kept_before[k];
    if (mk == 0) continue;
    /* The kept rows' places within the block (kept_at, listed once for all
     * of its columns): a gather without a branch per value. */
    const int* at = w->kept_at + w->kept_before[k];
    const double* src = w->x[k];
    double* dst = w->out + w->kept_before[k] * q;
    for (int c = 0; c < q; ++c) {
      const double* col = src + (R_xlen_t)c * m;
      double* to = dst + (R_xlen_t)c * mk;
      for (R_xlen_t i = 0; i < mk; ++i) to[i] = col[at[i]];
    }
  }
}

/* The packed design of some rows of a packed design x (blocks n_vec, q
 * columns): keep is a logical over all rows (block order); the kept rows
 * stay in block order, each block's matrix after the one before. Values are
 * copied, nothing else: the same bits. */
static SEXP call_keep_rows(SEXP x, SEXP n_vec, SEXP q_, SEXP keep) {
  need_type(n_vec, INTSXP, "n_vec");
  need_type(keep, LGLSXP, "keep");
  const int q = one_int(q_, "q");
  if (q < 1) error("blocklasso: 'q' must be positive");
  const int K = int_length(n_vec, "n_vec");
  const int* nk = INTEGER(n_vec);
  const R_xlen_t n = (R_xlen_t)block_rows(n_vec, NULL);
  const double** blocks = design_blocks(x, n_vec, q);
  if (XLENGTH(keep) != n) error("blocklasso: 'keep' must give one value per row");
  const int* kp = LOGICAL(keep);
  R_xlen_t kept = 0;
  for (R_xlen_t i = 0; i < n; ++i) kept += kp[i] == TRUE;
  SEXP out = PROTECT(allocVector(REALSXP, kept * q));
  BlockWork w;
  memset(&w, 0, sizeof w);
  w.q = q;
  w.nk = nk;
  w.before = block_starts(nk, K);
  w.x = blocks;
  w.keep = kp;
  /* Where each block's kept rows start among the kept rows. */
  R_xlen_t* kept_before = (R_xlen_t*)R_alloc((size_t)K + 1, sizeof(R_xlen_t));
  int* kept_at = (int*)R_alloc((size_t)(kept > 0 ? kept : 1), sizeof(int));
  kept_before[0] = 0;
  R_xlen_t next = 0;
  for (int k = 0; k < K; ++k) {
    for (R_xlen_t i = w.before[k]; i < w.before[k + 1]; ++i)
      if (kp[i] == TRUE) kept_at[next++] = (int)(i - w.before[k]);
    kept_before[k + 1] = next;
  }
  w.kept_before = kept_before;
  w.kept_at = kept_at;
  w.out = REAL(out);
  share_blocks(&w, K, (double)n * q, keep_range);
  UNPROTECT(1);
  return out;
}

/* The sums of call_held_out for one run of len rows of a block (run: the
 * rows gathered, len x q, column-major) under lb <= 4 fits side by side
 * (fit t's coefficients at b + t * ldb, its intercept at a[t * lda], its
 * sums into e + t * lde). Each row's sum of each fit adds its terms in
 * order of j, one after another, as the plain loop does; four rows of four
 * fits stay in registers over all j, so a term's value of the design is
 * read once for the four fits. The terms: every j by rows; else the j
 * where any of the lb fits has a non-zero coefficient. A fit whose
 * coefficient is 0 there adds x_ij 0 = +-0, which leaves its sum as it is:
 * the sum starts at +0 and a sum of finite terms from +0 is never -0 (and
 * the design of a fit is finite). */
typedef double held_d2 __attribute__((vector_size(16)));

/* On a processor with AVX2, eight rows of four fits at a time first (the
 * same sums, in the same order: only the width of the vectors differs, and
 * no multiplication and addition are fused); the rows left, as below.
 * Returns the first row not done. */
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define HELD_OUT_AVX2 1
typedef double held_d4 __attribute__((vector_size(32)));
static int held_out_avx2 = -1;

__attribute__((target("avx2"))) static R_xlen_t held_out_tiles_avx2(
    const double* run, R_xlen_t len, const double* b, R_xlen_t ldb, const double* at,
    int by_rows, const int* used, int terms, double* e, R_xlen_t lde) {
  R_xlen_t i0 = 0;
  for (; i0 + 8 <= len; i0 += 8) {
    held_d4 acc[4][2];
    for (int t = 0; t < 4; ++t) {
      const double v = by_rows ? at[t] : 0.0;
      const held_d4 s = {v, v, v, v};
      acc[t][0] = s;
      acc[t][1] = s;
    }
    for (int u = 0; u < terms; ++u) {
      const int j = used[u];
      const double* c = run + (R_xlen_t)j * len + i0;
      held_d4 c0, c1;
      memcpy(&c0, c, sizeof c0);
      memcpy(&c1, c + 4, sizeof c1);
      for (int t = 0; t < 4; ++t) {
        const double v = b[t * ldb + j];
        const held_d4 bv = {v, v, v, v};
        acc[t][0] = acc[t][0] + c0 * bv;
        acc[t][1] = acc[t][1] + c1 * bv;
      }
    }
    for (int t = 0; t < 4; ++t) {
      if (!by_rows) {
        const held_d4 s = {at[t], at[t], at[t], at[t]};
        acc[t][0] = acc[t][0] + s;
        acc[t][1] = acc[t][1] + s;
      }
      memcpy(e + t * lde + i0, &acc[t][0], sizeof acc[t][0]);
      memcpy(e + t * lde + i0 + 4, &acc[t][1], sizeof acc[t][1]);
    }
  }
  return i0;
}
#else
#define HELD_OUT_AVX2 0
#endif

static void held_out_run(const double* run, R_xlen_t len, int q, const double* b, R_xlen_t ldb,
                         const double* a, R_xlen_t lda, int lb, int by_rows, int* used,
                         double* e, R_xlen_t lde) {
  int terms = 0;
  for (int j = 0; j < q; ++j) {
    int any = by_rows;
    for (int t = 0; t < lb; ++t) any |= b[t * ldb + j] != 0;
    if (any) used[terms++] = j;
  }
  double at[4];
  for (int t = 0; t < 4; ++t) at[t] = t < lb ? a[t * lda] : 0.0;
  R_xlen_t i0 = 0;
#if HELD_OUT_AVX2
  if (lb == 4 && held_out_avx2) i0 = held_out_tiles_avx2(run, len, b, ldb, at, by_rows, used, terms, e, lde);
#endif
  if (lb == 4) {
    for (; i0 + 4 <= len; i0 += 4) {
      held_d2 acc[4][2];
      for (int t = 0; t < 4; ++t) {
        const double v = by_rows ? at[t] : 0.0;
        const held_d2 s = {v, v};
        acc[t][0] = s;
        acc[t][1] = s;
      }
      for (int u = 0; u < terms; ++u) {
        const int j = used[u];
        const double* c = run + (R_xlen_t)j * len + i0;
        held_d2 c0, c1;
        memcpy(&c0, c, sizeof c0);
        memcpy(&c1, c + 2, sizeof c1);
        for (int t = 0; t < 4; ++t) {
          const double v = b[t * ldb + j];
          const held_d2 bv = {v, v};
          acc[t][0] = acc[t][0] + c0 * bv;
          acc[t][1] = acc[t][1] + c1 * bv;
        }
      }
      for (int t = 0; t < 4; ++t) {
        if (!by_rows) {
          const held_d2 s = {at[t], at[t]};
          acc[t][0] = acc[t][0] + s;
          acc[t][1] = acc[t][1] + s;
        }
        memcpy(e + t * lde + i0, &acc[t][0], sizeof acc[t][0]);
        memcpy(e + t * lde + i0 + 2, &acc[t][1], sizeof acc[t][1]);
      }
    }
  }
  /* The rows left (and every row of fewer than four fits), one by one. */
  for (; i0 < len; ++i0)
    for (int t = 0; t < lb; ++t) {
      double v = by_rows ? at[t] : 0.0;
      for (int u = 0; u < terms; ++u) {
        const int j = used[u];
        v = v + run[(R_xlen_t)j * len + i0] * b[t * ldb + j];
      }
      if (!by_rows) v = v + at[t];
      e[t * lde + i0] = v;
    }
}

/* The linear predictors a0_k + x_i' b_k of some rows (1-based, block order)
 * of a packed design x under the fits of beta (p x L) and a0 (K x L): one
 * row per row, one column per fit. The sums are those of R's arithmetic on
 * the same values, in the same order: by_rows TRUE starts from a0 and adds
 * x_ij b_j for j = 1 ... q one at a time; else the product's sum over j,
 * from 0, is formed first (in double, as R's matrix product forms it) and
 * a0 added after it. */
static SEXP call_held_out(SEXP x, SEXP n_vec, SEXP rows, SEXP beta, SEXP a0, SEXP by_rows_) {
  need_type(n_vec, INTSXP, "n_vec");
  need_type(rows, INTSXP, "rows");
  need_type(beta, REALSXP, "beta");
  need_type(a0, REALSXP, "a0");
  if (!isMatrix(beta) || !isMatrix(a0)) error("blocklasso: 'beta' and 'a0' must be matrices");
  const int by_rows = asLogical(by_rows_) == TRUE;
  const int K = int_length(n_vec, "n_vec");
  const int* nk = INTEGER(n_vec);
  const int p = nrows(beta), L = ncols(beta);
  if (K == 0 || p % K != 0 || nrows(a0) != K || ncols(a0) != L)
    error("blocklasso: 'beta' and 'a0' do not match the blocks");
  const int q = p / K;
  const R_xlen_t n = (R_xlen_t)block_rows(n_vec, NULL);
  const double** X = design_blocks(x, n_vec, q);
  const R_xlen_t m = XLENGTH(rows);
  const int* r = INTEGER(rows);
  /* The block of every row and where it starts. */
  R_xlen_t* before = (R_xlen_t*)R_alloc((size_t)K + 1, sizeof(R_xlen_t));
  before[0] = 0;
  for (int k = 0; k < K; ++k) before[k + 1] = before[k] + nk[k];
  int* blk = (int*)R_alloc((size_t)(m > 0 ? m : 1), sizeof(int));
  for (R_xlen_t i = 0; i < m; ++i) {
    if (r[i] < 1 || r[i] > n) error("blocklasso: 'rows' names a row outside the design");
    int lo = 0, hi = K - 1; /* the block k with before[k] < r <= before[k + 1] */
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (before[mid + 1] < r[i]) lo = mid + 1; else hi = mid;
    }
    blk[i] = lo;
  }
  const double* B = REAL(beta);
  const double* A = REAL(a0);
  SEXP out = PROTECT(allocMatrix(REALSXP, (int)m, L));
  double* E = REAL(out);
  /* Runs of rows of one block, each row's sum taking j = 1 ... q in order
   * (held_out_run()). The product's sum starts at +0 and a term x_ij 0
   * leaves it as it is (a finite sum never becomes -0), so zero
   * coefficients are passed over there. A run's rows are first gathered
   * into a matrix of their own (run x q, column-major), read then by every
   * fit, four fits at a time. */
  R_xlen_t longest = 0;
  for (R_xlen_t s0 = 0; s0 < m;) {
    R_xlen_t s1 = s0 + 1;
    while (s1 < m && blk[s1] == blk[s0]) ++s1;
    if (s1 - s0 > longest) longest = s1 - s0;
    s0 = s1;
  }
  double* run = (double*)R_alloc((size_t)(longest > 0 ? longest * q : 1), sizeof(double));
  int* used = (int*)R_alloc((size_t)(q > 0 ? q : 1), sizeof(int));
#if HELD_OUT_AVX2
  if (held_out_avx2 < 0) {
    __builtin_cpu_init();
    held_out_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
  }
#endif
  for (R_xlen_t s0 = 0; s0 < m;) {
    const int k = blk[s0];
    R_xlen_t s1 = s0 + 1;
    while (s1 < m && blk[s1] == k) ++s1;
    const int mk = nk[k];
    const R_xlen_t len = s1 - s0;
    const double* xk = X[k];
    for (int j = 0; j < q; ++j) {
      const double* col = xk + (R_xlen_t)j * mk;
      double* to = run + (R_xlen_t)j * len;
      for (R_xlen_t i = 0; i < len; ++i) to[i] = col[r[s0 + i] - 1 - before[k]];
    }
    for (int l0 = 0; l0 < L; l0 += 4) {
      const int lb = L - l0 < 4 ? L - l0 : 4;
      held_out_run(run, len, q, B + (R_xlen_t)l0 * p + (R_xlen_t)k * q, p, A + (R_xlen_t)l0 * K + k,
                   K, lb, by_rows, used, E + (R_xlen_t)l0 * m + s0, m);
    }
    s0 = s1;
  }
  UNPROTECT(1);
  return out;
}

static void weighted_range(void* ctx, int range) {
  const BlockWork* w = (const BlockWork*)ctx;
  const int q = w->q, intercept = w->intercept, standardize = w->standardize;
  const int* nk = w->nk;
  const double *Y = w->y, *W = w->w;
  double *Z = w->out, *ZY = w->out_y, *XB = w->xbar, *SD = w->sd, *YB = w->ybar;
  for (int k = w->bound[range]; k < w->bound[range + 1]; ++k) {
    const int m = nk[k];
    YB[k] = 0;
    if (m == 0) continue;
    const R_xlen_t row0 = w->before[k];
    const double* wk = W + row0;
    const double* yk = Y + row0;
    long double total = 0;
    for (int i = 0; i < m; ++i) total += wk[i];
    const double s = (double)total;
    if (intercept && s > 0) {
      long double wy = 0;
      for (int i = 0; i < m; ++i) wy += wk[i] * yk[i];
      YB[k] = (double)wy / s;
    }
    double* root = w->root + row0;
    for (int i = 0; i < m; ++i) root[i] = sqrt(wk[i]);
    int first_live = -1;
    for (int i = 0; i < m && first_live < 0; ++i)
      if (wk[i] > 0) first_live = i;
    const double* xk = w->x[k];
    double* zk = Z + row0 * q;
    for (int c = 0; c < q; ++c) {
      const double* col = xk + (R_xlen_t)c * m;
      double* to = zk + (R_xlen_t)c * m;
      double mean_w = 0;
      if (s > 0) {
        double sum = 0.0;
        for (int i = 0; i < m; ++i) sum += col[i] * wk[i];
        mean_w = sum / s;
      }
      const double centre = intercept ? mean_w : 0.0;
      double scale = 1.0;
      if (standardize && s > 0) {
        double sum = 0.0;
        for (int i = 0; i < m; ++i) {
          const double d = col[i] - mean_w;
          sum += (d * d) * wk[i];
        }
        scale = sqrt(sum / s);
      }
      int constant = 1;
      if (first_live >= 0) {
        const double v0 = col[first_live];
        for (int i = first_live + 1; i < m && constant; ++i)
          if (wk[i] > 0 && col[i] != v0) constant = 0;
      }
      const int dead = ((standardize || intercept) && constant) || scale == 0;
      if (dead) {
        for (int i = 0; i < m; ++i) to[i] = 0.0;
        scale = 0.0;
      } else {
        for (int i = 0; i < m; ++i) to[i] = root[i] * ((col[i] - centre) / scale);
      }
      XB[(R_xlen_t)k * q + c] = centre;
      SD[(R_xlen_t)k * q + c] = scale;
    }
    for (int i = 0; i < m; ++i) ZY[row0 + i] = root[i] * (yk[i] - YB[k]);
  }
}

/* Weighted least squares as the library fits it: every block's rows of the
 * packed design x and of y (the offset already subtracted) under the
 * weights w (already scaled within each block), the columns centred on
 * their weighted means (intercept) and divided by their weighted standard
 * deviations around those means, the block's sum of weights as divisor
 * (standardize), each row then multiplied by the square root of its
 * weight; y centred on its weighted mean and multiplied alike. A column
 * constant over the rows of positive weight (or of no spread) carries
 * nothing of its own, under an intercept or standardisation: it is set to
 * zero, and so is its scale. Returns list(x, y, xbar = the centres (q x K),
 * sd = the scales (q x K), ybar = the response's centres (K)).
 *
 * Every value is formed with R's arithmetic in R's order: the sums of the
 * weights and of w y in long double (as sum() forms them), the weighted
 * sums over a column in double from 0, row after row (as crossprod() of a
 * vector and a matrix forms them), so that the results are those the same
 * steps give in R. */
static SEXP call_weighted_data(SEXP x, SEXP y, SEXP w, SEXP n_vec, SEXP q_, SEXP intercept_,
                               SEXP standardize_) {
  need_type(y, REALSXP, "y");
  need_type(w, REALSXP, "w");
  need_type(n_vec, INTSXP, "n_vec");
  const int q = one_int(q_, "q");
  if (q < 1) error("blocklasso: 'q' must be positive");
  const int intercept = asLogical(intercept_) == TRUE;
  const int standardize = asLogical(standardize_) == TRUE;
  const int K = int_length(n_vec, "n_vec");
  const int* nk = INTEGER(n_vec);
  const R_xlen_t n = (R_xlen_t)block_rows(n_vec, NULL);
  const double** X = design_blocks(x, n_vec, q);
  if (XLENGTH(y) != n || XLENGTH(w) != n) error("blocklasso: 'y' and 'w' must give one value per row");
  const char* names[] = {"x", "y", "xbar", "sd", "ybar", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SEXP zx = allocVector(REALSXP, n * q);
  SET_VECTOR_ELT(out, 0, zx);
  SEXP zy = allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, zy);
  SEXP xbar = allocMatrix(REALSXP, q, K);
  SET_VECTOR_ELT(out, 2, xbar);
  SEXP sd = allocMatrix(REALSXP, q, K);
  SET_VECTOR_ELT(out, 3, sd);
  SEXP ybar = allocVector(REALSXP, K);
  SET_VECTOR_ELT(out, 4, ybar);
  const double* Y = REAL(y);
  const double* W = REAL(w);
  double* Z = REAL(zx);
  double* ZY = REAL(zy);
  double* XB = REAL(xbar);
  double* SD = REAL(sd);
  double* YB = REAL(ybar);
  memset(XB, 0, sizeof(double) * (size_t)q * (size_t)K);
  memset(SD, 0, sizeof(double) * (size_t)q * (size_t)K);
  BlockWork bw;
  memset(&bw, 0, sizeof bw);
  bw.q = q;
  bw.intercept = intercept;
  bw.standardize = standardize;
  bw.nk = nk;
  bw.before = block_starts(nk, K);
  bw.x = X;
  bw.y = Y;
  bw.w = W;
  bw.out = Z;
  bw.out_y = ZY;
  bw.xbar = XB;
  bw.sd = SD;
  bw.ybar = YB;
  bw.root = (double*)R_alloc((size_t)(n > 0 ? n : 1), sizeof(double));
  share_blocks(&bw, K, (double)n * q, weighted_range);
  UNPROTECT(1);
  return out;
}

/* ------------------------------------------------------------------------
 * The library's calls as an R session needs them (hvutil_host.h): a fatal
 * condition of the library (a refused heap request, an argument an
 * algorithm cannot take) is an R error with the library's message, after
 * the heap blocks the call took are given back, and the session goes on;
 * the library's lines come after the call, each line of a refusal as an R
 * warning and the routines' own diagnostics on R's console. Every
 * registered routine that reaches the library goes through here. */

/* The text the library held during the call. Copied into memory R frees
 * after the call first, so that a warning that options(warn = 2) turns
 * into an error leaks nothing. */
static void hand_over_text(void) {
  blocklasso_host_text* list = blocklasso_host_take();
  if (!list) return;
  int count = 0;
  size_t bytes = 0;
  for (const blocklasso_host_text* t = list; t; t = t->next) {
    ++count;
    bytes += strlen(t->text) + 1;
  }
  const char** text = (const char**)R_alloc((size_t)count, sizeof(char*));
  int* kind = (int*)R_alloc((size_t)count, sizeof(int));
  char* at = R_alloc(bytes, 1);
  int i = 0;
  for (const blocklasso_host_text* t = list; t; t = t->next, ++i) {
    const size_t length = strlen(t->text) + 1;
    memcpy(at, t->text, length);
    text[i] = at;
    kind[i] = t->kind;
    at += length;
  }
  blocklasso_host_free(list);
  for (i = 0; i < count; ++i) {
    if (kind[i] == 0)
      Rprintf("%s", text[i]);
    else
      warningcall(R_NilValue, "%s", text[i]);
  }
}

/* After the library's fatal condition: the blocks are back and the call
 * has been left; what remains is R's error. */
static void NORET raise_fatal(void) {
  hand_over_text();
  error("%s", blocklasso_host_fatal_text());
}

/* call, a call of the library, guarded. R's API is not called between
 * setjmp and the end of the call, so the jump of a fatal condition passes
 * over the library's frames and this function's only. */
#define GUARDED(call)                 \
  do {                                \
    jmp_buf jump;                     \
    if (setjmp(jump) == 0) {          \
      blocklasso_host_enter(&jump);   \
      call;                           \
      blocklasso_host_leave();        \
      hand_over_text();               \
    } else {                          \
      raise_fatal();                  \
    }                                 \
  } while (0)

/* The .C entries that fit, guarded, registered under the entries' names. */
static void guarded_X_main_block(const double* y, const double* X_vec, const int* n_vec,
                                 const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                 const double* lambda_ptr, const double* pen_wei,
                                 double* result) {
  GUARDED(X_main_block(y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, lambda_ptr, pen_wei, result));
}

static void guarded_X_main_block_packed(const double* y, const double* X_vec, const int* n_vec,
                                        const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                        const double* lambda_ptr, const double* pen_wei,
                                        double* result) {
  GUARDED(X_main_block_packed(y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, lambda_ptr, pen_wei,
                              result));
}

static void guarded_X_path_lambda_max(const double* y, const double* X_vec, const int* n_vec,
                                      const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                      const double* pen_wei, const int* intercept_ptr,
                                      const int* standardize_ptr, double* result) {
  GUARDED(X_path_lambda_max(y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei, intercept_ptr,
                            standardize_ptr, result));
}

static void guarded_X_path_block(const double* y, const double* X_vec, const int* n_vec,
                                 const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                 const double* pen_wei, const int* L_ptr, const double* lambda,
                                 const int* intercept_ptr, const int* standardize_ptr,
                                 const int* rule_ptr, const double* thresh_ptr,
                                 const int* maxit_ptr, double* state,
                                 const double* lambda_prev_ptr, double* beta, double* a0,
                                 double* gap, int* sweeps) {
  GUARDED(X_path_block(y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei, L_ptr, lambda,
                       intercept_ptr, standardize_ptr, rule_ptr, thresh_ptr, maxit_ptr, state,
                       lambda_prev_ptr, beta, a0, gap, sweeps));
}

/* fn(ctx) guarded: for the MPI glue's own registered entries, which reach
 * it through R_GetCCallable("blocklasso", "run_guarded"). */
static void run_guarded(void (*fn)(void*), void* ctx) { GUARDED(fn(ctx)); }

/* The .Call routines that reach the library, guarded. Inside
 * R_UnwindProtect, because the routines call R's API too: when one of
 * R's own errors leaves the routine (a refused argument, R's memory), the
 * guard is left on the way. */
typedef struct {
  SEXP (*routine)(SEXP* args);
  SEXP* args;
} guarded_routine;

static SEXP guarded_body(void* data) {
  const guarded_routine* g = (const guarded_routine*)data;
  jmp_buf jump;
  if (setjmp(jump) != 0) raise_fatal();
  blocklasso_host_enter(&jump);
  SEXP out = g->routine(g->args);
  blocklasso_host_leave();
  return out;
}

static void guarded_cleanup(void* data, Rboolean jump) {
  (void)data;
  if (jump) blocklasso_host_leave();
}

static SEXP guarded_call(SEXP (*routine)(SEXP*), SEXP* args) {
  SEXP cont = PROTECT(R_MakeUnwindCont());
  guarded_routine g = {routine, args};
  SEXP out = PROTECT(R_UnwindProtect(guarded_body, &g, guarded_cleanup, NULL, cont));
  hand_over_text();
  UNPROTECT(2);
  return out;
}

static SEXP lambda_max_args(SEXP* a) { return call_lambda_max(a[0], a[1], a[2], a[3], a[4], a[5]); }

static SEXP guarded_call_lambda_max(SEXP y, SEXP x, SEXP n_vec, SEXP pf, SEXP intercept,
                                    SEXP standardize) {
  SEXP a[] = {y, x, n_vec, pf, intercept, standardize};
  return guarded_call(lambda_max_args, a);
}

static SEXP path_block_args(SEXP* a) {
  return path_block(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                    a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], R_NilValue);
}

static SEXP path_chunk_args(SEXP* a) {
  return path_block(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                    a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21]);
}

static SEXP guarded_call_path_block(SEXP y, SEXP x, SEXP n_vec, SEXP pf, SEXP lambda,
                                    SEXP intercept, SEXP standardize, SEXP rule, SEXP thresh,
                                    SEXP maxit, SEXP state, SEXP lambda_prev, SEXP names,
                                    SEXP ratio, SEXP alpha, SEXP family, SEXP obs_w,
                                    SEXP offset, SEXP deviances, SEXP rows, SEXP checked) {
  SEXP a[] = {y,     x,     n_vec,       pf,    lambda, intercept, standardize, rule,
              thresh, maxit, state, lambda_prev, names, ratio, alpha, family, obs_w, offset,
              deviances, rows, checked};
  return guarded_call(path_block_args, a);
}

/* call_path_block with into (path_block() above): one call of a path cut
 * into calls, its coefficients written into the path's own matrix. */
static SEXP guarded_call_path_chunk(SEXP y, SEXP x, SEXP n_vec, SEXP pf, SEXP lambda,
                                    SEXP intercept, SEXP standardize, SEXP rule, SEXP thresh,
                                    SEXP maxit, SEXP state, SEXP lambda_prev, SEXP names,
                                    SEXP ratio, SEXP alpha, SEXP family, SEXP obs_w,
                                    SEXP offset, SEXP deviances, SEXP rows, SEXP checked,
                                    SEXP into) {
  SEXP a[] = {y,     x,     n_vec,       pf,    lambda, intercept, standardize, rule,
              thresh, maxit, state, lambda_prev, names, ratio, alpha, family, obs_w, offset,
              deviances, rows, checked, into};
  return guarded_call(path_chunk_args, a);
}

static SEXP lambda_max_sparse_args(SEXP* a) {
  return call_lambda_max_sparse(a[0], a[1], a[2], a[3], a[4], a[5]);
}

static SEXP guarded_call_lambda_max_sparse(SEXP y, SEXP x, SEXP n_vec, SEXP pf, SEXP intercept,
                                           SEXP standardize) {
  SEXP a[] = {y, x, n_vec, pf, intercept, standardize};
  return guarded_call(lambda_max_sparse_args, a);
}

/* The non-zero coefficients of every fit (columns of beta, p x L), NaN
 * not counted: L counts. */
static SEXP call_nonzero(SEXP beta) {
  need_type(beta, REALSXP, "beta");
  if (!isMatrix(beta)) error("blocklasso: 'beta' must be a matrix");
  const int p = nrows(beta), L = ncols(beta);
  SEXP out = PROTECT(allocVector(INTSXP, L));
  const double* B = REAL(beta);
  for (int l = 0; l < L; ++l) {
    const double* b = B + (R_xlen_t)l * p;
    int count = 0;
    for (int j = 0; j < p; ++j) count += b[j] != 0 && !ISNAN(b[j]);
    INTEGER(out)[l] = count;
  }
  UNPROTECT(1);
  return out;
}

/* ------------------------------------------------------------------------
 * Registration. */

/* A routine as R's table holds it. Through void (*)(void), the one
 * function type a compiler takes as matching every other, so that the
 * cast says it is meant (R calls each with its own arguments). */
#define as_dl_func(f) ((DL_FUNC)(void (*)(void))(f))

/* Types of the .C entries' arguments, in the order blocklasso.h declares
 * them. */
static R_NativePrimitiveArgType main_block_t[] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, REALSXP};
static R_NativePrimitiveArgType lambda_max_t[] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, INTSXP, REALSXP};
static R_NativePrimitiveArgType path_block_t[] = {
    REALSXP, REALSXP, INTSXP, INTSXP,  INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, INTSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};
static R_NativePrimitiveArgType kernels_t[] = {INTSXP};
static R_NativePrimitiveArgType set_threads_t[] = {INTSXP};
static R_NativePrimitiveArgType get_threads_t[] = {INTSXP, INTSXP, INTSXP};

#define ENTRY(name, types) \
  { #name, as_dl_func(&name), (int)(sizeof types / sizeof types[0]), types }
/* An entry that reaches the library through its guarded wrapper. */
#define GUARDED_ENTRY(name, types) \
  { #name, as_dl_func(&guarded_##name), (int)(sizeof types / sizeof types[0]), types }

static const R_CMethodDef c_methods[] = {
    GUARDED_ENTRY(X_main_block, main_block_t),
    GUARDED_ENTRY(X_main_block_packed, main_block_t),
    GUARDED_ENTRY(X_path_lambda_max, lambda_max_t),
    GUARDED_ENTRY(X_path_block, path_block_t),
    ENTRY(blocklasso_set_kernels, kernels_t),
    ENTRY(blocklasso_get_kernels, kernels_t),
    ENTRY(blocklasso_set_threads, set_threads_t),
    ENTRY(blocklasso_get_threads, get_threads_t),
    {NULL, NULL, 0, NULL}};

/* The package's own routines (R objects C_call_path_block and so on). */
static const R_CallMethodDef call_methods[] = {
    {"call_lambda_max", as_dl_func(&guarded_call_lambda_max), 6},
    {"call_path_block", as_dl_func(&guarded_call_path_block), 21},
    {"call_path_chunk", as_dl_func(&guarded_call_path_chunk), 22},
    {"call_lambda_max_sparse", as_dl_func(&guarded_call_lambda_max_sparse), 6},
    {"call_nonzero", as_dl_func(&call_nonzero), 1},
    {"call_deviances", as_dl_func(&call_deviances), 7},
    {"call_deviances_sparse", as_dl_func(&call_deviances_sparse), 7},
    {"call_pack", as_dl_func(&call_pack), 5},
    {"call_keep_rows", as_dl_func(&call_keep_rows), 4},
    {"call_held_out", as_dl_func(&call_held_out), 6},
    {"call_weighted_data", as_dl_func(&call_weighted_data), 7},
    {"call_first_nonfinite", as_dl_func(&call_first_nonfinite), 1},
    {"call_list_shape", as_dl_func(&call_list_shape), 1},
    {"call_sparse_design", as_dl_func(&call_sparse_design), 3},
    {"call_sparse_blocks", as_dl_func(&call_sparse_blocks), 5},
    {"call_factor_room", as_dl_func(&call_factor_room), 3},
    {NULL, NULL, 0}};

void attribute_visible R_init_blocklasso(DllInfo* dll) {
  blocklasso_host_attach();
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  /* For the MPI glue (src/mpi/init_mpi.c). */
  R_RegisterCCallable("blocklasso", "run_guarded", as_dl_func(&run_guarded));
  R_RegisterCCallable("blocklasso", "report", as_dl_func(&blocklasso_host_report));
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
