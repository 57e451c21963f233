// The row kernels and the sweep schedule of the solver. Not an ordinary
// header (it is named .h because R's package checks take no other name for
// a file in src/): a body of code compiled once per instruction set, by
// kernels_portable.cpp and kernels_avx2.cpp, each of which defines before
// including it
//
//   BL_TARGET     the function attribute that selects the instruction set
//                 (empty for the portable build)
//   BL_WIDTH      doubles per vector register, 2 or 4
//   BL_NAMESPACE  the namespace (inside blocklasso) its functions go into
//   BL_TABLE      the name of the Kernels table it defines (see solver.h)
//
// What it needs from the solver is declared in solver.h; solver.cpp reaches
// it only through the table. Nothing else includes it.
//
// Vector arithmetic here is lane by lane: each lane is rounded exactly as
// the same scalar operation would be, so the width changes how many rows or
// blocks are handled per instruction, never a result. A "chain" is one
// sequential sum (nom of one coordinate, or inner_Xy / denom of one column)
// and is always advanced one row at a time in ascending row order; several
// chains of different blocks or columns may share a vector register, one
// per lane.
#if !defined(BL_TARGET) || !defined(BL_WIDTH) || !defined(BL_NAMESPACE) || !defined(BL_TABLE)
#error "kernels_body.h is compiled through kernels_portable.cpp or kernels_avx2.cpp"
#endif

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "solver/solver.h"

