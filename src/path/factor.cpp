/*
 *  blocklasso: the active set's Cholesky factor, in order of entry
 *
 *  SYNOPSIS
 *
 *    #include "path/factor.h"
 *    bool factor_rows(const SetMatrix& A, double* H, std::int64_t ldh, int keep, int m,
 *                     double* panel, bool wide, int* made);
 *    void drop_position(double* H, double* GA, std::int64_t ldh, int M, int p);
 *    void factor_solve(const double* H, std::int64_t ldh, int m, double* x, bool wide);
 *    void factor_forward(const double* H, std::int64_t ldh, int from, int m,
 *                        const double* rhs, double* y);
 *    void factor_backward(const double* H, std::int64_t ldh, int m, double* x, bool wide);
 *
 *  DESCRIPTION
 *
 *    The exact step solves G_AA x = rhs on the active set A through
 *    L L' = G_AA. Row s of L depends on rows 0 ... s of G_AA alone, so with
 *    A kept in the order its columns joined:
 *
 *    - a column that joins is one new last row (factor_rows with keep =
 *      m - 1): a forward solve L_{0:s,0:s} l = G_{0:s,s}, then
 *      L_ss = sqrt(G_ss - l'l), work s^2;
 *    - a column that leaves from position p is taken out by plane rotations
 *      of the rows after it (drop_position), work (M - p)^2;
 *
 *    and the factor is never made anew from the first changed position on
 *    (work (M^3 - p^3) / 3), which, with the set in column order, is what a
 *    low column joining costs.
 *
 *  NOTES
 *
 *    Every sum runs in ascending index order, but for the backward solve
 *    L'x = y, which takes each final x_s off the entries before it (each
 *    entry's terms in descending s, by rows of L). kSide rows go side by side
 *    over the columns before their own, four of those columns at a time:
 *    sixteen sums that do not wait on one another, in vector lanes, the
 *    rows' entries kept by column in a panel so that one load serves the
 *    four rows; each sum is the same operations in the same order as the
 *    row made alone, so the bits are those of the plain row by row
 *    factorisation on every build. The panel's kernel is compiled twice,
 *    for any x86-64 processor and for AVX2 (wide: the caller's choice,
 *    that of the row kernels, solver/kernels.cpp); the two give the same
 *    bits, and so is the backward solve's. A rotation's c and s come from
 *    r = sqrt(a^2 + b^2), not from a library's hypot, so the bits are the
 *    same on every build.
 *
 *  REFERENCES
 *
 *    G. H. Golub and C. F. Van Loan, Matrix Computations, 4th ed., Johns
 *    Hopkins (2013), section 4.2 (the Cholesky factorisation) and section
 *    6.5 (updating factorisations: a column taken out of a Cholesky factor
 *    by Givens rotations).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstdint>

#include "path/factor.h"
#include "path/scale.h"
#include "solver/solver.h"

namespace blpath {

namespace {

// Four doubles, one per row of a group of kSide rows: each lane is its own
// sum, so the lanes give the bits of the rows made one at a time (the
// compiler splits the vector where the target's registers are narrower).
// (Aligned to 8 bytes alone: the panel lies anywhere in the working
// storage.)
typedef double d4 __attribute__((vector_size(32), aligned(8)));
static_assert(kSide == 4, "one lane per row of a group");

// Entries t < s0 of the kSide rows s0 ... s0+3 into the panel P (P[t] the
// four rows' entries of column t), TW columns t0 ... t0+TW-1 at a time:
// the sums over k < t0 run side by side in 4 TW lanes, then column t0 + c
// takes its terms k = t0 ... t0+c-1, each sum in ascending k, as row by
// row. TW = 2 keeps the portable build's eight accumulators in its sixteen
// registers, TW = 4 the AVX2 build's four; both give the same bits.
template <int TW>
inline __attribute__((always_inline)) void panel_body(const SetMatrix& A, const double* H,
                                                      std::int64_t ldh, int s0, d4* P) {
  for (int t0 = 0; t0 < s0; t0 += TW) {
    const int tw = s0 - t0 < TW ? s0 - t0 : TW;
    const double* Lt[TW];
    d4 acc[TW];
#pragma GCC unroll 4
    for (int c = 0; c < TW; ++c) {
      const int t = t0 + (c < tw ? c : 0);
      Lt[c] = H + t * ldh;
      acc[c] = d4{A.at(s0, t), A.at(s0 + 1, t), A.at(s0 + 2, t), A.at(s0 + 3, t)};
    }
    for (int k = 0; k < t0; ++k) {
      const d4 pk = P[k];
#pragma GCC unroll 4
      for (int c = 0; c < TW; ++c) acc[c] -= pk * Lt[c][k];
    }
    for (int c = 0; c < tw; ++c) {
      for (int k = t0; k < t0 + c; ++k) acc[c] -= P[k] * Lt[c][k];
      P[t0 + c] = acc[c] / Lt[c][t0 + c];
    }
  }
}

void panel_portable(const SetMatrix& A, const double* H, std::int64_t ldh, int s0, d4* P) {
  panel_body<2>(A, H, ldh, s0, P);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void panel_avx2(const SetMatrix& A, const double* H,
                                                std::int64_t ldh, int s0, d4* P) {
  panel_body<4>(A, H, ldh, s0, P);
}
#endif

void panel_columns(const SetMatrix& A, const double* H, std::int64_t ldh, int s0, d4* P,
                   bool wide) {
#if BLOCKLASSO_AVX2_KERNELS
  if (wide) {
    panel_avx2(A, H, ldh, s0, P);
    return;
  }
#endif
  (void)wide;
  panel_portable(A, H, ldh, s0, P);
}

// L' x = y in place, from the last entry up: x_s = x_s / L_ss, then
// x_k -= x_s L_sk for k < s, each entry on its own (the same bits in any
// vector width; compiled for any x86-64 processor and for AVX2). kSide
// rows s0 ... s0+3 a pass: their own triangle first (x_s0+3 down to x_s0
// made final), then every entry k < s0 takes the four terms in
// descending s, with x read and written once for the four rows instead
// of once per row.
inline __attribute__((always_inline)) void backward_body(const double* H, std::int64_t ldh,
                                                         int m, double* __restrict__ x) {
  int s0 = m - kSide;
  for (; s0 >= 0; s0 -= kSide) {
    for (int s = s0 + kSide - 1; s >= s0; --s) {
      const double* Ls = H + s * ldh;
      const double xs = x[s] / Ls[s];
      x[s] = xs;
      for (int k = s0; k < s; ++k) x[k] -= xs * Ls[k];
    }
    const double* __restrict__ L0 = H + s0 * ldh;
    const double* __restrict__ L1 = L0 + ldh;
    const double* __restrict__ L2 = L1 + ldh;
    const double* __restrict__ L3 = L2 + ldh;
    const double x0 = x[s0], x1 = x[s0 + 1], x2 = x[s0 + 2], x3 = x[s0 + 3];
    for (int k = 0; k < s0; ++k) {
      double v = x[k];
      v -= x3 * L3[k];
      v -= x2 * L2[k];
      v -= x1 * L1[k];
      v -= x0 * L0[k];
      x[k] = v;
    }
  }
  for (int s = s0 + kSide - 1; s >= 0; --s) {
    const double* __restrict__ Ls = H + s * ldh;
    const double xs = x[s] / Ls[s];
    x[s] = xs;
    for (int k = 0; k < s; ++k) x[k] -= xs * Ls[k];
  }
}

void backward_portable(const double* H, std::int64_t ldh, int m, double* x) {
  backward_body(H, ldh, m, x);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void backward_avx2(const double* H, std::int64_t ldh, int m,
                                                   double* x) {
  backward_body(H, ldh, m, x);
}
#endif

// Entries t < s of a row s made alone (a column that joins, the last rows
// of a set), kSide columns t0 ... t0+3 at a time: their sums over k < t0
// side by side (each waits on the row's own earlier entries, all final),
// then column t0 + c takes its terms k = t0 ... t0+c-1 as they become
// final; each sum in ascending k, as the entry made alone. Returns the
// first column left to the caller (the last s mod kSide ones and the
// diagonal).
int lone_row(const SetMatrix& A, double* H, std::int64_t ldh, int s) {
  double* Ls = H + s * ldh;
  int t0 = 0;
  for (; t0 + kSide <= s; t0 += kSide) {
    const double* Lt[kSide];
    double acc[kSide];
#pragma GCC unroll 4
    for (int c = 0; c < kSide; ++c) {
      Lt[c] = H + (t0 + c) * ldh;
      acc[c] = A.at(s, t0 + c);
    }
    for (int k = 0; k < t0; ++k) {
      const double lk = Ls[k];
#pragma GCC unroll 4
      for (int c = 0; c < kSide; ++c) acc[c] -= lk * Lt[c][k];
    }
    for (int c = 0; c < kSide; ++c) {
      for (int k = t0; k < t0 + c; ++k) acc[c] -= Ls[k] * Lt[c][k];
      Ls[t0 + c] = acc[c] / Lt[c][t0 + c];
    }
  }
  return t0;
}

}  // namespace

bool factor_rows(const SetMatrix& A, double* H, std::int64_t ldh, int keep, int m, double* panel,
                 bool wide, int* made) {
  *made = keep;
  d4* P = reinterpret_cast<d4*>(panel);
  for (int s0 = keep; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    if (w == kSide) {
      panel_columns(A, H, ldh, s0, P, wide);
      for (int t = 0; t < s0; ++t) {
        const d4 v = P[t];
        for (int c = 0; c < kSide; ++c) H[(s0 + c) * ldh + t] = v[c];
      }
    }
    for (int s = s0; s < s0 + w; ++s) {
      double* Ls = H + s * ldh;
      const int t_from = w == kSide ? s0 : lone_row(A, H, ldh, s);
      for (int t = t_from; t <= s; ++t) {
        const double* Lt = H + t * ldh;
        double v = A.at(s, t);
        for (int k = 0; k < t; ++k) v -= Ls[k] * Lt[k];
        if (t < s) {
          Ls[t] = v / Lt[t];
        } else {
          if (!(v > kDrop * A.at(s, s))) return false;
          Ls[s] = std::sqrt(v);
        }
      }
      *made = s + 1;
    }
  }
  return true;
}

void drop_position(double* H, double* GA, std::int64_t ldh, int M, int p) {
  // (Rows before p keep their entries before p in place.)
  if (GA)
    for (int s = 0; s < M; ++s) {
      if (s == p) continue;
      double* to = GA + (s - (s > p)) * ldh;
      const double* from = GA + s * ldh;
      if (s > p)
        for (int t = 0; t < p; ++t) to[t] = from[t];
      for (int t = p + 1; t < M; ++t) to[t - 1] = from[t];
    }
  // Row p out of L; the rows below it then reach one column past their
  // diagonal, and rotations of columns p, p + 1, ... make L lower
  // triangular again: L Q with Q orthogonal has the same L L', which is
  // G_AA without row and column p.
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

void factor_solve(const double* H, std::int64_t ldh, int m, double* x, bool wide) {
  factor_forward(H, ldh, 0, m, x, x);
  factor_backward(H, ldh, m, x, wide);
}

void factor_forward(const double* H, std::int64_t ldh, int from, int m, const double* rhs,
                    double* x) {
  // L y = rhs: each y_s's sum in ascending k, kSide rows side by side over
  // the entries before their own (the grouping leaves each sum's terms and
  // order as they are).
  for (int s0 = from; s0 < m; s0 += kSide) {
    const int w = m - s0 < kSide ? m - s0 : kSide;
    double v[kSide];
    for (int c = 0; c < w; ++c) v[c] = rhs[s0 + c];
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
}

void factor_backward(const double* H, std::int64_t ldh, int m, double* x, bool wide) {
  // L' x = y, from the last entry up, by rows of L: once x_s is final,
  // its multiple of row s comes off entries 0 ... s-1. Row s lies in
  // consecutive memory and its entries do not wait on one another, where
  // the sum of x_s over column s of L would read one row of H per term and
  // wait on each term in turn. Each entry's terms run in descending s.
#if BLOCKLASSO_AVX2_KERNELS
  if (wide) {
    backward_avx2(H, ldh, m, x);
    return;
  }
#endif
  (void)wide;
  backward_portable(H, ldh, m, x);
}

}  // namespace blpath
