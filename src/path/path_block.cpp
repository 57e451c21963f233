// One block along a lasso path: the working scale, coordinate descent with
// strong-rule working sets, and the duality-gap certificate that stops it.
//
// In the working scale (path.h) block k minimises
//
//   P(b) = 1/2 ||yw - Z b||^2 + sum_j t_j |b_j|,     t_j = lambda * w_j.
//
// Coordinate update (exact minimiser over b_j, the others held):
//
//   b_j <- S(z_j'r + ||z_j||^2 b_j, t_j) / ||z_j||^2,   S(v, t) = sign(v) max(|v| - t, 0)
//
// with r = yw - Z b. Tall blocks keep g = Z'r through the Gram matrix
// G = Z'Z (an update that moves b_j by d costs q: g -= d G_j); the others
// keep r (an update costs n_k).
//
// Certificate. Every theta with |z_j'theta| <= t_j (z_j'theta = 0 where
// t_j = 0) gives D(theta) = yw'theta - 1/2 ||theta||^2 <= min P <= P(b), so
// (P(b) - D(theta)) / P(b) bounds the relative excess of b. theta is built
// from r: on the set U of unpenalised columns (w_j = 0, or t_j below the
// rounding of z_j'r, about n_k eps ||z_j|| ||yw||) r is first made
// orthogonal, theta0 = r - Z_U delta with Z_U'Z_U delta = Z_U'r (a Cholesky
// factor of Z_U'Z_U that drops linearly dependent columns), then scaled,
// theta = s theta0, s = yw'theta0 / ||theta0||^2 clipped to
// [-s_max, s_max], s_max = min over the other columns of t_j / |z_j'theta0|
// (t_j = inf sets no limit: 0 * inf is never formed). In Gram form
// z'theta0, yw'theta0 and ||theta0||^2 come from G and c = Z'yw; when
// ||r||^2 < 1e-4 ||yw||^2 the Gram form would lose digits to cancellation
// and the residual is formed row by row instead.
//
// Rounding: P and D are each computed to within a few (n_k + q) eps times
// (||yw||^2 + sum_j t_j |b_j|) (the Gram form: ||r||^2 at least 1e-4 ||yw||^2,
// so within about 1e4 (n_k + q) eps ||r||^2); the columns of U satisfy
// z_j'theta = 0 up to the same relative rounding. The gap reported is a
// bound on the true relative excess up to that rounding, divided by P.
//
// Along the path, for each lambda, from the start coefficients b, the
// previous lambda lambda_prev and lambda alone (so that a path cut into
// pieces gives the same bits):
//   1. r (or g) is formed afresh from b, and the certificate of b; if the
//      gap is at most the target, b is the fit (no sweep);
//   2. strong set S: U, the non-zero b_j, and the j with
//      |z_j'r| >= w_j (2 lambda - lambda_prev) (every column on a cold start);
//   3. sweeps over S, then over its active part (b_j != 0 or j in U) until
//      the largest ||z_j||^2 d_j^2 of a sweep is at most a tolerance; then,
//      or after kCheckEvery sweeps, or at maxit, the certificate: done when
//      the gap is at most the target; columns outside S that break
//      |z_j'r| <= t_j join S; with none to add, the exact minimiser on the
//      sign pattern (newton_step: the whole step, or, outside Gram-form
//      blocks of at most 512 columns, the part of it up to the first
//      coefficient that reaches 0, followed at once by the step on the
//      smaller pattern, and so on), and failing that the tolerance shrinks.
// Every sum runs in ascending index order and every decision is made from
// such sums, so the fit is the same bits on every run and build.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "path/path.h"
#include "solver/solver.h"

