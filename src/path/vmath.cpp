// Passes of the library's exp and log1p over arrays of rows (vmath.h), for
// the instruction set of the kernels the fits run: SSE2's registers of two
// doubles in the portable pass, AVX2's of four in the other (its target
// attribute: the file needs no flag of its own). Every row takes the same
// operations in the same order in both, so both give the bits of the
// scalar functions. (solver.h for the macro that says whether the AVX2
// pass exists; the caller says which one to run.)
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstring>

#include "path/vmath.h"
#include "solver/solver.h"

namespace blpath {

namespace {

// The passes in vectors of W rows (several registers each: their
// operations interleave, where one register's chain of dependent
// operations would leave the units idle), the rows left over in one more
// vector padded with zeros.
template <int W>
__attribute__((always_inline)) inline void exp_body(const double* x, double* out, int n) {
  typedef typename vm::Vec<W>::D D;
  int i = 0;
  for (; i + W <= n; i += W) {
    D v;
    std::memcpy(&v, x + i, sizeof v);
    vm::exp<W>(v);
    std::memcpy(out + i, &v, sizeof v);
  }
  if (i < n) {
    D v = D{};
    std::memcpy(&v, x + i, sizeof(double) * (n - i));
    vm::exp<W>(v);
    std::memcpy(out + i, &v, sizeof(double) * (n - i));
  }
}

template <int W>
__attribute__((always_inline)) inline void softplus_vector(typename vm::Vec<W>::D& v,
                                                           typename vm::Vec<W>::D& e) {
  vm::neg_abs<W>(v);
  vm::exp<W>(v);
  e = v;
  vm::log1p<W>(v);
}

template <int W>
__attribute__((always_inline)) inline void softplus_body(const double* eta, double* e, double* l,
                                                         int n) {
  typedef typename vm::Vec<W>::D D;
  int i = 0;
  for (; i + W <= n; i += W) {
    D v, ev;
    std::memcpy(&v, eta + i, sizeof v);
    softplus_vector<W>(v, ev);
    std::memcpy(e + i, &ev, sizeof ev);
    std::memcpy(l + i, &v, sizeof v);
  }
  if (i < n) {
    D v = D{}, ev;
    std::memcpy(&v, eta + i, sizeof(double) * (n - i));
    softplus_vector<W>(v, ev);
    std::memcpy(e + i, &ev, sizeof(double) * (n - i));
    std::memcpy(l + i, &v, sizeof(double) * (n - i));
  }
}

constexpr int kPortableWidth = 8;
constexpr int kAvx2Width = 16;

void exp_portable(const double* x, double* out, int n) { exp_body<kPortableWidth>(x, out, n); }
void softplus_portable(const double* eta, double* e, double* l, int n) {
  softplus_body<kPortableWidth>(eta, e, l, n);
}

#if BLOCKLASSO_AVX2_KERNELS
__attribute__((target("avx2"))) void exp_avx2(const double* x, double* out, int n) {
  exp_body<kAvx2Width>(x, out, n);
}
__attribute__((target("avx2"))) void softplus_avx2(const double* eta, double* e, double* l,
                                                   int n) {
  softplus_body<kAvx2Width>(eta, e, l, n);
}
#endif

}  // namespace

void vexp_rows(const double* x, double* out, int n, bool avx2) {
#if BLOCKLASSO_AVX2_KERNELS
  if (avx2) {
    exp_avx2(x, out, n);
    return;
  }
#endif
  (void)avx2;
  exp_portable(x, out, n);
}

void softplus_rows(const double* eta, double* e, double* l, int n, bool avx2) {
#if BLOCKLASSO_AVX2_KERNELS
  if (avx2) {
    softplus_avx2(eta, e, l, n);
    return;
  }
#endif
  (void)avx2;
  softplus_portable(eta, e, l, n);
}

}  // namespace blpath
