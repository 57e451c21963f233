// The library's own exp, log and log1p, for the binomial and Poisson losses
// (loss_glm.h): each a fixed sequence of additions, subtractions,
// multiplications, divisions, comparisons and bit operations on the
// argument, with no branch on it (the edge cases are selections of the
// value), so that a pass over an array of rows gives the same bits whether
// the compiler keeps it scalar or packs two or four rows into a vector, and
// the same bits as one call of the scalar function on each row
// (vmath.cpp's passes are compiled for SSE2 and for AVX2). No fused
// multiply-add (fp_strict.h), so that no build rounds differently. The bits
// are the library's own, on every C library.
//
//   exp(x)    x = k ln 2 + r, |r| <= ln 2 / 2 (ln 2 in two parts, the
//             first with 42 significant bits, so that k ln2_hi is exact and
//             r is x's part less k ln 2 to a rounding of 1e-13 of r's ulp),
//             e^r by its Taylor polynomial of degree 13 (the remainder 4e-18
//             of e^r), times 2^k as two powers of two 2^k1 2^k2, k1 + k2 = k,
//             each normal: the product rounds once, also where it is
//             subnormal. x >= 710 gives inf (the product overflows), x <=
//             -746 gives 0, NaN gives NaN.
//   log(u)    u = 2^k m, m in [sqrt(1/2), sqrt(2)] (subnormal u scaled by
//             2^54 first), f = m - 1 exact, and log(1 + f) = f - (f^2/2 - s
//             (f^2/2 + R)), s = f / (2 + f), R = 2 s^2/3 + 2 s^4/5 + ...
//             (the series of 2 atanh(s) - 2 s over s, to s^18: the
//             remainder below 2e-17 of the result, |s| <= 0.172), then + k
//             ln 2 in the two parts. 0 gives -inf, inf inf, a negative u or
//             NaN a NaN.
//   log1p(x)  u = 1 + x rounded, its rounding r exactly (two-sum), and
//             log(1 + x) = log u + log(1 + r / u) = log u + r / u to far
//             below an ulp, r / u added inside log u's small part.
//
// Accurate to about an ulp over the whole range (tests/cpp/test_glm_losses:
// long double's functions on tables and random arguments).
#ifndef BLOCKLASSO_PATH_VMATH_H
#define BLOCKLASSO_PATH_VMATH_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#define BL_VM_INLINE inline __attribute__((always_inline))
#else
#define BL_VM_INLINE inline
#endif
namespace blpath {
namespace vm {

// The functions are written once for GCC's and Clang's generic vectors of
// W doubles (SSE2 or AVX2 registers, or scalar operations where a target
// has none), with U the unsigned and M the signed 64-bit vectors of the
// same width; comparisons give masks and every choice is a selection by
// mask, so that each lane takes the same operations whatever W is. Every
// vector passes by reference (a vector of four by value would take a
// calling convention that depends on AVX), and every function is inlined
// into the pass that calls it, on that pass's instruction set.
template <int W>
struct Vec {
  typedef double D __attribute__((vector_size(8 * W)));
  typedef std::uint64_t U __attribute__((vector_size(8 * W)));
  typedef std::int64_t M __attribute__((vector_size(8 * W)));
};

// K registers' vectors side by side, every operation applied to each in
// turn: K independent chains in the order of the instructions, which the
// processor overlaps (one register's chain of dependent operations would
// leave its units idle), where a single generic vector wider than the
// registers would have its comparisons split into scalar ones.
template <class V, int K>
struct Pack {
  V p[K];
};

#define BL_VM_BINARY(op)                                                                       \
  template <class V, int K>                                                                    \
  BL_VM_INLINE Pack<V, K> operator op(const Pack<V, K>& a, const Pack<V, K>& b) {              \
    Pack<V, K> r;                                                                              \
    for (int k = 0; k < K; ++k) r.p[k] = a.p[k] op b.p[k];                                     \
    return r;                                                                                  \
  }                                                                                            \
  template <class V, int K, class S,                                                           \
            class = typename std::enable_if<std::is_arithmetic<S>::value>::type>               \
  BL_VM_INLINE Pack<V, K> operator op(const Pack<V, K>& a, S b) {                              \
    Pack<V, K> r;                                                                              \
    for (int k = 0; k < K; ++k) r.p[k] = a.p[k] op b;                                          \
    return r;                                                                                  \
  }                                                                                            \
  template <class V, int K, class S,                                                           \
            class = typename std::enable_if<std::is_arithmetic<S>::value>::type>               \
  BL_VM_INLINE Pack<V, K> operator op(S a, const Pack<V, K>& b) {                              \
    Pack<V, K> r;                                                                              \
    for (int k = 0; k < K; ++k) r.p[k] = a op b.p[k];                                          \
    return r;                                                                                  \
  }
BL_VM_BINARY(+)
BL_VM_BINARY(-)
BL_VM_BINARY(*)
BL_VM_BINARY(/)
BL_VM_BINARY(&)
BL_VM_BINARY(|)
#undef BL_VM_BINARY

template <class V, int K>
BL_VM_INLINE Pack<V, K> operator<<(const Pack<V, K>& a, int c) {
  Pack<V, K> r;
  for (int k = 0; k < K; ++k) r.p[k] = a.p[k] << c;
  return r;
}
template <class V, int K>
BL_VM_INLINE Pack<V, K> operator>>(const Pack<V, K>& a, int c) {
  Pack<V, K> r;
  for (int k = 0; k < K; ++k) r.p[k] = a.p[k] >> c;
  return r;
}
template <class V, int K>
BL_VM_INLINE Pack<V, K> operator-(const Pack<V, K>& a) {
  Pack<V, K> r;
  for (int k = 0; k < K; ++k) r.p[k] = -a.p[k];
  return r;
}
template <class V, int K>
BL_VM_INLINE Pack<V, K> operator~(const Pack<V, K>& a) {
  Pack<V, K> r;
  for (int k = 0; k < K; ++k) r.p[k] = ~a.p[k];
  return r;
}
template <class V, int K>
BL_VM_INLINE Pack<V, K> operator!(const Pack<V, K>& a) {
  Pack<V, K> r;
  for (int k = 0; k < K; ++k) r.p[k] = !a.p[k];
  return r;
}

// Comparisons give the masks of the lanes (Pack of the masks' vectors).
template <class V>
struct MaskOf {
  typedef decltype(V{} > V{}) type;
};
#define BL_VM_COMPARE(op)                                                                      \
  template <class V, int K>                                                                    \
  BL_VM_INLINE Pack<typename MaskOf<V>::type, K> operator op(const Pack<V, K>& a,              \
                                                             const Pack<V, K>& b) {            \
    Pack<typename MaskOf<V>::type, K> r;                                                       \
    for (int k = 0; k < K; ++k) r.p[k] = a.p[k] op b.p[k];                                     \
    return r;                                                                                  \
  }                                                                                            \
  template <class V, int K>                                                                    \
  BL_VM_INLINE Pack<typename MaskOf<V>::type, K> operator op(const Pack<V, K>& a, double b) {  \
    Pack<typename MaskOf<V>::type, K> r;                                                       \
    for (int k = 0; k < K; ++k) r.p[k] = a.p[k] op b;                                          \
    return r;                                                                                  \
  }
BL_VM_COMPARE(>)
BL_VM_COMPARE(<)
BL_VM_COMPARE(>=)
BL_VM_COMPARE(==)
#undef BL_VM_COMPARE

// The types of K registers of W doubles.
template <int W, int K>
struct Packed {
  typedef Pack<typename Vec<W>::D, K> D;
  typedef Pack<typename Vec<W>::U, K> U;
  typedef Pack<typename MaskOf<typename Vec<W>::D>::type, K> M;
};

// The bits of a, as b's type.
template <class A, class B>
BL_VM_INLINE void cast(B& b, const A& a) {
  std::memcpy(&b, &a, sizeof b);
}

// Lane by lane, x = mask ? a : x (mask all ones or all zeros per lane).
template <class D, class U, class M>
BL_VM_INLINE void choose(D& x, const M& mask, const D& a) {
  U m, ua, ux;
  cast(m, mask);
  cast(ua, a);
  cast(ux, x);
  ux = (m & ua) | (~m & ux);
  cast(x, ux);
}

constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;  // ln 2 to 42 bits
constexpr double kLn2Lo = 0x1.ef35793c76730p-45;  // ln 2 - kLn2Hi
constexpr double kInvLn2 = 0x1.71547652b82fep+0;  // 1 / ln 2
// x + 1.5 2^52 - 1.5 2^52 rounds x to an integer k, and for |k| < 2^51
// the low bits of x + 1.5 2^52 are k's, two's complement.
constexpr double kShifter = 0x1.8p52;
constexpr std::uint64_t kShifterBits = 0x4338000000000000u;
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;

// x *= 2^k for integers k in [-1022, 1023] given as doubles.
template <class D, class U>
BL_VM_INLINE void times_pow2(D& x, const D& k) {
  U i;
  cast(i, k + kShifter);
  i = (i - kShifterBits + 1023u) << 52;
  D p;
  cast(p, i);
  x = x * p;
}

template <class T>
BL_VM_INLINE void exp(typename T::D& x) {
  typedef typename T::D D;
  typedef typename T::U U;
  typedef typename T::M M;
  const D hi = D{} + 710.0, lo = D{} - 746.0;
  D xc = x;  // (a NaN stays one)
  choose<D, U, M>(xc, xc > hi, hi);
  choose<D, U, M>(xc, xc < lo, lo);
  const D kd = (xc * kInvLn2 + kShifter) - kShifter;
  const D r = (xc - kd * kLn2Hi) - kd * kLn2Lo;
  // 1/2!, ..., 1/13!, each rounded to double, by Estrin's scheme (pairs,
  // then pairs of pairs by r^2, r^4, r^8: a short chain of dependent
  // operations for the scalar function, as many operations as Horner's).
  const D r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const D q0 = (0.5 + r * 0x1.5555555555555p-3) + r2 * (0x1.5555555555555p-5 + r * 0x1.1111111111111p-7);
  const D q1 = (0x1.6c16c16c16c17p-10 + r * 0x1.a01a01a01a01ap-13) +
               r2 * (0x1.a01a01a01a01ap-16 + r * 0x1.71de3a556c734p-19);
  const D q2 = (0x1.27e4fb7789f5cp-22 + r * 0x1.ae64567f544e4p-26) +
               r2 * (0x1.1eed8eff8d898p-29 + r * 0x1.6124613a86d09p-33);
  const D p = (q0 + r4 * q1) + r8 * q2;
  x = 1.0 + (r + r2 * p);
  // k in [-1076, 1024]: k1 = k / 2 rounded, k2 = k - k1, both in [-538, 512].
  const D k1 = (kd * 0.5 + kShifter) - kShifter;
  times_pow2<D, U>(x, k1);
  times_pow2<D, U>(x, kd - k1);
}

// x = log(x) + c for a correction c far below log x's ulp (0 for log
// itself).
template <class T>
BL_VM_INLINE void log_plus(typename T::D& x, const typename T::D& c) {
  typedef typename T::D D;
  typedef typename T::U U;
  typedef typename T::M M;
  const D u = x;
  const M tiny = u < 0x1p-1022;
  D us = u;
  choose<D, U, M>(us, tiny, u * 0x1p54);
  U b;
  cast(b, us);
  // The exponent less 1023 as a double, and the mantissa m in [1, 2).
  D e, m;
  cast(e, kShifterBits + ((b >> 52) & 0x7ffu));
  e = e - (kShifter + 1023.0);
  cast(m, (b & 0x000fffffffffffffu) | 0x3ff0000000000000u);
  const M big = m > kSqrt2;
  choose<D, U, M>(m, big, m * 0.5);
  choose<D, U, M>(e, big, e + 1.0);
  choose<D, U, M>(e, tiny, e - 54.0);
  const D f = m - 1.0;
  const D s = f / (2.0 + f);
  const D z = s * s;
  // 2/3, 2/5, ..., 2/19, each rounded to double, by Estrin's scheme.
  const D z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const D u0 = (0x1.5555555555555p-1 + z * 0x1.999999999999ap-2) +
               z2 * (0x1.2492492492492p-2 + z * 0x1.c71c71c71c71cp-3);
  const D u1 = (0x1.745d1745d1746p-3 + z * 0x1.3b13b13b13b14p-3) +
               z2 * (0x1.1111111111111p-3 + z * 0x1.e1e1e1e1e1e1ep-4);
  const D R = z * ((u0 + z4 * u1) + z8 * 0x1.af286bca1af28p-4);
  const D hfsq = 0.5 * (f * f);
  x = e * kLn2Hi + (f - (hfsq - (s * (hfsq + R) + (e * kLn2Lo + c))));
  // The edges: 0, inf, negative or NaN.
  const D inf = D{} + __builtin_huge_val();
  D w = D{} + __builtin_nan("");
  choose<D, U, M>(w, u == inf, inf);
  choose<D, U, M>(w, u == 0.0, -inf);
  choose<D, U, M>(x, !((u > 0.0) & (u < inf)), w);
}

// x = -|x|: the sign bit set.
template <class T>
BL_VM_INLINE void neg_abs(typename T::D& x) {
  typename T::U b;
  cast(b, x);
  b = b | 0x8000000000000000u;
  cast(x, b);
}

template <class T>
BL_VM_INLINE void log(typename T::D& x) {
  log_plus<T>(x, typename T::D{});
}

template <class T>
BL_VM_INLINE void log1p(typename T::D& x) {
  typedef typename T::D D;
  const D u = 1.0 + x;
  const D t = u - 1.0;
  const D r = (1.0 - (u - t)) + (x - t);  // 1 + x - u exactly
  x = u;
  log_plus<T>(x, r / u);
}

}  // namespace vm

// The scalar functions: vectors of one double.
BL_VM_INLINE double vexp(double x) {
  vm::Vec<1>::D v = {x};
  vm::exp<vm::Vec<1>>(v);
  return v[0];
}
BL_VM_INLINE double vlog(double x) {
  vm::Vec<1>::D v = {x};
  vm::log<vm::Vec<1>>(v);
  return v[0];
}
BL_VM_INLINE double vlog1p(double x) {
  vm::Vec<1>::D v = {x};
  vm::log1p<vm::Vec<1>>(v);
  return v[0];
}

// The binomial's and the Poisson's rows (loss_glm.h) over arrays, in vector
// passes (vmath.cpp): mu[i] = mean_of(eta[i], e_i) and, where t is not
// null, t[i] = term_of(y[i], ly[i], eta[i], e_i, l_i), the bits of the
// scalar functions of loss_glm.h. avx2 asks for the AVX2 pass (the kernels
// the fit runs, solver/kernels.cpp), where the build has one.
void binomial_rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                   int n, bool avx2);
void poisson_rows(const double* eta, const double* y, const double* ly, double* mu, double* t,
                  int n, bool avx2);
