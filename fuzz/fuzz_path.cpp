// X_path_block and X_path_lambda_max on arbitrary sizes, block tables,
// options, lambda sequences and values.
//
// Every array is exactly as long as the sizes promise (a negative size: an
// empty array), each in its own heap block, so that the sanitizer sees any
// read or write past one. Beyond "no memory error, no undefined behaviour"
// it checks:
// - the inputs are only read;
// - classic rule without intercept or standardisation: every column of beta
//   has the bits of X_main_block_packed at that lambda;
// - certified rule: every block and lambda has gap <= thresh, or used
//   maxit sweeps, or stopped at the gap's rounding floor, which takes at
//   least one sweep (a fit never stops above the target without sweeping);
//   with finite input every output is finite, except a block whose
//   arithmetic left the range of double, which is NaN from some lambda on;
// - a refused request gives NaN outputs;
// - the path request (blocklasso_path) on the same arguments gives the bits
//   of X_path_block, and its check (blocklasso_path_check) refuses exactly
//   what the harness expects refused;
// - certified rule, with the elastic net's alpha (the input's next value):
//   refused exactly outside (0, 1], else the certified rule's promises;
// - the binomial and Poisson families (drawn from the value after it):
//   refused exactly under the classic rule, else the certified rule's
//   promises, the end of a block's path (NaN after fitted[k] lambda
//   values, sweeps 0) and finite deviances.
//
// Input layout: n, bigK, q, flags; the block sizes; L, the options byte,
// maxit; the lambda values, thresh, the weights, the response and the packed
// design (see FuzzInput for the values). The flags can tie n to the block
// sizes and sort lambda, so that most inputs are fits the entry accepts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "blocklasso.h"
#include "findings.h"
#include "fuzz_input.h"

