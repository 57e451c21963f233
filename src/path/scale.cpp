/*
 *  blocklasso: the working scale of one block of the lasso path
 *
 *  SYNOPSIS
 *
 *    #include "path/path.h"
 *    void prepare(const Block& blk, Work& wk, Prepared& pp, bool need_gram);
 *    void working_design(const Block& blk, Work& wk, const Prepared& pp,
 *                        double* Z, double* yw);
 *
 *  DESCRIPTION
 *
 *    prepare makes block blk's problem in the working scale (path.h): the
 *    response yw = y - ybar, the column means xbar_j (when an intercept is
 *    fitted, else 0) and scales sd_j = sqrt(mean((x_j - mean_j)^2)) (divisor
 *    n_k, when standardising, else 1), the working columns z_j = (x_j -
 *    xbar_j) / sd_j (stored for a residual-form block, made on demand for a
 *    Gram-form one), ||yw||^2, the block's cross products (the form's
 *    moments: G, c = Z'yw and ||z_j||^2, gram.cpp) and the rounding level
 *    of each column's correlation (correction.cpp). A column that is
 *    constant over the block (sd_j = 0 when standardising, all entries equal
 *    when only centring) becomes a zero column: its coefficient is 0.
 *
 *    working_design writes the working design (column-major, n x q) and
 *    response, for the classic rule, which fits them by X_main_block_packed.
 *
 *  NOTES
 *
 *    Each column's sums run over the rows in ascending order; kSide columns
 *    go side by side so that the sums do not wait on one another. The
 *    centred sum of squares is formed from the mean, never as
 *    sum x^2 - n mean^2, which cancels. It takes a second pass over a
 *    group's rows, which runs in the same loop as the first pass of the
 *    next group: the design comes from memory once.
 *
 *  REFERENCES
 *
 *    J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
 *    generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
 *    (2010) 1-22 (standardised columns; the intercept from the means).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstdint>

#include "path/correction.h"
#include "path/form_sparse.h"
#include "path/forms.h"
#include "path/path.h"
#include "path/scale.h"
#include "solver/solver.h"

namespace blpath {

namespace {

// dst_i = (x_i - mean) / sd, or x_i - mean, each entry on its own (one
// subtraction and one division, exactly rounded at any vector width: the
// portable and the AVX2 code give the same bits).
inline __attribute__((always_inline)) void scale_column_body(const double* __restrict__ x,
                                                             double* __restrict__ dst, int n,
                                                             double mean, double sd, bool divide) {
  if (divide)
    for (int i = 0; i < n; ++i) dst[i] = (x[i] - mean) / sd;
  else
    for (int i = 0; i < n; ++i) dst[i] = x[i] - mean;
}

void scale_column_portable(const double* x, double* dst, int n, double mean, double sd,
                           bool divide) {
  scale_column_body(x, dst, n, mean, sd, divide);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void scale_column_avx2(const double* x, double* dst, int n,
                                                       double mean, double sd, bool divide) {
  scale_column_body(x, dst, n, mean, sd, divide);
}
#endif

}  // namespace

void working_column(const Block& blk, const Work& wk, int j, double* dst) {
  if (is_sparse(blk)) {
    sparse_working_column(blk, wk, j, dst);
    return;
  }
  const double* x = blk.X + static_cast<std::int64_t>(j) * blk.n;
  const double sd = wk.sd[j];
  if (sd == 0.0) {  // a zero column (zval)
    for (int i = 0; i < blk.n; ++i) dst[i] = 0.0;
    return;
  }
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) {
    scale_column_avx2(x, dst, blk.n, wk.xbar[j], sd, blk.standardize);
    return;
  }
#endif
  scale_column_portable(x, dst, blk.n, wk.xbar[j], sd, blk.standardize);
}

const double* column(const Block& blk, Work& wk, const Prepared& pp, int j) {
  if (pp.Z) return zcol(pp, blk.n, j);
  working_column(blk, wk, j, wk.zc);
  return wk.zc;
}

namespace {

// The kSide columns of a group whose sums run side by side (the last
// group's missing columns repeat its first: their sums are dropped).
struct Side {
  const double* x[kSide];
  double sum[kSide], ss[kSide], mean[kSide];
  bool constant[kSide];
  int j0 = 0, w = 0;

  void start(const Block& blk, int j, int q) {
    j0 = j;
    w = q - j0 < kSide ? q - j0 : kSide;
    for (int c = 0; c < kSide; ++c) {
      x[c] = blk.X + static_cast<std::int64_t>(j0 + (c < w ? c : 0)) * blk.n;
      sum[c] = 0.0;
      ss[c] = 0.0;
      constant[c] = true;
    }
  }
  void means(int n) {
    for (int c = 0; c < kSide; ++c) mean[c] = sum[c] / n;
  }
  void finish(const Block& blk, Work& wk) const {
    const int n = blk.n;
    for (int c = 0; c < w; ++c) {
      const double xbar = blk.intercept ? mean[c] : 0.0;
      double sd = 1.0;
      if (blk.standardize) sd = constant[c] ? 0.0 : std::sqrt(ss[c] / n);
      const bool zero = blk.standardize ? !(sd > 0) : (blk.intercept && constant[c]);
      wk.xbar[j0 + c] = xbar;
      wk.sd[j0 + c] = zero ? 0.0 : sd;
    }
  }
};

// Row i's terms of the sums of s (its means not yet known).
inline __attribute__((always_inline)) void add_sums(Side& s, int i) {
#pragma GCC unroll 4
  for (int c = 0; c < kSide; ++c) {
    s.sum[c] += s.x[c][i];
    s.constant[c] = s.constant[c] & (s.x[c][i] == s.x[c][0]);
  }
}

// Row i's terms of the centred sums of squares of s (its means known).
inline __attribute__((always_inline)) void add_squares(Side& s, int i) {
#pragma GCC unroll 4
  for (int c = 0; c < kSide; ++c) {
    const double d = s.x[c][i] - s.mean[c];
    s.ss[c] += d * d;
  }
}

// column_scales over columns lo ... hi-1 (lo a multiple of kSide). The
// centred sums of squares of a group need its means, so they take a second
// pass over its rows; that pass runs together with the first pass of the
// next group, while the group's columns are still in the cache, so that
// the design streams from memory once and each row's sums of two groups
// advance side by side. Every sum is the same terms in ascending row order
// as when each group's passes ran on their own.
void column_scales_of(const Block& blk, Work& wk, int lo, int hi) {
  const int n = blk.n;
  Side side[2];
  Side* cur = &side[0];
  Side* next = &side[1];
  if (lo >= hi) return;
  cur->start(blk, lo, hi);
  for (int i = 0; i < n; ++i) add_sums(*cur, i);
  cur->means(n);
  for (int j0 = lo; j0 < hi; j0 += kSide) {
    const bool more = j0 + kSide < hi;
    if (more) next->start(blk, j0 + kSide, hi);
    if (blk.standardize && more) {
      for (int i = 0; i < n; ++i) {
        add_sums(*next, i);
        add_squares(*cur, i);
      }
    } else if (blk.standardize) {
      for (int i = 0; i < n; ++i) add_squares(*cur, i);
    } else if (more) {
      for (int i = 0; i < n; ++i) add_sums(*next, i);
    }
    cur->finish(blk, wk);
    if (more) {
      next->means(n);
      Side* t = cur;
      cur = next;
      next = t;
    }
  }
}

}  // namespace

void column_scales(const Block& blk, Work& wk) {
  over_columns(wk, blk.q, [&](int lo, int hi) { column_scales_of(blk, wk, lo, hi); });
}

namespace {

void reset(Prepared& pp) {
  pp.overflow = false;
  pp.u = 0;
  pp.uprev = -1;
  pp.hrows = 0;
  pp.alen = 0;
  pp.ybar = 0.0;
  pp.stats = false;
}

// The working response and columns: the caller's own when neither an
// intercept nor standardisation is asked for. Residual-form blocks sweep
// over the stored working columns; Gram-form blocks need them only for a
// rare certificate and make them then.
void working_scale(const Block& blk, Work& wk, Prepared& pp, bool gram_block) {
  const int n = blk.n, q = blk.q;
  if (!(blk.intercept || blk.standardize)) {
    pp.Z = is_sparse(blk) ? nullptr : blk.X;
    pp.yw = blk.y;
    for (int j = 0; j < q; ++j) {
      wk.xbar[j] = 0.0;
      wk.sd[j] = 1.0;
    }
    return;
  }
  const bool kept = blk.scales && blk.kept_given;
  if (blk.intercept && kept) {
    pp.ybar = blk.scales[2 * q];
  } else if (blk.intercept) {
    double ys = 0.0;
    for (int i = 0; i < n; ++i) ys += blk.y[i];
    pp.ybar = ys / n;
  }
  if (blk.scales && !kept) blk.scales[2 * q] = pp.ybar;
  for (int i = 0; i < n; ++i) wk.yw[i] = blk.y[i] - pp.ybar;
  pp.yw = wk.yw;
  if (kept) {
    for (int j = 0; j < q; ++j) {
      wk.xbar[j] = blk.scales[j];
      wk.sd[j] = blk.scales[q + j];
    }
    // A zero column's scale is kept as 0, every other's is positive: the
    // reciprocal sparse_column_scales makes.
    if (is_sparse(blk))
      for (int j = 0; j < q; ++j) wk.isd[j] = wk.sd[j] > 0 ? 1.0 / wk.sd[j] : 0.0;
  } else {
    if (is_sparse(blk))
      sparse_column_scales(blk, wk);
    else
      column_scales(blk, wk);
    if (blk.scales)
      for (int j = 0; j < q; ++j) {
        blk.scales[j] = wk.xbar[j];
        blk.scales[q + j] = wk.sd[j];
      }
  }
  pp.Z = nullptr;
  if (!gram_block && !is_sparse(blk)) {
    over_columns(wk, q, [&](int lo, int hi) {
      for (int j = lo; j < hi; ++j)
        working_column(blk, wk, j, wk.Z + static_cast<std::int64_t>(j) * n);
    });
    pp.Z = wk.Z;
  }
}

// False when a mean, scale or sum of squares of the block is not finite: a
// column of 1e155 has ||z_j||^2 = inf; one entry of 1e200 under
// standardisation has sd_j = inf, and its column would become a zero
// column. Such a block's problem is not the caller's: it overflowed.
bool sums_finite(const Block& blk, const Work& wk, const Prepared& pp) {
  bool finite = std::isfinite(pp.ybar) && std::isfinite(pp.yy);
  for (int j = 0; j < blk.q; ++j)
    finite = finite && std::isfinite(wk.xbar[j]) && std::isfinite(wk.sd[j]) &&
             std::isfinite(wk.nrm[j]) && std::isfinite(wk.c[j]);
  return finite;
}

}  // namespace

void prepare(const Block& blk, Work& wk, Prepared& pp, bool need_gram) {
  reset(pp);
  // A sparse block's form is chosen by its stored entries (form_sparse.h).
  const bool gram_block =
      wk.G != nullptr && (is_sparse(blk) ? sparse_gram(blk) : use_gram(blk.n, blk.q));
  wk.shift = 0.0;
  wk.rsum = 0.0;
  pp.gram = need_gram && gram_block;
  working_scale(blk, wk, pp, gram_block);
  // ||yw||^2, kept with the scales (working_scale) for a later pass.
  double yy = 0.0;
  if (blk.scales && blk.kept_given) {
    yy = blk.scales[2 * blk.q + 1];
  } else {
    for (int i = 0; i < blk.n; ++i) yy += pp.yw[i] * pp.yw[i];
    if (blk.scales) blk.scales[2 * blk.q + 1] = yy;
  }
  pp.yy = yy;
  pp.normy = std::sqrt(yy);
  if (is_sparse(blk) && blk.moments && !pp.gram) {
    // A residual-form block's S_j, ||z_j||^2 and z_j'yw, kept by an earlier
    // call of the same path (blocklasso.h: the request's sums) or kept here
    // for the calls after this one.
    const int q = blk.q;
    if (blk.kept_given) {
      for (int j = 0; j < q; ++j) {
        wk.g[j] = blk.moments[j];
        wk.nrm[j] = blk.moments[q + j];
        wk.c[j] = blk.moments[2 * q + j];
        wk.inrm[j] = wk.nrm[j] > 0 ? 1.0 / wk.nrm[j] : 0.0;
      }
    } else {
      sparse_moments(blk, wk, pp, false);
      for (int j = 0; j < q; ++j) {
        blk.moments[j] = wk.g[j];
        blk.moments[q + j] = wk.nrm[j];
        blk.moments[2 * q + j] = wk.c[j];
      }
    }
  } else if (is_sparse(blk)) {
    sparse_moments(blk, wk, pp, pp.gram);
  } else if (pp.gram) {
    const int q = blk.q;
    const std::int64_t qq = static_cast<std::int64_t>(q) * q;
    if (blk.moments && blk.kept_given) {
      for (std::int64_t v = 0; v < qq; ++v) wk.G[v] = blk.moments[v];
      for (int j = 0; j < q; ++j) {
        wk.nrm[j] = blk.moments[qq + j];
        wk.c[j] = blk.moments[qq + q + j];
      }
    } else {
      GramForm::moments(blk, wk, pp);
      if (blk.moments) {
        for (std::int64_t v = 0; v < qq; ++v) blk.moments[v] = wk.G[v];
        for (int j = 0; j < q; ++j) {
          blk.moments[qq + j] = wk.nrm[j];
          blk.moments[qq + q + j] = wk.c[j];
        }
      }
    }
  } else {
    ResidualForm::moments(blk, wk, pp);
  }
  rounding_thresholds(blk, wk, pp);
  pp.overflow = !sums_finite(blk, wk, pp);
}

void working_design(const Block& blk, Work& wk, const Prepared& pp, double* Z, double* yw) {
  const int n = blk.n;
  for (int i = 0; i < n; ++i) yw[i] = pp.yw[i];
  for (int j = 0; j < blk.q; ++j) {
    double* dst = Z + static_cast<std::int64_t>(j) * n;
    const double* z = column(blk, wk, pp, j);
    for (int i = 0; i < n; ++i) dst[i] = z[i];
  }
}

}  // namespace blpath
