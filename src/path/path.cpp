// X_path_lambda_max, X_path_block: the lasso path per block, with an
// intercept and standardisation on request, stopped by the duality gap
// (certified rule) or by the joint rule of X_main_block (classic rule).
//
// The entries check their arguments, take all working storage up front on
// the calling thread (sized by the largest block, one per thread), and then
// loop over the blocks: under the certified rule each block is fitted along
// the whole path by fit_block (fit.cpp), which allocates nothing, so
// blocks are shared out among the library's threads (threads.h), each
// thread a contiguous range of them. The classic rule fits each lambda from
// zero as X_main_block_packed does (sharing its blocks among the threads,
// or, when the blocks are too few for them, the lambda values), on the
// centred and scaled design when asked, and then certifies each block's
// fit, the blocks again shared out.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "blocklasso.h"
#include "hvutil.h"
#include "ranks/ranks.h"
#include "solver/checks.h"
#include "path/path.h"
#include "solver/solver.h"
#include "threads/threads.h"

namespace {

using blpath::Block;
using blpath::Out;
using blpath::Work;

using blocklasso::report;
using blocklasso::broken_obligation;

// The first weight, response value or in-block design entry that is not
// finite or (weights) negative, or null.
const char* broken_values(const double* y, const double* X, const int* n_vec, int p, int bigK,
                          const double* w) {
  for (int j = 0; j < p; ++j)
    if (!std::isfinite(w[j])) return "a penalty weight is not finite";
  for (int j = 0; j < p; ++j)
    if (w[j] < 0) return "a penalty weight is negative";
  std::int64_t rows = 0;
  for (int k = 0; k < bigK; ++k) rows += n_vec[k];
  for (std::int64_t i = 0; i < rows; ++i)
    if (!std::isfinite(y[i])) return "a response value is not finite";
  const std::int64_t entries = rows * (p / bigK);
  for (std::int64_t v = 0; v < entries; ++v)
    if (!std::isfinite(X[v])) return "a design entry inside a diagonal block is not finite";
  return nullptr;
}

const char* broken_flags(int intercept, int standardize) {
  if (intercept != 0 && intercept != 1) return "intercept must be 0 or 1";
  if (standardize != 0 && standardize != 1) return "standardize must be 0 or 1";
  return nullptr;
}

// Working storage for blocks of at most n_max rows: one vector of doubles
// and one of ints, from the offset-indexed allocators (a refusal ends the
// process through hverror).
struct Storage {
  double* dbl = nullptr;
  int* ints = nullptr;
  int nd = 0, ni = 0;
};

Storage take_storage(const char* entry, Work& wk, const int* n_vec, int bigK, int q,
                     bool transform) {
  std::int64_t n_max = 0, n_resid = 0;
  bool any_gram = false, any_resid = false;
  for (int k = 0; k < bigK; ++k) {
    if (n_vec[k] > n_max) n_max = n_vec[k];
    if (n_vec[k] > 0) (blpath::use_gram(n_vec[k], q) ? any_gram : any_resid) = true;
    if (n_vec[k] > n_resid && !blpath::use_gram(n_vec[k], q)) n_resid = n_vec[k];
  }
  int umax = 0;
  std::int64_t nd = 0, ni = 0;
  blpath::work_sizes(n_max, n_resid, q, transform, any_gram, any_resid, &umax, &nd, &ni);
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
  blpath::carve(wk, st.dbl, st.ints, n_max, n_resid, q, transform, any_gram, any_resid, umax);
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
  Work wk[blthreads::kMaxThreads];
  Storage st[blthreads::kMaxThreads];
  int block[blthreads::kMaxThreads + 1];  // range r: blocks block[r] ... block[r+1]-1
  std::int64_t row0[blthreads::kMaxThreads];  // the first row of range r
};

void take_crew(const char* entry, Crew& crew, const int* n_vec, int bigK, int q, bool transform) {
  std::int64_t work = 0;
  int with_rows = 0;
  for (int k = 0; k < bigK; ++k) {
    work += static_cast<std::int64_t>(n_vec[k]) * q;
    with_rows += n_vec[k] > 0;
  }
  crew.threads = q > 0 ? blthreads::threads_for_work(work, with_rows) : 1;
  if (crew.threads > 1) {
    blthreads::cut_ranges(n_vec, bigK, crew.threads, crew.block);
  } else {
    crew.block[0] = 0;
    crew.block[1] = bigK;
  }
  std::int64_t row0 = 0;
  for (int r = 0, k = 0; r < crew.threads; ++r) {
    for (; k < crew.block[r]; ++k) row0 += n_vec[k];
    crew.row0[r] = row0;
  }
  for (int r = 0; r < crew.threads; ++r)
    crew.st[r] = take_storage(entry, crew.wk[r], n_vec, bigK, q, transform);
}

void give_back(Crew& crew) {
  for (int r = crew.threads - 1; r >= 0; --r) give_back(crew.st[r]);
}

// Runs body(k, row0, wk) for every block k (row0: its first row) with the
// working storage of the range that holds it, each range on its own thread.
template <class Body>
void for_each_block(Crew& crew, const int* n_vec, Body body) {
  struct Job {
    Crew* crew;
    const int* n_vec;
    Body* body;
  } job{&crew, n_vec, &body};
  blthreads::run_ranges(
      crew.threads,
      [](void* ctx, int r) {
        Job& j = *static_cast<Job*>(ctx);
        std::int64_t row0 = j.crew->row0[r];
        for (int k = j.crew->block[r]; k < j.crew->block[r + 1]; ++k) {
          (*j.body)(k, row0, j.crew->wk[r]);
          row0 += j.n_vec[k];
        }
      },
      &job);
}

Block block_at(const double* y, const double* X, const int* n_vec, int k, std::int64_t row0,
               int q, const double* w, bool intercept, bool standardize) {
  Block blk;
  blk.y = y + row0;
  blk.X = X + row0 * q;
  blk.n = n_vec[k];
  blk.q = q;
  blk.w = w + static_cast<std::int64_t>(k) * q;
  blk.intercept = intercept;
  blk.standardize = standardize;
  return blk;
}

void fill_outputs_nan(int p, int bigK, int L, double* beta, double* a0, double* gap, int* sweeps) {
  if (L <= 0) return;
  if (p > 0)
    for (std::int64_t v = 0; v < static_cast<std::int64_t>(p) * L; ++v) beta[v] = NAN;
  if (bigK > 0)
    for (std::int64_t v = 0; v < static_cast<std::int64_t>(bigK) * L; ++v) {
      a0[v] = NAN;
      gap[v] = NAN;
      sweeps[v] = 0;
    }
}

const char* broken_path_request(int L, const double* lambda, int rule, double thresh, int maxit,
                                int intercept, int standardize) {
  if (L < 0) return "the number of lambda values L must not be negative";
  if (rule != 0 && rule != 1) return "rule must be 0 (classic) or 1 (certified)";
  if (const char* why = broken_flags(intercept, standardize)) return why;
  if (rule == 1) {
    if (!(thresh > 0)) return "thresh must be a number greater than 0";
    if (maxit < 1) return "maxit must be at least 1";
  }
  for (int l = 0; l < L; ++l)
    if (!std::isfinite(lambda[l]) || lambda[l] < 0)
      return "a lambda value is negative or not finite";
  for (int l = 1; l < L; ++l)
    if (lambda[l] > lambda[l - 1]) return "the lambda values must not increase";
  return nullptr;
}

// Classic rule: every lambda from zero by X_main_block_packed on the
// working-scale design (the caller's own when neither intercept nor
// standardize is asked for), then the certificate of each block's fit.
// Returns true when a block's sums overflowed where the packed entry's fit
// did not show it (that block's outputs are then NaN).
bool classic_path(const double* y, const double* X, const int* n_vec, int n, int p, int bigK,
                  const double* w, int L, const double* lambda, bool intercept, bool standardize,
                  Crew& crew, double* beta, double* a0, double* gap, int* sweeps,
                  const blocklasso_ranks* ranks) {
  const int q = p / bigK;
  const bool transform = intercept || standardize;
  std::int64_t rows = 0;
  for (int k = 0; k < bigK; ++k) rows += n_vec[k];
  const double* yt = y;
  const double* Xt = X;
  double* yt_own = nullptr;
  double* Xt_own = nullptr;
  int n_fit = n;
  if (transform) {
    if (rows * q > INT_MAX) hverror("X_path_block: the working storage exceeds 2^31 - 1 values");
    yt_own = dvector(0, static_cast<int>(rows) - 1);
    Xt_own = dvector(0, static_cast<int>(rows * q) - 1);
    for_each_block(crew, n_vec, [&](int k, std::int64_t row0, Work& wk) {
      const Block blk = block_at(y, X, n_vec, k, row0, q, w, intercept, standardize);
      if (blk.n > 0) {
        blpath::Prepared pp;
        blpath::prepare(blk, wk, pp, false);
        blpath::working_design(blk, wk, pp, Xt_own + row0 * q, yt_own + row0);
      }
    });
    yt = yt_own;
    Xt = Xt_own;
    n_fit = static_cast<int>(rows);
  }
  // What L calls of X_main_block_packed give, on threads over the lambda
  // values where one fit could not use them all.
  blocklasso::fit_blocks_lambdas("X_main_block_packed", true, yt, Xt, n_vec, n_fit, p, bigK,
                                 lambda, L, w, beta, ranks);
  bool overflowed[blthreads::kMaxThreads] = {};
  for_each_block(crew, n_vec, [&](int k, std::int64_t row0, Work& wk) {
    const Block blk = block_at(y, X, n_vec, k, row0, q, w, intercept, standardize);
    const Out out{beta + static_cast<std::int64_t>(k) * q, p, a0 + k, gap + k, sweeps + k, bigK};
    if (blpath::certify_only(blk, wk, lambda, L, beta + static_cast<std::int64_t>(k) * q, out))
      overflowed[&wk - crew.wk] = true;
  });
  if (transform) {
    free_dvector(Xt_own, 0, static_cast<int>(rows * q) - 1);
    free_dvector(yt_own, 0, static_cast<int>(rows) - 1);
  }
  bool any = false;
  for (int r = 0; r < crew.threads; ++r) any = any || overflowed[r];
  return any;
}

}  // namespace

