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
 *    Gx = [Z yw]'[Z yw], a run's partial sums, which are folded into G and
 *    c run by run.
 *
 *    GramForm::correlations forms g = c - G b, the correlations of the
 *    residual, from G alone: q operations per non-zero coefficient.
 *
 *    ResidualForm::moments forms nrm_j = ||z_j||^2 and c_j = z_j'yw alone,
 *    kSide columns side by side.
 *
 *    Every entry's sum over the rows is cut into runs of kGramRows rows
 *    (path.h): the partial sum of each run from zero, its rows in ascending
 *    order, and the runs' partials added in run order. A block of at most
 *    kGramRows rows has each entry summed over its rows in order. Both
 *    forms give a block the same nrm_j and c_j.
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

#include <atomic>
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

// Adds the partial sums P (ld x ld, upper triangle) of run g of kGramRows
// rows into rows jlo ... jhi-1 of G's upper triangle and c: run 0's are
// copied, every later run's added, so that each entry is the partials of
// the runs added in run order, whatever adds them.
void fold_run(const Block& blk, Work& wk, const double* P, int g, int jlo, int jhi) {
  const int q = blk.q, ld = wk.ld;
  if (jhi > q) jhi = q;
  for (int j = jlo; j < jhi; ++j) {
    const double* p = P + static_cast<std::int64_t>(j) * ld;
    double* Gj = wk.G + static_cast<std::int64_t>(j) * q;
    if (g == 0) {
      for (int k = j; k < q; ++k) Gj[k] = p[k];
      wk.c[j] = p[q];
    } else {
      for (int k = j; k < q; ++k) Gj[k] += p[k];
      wk.c[j] += p[q];
    }
  }
}

// Rows jlo ... jhi-1 of the ld x ld matrix P set to 0.
void zero_rows(double* P, int ld, int jlo, int jhi) {
  const std::int64_t end = static_cast<std::int64_t>(jhi) * ld;
  for (std::int64_t v = static_cast<std::int64_t>(jlo) * ld; v < end; ++v) P[v] = 0.0;
}

// Run g's partial sums (rows g kGramRows ... of [Z yw 0]) into P, from
// zero, a chunk of rows (made in rows, kChunk x ld) at a time.
void run_products(const Block& blk, const Work& wk, const Prepared& pp, int g, double* rows,
                  double* P) {
  const int ld = wk.ld, nb = blk.q + 1;
  const int i0 = g * kGramRows;
  const int end = blk.n - i0 < kGramRows ? blk.n : i0 + kGramRows;
  zero_rows(P, ld, 0, ld);
  for (int i = i0; i < end; i += kChunk) {
    const int m = end - i < kChunk ? end - i : kChunk;
    chunk_rows(blk, wk, pp, i, m, rows);
    gram_chunk(rows, m, ld, nb, P, 0, nb);
  }
}

