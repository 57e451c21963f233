/*
 *  blocklasso: one binomial or Poisson block along a certified path
 *
 *  SYNOPSIS
 *
 *    #include "path/glm.h"
 *    bool fit_glm_block(const GlmBlock& gb, GlmWork& wk, const double* lambda, int L,
 *                       double lambda_prev, double thresh, int maxit, double* state,
 *                       const GlmOut& out);
 *
 *  DESCRIPTION
 *
 *    Block k minimises, in the working scale (z_j the v-weighted centred,
 *    and when asked scaled, columns),
 *
 *      P(a, b) = sum_i v_i [f(eta_i) - y_i eta_i + c(y_i)]
 *                + sum_j t_j (alpha |b_j| + (1 - alpha)/2 b_j^2),
 *      eta_i = o_i + a + z_i'b,  t_j = lambda w_j,
 *
 *    the first sum half the deviance (loss_glm.h). Each lambda starts from
 *    the previous solution's coefficients (or state, or zero; a block of
 *    more than kTightAlways columns extrapolates them along the path from
 *    the solution one lambda further back, extrapolate_start), its
 *    intercept found afresh from them (intercept_newton), and runs a
 *    proximal Newton (IRLS) loop:
 *
 *    1. the certificate of (a, b) (below); done when its relative gap is at
 *       most thresh, or at most its rounding floor without having halved
 *       since the last one, or at maxit sweeps (at a lambda's start a block
 *       of at most kTightAlways columns skips it where a coordinate step
 *       alone, or the coordinates' steps together, would lower the
 *       quadratic model by more than thresh P);
 *    2. the columns outside the working set whose |z_j'theta| exceeds
 *       alpha t_j join it (the set starts as the unpenalised columns, the
 *       non-zero coefficients and those the sequential strong rule keeps);
 *    3. the quadratic model at eta: weights omega_i = v_i f''(eta_i) (the
 *       mean kept kMuBound away from the edges of its domain, in the weights
 *       only), working residual v_i (y_i - mu_i) / omega_i; cyclic
 *       coordinate descent on the model plus the penalty over the intercept
 *       and the working set (each pass one sweep) until the largest
 *       h_j d_j^2 of a pass is at most P times the least of 1e-5 gap,
 *       1e-3 gap^2 and 10 thresh^2, so that the model is solved more
 *       exactly as the fit converges (an inexact Newton method) and, near
 *       the end, as exactly as a gap of thresh needs;
 *    4. the step from (a, b) towards the model's minimiser, halved until P
 *       does not rise (at most kHalvings times). A step that lowers P by
 *       no more than its rounding is no progress: then the certificate is
 *       made tight (the non-zero coefficients' columns corrected to their
 *       optimality condition; a lasso block of at most kTightAlways
 *       columns has tight certificates throughout) and the model solved a
 *       thousand times more
 *       exactly, until its tolerance reaches the rounding of P, where the
 *       fit stops (a stop at the floor: fewer than maxit sweeps). With an
 *       unpenalised column, the fit also ends where the deviance ratio
 *       passes kDevRatioStop (separable through those columns, the block
 *       has no minimiser).
 *
 *    The certificate: theta0 = v (y - mu) is made orthogonal to the
 *    intercept's column and the unpenalised columns (theta0 = v (y - mu -
 *    W C delta), W = diag(f''(eta)), C'diag(v W)C delta = C'v(y - mu): the
 *    correction weighs each row by f''(eta_i), so that y - theta0 / v stays
 *    a mean, a mean near the edge of its domain inside it), then scaled by s =
 *    min(1, min_j t_j / |z_j'theta0|) for the lasso (the elastic net's dual
 *    needs no box: s = 1). After a narrow model's exact solve the
 *    certificate that follows its step weighs the correction by the model's
 *    weights instead (W0 = v f''(eta0) at the step's start, whose Gram
 *    matrix the solve formed): theta0 = v (y - mu) - W0 C delta, C'W0 C
 *    delta = C'v(y - mu), orthogonal to the same columns. Then
 *
 *      D(theta) = sum_i v_i [c(y_i) - f*(y_i - theta_i / v_i)] - theta'o
 *                 - sum_j h_j*(z_j'theta) <= min P <= P(a, b)
 *
 *    and the relative gap (P - D) / P, at most 1 (min P >= 0), bounds the
 *    relative excess (P - min P) / P. P - D is summed as its non-negative
 *    parts (the conjugate's divergences between y - theta / v and mu, row
 *    by row, and the columns' pen_j(b_j) - b_j z_j'theta + h_j*), the
 *    divergence bounded above without a logarithm where the two means are
 *    close (loss_glm.h).
 *
 *    End of the path: after a lambda whose deviance ratio 1 - dev / null_dev
 *    exceeds kDevRatioStop the block stops; the remaining lambda values get
 *    NaN (sweeps 0) and state NaN.
 *
 *  NOTES
 *
 *    Every sum runs in a fixed order: over the columns ascending, over the
 *    rows in eight interleaved lanes added in a fixed order (dot_lanes),
 *    the correction's Gram matrix by chunks of rows in ascending order;
 *    every decision comes from such sums: the same bits on every run, build
 *    and thread count. The sums are compiled for the baseline instruction
 *    set and for AVX2 (the same lanes, so the same bits), and exp, log and
 *    log1p are the library's own (vmath.h): no C library's variant enters.
 *    A certificate within a lambda's Newton steps skips the pass of a
 *    column outside the working set whose correlation is bounded within
 *    its threshold (keep_reference, within): the bits of the full pass.
 *
 *  REFERENCES
 *
 *    J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
 *    generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
 *    (2010) 1-22.
 *    G.-X. Yuan, C.-H. Ho and C.-J. Lin, An improved GLMNET for
 *    L1-regularized logistic regression, J. Mach. Learn. Res. 13 (2012)
 *    1999-2030 (the line search on the penalised objective).
 *    J. D. Lee, Y. Sun and M. A. Saunders, Proximal Newton-type methods for
 *    minimizing composite functions, SIAM J. Optim. 24(3) (2014) 1420-1443.
 *    E. Ndiaye, O. Fercoq, A. Gramfort and J. Salmon, Gap safe screening
 *    rules for sparsity enforcing penalties, J. Mach. Learn. Res. 18 (2017)
 *    1-33.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "path/glm.h"
#include "path/loss.h"
#include "path/loss_glm.h"
#include "path/vmath.h"
#include "solver/solver.h"

namespace blpath {

void glm_sizes(std::int64_t n_max, int q, bool transform, std::int64_t* doubles,
               std::int64_t* ints) {
  const std::int64_t u1 = glm_umax(q) + 1;
  *doubles = (transform ? n_max * q : 0) + 12 * n_max + 11 * static_cast<std::int64_t>(q) +
             2 * u1 * u1 + 3 * u1 + 1;
  *ints = 6 * static_cast<std::int64_t>(q) + 3;
}

void glm_carve(GlmWork& wk, double* dbl, int* ints, std::int64_t n_max, int q, bool transform) {
  const std::int64_t u1 = glm_umax(q) + 1;
  wk.q = q;
  wk.umax = glm_umax(q);
  double* d = dbl;
  auto take = [&d](std::int64_t count) {
    double* at = d;
    d += count;
    return at;
  };
  wk.Z = transform ? take(n_max * q) : nullptr;
  wk.eta = take(n_max);
  wk.mu = take(n_max);
  wk.om = take(n_max);
  wk.res = take(n_max);
  wk.deta = take(n_max);
  wk.trial = take(n_max);
  wk.th = take(n_max);
  wk.base = take(n_max);
  wk.cd = take(n_max);
  wk.ly = take(n_max);
  wk.wv = take(n_max);
  wk.thref = take(n_max);
  wk.xbar = take(q);
  wk.sd = take(q);
  wk.h = take(q);
  wk.b = take(q);
  wk.bt = take(q);
  wk.t = take(q);
  wk.zt = take(q);
  wk.nrm = take(q);
  wk.ztref = take(q);
  wk.bback = take(q);
  wk.blast = take(q);
  wk.C = take(u1 * u1);
  wk.rhs = take(u1);
  wk.delta = take(u1);
  wk.tgt = take(u1);
  wk.G = take(u1 * u1);
  wk.inS = ints;
  wk.U = ints + q;
  wk.inU = ints + 2 * q;
  wk.inC = ints + 3 * q;
  wk.hok = ints + 4 * q;
  wk.GU = ints + 5 * q;
  wk.GU[0] = -1;
}

namespace {

constexpr int kHalvings = 40;          // most halvings of a step
constexpr int kInterceptSteps = 100;   // most Newton steps of the intercept alone
constexpr int kTightAlways = 16;       // most columns of a block whose certificates are all tight
constexpr double kDevRatioStop = 0.999;
constexpr double kTolSquare = 1e-3;   // the model's tolerance at most this times gap^2 P
constexpr double kTolTarget = 10.0;   // and at most this times thresh^2 P
constexpr int kPolishEvery = 8;       // sweeps of one model between its exact solves on the support
constexpr int kStretches = 10;        // most doublings of a narrow block's full step
constexpr int kPolishNarrow = 2;      // the same for a narrow block (its solve costs a few sweeps)
constexpr double kFloorMargin = 16.0;  // a target this close to the rounding floor is the floor
constexpr double kEps = DBL_EPSILON;

// Sums over the rows in eight interleaved lanes: lane l takes the rows i
// = l mod 8 in ascending order, and the lanes are added as ((s0 + s1) +
// (s2 + s3)) + ((s4 + s5) + (s6 + s7)). Eight independent chains of
// additions instead of one (a sum over the rows otherwise waits on every
// addition's latency); a fixed order, so the same bits whether the
// compiler keeps the lanes scalar or packs them into vectors.
constexpr int kLanes = 8;
#if defined(__GNUC__)
#define BL_LANES_INLINE inline __attribute__((always_inline))
#else
#define BL_LANES_INLINE inline
#endif
constexpr int kGramRows = 512;  // rows per chunk of the certificate's correction
constexpr int kExpRows = 256;   // rows per chunk of the passes of exp and log (a multiple of kLanes)

inline double add_lanes(const double* s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// sum_i a_i.
BL_LANES_INLINE double add_rows(const double* a, int n) {
  double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) s[l] += a[i + l];
  for (int l = 0; i + l < n; ++l) s[l] += a[i + l];
  return add_lanes(s);
}

// sum_i a_i b_i.
BL_LANES_INLINE double dot_lanes(const double* a, const double* b, int n) {
  double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) s[l] += a[i + l] * b[i + l];
  for (int l = 0; i + l < n; ++l) s[l] += a[i + l] * b[i + l];
  return add_lanes(s);
}

// sum_i z_i (a_i b_i).
BL_LANES_INLINE double dot3_lanes(const double* z, const double* a, const double* b, int n) {
  double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) s[l] += z[i + l] * (a[i + l] * b[i + l]);
  for (int l = 0; i + l < n; ++l) s[l] += z[i + l] * (a[i + l] * b[i + l]);
  return add_lanes(s);
}

// sum_i (z_i a_i) b_i: dot_lanes of the products z_i a_i and b.
inline double dot_scaled_lanes(const double* z, const double* a, const double* b, int n) {
  double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) s[l] += (z[i + l] * a[i + l]) * b[i + l];
  for (int l = 0; i + l < n; ++l) s[l] += (z[i + l] * a[i + l]) * b[i + l];
  return add_lanes(s);
}

// The lower triangle of C'diag(wt)C, C's columns column(0..m-1), the first
// the intercept's 1 when ic (its entry C[0] left to the caller), by chunks
// of kGramRows rows, the chunks' sums added in ascending order: a chunk of
// the m columns stays in the cache for its m (m + 1) / 2 products instead
// of m passes over every row. tmp: kGramRows values of scratch.
template <class Sums, class Col>
void gram_chunks(const Sums& ln, int m, bool ic, Col column, const double* wt, int n, double* C,
                 double* tmp) {
  const int r0 = ic ? 1 : 0;
  for (int r = 0; r < m; ++r)
    for (int c = 0; c <= r; ++c) C[r * m + c] = 0.0;
  for (int i0 = 0; i0 < n && r0 < m; i0 += kGramRows) {
    const int len = n - i0 < kGramRows ? n - i0 : kGramRows;
    for (int r = r0; r < m; ++r) {
      const double* zr = column(r) + i0;
      for (int i = 0; i < len; ++i) tmp[i] = zr[i] * wt[i0 + i];
      // (The intercept's products are the sums of tmp: x * 1 is x.)
      if (ic) C[r * m] += ln.add(tmp, len);
      for (int c = r0; c <= r; ++c) C[r * m + c] += ln.dot(tmp, column(c) + i0, len);
    }
  }
}

// res_i -= d p_i for every row, then sum_i z_i (a_i res_i) on the updated
// res: one coordinate's residual update and the next one's gradient in one
// pass over the rows, the bits of the two passes one after the other.
BL_LANES_INLINE double update_dot3_lanes(const double* p, double d, const double* z, const double* a,
                                double* res, int n) {
  double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) {
      res[i + l] -= d * p[i + l];
      s[l] += z[i + l] * (a[i + l] * res[i + l]);
    }
  for (int l = 0; i + l < n; ++l) {
    res[i + l] -= d * p[i + l];
    s[l] += z[i + l] * (a[i + l] * res[i + l]);
  }
  return add_lanes(s);
}

// sum_i u_i (z_i z_i).
BL_LANES_INLINE double square_lanes(const double* u, const double* z, int n) {
  double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) s[l] += u[i + l] * (z[i + l] * z[i + l]);
  for (int l = 0; i + l < n; ++l) s[l] += u[i + l] * (z[i + l] * z[i + l]);
  return add_lanes(s);
}

// Two doubles side by side (GCC's and Clang's generic vectors: SSE2 on
// x86-64, two scalar operations where there is no such unit). Element k of
// the m-th pair is lane 2m + k of the sums above: the same operations on
// the same values, the same bits.
typedef double Pair2 __attribute__((vector_size(16)));
inline Pair2 load2(const double* p) {
  Pair2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// sum_i z_i b_i, and into *sq sum_i u_i (z_i z_i): dot_lanes(z, b, n) and
// square_lanes(u, z, n) from one pass over z, bit for bit. Written with
// pairs: left to itself the compiler keeps the sixteen running sums of
// the two in memory.
BL_LANES_INLINE double dot_square_lanes(const double* z, const double* b, const double* u, int n,
                               double* sq) {
  Pair2 s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0, t0 = s0, t1 = s0, t2 = s0, t3 = s0;
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Pair2 z0 = load2(z + i), z1 = load2(z + i + 2), z2 = load2(z + i + 4),
                z3 = load2(z + i + 6);
    s0 += z0 * load2(b + i);
    s1 += z1 * load2(b + i + 2);
    s2 += z2 * load2(b + i + 4);
    s3 += z3 * load2(b + i + 6);
    t0 += load2(u + i) * (z0 * z0);
    t1 += load2(u + i + 2) * (z1 * z1);
    t2 += load2(u + i + 4) * (z2 * z2);
    t3 += load2(u + i + 6) * (z3 * z3);
  }
  double s[kLanes] = {s0[0], s0[1], s1[0], s1[1], s2[0], s2[1], s3[0], s3[1]};
  double t[kLanes] = {t0[0], t0[1], t1[0], t1[1], t2[0], t2[1], t3[0], t3[1]};
  for (int l = 0; i + l < n; ++l) {
    s[l] += z[i + l] * b[i + l];
    t[l] += u[i + l] * (z[i + l] * z[i + l]);
  }
  *sq = add_lanes(t);
  return add_lanes(s);
}

// out_i += z_i b, and out_i -= d z_i.
BL_LANES_INLINE void axpy_rows(double* out, const double* z, double b, int n) {
  for (int i = 0; i < n; ++i) out[i] += z[i] * b;
}
BL_LANES_INLINE void axmy_rows(double* out, const double* z, double d, int n) {
  for (int i = 0; i < n; ++i) out[i] -= d * z[i];
}

// sum_i w_i (u_i - m_i), sum_i w_i W::weight(m_i) and sum_i w_i
// W::weight(m_i) (1 - 2 m_i), m_i = p_i / (p_i + c_i E), in eight lanes (the
// logit link's intercept as a shift, below: g, -g' and -g'').
template <class W>
BL_LANES_INLINE void shift_sums_lanes(const double* p, const double* c, const double* w,
                                      const double* u, double E, int n, double* g, double* h,
                                      double* k) {
  double gl[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double hl[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double kl[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  auto row = [&](int i, int l) {
    const double m = p[i] / (p[i] + c[i] * E);
    const double wh = w[i] * W::weight(m);
    gl[l] += w[i] * (u[i] - m);
    hl[l] += wh;
    kl[l] += wh * (1.0 - 2.0 * m);
  };
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) row(i + l, l);
  for (int l = 0; i + l < n; ++l) row(i + l, l);
  *g = add_lanes(gl);
  *h = add_lanes(hl);
  *k = add_lanes(kl);
}

// The sums above as the sweeps, the model and the certificate call them:
// BaseLanes inlines them for the baseline instruction set (SSE2 on
// x86-64), Avx2Lanes calls them compiled for AVX2 (target attributes),
// which packs the eight lanes into two registers where SSE2 takes four;
// the lanes and the order of their addition are the same, so are the bits.
// A block of at least kWideRows rows takes the AVX2 ones where the library
// runs its AVX2 kernels (solver/kernels.cpp); a shorter one the inlined
// ones, which cost no call.
constexpr int kWideRows = 32;

struct BaseLanes {
  static double add(const double* a, int n) { return add_rows(a, n); }
  static double dot(const double* a, const double* b, int n) { return dot_lanes(a, b, n); }
  static double dot3(const double* z, const double* a, const double* b, int n) {
    return dot3_lanes(z, a, b, n);
  }
  static double update_dot3(const double* p, double d, const double* z, const double* a,
                            double* res, int n) {
    return update_dot3_lanes(p, d, z, a, res, n);
  }
  static double square(const double* u, const double* z, int n) { return square_lanes(u, z, n); }
  static double dot_square(const double* z, const double* b, const double* u, int n,
                           double* sq) {
    return dot_square_lanes(z, b, u, n, sq);
  }
  // out_i += z_i b; out_i -= d z_i.
  static void axpy(double* out, const double* z, double b, int n) { axpy_rows(out, z, b, n); }
  static void axmy(double* out, const double* z, double d, int n) { axmy_rows(out, z, d, n); }
  template <class W>
  static void shift_sums(const double* p, const double* c, const double* w, const double* u,
                         double E, int n, double* g, double* h, double* k) {
    shift_sums_lanes<W>(p, c, w, u, E, n, g, h, k);
  }
};

#if BLOCKLASSO_AVX2_KERNELS
#define BL_AVX2 __attribute__((target("avx2"), noinline))
BL_AVX2 double add_avx2(const double* a, int n) { return add_rows(a, n); }
BL_AVX2 double dot_avx2(const double* a, const double* b, int n) { return dot_lanes(a, b, n); }
BL_AVX2 double dot3_avx2(const double* z, const double* a, const double* b, int n) {
  return dot3_lanes(z, a, b, n);
}
BL_AVX2 double update_dot3_avx2(const double* p, double d, const double* z, const double* a,
                                double* res, int n) {
  return update_dot3_lanes(p, d, z, a, res, n);
}
BL_AVX2 double square_avx2(const double* u, const double* z, int n) {
  return square_lanes(u, z, n);
}
BL_AVX2 double dot_square_avx2(const double* z, const double* b, const double* u, int n,
                               double* sq) {
  return dot_square_lanes(z, b, u, n, sq);
}
BL_AVX2 void axpy_avx2(double* out, const double* z, double b, int n) {
  axpy_rows(out, z, b, n);
}
BL_AVX2 void axmy_avx2(double* out, const double* z, double d, int n) {
  axmy_rows(out, z, d, n);
}
// shift_sums_lanes with the binomial's weight (the only family whose
// intercept takes the shift) in registers of four doubles: lanes 0-3 and
// 4-7 of every eight rows in two of them, each operation the scalar
// lanes' and the weight's bounds chosen by mask (the branches of
// BinomialLoss::weight left the scalar lanes one division at a time): the
// same bits.
BL_AVX2 void binomial_shift_sums_avx2(const double* p, const double* c, const double* w,
                                      const double* u, double E, int n, double* g, double* h,
                                      double* k) {
  typedef vm::Vec<4>::D D;
  typedef vm::Vec<4>::U U;
  typedef vm::MaskOf<D>::type M;
  const D zero = {0.0, 0.0, 0.0, 0.0};
  const D lo = zero + kMuBound, hi = zero + (1.0 - kMuBound);
  D g0 = zero, g1 = zero, h0 = zero, h1 = zero, k0 = zero, k1 = zero;
  D p0, p1, c0, c1, w0, w1, u0, u1;
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    std::memcpy(&p0, p + i, sizeof p0);
    std::memcpy(&p1, p + i + 4, sizeof p1);
    std::memcpy(&c0, c + i, sizeof c0);
    std::memcpy(&c1, c + i + 4, sizeof c1);
    std::memcpy(&w0, w + i, sizeof w0);
    std::memcpy(&w1, w + i + 4, sizeof w1);
    std::memcpy(&u0, u + i, sizeof u0);
    std::memcpy(&u1, u + i + 4, sizeof u1);
    const D m0 = p0 / (p0 + c0 * E), m1 = p1 / (p1 + c1 * E);
    g0 += w0 * (u0 - m0);
    g1 += w1 * (u1 - m1);
    D b0 = m0, b1 = m1;
    vm::choose<D, U, M>(b0, b0 < lo, lo);
    vm::choose<D, U, M>(b1, b1 < lo, lo);
    vm::choose<D, U, M>(b0, b0 > hi, hi);
    vm::choose<D, U, M>(b1, b1 > hi, hi);
    const D wh0 = w0 * (b0 * (1.0 - b0)), wh1 = w1 * (b1 * (1.0 - b1));
    h0 += wh0;
    h1 += wh1;
    k0 += wh0 * (1.0 - 2.0 * m0);
    k1 += wh1 * (1.0 - 2.0 * m1);
  }
  double gl[kLanes] = {g0[0], g0[1], g0[2], g0[3], g1[0], g1[1], g1[2], g1[3]};
  double hl[kLanes] = {h0[0], h0[1], h0[2], h0[3], h1[0], h1[1], h1[2], h1[3]};
  double kl[kLanes] = {k0[0], k0[1], k0[2], k0[3], k1[0], k1[1], k1[2], k1[3]};
  for (int l = 0; i + l < n; ++l) {
    const double m = p[i + l] / (p[i + l] + c[i + l] * E);
    const double wh = w[i + l] * BinomialLoss::weight(m);
    gl[l] += w[i + l] * (u[i + l] - m);
    hl[l] += wh;
    kl[l] += wh * (1.0 - 2.0 * m);
  }
  *g = add_lanes(gl);
  *h = add_lanes(hl);
  *k = add_lanes(kl);
}
#undef BL_AVX2

struct Avx2Lanes {
  static double add(const double* a, int n) { return add_avx2(a, n); }
  static double dot(const double* a, const double* b, int n) { return dot_avx2(a, b, n); }
  static double dot3(const double* z, const double* a, const double* b, int n) {
    return dot3_avx2(z, a, b, n);
  }
  static double update_dot3(const double* p, double d, const double* z, const double* a,
                            double* res, int n) {
    return update_dot3_avx2(p, d, z, a, res, n);
  }
  static double square(const double* u, const double* z, int n) { return square_avx2(u, z, n); }
  static double dot_square(const double* z, const double* b, const double* u, int n,
                           double* sq) {
    return dot_square_avx2(z, b, u, n, sq);
  }
  static void axpy(double* out, const double* z, double b, int n) { axpy_avx2(out, z, b, n); }
  static void axmy(double* out, const double* z, double d, int n) { axmy_avx2(out, z, d, n); }
  template <class W>
  static void shift_sums(const double* p, const double* c, const double* w, const double* u,
                         double E, int n, double* g, double* h, double* k) {
    if (W::kLogLink)  // (not called: the log link's intercept has a closed form)
      shift_sums_lanes<W>(p, c, w, u, E, n, g, h, k);
    else
      binomial_shift_sums_avx2(p, c, w, u, E, n, g, h, k);
  }
};
#endif

// Solves C x = rhs, C symmetric m x m by rows (its lower triangle read),
// by Cholesky in place: a column whose pivot vanishes against its diagonal
// (below 1e-12 of it) is held, x 0 there, and left out of the rest. C holds
// the factor after.
void factor_solve_held(double* C, int m, const double* rhs, double* x) {
  for (int r = 0; r < m; ++r) {
    const double diag = C[r * m + r];
    double s = diag;
    for (int c = 0; c < r; ++c) s -= C[r * m + c] * C[r * m + c];
    const bool keep = s > 1e-12 * diag && diag > 0;
    C[r * m + r] = keep ? std::sqrt(s) : 0.0;
    for (int k = r + 1; k < m; ++k) {
      double e = C[k * m + r];
      for (int c = 0; c < r; ++c) e -= C[k * m + c] * C[r * m + c];
      C[k * m + r] = keep ? e / C[r * m + r] : 0.0;
    }
  }
  for (int r = 0; r < m; ++r) {
    double s = rhs[r];
    for (int c = 0; c < r; ++c) s -= C[r * m + c] * x[c];
    x[r] = C[r * m + r] > 0 ? s / C[r * m + r] : 0.0;
  }
  for (int r = m - 1; r >= 0; --r) {
    double s = x[r];
    for (int c = r + 1; c < m; ++c) s -= C[c * m + r] * x[c];
    x[r] = C[r * m + r] > 0 ? s / C[r * m + r] : 0.0;
  }
}

template <class F, class Sums>
struct GlmFit {
  const GlmBlock& gb;
  GlmWork& wk;
  const double* y;
  const double* v;    // null: all 1
  const double* off;  // null: 0
  const double* Z;
  const double* ly;   // the rows' row_log(y) (loss_glm.h)
  int n, q;
  double alpha;
  bool icpt;
  bool avx2;  // the vector passes of exp and log on AVX2 (the kernels the fits run)
  Sums ln;  // the sums over the rows (BaseLanes or Avx2Lanes)
  bool bounded = false;  // the last weights om (certify, start_fall) held a mean at the bound
  // wk.G holds a narrow model's Gram matrix C'diag(om)C (its exact solve's,
  // GU its columns) rather than a certificate's.
  bool gram_of_model = false;

  double vi(int i) const { return v ? v[i] : 1.0; }
  double oi(int i) const { return off ? off[i] : 0.0; }
  const double* col(int j) const { return Z + static_cast<std::int64_t>(j) * n; }

  // A pass over the rows by chunks of kExpRows: eta_i = src_i (+ shift
  // when shifted, into a chunk of its own), the rows' means into mu (wk.mu,
  // or a chunk of their own when keep is false) and with terms their
  // terms, in one vector pass of exp and log (F::rows, vmath.h); then
  // sum(i0, len, mu, t) on the chunk (t null without terms). With eta_out
  // the shifted rows go there instead.
  template <class Sum>
  void over_rows(const double* src, double shift, bool shifted, bool keep, bool terms, Sum sum,
                 double* eta_out = nullptr) const {
    double eb[kExpRows], mb[kExpRows], tb[kExpRows];
    for (int i0 = 0; i0 < n; i0 += kExpRows) {
      const int len = n - i0 < kExpRows ? n - i0 : kExpRows;
      const double* et = src + i0;
      if (shifted) {
        double* e = eta_out ? eta_out + i0 : eb;
        for (int k = 0; k < len; ++k) e[k] = src[i0 + k] + shift;
        et = e;
      }
      double* m = keep ? wk.mu + i0 : mb;
      F::rows(et, y + i0, ly + i0, m, terms ? tb : nullptr, len, avx2);
      sum(i0, len, static_cast<const double*>(m), static_cast<const double*>(tb));
    }
  }

  // s[l] += the weighted terms of the chunk's rows in lane l (row i in lane
  // i mod kLanes: i0 is a multiple of kLanes); a row of weight 0 adds
  // nothing.
  void add_terms(double* s, int i0, int len, const double* t) const {
    if (!v) {
      int k = 0;
      for (; k + kLanes <= len; k += kLanes)
        for (int l = 0; l < kLanes; ++l) s[l] += t[k + l];
      for (int l = 0; k + l < len; ++l) s[l] += t[k + l];
      return;
    }
    const double* w = v + i0;
    int k = 0;
    for (; k + kLanes <= len; k += kLanes)
      for (int l = 0; l < kLanes; ++l) s[l] += w[k + l] > 0 ? w[k + l] * t[k + l] : 0.0;
    for (int l = 0; k + l < len; ++l) s[l] += w[k + l] > 0 ? w[k + l] * t[k + l] : 0.0;
  }

  // The same for the intercept's derivative g = sum_i v_i (y_i - mu_i) and
  // curvature h = sum_i v_i f''(eta_i) (the bounded weight).
  void add_derivative(double* g, double* h, int i0, int len, const double* mu) const {
    const double* yy = y + i0;
    const double* w = v ? v + i0 : nullptr;
    auto row = [&](int k, int l) {
      const double wk1 = w ? w[k] : 1.0;
      const bool pos = wk1 > 0;
      g[l] += pos ? wk1 * (yy[k] - mu[k]) : 0.0;
      h[l] += pos ? wk1 * F::weight(mu[k]) : 0.0;
    };
    int k = 0;
    for (; k + kLanes <= len; k += kLanes)
      for (int l = 0; l < kLanes; ++l) row(k + l, l);
    for (int l = 0; k + l < len; ++l) row(k + l, l);
  }

  // sum_i v_i term(y_i, eta_i) over the rows of positive weight, in lanes.
  double loss(const double* eta) const {
    double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    over_rows(eta, 0.0, false, false, true,
              [&](int i0, int len, const double*, const double* t) { add_terms(s, i0, len, t); });
    return add_lanes(s);
  }

  // loss(eta), the means of eta into mu on the way (one exp per row for
  // both): the same bits as loss and means.
  double loss_and_means(const double* eta) const {
    double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    over_rows(eta, 0.0, false, true, true,
              [&](int i0, int len, const double*, const double* t) { add_terms(s, i0, len, t); });
    return add_lanes(s);
  }

  double penalty(const double* b) const {
    double s = 0.0;
    for (int j = 0; j < q; ++j) {
      if (b[j] == 0.0) continue;
      if (alpha == 1.0)
        s += wk.t[j] * std::fabs(b[j]);
      else
        s += wk.t[j] * (alpha * std::fabs(b[j]) + (1.0 - alpha) / 2.0 * (b[j] * b[j]));
    }
    return s;
  }

  // base_i = o_i + z_i'b, columns in ascending order.
  void linear(const double* b, double* out) const {
    for (int i = 0; i < n; ++i) out[i] = oi(i);
    for (int j = 0; j < q; ++j) {
      if (b[j] == 0.0) continue;
      const double* z = col(j);
      ln.axpy(out, z, b[j], n);
    }
  }

  void means(const double* eta) const {
    over_rows(eta, 0.0, false, true, false, [](int, int, const double*, const double*) {});
  }

  // The intercept minimising the loss at base + a (b fixed): Newton's
  // method on the derivative g(a) = sum_i v_i (y_i - mu_i), from the link of
  // the weighted mean response less the mean of base, each step halved
  // until |g| falls (the loss is convex in a, so |g| falling to 0 is its
  // minimum; one pass of exp per trial, no log). Rough (a lambda's start,
  // which the Newton steps on the whole model then refine): under the log
  // link (Poisson) the closed form's intercept, where it is finite, and
  // with *loss_at given the loss and means at it from the same pass of exp
  // (log_link_loss); under the logit link the means at the first value a0
  // from one pass of exp, then Halley's method on the shift from a0 from
  // those means alone (shift_newton, no exp per row), and with *loss_at
  // given the loss at the result in one more pass, which leaves eta = base
  // + a in wk.eta and its means in mu (the bits of loss_and_means on that
  // eta); *loss_at NaN otherwise (the start then needs its own passes).
  double intercept_newton(const double* base, double sv, double svy, bool rough = false,
                          double* loss_at = nullptr) const {
    if (loss_at) *loss_at = NAN;
    if (rough && F::kLogLink) {
      // The log link's intercept in closed form: g(a) = svy - e^a sum_i v_i
      // e^base_i vanishes at a = log(svy / that sum), one pass of exp.
      double sl[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
      over_rows(base, 0.0, false, loss_at != nullptr, false,
                [&](int i0, int len, const double* mu, const double*) {
                  add_terms(sl, i0, len, mu);
                });
      const double a = vlog(svy / add_lanes(sl));
      if (std::isfinite(a)) {
        if (loss_at) *loss_at = log_link_loss(base, a);
        return a;
      }
    }
    double sb = 0.0;
    for (int i = 0; i < n; ++i) sb += vi(i) * base[i];
    double a = F::link(svy / sv) - sb / sv;
    if (!std::isfinite(a)) a = 0.0;
    if (rough && !F::kLogLink) {
      a += shift_newton(base, a);
      if (loss_at) *loss_at = shifted_loss(base, a);
      return a;
    }
    double g = 0.0, h = 0.0;
    derivative(base, a, &g, &h);
    for (int it = 0; it < kInterceptSteps; ++it) {
      if (!(h > 0)) break;
      double step = g / h;
      if (!std::isfinite(step) || step == 0.0) break;
      bool moved = false;
      for (int k = 0; k < kHalvings; ++k) {
        const double an = a + step;
        double gn = 0.0, hn = 0.0;
        derivative(base, an, &gn, &hn);
        if (std::fabs(gn) < std::fabs(g)) {
          moved = an != a;
          a = an;
          g = gn;
          h = hn;
          break;
        }
        step /= 2.0;
      }
      if (!moved || std::fabs(step) <= 4.0 * kEps * (1.0 + std::fabs(a))) break;
    }
    return a;
  }

  // Under the log link, with e^base_i in mu: the means e^a e^base_i into
  // mu, eta = base + a into wk.eta and the loss at it returned (F::term_of,
  // in the lanes of loss()), one multiplication a row instead of a pass of
  // exp; NaN (mu then undefined) where a row of positive weight had e^base_i
  // at 0 or below the normal range (e^a e^base_i no longer within a few
  // roundings of e^(base_i + a)) or a mean leaves the range of double.
  double log_link_loss(const double* base, double a) const {
    const double E = vexp(a);
    double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    bool exact = E > 0 && E < HUGE_VAL;
    auto row = [&](int i, int l) {
      const double w = vi(i);
      const double eb = wk.mu[i];
      const double mu = eb * E;
      const double eta = base[i] + a;
      wk.mu[i] = mu;
      wk.eta[i] = eta;
      if (!(w > 0)) return;
      exact = exact && eb >= DBL_MIN && mu < HUGE_VAL;
      s[l] += w * F::term_of(y[i], ly[i], eta, mu, 0.0);
    };
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
      for (int l = 0; l < kLanes; ++l) row(i + l, l);
    for (int l = 0; i + l < n; ++l) row(i + l, l);
    return exact ? add_lanes(s) : NAN;
  }

  // The step of Halley's method on g(d) = 0 from g, g' = -h and g'' = -k:
  // the Newton step g / h divided by 1 + g k / (2 h^2), the Newton step
  // itself where that divisor is below 1/2 (far from the root, where the
  // cubic term would more than double the step).
  static double halley_step(double g, double h, double k) {
    const double newton = g / h;
    const double div = 1.0 + (newton * k) / (2.0 * h);
    return div >= 0.5 && std::isfinite(div) ? newton / div : newton;
  }

  // The logit link's intercept as a shift d from a0: with p_i = mu(base_i +
  // a0) and its complement c_i = 1 - p_i (both from one exp, each to its
  // own relative accuracy), mu(base_i + a0 + d) = p_i / (p_i + c_i e^-d), so
  // that g(a0 + d) = sum_i v_i (y_i - mu_i) and its derivative take one exp
  // in all and a division per row.
  // Halley's method on d from 0 (the third derivative from the same pass
  // over the rows: two passes where Newton's method takes three or four),
  // each step halved until |g| falls (a step below 1e-4 of 1 + |a0 + d| is
  // not halved: it fails only at the rounding of g); a step below 1e-6 of
  // 1 + |a0 + d| is taken without a pass of its own and ends it (the error
  // after it of the order of its cube, as that of a Newton step below 1e-9
  // is of its square), as does a step that does not lower |g|. p in mu, c
  // in deta, the weights in res and the responses in th (0, 1, 0 and 0 on
  // the rows of weight 0).
  double shift_newton(const double* base, double a0) const {
    // s = e / (1 + e), e = exp(-|x|), for a chunk of rows in one vector
    // pass (the mean at -|x|); then p and c are s and 1 - s in the order
    // of x's sign, each to its own relative accuracy (1 - s >= 1/2).
    double g = 0.0, h = 0.0, hk = 0.0;
    double xb[kExpRows], sb[kExpRows];
    for (int i0 = 0; i0 < n; i0 += kExpRows) {
      const int len = n - i0 < kExpRows ? n - i0 : kExpRows;
      for (int k = 0; k < len; ++k) xb[k] = -std::fabs(base[i0 + k] + a0);
      F::rows(xb, xb, xb, sb, nullptr, len, avx2);  // (no terms: y and ly unread)
      for (int k = 0; k < len; ++k) {
        const int i = i0 + k;
        const double w = vi(i);
        const bool up = base[i] + a0 >= 0;
        const double s = sb[k], o = 1.0 - s;
        const double p = up ? o : s;
        const double c = up ? s : o;
        const bool pos = w > 0;
        wk.mu[i] = pos ? p : 0.0;
        wk.deta[i] = pos ? c : 1.0;
        wk.res[i] = pos ? w : 0.0;
        wk.th[i] = pos ? y[i] : 0.0;
        if (!pos) continue;
        const double wh = w * F::weight(p);
        g += w * (y[i] - p);
        h += wh;
        hk += wh * (1.0 - 2.0 * p);
      }
    }
    double d = 0.0;
    for (int it = 0; it < kInterceptSteps; ++it) {
      if (!(h > 0)) break;
      double step = halley_step(g, h, hk);
      if (!std::isfinite(step) || step == 0.0) break;
      if (std::fabs(step) <= 1e-6 * (1.0 + std::fabs(a0 + d + step))) {
        d += step;
        break;
      }
      // (A small step that does not lower |g| meets its rounding: no halving.)
      const int halvings = std::fabs(step) <= 1e-4 * (1.0 + std::fabs(a0 + d)) ? 1 : kHalvings;
      bool moved = false;
      for (int k = 0; k < halvings; ++k) {
        const double dn = d + step;
        const double E = vexp(-dn);
        if (E > 0 && std::isfinite(E)) {
          double gn = 0.0, hn = 0.0, kn = 0.0;
          ln.template shift_sums<F>(wk.mu, wk.deta, wk.res, wk.th, E, n, &gn, &hn, &kn);
          if (std::fabs(gn) < std::fabs(g)) {
            moved = dn != d;
            d = dn;
            g = gn;
            h = hn;
            hk = kn;
            break;
          }
        }
        step /= 2.0;
      }
      if (!moved) break;
    }
    return d;
  }

  // g = sum_i v_i (y_i - mu_i) and h = sum_i v_i f''(eta_i) (bounded) at
  // eta = base + a.
  void derivative(const double* base, double a, double* g, double* h) const {
    double sg[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double sh[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    over_rows(base, a, true, false, false, [&](int i0, int len, const double* mu, const double*) {
      add_derivative(sg, sh, i0, len, mu);
    });
    *g = add_lanes(sg);
    *h = add_lanes(sh);
  }

  // The loss at eta = base + a, returned, with eta into wk.eta and its
  // means into mu: the bits of loss_and_means() on that eta.
  double shifted_loss(const double* base, double a) const {
    double s[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    over_rows(
        base, a, true, true, true,
        [&](int i0, int len, const double*, const double* t) { add_terms(s, i0, len, t); },
        wk.eta);
    return add_lanes(s);
  }

  // The largest fall of P in the quadratic model at the current point by a
  // coordinate step alone, over the columns with want(j), without a dual
  // point: on the way the model's weights in om, zt_j = z_j'v(y - mu) for
  // every column and the model's curvatures h_j for those with want(j)
  // (hok), as certify leaves them. (The intercept, found afresh at the
  // start, is left out.) Where no coordinate's fall exceeds limit, the
  // fall along the coordinates' steps d together, taken a fraction s in
  // (0, 1] of the way: the lasso penalty is convex, so the model falls by at
  // least s A - s^2 Q / 2 there, with A = sum_j [pen_j(b_j) - pen_j(b_j +
  // d_j) + zt_j d_j] and Q = sum_i om_i (z_i'd)^2 (one pass forming Z d
  // into trial, the steps kept in bt), at its best s = min(1, A / Q); on
  // columns that are nearly orthogonal in the weights' metric that is
  // about the sum of the coordinates' falls. The larger of the two is
  // returned.
  template <class Want>
  double start_fall(const double* b, Want want, double limit) {
    wk.GU[0] = -1;
    bool held = false;
    for (int i = 0; i < n; ++i) {
      const double w = vi(i);
      const bool pos = w > 0;
      wk.om[i] = pos ? w * F::weight(wk.mu[i]) : 0.0;
      wk.th[i] = pos ? w * (y[i] - wk.mu[i]) : 0.0;
      held = held || (pos && F::weight(wk.mu[i]) != F::variance(wk.mu[i]));
    }
    bounded = held;
    double most = 0.0, lin = 0.0;
    bool any = false;
    for (int j = 0; j < q; ++j) {
      wk.hok[j] = 0;
      wk.bt[j] = 0.0;
      if (!(wk.nrm[j] > 0)) {
        wk.zt[j] = 0.0;
        continue;
      }
      if (!want(j)) {
        wk.zt[j] = ln.dot(col(j), wk.th, n);
        continue;
      }
      wk.zt[j] = ln.dot_square(col(j), wk.th, wk.om, n, &wk.h[j]);
      wk.hok[j] = 1;
      if (!(wk.h[j] > 0)) continue;
      const double b0 = b[j];
      const double d = enet_coordinate(wk.zt[j], wk.h[j], b0, wk.t[j], alpha) - b0;
      const double pen = wk.t[j] * (alpha * (std::fabs(b0) - std::fabs(b0 + d)) +
                                    (1.0 - alpha) / 2.0 * (b0 * b0 - (b0 + d) * (b0 + d)));
      const double fall = pen + wk.zt[j] * d - 0.5 * (wk.h[j] * (d * d));
      if (fall > most) most = fall;
      wk.bt[j] = d;
      lin += pen + wk.zt[j] * d;
      any = any || d != 0.0;
    }
    if (!(most > limit) && any && lin > 0) {
      for (int i = 0; i < n; ++i) wk.trial[i] = 0.0;
      for (int j = 0; j < q; ++j)
        if (wk.bt[j] != 0.0) ln.axpy(wk.trial, col(j), wk.bt[j], n);
      const double Q = ln.square(wk.om, wk.trial, n);
      const double s = Q > lin ? lin / Q : 1.0;
      const double along = s * lin - 0.5 * (s * s) * Q;
      if (std::isfinite(along) && along > most) most = along;
    }
    return most;
  }

  // The certificate of the current point (eta, mu, b, P): fills zt (the
  // correlations of the unscaled dual direction) and returns the relative
  // gap; *floor its rounding floor. On the way it leaves the next model's
  // weights in om and, for the columns with want(j), its curvatures h_j =
  // sum_i om_i z_ij^2 in h (hok[j] = 1; 0 for the others): the same means,
  // from the pass over z_j that forms z_j'theta.
  // The correlations of a certificate within a lambda's Newton steps, from
  // those of the lambda's first (the reference: theta_r and z_j'theta_r):
  // |z_j'theta| <= |z_j'theta_r| + ||z_j|| ||theta - theta_r||, and both
  // computed correlations lie within (n + 16) eps ||z_j|| ||theta|| of
  // their values. Where that bound, with the rounding of its own terms, is
  // at most 0.99 alpha t_j, the correlation's only readers (the scale of
  // the dual point, the columns joining the working set, the elastic net's
  // conjugate; the column is outside the working set, so b_j = 0) take
  // from 0 what they take from it: the fit's bits do not change. The
  // bound's pass over the rows is taken only where some column may pass.
  bool ref_ok = false;       // a reference at this lambda
  double ref_norm = 0.0;     // ||theta_r||
  double ref_dist = 0.0;     // ||theta - theta_r|| plus the correlations' rounding, scaled
  double ref_grow = 1.0;     // the bound's own rounding

  void keep_reference() {
    double s2[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
      for (int l = 0; l < kLanes; ++l) {
        const double t = wk.th[i + l];
        wk.thref[i + l] = t;
        s2[l] += t * t;
      }
    for (int l = 0; i + l < n; ++l) {
      const double t = wk.th[i + l];
      wk.thref[i + l] = t;
      s2[l] += t * t;
    }
    for (int j = 0; j < q; ++j) wk.ztref[j] = wk.zt[j];
    ref_norm = std::sqrt(add_lanes(s2));
    ref_ok = std::isfinite(ref_norm);
  }

  bool within(int j) const {
    return (std::fabs(wk.ztref[j]) + wk.nrm[j] * ref_dist) * ref_grow <= 0.99 * alpha * wk.t[j];
  }

  // Whether any column may pass, and then ref_dist and ref_grow.
  bool skip_bound() {
    bool any = false;
    for (int j = 0; j < q && !any; ++j)
      any = wk.nrm[j] > 0 && !wk.inC[j] && !wk.inS[j] &&
            std::fabs(wk.ztref[j]) < 0.99 * alpha * wk.t[j];
    if (!any) return false;
    double d2[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double s2[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
      for (int l = 0; l < kLanes; ++l) {
        const double t = wk.th[i + l], d = t - wk.thref[i + l];
        d2[l] += d * d;
        s2[l] += t * t;
      }
    for (int l = 0; i + l < n; ++l) {
      const double t = wk.th[i + l], d = t - wk.thref[i + l];
      d2[l] += d * d;
      s2[l] += t * t;
    }
    const double gamma = (static_cast<double>(n) + 16.0) * kEps;
    ref_dist = std::sqrt(add_lanes(d2)) + gamma * (std::sqrt(add_lanes(s2)) + ref_norm);
    ref_grow = 1.0 + 4.0 * gamma;
    return std::isfinite(ref_dist);
  }

  template <class Want>
  double certify(const double* b, double a, double P, double* floor, bool tight, Want want,
                 bool reuse) {
    // One pass over the rows: the model's weights om = v f'' (the mean kept
    // off the edges of its domain) and their largest, hmax; the
    // correction's wv = v f'' at the mean itself and the variances (in
    // deta); th = v (y - mu); with an intercept 1'th and 1'diag(wv)1 (by
    // chunks of kGramRows rows), its entries of the correction's right-hand
    // side and Gram matrix. (0 on the rows of weight 0.)
    double hmax = 0.0, s_th = 0.0, c_one = 0.0;
    bool bounded = false;  // a row's model weight differs from its variance's
    // A narrow model's Gram matrix left by its exact solve (at the weights
    // om of the point the step started from, which are then kept in base):
    // taken below where it is on the columns this certificate corrects.
    const int model_m = gram_of_model ? wk.GU[0] : -1;
    gram_of_model = false;
    wk.GU[0] = -1;
    {
      // (Row i in lane i mod kLanes, as in dot_lanes; the correction's
      // 1'diag(wv)1 by chunks of kGramRows rows, as gram_chunks.)
      const WeightPass wp = F::weight_rows(y, wk.mu, v, n, kGramRows, model_m > 0 ? wk.base : nullptr,
                                           wk.deta, wk.om, wk.wv, wk.th, avx2);
      hmax = wp.hmax;
      bounded = wp.bounded;
      c_one = wp.one;
      s_th = wp.sth;
    }
    this->bounded = bounded;
    // The corrected columns: the unpenalised ones, and those whose
    // threshold t_j is below what the objective resolves of a gradient,
    // t_j^2 <= 16 eps P h_j with h_j = sum_i v_i f''(eta_i) z_ij^2 (a
    // gradient of t_j moves P by about t_j^2 / h_j): for the dual point they
    // are unpenalised (z_j'theta = 0 lies in every box) at a cost to D below
    // the rounding of P; scaling by their t_j instead would shrink the
    // point to nothing at a tiny lambda. Their penalty counts in the floor.
    int ucount = 0;
    double pen_r = 0.0;
    for (int j = 0; j < q; ++j) {
      wk.inC[j] = 0;
      if (!(wk.nrm[j] > 0)) continue;
      bool c = wk.inU[j] != 0;
      // (h_j <= hmax ||z_j||^2: most thresholds are cleared without h_j.)
      if (!c && wk.t[j] * wk.t[j] <= 16.0 * kEps * P * (hmax * (wk.nrm[j] * wk.nrm[j]))) {
        const double* z = col(j);
        double hj = 0.0;
        for (int i = 0; i < n; ++i) hj += wk.om[i] * (z[i] * z[i]);
        c = wk.t[j] * wk.t[j] <= 16.0 * kEps * P * hj;
        if (c) pen_r += wk.t[j] * std::fabs(b[j]);
      }
      wk.inC[j] = c ? 1 : 0;
      if (c) wk.U[ucount++] = j;
    }
    for (int r = 0; r <= wk.umax; ++r) wk.tgt[r] = 0.0;
    // Tight: the lasso's non-zero coefficients corrected too, to z_j'theta
    // = t_j sign(b_j), their optimality condition; near the optimum the
    // scaling otherwise pays for gradients the objective cannot resolve
    // (a gradient 1e-4 past t_j on a coefficient of curvature 1e4 moves P
    // by 1e-12). Only where the set fits the correction's storage.
    if (tight && alpha == 1.0) {
      int extra = 0;
      for (int j = 0; j < q; ++j)
        if (wk.nrm[j] > 0 && !wk.inC[j] && b[j] != 0.0) ++extra;
      if (ucount + extra + (icpt ? 1 : 0) <= wk.umax + 1) {
        for (int j = 0; j < q; ++j) {
          if (!(wk.nrm[j] > 0) || wk.inC[j] || b[j] == 0.0) continue;
          wk.inC[j] = 2;
          wk.tgt[ucount + (icpt ? 1 : 0)] = b[j] > 0 ? wk.t[j] : -wk.t[j];
          wk.U[ucount++] = j;
        }
      }
    }
    const int m = ucount + (icpt ? 1 : 0);
    // The direction v (y - mu~), mu~ = mu + C delta.
    bool zero_point = false;
    bool shift_only = false;  // C delta = the intercept's delta alone
    bool old_metric = false;  // the correction in the model's weights (base)
    if (m > wk.umax + 1) {
      zero_point = true;
    } else if (m > 0) {
      // The correction in the metric of the variance: C delta scaled row by
      // row by f''(eta_i) (deta), so that a mean at the edge of its domain
      // moves in proportion to its distance from the edge and stays a mean:
      // C' diag(v f'') C delta = C' v (y - mu).
      const double* ones = wk.res;
      if (icpt && m > 1)
        for (int i = 0; i < n; ++i) wk.res[i] = 1.0;
      // The columns of C: the intercept's 1, then the corrected z_j.
      auto column = [&](int c) -> const double* {
        return icpt && c == 0 ? ones : col(wk.U[c - (icpt ? 1 : 0)]);
      };
      for (int r = 0; r < m; ++r)
        wk.rhs[r] = (icpt && r == 0 ? s_th : ln.dot(column(r), wk.th, n)) - wk.tgt[r];
      // The model's Gram matrix on these columns, where there is one: the
      // correction then in the metric of the model's weights W0 (base),
      // C'W0 C delta = C'v(y - mu) - tgt and theta = v (y - mu) - W0 C
      // delta, whose correlations with C's columns are tgt all the same; a
      // Newton step from those weights changes them little, nor the point.
      if (tight && alpha == 1.0 && m > 1 && model_m == m && wk.GU[1] == (icpt ? 1 : 0)) {
        old_metric = true;
        for (int k = 0; k < ucount && old_metric; ++k) old_metric = wk.GU[2 + k] == wk.U[k];
      }
      if (old_metric) {
        for (int r = 0; r < m; ++r)
          for (int c = 0; c <= r; ++c) wk.C[r * m + c] = wk.G[r * m + c];
      } else {
        // C'diag(v f'')C by chunks of rows.
        gram_chunks(ln, m, icpt, column, wk.wv, n, wk.C, wk.trial);
        if (icpt) wk.C[0] = c_one;
      }
      // Where every row's model weight is its variance's, the next model
      // (at these means) has the same Gram matrix on the same columns: kept
      // for its exact solve.
      if (!bounded && m > 1 && !old_metric) {
        for (int r = 0; r < m; ++r)
          for (int c = 0; c <= r; ++c) wk.G[r * m + c] = wk.C[r * m + c];
        wk.GU[0] = m;
        wk.GU[1] = icpt ? 1 : 0;
        for (int k = 0; k < ucount; ++k) wk.GU[2 + k] = wk.U[k];
      }
      factor_solve_held(wk.C, m, wk.rhs, wk.delta);
      if (icpt && m == 1) {
        // (0 + 1 delta: the intercept's delta itself.)
        shift_only = true;
      } else {
        for (int i = 0; i < n; ++i) wk.cd[i] = 0.0;
        for (int r = 0; r < m; ++r) {
          if (wk.delta[r] == 0.0) continue;
          const double* zr = column(r);
          ln.axpy(wk.cd, zr, wk.delta[r], n);
        }
      }
    }
    // th = v (y - mu - C delta): the unscaled dual point (1'th and 1'|th|
    // in ascending order with the rows' divergences, below).
    if (zero_point) {
      for (int i = 0; i < n; ++i) wk.th[i] = 0.0;
    } else if (m > 0) {
      const double d0 = shift_only && wk.delta[0] != 0.0 ? wk.delta[0] : 0.0;
      for (int i = 0; i < n; ++i) {
        const double w = vi(i);
        double th = 0.0;
        if (old_metric) {
          th = w > 0 ? w * (y[i] - wk.mu[i]) - wk.base[i] * wk.cd[i] : 0.0;
        } else {
          const double cd = wk.deta[i] * (shift_only ? d0 : wk.cd[i]);
          th = w > 0 ? w * ((y[i] - wk.mu[i]) - cd) : 0.0;
        }
        wk.th[i] = th;
      }
    }
    // z_j'theta for every column, and in the same pass over z_j the
    // model's h_j for the columns asked for. With reuse, a column outside
    // the ones asked for whose correlation is sure to lie within alpha t_j
    // gets 0 instead of its pass over the rows (below).
    const bool skip_far = reuse && ref_ok && skip_bound();
    for (int j = 0; j < q; ++j) {
      wk.hok[j] = 0;
      if (!(wk.nrm[j] > 0)) {
        wk.zt[j] = 0.0;
        continue;
      }
      if (want(j)) {
        wk.zt[j] = ln.dot_square(col(j), wk.th, wk.om, n, &wk.h[j]);
        wk.hok[j] = 1;
      } else if (skip_far && !wk.inC[j] && within(j)) {
        wk.zt[j] = 0.0;
      } else {
        wk.zt[j] = ln.dot(col(j), wk.th, n);
      }
    }
    if (!reuse) keep_reference();
    double sc = 1.0;
    if (alpha == 1.0) {
      for (int j = 0; j < q; ++j) {
        if (wk.inC[j] == 1 || wk.nrm[j] == 0.0) continue;
        const double a = std::fabs(wk.zt[j]);
        if (a * sc > wk.t[j]) sc = wk.t[j] / a;
      }
    }
    // The gap P - D as a sum of its non-negative parts, without forming
    // D: with m_i = y_i - theta_i / v_i and mu_i = f'(eta_i), f(eta_i) +
    // f*(m_i) - m_i eta_i is the divergence B(m_i, mu_i) = f*(m_i) -
    // f*(mu_i) - eta_i (m_i - mu_i) >= 0, so that
    //
    //   P - D = sum_i v_i B(m_i, mu_i) - theta'(eta - o) + pen(b)
    //           + sum_j h_j*(z_j'theta),
    //
    // and theta'(eta - o) = a 1'theta + sum_j b_j z_j'theta. B needs no
    // logarithm where m_i lies near mu_i (loss_glm.h): the certificate
    // then costs no pass of log or log1p.
    if (zero_point) {
      *floor = (pen_r + 8.0 * (n + q) * kEps) / (P > 0 ? P : 1.0);
      return P > 0 ? 1.0 : 0.0;
    }
    double G = 0.0, mag = 0.0;
    bool feasible = true;
    // The rows' divergences: the bound where it applies (into deta, done
    // with), -1 where the divergence needs its logarithms; those rows'
    // means m_i, eta_i and mu_i in ascending order (into trial, cd and res,
    // done with), in one vector pass (F::bound_rows, vmath.h), their
    // divergences in another (into trial); then the sum over every row in
    // its order.
    const BoundPass bp = F::bound_rows(y, wk.th, v, sc, wk.mu, wk.eta, wk.deta, wk.trial, wk.cd,
                                       wk.res, n, avx2);
    const int nx = bp.nx;
    F::divergence_rows(wk.trial, wk.cd, wk.res, wk.trial, nx, avx2);
    // 1'th and 1'|th| (with an intercept or a correction; else 0) in the
    // same pass as the sum of the divergences where it is the simple one:
    // three independent chains of additions in one pass over the rows.
    const bool th_sums = m > 0 || icpt;
    double sth = 0.0, ath = 0.0;
    int kx = 0;
    const bool edge_rows = bp.clipped > 0 || bp.stopped;
    if (!edge_rows) {
      // (Every mean inside its domain: no row's theta changes.)
      int i = 0;
      for (; i < n; ++i) {
        const double t = wk.th[i];
        sth += t;
        ath += std::fabs(t);
        const double w = vi(i);
        if (!(w > 0)) continue;
        double bi = wk.deta[i];
        if (bi < 0.0) bi = wk.trial[kx++];
        if (bi == HUGE_VAL) {
          feasible = false;
          ++i;
          break;
        }
        G += w * bi;
      }
      for (; i < n; ++i) {
        sth += wk.th[i];
        ath += std::fabs(wk.th[i]);
      }
      if (!th_sums) sth = ath = 0.0;
    } else if (th_sums) {
      for (int i = 0; i < n; ++i) {
        sth += wk.th[i];
        ath += std::fabs(wk.th[i]);
      }
    }
    for (int i = 0; edge_rows && i < n; ++i) {
      const double w = vi(i);
      if (!(w > 0)) continue;
      double mi = y[i] - (v ? (sc * wk.th[i]) / w : sc * wk.th[i]);  // (x / 1 is x)
      if (!F::inside(mi)) {
        // A mean that the correction moved past the edge of its domain by
        // no more than the rounding of a mean (a fitted mean of 1e-20 less
        // a correction of 1e-17) is taken at the edge: theta_i changes by
        // less than the rounding the constraints hold to (the change's
        // part of theta'(eta - o) counted here).
        if (!(std::fabs(mi - F::clip(mi)) <= 4.0 * kEps)) {
          feasible = false;
          break;
        }
        mi = F::clip(mi);
        const double dth = sc * wk.th[i] - w * (y[i] - mi);
        G += dth * (wk.eta[i] - oi(i));
        mag += std::fabs(dth * (wk.eta[i] - oi(i)));
      }
      double bi = wk.deta[i];
      if (bi < 0.0) bi = wk.trial[kx++];
      if (bi == HUGE_VAL) {
        feasible = false;
        break;
      }
      G += w * bi;
    }
    G -= a * (sc * sth);
    mag += std::fabs(a) * (sc * ath);
    for (int j = 0; j < q; ++j) {
      if (wk.nrm[j] == 0.0) continue;
      const double z = sc * wk.zt[j];
      if (b[j] != 0.0) {
        if (alpha == 1.0)
          G += wk.t[j] * std::fabs(b[j]);
        else
          G += wk.t[j] * (alpha * std::fabs(b[j]) + (1.0 - alpha) / 2.0 * (b[j] * b[j]));
        G -= b[j] * z;
        mag += std::fabs(b[j] * z);
      }
      if (alpha != 1.0 && !wk.inC[j]) G += enet_conjugate(z, wk.t[j], alpha);
    }
    *floor = (pen_r + 8.0 * (n + q) * kEps * (P + mag)) / (P > 0 ? P : 1.0);
    if (!(P > 0)) return 0.0;
    if (!feasible || !std::isfinite(G)) return 1.0;
    double gap = G / P;
    if (!(gap > 0)) gap = 0.0;
    if (gap > 1.0) gap = 1.0;
    return gap;
  }
};

// The start of a lambda from the solutions b at lambda_1 and back at
// lambda_2 > lambda_1, lambda < lambda_1: each coefficient non-zero in b
// and not of the opposite sign in back moves on by ratio = (lambda_1 -
// lambda) / (lambda_2 - lambda_1) times its last change (ratio at most
// kMostRatio), and becomes 0 where it would change sign. A coefficient
// that joined the support between lambda_2 and lambda_1 (0 in back)
// moves on by its whole value: it grew from 0 over part of that step, so
// the move falls short of its next value rather than past it. On a fixed
// sign pattern the path's solution is smooth in lambda: the start is the
// next solution up to the step's square and the pattern's changes, where
// the last solution is off by the step itself, which costs most of a
// Newton step and its sweeps (mid-path, the extrapolated start's
// certificate often passes at once). A function of the block's own
// solutions: the same on every thread count, and for a path cut into
// calls when each call hands on the solution one lambda back (trail).
constexpr double kMostRatio = 2.0;

void extrapolate_start(double* b, const double* back, int q, double lambda, double lambda_1,
                       double lambda_2) {
  if (!(lambda_2 > lambda_1 && lambda_1 > 0 && lambda < lambda_1)) return;
  const double ratio = (lambda_1 - lambda) / (lambda_2 - lambda_1);
  if (!(ratio > 0 && ratio <= kMostRatio)) return;
  for (int j = 0; j < q; ++j) {
    const double b1 = b[j], b2 = back[j];
    if (b1 == 0.0 || (b1 > 0 && b2 < 0) || (b1 < 0 && b2 > 0)) continue;
    const double v = b1 + ratio * (b1 - b2);
    b[j] = (v > 0) == (b1 > 0) && v != 0.0 ? v : 0.0;
  }
}

void write_nan_at(const GlmOut& out, int q, int l) {
  double* beta = out.out.beta + static_cast<std::int64_t>(l) * out.out.p;
  for (int j = 0; j < q; ++j) beta[j] = NAN;
  const std::int64_t at = static_cast<std::int64_t>(l) * out.out.bigK;
  out.out.a0[at] = NAN;
  out.out.gap[at] = NAN;
  out.out.sweeps[at] = 0;
  if (out.dev) out.dev[at] = NAN;
}

template <class F, class Sums>
bool fit_family(const GlmBlock& gb, GlmWork& wk, const double* lambda, int L, double lambda_prev,
                double thresh, int maxit, double* state, const GlmOut& out,
                double* lmax = nullptr) {
  if (lmax) *lmax = 0.0;
  const Block& blk = gb.blk;
  const int n = blk.n, q = blk.q;
  const bool icpt = blk.intercept;
  const double* v = gb.v;
  const double* y = blk.y;
  auto vi = [&](int i) { return v ? v[i] : 1.0; };
  // A block wider than kTightAlways columns starts each lambda from its
  // last solution extrapolated along the path (extrapolate_start), and
  // hands on the solution one lambda back in the trail, which every exit
  // below without a solution fills with the state's value.
  const bool trailing = q > kTightAlways;
  auto fill_trail = [&](double value) {
    if (trailing && blk.trail)
      for (int j = 0; j < q; ++j) blk.trail[j] = value;
  };
  if (out.fitted) *out.fitted = L;
  // Stopped in an earlier call: the stop goes on.
  bool stopped_before = lambda_prev > 0 && q > 0;
  for (int j = 0; j < q && stopped_before; ++j) stopped_before = std::isnan(state[j]);
  if (stopped_before) {
    for (int l = 0; l < L; ++l) write_nan_at(out, q, l);
    if (out.fitted) *out.fitted = 0;
  }
  double sv = 0.0, svy = 0.0;
  for (int i = 0; i < n; ++i) {
    sv += vi(i);
    svy += vi(i) * y[i];
  }
  // The working scale: v-weighted means and scales.
  bool overflow = false;
  for (int j = 0; j < q; ++j) {
    const double* x = blk.X + static_cast<std::int64_t>(j) * n;
    double m = 0.0;
    if (sv > 0)
      for (int i = 0; i < n; ++i) m += vi(i) * x[i];
    m = sv > 0 ? m / sv : 0.0;
    double ss = 0.0;
    for (int i = 0; i < n; ++i)
      if (vi(i) > 0) ss += vi(i) * ((x[i] - m) * (x[i] - m));
    const double sd = sv > 0 ? std::sqrt(ss / sv) : 0.0;
    if (!std::isfinite(m) || !std::isfinite(ss)) overflow = true;
    wk.xbar[j] = icpt ? m : 0.0;
    wk.sd[j] = blk.standardize ? sd : 1.0;
    // A column constant over the rows of positive weight (or zero there) is
    // a zero column.
    bool zero = icpt || blk.standardize ? !(ss > 0) : true;
    if (!icpt && !blk.standardize)
      for (int i = 0; i < n && zero; ++i) zero = !(vi(i) > 0) || x[i] == 0.0;
    if (blk.standardize && !(sd > 0)) zero = true;
    wk.nrm[j] = zero ? 0.0 : 1.0;
  }
  const bool transform = icpt || blk.standardize;
  const double* Z = blk.X;
  if (transform && !overflow) {
    for (int j = 0; j < q; ++j) {
      const double* x = blk.X + static_cast<std::int64_t>(j) * n;
      double* z = wk.Z + static_cast<std::int64_t>(j) * n;
      for (int i = 0; i < n; ++i)
        z[i] = wk.nrm[j] > 0 ? (x[i] - wk.xbar[j]) / wk.sd[j] : 0.0;
    }
    Z = wk.Z;
  }
  for (int j = 0; j < q && !overflow; ++j) {
    if (wk.nrm[j] == 0.0) continue;
    const double* z = Z + static_cast<std::int64_t>(j) * n;
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += z[i] * z[i];
    wk.nrm[j] = std::sqrt(s);
    if (!std::isfinite(wk.nrm[j])) overflow = true;
  }
  for (int i = 0; i < n; ++i) wk.ly[i] = F::row_log(y[i]);
  const bool avx2 = blocklasso::avx2_kernels();
  const Sums ln{};
  GlmFit<F, Sums> fit{gb, wk, y, v, gb.off, Z, wk.ly, n, q, blk.alpha, icpt, avx2, ln};
  // The intercept-only model, and a response on the edge of its domain.
  bool low = sv > 0, high = sv > 0;
  for (int i = 0; i < n; ++i)
    if (vi(i) > 0) {
      low = low && F::edge(y[i], true);
      high = high && F::edge(y[i], false);
    }
  for (int j = 0; j < q; ++j) wk.b[j] = 0.0;
  fit.linear(wk.b, wk.base);
  double null_dev = 0.0;
  if (sv > 0) {
    if (icpt && (low || high)) {
      null_dev = 0.0;
    } else {
      const double a = icpt ? fit.intercept_newton(wk.base, sv, svy) : 0.0;
      for (int i = 0; i < n; ++i) wk.eta[i] = wk.base[i] + a;
      null_dev = 2.0 * fit.loss(wk.eta);
    }
  }
  if (out.null_dev) *out.null_dev = null_dev;
  if (stopped_before) return true;
  if (overflow || !std::isfinite(null_dev)) {
    for (int l = 0; l < L; ++l) write_nan_at(out, q, l);
    for (int j = 0; j < q; ++j) state[j] = NAN;
    fill_trail(NAN);
    if (lmax) *lmax = NAN;
    return false;
  }
  // Nothing to fit: no rows of positive weight, or the infimum at an
  // infinite intercept with every coefficient 0.
  if (!(sv > 0) || (icpt && (low || high))) {
    const double a0 = !(sv > 0) ? 0.0 : (low ? -HUGE_VAL : HUGE_VAL);
    for (int l = 0; l < L; ++l) {
      double* beta = out.out.beta + static_cast<std::int64_t>(l) * out.out.p;
      for (int j = 0; j < q; ++j) beta[j] = 0.0;
      const std::int64_t at = static_cast<std::int64_t>(l) * out.out.bigK;
      out.out.a0[at] = icpt ? a0 : 0.0;
      out.out.gap[at] = 0.0;
      out.out.sweeps[at] = 0;
      if (out.dev) out.dev[at] = 0.0;
    }
    for (int j = 0; j < q; ++j) state[j] = 0.0;
    fill_trail(0.0);
    return true;
  }
  // The start.
  for (int j = 0; j < q; ++j) wk.b[j] = lambda_prev > 0 && wk.nrm[j] > 0 ? state[j] : 0.0;
  double prev = lambda_prev;
  // The solution one lambda further back in bback, at the lambda before
  // (> 0: one there), from the call's trail at its first lambda.
  double before = 0.0;
  if (trailing && blk.trail && lambda_prev > 0 && blk.lambda_trail > lambda_prev) {
    bool finite = true;
    for (int j = 0; j < q; ++j) {
      wk.bback[j] = wk.nrm[j] > 0 ? blk.trail[j] : 0.0;
      finite = finite && std::isfinite(wk.bback[j]);
    }
    if (finite) before = blk.lambda_trail;
  }
  for (int l = 0; l < L; ++l) {
    const double lam = lambda[l];
    for (int j = 0; j < q; ++j) {
      const double w = blk.w[j];
      wk.t[j] = w == 0.0 ? 0.0 : lam * w;  // inf where it overflows
      wk.inU[j] = wk.nrm[j] > 0 && wk.t[j] == 0.0 ? 1 : 0;
      if (wk.t[j] == HUGE_VAL) wk.b[j] = 0.0;
    }
    bool unpenalised = false;
    for (int j = 0; j < q; ++j) unpenalised = unpenalised || wk.inU[j] != 0;
    if (trailing) {
      for (int j = 0; j < q; ++j) wk.blast[j] = wk.b[j];
      extrapolate_start(wk.b, wk.bback, q, lam, prev, before);
    }
    // The point: eta from b and the intercept found afresh.
    fit.gram_of_model = false;
    fit.linear(wk.b, wk.base);
    double Lcur = NAN;  // the loss at eta
    const double a0 = icpt ? fit.intercept_newton(wk.base, sv, svy, true, &Lcur) : 0.0;
    double a = a0;
    // (The intercept's shift may have left eta, its loss and means.)
    if (std::isnan(Lcur)) {
      for (int i = 0; i < n; ++i) wk.eta[i] = wk.base[i] + a;
      Lcur = fit.loss_and_means(wk.eta);
    }
    double P = Lcur + fit.penalty(wk.b);
    if (!std::isfinite(P)) {
      for (int ll = l; ll < L; ++ll) write_nan_at(out, q, ll);
      for (int j = 0; j < q; ++j) state[j] = NAN;
      fill_trail(NAN);
      if (lmax) *lmax = NAN;
      return false;
    }
    double floor = 0.0;
    // A narrow block corrects its non-zero coefficients in every
    // certificate (tight, below): its m x m correction costs little beside
    // the passes of exp and log1p of a Newton step it saves.
    const bool narrow = blk.alpha == 1.0 && q <= kTightAlways;
    // (The model's curvatures come with the certificate for the columns
    // sure to be in the working set.)
    const bool cold = !(prev > 0);
    auto sure = [&](int j) { return cold || wk.inU[j] || wk.b[j] != 0.0; };
    // A narrow block's start takes its tight certificate only where no
    // coordinate alone, nor the coordinates' steps together, would lower P
    // by more than thresh P (the fall in the quadratic model at the start,
    // from the correlations and curvatures the Newton step needs anyway,
    // start_fall): a relative excess above thresh leaves
    // the gap above it whatever the dual point, and mid-path the start's
    // gap is 1e-5 to 1e-3 from the change of lambda alone. The gap is then
    // that fall's share of P (the model's tolerance comes from it).
    double gap = 1.0;
    bool certified = true;
    if (narrow && !cold && maxit > 0) {
      const double most = fit.start_fall(wk.b, sure, thresh * P);
      if (most > thresh * P) {
        gap = most / P;
        certified = false;
      }
    }
    if (certified) gap = fit.certify(wk.b, a, P, &floor, narrow, sure, false);
    // The working set.
    for (int j = 0; j < q; ++j) {
      const double bound = blk.alpha * blk.w[j] * (2.0 * lam - prev);
      wk.inS[j] = wk.nrm[j] > 0 &&
                          (cold || wk.inU[j] || wk.b[j] != 0.0 || std::fabs(wk.zt[j]) >= bound)
                      ? 1
                      : 0;
    }
    int sweeps = 0;
    int full_row = 0;  // full steps in a row of models with means at the bound
    double last_gap = HUGE_VAL;
    double tol_factor = 1e-5;  // the model's tolerance, relative to the gap times P
    bool tight = narrow;       // the certificate corrects the non-zero coefficients too
    // A target within kFloorMargin of the rounding floor is the floor: the
    // fit then runs until no step lowers P (a gap at thresh = 1e-12 still
    // leaves coefficients 1e-6 from the optimum on a few hundred rows,
    // where one more Newton step reaches their rounding).
    // The model's minimiser over the intercept and the non-zero
    // coefficients of the working set, their signs fixed: (C'diag(om)C +
    // (1 - alpha) diag(t)) d = C'(om res) - alpha t sign(bt) - (1 - alpha)
    // t bt (C: the intercept's 1, then those z_j; t 0 on the intercept), by
    // Cholesky with a column whose pivot vanishes against its diagonal
    // held (d 0 there). The move goes a fraction s of d, the largest that
    // keeps every sign (the coefficient that reaches zero is set to it):
    // along d the model falls by (s - s^2/2) rhs'd. Applies the move to bt
    // and res and returns the intercept's part.
    auto polish = [&](double ha) -> double {
      const bool ic = icpt && ha > 0;
      int m = ic ? 1 : 0;
      for (int j = 0; j < q; ++j)
        if (wk.inS[j] && wk.h[j] > 0 && wk.bt[j] != 0.0) wk.U[m - (ic ? 1 : 0)] = j, ++m;
      if (m == 0 || m > wk.umax + 1) return 0.0;
      const int r0 = ic ? 1 : 0;
      auto column = [&](int r) -> const double* { return fit.col(wk.U[r - r0]); };
      // The Gram matrix: the last certificate's where it was taken at these
      // weights on these columns (the same bits), or this model's own from
      // an earlier solve, else formed.
      bool kept = wk.GU[0] == m && wk.GU[1] == (ic ? 1 : 0);
      for (int r = r0; r < m && kept; ++r) kept = wk.GU[2 + r - r0] == wk.U[r - r0];
      if (kept) {
        for (int r = 0; r < m; ++r)
          for (int c = 0; c <= r; ++c) wk.C[r * m + c] = wk.G[r * m + c];
      } else {
        gram_chunks(ln, m, ic, column, wk.om, n, wk.C, wk.trial);
      }
      if (ic) {
        wk.rhs[0] = ln.dot(wk.om, wk.res, n);
        wk.C[0] = ha;
      }
      for (int r = r0; r < m; ++r) {
        const int j = wk.U[r - r0];
        const double l1 = blk.alpha * wk.t[j], l2 = (1.0 - blk.alpha) * wk.t[j];
        wk.rhs[r] = dot_scaled_lanes(column(r), wk.om, wk.res, n) - (wk.bt[j] > 0 ? l1 : -l1) -
                    l2 * wk.bt[j];
        wk.C[r * m + r] += l2;
      }
      // A narrow lasso model's Gram matrix, at weights that are the
      // variances, is kept for the certificate after the step (certify).
      if (narrow && !fit.bounded && m > 1) {
        for (int r = 0; r < m; ++r)
          for (int c = 0; c <= r; ++c) wk.G[r * m + c] = wk.C[r * m + c];
        wk.GU[0] = m;
        wk.GU[1] = ic ? 1 : 0;
        for (int r = r0; r < m; ++r) wk.GU[2 + r - r0] = wk.U[r - r0];
        fit.gram_of_model = true;
      }
      factor_solve_held(wk.C, m, wk.rhs, wk.delta);
      double fall = 0.0;
      for (int r = 0; r < m; ++r) fall += wk.rhs[r] * wk.delta[r];
      if (!(fall > 0) || !std::isfinite(fall)) return 0.0;
      double frac = 1.0;
      int stop = -1;
      for (int r = r0; r < m; ++r) {
        const double b0 = wk.bt[wk.U[r - r0]], d = wk.delta[r];
        if ((b0 > 0 && b0 + d <= 0.0) || (b0 < 0 && b0 + d >= 0.0)) {
          const double f = -b0 / d;
          if (f < frac) frac = f, stop = r;
        }
      }
      const double d0 = ic ? frac * wk.delta[0] : 0.0;
      if (ic)
        for (int i = 0; i < n; ++i) wk.res[i] -= d0;
      for (int r = r0; r < m; ++r) {
        const int j = wk.U[r - r0];
        const double nw = r == stop ? 0.0 : wk.bt[j] + frac * wk.delta[r];
        const double d = nw - wk.bt[j];
        if (d == 0.0) continue;
        wk.bt[j] = nw;
        const double* z = column(r);
        ln.axmy(wk.res, z, d, n);
      }
      return d0;
    };
    while ((gap > thresh || thresh < kFloorMargin * floor) && sweeps < maxit) {
      if (gap <= floor && gap > last_gap / 2.0) break;
      last_gap = gap;
      // Columns that break their optimality condition join the set.
      for (int j = 0; j < q; ++j)
        if (!wk.inS[j] && wk.nrm[j] > 0 && std::fabs(wk.zt[j]) > blk.alpha * wk.t[j])
          wk.inS[j] = 1;
      // The quadratic model at eta: its weights om (the certificate's, at
      // these means), the working residual, the curvatures of the working
      // set (the certificate's where it took them).
      double ha = 0.0;
      for (int i = 0; i < n; ++i) {
        const double w = vi(i);
        const double r = w > 0 ? w * (y[i] - wk.mu[i]) / wk.om[i] : 0.0;
        wk.res[i] = r;
        wk.deta[i] = r;  // (the step's change of eta is what the sweeps take off)
        ha += wk.om[i];
      }
      for (int j = 0; j < q; ++j) {
        wk.bt[j] = wk.b[j];
        if (!wk.inS[j])
          wk.h[j] = 0.0;
        else if (!wk.hok[j])
          wk.h[j] = ln.square(wk.om, fit.col(j), n);
      }
      double da = 0.0;
      double tol = tol_factor * gap * P;
      // Tighter as the gap falls (its square: a model solved to a
      // tolerance tol leaves gradients of about sqrt(h_j tol), a gap of
      // their order), and never looser than a gap of about thresh needs,
      // so that the step that makes the gap pass its target is often the
      // first one.
      if (tol > kTolSquare * gap * gap * P) tol = kTolSquare * gap * gap * P;
      if (tol > kTolTarget * thresh * thresh * P) tol = kTolTarget * thresh * thresh * P;
      if (tol < kEps * P) tol = kEps * P;
      int inner = 0;  // this model's sweeps
      while (sweeps < maxit) {
        ++sweeps;
        ++inner;
        double most = 0.0;
        bool support = false;  // a coefficient left or joined the support
        if (icpt && ha > 0) {
          const double g = ln.dot(wk.om, wk.res, n);
          const double step = g / ha;
          if (step != 0.0) {
            da += step;
            for (int i = 0; i < n; ++i) wk.res[i] -= step;
            const double c = ha * (step * step);
            if (c > most) most = c;
          }
        }
        // A coordinate's change of the residual is applied in the pass of
        // the next coordinate's gradient (pending), the last at the end.
        const double* pz = nullptr;
        double pd = 0.0;
        for (int j = 0; j < q; ++j) {
          if (!wk.inS[j] || !(wk.h[j] > 0)) continue;
          const double* z = fit.col(j);
          const double g = pz ? ln.update_dot3(pz, pd, z, wk.om, wk.res, n)
                              : ln.dot3(z, wk.om, wk.res, n);
          pz = nullptr;
          const double nw = enet_coordinate(g, wk.h[j], wk.bt[j], wk.t[j], blk.alpha);
          const double d = nw - wk.bt[j];
          if (d == 0.0) continue;
          if ((nw == 0.0) != (wk.bt[j] == 0.0)) support = true;
          wk.bt[j] = nw;
          pz = z;
          pd = d;
          const double c = wk.h[j] * (d * d);
          if (c > most) most = c;
        }
        if (pz)
          ln.axmy(wk.res, pz, pd, n);
        if (!(most > tol)) break;
        // Coordinate descent crawls on an ill-conditioned model (fitted
        // means near the edge of their domain, columns nearly collinear
        // with the intercept): every kPolishEvery sweeps of one model with
        // its support settled, the model's minimiser on that support with
        // the signs held, taken up to the first coefficient it would carry
        // through zero. A narrow block's solve (at most kTightAlways + 1
        // columns) costs a few sweeps: there every kPolishNarrow sweeps.
        if (inner % (narrow ? kPolishNarrow : kPolishEvery) == 0 && !support) da += polish(ha);
      }
      // The step towards the model's minimiser, halved until P does not
      // rise. Its change of eta, da + sum_j z_j (bt_j - b_j), is the fall of
      // the working residual over the sweeps: one pass over the rows
      // instead of one per coefficient that moved (rounded at the scale of
      // the residual; eta is formed afresh from the coefficients at every
      // lambda's start).
      for (int i = 0; i < n; ++i) wk.deta[i] -= wk.res[i];
      for (int j = 0; j < q; ++j) wk.zt[j] = wk.b[j];  // (the step's start; zt is remade below)
      double tau = 1.0;
      bool moved = false, taken = false;
      for (int k = 0; k < kHalvings && !taken; ++k, tau /= 2.0) {
        for (int i = 0; i < n; ++i) wk.trial[i] = wk.eta[i] + tau * wk.deta[i];
        double* bn = wk.h;  // the trial coefficients (the model's curvatures are done with)
        for (int j = 0; j < q; ++j)
          bn[j] = tau == 1.0 ? wk.bt[j] : wk.b[j] + tau * (wk.bt[j] - wk.b[j]);
        const double Ln = fit.loss_and_means(wk.trial);
        const double Pn = Ln + fit.penalty(bn);
        if (Pn <= P) {
          taken = true;
          // A fall within the rounding of P is no progress: the arithmetic
          // goes no further (P falling by an ulp per step would otherwise
          // run to maxit).
          moved = P - Pn > 4.0 * kEps * P;
          P = Pn;
          Lcur = Ln;
          a += tau * da;
          for (int i = 0; i < n; ++i) wk.eta[i] = wk.trial[i];
          for (int j = 0; j < q; ++j) wk.b[j] = bn[j];
        }
      }
      // A narrow model whose weights held means at their bound is more
      // curved than the loss there (near separation or saturation), and its
      // full steps fall short: from the second full step in a row of such
      // models in a lambda's fit, the step is doubled while P falls by more
      // than its rounding (at most kStretches times; the means of the point
      // kept in cd while a trial takes mu).
      full_row = narrow && fit.bounded && moved && tau == 0.5 ? full_row + 1 : 0;
      if (full_row >= 2) {
        double step = 1.0;
        for (int e = 0; e < kStretches; ++e) {
          const double t2 = 2.0 * step;
          for (int i = 0; i < n; ++i) wk.trial[i] = wk.eta[i] + step * wk.deta[i];
          double* bn = wk.h;
          for (int j = 0; j < q; ++j) bn[j] = wk.zt[j] + t2 * (wk.bt[j] - wk.zt[j]);
          std::memcpy(wk.cd, wk.mu, sizeof(double) * static_cast<size_t>(n));
          const double Ln = fit.loss_and_means(wk.trial);
          const double Pn = Ln + fit.penalty(bn);
          if (!(P - Pn > 4.0 * kEps * P)) {
            std::memcpy(wk.mu, wk.cd, sizeof(double) * static_cast<size_t>(n));
            break;
          }
          P = Pn;
          Lcur = Ln;
          a += step * da;
          for (int i = 0; i < n; ++i) wk.eta[i] = wk.trial[i];
          for (int j = 0; j < q; ++j) wk.b[j] = bn[j];
          step = t2;
        }
      }
      if (!taken) fit.means(wk.eta);  // (a step taken left its means in mu)
      auto in_set = [&](int j) { return wk.inS[j] != 0; };
      // (Not where lambda_max reads the last certificate's correlations.)
      const bool reuse = lmax == nullptr;
      gap = fit.certify(wk.b, a, P, &floor, tight, in_set, reuse);
      // With unpenalised columns, past the deviance ratio of the end of the
      // path the fit ends here, with the gap it reached, and the block
      // stops after this lambda: separable through those columns it has no
      // minimiser at any lambda. (With every column penalised a minimiser
      // exists and the fit goes on to it.)
      if (unpenalised && null_dev > 0 &&
          1.0 - 2.0 * (P - fit.penalty(wk.b)) / null_dev > kDevRatioStop)
        break;
      if (!moved) {
        // No step lowers P: the model's minimiser was not close enough, or
        // P is as low as its arithmetic resolves. Solve the model more
        // exactly, up to a tolerance at the rounding of P.
        if (!tight && blk.alpha == 1.0) {
          tight = true;
          gap = fit.certify(wk.b, a, P, &floor, tight, in_set, reuse);
          last_gap = HUGE_VAL;
          continue;
        }
        if (tol_factor * gap <= kEps) break;
        tol_factor *= 1e-3;
        last_gap = HUGE_VAL;
      }
    }
    // (The deviance, twice the loss, leaves the range of double first; the
    // loss of the last point taken, the bits loss(eta) gives.)
    const double dev = 2.0 * Lcur;
    // The outputs on the original scale (into bt, done with), written only
    // when all of them are finite.
    bool finite = std::isfinite(a) && std::isfinite(P) && std::isfinite(dev);
    double a_orig = a;
    for (int j = 0; j < q; ++j) {
      double bj = wk.nrm[j] > 0 ? wk.b[j] : 0.0;
      if (blk.standardize) bj = wk.sd[j] > 0 ? bj / wk.sd[j] : 0.0;
      wk.bt[j] = bj;
      if (icpt) a_orig -= wk.xbar[j] * bj;
      finite = finite && std::isfinite(wk.b[j]) && std::isfinite(bj);
    }
    finite = finite && std::isfinite(a_orig);
    if (!finite) {
      for (int ll = l; ll < L; ++ll) write_nan_at(out, q, ll);
      for (int j = 0; j < q; ++j) state[j] = NAN;
      fill_trail(NAN);
      if (lmax) *lmax = NAN;
      return false;
    }
    double* beta = out.out.beta + static_cast<std::int64_t>(l) * out.out.p;
    for (int j = 0; j < q; ++j) beta[j] = wk.bt[j];
    const std::int64_t at = static_cast<std::int64_t>(l) * out.out.bigK;
    out.out.a0[at] = icpt ? a_orig : 0.0;
    out.out.gap[at] = gap;
    out.out.sweeps[at] = sweeps;
    if (out.dev) out.dev[at] = dev;
    if (trailing) {
      for (int j = 0; j < q; ++j) wk.bback[j] = wk.blast[j];
      before = prev;
    }
    prev = lam;
    if (lmax) {
      // The largest |z_j'theta0| / (alpha w_j) over the penalised columns
      // at the fit of the intercept and the unpenalised columns alone.
      for (int j = 0; j < q; ++j) {
        if (!(wk.nrm[j] > 0) || wk.inU[j] || !(blk.w[j] > 0)) continue;
        const double v = std::fabs(wk.zt[j]) / (blk.alpha * blk.w[j]);
        if (v > *lmax || std::isnan(v)) *lmax = v;
      }
    }
    if (null_dev > 0 && 1.0 - dev / null_dev > kDevRatioStop) {
      for (int ll = l + 1; ll < L; ++ll) write_nan_at(out, q, ll);
      if (out.fitted) *out.fitted = l + 1;
      for (int j = 0; j < q; ++j) state[j] = NAN;
      fill_trail(NAN);
      return true;
    }
  }
  for (int j = 0; j < q; ++j) state[j] = wk.b[j];
  // The solution at lambda[L - 2] (with L = 1, the state given).
  if (trailing && blk.trail && L > 0)
    for (int j = 0; j < q; ++j) blk.trail[j] = wk.bback[j];
  return true;
}

// The family's fit with the sums of the instruction set the block takes.
template <class F>
bool fit_lanes(const GlmBlock& gb, GlmWork& wk, const double* lambda, int L, double lambda_prev,
               double thresh, int maxit, double* state, const GlmOut& out,
               double* lmax = nullptr) {
#if BLOCKLASSO_AVX2_KERNELS
  if (gb.blk.n >= kWideRows && blocklasso::avx2_kernels())
    return fit_family<F, Avx2Lanes>(gb, wk, lambda, L, lambda_prev, thresh, maxit, state, out,
                                    lmax);
#endif
  return fit_family<F, BaseLanes>(gb, wk, lambda, L, lambda_prev, thresh, maxit, state, out,
                                  lmax);
}

}  // namespace

double glm_lambda_max(const GlmBlock& gb, GlmWork& wk, double* beta, double* state) {
  const double inf = HUGE_VAL;
  double a0 = 0.0, gap = 0.0, lmax = 0.0;
  int sweeps = 0;
  const GlmOut out{Out{beta, gb.blk.q, &a0, &gap, &sweeps, 1}, nullptr, nullptr, nullptr};
  if (gb.family == kBinomial)
    fit_lanes<BinomialLoss>(gb, wk, &inf, 1, 0.0, 1e-10, 1000, state, out, &lmax);
  else
    fit_lanes<PoissonLoss>(gb, wk, &inf, 1, 0.0, 1e-10, 1000, state, out, &lmax);
  return lmax;
}

bool fit_glm_block(const GlmBlock& gb, GlmWork& wk, const double* lambda, int L,
                   double lambda_prev, double thresh, int maxit, double* state,
                   const GlmOut& out) {
  if (gb.family == kBinomial)
    return fit_lanes<BinomialLoss>(gb, wk, lambda, L, lambda_prev, thresh, maxit, state, out);
  return fit_lanes<PoissonLoss>(gb, wk, lambda, L, lambda_prev, thresh, maxit, state, out);
}

}  // namespace blpath
