/*
 *  blocklasso: blocks given as compressed columns
 *
 *  SYNOPSIS
 *
 *    #include "path/form_sparse.h"
 *    void sparse_column_scales(const Block& blk, Work& wk);
 *    void sparse_working_column(const Block& blk, const Work& wk, int j, double* dst);
 *    void sparse_moments(const Block& blk, Work& wk, const Prepared& pp, bool gram);
 *    void sparse_residual(const Block& blk, Work& wk, const Prepared& pp);
 *    void sparse_cross(const Block& blk, Work& wk, const Prepared& pp);
 *    int sparse_pattern_solve(const Block& blk, Work& wk, Prepared& pp, double tol,
 *                             double* Pb);
 *    double sparse_pattern_objective(const Block& blk, Work& wk, Prepared& pp, int m,
 *                                    const double* v);
 *    void sparse_extrapolate(const Block& blk, Work& wk, Prepared& pp);
 *
 *  DESCRIPTION
 *
 *    With S_j = sum of column j's stored entries and nz_j their count, the
 *    mean is m_j = S_j / n and the sum of squares about it
 *
 *      ss_j = sum over stored (x_ij - m_j)^2 + (n - nz_j) m_j^2,
 *
 *    the form that does not cancel when |m_j| is large against the spread
 *    (sum x^2 - n m^2 would). With a_j the centring (m_j with an intercept,
 *    else 0) and s_j the scale (sd_j when standardising, else 1), the
 *    working sums are
 *
 *      z_j'z_k = (sum_common x_ij x_ik - a_j S_k - a_k S_j + n a_j a_k) / (s_j s_k)
 *      z_j'z_j = (ss_j with a_j in place of m_j) / s_j^2
 *      z_j'yw  = (sum_stored x_ij yw_i - a_j sum_i yw_i) / s_j
 *
 *    sum_common running over the rows where both columns store an entry,
 *    in ascending order: the block is transposed once (rows of column
 *    indices and values) and each row adds the products of its pairs into
 *    the upper triangle of G, so that the work is sum_i nz(row i)^2 / 2.
 *
 *    Without centring and scaling every sum is the dense block's own sum
 *    without its zero terms, in the same order: the fit of a tall block
 *    (at least q rows) in Gram form is the dense fit bit for bit. With
 *    centring the folded sums round otherwise than the dense sums over
 *    centred values, and the two fits agree to the target, not bit for
 *    bit.
 *
 *    The residual form (sparse_residual, the sweep in descent.cpp) keeps
 *    r with the centring of its moves as one shift on every row; the
 *    correction's Z'z_u makes one working column v in Work::zc and reads
 *    the other's entries,
 *
 *      z_t'v = (sum_stored x_it v_i - a_t sum_i v_i) / s_t,
 *
 *    where sum_i v_i is 0 up to rounding with an intercept: no cancellation. The off-
 *    diagonal centring cancels where columns are dense with means large
 *    against their spread (a relative error of about eps n |a_j a_k| /
 *    |z_j'z_k|): such blocks are better given dense.
 *
 *    The residual form's exact step (sparse_pattern_solve) minimises the
 *    quadratic of the sign pattern by conjugate gradients from b_A: with
 *    A in ascending column order, res = Z_A'r - t_A sign(b_A) and p = res,
 *    each iteration forms w = Z_A p over the stored entries (the centring
 *    as one shift, as in the sweeps), alpha = res'res / w'w, x += alpha p,
 *    res -= alpha Z_A'w, p = res + beta p. Each sum runs in a fixed order
 *    (columns ascending, entries ascending), and when it stops depends on
 *    the block's own numbers: the same bits on every thread and process
 *    count. It needs no G_AA, no factor and nothing of |A|^2: an iteration
 *    costs two passes over the active columns' entries and three over the
 *    rows.
 *
 *  REFERENCES
 *
 *    J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
 *    generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
 *    (2010) 1-22 (section 2.2: sparse columns, centring kept apart).
 *    Q. Bertrand and M. Massias, Anderson acceleration of coordinate
 *    descent, Proc. AISTATS 2021, PMLR 130 (sparse_extrapolate).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstdint>
#include <cstring>

#include "hvutil.h"
#include "path/form_sparse.h"
#include "path/path.h"
#include "path/scale.h"

namespace blpath {

void sparse_column_scales(const Block& blk, Work& wk) {
  const int n = blk.n;
  for (int j = 0; j < blk.q; ++j) {
    const int p0 = blk.sp_ptr[j], p1 = blk.sp_ptr[j + 1], nz = p1 - p0;
    const double* x = blk.sp_val;
    // The value every row would share: with any row unstored it is 0.
    const double v0 = nz == n && nz > 0 ? x[p0] : 0.0;
    double sum = 0.0;
    bool constant = true;
    for (int v = p0; v < p1; ++v) {
      sum += x[v];
      constant = constant && x[v] == v0;
    }
    const double mean = sum / n;
    double ss = 0.0;
    if (blk.standardize) {
      for (int v = p0; v < p1; ++v) {
        const double d = x[v] - mean;
        ss += d * d;
      }
      ss += static_cast<double>(n - nz) * (mean * mean);
    }
    const double xbar = blk.intercept ? mean : 0.0;
    double sd = 1.0;
    if (blk.standardize) sd = constant ? 0.0 : std::sqrt(ss / n);
    const bool zero = blk.standardize ? !(sd > 0) : (blk.intercept && constant);
    wk.xbar[j] = xbar;
    wk.sd[j] = zero ? 0.0 : sd;
    // For sparse_moments, which follows: S_j, and the sum of squares about
    // the mean when standardising.
    wk.g[j] = sum;
    wk.nrm[j] = ss;
    wk.isd[j] = zero ? 0.0 : 1.0 / sd;
  }
}

void sparse_working_column(const Block& blk, const Work& wk, int j, double* dst) {
  const double base = zval(blk, wk, j, 0.0);
  for (int i = 0; i < blk.n; ++i) dst[i] = base;
  for (int v = blk.sp_ptr[j]; v < blk.sp_ptr[j + 1]; ++v)
    dst[blk.sp_row[v]] = zval(blk, wk, j, blk.sp_val[v]);
}

namespace {

// The block by rows into wk.sp_rows / sp_cols / sp_vals: row i's entries
// are sp_rows[i] .. sp_rows[i+1] - 1, in ascending column order.
void transpose(const Block& blk, Work& wk) {
  const int n = blk.n, q = blk.q;
  int* rp = wk.sp_rows;
  for (int i = 0; i <= n + 1; ++i) rp[i] = 0;
  const int nz = blk.sp_ptr[q];
  for (int v = 0; v < nz; ++v) ++rp[blk.sp_row[v] + 2];
  for (int i = 2; i <= n + 1; ++i) rp[i] += rp[i - 1];
  // rp[i + 1] is now where row i starts; placing an entry advances it, so
  // that it ends where row i ends, which is where row i + 1 starts.
  for (int j = 0; j < q; ++j)
    for (int v = blk.sp_ptr[j]; v < blk.sp_ptr[j + 1]; ++v) {
      const int at = rp[blk.sp_row[v] + 1]++;
      wk.sp_cols[at] = j;
      wk.sp_vals[at] = blk.sp_val[v];
    }
}

// G's upper triangle of the raw sums over common rows.
void raw_gram(const Block& blk, Work& wk) {
  const int n = blk.n, q = blk.q;
  double* G = wk.G;
  for (std::int64_t v = 0; v < static_cast<std::int64_t>(q) * q; ++v) G[v] = 0.0;
  transpose(blk, wk);
  const int* rp = wk.sp_rows;
  for (int i = 0; i < n; ++i)
    for (int a = rp[i]; a < rp[i + 1]; ++a) {
      const double xa = wk.sp_vals[a];
      double* Gj = G + static_cast<std::int64_t>(wk.sp_cols[a]) * q;
      for (int b = a; b < rp[i + 1]; ++b) Gj[wk.sp_cols[b]] += xa * wk.sp_vals[b];
    }
}

}  // namespace

void sparse_moments(const Block& blk, Work& wk, const Prepared& pp, bool gram) {
  const int n = blk.n, q = blk.q;
  const bool centred = blk.intercept, scaled = blk.standardize;
  const double* x = blk.sp_val;
  const int* row = blk.sp_row;
  double sy = 0.0;
  if (centred)
    for (int i = 0; i < n; ++i) sy += pp.yw[i];
  // Per column: S_j in wk.g (the residual form reads it there; made by
  // sparse_column_scales), the centred sum of squares in wk.nrm (made there
  // too when centring and standardising: the same sum about the same
  // mean), the sum against yw in wk.c (each scaled at the end).
  for (int j = 0; j < q; ++j) {
    const int p0 = blk.sp_ptr[j], p1 = blk.sp_ptr[j + 1];
    const double a = wk.xbar[j];
    const double s = wk.g[j];
    double ss = 0.0, cy = 0.0;
    for (int v = p0; v < p1; ++v) cy += x[v] * pp.yw[row[v]];
    if (centred && scaled) {
      ss = wk.nrm[j];
      cy -= a * sy;
    } else if (centred) {
      for (int v = p0; v < p1; ++v) {
        const double d = x[v] - a;
        ss += d * d;
      }
      ss += static_cast<double>(n - (p1 - p0)) * (a * a);
      cy -= a * sy;
    } else {
      for (int v = p0; v < p1; ++v) ss += x[v] * x[v];
    }
    wk.g[j] = s;
    wk.nrm[j] = ss;
    wk.c[j] = cy;
  }
  if (gram) raw_gram(blk, wk);
  for (int j = 0; j < q; ++j) {
    const double sdj = wk.sd[j];
    const bool zero = sdj == 0.0;
    if (zero) {
      wk.nrm[j] = 0.0;
      wk.c[j] = 0.0;
    } else if (scaled) {
      wk.nrm[j] = wk.nrm[j] / (sdj * sdj);
      wk.c[j] = wk.c[j] / sdj;
    }
    wk.inrm[j] = wk.nrm[j] > 0 ? 1.0 / wk.nrm[j] : 0.0;
    if (!gram) continue;
    double* Gj = wk.G + static_cast<std::int64_t>(j) * q;
    // Without centring the raw diagonal is nrm already (the same sums); the
    // centred one is the sum about the mean above.
    Gj[j] = wk.nrm[j];
    for (int k = j + 1; k < q; ++k) {
      const double sdk = wk.sd[k];
      if (zero || sdk == 0.0) {
        Gj[k] = 0.0;
        continue;
      }
      double v = Gj[k];
      if (centred) {
        const double aj = wk.xbar[j], ak = wk.xbar[k];
        v = v - aj * wk.g[k] - ak * wk.g[j] + n * (aj * ak);
      }
      if (scaled) v = v / (sdj * sdk);
      Gj[k] = v;
    }
  }
  if (gram)
    for (int j = 0; j < q; ++j)
      for (int k = j + 1; k < q; ++k)
        wk.G[static_cast<std::int64_t>(k) * q + j] = wk.G[static_cast<std::int64_t>(j) * q + k];
}

void sparse_correlations(const Block& blk, Work& wk, double sr) {
  const double* r = wk.r;
  // A Gram-form block keeps the ascending sums, those of the dense block
  // without their zero terms.
  const bool gram = sparse_gram(blk);
  for (int j = 0; j < blk.q; ++j) {
    double acc = 0.0;
    if (wk.nrm[j] > 0) {
      if (gram)
        for (int v = blk.sp_ptr[j]; v < blk.sp_ptr[j + 1]; ++v) acc += blk.sp_val[v] * r[blk.sp_row[v]];
      else
        acc = sparse_dot(blk.sp_val, blk.sp_row, r, blk.sp_ptr[j], blk.sp_ptr[j + 1]);
      if (blk.intercept) acc -= wk.xbar[j] * sr;
      if (blk.standardize) acc /= wk.sd[j];
    }
    wk.gf[j] = acc;
  }
}

namespace {

// z_t'v for a made working column v with sum sv: zero for a zero column.
inline double column_product(const Block& blk, const Work& wk, int t, const double* v,
                             double sv) {
  if (wk.sd[t] == 0.0) return 0.0;
  double acc = sparse_dot(blk.sp_val, blk.sp_row, v, blk.sp_ptr[t], blk.sp_ptr[t + 1]);
  if (blk.intercept) acc -= wk.xbar[t] * sv;
  if (blk.standardize) acc /= wk.sd[t];
  return acc;
}

// Working column j into wk.zc; returns its sum over the rows (0 without
// an intercept, where it is not read).
double made_column(const Block& blk, Work& wk, int j) {
  sparse_working_column(blk, wk, j, wk.zc);
  double s = 0.0;
  if (blk.intercept)
    for (int i = 0; i < blk.n; ++i) s += wk.zc[i];
  return s;
}

}  // namespace

// r = yw - sum_j b_j z_j, the non-zero b_j in ascending j: the stored rows
// take -b_j x_ij / s_j, every row +b_j a_j / s_j, added at the end.
void sparse_residual(const Block& blk, Work& wk, const Prepared& pp) {
  const int n = blk.n;
  double* r = wk.r;
  for (int i = 0; i < n; ++i) r[i] = pp.yw[i];
  double shift = 0.0;
  for (int j = 0; j < blk.q; ++j) {
    if (wk.b[j] == 0.0 || wk.sd[j] == 0.0) continue;
    const double e = blk.standardize ? wk.b[j] / wk.sd[j] : wk.b[j];
    sparse_axpy(blk.sp_val, blk.sp_row, e, r, blk.sp_ptr[j], blk.sp_ptr[j + 1]);
    if (blk.intercept) shift += e * wk.xbar[j];
  }
  double sum = 0.0;
  if (blk.intercept)
    for (int i = 0; i < n; ++i) {
      r[i] += shift;
      sum += r[i];
    }
  wk.shift = 0.0;
  wk.rsum = sum;
}

void sparse_cross(const Block& blk, Work& wk, const Prepared& pp) {
  const int q = blk.q;
  for (int s = 0; s < pp.u; ++s) {
    const double sv = made_column(blk, wk, wk.U[s]);
    double* col = wk.GU + static_cast<std::int64_t>(s) * q;
    for (int k = 0; k < q; ++k) col[k] = column_product(blk, wk, k, wk.zc, sv);
  }
}

namespace {

// Iterations of one pattern solve at most; a solve stops earlier once an
// iteration lowered P by at most kSolveShare times the sweeps' tolerance
// and the pattern's gradient fell to sqrt(kSolveRel) times its start. The
// sweeps before a step leave b near the pattern's minimum along the
// well-conditioned directions: what remains lies along the ill-conditioned
// ones, where one iteration's fall says little about what is left, hence
// the test on the gradient as well. (Measured on 10 and 20 blocks of
// 1000 x 500 at 1%: a fall to 1e-4 took 1.6 times the steps and 1.05 to
// 1.3 times the time, 1e-10 or 1e-12 1.04 to 1.1 times the time.)
constexpr int kSolveMost = 200;
// The solve is tried only on an active set of at least kSolveFrom n_k
// columns. Coordinate descent converges at a rate set by the condition of
// Z_A'Z_A, conjugate gradients at one set by its square root, and on
// random columns that condition grows with |A| / n_k (about ((1 + sqrt(f))
// / (1 - sqrt(f)))^2 at f = |A| / n_k): at 0.15 (2,000 columns of 10,000
// rows at 0.5%) the sweeps needed less work than the solves that replaced
// them (1,633 iterations for 926 sweeps), at 0.4 to 0.5 (500 columns of
// 1,000 rows at 1%) the solves saved 1.4 sweeps per iteration. With the
// sweeps extrapolated (sparse_extrapolate) they no longer did, up to an
// active set of 0.86 n_k: on 1,000 blocks of 1,000 x 500 at 1% the fit
// took 24.8 s without solves against 27.2 s with them from n_k / 4, on 20
// of 500 x 1,000 at 2% 0.66 s against 0.88 s, on 20 of 1,000 x 750 at 2%
// in triples of correlated columns 3.56 s against 6.78 s. So the solve is
// tried only where the active set is as large as the rows, where
// coordinate descent's system is singular or nearly so.
constexpr double kSolveFrom = 1.0;
constexpr double kSolveShare = 0.1;
constexpr double kSolveRel = 1e-8;

// w = Z_A v over act[0 .. m-1] (n values; inv: 1 / s_j of act[s] when
// standardising): the stored rows take v_s x_ij / s_j, every row -v_s a_j /
// s_j, added at the end. Returns the sum of w (0 without an intercept,
// where it is not read) and w'w in *ww.
double apply_columns(const Block& blk, const Work& wk, const int* act, int m, const double* inv,
                     const double* v, double* w, double* ww) {
  const int n = blk.n;
  for (int i = 0; i < n; ++i) w[i] = 0.0;
  double shift = 0.0;
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    if (v[s] == 0.0) continue;
    const double e = blk.standardize ? v[s] * inv[s] : v[s];
    for (int e0 = blk.sp_ptr[j]; e0 < blk.sp_ptr[j + 1]; ++e0) w[blk.sp_row[e0]] += e * blk.sp_val[e0];
    if (blk.intercept) shift += e * wk.xbar[j];
  }
  double sum = 0.0, sq = 0.0;
  if (blk.intercept) {
    for (int i = 0; i < n; ++i) {
      const double wi = w[i] - shift;
      w[i] = wi;
      sum += wi;
      sq += wi * wi;
    }
  } else {
    for (int i = 0; i < n; ++i) sq += w[i] * w[i];
  }
  *ww = sq;
  return sum;
}

}  // namespace

int sparse_pattern_solve(const Block& blk, Work& wk, Prepared& pp, double tol, double* Pb) {
  int* act = wk.act;
  const double* b = wk.b;
  int m = 0;
  std::int64_t entries = 0;
  for (int j = 0; j < blk.q; ++j)
    if (wk.nrm[j] > 0 && (b[j] != 0.0 || wk.inU[j])) {
      act[m++] = j;
      entries += blk.sp_ptr[j + 1] - blk.sp_ptr[j];
    }
  if (m == 0 || 3 * static_cast<std::int64_t>(m) > static_cast<std::int64_t>(wk.umax) * wk.umax)
    return 0;
  const int n = blk.n;
  if (m < kSolveFrom * n) return 0;
  double* p = wk.GA;
  double* res = p + m;
  double* inv = res + m;
  double* x = wk.xa;
  double* w = wk.zc;
  sparse_residual(blk, wk, pp);
  double rr = 0.0, pen = 0.0, rho = 0.0;
  for (int i = 0; i < n; ++i) rr += wk.r[i] * wk.r[i];
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    x[s] = b[j];
    double v = column_product(blk, wk, j, wk.r, wk.rsum);
    if (b[j] > 0) v -= wk.t[j];
    if (b[j] < 0) v += wk.t[j];
    if (b[j] != 0.0) pen += wk.t[j] * std::fabs(b[j]);
    res[s] = v;
    p[s] = v;
    rho += v * v;
    inv[s] = blk.standardize ? 1.0 / wk.sd[j] : 1.0;
  }
  *Pb = 0.5 * rr + pen;
  const double rho0 = rho;
  const double per_iteration = 2.0 * entries + 3.0 * n + 5.0 * m;
  pp.step_work += entries + 2.0 * n + per_iteration;
  for (int it = 0; it < kSolveMost && rho > 0; ++it) {
    double pap = 0.0;
    const double sw = apply_columns(blk, wk, act, m, inv, p, w, &pap);
    pp.step_work += per_iteration;
    if (!(pap > 0)) break;
    const double alpha = rho / pap;
    double next = 0.0;
    for (int s = 0; s < m; ++s) {
      const int j = act[s];
      double acc = sparse_dot(blk.sp_val, blk.sp_row, w, blk.sp_ptr[j], blk.sp_ptr[j + 1]);
      if (blk.intercept) acc -= wk.xbar[j] * sw;
      if (blk.standardize) acc *= inv[s];
      x[s] += alpha * p[s];
      res[s] -= alpha * acc;
      next += res[s] * res[s];
    }
    // P on the pattern fell by alpha rho / 2 in this iteration.
    if (!(0.5 * alpha * rho > kSolveShare * tol) && next <= kSolveRel * rho0) break;
    const double beta = next / rho;
    rho = next;
    for (int s = 0; s < m; ++s) p[s] = res[s] + beta * p[s];
  }
  for (int s = 0; s < m; ++s)
    if (!std::isfinite(x[s])) return 0;
  return m;
}

double sparse_pattern_objective(const Block& blk, Work& wk, Prepared& pp, int m,
                                const double* v) {
  const int n = blk.n;
  const int* act = wk.act;
  double* rv = wk.zc;
  for (int i = 0; i < n; ++i) rv[i] = wk.r[i];
  double shift = 0.0, pen = 0.0;
  std::int64_t entries = 0;
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    if (v[s] != 0.0) pen += wk.t[j] * std::fabs(v[s]);
    const double d = v[s] - wk.b[j];
    if (d == 0.0) continue;
    const double e = blk.standardize ? d / wk.sd[j] : d;
    for (int e0 = blk.sp_ptr[j]; e0 < blk.sp_ptr[j + 1]; ++e0) rv[blk.sp_row[e0]] -= e * blk.sp_val[e0];
    entries += blk.sp_ptr[j + 1] - blk.sp_ptr[j];
    if (blk.intercept) shift += e * wk.xbar[j];
  }
  double rr = 0.0;
  for (int i = 0; i < n; ++i) {
    const double ri = rv[i] + shift;
    rr += ri * ri;
  }
  pp.step_work += entries + 2.0 * n;
  return 0.5 * rr + pen;
}

void sparse_extrapolate(const Block& blk, Work& wk, Prepared& pp) {
  if (blk.alpha != 1.0) return;
  constexpr int K = kExtrapolate;
  const int q = blk.q, n = blk.n;
  double* b = wk.b;
  double* hist = wk.sp_hist;
  int kept = wk.sp_kept;
  // b's support against the last row kept: the sweeps in between (one, as
  // this follows every sweep) say whether it changed.
  if (kept > 0 && wk.sp_flipped) kept = 0;
  wk.sp_flipped = false;
  {
    double* row = hist + static_cast<std::int64_t>(kept) * q;
    for (int j = 0; j < q; ++j) row[j] = b[j];
  }
  ++kept;
  wk.sp_kept = kept;
  if (kept < K + 1) return;
  // M = U'U over the support (the same in every row of the history), in
  // ascending j: each of its 15 entries its own running sum, held in a
  // local of its own so that the sums stay in registers (as an array they
  // went through the stack, each add waiting on a store and a load).
  static_assert(K == 5, "the sums of U'U below are written out for five differences");
  double M[K][K];
  for (int a = 0; a < K; ++a)
    for (int c = 0; c < K; ++c) M[a][c] = 0.0;
  {
    const double* h0 = hist;
    const double* h1 = hist + q;
    const double* h2 = hist + 2 * static_cast<std::int64_t>(q);
    const double* h3 = hist + 3 * static_cast<std::int64_t>(q);
    const double* h4 = hist + 4 * static_cast<std::int64_t>(q);
    const double* h5 = hist + 5 * static_cast<std::int64_t>(q);
    double m00 = 0.0, m01 = 0.0, m02 = 0.0, m03 = 0.0, m04 = 0.0;
    double m11 = 0.0, m12 = 0.0, m13 = 0.0, m14 = 0.0;
    double m22 = 0.0, m23 = 0.0, m24 = 0.0;
    double m33 = 0.0, m34 = 0.0, m44 = 0.0;
    for (int j = 0; j < q; ++j) {
      if (b[j] == 0.0) continue;
      const double u0 = h1[j] - h0[j], u1 = h2[j] - h1[j], u2 = h3[j] - h2[j];
      const double u3 = h4[j] - h3[j], u4 = h5[j] - h4[j];
      m00 += u0 * u0;
      m01 += u0 * u1;
      m02 += u0 * u2;
      m03 += u0 * u3;
      m04 += u0 * u4;
      m11 += u1 * u1;
      m12 += u1 * u2;
      m13 += u1 * u3;
      m14 += u1 * u4;
      m22 += u2 * u2;
      m23 += u2 * u3;
      m24 += u2 * u4;
      m33 += u3 * u3;
      m34 += u3 * u4;
      m44 += u4 * u4;
    }
    M[0][0] = m00, M[0][1] = m01, M[0][2] = m02, M[0][3] = m03, M[0][4] = m04;
    M[1][1] = m11, M[1][2] = m12, M[1][3] = m13, M[1][4] = m14;
    M[2][2] = m22, M[2][3] = m23, M[2][4] = m24;
    M[3][3] = m33, M[3][4] = m34, M[4][4] = m44;
  }
  pp.sweep_work += (K * (K + 1) / 2.0 + K) * q;
  // M z = 1 by Cholesky (M's upper triangle; L' in place), a relative
  // ridge for differences that have become nearly dependent; c = z / sum z.
  double tr = 0.0;
  for (int a = 0; a < K; ++a) tr += M[a][a];
  bool ok = tr > 0;
  const double ridge = 1e-10 * tr;
  for (int a = 0; a < K && ok; ++a) {
    double d = M[a][a] + ridge;
    for (int k = 0; k < a; ++k) d -= M[k][a] * M[k][a];
    if (!(d > 0)) {
      ok = false;
      break;
    }
    d = std::sqrt(d);
    M[a][a] = d;
    for (int c = a + 1; c < K; ++c) {
      double v = M[a][c];
      for (int k = 0; k < a; ++k) v -= M[k][a] * M[k][c];
      M[a][c] = v / d;
    }
  }
  double z[K];
  double zsum = 0.0;
  if (ok) {
    for (int a = 0; a < K; ++a) {  // L y = 1, L = M' (lower)
      double v = 1.0;
      for (int k = 0; k < a; ++k) v -= M[k][a] * z[k];
      z[a] = v / M[a][a];
    }
    for (int a = K - 1; a >= 0; --a) {  // L' z = y
      double v = z[a];
      for (int k = a + 1; k < K; ++k) v -= M[a][k] * z[k];
      z[a] = v / M[a][a];
    }
    for (int a = 0; a < K; ++a) zsum += z[a];
    ok = std::isfinite(zsum) && zsum != 0.0;
  }
  // The history starts over from b (or from the extrapolated b, below).
  const double* x = hist + static_cast<std::int64_t>(K) * q;  // b itself
  if (!ok) {
    for (int j = 0; j < q; ++j) hist[j] = x[j];
    wk.sp_kept = 1;
    return;
  }
  double c[K];
  for (int a = 0; a < K; ++a) c[a] = z[a] / zsum;
  // The trial v = sum_a c_a x_{a+1} into hist's first row (x_0 is no
  // longer needed), its residual from wk.r (+ shift) over the changed
  // columns' entries, and P at both.
  const bool centred = blk.intercept, scaled = blk.standardize;
  double* v = hist;
  double* rv = wk.sp_trial;
  const double* r = wk.r;
  for (int i = 0; i < n; ++i) rv[i] = r[i];
  double shift = wk.shift, pen_b = 0.0, pen_v = 0.0;
  std::int64_t entries = 0;
  for (int j = 0; j < q; ++j) {
    if (b[j] == 0.0) {
      v[j] = 0.0;
      continue;
    }
    double vj = 0.0;
    for (int a = 0; a < K; ++a) vj += c[a] * hist[static_cast<std::int64_t>(a + 1) * q + j];
    v[j] = vj;
    pen_b += wk.t[j] * std::fabs(b[j]);
    if (vj != 0.0) pen_v += wk.t[j] * std::fabs(vj);
    const double d = vj - b[j];
    if (d == 0.0 || wk.sd[j] == 0.0) continue;
    const double e = scaled ? d * wk.isd[j] : d;
    const int p0 = blk.sp_ptr[j], p1 = blk.sp_ptr[j + 1];
    sparse_axpy(blk.sp_val, blk.sp_row, e, rv, p0, p1);
    entries += p1 - p0;
    if (centred) shift += e * wk.xbar[j];
  }
  double rr_b = 0.0, rr_v = 0.0, sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double ri = r[i] + wk.shift;
    rr_b += ri * ri;
    const double vi = rv[i] + shift;
    rv[i] = vi;
    rr_v += vi * vi;
    sum += vi;
  }
  pp.sweep_work += K * q + entries + 3.0 * n;
  const bool better = 0.5 * rr_v + pen_v < 0.5 * rr_b + pen_b;
  if (better) {
    double* rw = wk.r;
    for (int i = 0; i < n; ++i) rw[i] = rv[i];
    wk.shift = 0.0;
    wk.rsum = centred ? sum : 0.0;
    for (int j = 0; j < q; ++j) b[j] = v[j];
  } else {
    for (int j = 0; j < q; ++j) v[j] = b[j];
  }
  // hist's first row now holds b: the next history starts there.
  wk.sp_kept = 1;
}

SparseStorage take_sparse(Work& wk, int most_rows, int most_entries) {
  SparseStorage ss;
  ss.ni = most_rows + 2 + most_entries;
  ss.nd = (most_entries > 0 ? most_entries : 1) + 2 * wk.q;
  // The extrapolation's history and trial residual apart from the entries,
  // whose count may take an int's range.
  ss.ne = (kExtrapolate + 3) * wk.q + (most_rows > 0 ? most_rows : 1);
  ss.ints = ivector(0, ss.ni - 1);
  ss.dbl = dvector(0, ss.nd - 1);
  ss.extra = dvector(0, ss.ne - 1);
  wk.sp_rows = ss.ints;
  wk.sp_cols = ss.ints + most_rows + 2;
  wk.sp_vals = ss.dbl;
  wk.isd = ss.dbl + (ss.nd - 2 * wk.q);
  wk.inrm = ss.dbl + (ss.nd - wk.q);
  wk.sp_hist = ss.extra;
  wk.sp_trial = ss.extra + (kExtrapolate + 1) * wk.q;
  wk.sp_prev = ss.extra + (ss.ne - 2 * wk.q);
  wk.sp_start = ss.extra + (ss.ne - wk.q);
  wk.sp_kept = 0;
  wk.sp_flipped = false;
  return ss;
}

void give_back(SparseStorage& ss) {
  free_dvector(ss.extra, 0, ss.ne - 1);
  free_dvector(ss.dbl, 0, ss.nd - 1);
  free_ivector(ss.ints, 0, ss.ni - 1);
}

}  // namespace blpath

namespace blocklasso {

namespace {

// Whether block k's entries (after its pointers are known to be sound) hold
// a row outside [0, n), rows not increasing within a column or a value that
// is not finite: flat passes over the entries that the compiler can run in
// vector lanes, every call's cost. A fall from one stored row to the next
// is allowed only where a (non-empty) column starts: the falls over all
// entries must be exactly those. A double is not finite when its exponent
// bits are all ones.
bool bad_entries(const int* ptr, int q, int n, const int* row, const double* x) {
  const int nz = ptr[q];
  const unsigned un = static_cast<unsigned>(n);
  unsigned outside = 0;
  for (int v = 0; v < nz; ++v) outside |= static_cast<unsigned>(row[v]) >= un;
  int falls = 0;
  for (int v = 1; v < nz; ++v) falls += row[v] <= row[v - 1];
  int at_starts = 0;
  for (int j = 1; j < q; ++j) {
    const int s = ptr[j];
    if (s > 0 && s < ptr[j + 1]) at_starts += row[s] <= row[s - 1];
  }
  constexpr std::uint64_t exponent = 0x7ff0000000000000ull;
  unsigned infinite = 0;
  for (int v = 0; v < nz; ++v) {
    std::uint64_t bits;
    std::memcpy(&bits, x + v, sizeof bits);
    infinite |= (bits & exponent) == exponent;
  }
  return outside != 0 || falls != at_starts || infinite != 0;
}

}  // namespace

const char* broken_sparse_design(const blocklasso_path_request& req) {
  const int q = req.p / req.bigK;
  std::int64_t first = 0;
  for (int k = 0; k < req.bigK; ++k) {
    const int* ptr = req.col_ptr + static_cast<std::int64_t>(k) * (q + 1);
    if (ptr[0] != 0) return "col_ptr: a block's first column pointer is not 0";
    for (int j = 0; j < q; ++j)
      if (ptr[j + 1] < ptr[j]) return "col_ptr: the column pointers of a block decrease";
    const int n = req.n_vec[k];
    const int* row = req.row_idx + first;
    const double* x = req.values + first;
    if (bad_entries(ptr, q, n, row, x)) {
      // Which fault, entry by entry, in the order the entries are stored.
      for (int j = 0; j < q; ++j)
        for (int v = ptr[j]; v < ptr[j + 1]; ++v) {
          if (row[v] < 0 || row[v] >= n) return "row_idx: a row index is outside its block's rows";
          if (v > ptr[j] && row[v] <= row[v - 1])
            return "row_idx: the row indices of a column are not strictly increasing";
          if (!std::isfinite(x[v])) return "values: a design entry is not finite";
        }
    }
    first += ptr[q];
  }
  return nullptr;
}

const char* broken_sums(const blocklasso_path_request& req) {
  if (!req.sums || req.opt.design != BLOCKLASSO_DESIGN_SPARSE) return nullptr;
  const int q = req.p / req.bigK;
  const std::int64_t each = sums_area(q);
  const bool transform = req.opt.intercept == 1 || req.opt.standardize == 1;
  for (int k = 0; k < req.bigK; ++k) {
    const double* area = req.sums + each * k;
    if (std::isnan(area[0])) continue;
    const int entries = req.col_ptr[static_cast<std::int64_t>(k) * (q + 1) + q];
    if (!transform || req.n_vec[k] == 0 || q == 0 || blpath::sparse_gram(q, entries))
      return "sums: a block that keeps no sums has a marked area";
    if (area[0] != entries) return "sums: a block's mark is not its count of stored entries";
    bool finite = true;
    for (std::int64_t v = 1; v < each; ++v) finite = finite && std::isfinite(area[v]);
    if (!finite) return "sums: a kept value is not finite";
    const double* sd = area + 1 + q;
    const double* nrm = area + 1 + 2 * q + blpath::kScalesExtra + q;
    bool negative = false;
    for (int j = 0; j < q; ++j) negative = negative || sd[j] < 0 || nrm[j] < 0;
    if (negative) return "sums: a kept scale or squared norm is negative";
  }
  return nullptr;
}

void sparse_starts(const blocklasso_path_request& req, std::int64_t* first) {
  const int q = req.p / req.bigK;
  first[0] = 0;
  for (int k = 0; k < req.bigK; ++k)
    first[k + 1] = first[k] + req.col_ptr[static_cast<std::int64_t>(k) * (q + 1) + q];
}

}  // namespace blocklasso