// The rows of Gx cut into at most `most` panels of whole fours (rows
// panel[r] ... panel[r+1]-1), the largest panel's share of the kernel's
// work the least it can be (a row j costs nb - j / 8 * 8 products a row of
// the design); returns the panels.
int balanced_panels(int nb, int most, int* panel) {
  const int units = (nb + 3) / 4;
  auto cost = [nb](int u) {
    const int rows = nb - 4 * u < 4 ? nb - 4 * u : 4;
    return static_cast<std::int64_t>(rows) * (nb - 4 * u / 8 * 8);
  };
  // Packed greedily under a bound on a panel's work, found by bisection.
  auto pack = [&](std::int64_t bound, int* to) {
    int count = 0;
    std::int64_t load = 0;
    if (to) to[0] = 0;
    for (int u = 0; u < units; ++u) {
      if (load > 0 && load + cost(u) > bound) {
        ++count;
        if (to && count <= most) to[count] = 4 * u;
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
    if (pack(mid, nullptr) <= most)
      hi = mid;
    else
      lo = mid + 1;
  }
  const int ranges = pack(lo, panel);
  panel[ranges] = nb;
  return ranges;
}

// Gx on wk.share threads, a batch of rows at a time: each batch's rows of
// [Z yw 0], cut by rows among the threads, then its products, cut by the
// rows of Gx (balanced_panels) so that every entry is one thread's, its
// terms added in ascending row order as on one thread. A batch lies within
// one run of kGramRows rows (its rows divide kGramRows, or it holds the
// block): a panel starts its run's partial sums from zero and, at the
// run's last batch, folds them into G and c. The batches take turns in
// two buffers: in one hand-out of work each thread adds the products of
// batch t - 1 (whose rows the hand-out before wrote) and writes its rows
// of batch t into the other buffer, so that a batch costs one wait for the
// threads, not two.
struct SharedGram {
  const Block* blk;
  Work* wk;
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
    if (jlo < jhi && i0 % kGramRows == 0) zero_rows(g.Gx, ld, jlo, jhi);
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
    if (jlo < jhi && ((i0 + m) % kGramRows == 0 || i0 + m == g.n))
      fold_run(*g.blk, *g.wk, g.Gx, i0 / kGramRows, jlo, jhi);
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
  const int nb = blk.q + 1;
  const int units = (nb + 3) / 4;
  SharedGram sg;
  sg.blk = &blk;
  sg.wk = &wk;
  sg.pp = &pp;
  sg.Gx = wk.Gx;
  sg.ranges = balanced_panels(nb, wk.share < units ? wk.share : units, sg.panel);
  sg.share = wk.share;
  sg.n = blk.n;
  sg.rows = wk.batch_rows;
  sg.buffer[0] = wk.batch;
  sg.buffer[1] = wk.batch + static_cast<std::int64_t>(wk.batch_rows) * wk.ld;
  const int batches = (blk.n + wk.batch_rows - 1) / wk.batch_rows;
  for (sg.t = 0; sg.t <= batches; ++sg.t) blthreads::run_ranges(sg.share, shared_gram_range, &sg);
}

// Runs of kGramRows rows shared among wk.share threads by runs: each
// thread takes the next run of the round that no thread has taken yet and
// makes its partial sums into the run's own slot (ld x ld) from its own
// rows of the design, which no other thread reads; then the slots are
// folded into G and c in run order, the rows of G cut among the threads.
// Which thread makes a run changes no bit (its partials are the same
// whoever makes them), so the runs go to whichever thread is free: a core
// slowed by other work takes fewer. The slots, and each thread's chunk of
// rows, are carved from the batch buffers.
struct SharedRuns {
  const Block* blk;
  Work* wk;
  const Prepared* pp;
  double* slots;  // `count` slots of ld x ld
  double* rows;   // share buffers of kChunk x ld
  int first = 0, count = 0;  // this round: runs first ... first + count - 1
  int share = 0, ranges = 0;
  std::atomic<int> next{0};  // the round's next run not yet taken (from 0)
  int panel[blthreads::kMaxThreads + 1];
};

void shared_runs_range(void* ctx, int r) {
  SharedRuns& s = *static_cast<SharedRuns*>(ctx);
  const std::int64_t ld = s.wk->ld;
  for (int v = s.next.fetch_add(1, std::memory_order_relaxed); v < s.count;
       v = s.next.fetch_add(1, std::memory_order_relaxed))
    run_products(*s.blk, *s.wk, *s.pp, s.first + v, s.rows + r * kChunk * ld,
                 s.slots + v * ld * ld);
}

void shared_runs_fold(void* ctx, int r) {
  const SharedRuns& s = *static_cast<const SharedRuns*>(ctx);
  const std::int64_t ld = s.wk->ld;
  if (r >= s.ranges) return;
  for (int v = 0; v < s.count; ++v)
    fold_run(*s.blk, *s.wk, s.slots + v * ld * ld, s.first + v, s.panel[r], s.panel[r + 1]);
}

// The slots a round can hold beside the threads' chunks of rows, in the
// batch buffers.
int run_slots(const Work& wk) {
  const std::int64_t ld = wk.ld;
  const std::int64_t room =
      2 * static_cast<std::int64_t>(wk.batch_rows) * ld - wk.share * kChunk * ld;
  return room > 0 ? static_cast<int>(room / (ld * ld)) : 0;
}

// Whether the runs keep the threads about as busy as the panels do: a
// round's runs are cut among the threads by whole runs, so a block of a
// few runs leaves some threads idle while others take two.
bool share_by_runs(const Block& blk, const Work& wk) {
  const int runs = (blk.n + kGramRows - 1) / kGramRows;
  const int per_round = run_slots(wk) / wk.share * wk.share;
  if (runs < wk.share || per_round < wk.share) return false;
  std::int64_t longest = 0;  // the runs of the busiest thread, over the rounds
  for (int first = 0; first < runs; first += per_round) {
    const int count = runs - first < per_round ? runs - first : per_round;
    longest += (count + wk.share - 1) / wk.share;
  }
  return 5 * static_cast<std::int64_t>(runs) >= 4 * longest * wk.share;
}

void shared_runs(const Block& blk, Work& wk, const Prepared& pp) {
  const int nb = blk.q + 1, units = (nb + 3) / 4;
  const std::int64_t ld = wk.ld;
  SharedRuns s;
  s.blk = &blk;
  s.wk = &wk;
  s.pp = &pp;
  s.share = wk.share;
  s.rows = wk.batch;
  s.slots = wk.batch + wk.share * kChunk * ld;
  s.ranges = balanced_panels(nb, wk.share < units ? wk.share : units, s.panel);
  const int runs = (blk.n + kGramRows - 1) / kGramRows;
  const int per_round = run_slots(wk) / wk.share * wk.share;
  for (s.first = 0; s.first < runs; s.first += per_round) {
    s.count = runs - s.first < per_round ? runs - s.first : per_round;
    s.next.store(0, std::memory_order_relaxed);
    blthreads::run_ranges(s.share, shared_runs_range, &s);
    blthreads::run_ranges(s.share, shared_runs_fold, &s);
  }
}

}  // namespace

// Each entry of G and c is the sum, in run order, of partial sums over
// runs of kGramRows consecutive rows, each partial the run's products
// added from zero in ascending row order: a block of at most kGramRows
// rows has every entry summed over its rows in order. The runs fix the
// order of every addition, so the threads (by panels of entries, or by
// runs) give the bits of one thread.
void GramForm::moments(const Block& blk, Work& wk, const Prepared& pp) {
  const int n = blk.n, q = blk.q, nb = q + 1;
  if (wk.share > 1 && wk.batch && nb > 8) {
    if (share_by_runs(blk, wk))
      shared_runs(blk, wk, pp);
    else
      shared_gram(blk, wk, pp);
  } else {
    for (int g = 0; g == 0 || g * kGramRows < n; ++g) {
      run_products(blk, wk, pp, g, wk.rows, wk.Gx);
      fold_run(blk, wk, wk.Gx, g, 0, q);
    }
  }
  for (int j = 0; j < q; ++j) wk.nrm[j] = wk.G[static_cast<std::int64_t>(j) * q + j];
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
// ||z_j||^2 and z_j'yw of columns lo ... hi-1 (lo a multiple of kSide),
// each the sum in run order of its partial sums over runs of kGramRows
// rows (each from zero, its rows in ascending order), as G's diagonal and
// c are in Gram form: the two forms give every block the same sums.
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
    for (int i0 = 0; i0 < n; i0 += kGramRows) {
      const int end = n - i0 < kGramRows ? n : i0 + kGramRows;
      double t2[kSide], ty[kSide];
      for (int c = 0; c < kSide; ++c) {
        t2[c] = 0.0;
        ty[c] = 0.0;
      }
      if (stored) {
        for (int i = i0; i < end; ++i) {
          const double yi = pp.yw[i];
#pragma GCC unroll 4
          for (int c = 0; c < kSide; ++c) {
            t2[c] += z[c][i] * z[c][i];
            ty[c] += z[c][i] * yi;
          }
        }
      } else {
        for (int i = i0; i < end; ++i) {
          const double yi = pp.yw[i];
#pragma GCC unroll 4
          for (int c = 0; c < kSide; ++c) {
            const double v = zval(blk, wk, jc[c], z[c][i]);
            t2[c] += v * v;
            ty[c] += v * yi;
          }
        }
      }
      for (int c = 0; c < kSide; ++c) {
        s2[c] = i0 == 0 ? t2[c] : s2[c] + t2[c];
        sy[c] = i0 == 0 ? ty[c] : sy[c] + ty[c];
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
