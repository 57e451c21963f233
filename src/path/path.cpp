// The path entries: X_path_lambda_max, the path request blocklasso_path (and
// its shim X_path_block, and blocklasso_path_ranked over processes): the
// lasso path per block, with an intercept and standardisation on request,
// stopped by the duality gap (certified rule) or by the joint rule of
// X_main_block (classic rule).
//
// A call checks the request (checks.h: broken_path_request), builds the
// block table once (blocks.h: first rows, forms, work per sweep, and from
// them the threads), takes all working storage up front on the calling
// thread (sized by the largest block, one per thread), and then loops over
// the blocks: under the certified rule each block is fitted along the whole
// path by fit_block (fit.cpp), which allocates nothing, so blocks are shared
// out among the library's threads (threads.h), each thread a contiguous
// range of them. The classic rule fits each lambda from zero as
// X_main_block_packed does (sharing its blocks among the threads, or, when
// the blocks are too few for them, the lambda values), on the centred and
// scaled design when asked, and then certifies each block's fit, the blocks
// again shared out.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "blocklasso.h"
#include "blocks/blocks.h"
#include "hvutil.h"
#include "path/dotc_request.h"
#include "path/form_sparse.h"
#include "path/glm.h"
#include "path/path.h"
#include "path/scale.h"
#include "ranks/agree.h"
#include "ranks/ranks.h"
#include "solver/checks.h"
#include "solver/solver.h"
#include "threads/threads.h"

