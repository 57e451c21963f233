// The path request's sparse design on arbitrary compressed columns: broken
// pointers, row indices out of range or out of order, non-finite values,
// empty blocks, columns and rows. Every array is exactly as long as the
// pointers promise, each in its own heap block. Beyond "no memory error, no
// undefined behaviour" it checks:
// - blocklasso_path_check refuses exactly what a plain transcription of the
//   structure's rules refuses, and a refused request gives NaN outputs;
// - the inputs are only read;
// - an accepted fit is certified (gap <= thresh, or maxit sweeps, or at
//   least one sweep where it stopped at the rounding floor) or NaN where
//   its arithmetic overflowed;
// - without intercept and standardisation, when every block with rows has
//   at least q of them and is fitted in Gram form (q^2 at most twice its
//   stored entries), the fit has the bits of the dense (packed) request on
//   the same numbers.
//
// Input layout: bigK, q, the flags (intercept, standardize, raw structure,
// a pointer nudged); the block sizes; L; the lambda values, the weights,
// the response; then per block and column the stored entries (a row mask
// or, raw, a count and row indices) and their values (see FuzzInput).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blocklasso.h"
#include "findings.h"
#include "fuzz_input.h"

namespace {

template <typename T>
struct Exact {  // an array of exactly `count` elements in its own block
  explicit Exact(const std::vector<T>& v) : count(v.size()), data(new T[count > 0 ? count : 1]) {
    if (count > 0) std::memcpy(data, v.data(), sizeof(T) * count);
  }
  ~Exact() { delete[] data; }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  bool same(const std::vector<T>& v) const {
    return count == 0 || std::memcmp(data, v.data(), sizeof(T) * count) == 0;
  }
  std::size_t count;
  T* data;
};

[[noreturn]] void fail(const char* what) { finding("fuzz_path_sparse: %s", what); }

// The rules of the sparse structure, transcribed: true when accepted.
bool structure_ok(const std::vector<int>& ptr, const std::vector<int>& row,
                  const std::vector<double>& x, const std::vector<int>& n_vec, int q) {
  std::size_t first = 0;
  for (std::size_t k = 0; k < n_vec.size(); ++k) {
    const int* p = ptr.data() + k * (q + 1);
    if (p[0] != 0) return false;
    for (int j = 0; j < q; ++j)
      if (p[j + 1] < p[j]) return false;
    for (int j = 0; j < q; ++j)
      for (int v = p[j]; v < p[j + 1]; ++v) {
        const int r = row[first + v];
        if (r < 0 || r >= n_vec[k]) return false;
        if (v > p[j] && r <= row[first + v - 1]) return false;
        if (!std::isfinite(x[first + v])) return false;
      }
    first += p[q];
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput in(bytes, size);
  const int bigK = in.small_int(1, 4);
  const int q = in.small_int(0, 6);
  const int flags = in.byte();
  const int intercept = flags & 1, standardize = (flags >> 1) & 1;
  const bool raw = flags & 4, nudge = flags & 8;
  std::vector<int> n_vec(bigK);
  int n = 0;
  for (int& nk : n_vec) n += (nk = in.small_int(0, 12));
  const int L = in.small_int(0, 4);
  std::vector<double> lambda(L), w(static_cast<std::size_t>(bigK) * q), y(n);
  for (double& l : lambda) l = std::fabs(in.value());
  std::sort(lambda.begin(), lambda.end(), [](double a, double b) { return a > b; });
  for (double& v : w) v = in.value();
  for (double& v : y) v = in.value();
  std::vector<int> ptr, row;
  std::vector<double> x;
  for (int k = 0; k < bigK; ++k) {
    const int nk = n_vec[k];
    int count = 0;
    ptr.push_back(0);
    for (int j = 0; j < q; ++j) {
      if (raw) {
        const int m = in.small_int(0, nk + 2);
        for (int e = 0; e < m; ++e) row.push_back(in.small_int(-1, nk + 2));
        count += m;
      } else {
        for (int i = 0; i < nk; ++i)
          if (in.byte() % 3 == 0) {
            row.push_back(i);
            ++count;
          }
      }
      ptr.push_back(count);
    }
  }
  if (nudge && !ptr.empty()) ptr[in.byte() % ptr.size()] += in.small_int(-1, 3);
  // The entries the pointers promise: sum over blocks of their last pointer.
  long long total = 0;
  for (int k = 0; k < bigK; ++k) total += std::max(0, ptr[static_cast<std::size_t>(k) * (q + 1) + q]);
  row.resize(total, 0);
  x.resize(total);
  for (double& v : x) v = in.value();

  bool expect_ok = structure_ok(ptr, row, x, n_vec, q);
  for (double v : w) expect_ok = expect_ok && std::isfinite(v) && v >= 0;
  for (double v : y) expect_ok = expect_ok && std::isfinite(v);
  for (double v : lambda) expect_ok = expect_ok && std::isfinite(v);  // (sorted, >= 0)
  const bool nothing = L == 0 || q == 0;

  const Exact<int> e_ptr(ptr), e_row(row), e_nvec(n_vec);
  const Exact<double> e_x(x), e_y(y), e_w(w), e_lambda(lambda);
  const std::size_t p = w.size();
  std::vector<double> beta(p * L, -7), a0(static_cast<std::size_t>(bigK) * L, -7), gap(a0),
      state(p, 0);
  std::vector<int> sweeps(a0.size(), -7);
  Exact<double> o_beta(beta), o_a0(a0), o_gap(gap), o_state(state);
  Exact<int> o_sweeps(sweeps);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = intercept;
  req.opt.standardize = standardize;
  req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
  req.opt.maxit = 1000;
  req.y = e_y.data;
  req.n_vec = e_nvec.data;
  req.n = n;
  req.p = static_cast<int>(p);
  req.bigK = bigK;
  req.pen_wei = e_w.data;
  req.L = L;
  req.lambda = e_lambda.data;
  req.state = o_state.data;
  req.beta = o_beta.data;
  req.a0 = o_a0.data;
  req.gap = o_gap.data;
  req.sweeps = o_sweeps.data;
  req.col_ptr = e_ptr.data;
  req.row_idx = e_row.data;
  req.values = e_x.data;
  const char* why = blocklasso_path_check(&req);
  if (!nothing && (why == nullptr) != expect_ok) {
    finding("fuzz_path_sparse: the check disagrees with the rules: %s", why ? why : "accepted");
  }
  blocklasso_path(&req);
  if (!e_ptr.same(ptr) || !e_row.same(row) || !e_x.same(x) || !e_y.same(y) || !e_w.same(w) ||
      !e_lambda.same(lambda) || !e_nvec.same(n_vec))
    fail("an input was written");
  if (nothing) return 0;
  if (why) {
    for (std::size_t v = 0; v < o_beta.count; ++v)
      if (!std::isnan(o_beta.data[v])) fail("a refused request left a coefficient");
    for (std::size_t v = 0; v < o_gap.count; ++v)
      if (!std::isnan(o_gap.data[v]) || o_sweeps.data[v] != 0) fail("a refused request left a gap");
    return 0;
  }
  for (std::size_t v = 0; v < o_gap.count; ++v) {
    const double g = o_gap.data[v];
    if (std::isnan(g)) continue;  // overflowed
    if (!(g <= req.opt.thresh) && o_sweeps.data[v] < 1) fail("stopped above the target unswept");
  }
  bool tall = true;
  for (int k = 0; k < bigK; ++k) {
    const long long entries = ptr[static_cast<std::size_t>(k) * (q + 1) + q];
    const bool gram = q <= 2048 && static_cast<long long>(q) * q <= 2 * entries;
    tall = tall && (n_vec[k] == 0 || (n_vec[k] >= q && gram));
  }
  if (intercept || standardize || !tall) return 0;
  // The dense packed design of the same numbers.
  std::vector<double> X(static_cast<std::size_t>(n) * q, 0.0);
  std::size_t first = 0, row0 = 0;
  for (int k = 0; k < bigK; ++k) {
    const int* pk = ptr.data() + static_cast<std::size_t>(k) * (q + 1);
    for (int j = 0; j < q; ++j)
      for (int v = pk[j]; v < pk[j + 1]; ++v)
        X[row0 * q + static_cast<std::size_t>(j) * n_vec[k] + row[first + v]] = x[first + v];
    first += pk[q];
    row0 += n_vec[k];
  }
  const Exact<double> e_X(X);
  Exact<double> d_beta(beta), d_a0(a0), d_gap(gap), d_state(state);
  Exact<int> d_sweeps(sweeps);
  req.opt.design = BLOCKLASSO_DESIGN_PACKED;
  req.X = e_X.data;
  req.col_ptr = nullptr;
  req.row_idx = nullptr;
  req.values = nullptr;
  req.state = d_state.data;
  req.beta = d_beta.data;
  req.a0 = d_a0.data;
  req.gap = d_gap.data;
  req.sweeps = d_sweeps.data;
  blocklasso_path(&req);
  auto same_bits = [](const auto& a, const auto& b) {
    return a.count == 0 || std::memcmp(a.data, b.data, sizeof(*a.data) * a.count) == 0;
  };
  if (!same_bits(d_beta, o_beta) || !same_bits(d_a0, o_a0) || !same_bits(d_gap, o_gap) ||
      !same_bits(d_sweeps, o_sweeps) || !same_bits(d_state, o_state))
    fail("the sparse fit is not the dense fit's bits");
  return 0;
}
