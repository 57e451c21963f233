// The working scale of one block (path.h): the column means and scales,
// and the working columns z_j = (x_j - xbar_j) / sd_j, stored or made from
// the caller's X on demand.
#ifndef BLOCKLASSO_PATH_SCALE_H
#define BLOCKLASSO_PATH_SCALE_H

#include <cstdint>

#include "path/path.h"
#include "threads/threads.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

constexpr int kSide = 4;  // columns (or rows) whose sums run side by side

// Working-scale value of entry x of column j (wk.sd[j] = 0: a zero column).
inline double zval(const Block& blk, const Work& wk, int j, double x) {
  const double sd = wk.sd[j];
  if (sd == 0.0) return 0.0;
  return blk.standardize ? (x - wk.xbar[j]) / sd : x - wk.xbar[j];
}

// Stored working column j (pp.Z not null).
inline const double* zcol(const Prepared& pp, int n, int j) {
  return pp.Z + static_cast<std::int64_t>(j) * n;
}

// Writes working column j into dst (n values).
void working_column(const Block& blk, const Work& wk, int j, double* dst);

// Working column j: the stored one, or made in wk.zc.
const double* column(const Block& blk, Work& wk, const Prepared& pp, int j);

// xbar_j and sd_j of every column (sd_j = 0 for a column that becomes zero).
void column_scales(const Block& blk, Work& wk);

// Runs fn(lo, hi) over columns lo ... hi-1 of 0 ... q-1: on one thread
// fn(0, q); with wk.share threads, the columns cut at multiples of kSide
// (so that the columns that run side by side stay together) into ranges of
// about equal count, each range on its own thread. fn must write nothing
// but its own columns' values.
template <class Fn>
void over_columns(const Work& wk, int q, Fn fn) {
  const int units = (q + kSide - 1) / kSide;
  const int ranges = wk.share < units ? wk.share : units;
  if (ranges <= 1) {
    fn(0, q);
    return;
  }
  struct Job {
    Fn* fn;
    int q, units, ranges;
  } job{&fn, q, units, ranges};
  blthreads::run_ranges(
      ranges,
      [](void* ctx, int r) {
        const Job& j = *static_cast<const Job*>(ctx);
        const int u0 = static_cast<int>(static_cast<std::int64_t>(j.units) * r / j.ranges);
        const int u1 = static_cast<int>(static_cast<std::int64_t>(j.units) * (r + 1) / j.ranges);
        const int hi = u1 * kSide < j.q ? u1 * kSide : j.q;
        (*j.fn)(u0 * kSide, hi);
      },
      &job);
}

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_SCALE_H