namespace {

using blblocks::Table;
using blpath::Block;
using blpath::Out;
using blpath::Work;

using blocklasso::report;

// The block table's own storage: first rows (bigK + 1) and forms (bigK),
// one vector of ints from the offset-indexed allocators.
struct TableStorage {
  int* ints = nullptr;
  int count = 0;
};

// col_ptr: a sparse design's column pointers (bigK blocks of q + 1), else
// null.
Table take_table(TableStorage& ts, const int* n_vec, int bigK, int q,
                 const int* col_ptr = nullptr) {
  ts.count = 2 * bigK + 1;
  ts.ints = ivector(0, ts.count - 1);
  Table t;
  blblocks::build(t, n_vec, bigK, q, ts.ints);
  blblocks::decide_forms(t, ts.ints + bigK + 1);
  if (col_ptr) {
    // A sparse block's form follows from its stored entries (form_sparse.h);
    // its residual form reads the entries, so no working design is stored.
    t.any_gram = t.any_residual = false;
    t.most_residual_rows = 0;
    for (int k = 0; k < t.count; ++k) {
      t.form[k] = 0;
      if (t.rows[k] == 0 || q == 0) continue;
      const std::int64_t entries = col_ptr[static_cast<std::int64_t>(k) * (q + 1) + q];
      t.form[k] = blpath::sparse_gram(q, entries) ? 1 : 0;
      (t.form[k] ? t.any_gram : t.any_residual) = true;
    }
  }
  return t;
}

// A sparse design's block starts into row_idx and values (bigK + 1 of
// them, from malloc: a refusal ends the process through hverror) and its
// most entries in one block.
struct SparseDesign {
  std::int64_t* first = nullptr;
  int most_entries = 0;
};

SparseDesign take_sparse_design(const blocklasso_path_request& req) {
  SparseDesign sd;
  if (req.opt.design != BLOCKLASSO_DESIGN_SPARSE) return sd;
  sd.first = static_cast<std::int64_t*>(
      std::malloc(sizeof(std::int64_t) * (static_cast<std::size_t>(req.bigK) + 1)));
  if (!sd.first) hverror("allocation failure in the sparse design's block table");
  blocklasso::sparse_starts(req, sd.first);
  for (int k = 0; k < req.bigK; ++k) {
    const std::int64_t e = sd.first[k + 1] - sd.first[k];
    if (e > sd.most_entries) sd.most_entries = static_cast<int>(e);
  }
  return sd;
}

void give_back(SparseDesign& sd) { std::free(sd.first); }

void give_back(TableStorage& ts) { free_ivector(ts.ints, 0, ts.count - 1); }

// Working storage for blocks of at most the table's most rows: one vector
// of doubles and one of ints, from the offset-indexed allocators (a refusal
// ends the process through hverror).
struct Storage {
  double* dbl = nullptr;
  int* ints = nullptr;
  int nd = 0, ni = 0;
};

Storage take_storage(const char* entry, Work& wk, const Table& t, bool transform) {
  int umax = 0;
  std::int64_t nd = 0, ni = 0;
  blpath::work_sizes(t.most_rows, t.most_residual_rows, t.q, transform, t.any_gram,
                     t.any_residual, &umax, &nd, &ni);
  if (nd > INT_MAX || ni > INT_MAX) {
    char why[160];
    std::snprintf(why, sizeof why, "%s: the working storage exceeds 2^31 - 1 values", entry);
    hverror(why);
  }
  Storage st;
  st.nd = static_cast<int>(nd);
  st.ni = static_cast<int>(ni);
  st.dbl = dvector(0, st.nd - 1);
  st.ints = ivector(0, st.ni - 1);
  blpath::carve(wk, st.dbl, st.ints, t.most_rows, t.most_residual_rows, t.q, transform,
                t.any_gram, t.any_residual, umax);
  return st;
}

void give_back(Storage& st) {
  free_ivector(st.ints, 0, st.ni - 1);
  free_dvector(st.dbl, 0, st.nd - 1);
}

// Blocks are independent along the path: with several threads, each takes
// a contiguous range of blocks (of about equal rows) and a working storage
// of its own. Every storage is requested here, on the calling thread,
// before any worker runs; each block's outputs are those of the loop on one
// thread, bit for bit.
struct Crew {
  int threads = 1;
  bool sparse = false;
  Work wk[blthreads::kMaxThreads];
  Storage st[blthreads::kMaxThreads];
  blpath::SparseStorage sp[blthreads::kMaxThreads];
  int block[blthreads::kMaxThreads + 1];  // range r: blocks block[r] ... block[r+1]-1
  // X_rows: each range's block gathered from the rows it names (most rows
  // x q doubles each), else null.
  double* gather[blthreads::kMaxThreads] = {};
  int gather_n = 0;
  double* batch = nullptr;  // a lone Gram-form block's rows while G is formed
  int batch_count = 0;
};

// A working matrix for a block gathered by X_rows: the most rows of a block
// times q doubles (at least one), from the offset-indexed allocators.
int gather_size(const char* entry, const Table& t) {
  const std::int64_t n = static_cast<std::int64_t>(t.most_rows) * t.q;
  if (n > INT_MAX) {
    char why[160];
    std::snprintf(why, sizeof why, "%s: the working storage exceeds 2^31 - 1 values", entry);
    hverror(why);
  }
  return n > 0 ? static_cast<int>(n) : 1;
}

// Rows of a batch while a lone block's G is formed on several threads: as
// many chunks as keep the batch within about 2 MB, a power of two of them
// so that a batch lies within one run of G's sums (kGramRows; at least one
// chunk, at most a run, and at most the block's rows rounded up to a
// chunk), so that a batch's work is large against the hand-out of work it
// costs.
int batch_rows(const Table& t) {
  const std::int64_t ld = (t.q + 1 + 7) / 8 * 8;
  const std::int64_t fit = (std::int64_t{1} << 18) / (blpath::kChunk * ld);
  std::int64_t chunks = 1;
  while (2 * chunks <= fit && 2 * chunks * blpath::kChunk <= blpath::kGramRows) chunks *= 2;
  const std::int64_t most = (t.most_rows + blpath::kChunk - 1) / blpath::kChunk;
  if (chunks > most) chunks = most;
  return static_cast<int>(chunks * blpath::kChunk);
}

// A lone block (the crew has one thread where the policy has more) shares
// its passes over the rows among the threads the work allows (path.h:
// Work::share); a dense Gram-form one takes the batch for G here.
void share_lone_block(Crew& crew, const Table& t) {
  if (crew.threads != 1 || t.q == 0 || t.with_rows == 0) return;
  // At most one thread per kSide columns: no pass over the rows cuts its
  // work finer (scale.h: over_columns; the Gram matrix's panels are eights).
  const int units = (t.q + blpath::kSide - 1) / blpath::kSide;
  const int share = blthreads::threads_for_work(t.work, units);
  if (share <= 1) return;
  Work& wk = crew.wk[0];
  wk.share = share;
  if (!crew.sparse && t.any_gram && t.q + 1 > 8) {
    wk.batch_rows = batch_rows(t);
    // Two batches: one being written while the other's products are added.
    const std::int64_t count = 2 * static_cast<std::int64_t>(wk.batch_rows) * wk.ld;
    if (count > INT_MAX) return;
    crew.batch_count = static_cast<int>(count);
    crew.batch = dvector(0, crew.batch_count - 1);
    wk.batch = crew.batch;
  }
}

// A sparse design's blocks make their working columns on demand (Work::zc,
// as transformed Gram-form blocks do) and are transposed for G.
void take_crew(const char* entry, Crew& crew, const Table& t, bool transform,
               const SparseDesign* sd = nullptr, bool gather = false) {
  crew.threads = blblocks::block_threads(t);
  blblocks::cut(t, crew.threads, crew.block);
  crew.sparse = sd != nullptr;
  crew.gather_n = gather ? gather_size(entry, t) : 0;
  for (int r = 0; r < crew.threads; ++r) {
    crew.st[r] = take_storage(entry, crew.wk[r], t, transform || crew.sparse);
    if (crew.sparse) crew.sp[r] = blpath::take_sparse(crew.wk[r], t.most_rows, sd->most_entries);
    if (gather) crew.gather[r] = dvector(0, crew.gather_n - 1);
  }
  share_lone_block(crew, t);
}

void give_back(Crew& crew) {
  if (crew.batch) free_dvector(crew.batch, 0, crew.batch_count - 1);
  for (int r = crew.threads - 1; r >= 0; --r) {
    if (crew.gather[r]) free_dvector(crew.gather[r], 0, crew.gather_n - 1);
    if (crew.sparse) give_back(crew.sp[r]);
    give_back(crew.st[r]);
  }
}

// The working matrix of the range that holds the block wk works on (null
// without X_rows).
double* gather_of(Crew& crew, const Work& wk) { return crew.gather[&wk - crew.wk]; }

// Runs body(k, wk) for every block k with the working storage of the range
// that holds it, each range on its own thread.
template <class Body>
void for_each_block(Crew& crew, Body body) {
  struct Job {
    Crew* crew;
    Body* body;
  } job{&crew, &body};
  blthreads::run_ranges(
      crew.threads,
      [](void* ctx, int r) {
        Job& j = *static_cast<Job*>(ctx);
        for (int k = j.crew->block[r]; k < j.crew->block[r + 1]; ++k) (*j.body)(k, j.crew->wk[r]);
      },
      &job);
}

// Block k's matrix: its own (X_blocks, the blocks one by one), else its
// part of the packed design X (null for a sparse design).
const double* block_design(const double* X, const double* const* X_blocks, const Table& t,
                           int k) {
  if (X_blocks) return X_blocks[k];
  return X ? X + static_cast<std::int64_t>(t.first[k]) * t.q : nullptr;
}

// Block k's matrix of the request: under X_rows its rows gathered into
// `into` (n_k x q, column-major; the values copied, so the same bits as that
// matrix given by itself), else as block_design() finds it.
const double* request_design(const blocklasso_path_request& req, const Table& t, int k,
                             double* into) {
  if (!req.X_rows) return block_design(req.X, req.X_blocks, t, k);
  const int n = t.rows[k];
  if (n == 0) return into;
  const std::int64_t ld = req.X_ld[k];
  const int* rows = req.X_rows + t.first[k];
  const double* x = req.X_blocks[k];
  for (int j = 0; j < t.q; ++j) {
    const double* col = x + j * ld;
    double* to = into + static_cast<std::int64_t>(j) * n;
    for (int i = 0; i < n; ++i) to[i] = col[rows[i]];
  }
  return into;
}

Block block_at(const double* y, const double* X, const Table& t, int k, const double* w,
               bool intercept, bool standardize, double alpha = 1.0,
               const double* const* X_blocks = nullptr) {
  const std::int64_t row0 = t.first[k];
  Block blk;
  blk.y = y + row0;
  blk.X = block_design(X, X_blocks, t, k);
  blk.n = t.rows[k];
  blk.q = t.q;
  blk.w = w + static_cast<std::int64_t>(k) * t.q;
  blk.intercept = intercept;
  blk.standardize = standardize;
  blk.alpha = alpha;
  return blk;
}

// Block k of the request, packed or sparse (sd: the sparse design's starts;
// into: where X_rows gathers the block's rows, see request_design()).
Block request_block(const blocklasso_path_request& req, const Table& t, int k,
                    const SparseDesign& sd, double* into = nullptr) {
  Block blk = block_at(req.y, req.X, t, k, req.pen_wei, req.opt.intercept == 1,
                       req.opt.standardize == 1, req.opt.alpha, req.X_blocks);
  if (req.X_rows) blk.X = request_design(req, t, k, into);
  if (req.opt.design == BLOCKLASSO_DESIGN_SPARSE) {
    blk.X = nullptr;
    blk.sp_ptr = req.col_ptr + static_cast<std::int64_t>(k) * (t.q + 1);
    blk.sp_row = req.row_idx + sd.first[k];
    blk.sp_val = req.values + sd.first[k];
  }
  return blk;
}

// Block k's part of the outputs.
Out out_of(const blocklasso_path_request& req, int k) {
  const int q = req.p / req.bigK;
  return Out{req.beta + static_cast<std::int64_t>(k) * q, req.p, req.a0 + k, req.gap + k,
             req.sweeps + k, req.bigK};
}

// And a least-squares block's deviances, which its certificates give.
Out gaussian_out_of(const blocklasso_path_request& req, int k) {
  Out out = out_of(req, k);
  out.dev = req.dev ? req.dev + k : nullptr;
  return out;
}

// A refused request: every output that is given NaN (sweeps 0), except where
// the sizes are sound and there is nothing to fit; state, form and threads
// untouched.
void refuse(const char* entry, const char* why, const blocklasso_path_request& req) {
  report(entry, why);
  if (!blocklasso::broken_path_sizes(req) && blocklasso::nothing_to_fit(req)) return;
  const std::int64_t L = req.L, p = req.p, bigK = req.bigK;
  if (L <= 0) return;
  if (p > 0 && req.beta)
    for (std::int64_t v = 0; v < p * L; ++v) req.beta[v] = NAN;
  if (bigK <= 0) return;
  for (std::int64_t v = 0; v < bigK * L; ++v) {
    if (req.a0) req.a0[v] = NAN;
    if (req.gap) req.gap[v] = NAN;
    if (req.sweeps) req.sweeps[v] = 0;
    if (req.dev) req.dev[v] = NAN;
  }
  for (std::int64_t k = 0; k < bigK; ++k) {
    if (req.null_dev) req.null_dev[k] = NAN;
    if (req.fitted) req.fitted[k] = 0;
  }
}

// Classic rule: every lambda from zero by X_main_block_packed on the
// working-scale design (the caller's own when neither intercept nor
// standardize is asked for), then the certificate of each block's fit.
// Returns fit_blocks_lambdas' threads over the lambda values (0: none);
// *overflow says whether a block's sums overflowed where the packed entry's
// fit did not show it (that block's gaps are then NaN, and its coefficients
// and intercepts too where the data were centred or scaled).
int classic_path(const char* entry, const blocklasso_path_request& req, const Table& t,
                 Crew& crew, const blocklasso_ranks* ranks, bool* overflow) {
  const int q = t.q;
  const bool intercept = req.opt.intercept == 1, standardize = req.opt.standardize == 1;
  const bool transform = intercept || standardize;
  // The packed entry reads one packed design: blocks given one by one are
  // copied into it (the same values, so the same bits).
  const bool own = transform || req.X_blocks;
  const std::int64_t rows = t.rows_used;
  const double* yt = req.y;
  const double* Xt = req.X;
  double* yt_own = nullptr;
  double* Xt_own = nullptr;
  int n_fit = req.n;
  if (own && !transform) {
    if (rows * q > INT_MAX) {
      char why[160];
      std::snprintf(why, sizeof why, "%s: the working storage exceeds 2^31 - 1 values", entry);
      hverror(why);
    }
    Xt_own = dvector(0, static_cast<int>(rows * q) - 1);
    for_each_block(crew, [&](int k, Work& wk) {
      const std::int64_t entries = static_cast<std::int64_t>(t.rows[k]) * q;
      const double* from = request_design(req, t, k, gather_of(crew, wk));
      double* to = Xt_own + static_cast<std::int64_t>(t.first[k]) * q;
      for (std::int64_t v = 0; v < entries; ++v) to[v] = from[v];
    });
    Xt = Xt_own;
  }
  if (transform) {
    if (rows * q > INT_MAX) {
      char why[160];
      std::snprintf(why, sizeof why, "%s: the working storage exceeds 2^31 - 1 values", entry);
      hverror(why);
    }
    yt_own = dvector(0, static_cast<int>(rows) - 1);
    Xt_own = dvector(0, static_cast<int>(rows * q) - 1);
    for_each_block(crew, [&](int k, Work& wk) {
      // (The classic rule fits the lasso: alpha is 1.)
      const Block blk = request_block(req, t, k, SparseDesign{}, gather_of(crew, wk));
      if (blk.n > 0) {
        blpath::Prepared pp;
        blpath::prepare(blk, wk, pp, false);
        const std::int64_t row0 = t.first[k];
        blpath::working_design(blk, wk, pp, Xt_own + row0 * q, yt_own + row0);
      }
    });
    yt = yt_own;
    Xt = Xt_own;
    n_fit = static_cast<int>(rows);
  }
  // What L calls of X_main_block_packed give, on threads over the lambda
  // values where one fit could not use them all.
  const int over_lambdas =
      blocklasso::fit_blocks_lambdas("X_main_block_packed", true, yt, Xt, t, n_fit, req.lambda,
                                     req.L, req.pen_wei, req.beta, ranks);
  bool overflowed[blthreads::kMaxThreads] = {};
  for_each_block(crew, [&](int k, Work& wk) {
    const Block blk = request_block(req, t, k, SparseDesign{}, gather_of(crew, wk));
    if (blpath::certify_only(blk, wk, req.lambda, req.L,
                             req.beta + static_cast<std::int64_t>(k) * q, gaussian_out_of(req, k)))
      overflowed[&wk - crew.wk] = true;
  });
  if (own) free_dvector(Xt_own, 0, static_cast<int>(rows * q) - 1);
  if (transform) free_dvector(yt_own, 0, static_cast<int>(rows) - 1);
  *overflow = false;
  for (int r = 0; r < crew.threads; ++r) *overflow = *overflow || overflowed[r];
  return over_lambdas;
}

// What the pass that makes the path's lambda_max learns of every block,
// kept for the fit that follows it, so that a call that makes its own path
// passes over each block's rows as few times as one with a given path
// would: the column means and scales and the response's mean and sum of
// squares (2 q + 2 per block, when the data are centred or scaled) and the
// moments of the dense Gram-form blocks (G, the column norms and c: q^2 +
// 2 q each, when they take at most half the design's size: G is then
// formed once, in the lambda_max pass). From the offset-indexed
// allocators, on the calling thread.
struct KeptPass {
  double* v = nullptr;  // block k's scales: v + (2 q + 2) k, xbar, sd, ybar, yy
  int count = 0;
  double* m = nullptr;  // block k's moments: m + slot[k] (q^2 + 2 q), slot[k] >= 0
  int m_count = 0;
  int* slot = nullptr;  // bigK (slots) of them
  int slots = 0;
  bool given = false;   // filled by the lambda_max pass
};

KeptPass take_kept(const Table& t, bool transform, bool sparse) {
  KeptPass ks;
  // (A sparse block's scales come from its stored entries with the sums
  // its moments take from them, Work::g and Work::nrm: the fit makes them
  // afresh, at the cost of a pass over the entries.)
  if (sparse) return ks;
  const std::int64_t q = t.q;
  const std::int64_t count = (2 * q + blpath::kScalesExtra) * t.count;
  if (transform && count > 0 && count <= INT_MAX) {
    ks.count = static_cast<int>(count);
    ks.v = dvector(0, ks.count - 1);
  }
  if (!t.any_gram || q == 0) return ks;
  std::int64_t grams = 0;
  for (int k = 0; k < t.count; ++k) grams += t.form[k] == BLOCKLASSO_FORM_GRAM && t.rows[k] > 0;
  const std::int64_t each = q * q + 2 * q;
  const std::int64_t m_count = grams * each;
  if (grams == 0 || m_count > INT_MAX || 2 * m_count > t.rows_used * q) return ks;
  ks.m_count = static_cast<int>(m_count);
  ks.m = dvector(0, ks.m_count - 1);
  ks.slots = t.count;
  ks.slot = ivector(0, ks.slots - 1);
  std::int64_t at = 0;
  for (int k = 0; k < t.count; ++k) {
    const bool kept = t.form[k] == BLOCKLASSO_FORM_GRAM && t.rows[k] > 0;
    ks.slot[k] = kept ? static_cast<int>(at) : -1;
    if (kept) at += each;
  }
  return ks;
}

void give_back(KeptPass& ks) {
  if (ks.slot) free_ivector(ks.slot, 0, ks.slots - 1);
  if (ks.m) free_dvector(ks.m, 0, ks.m_count - 1);
  if (ks.v) free_dvector(ks.v, 0, ks.count - 1);
}

void use_kept(Block& blk, const KeptPass* ks, const Table& t, int k) {
  if (!ks) return;
  const std::int64_t each = 2 * static_cast<std::int64_t>(t.q) + blpath::kScalesExtra;
  if (ks->v) blk.scales = ks->v + each * k;
  if (ks->m && ks->slot[k] >= 0) blk.moments = ks->m + ks->slot[k];
  blk.kept_given = ks->given;
}

// Certified rule: each block along the whole path on its own. Returns
// whether the arithmetic of some block left the range of double.
bool certified_path(const blocklasso_path_request& req, const Table& t, Crew& crew,
                    const SparseDesign& sd, const KeptPass* ks) {
  bool overflowed[blthreads::kMaxThreads] = {};
  // Where each block's area of the factor handed on starts (with the
  // order only; from malloc, a refusal ends the process through hverror).
  // A sparse block fitted from its residual keeps no factor: its area is
  // the count alone.
  std::int64_t* at = nullptr;
  if (req.order && req.factor) {
    at = static_cast<std::int64_t*>(
        std::malloc(sizeof(std::int64_t) * (static_cast<std::size_t>(t.count) + 1)));
    if (!at) hverror("allocation failure in the factors' table");
    at[0] = 0;
    const bool sparse = req.opt.design == BLOCKLASSO_DESIGN_SPARSE;
    for (int k = 0; k < t.count; ++k)
      at[k + 1] = at[k] + (sparse && t.form[k] == 0 ? 1 : blpath::factor_area(t.rows[k], t.q));
  }
  const bool sums = req.sums && req.opt.design == BLOCKLASSO_DESIGN_SPARSE &&
                    (req.opt.intercept == 1 || req.opt.standardize == 1);
  for_each_block(crew, [&](int k, Work& wk) {
    Block blk = request_block(req, t, k, sd, gather_of(crew, wk));
    use_kept(blk, ks, t, k);
    // A sparse residual-form block's sums handed on between the calls of a
    // path (blocklasso.h): taken where its area is marked, else made and
    // kept there, the mark set once the fit has made them finite.
    double* area = nullptr;
    if (sums && t.form[k] == 0 && t.rows[k] > 0) {
      area = req.sums + static_cast<std::int64_t>(k) * blocklasso::sums_area(t.q);
      blk.scales = area + 1;
      blk.moments = area + 1 + 2 * static_cast<std::int64_t>(t.q) + blpath::kScalesExtra;
      blk.kept_given = !std::isnan(area[0]);
    }
    if (req.trail) {
      blk.trail = req.trail + static_cast<std::int64_t>(k) * t.q;
      blk.lambda_trail = req.lambda_trail;
    }
    const bool fitted =
        blpath::fit_block(blk, wk, req.lambda, req.L, req.lambda_prev, req.opt.thresh,
                          req.opt.maxit, req.state + static_cast<std::int64_t>(k) * t.q,
                          req.order ? req.order + static_cast<std::int64_t>(k) * t.q : nullptr,
                          at ? req.factor + at[k] : nullptr, gaussian_out_of(req, k));
    if (!fitted) overflowed[&wk - crew.wk] = true;
    if (area && fitted && !blk.kept_given)
      area[0] = static_cast<double>(sd.first[k + 1] - sd.first[k]);
  });
  std::free(at);
  bool any = false;
  for (int r = 0; r < crew.threads; ++r) any = any || overflowed[r];
  return any;
}

// lambda_max over the blocks (blocklasso_path_lambda_max's value), each
// range of blocks on its thread: NaN when a block's sums overflowed, else
// the largest block's value (a maximum is exact in any order).
double crew_lambda_max(const blocklasso_path_request& req, const Table& t, Crew& crew,
                       const SparseDesign& sd, KeptPass* ks) {
  double most[blthreads::kMaxThreads] = {};
  for_each_block(crew, [&](int k, Work& wk) {
    Block blk = request_block(req, t, k, sd, gather_of(crew, wk));
    use_kept(blk, ks, t, k);
    const double v = blpath::block_lambda_max(blk, wk);
    double& m = most[&wk - crew.wk];
    if (v > m || std::isnan(v)) m = std::isnan(m) ? m : v;
  });
  double lmax = 0.0;
  for (int r = 0; r < crew.threads; ++r)
    if (most[r] > lmax || std::isnan(most[r])) lmax = std::isnan(lmax) ? lmax : most[r];
  return lmax;
}

// The path of L values from lmax down to ratio * lmax, evenly spaced on a
// log scale: lmax ratio^(l / (L - 1)), the first lmax itself; every value 0
// when lmax is not > 0 (nothing to penalise: every lambda gives the same
// fit), NaN when lmax is.
void default_path(double lmax, double ratio, int L, double* lambda) {
  for (int l = 0; l < L; ++l) {
    if (std::isnan(lmax))
      lambda[l] = NAN;
    else if (!(lmax > 0))
      lambda[l] = 0.0;
    else
      lambda[l] = l == 0 ? lmax : lmax * std::pow(ratio, l / (L - 1.0));
  }
}

// Binomial and Poisson: each block along the whole path on its own
// (fit_glm.cpp), the blocks shared out among the threads as under the
// least-squares certified rule, each range with a storage of its own taken
// here. Returns whether the arithmetic of some block left the range of
// double.
bool glm_path(const char* entry, const blocklasso_path_request& req, const Table& t) {
  const int q = t.q;
  const bool transform = req.opt.intercept == 1 || req.opt.standardize == 1;
  const int threads = blblocks::block_threads(t);
  int bound[blthreads::kMaxThreads + 1];
  blblocks::cut(t, threads, bound);
  std::int64_t nd = 0, ni = 0;
  blpath::glm_sizes(t.most_rows, q, transform, &nd, &ni);
  if (nd > INT_MAX || ni > INT_MAX) {
    char why[160];
    std::snprintf(why, sizeof why, "%s: the working storage exceeds 2^31 - 1 values", entry);
    hverror(why);
  }
  blpath::GlmWork wk[blthreads::kMaxThreads];
  double* dbl[blthreads::kMaxThreads];
  int* ints[blthreads::kMaxThreads];
  double* gather[blthreads::kMaxThreads] = {};
  const int gather_n = req.X_rows ? gather_size(entry, t) : 0;
  for (int r = 0; r < threads; ++r) {
    if (req.X_rows) gather[r] = dvector(0, gather_n - 1);
    dbl[r] = dvector(0, static_cast<int>(nd) - 1);
    ints[r] = ivector(0, static_cast<int>(ni) - 1);
    blpath::glm_carve(wk[r], dbl[r], ints[r], t.most_rows, q, transform);
  }
  bool overflowed[blthreads::kMaxThreads] = {};
  struct Job {
    const blocklasso_path_request* req;
    const Table* t;
    blpath::GlmWork* wk;
    const int* bound;
    bool* overflowed;
    double** gather;
  } job{&req, &t, wk, bound, overflowed, gather};
  blthreads::run_ranges(
      threads,
      [](void* ctx, int r) {
        Job& j = *static_cast<Job*>(ctx);
        const blocklasso_path_request& rq = *j.req;
        const SparseDesign none;
        for (int k = j.bound[r]; k < j.bound[r + 1]; ++k) {
          const std::int64_t row0 = j.t->first[k];
          blpath::GlmBlock gb{request_block(rq, *j.t, k, none, j.gather[r]),
                              rq.obs_w ? rq.obs_w + row0 : nullptr,
                              rq.offset ? rq.offset + row0 : nullptr, rq.opt.family};
          if (rq.trail) {
            gb.blk.trail = rq.trail + static_cast<std::int64_t>(k) * j.t->q;
            gb.blk.lambda_trail = rq.lambda_trail;
          }
          blpath::GlmOut go{out_of(rq, k), rq.dev ? rq.dev + k : nullptr,
                            rq.null_dev ? rq.null_dev + k : nullptr,
                            rq.fitted ? rq.fitted + k : nullptr};
          if (!blpath::fit_glm_block(gb, j.wk[r], rq.lambda, rq.L, rq.lambda_prev, rq.opt.thresh,
                                     rq.opt.maxit,
                                     rq.state + static_cast<std::int64_t>(k) * j.t->q, go))
            j.overflowed[r] = true;
        }
      },
      &job);
  for (int r = threads - 1; r >= 0; --r) {
    free_ivector(ints[r], 0, static_cast<int>(ni) - 1);
    free_dvector(dbl[r], 0, static_cast<int>(nd) - 1);
    if (gather[r]) free_dvector(gather[r], 0, gather_n - 1);
  }
  bool any = false;
  for (int r = 0; r < threads; ++r) any = any || overflowed[r];
  return any;
}

// Binomial and Poisson: the largest lambda_max over the blocks, each from
// its fit at lambda = inf (glm.h), on the calling thread.
double glm_lambda_max(const char* entry, const blocklasso_path_request& req, const Table& t) {
  const int q = t.q;
  const bool transform = req.opt.intercept == 1 || req.opt.standardize == 1;
  std::int64_t nd = 0, ni = 0;
  blpath::glm_sizes(t.most_rows, q, transform, &nd, &ni);
  nd += 2 * static_cast<std::int64_t>(q);  // beta and state of one block
  if (nd > INT_MAX || ni > INT_MAX) {
    char why[160];
    std::snprintf(why, sizeof why, "%s: the working storage exceeds 2^31 - 1 values", entry);
    hverror(why);
  }
  double* dbl = dvector(0, static_cast<int>(nd) - 1);
  int* ints = ivector(0, static_cast<int>(ni) - 1);
  blpath::GlmWork wk;
  blpath::glm_carve(wk, dbl, ints, t.most_rows, q, transform);
  double* beta = dbl + (nd - 2 * static_cast<std::int64_t>(q));
  double* state = beta + q;
  const int gather_n = req.X_rows ? gather_size(entry, t) : 0;
  double* gather = req.X_rows ? dvector(0, gather_n - 1) : nullptr;
  const SparseDesign none;
  double lmax = 0.0;
  for (int k = 0; k < t.count; ++k) {
    const std::int64_t row0 = t.first[k];
    const blpath::GlmBlock gb{request_block(req, t, k, none, gather),
                              req.obs_w ? req.obs_w + row0 : nullptr,
                              req.offset ? req.offset + row0 : nullptr, req.opt.family};
    const double v = blpath::glm_lambda_max(gb, wk, beta, state);
    if (v > lmax || std::isnan(v)) lmax = v;
  }
  if (gather) free_dvector(gather, 0, gather_n - 1);
  free_ivector(ints, 0, static_cast<int>(ni) - 1);
  free_dvector(dbl, 0, static_cast<int>(nd) - 1);
  return lmax;
}

// Least squares: each block's null deviance (the working response's sum of
// squares where the lambda_max pass kept it, else a pass over y) and every
// lambda fitted. The residual sums of squares are the certificates' (fit_block and
// certify_only write them); only where a lambda has none (NaN: its outputs
// left the range of double, or the block's sums did) is it formed here from
// the outputs, row by row (y the response the fit saw, the offset taken
// off), which gives NaN again unless the coefficients and intercept are
// finite.
void gaussian_deviances(const blocklasso_path_request& req, const double* y, const Table& t,
                        Crew& crew, const SparseDesign& sd, const KeptPass* ks) {
  const int q = t.q;
  const bool sparse = req.opt.design == BLOCKLASSO_DESIGN_SPARSE;
  for_each_block(crew, [&](int k, Work& wk) {
    const int n = t.rows[k];
    const std::int64_t row0 = t.first[k];
    const double* yk = y + row0;
    if (req.fitted) req.fitted[k] = req.L;
    if (req.null_dev && n > 0 && ks && ks->v && ks->given) {
      // ||yw||^2 as the fit's working scale made it: the same sum of the
      // same terms as below (yw = y - ybar, or y itself).
      req.null_dev[k] =
          ks->v[(2 * static_cast<std::int64_t>(q) + blpath::kScalesExtra) * k + 2 * q + 1];
    } else if (req.null_dev) {
      double m = 0.0;
      if (req.opt.intercept == 1 && n > 0) {
        for (int i = 0; i < n; ++i) m += yk[i];
        m /= n;
      }
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += (yk[i] - m) * (yk[i] - m);
      req.null_dev[k] = s;
    }
    if (!req.dev) return;
    const double* xk = sparse ? nullptr : request_design(req, t, k, gather_of(crew, wk));
    double* r = wk.r;  // n_max values
    for (int l = 0; l < req.L; ++l) {
      double& dev = req.dev[static_cast<std::int64_t>(l) * req.bigK + k];
      if (!std::isnan(dev)) continue;
      const double* beta = req.beta + static_cast<std::int64_t>(l) * req.p +
                           static_cast<std::int64_t>(k) * q;
      const double a0 = req.a0[static_cast<std::int64_t>(l) * req.bigK + k];
      for (int i = 0; i < n; ++i) r[i] = yk[i] - a0;
      for (int j = 0; j < q; ++j) {
        if (beta[j] == 0.0) continue;
        if (sparse) {
          const int* cp = req.col_ptr + static_cast<std::int64_t>(k) * (q + 1);
          for (int e = cp[j]; e < cp[j + 1]; ++e)
            r[req.row_idx[sd.first[k] + e]] -= req.values[sd.first[k] + e] * beta[j];
        } else {
          const double* x = xk + static_cast<std::int64_t>(j) * n;
          for (int i = 0; i < n; ++i) r[i] -= x[i] * beta[j];
        }
      }
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += r[i] * r[i];
      dev = s;
    }
  });
}

// What the request asked to be told: each block's form, and the threads of
// the call and why (blocks.h: thread_reason). crew_threads counts the
// ranges of blocks; a lone block that shares its passes over the rows among
// `share` threads (Work::share) runs on those: the policy's count, or fewer
// where its work is too small for more.
void tell(const blocklasso_path_request& req, const Table& t, int crew_threads, int over_lambdas,
          int share = 1) {
  if (req.form)
    for (int k = 0; k < t.count; ++k) req.form[k] = t.form[k];
  if (!req.threads) return;
  if (over_lambdas > 0) {
    req.threads[0] = over_lambdas;
    req.threads[1] =
        blblocks::thread_reason(over_lambdas, req.L, BLOCKLASSO_THREADS_FEW_LAMBDAS);
  } else if (crew_threads == 1 && share > 1) {
    req.threads[0] = share;
    req.threads[1] = blblocks::thread_reason(share, (t.q + blpath::kSide - 1) / blpath::kSide,
                                             BLOCKLASSO_THREADS_FEW_COLUMNS);
  } else {
    req.threads[0] = crew_threads;
    req.threads[1] =
        blblocks::thread_reason(crew_threads, t.with_rows, BLOCKLASSO_THREADS_FEW_BLOCKS);
  }
}

// The agreed verdict on a request: alone, the check; over processes, the
// sizes first (so that the coefficients per block can be compared), then
// what must be the same on every process, then the rest of the check, each
// agreed with the others.
const char* verdict(const blocklasso_path_request& req, const blocklasso_ranks* ranks) {
  if (!ranks) return blocklasso::broken_path_request(req);
  const char* why = blocklasso::broken_path_sizes(req);
  why = blranks::agree_blocks(ranks, why, req.p, req.bigK);
  if (!why) why = blranks::agree_request(ranks, req);
  if (!why) {
    const char* own = blocklasso::broken_path_request(req);
    // (The processes' fits read one packed design each.)
    if (!own && req.X_blocks) own = "X_blocks is not taken over processes: give the packed X";
    why = ranks->agree(ranks->ctx, own);
  }
  return why;
}

void fit_made(const char* entry, const blocklasso_path_request& req, const Table& t, Crew& crew,
              const SparseDesign& sd, const blocklasso_ranks* ranks, bool transform,
              const KeptPass* ks);

// The path request, under entry's name in the messages, and with ranks this
// process's part of the path over several processes (ranks.h): each refusal
// is agreed with the others first, and the classic rule's stopping
// decisions are joint over all of them. The certified rule fits each block
// on its own, so its blocks need nothing from the other processes.
void fit_path(const char* entry, const blocklasso_path_request* reqp,
              const blocklasso_ranks* ranks) {
  if (!reqp) {
    // (Over processes the others are told, at the point where they agree
    // on their sizes, so that none is left waiting.)
    const char* why = "the request is NULL";
    report(entry, ranks ? ranks->agree(ranks->ctx, why) : why);
    return;
  }
  const blocklasso_path_request& req = *reqp;
  if (const char* why = verdict(req, ranks)) {
    refuse(entry, why, req);
    return;
  }
  // (Without coefficients lambda_max is 0: so is a path made for them.)
  if (req.opt.lambda_min_ratio > 0 && req.p == 0) default_path(0.0, 1.0, req.L, req.lambda_out);
  if (blocklasso::nothing_to_fit(req) && !req.form && !req.threads) return;
  const bool sparse = req.opt.design == BLOCKLASSO_DESIGN_SPARSE;
  TableStorage ts;
  const Table t =
      take_table(ts, req.n_vec, req.bigK, req.p / req.bigK, sparse ? req.col_ptr : nullptr);
  if (blocklasso::nothing_to_fit(req)) {
    tell(req, t, blblocks::block_threads(t), 0);
    give_back(ts);
    return;
  }
  if (req.opt.family != BLOCKLASSO_FAMILY_GAUSSIAN) {
    // Under lambda_min_ratio the path is made here too, from the blocks'
    // lambda_max (each from its fit at lambda = inf), in the call that fits it.
    blocklasso_path_request glmreq = req;
    bool made_nan = false;
    if (req.opt.lambda_min_ratio > 0) {
      const double lmax = glm_lambda_max(entry, req, t);
      default_path(lmax, req.opt.lambda_min_ratio, req.L, req.lambda_out);
      glmreq.lambda = req.lambda_out;
      made_nan = std::isnan(lmax);
    }
    if (made_nan) {
      give_back(ts);
      refuse(entry, "the sums of a block overflowed: lambda_max is NaN", req);
      return;
    }
    if (glm_path(entry, glmreq, t))
      report(entry, "the fit of a block overflowed: its coefficients, intercepts and gaps are NaN");
    tell(req, t, blblocks::block_threads(t), 0);
    // Binomial and Poisson blocks are fitted from their rows, never through
    // a Gram matrix.
    if (req.form)
      for (int k = 0; k < t.count; ++k) req.form[k] = BLOCKLASSO_FORM_RESIDUAL;
    give_back(ts);
    return;
  }
  // Least squares with an offset fits y - offset.
  double* shifted = nullptr;
  blocklasso_path_request fitreq = req;
  if (req.offset && t.rows_used > 0) {
    shifted = dvector(0, t.rows_used - 1);
    for (int i = 0; i < t.rows_used; ++i) shifted[i] = req.y[i] - req.offset[i];
    fitreq.y = shifted;
  }
  const bool transform = req.opt.intercept == 1 || req.opt.standardize == 1;
  SparseDesign sd = take_sparse_design(req);
  Crew crew;
  take_crew(entry, crew, t, transform, sparse ? &sd : nullptr, req.X_rows != nullptr);
  // Under lambda_min_ratio the path is made here, from the blocks'
  // lambda_max, in the call that fits it (one check of the data, the
  // threads already taken).
  bool made_nan = false;
  KeptPass ks;
  if (req.opt.lambda_min_ratio > 0) {
    // (The classic rule fits every lambda from zero and certifies afresh:
    // nothing of the lambda_max pass serves it.)
    if (req.opt.rule == BLOCKLASSO_RULE_CERTIFIED) ks = take_kept(t, transform, sparse);
    const double lmax = crew_lambda_max(fitreq, t, crew, sd, &ks);
    ks.given = true;
    default_path(lmax, req.opt.lambda_min_ratio, req.L, req.lambda_out);
    fitreq.lambda = req.lambda_out;
    made_nan = std::isnan(lmax);
  }
  if (!made_nan) fit_made(entry, fitreq, t, crew, sd, ranks, transform, &ks);
  give_back(ks);
  if (shifted) free_dvector(shifted, 0, t.rows_used - 1);
  give_back(crew);
  give_back(sd);
  give_back(ts);
  if (made_nan) refuse(entry, "the sums of a block overflowed: lambda_max is NaN", req);
}

// The fit of a checked request whose lambda values are given (or made);
// req.y is the response least squares fits (the offset taken off).
void fit_made(const char* entry, const blocklasso_path_request& req, const Table& t, Crew& crew,
              const SparseDesign& sd, const blocklasso_ranks* ranks, bool transform,
              const KeptPass* ks) {
  int over_lambdas = 0;
  if (req.opt.rule == BLOCKLASSO_RULE_CLASSIC) {
    bool overflow = false;
    over_lambdas = classic_path(entry, req, t, crew, ranks, &overflow);
    if (overflow)
      report(entry, transform
                        ? "the fit of a block overflowed: its coefficients, intercepts and gaps are NaN"
                        : "the sums of a block overflowed: its gaps are NaN");
  } else if (certified_path(req, t, crew, sd, ks)) {
    report(entry, "the fit of a block overflowed: its coefficients, intercepts and gaps are NaN");
  }
  if (req.dev || req.null_dev || req.fitted) gaussian_deviances(req, req.y, t, crew, sd, ks);
  tell(req, t, crew.threads, over_lambdas, crew.wk[0].share);
}

}  // namespace