extern "C" void X_path_lambda_max(const double* y, const double* X_vec, const int* n_vec,
                                  const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                  const double* pen_wei, const int* intercept_ptr,
                                  const int* standardize_ptr, double* result) {
  const char* entry = "X_path_lambda_max";
  const int n = *n_ptr, p = *p_ptr, bigK = *bigK_ptr;
  const char* why = broken_obligation(n, p, bigK, n_vec);
  if (!why) why = broken_flags(*intercept_ptr, *standardize_ptr);
  if (!why) why = broken_values(y, X_vec, n_vec, p, bigK, pen_wei);
  if (why) {
    report(entry, why);
    *result = NAN;
    return;
  }
  if (p == 0) {
    *result = 0.0;
    return;
  }
  const int q = p / bigK;
  const bool intercept = *intercept_ptr == 1, standardize = *standardize_ptr == 1;
  Work wk;
  Storage st = take_storage(entry, wk, n_vec, bigK, q, intercept || standardize);
  double lmax = 0.0;
  std::int64_t row0 = 0;
  for (int k = 0; k < bigK; ++k) {
    const Block blk = block_at(y, X_vec, n_vec, k, row0, q, pen_wei, intercept, standardize);
    const double v = blpath::block_lambda_max(blk, wk);
    if (v > lmax || std::isnan(v)) lmax = v;
    row0 += n_vec[k];
  }
  give_back(st);
  if (std::isnan(lmax)) report(entry, "the sums of a block overflowed: lambda_max is NaN");
  *result = lmax;
}

