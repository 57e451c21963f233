// The entries of a fit over several processes (ranks.h): this process's
// blocks, with every refusal and stopping decision agreed with the others,
// and the agreements themselves (agree.h). blocklasso_path_ranked is in
// path/path.cpp, beside the path it runs.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "ranks/agree.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "hvutil.h"
#include "solver/checks.h"
#include "solver/solver.h"

namespace blranks {

const char* agree_blocks(const blocklasso_ranks* ranks, const char* why, int p, int bigK) {
  why = ranks->agree(ranks->ctx, why);
  if (why) return why;
  // Every process's sizes are sound: the coefficients per block must be
  // the same on all of them.
  double* all = dvector(0, ranks->ranks - 1);
  ranks->gather(ranks->ctx, static_cast<double>(p / bigK), all);
  static thread_local char text[160];
  for (int r = 1; r < ranks->ranks && !why; ++r)
    if (all[r] != all[0]) {
      std::snprintf(text, sizeof text,
                    "rank %d: its blocks have %.0f coefficients each, those of rank 0 have %.0f",
                    r, all[r], all[0]);
      why = text;
    }
  free_dvector(all, 0, ranks->ranks - 1);
  return why;
}

namespace {

// Process 0's values of mine[0 ... count-1] into root, and the first index
// where the bits differ from this process's, or -1.
int first_difference(const blocklasso_ranks* ranks, const double* mine, double* root, int count) {
  std::memcpy(root, mine, sizeof(double) * count);
  ranks->share(ranks->ctx, root, static_cast<int>(sizeof(double)) * count);
  for (int i = 0; i < count; ++i)
    if (std::memcmp(&mine[i], &root[i], sizeof(double)) != 0) return i;
  return -1;
}

}  // namespace

const char* agree_lambda(const blocklasso_ranks* ranks, double lambda) {
  double root = 0;
  const bool differs = first_difference(ranks, &lambda, &root, 1) >= 0;
  return ranks->agree(ranks->ctx, differs ? "its lambda differs from rank 0's" : nullptr);
}

const char* agree_request(const blocklasso_ranks* ranks, const blocklasso_path_request& req) {
  // Every option, then L and lambda_prev, as doubles (exact for the ints).
  // A new option adds its line here.
  const blocklasso_path_options& o = req.opt;
  const struct {
    const char* name;
    double value;
  } shared[] = {
      {"intercept", static_cast<double>(o.intercept)},
      {"standardize", static_cast<double>(o.standardize)},
      {"rule", static_cast<double>(o.rule)},
      {"thresh", o.thresh},
      {"maxit", static_cast<double>(o.maxit)},
      {"alpha", o.alpha},
      {"family", static_cast<double>(o.family)},
      {"design", static_cast<double>(o.design)},
      {"lambda_min_ratio", o.lambda_min_ratio},
      {"L", static_cast<double>(req.L)},
      {"lambda_prev", req.lambda_prev},
  };
  constexpr int kShared = sizeof shared / sizeof shared[0];
  double mine[kShared], root[kShared];
  for (int i = 0; i < kShared; ++i) mine[i] = shared[i].value;
  const int at = first_difference(ranks, mine, root, kShared);
  static thread_local char text[96];
  if (at >= 0) std::snprintf(text, sizeof text, "its %s differs from rank 0's", shared[at].name);
  if (const char* why = ranks->agree(ranks->ctx, at >= 0 ? text : nullptr)) return why;
  // (The same option on every process: all of them refuse it together.)
  if (o.lambda_min_ratio != 0.0)
    return ranks->agree(ranks->ctx,
                        "lambda_min_ratio > 0 is not taken over processes: give the lambda values");
  if (req.L <= 0) return nullptr;
  // L is the same everywhere: so is the length of every lambda.
  double* common = dvector(0, req.L - 1);
  const bool differs = first_difference(ranks, req.lambda, common, req.L) >= 0;
  free_dvector(common, 0, req.L - 1);
  return ranks->agree(ranks->ctx, differs ? "its lambda values differ from rank 0's" : nullptr);
}

}  // namespace blranks

extern "C" void X_main_block_ranked(const char* entry, const double* y, const double* X_vec,
                                    const int* n_vec, const int* n_ptr, const int* p_ptr,
                                    const int* bigK_ptr, const double* lambda_ptr,
                                    const double* pen_wei, double* result,
                                    const blocklasso_ranks* ranks) {
  using namespace blocklasso;
  const int n = *n_ptr, p = *p_ptr, bigK = *bigK_ptr;
  const char* why = blranks::agree_blocks(ranks, broken_obligation(n, p, bigK, n_vec), p, bigK);
  if (!why) why = blranks::agree_lambda(ranks, *lambda_ptr);
  if (why) {
    report(entry, why);
    fill_nan(result, p);
    return;
  }
  fit_blocks(entry, true, y, X_vec, n_vec, n, p, bigK, *lambda_ptr, pen_wei, result, ranks);
}