extern "C" void X_path_lambda_max(const double* y, const double* X_vec, const int* n_vec,
                                  const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                  const double* pen_wei, const int* intercept_ptr,
                                  const int* standardize_ptr, double* result) {
  const char* entry = "X_path_lambda_max";
  const int n = *n_ptr, p = *p_ptr, bigK = *bigK_ptr;
  const char* why = blocklasso::broken_obligation(n, p, bigK, n_vec);
  if (!why) why = blocklasso::broken_flags(*intercept_ptr, *standardize_ptr);
  if (!why) why = blocklasso::broken_values(y, X_vec, n_vec, p, bigK, pen_wei);
  if (why) {
    report(entry, why);
    *result = NAN;
    return;
  }
  if (p == 0) {
    *result = 0.0;
    return;
  }
  const bool intercept = *intercept_ptr == 1, standardize = *standardize_ptr == 1;
  TableStorage ts;
  const Table t = take_table(ts, n_vec, bigK, p / bigK);
  Work wk;
  Storage st = take_storage(entry, wk, t, intercept || standardize);
  double lmax = 0.0;
  for (int k = 0; k < bigK; ++k) {
    const double v = blpath::block_lambda_max(block_at(y, X_vec, t, k, pen_wei, intercept,
                                                       standardize),
                                              wk);
    if (v > lmax || std::isnan(v)) lmax = v;
  }
  give_back(st);
  give_back(ts);
  if (std::isnan(lmax)) report(entry, "the sums of a block overflowed: lambda_max is NaN");
  *result = lmax;
}

