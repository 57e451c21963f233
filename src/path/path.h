// Private to the path entries (path.cpp and the other files of src/path):
// one block's problem in the working scale, the working storage its fit
// uses, and the routines that fit or certify one block along a whole path.
//
// Where the fit of one block lives, by concern:
//   scale.cpp        the working scale (prepare, working_design)
//   gram.cpp         the cross products: G = Z'Z in row chunks, c = Z'yw
//   forms.h          the Gram form and the residual form, one interface
//   loss.h           the loss seam; loss_gaussian.h, least squares
//   correction.cpp   the unpenalised columns U and the dual point's correction
//   certificate.cpp  the duality gap
//   descent.cpp      the sweeps of coordinate descent
//   exact_step.cpp   the exact step on the sign pattern, partial or whole
//   factor.cpp       the active set's Cholesky factor in order of entry
//   fit.cpp          the loop along lambda (fit_block, certify_only,
//                    block_lambda_max)
//   output.cpp       the outputs on the original scale
//   layout.cpp       the working storage (work_sizes, carve)
//
// Working scale. For block k with rows R_k (n_k of them) and q coefficients,
// the fit works on z_j = (x_j - xbar_j) / sd_j and yw = y - ybar, where
// xbar, ybar are the block means when an intercept is fitted (else 0) and
// sd_j = sqrt(mean over R_k of (x_ij - mean_j)^2) when standardising (else
// 1). A column that is constant over the block (sd_j = 0 when standardising,
// or all entries equal when only centring) becomes a zero column: its
// coefficient is 0. It minimises
//
//   P(b) = 1/2 ||yw - Z b||^2 + sum_j t_j (alpha |b_j| + (1 - alpha)/2 b_j^2),
//
// t_j = lambda * w_j (alpha = 1, the lasso, unless the request mixes in the
// ridge term: the elastic net),
//
// whose optimum is the optimum of the original problem with its intercept
// (beta_j = b_j / sd_j, a_k = ybar - sum_j xbar_j beta_j).
#ifndef BLOCKLASSO_PATH_H
#define BLOCKLASSO_PATH_H

#include <cstdint>

// Internal to the library: hidden from its dynamic symbol table whatever
// the build's visibility flags (what it exports is in blocklasso.h).
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// The working storage of one block, sized by the largest block: requested
// once, up front, on the calling thread; fit_block and certify_only
// allocate nothing.
struct Work {
  int q = 0;          // coefficients per block
  int umax = 0;       // most columns the dual correction can take
  int ld = 0;         // leading dimension of Gx and rows: q + 1 rounded up to 8
  double* Z = nullptr;     // n_resid x q: working design of a residual-form block
                           // (when transformed; n_resid its most rows)
  double* yw = nullptr;    // n_max: working response (when transformed)
  double* zc = nullptr;    // n_max: one working column made on demand (Gram form,
                           // or a sparse block; transformed)
  double* r = nullptr;     // n_max: residual yw - Z b
  double* G = nullptr;     // q x q Gram matrix Z'Z (Gram-form blocks)
  double* H = nullptr;     // Cholesky factor of G_AA on the active set A: row stride q
                           // (Gram form) or umax (residual form)
  double* GA = nullptr;    // umax x umax: G_AA made from the columns (residual form)
  double* Gx = nullptr;    // ld x ld: [Z yw]'[Z yw] while it is formed (upper triangle)
  double* rows = nullptr;  // kChunk x ld: rows of [Z yw 0], row-major, while G is formed
  double* xa = nullptr;    // q: the active-set solution
  double* b0 = nullptr;    // q: the coefficients where a chain of exact steps started
  double* ys = nullptr;    // q: the forward solve L y = rhs of the last exact step
  double* rhs = nullptr;   // q: and its right-hand side
  double* panel = nullptr; // kFactorPanel x q: scratch of the factor's rows (factor.h)
  double* GU = nullptr;    // q x umax: columns Z'z_u of the corrected columns (residual form)
  double* chol = nullptr;  // umax x umax: Cholesky factor of their Gram matrix
  double* c = nullptr;     // q: Z'yw
  double* g = nullptr;     // q: Z'r, running (Gram form); a sparse block's column
                           // sums, its stored entries' (form_sparse.h), until then
                           // and throughout its residual form
  double* gf = nullptr;    // q: Z'r, fresh (certificate) / corrected
  double* nrm = nullptr;   // q: ||z_j||^2
  double* xbar = nullptr;  // q
  double* sd = nullptr;    // q
  double* t = nullptr;     // q: thresholds lambda * w_j
  double* b = nullptr;     // q: coefficients, working scale
  double* tiny = nullptr;  // q: thresholds at or below this count as unpenalised
  double* delta = nullptr; // umax: correction coefficients
  double* tmp = nullptr;   // umax
  int* inS = nullptr;      // q: 1 if j is in the strong (working) set
  int* list = nullptr;     // q: the working set as a list
  int* U = nullptr;        // q: the corrected (unpenalised) columns
  int* Uold = nullptr;     // q: the set the factor was made for
  int* inU = nullptr;      // q: 1 if j is in U
  int* act = nullptr;      // q: the active part of the working set
  int* keep = nullptr;     // umax: 1 if the factor keeps that column
  int* Aold = nullptr;     // q: the active set, in order of entry, whose leading rows
                           // H (and GA) hold; carried from lambda to lambda
  int* mark = nullptr;     // q: scratch marks of the exact step
  // Sparse blocks (form_sparse.h), their own storage: the block by rows.
  int* sp_rows = nullptr;     // n_max + 2: where each row's entries start
  int* sp_cols = nullptr;     // most entries: their columns
  double* sp_vals = nullptr;  // most entries: their values
  double* isd = nullptr;      // q: 1 / sd_j (0 for a zero column), which the
                              // sweeps multiply by
  double* inrm = nullptr;     // q: 1 / ||z_j||^2 (0 for a zero column), which the
                              // residual form's sweeps multiply by
  double* sp_hist = nullptr;  // kExtrapolate + 1 rows of q: the coefficients after
                              // the last sweeps on one support (form_sparse.h)
  double* sp_trial = nullptr;  // n_max: the residual of an extrapolated b
  bool sp_running = false;     // the next certificate may take r (+ shift) as
                               // the sweeps left it (fit.cpp, certificate.cpp)
  bool sp_from_running = false;  // the last certificate did
  double* sp_prev = nullptr;   // q: the solution at the lambda before the last
  double* sp_start = nullptr;  // q: the solution at the last lambda (fit.cpp)
  int sp_kept = 0;             // how many rows of sp_hist hold such sweeps
  bool sp_flipped = false;     // a sweep since the last of them set a coefficient
                               // to 0 or moved one from 0 (the support changed)
  // A lone block (no other block beside it in the call) shares its passes
  // over the rows among `share` threads: its column scales and moments by
  // columns, its Gram matrix by entries or by runs of kGramRows rows, each
  // column's sum made by one thread in ascending row order, each run's
  // partial sums by one thread and the runs added in order (the bits of one
  // thread). batch: two buffers of batch_rows rows of [Z yw 0] (row-major,
  // stride ld, one after the other) while G is formed on several threads,
  // or the threads' runs' partial sums (else null).
  int share = 1;
  int batch_rows = 0;
  double* batch = nullptr;
  // A sparse residual-form block's running residual is r plus shift on
  // every row (the centring of its moves, form_sparse.h); rsum is the sum
  // of that residual over the rows.
  double shift = 0.0, rsum = 0.0;
};

