// The binomial's and the Poisson's rows (loss_glm.h) in passes of the
// library's exp and log1p over arrays of rows (vmath.h), for
// the instruction set of the kernels the fits run: SSE2's registers of two
// doubles in the portable pass, AVX2's of four in the other (its target
// attribute: the file needs no flag of its own). Every row takes the same
// operations in the same order in both, so both give the bits of the
// scalar functions. (solver.h for the macro that says whether the AVX2
// pass exists; the caller says which one to run.)
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "path/loss_glm.h"
#include "path/vmath.h"
#include "solver/solver.h"

#if defined(__GNUC__)
#define BL_ROWS_INLINE inline __attribute__((always_inline))
#else
#define BL_ROWS_INLINE inline
#endif

namespace blpath {

namespace {

typedef std::int64_t I64;

// The binomial's row from the library's exp and log1p (loss_glm.h's
// mean_of and term_of, operation for operation): e = exp(-|eta|), the mean
// (eta >= 0 ? 1 : e) / (1 + e), and with kTerm the term from l = log1p(e):
// softplus(-eta) = l + max(-eta, 0) for y = 1, softplus(eta) = l +
// max(eta, 0) for y = 0, (y softplus(-eta) + (1 - y) softplus(eta)) + ly
// at least 0 for a proportion (ly = c(y)).
struct BinomialRows {
  template <class T, bool kTerm>
  static BL_ROWS_INLINE void row(const typename T::D& eta, const typename T::D& y,
                                 const typename T::D& ly, typename T::D& mu, typename T::D& t) {
    typedef typename T::D D;
    typedef typename T::U U;
    typedef typename T::M M;
    D e = eta;
    vm::neg_abs<T>(e);
    vm::exp<T>(e);
    D num = e;
    vm::choose<D, U, M>(num, eta >= 0.0, D{} + 1.0);
    mu = num / (1.0 + e);
    if (!kTerm) return;
    D l = e;
    vm::log1p<T>(l);
    const D zero = D{};
    D pn = zero, pp = zero;
    vm::choose<D, U, M>(pn, -eta > 0.0, -eta);
    vm::choose<D, U, M>(pp, eta > 0.0, eta);
    const D sn = l + pn, sp = l + pp;
    D v = (y * sn + (1.0 - y) * sp) + ly;
    vm::choose<D, U, M>(v, !(v > 0.0), zero);
    vm::choose<D, U, M>(v, y == 0.0, sp);
    vm::choose<D, U, M>(v, y == 1.0, sn);
    t = v;
  }
};

// The Poisson's: the mean e = exp(eta), and with kTerm the term y (ly -
// eta) - (y - e), at least 0, for y > 0 (ly = log y), e otherwise.
struct PoissonRows {
  template <class T, bool kTerm>
  static BL_ROWS_INLINE void row(const typename T::D& eta, const typename T::D& y,
                                 const typename T::D& ly, typename T::D& mu, typename T::D& t) {
    typedef typename T::D D;
    typedef typename T::U U;
    typedef typename T::M M;
    D e = eta;
    vm::exp<T>(e);
    mu = e;
    if (!kTerm) return;
    D v = y * (ly - eta) - (y - e);
    vm::choose<D, U, M>(v, !(v > 0.0), D{});
    vm::choose<D, U, M>(v, !(y > 0.0), e);
    t = v;
  }
};

// The binomial's divergence from its logarithms (loss_glm.h's
// divergence_exact and sat, operation for operation): sat(m) + m
// softplus(-eta) + (1 - m) softplus(eta), at least 0; sat(m) = m log m +
// (1 - m) log1p(-m), 0 at m = 0 and m = 1.
struct BinomialDivergence {
  template <class T>
  static BL_ROWS_INLINE void row(const typename T::D& m, const typename T::D& eta,
                                 const typename T::D&, typename T::D& out) {
    typedef typename T::D D;
    typedef typename T::U U;
    typedef typename T::M M;
    const D zero = D{};
    D l = eta;
    vm::neg_abs<T>(l);
    vm::exp<T>(l);
    vm::log1p<T>(l);
    D pn = zero, pp = zero;
    vm::choose<D, U, M>(pn, -eta > 0.0, -eta);
    vm::choose<D, U, M>(pp, eta > 0.0, eta);
    const D sn = l + pn, sp = l + pp;
    D lm = m, l1 = -m;
    vm::log<T>(lm);
    vm::log1p<T>(l1);
    D a = m * lm, b = (1.0 - m) * l1;
    vm::choose<D, U, M>(a, !(m > 0.0), zero);
    vm::choose<D, U, M>(b, !(m < 1.0), zero);
    D v = (0.0 + a) + b;
    vm::choose<D, U, M>(v, (m == 0.0) | (m == 1.0), zero);
    D c = m * sn, d = (1.0 - m) * sp;
    vm::choose<D, U, M>(c, !(m > 0.0), zero);
    vm::choose<D, U, M>(d, !(m < 1.0), zero);
    v = (v + c) + d;
    vm::choose<D, U, M>(v, !(v > 0.0), zero);
    out = v;
  }
};

// The Poisson's: m (log m - eta) - (m - mu), at least 0, for m > 0; mu
// otherwise.
struct PoissonDivergence {
  template <class T>
  static BL_ROWS_INLINE void row(const typename T::D& m, const typename T::D& eta,
                                 const typename T::D& mu, typename T::D& out) {
    typedef typename T::D D;
    typedef typename T::U U;
    typedef typename T::M M;
    D lm = m;
    vm::log<T>(lm);
    D v = m * (lm - eta) - (m - mu);
    vm::choose<D, U, M>(v, !(v > 0.0), D{});
    vm::choose<D, U, M>(v, !(m > 0.0), mu);
    out = v;
  }
};

template <class Fam, class T>
BL_ROWS_INLINE void divergence_at(const double* m, const double* eta, const double* mu,
                                  double* out) {
  typedef typename T::D D;
  D mv, ev, uv, ov;
  std::memcpy(&mv, m, sizeof mv);
  std::memcpy(&ev, eta, sizeof ev);
  std::memcpy(&uv, mu, sizeof uv);
  Fam::template row<T>(mv, ev, uv, ov);
  std::memcpy(out, &ov, sizeof ov);
}

// As rows_body: K registers at a time, then one, the last padded (m = 1/2,
// eta = 0, mu = 1 in the lanes past the end).
template <class Fam, int W, int K>
BL_ROWS_INLINE void divergence_body(const double* m, const double* eta, const double* mu,
                                    double* out, int n) {
  typedef vm::Packed<W / K, K> T;
  typedef vm::Packed<W / K, 1> T1;
  constexpr int kOne = W / K;
  int i = 0;
  for (; i + W <= n; i += W) divergence_at<Fam, T>(m + i, eta + i, mu + i, out + i);
  for (; i + kOne <= n; i += kOne) divergence_at<Fam, T1>(m + i, eta + i, mu + i, out + i);
  if (i < n) {
    double mb[kOne], eb[kOne], ub[kOne], ob[kOne];
    for (int k = 0; k < kOne; ++k) {
      const bool in = i + k < n;
      mb[k] = in ? m[i + k] : 0.5;
      eb[k] = in ? eta[i + k] : 0.0;
      ub[k] = in ? mu[i + k] : 1.0;
    }
    divergence_at<Fam, T1>(mb, eb, ub, ob);
    for (int k = 0; i + k < n; ++k) out[i + k] = ob[k];
  }
}

// The rows of one vector of T.
template <class Fam, bool kTerm, class T>
BL_ROWS_INLINE void rows_at(const double* eta, const double* y, const double* ly, double* mu,
                            double* t) {
  typedef typename T::D D;
  D ev, yv = D{}, lv = D{}, mv, tv = D{};
  std::memcpy(&ev, eta, sizeof ev);
  if (kTerm) {
    std::memcpy(&yv, y, sizeof yv);
    std::memcpy(&lv, ly, sizeof lv);
  }
  Fam::template row<T, kTerm>(ev, yv, lv, mv, tv);
  std::memcpy(mu, &mv, sizeof mv);
  if (kTerm) std::memcpy(t, &tv, sizeof tv);
}

// The pass in vectors of W rows in K registers (their operations
// interleave, where one register's chain of dependent operations would
// leave the units idle), then two registers' rows and one register's at a
// time (a short block pads at most one register).
template <class Fam, bool kTerm, int W, int K>
BL_ROWS_INLINE void rows_body(const double* eta, const double* y, const double* ly, double* mu,
                              double* t, int n) {
  typedef vm::Packed<W / K, K> T;
  typedef vm::Packed<W / K, 2> T2;
  typedef vm::Packed<W / K, 1> T1;
  constexpr int kOne = W / K;
  int i = 0;
  for (; i + W <= n; i += W)
    rows_at<Fam, kTerm, T>(eta + i, y + i, ly + i, mu + i, kTerm ? t + i : t);
  for (; i + 2 * kOne <= n; i += 2 * kOne)
    rows_at<Fam, kTerm, T2>(eta + i, y + i, ly + i, mu + i, kTerm ? t + i : t);
  for (; i + kOne <= n; i += kOne)
    rows_at<Fam, kTerm, T1>(eta + i, y + i, ly + i, mu + i, kTerm ? t + i : t);
  if (i < n) {
    double eb[kOne], yb[kOne], lb[kOne], mb[kOne], tb[kOne];
    for (int k = 0; k < kOne; ++k) {
      const bool in = i + k < n;
      eb[k] = in ? eta[i + k] : 0.0;
      yb[k] = in && kTerm ? y[i + k] : 0.0;
      lb[k] = in && kTerm ? ly[i + k] : 0.0;
    }
    rows_at<Fam, kTerm, T1>(eb, yb, lb, mb, tb);
    for (int k = 0; i + k < n; ++k) {
      mu[i + k] = mb[k];
      if (kTerm) t[i + k] = tb[k];
    }
  }
}

constexpr int kPortableWidth = 16;  // eight SSE2 registers
constexpr int kAvx2Width = 32;      // eight AVX2 registers
constexpr int kRegisters = 8;

template <class Fam, bool kTerm>
void rows_portable(const double* eta, const double* y, const double* ly, double* mu, double* t,
                   int n) {
  rows_body<Fam, kTerm, kPortableWidth, kRegisters>(eta, y, ly, mu, t, n);
}

#if BLOCKLASSO_AVX2_KERNELS
template <class Fam, bool kTerm>
__attribute__((target("avx2"))) void rows_avx2(const double* eta, const double* y,
                                               const double* ly, double* mu, double* t, int n) {
  rows_body<Fam, kTerm, kAvx2Width, kRegisters>(eta, y, ly, mu, t, n);
}
#endif

template <class Fam>
void rows(const double* eta, const double* y, const double* ly, double* mu, double* t, int n,
          bool avx2) {
#if BLOCKLASSO_AVX2_KERNELS
  if (avx2) {
    if (t)
      rows_avx2<Fam, true>(eta, y, ly, mu, t, n);
    else
      rows_avx2<Fam, false>(eta, y, ly, mu, t, n);
    return;
  }
#endif
  (void)avx2;
  if (t)
    rows_portable<Fam, true>(eta, y, ly, mu, t, n);
  else
    rows_portable<Fam, false>(eta, y, ly, mu, t, n);
}

template <class Fam>
void divergence_portable(const double* m, const double* eta, const double* mu, double* out,
                         int n) {
  divergence_body<Fam, kPortableWidth, kRegisters>(m, eta, mu, out, n);
}

#if BLOCKLASSO_AVX2_KERNELS
template <class Fam>
__attribute__((target("avx2"))) void divergence_avx2(const double* m, const double* eta,
                                                     const double* mu, double* out, int n) {
  divergence_body<Fam, kAvx2Width, kRegisters>(m, eta, mu, out, n);
}
#endif

template <class Fam>
void divergences(const double* m, const double* eta, const double* mu, double* out, int n,
                 bool avx2) {
#if BLOCKLASSO_AVX2_KERNELS
  if (avx2) {
    divergence_avx2<Fam>(m, eta, mu, out, n);
    return;
  }
#endif
  (void)avx2;
  divergence_portable<Fam>(m, eta, mu, out, n);
}

// The certificate's rows before their divergences (fit_glm.cpp's
// certify): per row of weight w_i > 0 the mean m_i = y_i - s th_i / w_i (s
// th_i without weights), a mean past the edge of its domain by at most 4
// eps taken at the edge, and loss_glm.h's near(m_i, mu_i). Its bound goes
// to out[i]; a row that needs the divergence's logarithms gets -1 there
// and its m_i, eta_i, mu_i at the end of xm, xeta, xmu. A row past the
// edge by more than that stops the pass.
//
// The vector pass takes W rows at a time, each lane the scalar steps'
// operations in their order (lesser() as a selection by a < b, the range
// of the bound's denominator a mask): the same bits. A group with a lane
// off the common case (a weight not above 0, a mean outside the domain,
// m_i = mu_i, a denominator out of the range of the one division) takes the
// scalar steps for its rows instead.
template <class L>
BL_ROWS_INLINE bool bound_row(const double* y, const double* th, const double* w, double sc,
                              const double* mu, const double* eta, double* out, double* xm,
                              double* xeta, double* xmu, int i, BoundPass& r) {
  const double wi = w ? w[i] : 1.0;
  if (!(wi > 0)) return true;
  double mi = y[i] - (w ? (sc * th[i]) / wi : sc * th[i]);
  if (!L::inside(mi)) {
    if (!(std::fabs(mi - L::clip(mi)) <= 4.0 * DBL_EPSILON)) {
      r.stopped = true;
      return false;
    }
    mi = L::clip(mi);
    ++r.clipped;
  }
  double bi;
  if (L::near(mi, mu[i], &bi)) {
    out[i] = bi;
    return true;
  }
  out[i] = -1.0;
  xm[r.nx] = mi;
  xeta[r.nx] = eta[i];
  xmu[r.nx] = mu[i];
  ++r.nx;
  return true;
}

// r = |x| (the sign bit cleared); r = lesser(a, b) = a < b ? a : b. (Vectors
// by reference: a vector of four returned by value would take a calling
// convention that depends on AVX.)
template <class D, class U>
BL_ROWS_INLINE void abs_of(D& r, const D& x) {
  U b;
  vm::cast(b, x);
  b = b & 0x7fffffffffffffffu;
  vm::cast(r, b);
}

template <class D, class U, class M>
BL_ROWS_INLINE void lesser_of(D& r, const D& a, const D& b) {
  r = b;
  vm::choose<D, U, M>(r, a < b, a);
}

// BinomialLoss::near and inside on a vector: the bound, whether m is
// near mu, and the lanes off the common case (or'ed into off).
struct BinomialBound {
  typedef BinomialLoss Loss;
  template <class D, class U, class M>
  static BL_ROWS_INLINE void lanes(const D& m, const D& mu, M& off, M& nearm, D& bound) {
    const D d = m - mu, m1 = 1.0 - m, mu1 = 1.0 - mu;
    D hi, lo, lo2, ad;
    lesser_of<D, U, M>(hi, m1, mu1);
    lesser_of<D, U, M>(lo, m, mu);
    lesser_of<D, U, M>(lo2, lo, hi);
    abs_of<D, U>(ad, d);
    nearm = ad <= 0.5 * lo2;
    const D a = m * m1, b = mu * mu1;
    const D den = ((6.0 * a) * b) * hi;
    bound = d * (d * (((2.0 * a + b) * (hi + 8.0 * DBL_EPSILON)) / den));
    off = off | !((m >= 0.0) & (m <= 1.0)) | (d == 0.0) |
          (nearm & !((den >= 1e-280) & (den <= 1e280)));
  }
};

// PoissonLoss's (c = 1, e = 0 in divergence_bound_var: the same values).
struct PoissonBound {
  typedef PoissonLoss Loss;
  template <class D, class U, class M>
  static BL_ROWS_INLINE void lanes(const D& m, const D& mu, M& off, M& nearm, D& bound) {
    const D d = m - mu;
    D lo, ad;
    lesser_of<D, U, M>(lo, m, mu);
    abs_of<D, U>(ad, d);
    nearm = ad <= 0.5 * lo;
    const D den = ((6.0 * m) * mu) * 1.0;
    bound = d * (d * (((2.0 * m + mu) * (1.0 + 0.0)) / den));
    off = off | !((m >= 0.0) & (m < HUGE_VAL)) | (d == 0.0) |
          (nearm & !((den >= 1e-280) & (den <= 1e280)));
  }
};

template <class Fam, int W>
BL_ROWS_INLINE BoundPass bound_body(const double* y, const double* th, const double* w, double sc,
                                    const double* mu, const double* eta, double* out, double* xm,
                                    double* xeta, double* xmu, int n) {
  typedef typename vm::Vec<W>::D D;
  typedef typename vm::Vec<W>::U U;
  typedef typename vm::MaskOf<D>::type M;
  typedef typename Fam::Loss L;
  BoundPass r;
  int i = 0;
  for (; i + W <= n; i += W) {
    D yv, tv, muv, mv;
    std::memcpy(&yv, y + i, sizeof yv);
    std::memcpy(&tv, th + i, sizeof tv);
    std::memcpy(&muv, mu + i, sizeof muv);
    M off = M{};
    if (w) {
      D wv;
      std::memcpy(&wv, w + i, sizeof wv);
      mv = yv - (sc * tv) / wv;
      off = !(wv > 0.0);
    } else {
      mv = yv - sc * tv;
    }
    M nearm;
    D bound;
    Fam::template lanes<D, U, M>(mv, muv, off, nearm, bound);
    bool any_off = false;
    for (int k = 0; k < W; ++k) any_off = any_off || off[k] != 0;
    if (any_off) {
      for (int k = 0; k < W; ++k)
        if (!bound_row<L>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, i + k, r)) return r;
      continue;
    }
    D o = D{} - 1.0;
    vm::choose<D, U, M>(o, nearm, bound);
    std::memcpy(out + i, &o, sizeof o);
    for (int k = 0; k < W; ++k) {
      if (nearm[k]) continue;
      xm[r.nx] = mv[k];
      xeta[r.nx] = eta[i + k];
      xmu[r.nx] = muv[k];
      ++r.nx;
    }
  }
  for (; i < n; ++i)
    if (!bound_row<L>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, i, r)) return r;
  return r;
}

