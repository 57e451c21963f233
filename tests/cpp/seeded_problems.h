// Fixed problems for the path tests: data from a seeded generator
// of our own (splitmix64, turned into doubles by exact operations alone:
// a shift, one product by a power of two, additions), so that the same
// seed gives the same bits on every machine, compiler and library.
#ifndef BLOCKLASSO_TESTS_SEEDED_PROBLEMS_H
#define BLOCKLASSO_TESTS_SEEDED_PROBLEMS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace seeded {

// splitmix64 (Steele, Lea, Flood 2014): the state advances by a constant,
// each output is a fixed mix of it.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform on [-1, 1): the top 53 bits times 2^-52, minus 1 (both exact).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-52 - 1.0; }
  // Bell-shaped on (-4, 4), mean 0, variance 4/3: four uniforms added in
  // order (each sum rounds the same way everywhere).
  double bell() {
    double v = uniform();
    v += uniform();
    v += uniform();
    v += uniform();
    return v;
  }
};

// A packed problem, block after block (block k's n_vec[k] x q columns,
// column-major).
struct Problem {
  std::vector<double> y, X, w;
  std::vector<int> n_vec;
  int n = 0, q = 0;
  int bigK() const { return static_cast<int>(n_vec.size()); }
  int p() const { return bigK() * q; }
  std::size_t row0(int k) const {
    std::size_t r = 0;
    for (int i = 0; i < k; ++i) r += n_vec[i];
    return r;
  }
  // Entry (i, j) of block k.
  double& x(int k, int i, int j) {
    return X[row0(k) * q + static_cast<std::size_t>(j) * n_vec[k] + i];
  }
};

// Blocks of correlated columns around a common factor, a few of them with a
// signal in y, a response on a large scale with a large mean (so the
// objective is nowhere near 1 and the intercept matters), weights from 0.5
// to 1.5, one column of weight 0 when `unpenalised`.
inline Problem correlated(std::uint64_t seed, int q, std::vector<int> rows, double mix,
                          bool unpenalised) {
  Rng rng(seed);
  Problem pr;
  pr.q = q;
  pr.n_vec = rows;
  for (int nk : rows) pr.n += nk;
  pr.y.assign(pr.n, 0.0);
  pr.X.assign(static_cast<std::size_t>(pr.n) * q, 0.0);
  for (int k = 0; k < pr.bigK(); ++k) {
    const int nk = pr.n_vec[k];
    std::vector<double> common(nk);
    for (double& v : common) v = rng.bell();
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < nk; ++i)
        pr.x(k, i, j) = rng.bell() + mix * common[i] + 0.25 * (j % 5) * (k + 1);
    const std::size_t r0 = pr.row0(k);
    for (int i = 0; i < nk; ++i) {
      double v = 40.0 + 6.0 * rng.bell();
      v += 3.0 * pr.x(k, i, 0);
      if (q > 3) v -= 2.0 * pr.x(k, i, 3);
      if (q > 7) v += 1.5 * pr.x(k, i, 7);
      if (q > 11) v += 0.5 * pr.x(k, i, 11);
      pr.y[r0 + i] = v;
    }
  }
  pr.w.assign(pr.p(), 0.0);
  for (int j = 0; j < pr.p(); ++j) pr.w[j] = 1.0 + 0.5 * rng.uniform();
  if (unpenalised)
    for (int k = 0; k < pr.bigK(); ++k) pr.w[k * q + 2] = 0.0;
  return pr;
}

// 64-bit FNV-1a of raw bytes.
inline std::uint64_t fnv1a(const void* data, std::size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < bytes; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace seeded

#endif