namespace {

// X_path_block, and with ranks this process's part of the path over
// several processes (ranks.h): each refusal is agreed with the others
// first, and the classic rule's stopping decisions are joint over all of
// them. The certified rule fits each block on its own, so its blocks need
// nothing from the other processes.
void path_block(const char* entry, const blocklasso_ranks* ranks, const double* y,
                const double* X_vec, const int* n_vec, const int* n_ptr, const int* p_ptr,
                const int* bigK_ptr, const double* pen_wei, const int* L_ptr,
                const double* lambda, const int* intercept_ptr, const int* standardize_ptr,
                const int* rule_ptr, const double* thresh_ptr, const int* maxit_ptr,
                double* state, const double* lambda_prev_ptr, double* beta, double* a0,
                double* gap, int* sweeps) {
  const int n = *n_ptr, p = *p_ptr, bigK = *bigK_ptr, L = *L_ptr;
  const int rule = *rule_ptr, intercept = *intercept_ptr, standardize = *standardize_ptr;
  const char* why = broken_obligation(n, p, bigK, n_vec);
  if (!why && L < 0) why = "the number of lambda values L must not be negative";
  if (ranks) why = blocklasso::agree_blocks(ranks, why, p, bigK);
  if (why) {
    report(entry, why);
    fill_outputs_nan(p, bigK, L, beta, a0, gap, sweeps);
    return;
  }
  if (L == 0 || p == 0) {
    const char* opts = broken_path_request(0, lambda, rule, *thresh_ptr, *maxit_ptr, intercept,
                                           standardize);
    if (opts) report(entry, opts);
    return;
  }
  why = broken_path_request(L, lambda, rule, *thresh_ptr, *maxit_ptr, intercept, standardize);
  if (!why) why = broken_values(y, X_vec, n_vec, p, bigK, pen_wei);
  if (!why && rule == 1 && !std::isfinite(*lambda_prev_ptr))
    why = "lambda_prev is not finite";
  for (int j = 0; !why && rule == 1 && *lambda_prev_ptr > 0 && j < p; ++j)
    if (!std::isfinite(state[j])) why = "a warm-start value in state is not finite";
  if (ranks) why = ranks->agree(ranks->ctx, why);
  if (why) {
    report(entry, why);
    fill_outputs_nan(p, bigK, L, beta, a0, gap, sweeps);
    return;
  }
  const int q = p / bigK;
  const bool icpt = intercept == 1, stdz = standardize == 1;
  Crew crew;
  take_crew(entry, crew, n_vec, bigK, q, icpt || stdz);
  if (rule == 0) {
    if (classic_path(y, X_vec, n_vec, n, p, bigK, pen_wei, L, lambda, icpt, stdz, crew, beta, a0,
                     gap, sweeps, ranks))
      report(entry, "the fit of a block overflowed: its coefficients, intercepts and gaps are NaN");
  } else {
    bool overflowed[blthreads::kMaxThreads] = {};
    for_each_block(crew, n_vec, [&](int k, std::int64_t row0, Work& wk) {
      const Block blk = block_at(y, X_vec, n_vec, k, row0, q, pen_wei, icpt, stdz);
      const Out out{beta + static_cast<std::int64_t>(k) * q, p, a0 + k, gap + k, sweeps + k,
                    bigK};
      if (!blpath::fit_block(blk, wk, lambda, L, *lambda_prev_ptr, *thresh_ptr, *maxit_ptr,
                             state + static_cast<std::int64_t>(k) * q, out))
        overflowed[&wk - crew.wk] = true;
    });
    bool any = false;
    for (int r = 0; r < crew.threads; ++r) any = any || overflowed[r];
    if (any)
      report(entry, "the fit of a block overflowed: its coefficients, intercepts and gaps are NaN");
  }
  give_back(crew);
}

}  // namespace