template <class Fam>
BoundPass bound_portable(const double* y, const double* th, const double* w, double sc,
                         const double* mu, const double* eta, double* out, double* xm,
                         double* xeta, double* xmu, int n) {
  return bound_body<Fam, 2>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n);
}

#if BLOCKLASSO_AVX2_KERNELS
template <class Fam>
__attribute__((target("avx2"))) BoundPass bound_avx2(const double* y, const double* th,
                                                     const double* w, double sc,
                                                     const double* mu, const double* eta,
                                                     double* out, double* xm, double* xeta,
                                                     double* xmu, int n) {
  return bound_body<Fam, 4>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n);
}
#endif

template <class Fam>
BoundPass bounds(const double* y, const double* th, const double* w, double sc, const double* mu,
                 const double* eta, double* out, double* xm, double* xeta, double* xmu, int n,
                 bool avx2) {
#if BLOCKLASSO_AVX2_KERNELS
  if (avx2) return bound_avx2<Fam>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n);
#endif
  (void)avx2;
  return bound_portable<Fam>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n);
}

// The certificate's first pass over the rows (fit_glm.cpp's certify): per
// row, with w_i the weight (1 without weights), the variance f''(mu_i) into
// var, om_i = w_i weight(mu_i), wv_i = w_i f''(mu_i) and th_i = w_i (y_i -
// mu_i) (0 on a row of weight not above 0), base_i = the om_i it
// overwrites where base is not null; sum_i th_i in eight lanes (lane i mod
// 8, added as fit_glm.cpp's add_lanes), the sum over chunks of `chunk` rows
// (a multiple of 8) of their wv_i in eight lanes, the largest om_i, and
// whether some om_i != wv_i. The vector pass keeps the lanes in registers
// (eight rows at a time: two AVX2 registers or four SSE2 ones), the
// bounds of the weight chosen by mask; the largest om_i is the same in any
// order (no om_i below 0, a NaN never taken): the same bits.
inline double add_eight(const double* s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

struct BinomialWeight {
  typedef BinomialLoss Loss;
  template <class D, class U, class M>
  static BL_ROWS_INLINE void lanes(const D& mu, D& var, D& wt) {
    var = mu * (1.0 - mu);
    D m = mu;
    vm::choose<D, U, M>(m, m < kMuBound, D{} + kMuBound);
    vm::choose<D, U, M>(m, m > 1.0 - kMuBound, D{} + (1.0 - kMuBound));
    wt = m * (1.0 - m);
  }
};

struct PoissonWeight {
  typedef PoissonLoss Loss;
  template <class D, class U, class M>
  static BL_ROWS_INLINE void lanes(const D& mu, D& var, D& wt) {
    var = mu;
    wt = mu;
    vm::choose<D, U, M>(wt, mu < kMuBound, D{} + kMuBound);
  }
};

template <class Fam, int W>
BL_ROWS_INLINE WeightPass weight_body(const double* y, const double* mu, const double* w, int n,
                                      int chunk, double* base, double* var, double* om,
                                      double* wv, double* th) {
  typedef typename vm::Vec<W>::D D;
  typedef typename vm::Vec<W>::U U;
  typedef typename vm::MaskOf<D>::type M;
  typedef typename Fam::Loss L;
  constexpr int kLanes = 8, K = kLanes / W;
  WeightPass r;
  double sl[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double hmax = 0.0;
  bool bounded = false;
  for (int i0 = 0; i0 < n; i0 += chunk) {
    const int end = n - i0 < chunk ? n : i0 + chunk;
    double cl[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    D sv[K], cv[K], hv[K];
    M bv[K];
    for (int k = 0; k < K; ++k) {
      std::memcpy(&sv[k], sl + k * W, sizeof(D));
      cv[k] = D{};
      hv[k] = D{};
      bv[k] = M{};
    }
    int i = i0;
    for (; i + kLanes <= end; i += kLanes) {
      for (int k = 0; k < K; ++k) {
        const int at = i + k * W;
        D muv, yv, wt, vr, wi = D{} + 1.0;
        std::memcpy(&muv, mu + at, sizeof muv);
        std::memcpy(&yv, y + at, sizeof yv);
        if (w) std::memcpy(&wi, w + at, sizeof wi);
        Fam::template lanes<D, U, M>(muv, vr, wt);
        const M out = !(wi > 0.0);
        D o = wi * wt, c = wi * vr, t = wi * (yv - muv);
        vm::choose<D, U, M>(o, out, D{});
        vm::choose<D, U, M>(c, out, D{});
        vm::choose<D, U, M>(t, out, D{});
        if (base) std::memcpy(base + at, om + at, sizeof(D));
        vm::choose<D, U, M>(hv[k], o > hv[k], o);
        bv[k] = bv[k] | (o != c);
        std::memcpy(var + at, &vr, sizeof vr);
        std::memcpy(om + at, &o, sizeof o);
        std::memcpy(wv + at, &c, sizeof c);
        std::memcpy(th + at, &t, sizeof t);
        sv[k] = sv[k] + t;
        cv[k] = cv[k] + c;
      }
    }
    for (int k = 0; k < K; ++k) {
      std::memcpy(sl + k * W, &sv[k], sizeof(D));
      std::memcpy(cl + k * W, &cv[k], sizeof(D));
      for (int l = 0; l < W; ++l) {
        hmax = hv[k][l] > hmax ? hv[k][l] : hmax;
        bounded = bounded || bv[k][l] != 0;
      }
    }
    for (int l = 0; i + l < end; ++l) {
      const int at = i + l;
      const double wi = w ? w[at] : 1.0;
      const double m = mu[at];
      const double vr = L::variance(m);
      const bool pos = wi > 0;
      const double o = pos ? wi * L::weight(m) : 0.0;
      const double c = pos ? wi * vr : 0.0;
      const double t = pos ? wi * (y[at] - m) : 0.0;
      if (base) base[at] = om[at];
      hmax = o > hmax ? o : hmax;
      bounded = bounded || o != c;
      var[at] = vr;
      om[at] = o;
      wv[at] = c;
      th[at] = t;
      sl[l] += t;
      cl[l] += c;
    }
    r.one += add_eight(cl);
  }
  r.sth = add_eight(sl);
  r.hmax = hmax;
  r.bounded = bounded;
  return r;
}

template <class Fam>
WeightPass weight_portable(const double* y, const double* mu, const double* w, int n, int chunk,
                           double* base, double* var, double* om, double* wv, double* th) {
  return weight_body<Fam, 2>(y, mu, w, n, chunk, base, var, om, wv, th);
}

#if BLOCKLASSO_AVX2_KERNELS
template <class Fam>
__attribute__((target("avx2"))) WeightPass weight_avx2(const double* y, const double* mu,
                                                       const double* w, int n, int chunk,
                                                       double* base, double* var, double* om,
                                                       double* wv, double* th) {
  return weight_body<Fam, 4>(y, mu, w, n, chunk, base, var, om, wv, th);
}
#endif

template <class Fam>
WeightPass weights(const double* y, const double* mu, const double* w, int n, int chunk,
                   double* base, double* var, double* om, double* wv, double* th, bool avx2) {
#if BLOCKLASSO_AVX2_KERNELS
  if (avx2) return weight_avx2<Fam>(y, mu, w, n, chunk, base, var, om, wv, th);
#endif
  (void)avx2;
  return weight_portable<Fam>(y, mu, w, n, chunk, base, var, om, wv, th);
}

}  // namespace

void binomial_rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                   int n, bool avx2) {
  rows<BinomialRows>(eta, y, ly, mu, t, n, avx2);
}

void poisson_rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                  int n, bool avx2) {
  rows<PoissonRows>(eta, y, ly, mu, t, n, avx2);
}

