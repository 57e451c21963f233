// One block's outputs on the original scale (output.cpp).
#ifndef BLOCKLASSO_PATH_OUTPUT_H
#define BLOCKLASSO_PATH_OUTPUT_H

#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// Writes column l of the outputs from the working-scale b; false (and
// nothing written) when one of them is not finite.
bool write_out(const Block& blk, const Work& wk, const Prepared& pp, const Out& out, int l,
               const double* b, double gap, int sweeps);

// Column l: coefficients, intercept and gap NaN.
void write_nan(const Block& blk, const Out& out, int l, int sweeps);

// Columns 0 ... L-1 of a block without rows: everything 0.
void write_empty(const Block& blk, const Out& out, int L);

// Column l of a block without intercept whose coefficients stay as they
// are: intercept 0, gap NaN.
void write_gap_nan(const Out& out, int l);

// Column l of finite coefficients whose certificate (or intercept) left
// the range of double: the coefficients on the original scale, the
// intercept (when fitted) and the gap NaN.
void write_uncertified(const Block& blk, const Work& wk, const Out& out, int l, const double* b);

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_OUTPUT_H