namespace blocklasso {
// Everything but the table stays inside this file's translation unit, so
// that the compiler sees every call of each function (and inlines those
// called once, as the sweeps' helpers are).
namespace {
namespace BL_NAMESPACE {

constexpr int W = BL_WIDTH;
typedef double vec __attribute__((vector_size(8 * BL_WIDTH)));

// Unaligned loads and stores of W doubles. The compiler's own memcpy, not
// the library's: where _FORTIFY_SOURCE is on (as in R's default flags) the
// library's memcpy is a checking wrapper that the compiler turns into one
// plain vector move only late, after the optimisations that keep the vector
// in a register have run, which made the sweeps 1.5 times slower.
BL_TARGET inline vec vload(const double* p) {
  vec v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
BL_TARGET inline void vstore(double* p, vec v) { __builtin_memcpy(p, &v, sizeof v); }
BL_TARGET inline vec vsplat(double a) {
  vec v;
  for (int r = 0; r < W; ++r) v[r] = a;
  return v;
}

// t[l] holds the terms of rows i ... i+W-1 of chain l (l < W); acc holds the
// W chains, one per lane. Subtracts row i from every chain, then row i+1,
// and so on: a W x W transpose, then W subtractions.
BL_TARGET inline void sub_rows(vec& acc, const vec* t) {
#if BL_WIDTH == 4
  const vec u0 = __builtin_shufflevector(t[0], t[1], 0, 4, 2, 6);
  const vec u1 = __builtin_shufflevector(t[0], t[1], 1, 5, 3, 7);
  const vec u2 = __builtin_shufflevector(t[2], t[3], 0, 4, 2, 6);
  const vec u3 = __builtin_shufflevector(t[2], t[3], 1, 5, 3, 7);
  acc -= __builtin_shufflevector(u0, u2, 0, 1, 4, 5);
  acc -= __builtin_shufflevector(u1, u3, 0, 1, 4, 5);
  acc -= __builtin_shufflevector(u0, u2, 2, 3, 6, 7);
  acc -= __builtin_shufflevector(u1, u3, 2, 3, 6, 7);
#elif BL_WIDTH == 2
  acc -= __builtin_shufflevector(t[0], t[1], 0, 2);
  acc -= __builtin_shufflevector(t[0], t[1], 1, 3);
#else
#error "BL_WIDTH must be 2 or 4"
#endif
}

// ---------------------------------------------------------------------------
// inner_Xy and denom

// inner[c] = sum_i y_i x_ic and den[c] = sum_i x_ic^2 over rows [0, rows)
// for C columns of one block, 2C chains side by side.
template <int C>
BL_TARGET void column_sums(const double* y, const double* const* x, int rows, double* inner,
                           double* den) {
  double s[C], q[C];
  for (int c = 0; c < C; ++c) s[c] = q[c] = 0.0;
  int i = 0;
  for (; i + W <= rows; i += W) {
    const vec yv = vload(y + i);
    for (int c = 0; c < C; ++c) {
      const vec xv = vload(x[c] + i);
      const vec a = yv * xv;
      const vec b = xv * xv;
      for (int r = 0; r < W; ++r) {
        s[c] += a[r];
        q[c] += b[r];
      }
    }
  }
  for (; i < rows; ++i)
    for (int c = 0; c < C; ++c) {
      s[c] += y[i] * x[c][i];
      q[c] += x[c][i] * x[c][i];
    }
  for (int c = 0; c < C; ++c) {
    inner[c] = s[c];
    den[c] = q[c];
  }
}

BL_TARGET void block_sums(const Fit& f, int k, double* inner, double* den) {
  const double* x0 = block_x(f, k);
  const std::int64_t stride = block_stride(f, k);
  const double* yk = f.y + f.row0[k];
  const int rows = f.n_vec[k];
  for (int c = 0; c < f.wid; c += 4) {
    const double* x[4] = {x0, x0, x0, x0};
    for (int d = 0; d < 4 && c + d < f.wid; ++d) x[d] = x0 + (c + d) * stride;
    switch (f.wid - c) {
      case 1:
        column_sums<1>(yk, x, rows, inner + c, den + c);
        break;
      case 2:
        column_sums<2>(yk, x, rows, inner + c, den + c);
        break;
      case 3:
        column_sums<3>(yk, x, rows, inner + c, den + c);
        break;
      default:
        column_sums<4>(yk, x, rows, inner + c, den + c);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Coordinate passes over the rows
//
// A pass for one coordinate of one block: with an update pending, first
// liab_i += dp * xp_i (the change of the block's previous coordinate that
// moved, times its column), then nom -= x_i * (liab_i - b x_i). A block with
// no update pending may pass dp = 0 inside a group that has some: liab_i +
// 0 * xp_i is liab_i exactly, since the design is finite and liab, which
// starts at +0 and only ever has non-zero values added, is never -0.

// G blocks (G a multiple of W) over rows [0, end), end a multiple of W;
// chains of W blocks share a register.
template <int G, bool kUpdate>
BL_TARGET void block_rows(double* const* liab, const double* const* x, const double* const* xp,
                          const double* dp, const double* b, double* nom, int end) {
  constexpr int M = G / W;
  double* l[G];
  const double* xs[G];
  const double* xu[G];
  vec dv[G], bv[G], acc[M];
  for (int m = 0; m < M; ++m) acc[m] = vload(nom + static_cast<std::ptrdiff_t>(m) * W);
  for (int g = 0; g < G; ++g) {
    l[g] = liab[g];
    xs[g] = x[g];
    xu[g] = xp[g];
    dv[g] = vsplat(dp[g]);
    bv[g] = vsplat(b[g]);
  }
  for (int i = 0; i < end; i += W) {
    vec t[G];
    for (int g = 0; g < G; ++g) {
      const vec xv = vload(xs[g] + i);
      vec lv = vload(l[g] + i);
      if (kUpdate) {
        lv = lv + dv[g] * vload(xu[g] + i);
        vstore(l[g] + i, lv);
      }
      t[g] = xv * (lv - bv[g] * xv);
    }
    for (int m = 0; m < M; ++m) sub_rows(acc[m], t + static_cast<std::ptrdiff_t>(m) * W);
  }
  for (int m = 0; m < M; ++m) vstore(nom + static_cast<std::ptrdiff_t>(m) * W, acc[m]);
}

// G blocks (any G) over rows [0, end), end a multiple of W; one chain per
// block, fed lane by lane.
template <int G, bool kUpdate>
BL_TARGET void lane_rows(double* const* liab, const double* const* x, const double* const* xp,
                         const double* dp, const double* b, double* nom, int end) {
  double* l[G];
  const double* xs[G];
  const double* xu[G];
  vec dv[G], bv[G];
  double acc[G];
  for (int g = 0; g < G; ++g) {
    l[g] = liab[g];
    xs[g] = x[g];
    xu[g] = xp[g];
    dv[g] = vsplat(dp[g]);
    bv[g] = vsplat(b[g]);
    acc[g] = nom[g];
  }
  for (int i = 0; i < end; i += W) {
    vec t[G];
    for (int g = 0; g < G; ++g) {
      const vec xv = vload(xs[g] + i);
      vec lv = vload(l[g] + i);
      if (kUpdate) {
        lv = lv + dv[g] * vload(xu[g] + i);
        vstore(l[g] + i, lv);
      }
      t[g] = xv * (lv - bv[g] * xv);
    }
    for (int r = 0; r < W; ++r)
      for (int g = 0; g < G; ++g) acc[g] -= t[g][r];
  }
  for (int g = 0; g < G; ++g) nom[g] = acc[g];
}

// The rows of G blocks from row begin on, block g up to rows[g], one row
// at a time; the blocks' chains interleave.
template <int G>
BL_TARGET void tail_rows(double* const* liab, const double* const* x, const double* const* xp,
                         const double* dp, const bool* update, const double* b, double* nom,
                         int begin, const int* rows) {
  int end = begin;
  double acc[G];
  for (int g = 0; g < G; ++g) {
    if (rows[g] > end) end = rows[g];
    acc[g] = nom[g];
  }
  for (int i = begin; i < end; ++i)
    for (int g = 0; g < G; ++g) {
      if (i >= rows[g]) continue;
      double li = liab[g][i];
      if (update[g]) liab[g][i] = li = li + dp[g] * xp[g][i];
      acc[g] -= x[g][i] * (li - b[g] * x[g][i]);
    }
  for (int g = 0; g < G; ++g) nom[g] = acc[g];
}

// One pass of a lone block over rows [0, rows): the pending update once,
// then the sums of D of its coordinates against the same fit.
template <int D, bool kUpdate>
BL_TARGET void spec_rows(double* liab, const double* const* x, const double* xp, double dp,
                         const double* b, double* nom, int rows) {
  const vec dv = vsplat(dp);
  vec bv[D];
  const double* xs[D];
  for (int d = 0; d < D; ++d) {
    bv[d] = vsplat(b[d]);
    xs[d] = x[d];
  }
  int i = 0;
  if constexpr (D == W) {
    // The D chains fill one register.
    vec acc = vload(nom);
    for (; i + W <= rows; i += W) {
      vec lv = vload(liab + i);
      if (kUpdate) {
        lv = lv + dv * vload(xp + i);
        vstore(liab + i, lv);
      }
      vec t[D];
      for (int d = 0; d < D; ++d) {
        const vec xv = vload(xs[d] + i);
        t[d] = xv * (lv - bv[d] * xv);
      }
      sub_rows(acc, t);
    }
    vstore(nom, acc);
  } else {
    double acc[D];
    for (int d = 0; d < D; ++d) acc[d] = nom[d];
    for (; i + W <= rows; i += W) {
      vec lv = vload(liab + i);
      if (kUpdate) {
        lv = lv + dv * vload(xp + i);
        vstore(liab + i, lv);
      }
      vec t[D];
      for (int d = 0; d < D; ++d) {
        const vec xv = vload(xs[d] + i);
        t[d] = xv * (lv - bv[d] * xv);
      }
      for (int r = 0; r < W; ++r)
        for (int d = 0; d < D; ++d) acc[d] -= t[d][r];
    }
    for (int d = 0; d < D; ++d) nom[d] = acc[d];
  }
  double acc[D];
  for (int d = 0; d < D; ++d) acc[d] = nom[d];
  for (; i < rows; ++i) {
    double li = liab[i];
    if (kUpdate) liab[i] = li = li + dp * xp[i];
    for (int d = 0; d < D; ++d) acc[d] -= xs[d][i] * (li - b[d] * xs[d][i]);
  }
  for (int d = 0; d < D; ++d) nom[d] = acc[d];
}

// ---------------------------------------------------------------------------
// Sweeps

// Sweep s of the G blocks of a group, coordinate by coordinate.
template <int G>
BL_TARGET void sweep_blocks(const Fit& f, const int* blocks, int s) {
  const double* prev = f.hist[(s - 1) % f.slots];
  double* cur = f.hist[s % f.slots];
  const double* x0[G];
  std::int64_t stride[G];
  double* liab[G];
  int rows[G], coef0[G], pc[G];
  double pd[G];
  int common = INT_MAX;
  for (int g = 0; g < G; ++g) {
    const int k = blocks[g];
    x0[g] = block_x(f, k);
    stride[g] = block_stride(f, k);
    liab[g] = f.liab + f.row0[k];
    rows[g] = f.n_vec[k];
    coef0[g] = k * f.wid;
    pc[g] = f.pend_col[k];
    pd[g] = f.pend_delta[k];
    if (rows[g] < common) common = rows[g];
  }
  common -= common % W;
  for (int jj = 0; jj < f.wid; ++jj) {
    const double* x[G];
    const double* xp[G];
    double dp[G], b[G], nom[G];
    bool update[G];
    bool any = false;
    for (int g = 0; g < G; ++g) {
      x[g] = x0[g] + jj * stride[g];
      update[g] = pc[g] >= 0;
      if (update[g]) {
        xp[g] = x0[g] + pc[g] * stride[g];
        dp[g] = pd[g];
        any = true;
      } else {
        xp[g] = x[g];
        dp[g] = 0.0;
      }
      b[g] = prev[coef0[g] + jj];
      nom[g] = f.inner_Xy[coef0[g] + jj];
    }
    if constexpr (G % W == 0) {
      if (any)
        block_rows<G, true>(liab, x, xp, dp, b, nom, common);
      else
        block_rows<G, false>(liab, x, xp, dp, b, nom, common);
    } else {
      if (any)
        lane_rows<G, true>(liab, x, xp, dp, b, nom, common);
      else
        lane_rows<G, false>(liab, x, xp, dp, b, nom, common);
    }
    tail_rows<G>(liab, x, xp, dp, update, b, nom, common, rows);
    for (int g = 0; g < G; ++g) {
      const int j = coef0[g] + jj;
      const double bj = coordinate_minimum(nom[g], f.w_lambda[j], f.denom[j]);
      cur[j] = bj;
      const double delta = bj - b[g];
      if (std::fabs(delta) > 0) {
        pc[g] = jj;
        pd[g] = delta;
      } else {
        pc[g] = -1;
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    f.pend_col[blocks[g]] = pc[g];
    f.pend_delta[blocks[g]] = pd[g];
  }
}

// Sweep s of a lone block. Each pass settles the first of up to W
// coordinates and, while the settled ones do not move, the ones after it.
BL_TARGET void sweep_single(const Fit& f, int k, int s) {
  const double* prev = f.hist[(s - 1) % f.slots];
  double* cur = f.hist[s % f.slots];
  const double* x0 = block_x(f, k);
  const std::int64_t stride = block_stride(f, k);
  double* liab = f.liab + f.row0[k];
  const int rows = f.n_vec[k];
  const int coef0 = k * f.wid;
  int pc = f.pend_col[k];
  double pd = f.pend_delta[k];
  int jj = 0;
  while (jj < f.wid) {
    const int D = f.wid - jj < W ? f.wid - jj : W;
    const double* x[W];
    double b[W], nom[W];
    for (int d = 0; d < D; ++d) {
      x[d] = x0 + (jj + d) * stride;
      b[d] = prev[coef0 + jj + d];
      nom[d] = f.inner_Xy[coef0 + jj + d];
    }
    const double* xp = pc >= 0 ? x0 + pc * stride : x[0];
    const bool upd = pc >= 0;
    switch (D) {
      case 1:
        if (upd)
          spec_rows<1, true>(liab, x, xp, pd, b, nom, rows);
        else
          spec_rows<1, false>(liab, x, xp, pd, b, nom, rows);
        break;
#if BL_WIDTH == 4
      case 2:
        if (upd)
          spec_rows<2, true>(liab, x, xp, pd, b, nom, rows);
        else
          spec_rows<2, false>(liab, x, xp, pd, b, nom, rows);
        break;
      case 3:
        if (upd)
          spec_rows<3, true>(liab, x, xp, pd, b, nom, rows);
        else
          spec_rows<3, false>(liab, x, xp, pd, b, nom, rows);
        break;
#endif
      default:
        if (upd)
          spec_rows<W, true>(liab, x, xp, pd, b, nom, rows);
        else
          spec_rows<W, false>(liab, x, xp, pd, b, nom, rows);
        break;
    }
    // The first sum is exact; each later one is exact while every
    // coordinate before it in this pass kept its value.
    pc = -1;
    int settled = 0;
    while (settled < D) {
      const int j = coef0 + jj + settled;
      const double bj = coordinate_minimum(nom[settled], f.w_lambda[j], f.denom[j]);
      cur[j] = bj;
      const double delta = bj - b[settled];
      ++settled;
      if (std::fabs(delta) > 0) {
        pc = jj + settled - 1;
        pd = delta;
        break;
      }
    }
    jj += settled;
  }
  f.pend_col[k] = pc;
  f.pend_delta[k] = pd;
}

BL_TARGET void sweep_group(const Fit& f, const int* blocks, int count, int s) {
  switch (count) {
    case 1:
      sweep_single(f, blocks[0], s);
      break;
    case 2:
      sweep_blocks<2>(f, blocks, s);
      break;
    case 3:
      sweep_blocks<3>(f, blocks, s);
      break;
    default:
      sweep_blocks<kLanes>(f, blocks, s);
      break;
  }
}

// Whether a group whose latest sweep is done, with its own sum of squared
// changes own, runs sweep done + 1 now, while sweeps 1 ... decided are known
// to be followed by another:
// - never past the sweep limit;
// - never so far ahead that sweep done + 1 would take the place of sweep
//   decided, which the joint rule still reads (sweep s is kept in slot
//   s % slots);
// - and then if that sweep is known to run (done + 1 <= decided + 1), or if
//   the group's own sum exceeds the tolerance: the joint sum, formed over
//   all coefficients in index order, is at least as large, so the joint
//   rule will run the sweep too.
BL_TARGET inline bool runs_next_sweep(const Fit& f, int done, int decided, double own) {
  const int next = done + 1;
  const bool within_limit = next <= kMaxSweeps;
  const bool keeps_decided = next < decided + f.slots;
  const bool known_to_run = next <= decided + 1;
  return within_limit && keeps_decided && (known_to_run || own > kTol);
}

// Runs the sweeps and returns the last one, whose values are in
// hist[last % slots]. done[g] counts the sweeps group g has run; own[g] is
// its own sum of squared changes in its latest sweep. The joint stopping
// rule is that of blocklasso.h, applied to each sweep in turn once every
// group has run it.
BL_TARGET int run_sweeps(const Fit& f, const Groups& gr, int* done, double* own) {
  if (gr.ngroups == 0) return 1;  // nothing can move: the first sweep changes nothing
  int decided = 0;                // sweeps 1 ... decided are each followed by another
  for (;;) {
    for (int g = 0; g < gr.ngroups; ++g) {
      const int* blocks = gr.work + gr.start[g];
      const int count = gr.start[g + 1] - gr.start[g];
      while (runs_next_sweep(f, done[g], decided, own[g])) {
        const int s = ++done[g];
        sweep_group(f, blocks, count, s);
        own[g] = group_change(f, blocks, count, s);
      }
    }
    int reached = kMaxSweeps;  // every group has run sweeps 1 ... reached
    for (int g = 0; g < gr.ngroups; ++g)
      if (done[g] < reached) reached = done[g];
    for (int s = decided + 1; s <= reached; ++s) {
      // A sum that is not a number (a coefficient became one) is no reason
      // for another sweep either.
      const bool another = squared_change(f, s) > kTol && s < kMaxSweeps;
      if (!another) return s;
      decided = s;
    }
  }
}

// One thread's share of a round of the threaded schedule (solver.cpp):
// runs groups g0 ... g1-1 as far as runs_next_sweep lets them, while sweeps
// 1 ... decided are known to be followed by another. The sweeps of each
// group are those run_sweeps would run, so the coefficients after each
// sweep are the same bits.
BL_TARGET void advance_groups(const Fit& f, const Groups& gr, int g0, int g1, int* done,
                              double* own, int decided) {
  for (int g = g0; g < g1; ++g) {
    const int* blocks = gr.work + gr.start[g];
    const int count = gr.start[g + 1] - gr.start[g];
    while (runs_next_sweep(f, done[g], decided, own[g])) {
      const int s = ++done[g];
      sweep_group(f, blocks, count, s);
      own[g] = group_change(f, blocks, count, s);
    }
  }
}

}  // namespace BL_NAMESPACE
}  // namespace

const Kernels BL_TABLE = {BL_NAMESPACE::block_sums, BL_NAMESPACE::run_sweeps,
                          BL_NAMESPACE::advance_groups};

}  // namespace blocklasso