void binomial_divergence_rows(const double* m, const double* eta, double* out, int n, bool avx2) {
  divergences<BinomialDivergence>(m, eta, eta, out, n, avx2);
}

void poisson_divergence_rows(const double* m, const double* eta, const double* mu, double* out,
                             int n, bool avx2) {
  divergences<PoissonDivergence>(m, eta, mu, out, n, avx2);
}

BoundPass binomial_bound_rows(const double* y, const double* th, const double* w, double sc,
                              const double* mu, const double* eta, double* out, double* xm,
                              double* xeta, double* xmu, int n, bool avx2) {
  return bounds<BinomialBound>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n, avx2);
}

BoundPass poisson_bound_rows(const double* y, const double* th, const double* w, double sc,
                             const double* mu, const double* eta, double* out, double* xm,
                             double* xeta, double* xmu, int n, bool avx2) {
  return bounds<PoissonBound>(y, th, w, sc, mu, eta, out, xm, xeta, xmu, n, avx2);
}

WeightPass binomial_weight_rows(const double* y, const double* mu, const double* w, int n,
                                int chunk, double* base, double* var, double* om, double* wv,
                                double* th, bool avx2) {
  return weights<BinomialWeight>(y, mu, w, n, chunk, base, var, om, wv, th, avx2);
}

WeightPass poisson_weight_rows(const double* y, const double* mu, const double* w, int n,
                               int chunk, double* base, double* var, double* om, double* wv,
                               double* th, bool avx2) {
  return weights<PoissonWeight>(y, mu, w, n, chunk, base, var, om, wv, th, avx2);
}

}  // namespace blpath
