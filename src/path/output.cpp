/*
 *  blocklasso: one block's path outputs on the original scale
 *
 *  SYNOPSIS
 *
 *    #include "path/output.h"
 *    bool write_out(const Block&, const Work&, const Prepared&, const Out&, int l,
 *                   const double* b, double gap, int sweeps);
 *    void write_nan(const Block&, const Out&, int l, int sweeps);
 *    void write_empty(const Block&, const Out&, int L);
 *    void write_gap_nan(const Out&, int l);
 *    void write_uncertified(const Block&, const Work&, const Out&, int l, const double* b);
 *
 *  DESCRIPTION
 *
 *    The working-scale coefficient b_j maps back to beta_j = b_j / sd_j
 *    when standardising (0 for a column that became zero) and beta_j = b_j
 *    otherwise; the intercept is a_k = ybar - sum_j xbar_j beta_j, the sum
 *    in ascending j (0 without an intercept). Column l of the outputs is
 *    beta[l * p + j], a0[l * bigK], gap[l * bigK], sweeps[l * bigK] from the
 *    block's own pointers (Out, path.h).
 *
 *    write_out writes nothing when a coefficient, the intercept or the gap
 *    is not finite: the caller then writes NaN (the fit overflowed).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstdint>

#include "path/output.h"
#include "path/path.h"

namespace blpath {
namespace {

inline double original_scale(const Block& blk, const Work& wk, const double* b, int j) {
  double v = b[j];
  if (blk.standardize) v = wk.sd[j] > 0 ? b[j] / wk.sd[j] : 0.0;
  if (wk.nrm[j] == 0.0) v = 0.0;
  return v;
}

}  // namespace

bool write_out(const Block& blk, const Work& wk, const Prepared& pp, const Out& out, int l,
               const double* b, double gap, int sweeps) {
  double a = pp.ybar;
  bool finite = std::isfinite(gap);
  for (int j = 0; j < blk.q; ++j) {
    const double v = original_scale(blk, wk, b, j);
    finite = finite && std::isfinite(v);
    if (blk.intercept) a -= wk.xbar[j] * v;
  }
  if (!finite || !std::isfinite(a)) return false;
  double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
  double a0 = pp.ybar;
  for (int j = 0; j < blk.q; ++j) {
    const double v = original_scale(blk, wk, b, j);
    beta[j] = v;
    if (blk.intercept) a0 -= wk.xbar[j] * v;
  }
  out.a0[static_cast<std::int64_t>(l) * out.bigK] = blk.intercept ? a0 : 0.0;
  out.gap[static_cast<std::int64_t>(l) * out.bigK] = gap;
  out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = sweeps;
  // The certificate of b has just formed ||yw - Z b||^2, which is the
  // residual sum of squares of (a0, beta) on the caller's rows: the Gram
  // form's expansion yw'yw - c'b - b'(Z'r) only where it is at least 1e-4
  // yw'yw (yw'yw the null deviance), else the residual row by row
  // (certificate.cpp: kCancel), so the expansion's cancellation never
  // costs dev more than about four of its digits.
  if (out.dev) out.dev[static_cast<std::int64_t>(l) * out.bigK] = pp.rr;
  return true;
}

void write_nan(const Block& blk, const Out& out, int l, int sweeps) {
  double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
  for (int j = 0; j < blk.q; ++j) beta[j] = NAN;
  out.a0[static_cast<std::int64_t>(l) * out.bigK] = NAN;
  out.gap[static_cast<std::int64_t>(l) * out.bigK] = NAN;
  out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = sweeps;
  if (out.dev) out.dev[static_cast<std::int64_t>(l) * out.bigK] = NAN;
}

void write_empty(const Block& blk, const Out& out, int L) {
  for (int l = 0; l < L; ++l) {
    double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
    for (int j = 0; j < blk.q; ++j) beta[j] = 0.0;
    out.a0[static_cast<std::int64_t>(l) * out.bigK] = 0.0;
    out.gap[static_cast<std::int64_t>(l) * out.bigK] = 0.0;
    out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = 0;
    if (out.dev) out.dev[static_cast<std::int64_t>(l) * out.bigK] = 0.0;
  }
}

void write_gap_nan(const Out& out, int l) {
  out.a0[static_cast<std::int64_t>(l) * out.bigK] = 0.0;
  out.gap[static_cast<std::int64_t>(l) * out.bigK] = NAN;
  out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = 0;
  if (out.dev) out.dev[static_cast<std::int64_t>(l) * out.bigK] = NAN;
}

void write_uncertified(const Block& blk, const Work& wk, const Out& out, int l, const double* b) {
  double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
  for (int j = 0; j < blk.q; ++j) beta[j] = original_scale(blk, wk, b, j);
  out.a0[static_cast<std::int64_t>(l) * out.bigK] = blk.intercept ? NAN : 0.0;
  out.gap[static_cast<std::int64_t>(l) * out.bigK] = NAN;
  out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = 0;
  if (out.dev) out.dev[static_cast<std::int64_t>(l) * out.bigK] = NAN;
}

}  // namespace blpath
