/*
 *  blocklasso: the cross products of one block of the lasso path
 *
 *  SYNOPSIS
 *
 *    #include "path/forms.h"
 *    void GramForm::moments(const Block& blk, Work& wk, const Prepared& pp);
 *    void GramForm::correlations(const Work& wk, double* g);
 *    void ResidualForm::moments(const Block& blk, Work& wk, const Prepared& pp);
 *
 *  DESCRIPTION
 *
 *    GramForm::moments forms G = Z'Z (q x q, both triangles), c = Z'yw and
 *    nrm_j = G_jj: the rows of [Z yw] are taken kChunk at a time into a
 *    row-major buffer (working values made on the fly when the columns are
 *    not stored) and each chunk is added into the upper triangle of
 *    Gx = [Z yw]'[Z yw]. Every entry is summed over the rows in ascending
 *    order.
 *
 *    GramForm::correlations forms g = c - G b, the correlations of the
 *    residual, from G alone: q operations per non-zero coefficient.
 *
 *    ResidualForm::moments forms nrm_j = ||z_j||^2 and c_j = z_j'yw alone,
 *    kSide columns side by side.
 *
 *  NOTES
 *
 *    The chunk kernel keeps JR rows of Gx by 8 columns in vector registers
 *    over a chunk, one entry per vector lane, so each entry is the same
 *    products added in the same order whatever JR is. It is compiled twice:
 *    2 rows at a time for any x86-64 (or other) processor and 4 at a time
 *    for the AVX2 target; both give the same bits (no fused multiply-add,
 *    fp_strict.h), the wide one is only faster. The choice follows the row
 *    kernels' (solver/kernels.cpp): the processor's best, unless the
 *    portable ones were asked for through blocklasso_set_kernels.
 *
 *  REFERENCES
 *
 *    J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
 *    generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
 *    (2010) 1-22 (section 2.2: the covariance updates from <x_j, x_k>).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cstdint>

#include "path/forms.h"
#include "path/path.h"
#include "path/scale.h"
#include "solver/solver.h"

namespace blpath {
namespace {

// One chunk of m rows (row-major, leading dimension ld, nb used columns,
// the rest 0) added into the upper triangle of Gx: Gx_jk += sum_i
// z_ij z_ik, the rows in ascending order, one entry per vector lane.
// JR rows of Gx by 8 columns at a time stay in registers over the chunk.
typedef double d4 __attribute__((vector_size(32)));

// Rows jlo ... jhi-1 of Gx only (jlo a multiple of 4; jhi a multiple of 4
// or nb): what one thread adds when the entries are shared. A tile of JR
// rows (JR divides 4) starting at row j0 spans columns j0 / 8 * 8 ... nb -
// 1: the few entries left of the diagonal that it adds too are never read.
template <int JR>
inline __attribute__((always_inline)) void gram_chunk_body(const double* rows, int m, int ld,
                                                           int nb, double* Gx, int jlo, int jhi) {
  for (int j0 = jlo; j0 < jhi; j0 += JR)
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

void gram_chunk_portable(const double* rows, int m, int ld, int nb, double* Gx, int jlo,
                         int jhi) {
  gram_chunk_body<2>(rows, m, ld, nb, Gx, jlo, jhi);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void gram_chunk_avx2(const double* rows, int m, int ld, int nb,
                                                     double* Gx, int jlo, int jhi) {
  gram_chunk_body<4>(rows, m, ld, nb, Gx, jlo, jhi);
}
#endif

void gram_chunk(const double* rows, int m, int ld, int nb, double* Gx, int jlo, int jhi) {
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) {
    gram_chunk_avx2(rows, m, ld, nb, Gx, jlo, jhi);
    return;
  }
#endif
  gram_chunk_portable(rows, m, ld, nb, Gx, jlo, jhi);
}

constexpr int kAhead = 4;  // chunks between a column's rows read and those prefetched

// Rows i0 ... i0 + m - 1 of [Z yw 0] into to (row-major, stride ld).
inline __attribute__((always_inline)) void chunk_rows_body(const Block& blk, const Work& wk,
                                                           const Prepared& pp, int i0, int m,
                                                           double* to) {
  const int n = blk.n, q = blk.q, nb = q + 1, ld = wk.ld;
  const bool stored = pp.Z != nullptr;
  // kSide columns at a time, kChunk rows at a time: each column's working
  // values (zval's, column by column in contiguous runs, which the
  // compiler vectorises) into t, then t's rows into the chunk's rows.
  for (int s0 = 0; s0 < m; s0 += kChunk) {
    const int ms = m - s0 < kChunk ? m - s0 : kChunk;
    for (int j0 = 0; j0 < q; j0 += kSide) {
      const int w = q - j0 < kSide ? q - j0 : kSide;
      double t[kSide][kChunk];
      for (int c = 0; c < w; ++c) {
        const int j = j0 + c;
        const double* src =
            (stored ? pp.Z : blk.X) + static_cast<std::int64_t>(j) * n + i0 + s0;
        double* tc = t[c];
        const double sd = wk.sd[j], xb = wk.xbar[j];
        // The rows kAhead chunks on, asked for now: the q columns are as
        // many streams from memory, more than the processor follows alone.
        if (i0 + s0 + (kAhead + 1) * kChunk <= n)
          for (int l = 0; l < kChunk; l += 8) __builtin_prefetch(src + kAhead * kChunk + l);
        if (stored) {
          for (int i = 0; i < ms; ++i) tc[i] = src[i];
        } else if (sd == 0.0) {
          for (int i = 0; i < ms; ++i) tc[i] = 0.0;
        } else if (blk.standardize) {
          for (int i = 0; i < ms; ++i) tc[i] = (src[i] - xb) / sd;
        } else {
          for (int i = 0; i < ms; ++i) tc[i] = src[i] - xb;
        }
      }
      for (int i = 0; i < ms; ++i) {
        double* zi = to + static_cast<std::int64_t>(s0 + i) * ld + j0;
        for (int c = 0; c < w; ++c) zi[c] = t[c][i];
      }
    }
  }
  for (int i = 0; i < m; ++i) {
    double* zi = to + static_cast<std::int64_t>(i) * ld;
    zi[q] = pp.yw[i0 + i];
    for (int k = nb; k < ld; ++k) zi[k] = 0.0;
  }
}

// The working values' subtractions and divisions are correctly rounded at
// any vector width: the AVX2 build of the same loops (four values per
// division instead of two, the divisions being what bounds the pass) gives
// the same bits.
void chunk_rows_portable(const Block& blk, const Work& wk, const Prepared& pp, int i0, int m,
                         double* to) {
  chunk_rows_body(blk, wk, pp, i0, m, to);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void chunk_rows_avx2(const Block& blk, const Work& wk,
                                                     const Prepared& pp, int i0, int m,
                                                     double* to) {
  chunk_rows_body(blk, wk, pp, i0, m, to);
}
#endif

void chunk_rows(const Block& blk, const Work& wk, const Prepared& pp, int i0, int m,
                double* to) {
#if BLOCKLASSO_AVX2_KERNELS
  if (blocklasso::avx2_kernels()) {
    chunk_rows_avx2(blk, wk, pp, i0, m, to);
    return;
  }
#endif
  chunk_rows_portable(blk, wk, pp, i0, m, to);
}

// Gx on wk.share threads, a batch of rows at a time: each batch's rows of
// [Z yw 0], cut by rows among the threads, then its products, cut by the
// rows of Gx (in fours, the most even cut of the kernel's work: a row j
// costs nb - j / 8 * 8 products a batch row) so that every entry is one
// thread's, its terms added in ascending row order as on one thread. The
// batches take turns in two buffers: in one hand-out of work each thread
// adds the products of batch t - 1 (whose rows the hand-out before wrote)
// and writes its rows of batch t into the other buffer, so that a batch
// costs one wait for the threads, not two. Range r of the panels is rows
// panel[r] ... panel[r+1]-1.
struct SharedGram {
  const Block* blk;
  const Work* wk;
  const Prepared* pp;
  double* Gx;
  double* buffer[2];
  int n = 0, rows = 0;  // the block's rows, a batch's rows
  int t = 0;            // this hand-out: batch t's rows, batch t - 1's products
  int ranges = 0;       // the panels (at most share)
  int share = 0;        // the threads, among which each batch's rows are cut
  int panel[blthreads::kMaxThreads + 1];
};

void shared_gram_range(void* ctx, int r) {
  const SharedGram& g = *static_cast<const SharedGram*>(ctx);
  const int ld = g.wk->ld, nb = g.blk->q + 1;
  if (g.t > 0 && r < g.ranges) {
    const int i0 = (g.t - 1) * g.rows;
    const int m = g.n - i0 < g.rows ? g.n - i0 : g.rows;
    const double* batch = g.buffer[(g.t - 1) % 2];
    const int jlo = g.panel[r], jhi = g.panel[r + 1];
    if (jlo < jhi)
      for (int c0 = 0; c0 < m; c0 += kChunk) {
        const int mm = m - c0 < kChunk ? m - c0 : kChunk;
        // The next chunk's lines that this range reads (columns from its
        // first row's eight on), asked for before this chunk's products:
        // the other threads wrote them, so they come from their caches.
        const int next = m - c0 - mm < kChunk ? m - c0 - mm : kChunk;
        for (int i = 0; i < next; ++i) {
          const double* zi = batch + static_cast<std::int64_t>(c0 + mm + i) * ld;
          for (int k = jlo / 8 * 8; k < nb; k += 8) __builtin_prefetch(zi + k);
        }
        gram_chunk(batch + static_cast<std::int64_t>(c0) * ld, mm, ld, nb, g.Gx, jlo, jhi);
      }
  }
  const int i0 = g.t * g.rows;
  if (i0 < g.n) {
    const int m = g.n - i0 < g.rows ? g.n - i0 : g.rows;
    const int a = static_cast<int>(static_cast<std::int64_t>(m) * r / g.share);
    const int b = static_cast<int>(static_cast<std::int64_t>(m) * (r + 1) / g.share);
    if (b > a)
      chunk_rows(*g.blk, *g.wk, *g.pp, i0 + a, b - a,
                 g.buffer[g.t % 2] + static_cast<std::int64_t>(a) * ld);
  }
}

void shared_gram(const Block& blk, Work& wk, const Prepared& pp) {
  const int n = blk.n, nb = blk.q + 1;
  const int units = (nb + 3) / 4;
  SharedGram sg;
  sg.blk = &blk;
  sg.wk = &wk;
  sg.pp = &pp;
  sg.Gx = wk.Gx;
  const int most = wk.share < units ? wk.share : units;
  sg.ranges = most;
  // The panels: the least bound on a panel's work for which `most` panels
  // of whole units hold every unit (packed greedily), found by bisection.
  auto cost = [nb](int u) {
    const int rows = nb - 4 * u < 4 ? nb - 4 * u : 4;
    return static_cast<std::int64_t>(rows) * (nb - 4 * u / 8 * 8);
  };
  auto panels = [&](std::int64_t bound, int* panel) {
    int count = 0;
    std::int64_t load = 0;
    if (panel) panel[0] = 0;
    for (int u = 0; u < units; ++u) {
      if (load > 0 && load + cost(u) > bound) {
        ++count;
        if (panel && count <= most) panel[count] = 4 * u;
        load = 0;
      }
      load += cost(u);
    }
    return count + 1;
  };
  std::int64_t lo = 0, hi = 0;
  for (int u = 0; u < units; ++u) {
    lo = lo > cost(u) ? lo : cost(u);
    hi += cost(u);
  }
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (panels(mid, nullptr) <= most)
      hi = mid;
    else
      lo = mid + 1;
  }
  sg.ranges = panels(lo, sg.panel);
  sg.panel[sg.ranges] = nb;
  sg.share = wk.share;
  sg.n = n;
  sg.rows = wk.batch_rows;
  sg.buffer[0] = wk.batch;
  sg.buffer[1] = wk.batch + static_cast<std::int64_t>(wk.batch_rows) * wk.ld;
  const int batches = (n + wk.batch_rows - 1) / wk.batch_rows;
  for (sg.t = 0; sg.t <= batches; ++sg.t) blthreads::run_ranges(sg.share, shared_gram_range, &sg);
}

}  // namespace

void GramForm::moments(const Block& blk, Work& wk, const Prepared& pp) {
  const int n = blk.n, q = blk.q, nb = q + 1, ld = wk.ld;
  double* Gx = wk.Gx;
  for (std::int64_t v = 0; v < static_cast<std::int64_t>(ld) * ld; ++v) Gx[v] = 0.0;
  if (wk.share > 1 && wk.batch && nb > 8) {
    shared_gram(blk, wk, pp);
  } else {
    for (int i0 = 0; i0 < n; i0 += kChunk) {
      const int m = n - i0 < kChunk ? n - i0 : kChunk;
      chunk_rows(blk, wk, pp, i0, m, wk.rows);
      gram_chunk(wk.rows, m, ld, nb, Gx, 0, nb);
    }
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

// G is symmetric (its lower triangle a copy of the upper), so the k-th term
// of every g_j is read from row k: the sums advance side by side, each in
// its own order.
void GramForm::correlations(const Work& wk, double* g) {
  const int q = wk.q;
  const double* b = wk.b;
  for (int j = 0; j < q; ++j) g[j] = wk.c[j];
  const ScaledUpdate update = scaled_update();
  const ScaledUpdate4 update4 = scaled_update4();
  // g_j -= G_kj b_k: the product b_k G_kj, the same bits; four rows a pass
  // (each entry's terms still in ascending k).
  const double* rows[kSide];
  double d[kSide];
  int w = 0;
  for (int k = 0; k < q; ++k) {
    const double bk = b[k];
    if (bk == 0.0) continue;
    rows[w] = wk.G + static_cast<std::int64_t>(k) * q;
    d[w++] = bk;
    if (w == kSide) {
      update4(g, rows, d, q);
      w = 0;
    }
  }
  for (int c = 0; c < w; ++c) update(g, rows[c], d[c], q);
}

namespace {
// ||z_j||^2 and z_j'yw of columns lo ... hi-1 (lo a multiple of kSide).
void residual_moments(const Block& blk, Work& wk, const Prepared& pp, int lo, int hi) {
  const int n = blk.n, q = hi;
  const bool stored = pp.Z != nullptr;
  for (int j0 = lo; j0 < q; j0 += kSide) {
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

}  // namespace

void ResidualForm::moments(const Block& blk, Work& wk, const Prepared& pp) {
  over_columns(wk, blk.q, [&](int lo, int hi) { residual_moments(blk, wk, pp, lo, hi); });
}

}  // namespace blpath