namespace blpath {
namespace {

constexpr int kCheckEvery = 16;   // sweeps between certificates at most
constexpr double kCancel = 1e-4;  // Gram-form ||r||^2 below this * ||yw||^2: rows instead
constexpr double kDrop = 1e-10;   // a column of U whose remainder is below this share is dependent
constexpr int kWholeStepOnly = 512;  // Gram-form blocks up to this many columns: no partial exact step

inline double soft(double v, double t) {
  if (t >= std::fabs(v)) return 0.0;
  return v > 0 ? v - t : v + t;
}

// The q values z_k'z_{U_s}, k = 0 ... q-1.
inline const double* gu(const Work& wk, const Prepared& pp, int s) {
  return pp.gram ? wk.G + static_cast<std::int64_t>(wk.U[s]) * wk.q
                 : wk.GU + static_cast<std::int64_t>(s) * wk.q;
}

inline const double* zcol(const Prepared& pp, int n, int j) {
  return pp.Z + static_cast<std::int64_t>(j) * n;
}

// ---------------------------------------------------------------------------
// The working scale and the block's sums

// Working-scale value of entry x of column j (wk.sd[j] = 0: a zero column).
inline double zval(const Block& blk, const Work& wk, int j, double x) {
  const double sd = wk.sd[j];
  if (sd == 0.0) return 0.0;
  return blk.standardize ? (x - wk.xbar[j]) / sd : x - wk.xbar[j];
}

// Writes working column j into dst (n values).
void working_column(const Block& blk, const Work& wk, int j, double* dst) {
  const double* x = blk.X + static_cast<std::int64_t>(j) * blk.n;
  for (int i = 0; i < blk.n; ++i) dst[i] = zval(blk, wk, j, x[i]);
}

// Working column j: the stored one, or made in wk.zc.
const double* column(const Block& blk, Work& wk, const Prepared& pp, int j) {
  if (pp.Z) return zcol(pp, blk.n, j);
  working_column(blk, wk, j, wk.zc);
  return wk.zc;
}

constexpr int kSide = 4;  // columns whose sums run side by side

// xbar_j and sd_j (0 for a column that becomes zero). Each column's sums
// run over the rows in ascending order; kSide columns go side by side so
// that the sums do not wait on one another.
void column_scales(const Block& blk, Work& wk) {
  const int n = blk.n, q = blk.q;
  for (int j0 = 0; j0 < q; j0 += kSide) {
    const int w = q - j0 < kSide ? q - j0 : kSide;
    const double* x[kSide];
    double sum[kSide], ss[kSide], mean[kSide];
    bool constant[kSide];
    for (int c = 0; c < kSide; ++c) {
      x[c] = blk.X + static_cast<std::int64_t>(j0 + (c < w ? c : 0)) * n;
      sum[c] = 0.0;
      ss[c] = 0.0;
      constant[c] = true;
    }
    for (int i = 0; i < n; ++i) {
#pragma GCC unroll 4
      for (int c = 0; c < kSide; ++c) {
        sum[c] += x[c][i];
        constant[c] = constant[c] & (x[c][i] == x[c][0]);
      }
    }
    for (int c = 0; c < kSide; ++c) mean[c] = sum[c] / n;
    if (blk.standardize)
      for (int i = 0; i < n; ++i) {
#pragma GCC unroll 4
        for (int c = 0; c < kSide; ++c) {
          const double d = x[c][i] - mean[c];
          ss[c] += d * d;
        }
      }
    for (int c = 0; c < w; ++c) {
      const double xbar = blk.intercept ? mean[c] : 0.0;
      double sd = 1.0;
      if (blk.standardize) sd = constant[c] ? 0.0 : std::sqrt(ss[c] / n);
      const bool zero = blk.standardize ? !(sd > 0) : (blk.intercept && constant[c]);
      wk.xbar[j0 + c] = xbar;
      wk.sd[j0 + c] = zero ? 0.0 : sd;
    }
  }
}

// Residual form: nrm_j = ||z_j||^2 and c_j = z_j'yw, kSide columns side by
// side (working values made on the fly when the columns are not stored).
void column_products(const Block& blk, Work& wk, const Prepared& pp) {
  const int n = blk.n, q = blk.q;
  const bool stored = pp.Z != nullptr;
  for (int j0 = 0; j0 < q; j0 += kSide) {
    const int w = q - j0 < kSide ? q - j0 : kSide;
    const double* z[kSide];
    int jc[kSide];
    double s2[kSide], sy[kSide];
    for (int c = 0; c < kSide; ++c) {
      jc[c] = j0 + (c < w ? c : 0);
      z[c] = (stored ? pp.Z : blk.X) + static_cast<std::int64_t>(jc[c]) * n;
      s2[c] = 0.0;
      sy[c] = 0.0;
    }
    if (stored) {
      for (int i = 0; i < n; ++i) {
        const double yi = pp.yw[i];
#pragma GCC unroll 4
        for (int c = 0; c < kSide; ++c) {
          s2[c] += z[c][i] * z[c][i];
          sy[c] += z[c][i] * yi;
        }
      }
    } else {
      for (int i = 0; i < n; ++i) {
        const double yi = pp.yw[i];
#pragma GCC unroll 4
        for (int c = 0; c < kSide; ++c) {
          const double v = zval(blk, wk, jc[c], z[c][i]);
          s2[c] += v * v;
          sy[c] += v * yi;
        }
      }
    }
    for (int c = 0; c < w; ++c) {
      wk.nrm[j0 + c] = s2[c];
      wk.c[j0 + c] = sy[c];
    }
  }
}

// One chunk of m rows (row-major, leading dimension ld, nb used columns,
// the rest 0) added into the upper triangle of Gx: Gx_jk += sum_i
// z_ij z_ik, the rows in ascending order, one entry per vector lane.
// JR rows of Gx by 8 columns at a time stay in registers over the chunk.
typedef double d4 __attribute__((vector_size(32)));

template <int JR>
inline __attribute__((always_inline)) void gram_chunk_body(const double* rows, int m, int ld,
                                                           int nb, double* Gx) {
  for (int j0 = 0; j0 < nb; j0 += JR)
    for (int k0 = j0 / 8 * 8; k0 < nb; k0 += 8) {
      d4 acc[JR][2];
#pragma GCC unroll 4
      for (int r = 0; r < JR; ++r) {
        const double* g = Gx + static_cast<std::int64_t>(j0 + r) * ld + k0;
        __builtin_memcpy(&acc[r][0], g, sizeof(d4));
        __builtin_memcpy(&acc[r][1], g + 4, sizeof(d4));
      }
      for (int i = 0; i < m; ++i) {
        const double* zi = rows + static_cast<std::int64_t>(i) * ld;
        d4 b0, b1;
        __builtin_memcpy(&b0, zi + k0, sizeof(d4));
        __builtin_memcpy(&b1, zi + k0 + 4, sizeof(d4));
#pragma GCC unroll 4
        for (int r = 0; r < JR; ++r) {
          const double v = zi[j0 + r];
          const d4 a = {v, v, v, v};
          acc[r][0] += a * b0;
          acc[r][1] += a * b1;
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < JR; ++r) {
        double* g = Gx + static_cast<std::int64_t>(j0 + r) * ld + k0;
        __builtin_memcpy(g, &acc[r][0], sizeof(d4));
        __builtin_memcpy(g + 4, &acc[r][1], sizeof(d4));
      }
    }
}

void gram_chunk_portable(const double* rows, int m, int ld, int nb, double* Gx) {
  gram_chunk_body<2>(rows, m, ld, nb, Gx);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void gram_chunk_avx2(const double* rows, int m, int ld, int nb,
                                                     double* Gx) {
  gram_chunk_body<4>(rows, m, ld, nb, Gx);
}
#endif

// Both kernels give the same bits (each entry the same products added in
// the same order; no fused multiply-add); the wide one is only faster.
void gram_chunk(const double* rows, int m, int ld, int nb, double* Gx) {
  // The choice of the row kernels (kernels.cpp): the processor's best,
  // unless the portable ones were asked for through blocklasso_set_kernels.
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) {
    gram_chunk_avx2(rows, m, ld, nb, Gx);
    return;
  }
#endif
  gram_chunk_portable(rows, m, ld, nb, Gx);
}

// Gram form: G = Z'Z, and with the response as column q of the chunk rows
// also c = Z'yw and nrm_j = G_jj, each entry summed over the rows in
// ascending order. The rows are taken kChunk at a time into a row-major
// buffer (working values made on the fly when the columns are not stored).
void form_gram(const Block& blk, Work& wk, const Prepared& pp) {
  const int n = blk.n, q = blk.q, nb = q + 1, ld = wk.ld;
  double* Gx = wk.Gx;
  for (std::int64_t v = 0; v < static_cast<std::int64_t>(ld) * ld; ++v) Gx[v] = 0.0;
  const bool stored = pp.Z != nullptr;
  for (int i0 = 0; i0 < n; i0 += kChunk) {
    const int m = n - i0 < kChunk ? n - i0 : kChunk;
    for (int j = 0; j < q; ++j) {
      const double* src = (stored ? pp.Z : blk.X) + static_cast<std::int64_t>(j) * n + i0;
      double* dst = wk.rows + j;
      if (stored) {
        for (int i = 0; i < m; ++i) dst[static_cast<std::int64_t>(i) * ld] = src[i];
      } else {
        for (int i = 0; i < m; ++i) dst[static_cast<std::int64_t>(i) * ld] = zval(blk, wk, j, src[i]);
      }
    }
    for (int i = 0; i < m; ++i) {
      double* zi = wk.rows + static_cast<std::int64_t>(i) * ld;
      zi[q] = pp.yw[i0 + i];
      for (int k = nb; k < ld; ++k) zi[k] = 0.0;
    }
    gram_chunk(wk.rows, m, ld, nb, Gx);
  }
  for (int j = 0; j < q; ++j) {
    const double* gx = Gx + static_cast<std::int64_t>(j) * ld;
    double* Gj = wk.G + static_cast<std::int64_t>(j) * q;
    for (int k = j; k < q; ++k) Gj[k] = gx[k];
    wk.nrm[j] = gx[j];
    wk.c[j] = gx[q];
  }
  for (int j = 0; j < q; ++j)
    for (int k = j + 1; k < q; ++k)
      wk.G[static_cast<std::int64_t>(k) * q + j] = wk.G[static_cast<std::int64_t>(j) * q + k];
}

// Sets U (ascending) for thresholds wk.t, or the unpenalised columns alone
// when weights_only, and refactors when it changed.
void set_U(const Block& blk, Work& wk, Prepared& pp, bool weights_only) {
  const int q = blk.q;
  int u = 0;
  for (int j = 0; j < q; ++j) {
    bool in = false;
    if (wk.nrm[j] > 0) {
      if (blk.w[j] == 0.0)
        in = true;
      else if (!weights_only)
        in = wk.t[j] <= wk.tiny[j];
    }
    wk.inU[j] = in ? 1 : 0;
    if (in) wk.U[u++] = j;
  }
  pp.u = u;
  if (u == 0 || u > wk.umax) return;
  bool same = u == pp.uprev;
  for (int s = 0; same && s < u; ++s) same = wk.U[s] == wk.Uold[s];
  if (same) return;
  for (int s = 0; s < u; ++s) wk.Uold[s] = wk.U[s];
  pp.uprev = u;
  if (!pp.gram) {
    for (int s = 0; s < u; ++s) {
      const double* zu = zcol(pp, blk.n, wk.U[s]);
      double* col = wk.GU + static_cast<std::int64_t>(s) * q;
      for (int k = 0; k < q; ++k) {
        const double* zk = zcol(pp, blk.n, k);
        double acc = 0.0;
        for (int i = 0; i < blk.n; ++i) acc += zk[i] * zu[i];
        col[k] = acc;
      }
    }
  }
  // Cholesky factor L of A = Z_U'Z_U, rows s, L[s][t] = chol[s * umax + t];
  // a column whose remainder is a negligible share of its norm depends on
  // the ones before it and is left out.
  const int m = wk.umax;
  for (int s = 0; s < u; ++s) {
    double* Ls = wk.chol + static_cast<std::int64_t>(s) * m;
    for (int t = 0; t < s; ++t) {
      const double* Lt = wk.chol + static_cast<std::int64_t>(t) * m;
      if (!wk.keep[t]) {
        Ls[t] = 0.0;
        continue;
      }
      double v = gu(wk, pp, t)[wk.U[s]];
      for (int k = 0; k < t; ++k) v -= Ls[k] * Lt[k];
      Ls[t] = v / Lt[t];
    }
    const double a = gu(wk, pp, s)[wk.U[s]];
    double d = a;
    for (int k = 0; k < s; ++k) d -= Ls[k] * Ls[k];
    wk.keep[s] = d > kDrop * a ? 1 : 0;
    Ls[s] = wk.keep[s] ? std::sqrt(d) : 0.0;
  }
}

// delta = A^-1 rhs over the kept columns (0 for the others).
void solve_U(Work& wk, const Prepared& pp, const double* rhs) {
  const int u = pp.u, m = wk.umax;
  for (int s = 0; s < u; ++s) {
    const double* Ls = wk.chol + static_cast<std::int64_t>(s) * m;
    if (!wk.keep[s]) {
      wk.tmp[s] = 0.0;
      continue;
    }
    double v = rhs[s];
    for (int k = 0; k < s; ++k) v -= Ls[k] * wk.tmp[k];
    wk.tmp[s] = v / Ls[s];
  }
  for (int s = u - 1; s >= 0; --s) {
    if (!wk.keep[s]) {
      wk.delta[s] = 0.0;
      continue;
    }
    double v = wk.tmp[s];
    for (int k = s + 1; k < u; ++k) v -= wk.chol[static_cast<std::int64_t>(k) * m + s] * wk.delta[k];
    wk.delta[s] = v / wk.chol[static_cast<std::int64_t>(s) * m + s];
  }
}

// Gram form: g_j = c_j - sum_k G_jk b_k over the non-zero b_k in ascending
// k. G is symmetric (its lower triangle a copy of the upper), so the k-th
// term of every g_j is read from row k: the sums advance side by side, each
// in its own order.
void gram_residual(const Work& wk, int q, double* g) {
  const double* b = wk.b;
  for (int j = 0; j < q; ++j) g[j] = wk.c[j];
  for (int k = 0; k < q; ++k) {
    const double bk = b[k];
    if (bk == 0.0) continue;
    const double* Gk = wk.G + static_cast<std::int64_t>(k) * q;
    for (int j = 0; j < q; ++j) g[j] -= Gk[j] * bk;
  }
}

// The part of b's certificate that does not depend on lambda: the fresh
// Z'r in wk.gf, ||r||^2 and yw'r in pp (and, when it formed the residual
// row by row, r in wk.r). A function of b and the block alone, so the value
// kept from the end of one lambda is the value the next would compute.
void residual_stats(const Block& blk, Work& wk, Prepared& pp) {
  const int q = blk.q, n = blk.n;
  const double* b = wk.b;
  double rr = -1.0, yr = 0.0;
  if (pp.gram) {
    double cb = 0.0, bg = 0.0;
    gram_residual(wk, q, wk.gf);
    for (int j = 0; j < q; ++j)
      if (b[j] != 0.0) {
        cb += wk.c[j] * b[j];
        bg += b[j] * wk.gf[j];
      }
    rr = pp.yy - cb - bg;
    yr = pp.yy - cb;
    if (!(rr >= kCancel * pp.yy)) rr = -1.0;
  }
  if (rr < 0.0) {
    double* r = wk.r;
    for (int i = 0; i < n; ++i) r[i] = pp.yw[i];
    for (int j = 0; j < q; ++j)
      if (b[j] != 0.0) {
        const double* z = column(blk, wk, pp, j);
        const double bj = b[j];
        for (int i = 0; i < n; ++i) r[i] -= bj * z[i];
      }
    rr = 0.0;
    yr = 0.0;
    for (int i = 0; i < n; ++i) {
      rr += r[i] * r[i];
      yr += pp.yw[i] * r[i];
    }
    // z_j'r, each over the rows in ascending order; with the columns
    // stored, kSide of them side by side.
    int j = 0;
    if (pp.Z)
      for (; j + kSide <= q; j += kSide) {
        const double* z0 = zcol(pp, n, j);
        const double* z1 = zcol(pp, n, j + 1);
        const double* z2 = zcol(pp, n, j + 2);
        const double* z3 = zcol(pp, n, j + 3);
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (int i = 0; i < n; ++i) {
          const double ri = r[i];
          a0 += z0[i] * ri;
          a1 += z1[i] * ri;
          a2 += z2[i] * ri;
          a3 += z3[i] * ri;
        }
        wk.gf[j] = wk.nrm[j] > 0 ? a0 : 0.0;
        wk.gf[j + 1] = wk.nrm[j + 1] > 0 ? a1 : 0.0;
        wk.gf[j + 2] = wk.nrm[j + 2] > 0 ? a2 : 0.0;
        wk.gf[j + 3] = wk.nrm[j + 3] > 0 ? a3 : 0.0;
      }
    for (; j < q; ++j) {
      double acc = 0.0;
      if (wk.nrm[j] > 0) {
        const double* z = column(blk, wk, pp, j);
        for (int i = 0; i < n; ++i) acc += z[i] * r[i];
      }
      wk.gf[j] = acc;
    }
  }
  pp.rr = rr;
  pp.yr = yr;
  pp.stats = true;
}

// The certificate of wk.b at thresholds wk.t. Leaves the fresh Z'r in
// wk.gf (and, when it formed the residual row by row, r in wk.r).
Certificate certify(const Block& blk, Work& wk, Prepared& pp) {
  const int q = blk.q;
  const double* b = wk.b;
  double pen = 0.0;
  for (int j = 0; j < q; ++j)
    if (b[j] != 0.0) pen += wk.t[j] * std::fabs(b[j]);
  if (!pp.stats) residual_stats(blk, wk, pp);
  double rr = pp.rr, yr = pp.yr;
  Certificate cert;
  cert.primal = 0.5 * rr + pen;
  cert.dual = 0.0;
  if (!(cert.primal > 0.0)) {
    cert.gap = cert.primal == 0.0 ? 0.0 : NAN;
    return cert;
  }
  const int u = pp.u;
  bool theta_zero = false;
  if (u > wk.umax) {
    theta_zero = true;  // more columns than the correction takes: theta = 0
  } else if (u > 0) {
    for (int s = 0; s < u; ++s) wk.tmp[s] = wk.gf[wk.U[s]];
    // (solve_U reads each rhs entry before it writes tmp there)
    solve_U(wk, pp, wk.tmp);
    double dg = 0.0, dGd = 0.0, dc = 0.0;
    for (int s = 0; s < u; ++s) {
      if (wk.delta[s] == 0.0) continue;
      double Gd = 0.0;
      for (int t = 0; t < u; ++t)
        if (wk.delta[t] != 0.0) Gd += gu(wk, pp, t)[wk.U[s]] * wk.delta[t];
      dg += wk.delta[s] * wk.gf[wk.U[s]];
      dGd += wk.delta[s] * Gd;
      dc += wk.delta[s] * wk.c[wk.U[s]];
    }
    rr = rr - 2.0 * dg + dGd;
    if (rr < 0.0) rr = 0.0;
    yr = yr - dc;
  }
  double s_max = INFINITY;
  if (!theta_zero) {
    for (int j = 0; j < q; ++j) {
      if (!(wk.nrm[j] > 0) || wk.inU[j]) continue;
      double v = wk.gf[j];
      for (int s = 0; s < u; ++s)
        if (wk.delta[s] != 0.0) v -= gu(wk, pp, s)[j] * wk.delta[s];
      const double a = std::fabs(v);
      if (a > 0 && wk.t[j] < INFINITY) {
        const double lim = wk.t[j] / a;
        if (lim < s_max) s_max = lim;
      }
    }
    double s = rr > 0 ? yr / rr : 0.0;
    if (s > s_max) s = s_max;
    if (s < -s_max) s = -s_max;
    cert.dual = s * yr - 0.5 * s * s * rr;
  }
  const double excess = cert.primal - cert.dual;
  cert.gap = excess > 0 ? excess / cert.primal : (excess <= 0 ? 0.0 : NAN);
  return cert;
}

// One pass over list[0..m-1]; returns the largest ||z_j||^2 d_j^2.
double sweep(const Block& blk, Work& wk, Prepared& pp, const int* list, int m) {
  const int q = blk.q, n = blk.n;
  pp.stats = false;
  double ch = 0.0;
  double* b = wk.b;
  if (pp.gram) {
    double* g = wk.g;
    for (int a = 0; a < m; ++a) {
      const int j = list[a];
      const double nj = wk.nrm[j];
      const double bn = soft(g[j] + nj * b[j], wk.t[j]) / nj;
      const double d = bn - b[j];
      if (d != 0.0) {
        b[j] = bn;
        const double* Gj = wk.G + static_cast<std::int64_t>(j) * q;
        for (int k = 0; k < q; ++k) g[k] -= d * Gj[k];
        const double c = nj * d * d;
        if (c > ch) ch = c;
      }
    }
  } else {
    double* r = wk.r;
    for (int a = 0; a < m; ++a) {
      const int j = list[a];
      const double* z = zcol(pp, n, j);
      double acc = 0.0;
      for (int i = 0; i < n; ++i) acc += z[i] * r[i];
      const double nj = wk.nrm[j];
      const double bn = soft(acc + nj * b[j], wk.t[j]) / nj;
      const double d = bn - b[j];
      if (d != 0.0) {
        b[j] = bn;
        for (int i = 0; i < n; ++i) r[i] -= d * z[i];
        const double c = nj * d * d;
        if (c > ch) ch = c;
      }
    }
  }
  return ch;
}

// Takes position p out of the set whose factor H holds (M rows): row and
// column p of G_AA out of GA (residual form), row p out of L, and the rows
// below it, which then reach one column past their diagonal, made lower
// triangular again by plane rotations of columns p, p + 1, ...: L Q with Q
// orthogonal has the same L L', which is G_AA without row and column p. A
// rotation's c and s come from sqrt(a^2 + b^2), no library call, so the
// bits are the same on every build. Work (M - p)^2 instead of the
// (M^3 - p^3) / 3 of a new factor from p on.
void drop_position(double* H, double* GA, std::int64_t ldh, int M, int p) {
  if (GA)
    for (int s = 0; s < M; ++s) {
      if (s == p) continue;
      double* to = GA + (s - (s > p)) * ldh;
      const double* from = GA + s * ldh;
      for (int t = 0; t < M; ++t)
        if (t != p) to[t - (t > p)] = from[t];
    }
  for (int r = p + 1; r < M; ++r) {
    double* to = H + (r - 1) * ldh;
    const double* from = H + r * ldh;
    for (int t = 0; t <= r; ++t) to[t] = from[t];
  }
  for (int i = p; i + 1 < M; ++i) {
    double* Li = H + i * ldh;
    const double a = Li[i], bb = Li[i + 1];
    const double r = std::sqrt(a * a + bb * bb);
    if (bb != 0.0) {
      const double c = a / r, sn = bb / r;
      for (int k = i + 1; k + 1 < M; ++k) {
        double* Lk = H + k * ldh;
        const double x = Lk[i], y = Lk[i + 1];
        Lk[i] = c * x + sn * y;
        Lk[i + 1] = c * y - sn * x;
      }
    }
    Li[i] = r;
    Li[i + 1] = 0.0;
  }
}

// After a partial step the sign pattern has lost coefficients and gained
// none: act (m long) is what is left of the set Aold whose factor H holds
// (pp.hrows rows). Then the factor of act is made from that one by taking
// the lost positions out (drop_position) rather than anew from the first
// of them on. The rotated rows are not the bits a new factor would give,
// so only blocks that take partial steps come here; their fits are still
// the same bits on every run. Rows whose diagonal fails the test for
// dependent columns, and all after them, are left to be made anew
// (pp.hrows says how many are kept). False, and nothing changed, when act
// is not such a remainder.
bool drop_lost(const Block& blk, Work& wk, Prepared& pp, int m, std::int64_t ldh) {
  const int M0 = pp.hrows;
  const int* act = wk.act;
  if (m >= M0) return false;
  for (int i = 0, j = 0; j < m; ++i) {  // act a subsequence of Aold[0, M0)?
    if (i == M0) return false;
    if (wk.Aold[i] == act[j]) ++j;
  }
  double* GA = pp.gram ? nullptr : wk.GA;
  int lost = 0;
  for (int i = 0, j = 0; i < M0; ++i) {
    if (j < m && wk.Aold[i] == act[j]) {
      ++j;
      continue;
    }
    drop_position(wk.H, GA, ldh, M0 - lost, i - lost);
    ++lost;
  }
  int valid = 0;
  while (valid < m) {
    const double d = wk.H[valid * ldh + valid];
    const double g = pp.gram ? wk.G[static_cast<std::int64_t>(act[valid]) * blk.q + act[valid]]
                             : GA[valid * ldh + valid];
    if (!(d * d > kDrop * g)) break;
    ++valid;
  }
  for (int s = 0; s < m; ++s) wk.Aold[s] = act[s];
  pp.hrows = valid;
  return true;
}

// The exact minimiser on the current sign pattern. With A the coefficients
// that are not zero (and the unpenalised columns), solve
// G_AA x = c_A - t_A sign(b_A); take x when it keeps every sign and lowers
// P. Coordinate descent on strongly correlated columns crawls towards this
// point; one solve reaches it. G_AA is read from G (Gram form) or formed
// from the stored columns into wk.GA (residual form, |A| at most umax).
// Returns how b moved: not at all, the whole step, or the part of it up to
// the first coefficient that reaches 0.
enum class Step { none, whole, partial };

Step newton_step(const Block& blk, Work& wk, Prepared& pp) {
  const int q = blk.q, n = blk.n;
  double* b = wk.b;
  int m = 0;
  for (int j = 0; j < q; ++j)
    if (wk.nrm[j] > 0 && (b[j] != 0.0 || wk.inU[j])) wk.act[m++] = j;
  if (m == 0) return Step::none;
  const int* act = wk.act;
  if (!pp.gram && m > wk.umax) return Step::none;
  std::int64_t ldh = pp.gram ? q : wk.umax;
  // Blocks that take partial steps (see below): the factor of what a
  // partial step left, from the last one.
  const bool partial = !pp.gram || q > kWholeStepOnly;
  if (partial) drop_lost(blk, wk, pp, m, ldh);
  // Rows s of G_AA (residual form) and of its factor depend on G and on
  // a_0 ... a_s alone: the rows kept from the last step whose sets agree
  // up to there are the rows this step would make, bit for bit.
  int keep = 0;
  while (keep < m && keep < pp.hrows && wk.Aold[keep] == act[keep]) ++keep;
  for (int s = keep; s < m; ++s) wk.Aold[s] = act[s];
  pp.hrows = keep;
  if (!pp.gram) {
    // GA[s][t] = z_{a_s}'z_{a_t} over the rows in ascending order, kSide
    // sums side by side.
    for (int s = keep; s < m; ++s) {
      const double* zs = zcol(pp, n, act[s]);
      double* GAs = wk.GA + s * ldh;
      for (int t0 = 0; t0 <= s; t0 += kSide) {
        const int w = s + 1 - t0 < kSide ? s + 1 - t0 : kSide;
        const double* zt[kSide];
        double acc[kSide];
        for (int c = 0; c < kSide; ++c) {
          zt[c] = zcol(pp, n, act[t0 + (c < w ? c : 0)]);
          acc[c] = 0.0;
        }
        for (int i = 0; i < n; ++i) {
          const double v = zs[i];
#pragma GCC unroll 4
          for (int c = 0; c < kSide; ++c) acc[c] += v * zt[c][i];
        }
        for (int c = 0; c < w; ++c) {
          GAs[t0 + c] = acc[c];
          wk.GA[(t0 + c) * ldh + s] = acc[c];
        }
      }
    }
  }
  auto gaa = [&](int s, int t) {
    return pp.gram ? wk.G[static_cast<std::int64_t>(act[s]) * q + act[t]]
                   : wk.GA[s * ldh + t];
  };
  // Cholesky factor, L[s][t] = H[s * ldh + t]: each entry
  // (G_st - sum_{k<t} L_sk L_tk) / L_tt, the sum in ascending k. kSide rows
  // go side by side over the columns before their own, whose sums do not
  // wait on one another.
  double* H = wk.H;
  for (int s0 = keep; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    if (w == kSide) {
      double* L0 = H + s0 * ldh;
      double* L1 = L0 + ldh;
      double* L2 = L1 + ldh;
      double* L3 = L2 + ldh;
      for (int t = 0; t < s0; ++t) {
        const double* Lt = H + t * ldh;
        double v0 = gaa(s0, t), v1 = gaa(s0 + 1, t), v2 = gaa(s0 + 2, t), v3 = gaa(s0 + 3, t);
        for (int k = 0; k < t; ++k) {
          const double lk = Lt[k];
          v0 -= L0[k] * lk;
          v1 -= L1[k] * lk;
          v2 -= L2[k] * lk;
          v3 -= L3[k] * lk;
        }
        const double d = Lt[t];
        L0[t] = v0 / d;
        L1[t] = v1 / d;
        L2[t] = v2 / d;
        L3[t] = v3 / d;
      }
    }
    for (int s = s0; s < s0 + w; ++s) {
      double* Ls = H + s * ldh;
      for (int t = w == kSide ? s0 : 0; t <= s; ++t) {
        const double* Lt = H + t * ldh;
        double v = gaa(s, t);
        for (int k = 0; k < t; ++k) v -= Ls[k] * Lt[k];
        if (t < s) {
          Ls[t] = v / Lt[t];
        } else {
          if (!(v > kDrop * gaa(s, s))) return Step::none;  // dependent columns
          Ls[s] = std::sqrt(v);
        }
      }
      pp.hrows = s + 1;
    }
  }
  double* x = wk.xa;
  // L y = c_A - t_A sign(b_A), each y_s's sum in ascending k; kSide rows
  // side by side over the entries before their own.
  for (int s0 = 0; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    double v[kSide];
    for (int c = 0; c < w; ++c) {
      const int j = act[s0 + c];
      v[c] = wk.c[j];
      if (b[j] > 0) v[c] -= wk.t[j];
      if (b[j] < 0) v[c] += wk.t[j];
    }
    if (w == kSide) {
      const double* L0 = H + s0 * ldh;
      const double* L1 = L0 + ldh;
      const double* L2 = L1 + ldh;
      const double* L3 = L2 + ldh;
      for (int k = 0; k < s0; ++k) {
        const double xk = x[k];
        v[0] -= L0[k] * xk;
        v[1] -= L1[k] * xk;
        v[2] -= L2[k] * xk;
        v[3] -= L3[k] * xk;
      }
    }
    for (int c = 0; c < w; ++c) {
      const int s = s0 + c;
      const double* Ls = H + s * ldh;
      double vs = v[c];
      for (int k = w == kSide ? s0 : 0; k < s; ++k) vs -= Ls[k] * x[k];
      x[s] = vs / Ls[s];
    }
  }
  for (int s = m - 1; s >= 0; --s) {
    double v = x[s];
    for (int k = s + 1; k < m; ++k) v -= H[k * ldh + s] * x[k];
    x[s] = v / H[s * ldh + s];
  }
  // When x breaks a sign, go from b towards x only as far as the first
  // coefficient that reaches 0 (P is the convex quadratic of the pattern on
  // that segment, falling towards x) and set that one to 0. Gram-form
  // blocks of at most kWholeStepOnly columns take the whole step or none,
  // as they always have (their fits keep their bits).
  double alpha = 1.0;
  int first = -1;
  for (int s = 0; s < m; ++s) {
    const int j = act[s];
    if (!std::isfinite(x[s])) return Step::none;
    if (b[j] != 0.0 && wk.t[j] > 0 && !((x[s] > 0) == (b[j] > 0) && x[s] != 0.0)) {
      const double a = b[j] / (b[j] - x[s]);
      if (first < 0 || a < alpha) {
        alpha = a;
        first = s;
      }
    }
  }
  if (first >= 0) {
    if (!partial || !(alpha > 0.0 && alpha < 1.0)) return Step::none;
    for (int s = 0; s < m; ++s) {
      const int j = act[s];
      double v = b[j] + alpha * (x[s] - b[j]);
      if (s == first || (b[j] != 0.0 && wk.t[j] > 0 && !((v > 0) == (b[j] > 0)))) v = 0.0;
      x[s] = v;
    }
  }
  // P at b and at x, from G_AA and c: 1/2 (yy - 2 c'v + v'G v) + sum t |v|.
  // (G_AA v)_s summed over t in ascending order, kSide rows side by side.
  auto objective = [&](const double* v) {
    double cv = 0.0, vGv = 0.0, pen = 0.0;
    for (int s0 = 0; s0 < m; s0 += kSide) {
      const int w = m - s0 < kSide ? m - s0 : kSide;
      double Gv[kSide] = {0.0, 0.0, 0.0, 0.0};
      if (w == kSide) {
        for (int t = 0; t < m; ++t) {
          const double vt = v[t];
          Gv[0] += gaa(s0, t) * vt;
          Gv[1] += gaa(s0 + 1, t) * vt;
          Gv[2] += gaa(s0 + 2, t) * vt;
          Gv[3] += gaa(s0 + 3, t) * vt;
        }
      } else {
        for (int c = 0; c < w; ++c)
          for (int t = 0; t < m; ++t) Gv[c] += gaa(s0 + c, t) * v[t];
      }
      for (int c = 0; c < w; ++c) {
        const int j = act[s0 + c];
        const double vj = v[s0 + c];
        cv += wk.c[j] * vj;
        vGv += vj * Gv[c];
        if (vj != 0.0) pen += wk.t[j] * std::fabs(vj);
      }
    }
    return 0.5 * (pp.yy - 2.0 * cv + vGv) + pen;
  };
  // b on A, gathered into wk.tmp (umax long: at least q in Gram form, at
  // least m in residual form).
  double* bA = wk.tmp;
  for (int s = 0; s < m; ++s) bA[s] = b[act[s]];
  if (!(objective(x) < objective(bA))) return Step::none;
  for (int s = 0; s < m; ++s) b[act[s]] = x[s];
  pp.stats = false;
  if (pp.gram) {
    gram_residual(wk, q, wk.g);
  } else {
    double* r = wk.r;
    for (int i = 0; i < n; ++i) r[i] = pp.yw[i];
    for (int j = 0; j < q; ++j)
      if (b[j] != 0.0) {
        const double* z = zcol(pp, n, j);
        const double bj = b[j];
        for (int i = 0; i < n; ++i) r[i] -= bj * z[i];
      }
  }
  return first >= 0 ? Step::partial : Step::whole;
}

// Writes the original-scale outputs; false (and nothing written) when one
// of them is not finite.
bool write_out(const Block& blk, const Work& wk, const Prepared& pp, const Out& out, int l,
               const double* b, double gap, int sweeps) {
  double a = pp.ybar;
  bool finite = std::isfinite(gap);
  for (int j = 0; j < blk.q; ++j) {
    double v = b[j];
    if (blk.standardize) v = wk.sd[j] > 0 ? b[j] / wk.sd[j] : 0.0;
    if (wk.nrm[j] == 0.0) v = 0.0;
    finite = finite && std::isfinite(v);
    if (blk.intercept) a -= wk.xbar[j] * v;
  }
  if (!finite || !std::isfinite(a)) return false;
  double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
  double a0 = pp.ybar;
  for (int j = 0; j < blk.q; ++j) {
    double v = b[j];
    if (blk.standardize) v = wk.sd[j] > 0 ? b[j] / wk.sd[j] : 0.0;
    if (wk.nrm[j] == 0.0) v = 0.0;
    beta[j] = v;
    if (blk.intercept) a0 -= wk.xbar[j] * v;
  }
  out.a0[static_cast<std::int64_t>(l) * out.bigK] = blk.intercept ? a0 : 0.0;
  out.gap[static_cast<std::int64_t>(l) * out.bigK] = gap;
  out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = sweeps;
  return true;
}

void write_nan(const Block& blk, const Out& out, int l, int sweeps) {
  double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
  for (int j = 0; j < blk.q; ++j) beta[j] = NAN;
  out.a0[static_cast<std::int64_t>(l) * out.bigK] = NAN;
  out.gap[static_cast<std::int64_t>(l) * out.bigK] = NAN;
  out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = sweeps;
}

void write_empty(const Block& blk, const Out& out, int L) {
  for (int l = 0; l < L; ++l) {
    double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
    for (int j = 0; j < blk.q; ++j) beta[j] = 0.0;
    out.a0[static_cast<std::int64_t>(l) * out.bigK] = 0.0;
    out.gap[static_cast<std::int64_t>(l) * out.bigK] = 0.0;
    out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = 0;
  }
}

void set_thresholds(const Block& blk, Work& wk, double lambda) {
  for (int j = 0; j < blk.q; ++j) wk.t[j] = lambda * blk.w[j];
}

}  // namespace

void prepare(const Block& blk, Work& wk, Prepared& pp, bool need_gram) {
  const int n = blk.n, q = blk.q;
  pp.u = 0;
  pp.uprev = -1;
  pp.hrows = 0;
  pp.ybar = 0.0;
  pp.stats = false;
  const bool gram_block = wk.G != nullptr && use_gram(n, q);
  pp.gram = need_gram && gram_block;
  const bool transform = blk.intercept || blk.standardize;
  if (!transform) {
    pp.Z = blk.X;
    pp.yw = blk.y;
    for (int j = 0; j < q; ++j) {
      wk.xbar[j] = 0.0;
      wk.sd[j] = 1.0;
    }
  } else {
    double ys = 0.0;
    if (blk.intercept) {
      for (int i = 0; i < n; ++i) ys += blk.y[i];
      pp.ybar = ys / n;
    }
    for (int i = 0; i < n; ++i) wk.yw[i] = blk.y[i] - pp.ybar;
    pp.yw = wk.yw;
    column_scales(blk, wk);
    // Residual-form blocks sweep over the stored working columns; Gram-form
    // blocks need them only for a rare certificate and make them then.
    pp.Z = nullptr;
    if (!gram_block) {
      for (int j = 0; j < q; ++j)
        working_column(blk, wk, j, wk.Z + static_cast<std::int64_t>(j) * n);
      pp.Z = wk.Z;
    }
  }
  double yy = 0.0;
  for (int i = 0; i < n; ++i) yy += pp.yw[i] * pp.yw[i];
  pp.yy = yy;
  pp.normy = std::sqrt(yy);
  if (pp.gram) {
    form_gram(blk, wk, pp);
  } else {
    column_products(blk, wk, pp);
  }
  const double eps_n = 8.0 * blk.n * DBL_EPSILON;
  for (int j = 0; j < q; ++j) wk.tiny[j] = eps_n * std::sqrt(wk.nrm[j]) * pp.normy;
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

bool fit_block(const Block& blk, Work& wk, const double* lambda, int L, double lambda_prev,
               double thresh, int maxit, double* state, const Out& out) {
  const int q = blk.q;
  if (blk.n == 0) {
    write_empty(blk, out, L);
    for (int j = 0; j < q; ++j) state[j] = 0.0;
    return true;
  }
  Prepared pp;
  prepare(blk, wk, pp, true);
  double* b = wk.b;
  for (int j = 0; j < q; ++j) b[j] = lambda_prev > 0 && wk.nrm[j] > 0 ? state[j] : 0.0;
  double lprev = lambda_prev;
  for (int l = 0; l < L; ++l) {
    const double lam = lambda[l];
    set_thresholds(blk, wk, lam);
    set_U(blk, wk, pp, false);
    Certificate cert = certify(blk, wk, pp);
    int sw = 0;
    if (cert.gap > thresh) {
      // Strong set from the start coefficients.
      const double bound = 2.0 * lam - lprev;
      int m = 0;
      for (int j = 0; j < q; ++j) {
        const bool in = wk.nrm[j] > 0 && (lprev <= 0 || wk.inU[j] || b[j] != 0.0 ||
                                          std::fabs(wk.gf[j]) >= blk.w[j] * bound);
        wk.inS[j] = in ? 1 : 0;
        if (in) wk.list[m++] = j;
      }
      if (pp.gram)
        for (int j = 0; j < q; ++j) wk.g[j] = wk.gf[j];
      double tol = 0.1 * thresh * cert.primal;
      int since = 0;
      bool settled = false;  // the active cycle covered all of S and settled
      double settled_ch = 0.0;
      for (;;) {
        if (sw >= maxit) {  // the active cycle used the last sweeps
          cert = certify(blk, wk, pp);
          break;
        }
        double ch = settled_ch;
        if (!settled) {
          ch = sweep(blk, wk, pp, wk.list, m);
          ++sw;
          ++since;
        }
        settled = false;
        if (ch <= tol || sw >= maxit || since >= kCheckEvery) {
          cert = certify(blk, wk, pp);
          since = 0;
          if (!(cert.gap > thresh) || sw >= maxit) break;
          if (pp.gram)
            for (int j = 0; j < q; ++j) wk.g[j] = wk.gf[j];
          bool added = false;
          for (int j = 0; j < q; ++j)
            if (!wk.inS[j] && wk.nrm[j] > 0 && std::fabs(wk.gf[j]) > wk.t[j]) {
              wk.inS[j] = 1;
              added = true;
            }
          if (added) {
            m = 0;
            for (int j = 0; j < q; ++j)
              if (wk.inS[j]) wk.list[m++] = j;
          } else if (Step st = newton_step(blk, wk, pp); st != Step::none) {
            // A step that stopped where a coefficient reached 0 leaves a
            // smaller sign pattern: solve on that one at once, until a step
            // is whole or none lowers P (each partial step sets a
            // coefficient to 0; at most q more of them). Then sweep and
            // check again.
            for (int more = 0; st == Step::partial && more < q; ++more)
              st = newton_step(blk, wk, pp);
          } else if (ch <= tol) {
            const double ratio = thresh / cert.gap;
            double f = ratio * ratio;
            if (f > 0.1) f = 0.1;
            if (f < 1e-6) f = 1e-6;
            tol *= f;
          }
          continue;
        }
        // Cycle on the active part of the strong set until it settles.
        int ma = 0;
        for (int a = 0; a < m; ++a) {
          const int j = wk.list[a];
          if (b[j] != 0.0 || wk.inU[j]) wk.act[ma++] = j;
        }
        while (ma > 0 && sw < maxit && since < kCheckEvery) {
          const double cha = sweep(blk, wk, pp, wk.act, ma);
          ++sw;
          ++since;
          if (cha <= tol) {
            // A sweep over S would repeat this one: check at once.
            settled = ma == m;
            settled_ch = cha;
            break;
          }
        }
      }
    }
    bool finite = !std::isnan(cert.gap);
    for (int j = 0; j < q; ++j) finite = finite && std::isfinite(b[j]);
    if (!finite || !write_out(blk, wk, pp, out, l, b, cert.gap, sw)) {
      for (int k = l; k < L; ++k) write_nan(blk, out, k, k == l ? sw : 0);
      for (int j = 0; j < q; ++j) state[j] = NAN;
      return false;
    }
    lprev = lam;
  }
  for (int j = 0; j < q; ++j) state[j] = b[j];
  return true;
}

void certify_only(const Block& blk, Work& wk, const double* lambda, int L, const double* bk,
                  const Out& out) {
  const int q = blk.q;
  if (blk.n == 0) {
    // The packed entry's coefficients stay as they are (0, or NaN where its
    // whole fit overflowed).
    for (int l = 0; l < L; ++l) {
      const double* src = bk + static_cast<std::int64_t>(l) * out.p;
      bool finite = true;
      for (int j = 0; j < q; ++j) finite = finite && std::isfinite(src[j]);
      out.a0[static_cast<std::int64_t>(l) * out.bigK] = finite ? 0.0 : NAN;
      out.gap[static_cast<std::int64_t>(l) * out.bigK] = finite ? 0.0 : NAN;
      out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = 0;
    }
    return;
  }
  Prepared pp;
  prepare(blk, wk, pp, true);
  for (int l = 0; l < L; ++l) {
    const double* src = bk + static_cast<std::int64_t>(l) * out.p;
    bool finite = true;
    for (int j = 0; j < q; ++j) {
      wk.b[j] = wk.nrm[j] > 0 ? src[j] : 0.0;
      finite = finite && std::isfinite(src[j]);
    }
    pp.stats = false;
    if (!finite) {
      write_nan(blk, out, l, 0);
      continue;
    }
    set_thresholds(blk, wk, lambda[l]);
    set_U(blk, wk, pp, false);
    const Certificate cert = certify(blk, wk, pp);
    if (!write_out(blk, wk, pp, out, l, wk.b, cert.gap, 0)) {
      // Finite coefficients whose certificate (or intercept) left the range
      // of double: the coefficients as fitted, the rest NaN.
      double* beta = out.beta + static_cast<std::int64_t>(l) * out.p;
      for (int j = 0; j < q; ++j) {
        double v = wk.b[j];
        if (blk.standardize) v = wk.sd[j] > 0 ? wk.b[j] / wk.sd[j] : 0.0;
        beta[j] = wk.nrm[j] == 0.0 ? 0.0 : v;
      }
      out.a0[static_cast<std::int64_t>(l) * out.bigK] = blk.intercept ? NAN : 0.0;
      out.gap[static_cast<std::int64_t>(l) * out.bigK] = NAN;
      out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = 0;
    }
  }
}

double block_lambda_max(const Block& blk, Work& wk) {
  if (blk.n == 0) return 0.0;
  // The Gram matrix only serves the unpenalised columns' correction.
  bool unpenalised = false;
  for (int j = 0; j < blk.q; ++j) unpenalised = unpenalised || blk.w[j] == 0.0;
  Prepared pp;
  prepare(blk, wk, pp, unpenalised);
  set_U(blk, wk, pp, true);
  const int q = blk.q, u = pp.u;
  if (u > 0 && u <= wk.umax) {
    for (int s = 0; s < u; ++s) wk.tmp[s] = wk.c[wk.U[s]];
    solve_U(wk, pp, wk.tmp);
  }
  double lmax = 0.0;
  for (int j = 0; j < q; ++j) {
    if (!(wk.nrm[j] > 0) || blk.w[j] == 0.0) continue;
    double v = wk.c[j];
    if (u > 0 && u <= wk.umax)
      for (int s = 0; s < u; ++s)
        if (wk.delta[s] != 0.0) v -= gu(wk, pp, s)[j] * wk.delta[s];
    const double ratio = std::fabs(v) / blk.w[j];
    if (ratio > lmax) lmax = ratio;
  }
  return lmax;
}

namespace {
inline int gram_ld(int q) { return (q + 1 + 7) / 8 * 8; }
// The active-set factor: q x q for Gram-form blocks, umax x umax for the others.
inline std::int64_t h_size(int q, std::int64_t um, bool any_gram, bool any_resid) {
  const std::int64_t g = any_gram ? static_cast<std::int64_t>(q) * q : 0;
  const std::int64_t r = any_resid ? um * um : 0;
  return g > r ? g : r;
}
}  // namespace

void work_sizes(std::int64_t n_max, std::int64_t n_resid, int q, bool transform, bool any_gram,
                bool any_resid, int* umax, std::int64_t* doubles, std::int64_t* ints) {
  std::int64_t um = q;
  if (n_max < um) um = n_max;
  const std::int64_t cap = q > 0 ? (std::int64_t{1} << 24) / q : 0;
  if (um > cap) um = cap < 1 ? 1 : cap;
  if (q == 0 || n_max == 0) um = 0;
  *umax = static_cast<int>(um);
  const std::int64_t ld = gram_ld(q);
  std::int64_t d = 0;
  if (transform) d += n_resid * q + n_max + (any_gram ? n_max : 0);
  d += n_max;                                   // r
  if (any_gram) d += static_cast<std::int64_t>(q) * q + ld * ld + kChunk * ld;
  d += h_size(q, um, any_gram, any_resid) + q;  // H, xa
  if (any_resid) d += static_cast<std::int64_t>(q) * um + um * um;
  d += um * um + 2 * um + 9 * static_cast<std::int64_t>(q);
  *doubles = d;
  *ints = 7 * static_cast<std::int64_t>(q) + um;
}

void carve(Work& wk, double* dbl, int* ints, std::int64_t n_max, std::int64_t n_resid, int q,
           bool transform, bool any_gram, bool any_resid, int umax) {
  wk.q = q;
  wk.umax = umax;
  wk.ld = gram_ld(q);
  const std::int64_t ld = wk.ld;
  double* at = dbl;
  auto take = [&at](std::int64_t count) {
    double* v = at;
    at += count;
    return v;
  };
  wk.Z = transform && any_resid ? take(n_resid * q) : nullptr;
  wk.yw = transform ? take(n_max) : nullptr;
  wk.zc = transform && any_gram ? take(n_max) : nullptr;
  wk.r = take(n_max);
  wk.G = any_gram ? take(static_cast<std::int64_t>(q) * q) : nullptr;
  wk.H = take(h_size(q, umax, any_gram, any_resid));
  wk.Gx = any_gram ? take(ld * ld) : nullptr;
  wk.rows = any_gram ? take(kChunk * ld) : nullptr;
  wk.xa = take(q);
  wk.GU = any_resid ? take(static_cast<std::int64_t>(q) * umax) : nullptr;
  wk.GA = any_resid ? take(static_cast<std::int64_t>(umax) * umax) : nullptr;
  wk.chol = take(static_cast<std::int64_t>(umax) * umax);
  wk.delta = take(umax);
  wk.tmp = take(umax);
  wk.c = take(q);
  wk.g = take(q);
  wk.gf = take(q);
  wk.nrm = take(q);
  wk.xbar = take(q);
  wk.sd = take(q);
  wk.t = take(q);
  wk.b = take(q);
  wk.tiny = take(q);
  wk.inS = ints;
  wk.list = ints + q;
  wk.U = ints + 2 * q;
  wk.Uold = ints + 3 * q;
  wk.inU = ints + 4 * q;
  wk.act = ints + 5 * q;
  wk.keep = ints + 6 * q;
  wk.Aold = ints + 6 * q + umax;
}

}  // namespace blpath