// Where block k's data are and how to treat them.
struct Block {
  const double* y;  // n_k response values
  const double* X;  // n_k x q, column-major
  int n;            // n_k
  int q;
  const double* w;  // q weights
  bool intercept, standardize;
  double alpha = 1.0;  // elastic-net mixing in (0, 1]: 1 the lasso
  // A sparse block (form_sparse.h; X then unused): column j's entries are
  // sp_ptr[j] .. sp_ptr[j+1] - 1 of sp_row (rows of the block) and sp_val.
  const int* sp_ptr = nullptr;
  const int* sp_row = nullptr;
  const double* sp_val = nullptr;
  // What an earlier pass over the same block made, kept for this one (or
  // null): the column means and scales (q of each, xbar then sd, then the
  // response's mean and ||yw||^2: kScalesExtra values) and, of a dense
  // Gram-form block, its moments (G, q x q, then ||z_j||^2 and c,
  // q each). Given (kept_given), prepare takes them from here instead of
  // passing over the rows again; otherwise it stores its own here.
  double* scales = nullptr;
  double* moments = nullptr;
  bool kept_given = false;
  // A sparse residual-form block's, or a binomial or Poisson block's of
  // more than 16 columns, solution at lambda_trail, the lambda before the
  // warm start's (q values, in; the solution at the last lambda but one,
  // out; or null): the path's extrapolated warm starts (fit.cpp,
  // fit_glm.cpp).
  double* trail = nullptr;
  double lambda_trail = 0.0;
};

// The block's running state inside the routines (set up by prepare()).
struct Prepared {
  const double* Z;  // working design (Work::Z or the caller's X); null when
                    // a Gram-form block's columns are made on demand
  const double* yw; // working response (Work::yw or the caller's y)
  double ybar;
  double yy;        // yw'yw
  bool gram;        // Gram form
  double normy;     // sqrt(yy)
  int u = 0;        // size of the current corrected set
  int uprev = -1;   // size of the set the factor belongs to (-1: none)
  int hrows = 0;       // leading rows of H (and GA) made for Work::Aold
  int alen = 0;        // columns in Work::Aold: the last step's set in order of entry
  int yrows = 0;       // leading entries of Work::ys that still belong to H's rows
                       // (the rest of y is solved for again; the same bits)
  double sweep_work = 0.0;  // multiply-adds of the sweeps at this lambda (forms.h)
  double step_work = 0.0;   // and of the exact steps
  double step_tol = 0.0;    // the sweeps' tolerance when the exact step is asked for
  bool stats = false;  // rr, yr and Work::gf (and r) belong to the current b
  bool r_fresh = false;  // Work::r is yw - Z b of the current b, made row by row
                         // (the next certificate's residual; it clears this)
  bool gf_running = false;  // Gram form: Work::gf on the active set is the
                            // sweeps' running g, not made afresh
  double rr = 0, yr = 0;  // ||r||^2 and yw'r of the current b
  bool row_sums = false;  // rr and yr were formed from the residual row by row
  bool overflow = false;  // a mean, scale or sum of squares of the block (of a
                          // column or of the response) is not finite
};

