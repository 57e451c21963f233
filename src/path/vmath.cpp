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

#include <cstdint>
#include <cstring>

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

}  // namespace blpath
