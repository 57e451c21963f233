// The entries of a fit over several processes (ranks.h): this process's
// blocks, with every refusal and stopping decision agreed with the others.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cmath>
#include <cstdio>

#include "solver/checks.h"
#include "hvutil.h"
#include "ranks/ranks.h"
#include "solver/solver.h"

namespace blocklasso {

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

}  // namespace blocklasso

extern "C" void X_main_block_ranked(const char* entry, const double* y, const double* X_vec,
                                    const int* n_vec, const int* n_ptr, const int* p_ptr,
                                    const int* bigK_ptr, const double* lambda_ptr,
                                    const double* pen_wei, double* result,
                                    const blocklasso_ranks* ranks) {
  using namespace blocklasso;
  const int n = *n_ptr, p = *p_ptr, bigK = *bigK_ptr;
  if (const char* why = agree_blocks(ranks, broken_obligation(n, p, bigK, n_vec), p, bigK)) {
    report(entry, why);
    fill_nan(result, p);
    return;
  }
  fit_blocks(entry, true, y, X_vec, n_vec, n, p, bigK, *lambda_ptr, pen_wei, result, ranks);
}