// Builds the working scale, the column norms, c and, when need_gram and the
// block is fitted in Gram form, G (pp.gram tells). pp.overflow tells when
// the block's sums left the range of double: nothing about the block can
// then be fitted or certified.
void prepare(const Block& blk, Work& wk, Prepared& pp, bool need_gram);

// Writes the block's working design (column-major, n x q) and response.
void working_design(const Block& blk, Work& wk, const Prepared& pp, double* Z, double* yw);

struct Certificate {
  double primal, dual, gap;  // gap = max(0, P - D) / P (0 when P = 0)
};

// Per block outputs along the path, strided as the entry's arrays.
struct Out {
  double* beta;   // beta[l * p + j], j in the block's q coefficients
  int p;
  double* a0;     // a0[l * bigK]
  double* gap;    // gap[l * bigK]
  int* sweeps;    // sweeps[l * bigK]
  int bigK;
  // dev[l * bigK] (or null): the residual sum of squares of the written
  // coefficients, taken from their certificate (NaN where none was made).
  double* dev = nullptr;
};

// Certified rule for one block along lambda[0..L-1]: warm starts from
// state (working scale, at lambda_prev; <= 0: from zero), each block until
// its relative gap is at most thresh or maxit sweeps. state is updated to
// the solution at lambda[L-1]. order (q ints, or null): the exact step's
// order of entry at lambda_prev (read when lambda_prev > 0; the list ends
// at the first value that is not a column or repeats one), then the order
// at lambda[L-1], -1 after its last column. factor (factor_area(n, q)
// doubles, or null; used with order): the leading rows of the exact step's
// Cholesky factor for that order, in and out the same way: the count of
// rows h, then rows 0 ... h-1 of L, row s its s + 1 entries (an h that is
// not a whole number from 0 to the order's length and the factor's room is
// read as 0). Returns false when the arithmetic left the range of double
// (the block's outputs are then NaN, from the first lambda on when its sums
// overflowed).
bool fit_block(const Block& blk, Work& wk, const double* lambda, int L, double lambda_prev,
               double thresh, int maxit, double* state, int* order, double* factor,
               const Out& out);

// The most rows of the exact step's factor that a block of n rows and q
// columns hands on, min(n, q) (the rank of its design bounds them), and the
// doubles of its area in a request's factor: those rows and their count.
inline int factor_rows_most(int n, int q) { return n < q ? n : q; }
inline std::int64_t factor_area(int n, int q) {
  const std::int64_t h = factor_rows_most(n, q);
  return 1 + h * (h + 1) / 2;
}

// Classic rule: the coefficients are given (working scale, bk[l * p + j]);
// writes the certificate and the original-scale outputs. Returns true when
// the block's sums overflowed (prepare) where the given coefficients were
// finite (the caller says so in one line): the gaps are then NaN, and so are
// the coefficients and intercepts where the block was centred or scaled
// (without either, the coefficients are the packed entry's and stay).
bool certify_only(const Block& blk, Work& wk, const double* lambda, int L, const double* bk,
                  const Out& out);

// The block's smallest lambda at which every penalised coefficient is 0;
// NaN when the block's sums overflowed.
double block_lambda_max(const Block& blk, Work& wk);

// Storage sizes, in doubles and ints, for blocks of at most n_max rows
// (residual-form blocks: at most n_resid).
void work_sizes(std::int64_t n_max, std::int64_t n_resid, int q, bool transform, bool any_gram,
                bool any_resid, int* umax, std::int64_t* doubles, std::int64_t* ints);
void carve(Work& wk, double* dbl, int* ints, std::int64_t n_max, std::int64_t n_resid, int q,
           bool transform, bool any_gram, bool any_resid, int umax);

// Most columns a Gram-form block may have: G, Gx and the active-set factor
// take about 3 q^2 doubles (q = 2048: 100 MB), requested up front.
constexpr int kGramMax = 2048;

// Whether a block of n rows and q columns is fitted in Gram form.
inline bool use_gram(int n, int q) { return q <= kGramMax && n >= q; }

constexpr int kChunk = 64;  // rows per chunk while G is formed

// Values kept per block after its 2 q column means and scales (Block::scales).
constexpr int kScalesExtra = 2;

// Rows per run of G's sums: every entry of G (and of Z'yw) is the sum, in
// order, of the partial sums over consecutive runs of this many rows, each
// from zero in ascending row order (gram.cpp), so that threads can take
// runs of their own. A multiple of kChunk.
constexpr int kGramRows = 2048;

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_H