extern "C" void X_path_block(const double* y, const double* X_vec, const int* n_vec,
                             const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                             const double* pen_wei, const int* L_ptr, const double* lambda,
                             const int* intercept_ptr, const int* standardize_ptr,
                             const int* rule_ptr, const double* thresh_ptr, const int* maxit_ptr,
                             double* state, const double* lambda_prev_ptr, double* beta,
                             double* a0, double* gap, int* sweeps) {
  path_block("X_path_block", nullptr, y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei, L_ptr,
             lambda, intercept_ptr, standardize_ptr, rule_ptr, thresh_ptr, maxit_ptr, state,
             lambda_prev_ptr, beta, a0, gap, sweeps);
}

extern "C" void X_path_block_ranked(const char* entry, const double* y, const double* X_vec,
                                    const int* n_vec, const int* n_ptr, const int* p_ptr,
                                    const int* bigK_ptr, const double* pen_wei, const int* L_ptr,
                                    const double* lambda, const int* intercept_ptr,
                                    const int* standardize_ptr, const int* rule_ptr,
                                    const double* thresh_ptr, const int* maxit_ptr, double* state,
                                    const double* lambda_prev_ptr, double* beta, double* a0,
                                    double* gap, int* sweeps, const blocklasso_ranks* ranks) {
  path_block(entry, ranks, y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei, L_ptr, lambda,
             intercept_ptr, standardize_ptr, rule_ptr, thresh_ptr, maxit_ptr, state,
             lambda_prev_ptr, beta, a0, gap, sweeps);
}