extern "C" void blocklasso_path_lambda_max(const blocklasso_path_request* reqp, double* result) {
  const char* entry = "blocklasso_path_lambda_max";
  if (!reqp) {
    report(entry, "the request is NULL");
    if (result) *result = NAN;
    return;
  }
  // The fit's check, on a request whose lambda and outputs are stand-ins:
  // only the data, the options and the design are asked about.
  blocklasso_path_request req = *reqp;
  const double lambda0 = 0.0;
  double sink = 0.0;
  int isink = 0;
  req.L = 1;
  req.lambda = &lambda0;
  req.lambda_prev = 0.0;
  req.opt.rule = req.opt.design == BLOCKLASSO_DESIGN_SPARSE ? BLOCKLASSO_RULE_CERTIFIED
                                                            : req.opt.rule;
  req.opt.thresh = 1e-7;
  req.opt.maxit = 1;
  req.opt.lambda_min_ratio = 0.0;
  req.lambda_out = nullptr;
  req.state = &sink;
  req.beta = &sink;
  req.a0 = &sink;
  req.gap = &sink;
  req.sweeps = &isink;
  const char* why = blocklasso::broken_path_request(req);
  if (why) {
    report(entry, why);
    *result = NAN;
    return;
  }
  if (req.p == 0) {
    *result = 0.0;
    return;
  }
  const bool sparse = req.opt.design == BLOCKLASSO_DESIGN_SPARSE;
  TableStorage ts;
  const Table t =
      take_table(ts, req.n_vec, req.bigK, req.p / req.bigK, sparse ? req.col_ptr : nullptr);
  if (req.opt.family != BLOCKLASSO_FAMILY_GAUSSIAN) {
    const double v = glm_lambda_max(entry, req, t);
    give_back(ts);
    if (std::isnan(v)) report(entry, "the sums of a block overflowed: lambda_max is NaN");
    *result = v;
    return;
  }
  SparseDesign sd = take_sparse_design(req);
  Work wk;
  Storage st = take_storage(entry, wk, t, req.opt.intercept == 1 || req.opt.standardize == 1 ||
                                              sparse);
  blpath::SparseStorage sp;
  if (sparse) sp = blpath::take_sparse(wk, t.most_rows, sd.most_entries);
  const int gather_n = req.X_rows ? gather_size(entry, t) : 0;
  double* gather = req.X_rows ? dvector(0, gather_n - 1) : nullptr;
  double lmax = 0.0;
  for (int k = 0; k < req.bigK; ++k) {
    const double v = blpath::block_lambda_max(request_block(req, t, k, sd, gather), wk);
    if (v > lmax || std::isnan(v)) lmax = v;
  }
  if (gather) free_dvector(gather, 0, gather_n - 1);
  if (sparse) give_back(sp);
  give_back(st);
  give_back(sd);
  give_back(ts);
  if (std::isnan(lmax)) report(entry, "the sums of a block overflowed: lambda_max is NaN");
  *result = lmax;
}

