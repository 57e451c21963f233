// The library's worker threads for the R package's own native passes over
// the data (src/init.c, which is C): the thread count for an amount of
// work and the "run over ranges and wait" of threads.h, behind two hidden
// C functions. The callers' ranges touch plain memory only (no R API, no
// heap requests), so they may run on any worker.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "threads/threads.h"

#include <cstdint>

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif

extern "C" {

int blocklasso_host_threads(double work, int most) {
  if (most < 1) return 1;
  const double capped = work > 9.0e18 ? 9.0e18 : work;
  return blthreads::threads_for_work(static_cast<std::int64_t>(capped), most);
}

int blocklasso_host_run_ranges(int ranges, void (*fn)(void* ctx, int range), void* ctx) {
  return blthreads::run_ranges(ranges, fn, ctx);
}

}  // extern "C"

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