// The conjugates' divergences from their logarithms (loss_glm.h's
// divergence_exact) over arrays: out[i] for m[i], eta[i] (and the Poisson's
// mean mu[i]).
void binomial_divergence_rows(const double* m, const double* eta, double* out, int n, bool avx2);
void poisson_divergence_rows(const double* m, const double* eta, const double* mu, double* out,
                             int n, bool avx2);

// The certificate's pass over its rows before their divergences
// (vmath.cpp): per row of weight w[i] > 0 (w null: all 1) the mean m_i =
// y[i] - sc th[i] / w[i], taken at the edge of its domain where it lies
// past it by at most 4 eps (counted in clipped), the divergence's bound
// near(m_i, mu[i]) (loss_glm.h) into out[i], or -1 there and m_i, eta[i],
// mu[i] appended to xm, xeta, xmu (nx of them). A mean past the edge by
// more stops the pass (stopped). The scalar steps' bits on both
// instruction sets.
struct BoundPass {
  int nx = 0;
  int clipped = 0;
  bool stopped = false;
};
BoundPass binomial_bound_rows(const double* y, const double* th, const double* w, double sc,
                              const double* mu, const double* eta, double* out, double* xm,
                              double* xeta, double* xmu, int n, bool avx2);
BoundPass poisson_bound_rows(const double* y, const double* th, const double* w, double sc,
                             const double* mu, const double* eta, double* out, double* xm,
                             double* xeta, double* xmu, int n, bool avx2);

