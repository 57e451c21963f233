// The working scale of one block (path.h): the column means and scales,
// and the working columns z_j = (x_j - xbar_j) / sd_j, stored or made from
// the caller's X on demand.
#ifndef BLOCKLASSO_PATH_SCALE_H
#define BLOCKLASSO_PATH_SCALE_H

#include <cstdint>

#include "path/path.h"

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

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_SCALE_H