extern "C" void blocklasso_path_options_init(blocklasso_path_options* opt) {
  opt->intercept = 1;
  opt->standardize = 1;
  opt->rule = BLOCKLASSO_RULE_CERTIFIED;
  opt->thresh = 1e-7;
  opt->maxit = 100000;
  opt->alpha = 1.0;
  opt->family = BLOCKLASSO_FAMILY_GAUSSIAN;
  opt->design = BLOCKLASSO_DESIGN_PACKED;
  opt->lambda_min_ratio = 0.0;
}

extern "C" const char* blocklasso_path_check(const blocklasso_path_request* req) {
  return req ? blocklasso::broken_path_request(*req) : "the request is NULL";
}

extern "C" void blocklasso_path(const blocklasso_path_request* req) {
  fit_path("blocklasso_path", req, nullptr);
}

extern "C" void blocklasso_path_ranked(const char* entry, const blocklasso_path_request* req,
                                       const blocklasso_ranks* ranks) {
  fit_path(entry, req, ranks);
}

extern "C" void X_path_block(const double* y, const double* X_vec, const int* n_vec,
                             const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                             const double* pen_wei, const int* L_ptr, const double* lambda,
                             const int* intercept_ptr, const int* standardize_ptr,
                             const int* rule_ptr, const double* thresh_ptr, const int* maxit_ptr,
                             double* state, const double* lambda_prev_ptr, double* beta,
                             double* a0, double* gap, int* sweeps) {
  blocklasso_path_request req =
      blpath::dotc_path_request(y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei, L_ptr,
                                lambda, intercept_ptr, standardize_ptr, rule_ptr, thresh_ptr,
                                maxit_ptr, state, lambda_prev_ptr, beta, a0, gap, sweeps);
  fit_path("X_path_block", &req, nullptr);
}