// The certificate's first pass over its rows (vmath.cpp): per row, with
// w_i = w[i] (1 where w is null), var[i] = the variance f''(mu[i]), om[i] =
// w_i weight(mu[i]), wv[i] = w_i var[i] and th[i] = w_i (y[i] - mu[i]), each
// 0 where w_i is not above 0 (loss_glm.h), and base[i] = the om[i] it
// overwrites where base is not null. sth = sum_i th[i] and one = the sum
// over chunks of `chunk` rows (a multiple of 8) of their wv[i], each in
// eight lanes (row i in lane i mod 8; the lanes added as ((s0 + s1) + (s2
// + s3)) + ((s4 + s5) + (s6 + s7))); hmax the largest om[i] (at least 0),
// bounded whether some om[i] != wv[i]. The same bits on both instruction
// sets.
struct WeightPass {
  double sth = 0.0;
  double one = 0.0;
  double hmax = 0.0;
  bool bounded = false;
};
WeightPass binomial_weight_rows(const double* y, const double* mu, const double* w, int n,
                                int chunk, double* base, double* var, double* om, double* wv,
                                double* th, bool avx2);
WeightPass poisson_weight_rows(const double* y, const double* mu, const double* w, int n,
                               int chunk, double* base, double* var, double* om, double* wv,
                               double* th, bool avx2);

}  // namespace blpath
#undef BL_VM_INLINE
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_VMATH_H