namespace {

template <typename T>
struct Exact {  // an array of exactly `count` elements in its own block
  explicit Exact(long long count) : count(count > 0 ? count : 0), data(new T[this->count]) {}
  ~Exact() { delete[] data; }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  long long count;
  T* data;
};

template <typename T>
bool same(const T* a, const std::vector<T>& b) {
  return b.empty() || std::memcmp(a, b.data(), sizeof(T) * b.size()) == 0;
}

[[noreturn]] void fail(const char* what) { finding("fuzz_path: %s", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput in(bytes, size);
  int n = in.small_int(-1, 40);
  const int bigK = in.small_int(-1, 6);
  const int q = in.small_int(0, 5);
  const uint8_t flags = in.byte();
  const int p = bigK > 0 ? bigK * q : q;
  Exact<int> n_vec(bigK);
  long long rows = 0;
  for (long long k = 0; k < n_vec.count; ++k) {
    n_vec.data[k] = (flags & 4) ? in.raw_int() : in.small_int(-1, 10);
    rows += n_vec.data[k];
  }
  if ((flags & 2) && rows >= 0 && rows <= 40) n = static_cast<int>(rows) + in.byte() % 2;
  const int L = in.small_int(-1, 6);
  const uint8_t opts = in.byte();
  const int intercept = (opts & 1) ? 1 : 0, standardize = (opts & 2) ? 1 : 0;
  const int rule = (opts & 4) ? 0 : 1;
  const int maxit = (opts & 64) ? 0 : 1 + in.byte() % 30;
  Exact<double> lambda(L);
  for (long long l = 0; l < lambda.count; ++l) lambda.data[l] = in.value();
  if (flags & 8) {
    for (long long l = 0; l < lambda.count; ++l) lambda.data[l] = std::fabs(lambda.data[l]);
    std::sort(lambda.data, lambda.data + lambda.count, [](double a, double b) { return a > b; });
  }
  const double thresh = (opts & 8) ? in.value() : 1e-7;
  const double lambda_prev = (opts & 16) ? in.value() : 0.0;

  bool sound = bigK >= 1 && n >= 0;
  long long used = 0;
  for (int k = 0; sound && k < bigK; ++k) {
    if (n_vec.data[k] < 0) sound = false;
    used += n_vec.data[k];
  }
  if (sound && used > n) sound = false;
  Exact<double> w(p), y(n), X(sound ? used * q : 0), state(p);
  for (long long j = 0; j < w.count; ++j) w.data[j] = (flags & 16) ? in.value() : std::fabs(in.value());
  for (long long i = 0; i < y.count; ++i) y.data[i] = in.value();
  for (long long v = 0; v < X.count; ++v) X.data[v] = in.value();
  for (long long j = 0; j < state.count; ++j) state.data[j] = (opts & 16) ? in.value() : 0.0;
  const long long pL = p > 0 && L > 0 ? static_cast<long long>(p) * L : 0;
  const long long kL = bigK > 0 && L > 0 ? static_cast<long long>(bigK) * L : 0;
  Exact<double> beta(pL), a0(kL), gap(kL);
  Exact<int> sweeps(kL);
  for (long long v = 0; v < beta.count; ++v) beta.data[v] = -7.0;
  for (long long v = 0; v < kL; ++v) {
    a0.data[v] = gap.data[v] = -7.0;
    sweeps.data[v] = -7;
  }

  const std::vector<double> y0(y.data, y.data + y.count), X0(X.data, X.data + X.count),
      w0(w.data, w.data + w.count), l0(lambda.data, lambda.data + lambda.count);
  const std::vector<int> nv0(n_vec.data, n_vec.data + n_vec.count);
  const std::vector<double> state0(state.data, state.data + state.count);

  X_path_block(y.data, X.data, n_vec.data, &n, &p, &bigK, w.data, &L, lambda.data, &intercept,
               &standardize, &rule, &thresh, &maxit, state.data, &lambda_prev, beta.data, a0.data,
               gap.data, sweeps.data);
  double lmax = 0;
  X_path_lambda_max(y.data, X.data, n_vec.data, &n, &p, &bigK, w.data, &intercept, &standardize,
                    &lmax);
  if (!same(y.data, y0) || !same(X.data, X0) || !same(w.data, w0) || !same(lambda.data, l0) ||
      !same(n_vec.data, nv0))
    fail("an input array was written");

  // The request on the same arguments, into outputs of its own.
  Exact<double> rstate(p), rbeta(pL), ra0(kL), rgap(kL);
  Exact<int> rsweeps(kL), form(bigK), threads(2);
  for (long long j = 0; j < rstate.count; ++j) rstate.data[j] = state0[j];
  for (long long v = 0; v < pL; ++v) rbeta.data[v] = -7.0;
  for (long long v = 0; v < kL; ++v) ra0.data[v] = rgap.data[v] = -7.0;
  for (long long v = 0; v < kL; ++v) rsweeps.data[v] = -7;
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.y = y.data;
  req.X = X.data;
  req.n_vec = n_vec.data;
  req.n = n;
  req.p = p;
  req.bigK = bigK;
  req.pen_wei = w.data;
  req.L = L;
  req.lambda = lambda.data;
  req.state = rstate.data;
  req.lambda_prev = lambda_prev;
  req.opt.intercept = intercept;
  req.opt.standardize = standardize;
  req.opt.rule = rule;
  req.opt.thresh = thresh;
  req.opt.maxit = maxit;
  req.beta = rbeta.data;
  req.a0 = ra0.data;
  req.gap = rgap.data;
  req.sweeps = rsweeps.data;
  req.form = form.data;
  req.threads = threads.data;
  const char* why = blocklasso_path_check(&req);
  blocklasso_path(&req);
  if (std::memcmp(rbeta.data, beta.data, sizeof(double) * pL) ||
      std::memcmp(ra0.data, a0.data, sizeof(double) * kL) ||
      std::memcmp(rgap.data, gap.data, sizeof(double) * kL) ||
      std::memcmp(rstate.data, state.data, sizeof(double) * p) ||
      (kL > 0 && std::memcmp(rsweeps.data, sweeps.data, sizeof(int) * kL)))
    fail("the path request differs from X_path_block");
  if (!why)
    for (int k = 0; k < bigK; ++k)
      if (form.data[k] != 0 && form.data[k] != 1) fail("a form is neither Gram nor residual");
  if (!sound || L <= 0 || p <= 0) return 0;

  // Whether the entry must accept the request.
  bool accepted = maxit >= 1 || rule == 0;
  accepted =
      accepted && (rule == 0 || (thresh > 0 && std::isfinite(thresh) && std::isfinite(lambda_prev)));
  for (int l = 0; l < L; ++l)
    accepted = accepted && std::isfinite(l0[l]) && l0[l] >= 0 && (l == 0 || l0[l] <= l0[l - 1]);
  for (int j = 0; j < p; ++j) accepted = accepted && std::isfinite(w0[j]) && w0[j] >= 0;
  for (long long i = 0; i < used; ++i) accepted = accepted && std::isfinite(y0[i]);
  for (double v : X0) accepted = accepted && std::isfinite(v);
  for (int j = 0; rule == 1 && lambda_prev > 0 && j < p; ++j)
    accepted = accepted && std::isfinite(state0[j]);
  if (accepted != !why) fail("the request's check disagrees with what is refused");
  if (!accepted) {
    for (long long v = 0; v < pL; ++v)
      if (!std::isnan(beta.data[v])) fail("a refused request gave a coefficient");
    for (long long v = 0; v < kL; ++v)
      if (!std::isnan(gap.data[v]) || sweeps.data[v] != 0) fail("a refused request gave a gap");
    return 0;
  }
  if (rule == 0) {
    if (intercept || standardize) return 0;
    std::vector<double> want(p);
    for (int l = 0; l < L; ++l) {
      X_main_block_packed(y.data, X.data, n_vec.data, &n, &p, &bigK, &lambda.data[l], w.data,
                          want.data());
      if (std::memcmp(want.data(), beta.data + static_cast<long long>(l) * p, sizeof(double) * p))
        fail("the classic rule differs from the packed entry");
    }
    return 0;
  }
  for (int k = 0; k < bigK; ++k) {
    bool nan_from_here = false;
    for (int l = 0; l < L; ++l) {
      const long long v = static_cast<long long>(l) * bigK + k;
      const double g = gap.data[v];
      if (std::isnan(g)) {
        nan_from_here = true;
        for (int j = 0; j < q; ++j)
          if (!std::isnan(beta.data[static_cast<long long>(l) * p + k * q + j]))
            fail("a block NaN in its gap but not in its coefficients");
        continue;
      }
      if (nan_from_here) fail("a block came back from NaN");
      if (!(g <= thresh) && !(sweeps.data[v] >= 1 && sweeps.data[v] <= maxit))
        fail("stopped above the target without a sweep");
      if (!std::isfinite(a0.data[v])) fail("an intercept is not finite");
      for (int j = 0; j < q; ++j)
        if (!std::isfinite(beta.data[static_cast<long long>(l) * p + k * q + j]))
          fail("a coefficient is not finite");
    }
  }

  // The elastic net on the same request, alpha the next value: refused
  // exactly outside (0, 1]; accepted, every block and lambda at the target,
  // or swept, or NaN from some lambda on.
  const double alpha = in.value();
  for (long long j = 0; j < rstate.count; ++j) rstate.data[j] = state0[j];
  req.opt.alpha = alpha;
  const char* ewhy = blocklasso_path_check(&req);
  if ((ewhy == nullptr) != (alpha > 0 && alpha <= 1)) fail("alpha's check disagrees");
  if (ewhy) return 0;
  blocklasso_path(&req);
  for (int k = 0; k < bigK; ++k) {
    bool nan_from_here = false;
    for (int l = 0; l < L; ++l) {
      const long long v = static_cast<long long>(l) * bigK + k;
      const double g = rgap.data[v];
      if (std::isnan(g)) {
        nan_from_here = true;
        continue;
      }
      if (nan_from_here) fail("an elastic-net block came back from NaN");
      if (!(g <= thresh) && !(rsweeps.data[v] >= 1 && rsweeps.data[v] <= maxit))
        fail("an elastic-net fit stopped above the target without a sweep");
      for (int j = 0; j < q; ++j)
        if (!std::isfinite(rbeta.data[static_cast<long long>(l) * p + k * q + j]))
          fail("an elastic-net coefficient is not finite");
    }
  }

  // The family drawn from the next value: least squares, binomial (the
  // response folded into [0, 1]) or Poisson (into counts), every third row
  // weight 0 when the value is odd. The binomial and Poisson families are
  // refused exactly under the classic rule; accepted, every block and
  // lambda is at the target, or swept, or an edge block (coefficients 0,
  // gap 0), or NaN from some lambda on (the end of its path, sweeps 0, or
  // an overflow); where fitted its deviance is finite and >= 0.
  const double fv = in.value();
  const int family = std::isfinite(fv) ? static_cast<int>(std::fmod(std::fabs(fv), 3.0)) : 0;
  if (family == 0) return 0;
  const bool weighted = std::isfinite(fv) && std::fmod(std::fabs(fv), 2.0) >= 1.0;
  Exact<double> yg(n), vg(n), dev(kL), null_dev(bigK);
  Exact<int> fitted(bigK);
  for (long long i = 0; i < yg.count; ++i) {
    const double a = std::fabs(y0[i]);
    yg.data[i] = family == 1 ? (a <= 1 ? a : (y0[i] > 0 ? 1.0 : 0.0)) : std::floor(std::fmin(a, 1e6));
    vg.data[i] = weighted && i % 3 == 0 ? 0.0 : 1.0;
  }
  for (long long j = 0; j < rstate.count; ++j) rstate.data[j] = state0[j];
  req.opt.alpha = 1.0;
  req.opt.family = family;
  req.y = yg.data;
  req.obs_w = weighted ? vg.data : nullptr;
  req.dev = dev.data;
  req.null_dev = null_dev.data;
  req.fitted = fitted.data;
  const char* gwhy = blocklasso_path_check(&req);
  if ((gwhy == nullptr) != (rule == 1)) fail("the family's check disagrees");
  double glm_lmax = -1.0;
  blocklasso_path_lambda_max(&req, &glm_lmax);
  if (!gwhy && !(glm_lmax >= 0) && !std::isnan(glm_lmax)) fail("a family's lambda_max is negative");
  if (gwhy && !std::isnan(glm_lmax)) fail("a refused family's lambda_max is not NaN");
  blocklasso_path(&req);
  if (gwhy) {
    for (long long v = 0; v < kL; ++v)
      if (!std::isnan(rgap.data[v]) || !std::isnan(dev.data[v])) fail("a refused family gave a gap");
    return 0;
  }
  for (int k = 0; k < bigK; ++k) {
    if (fitted.data[k] < 0 || fitted.data[k] > L) fail("fitted out of range");
    bool nan_from_here = false;
    for (int l = 0; l < L; ++l) {
      const long long v = static_cast<long long>(l) * bigK + k;
      const double g = rgap.data[v];
      const double* b = rbeta.data + static_cast<long long>(l) * p + k * q;
      if (l >= fitted.data[k] && (!std::isnan(g) || rsweeps.data[v] != 0))
        fail("a block past the end of its path is not NaN");
      if (std::isnan(g)) {
        nan_from_here = true;
        for (int j = 0; j < q; ++j)
          if (!std::isnan(b[j])) fail("a GLM block NaN in its gap but not in its coefficients");
        continue;
      }
      if (nan_from_here) fail("a GLM block came back from NaN");
      if (!(g <= thresh) && !(rsweeps.data[v] >= 1 && rsweeps.data[v] <= maxit))
        fail("a GLM fit stopped above the target without a sweep");
      if (!(dev.data[v] >= 0) || !std::isfinite(dev.data[v])) fail("a deviance is not finite");
      bool zero = true;
      for (int j = 0; j < q; ++j) {
        if (!std::isfinite(b[j])) fail("a GLM coefficient is not finite");
        zero = zero && b[j] == 0.0;
      }
      if (!std::isfinite(ra0.data[v]) && !(zero && g == 0.0))
        fail("an infinite intercept outside an edge block");
    }
  }
  return 0;
}
