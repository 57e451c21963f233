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
// leave the units idle), then one register's W / K rows at a time (a short
// block pads at most one register).
template <class Fam, bool kTerm, int W, int K>
BL_ROWS_INLINE void rows_body(const double* eta, const double* y, const double* ly, double* mu,
                              double* t, int n) {
  typedef vm::Packed<W / K, K> T;
  typedef vm::Packed<W / K, 1> T1;
  constexpr int kOne = W / K;
  int i = 0;
  for (; i + W <= n; i += W)
    rows_at<Fam, kTerm, T>(eta + i, y + i, ly + i, mu + i, kTerm ? t + i : t);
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

}  // namespace

void binomial_rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                   int n, bool avx2) {
  rows<BinomialRows>(eta, y, ly, mu, t, n, avx2);
}

void poisson_rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                  int n, bool avx2) {
  rows<PoissonRows>(eta, y, ly, mu, t, n, avx2);
}

}  // namespace blpath
