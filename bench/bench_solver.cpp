// Speed of the block-wise lasso over the shapes users meet, against two plain
// transcriptions of the steps:
//   rows      copies the n x p design into row-pointer rows, then fits;
//   in_place  reads the columns in place, one sequential sum per coordinate;
//   entry     X_main_block on the full n x p design;
//   packed    X_main_block_packed on the blocks laid one after another;
//   packed_portable  the same on the portable row kernels (2-wide vectors,
//             as on a processor without AVX2), forced through
//             blocklasso_set_kernels.
// Every variant gives the same bits (checked once per shape before timing).
//
// Counters: sweeps, the number the fit runs; per_entry_sweep, the time
// per call divided by (diagonal entries x sweeps), where the diagonal entries
// are sum_k n_k * (p / bigK), the design values the fit actually reads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "reference_solver.h"

namespace {

struct Shape {
  const char* name;
  int bigK, rows, wid;
  double lambda_frac;  // lambda as a fraction of the smallest lambda with all zero
  bool full;           // whether the full n x p design is built (and baselines run)
};

const Shape kShapes[] = {
    {"many_small_100x400x10", 100, 400, 10, 0.05, true},
    {"few_big_4x10000x50", 4, 10000, 50, 0.05, true},
    {"one_block_20000x100", 1, 20000, 100, 0.05, true},
    {"sparse_4x10000x50", 4, 10000, 50, 0.6, true},
    {"tiny_2x5x2", 2, 5, 2, 0.05, true},
    // Only the packed layout can carry this one: its full design is 2 GB.
    {"packed_1000x50x5", 1000, 50, 5, 0.05, false},
};

struct FreeDeleter {
  void operator()(double* p) const { std::free(p); }
};

struct Problem {
  int n = 0, p = 0, bigK = 0, sweeps = 0;
  double lambda = 0;
  std::int64_t entries = 0;
  std::vector<double> y, w, packed;
  std::vector<int> n_vec;
  // Zero outside the diagonal blocks; calloc leaves those pages untouched
  // until the row-pointer baseline copies them.
  std::unique_ptr<double, FreeDeleter> full;
};

// Correlated Gaussian columns within each block (correlation 0.3), a sparse
// true coefficient vector, unit noise, weights in [0.5, 1.5].
Problem make_problem(const Shape& s) {
  Problem pr;
  pr.bigK = s.bigK;
  pr.n = s.bigK * s.rows;
  pr.p = s.bigK * s.wid;
  pr.n_vec.assign(s.bigK, s.rows);
  pr.entries = static_cast<std::int64_t>(pr.n) * s.wid;
  std::mt19937_64 rng(20260101);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.5, 1.5);
  pr.packed.resize(static_cast<size_t>(pr.entries));
  pr.y.assign(pr.n, 0.0);
  pr.w.resize(pr.p);
  for (double& v : pr.w) v = u(rng);
  const double rho = 0.3;
  std::vector<double> common(s.rows), beta(s.wid);
  for (int k = 0; k < s.bigK; ++k) {
    for (double& v : common) v = g(rng);
    for (int c = 0; c < s.wid; ++c) beta[c] = c % 3 == 0 ? g(rng) : 0.0;
    double* blk = pr.packed.data() + static_cast<size_t>(k) * s.rows * s.wid;
    for (int c = 0; c < s.wid; ++c)
      for (int i = 0; i < s.rows; ++i)
        blk[static_cast<size_t>(c) * s.rows + i] =
            std::sqrt(1 - rho) * g(rng) + std::sqrt(rho) * common[i];
    for (int i = 0; i < s.rows; ++i) {
      double f = g(rng);
      for (int c = 0; c < s.wid; ++c) f += blk[static_cast<size_t>(c) * s.rows + i] * beta[c];
      pr.y[static_cast<size_t>(k) * s.rows + i] = f;
    }
  }
  // lambda_max: the smallest lambda for which every coefficient stays 0.
  double lambda_max = 0;
  for (int k = 0; k < s.bigK; ++k)
    for (int c = 0; c < s.wid; ++c) {
      const double* x = pr.packed.data() + (static_cast<size_t>(k) * s.wid + c) * s.rows;
      double xy = 0;
      for (int i = 0; i < s.rows; ++i) xy += x[i] * pr.y[static_cast<size_t>(k) * s.rows + i];
      lambda_max = std::fmax(lambda_max, std::fabs(xy) / pr.w[k * s.wid + c]);
    }
  pr.lambda = s.lambda_frac * lambda_max;
  if (s.full) {
    const size_t cells = static_cast<size_t>(pr.n) * pr.p;
    pr.full.reset(static_cast<double*>(std::calloc(cells, sizeof(double))));
    if (!pr.full) std::abort();
    for (int k = 0; k < s.bigK; ++k)
      for (int c = 0; c < s.wid; ++c) {
        const int j = k * s.wid + c;
        std::memcpy(pr.full.get() + static_cast<size_t>(j) * pr.n + static_cast<size_t>(k) * s.rows,
                    pr.packed.data() + static_cast<size_t>(j) * s.rows, s.rows * sizeof(double));
      }
  }
  std::vector<double> want(pr.p);
  reference_block_lasso_packed(pr.y.data(), pr.packed.data(), pr.n_vec.data(), pr.bigK, pr.n, pr.p,
                               pr.lambda, pr.w.data(), want.data(), &pr.sweeps);
  return pr;
}

// One problem per shape, built on first use and kept for the repetitions.
const Problem& problem(const Shape& s) {
  static std::map<std::string, Problem> cache;
  auto it = cache.find(s.name);
  if (it == cache.end()) it = cache.emplace(s.name, make_problem(s)).first;
  return it->second;
}

enum class Variant { kRows, kInPlace, kEntry, kPacked, kPackedPortable };

void run(const Problem& pr, Variant v, double* result) {
  switch (v) {
    case Variant::kRows:
      reference_block_lasso_rows(pr.y.data(), pr.full.get(), pr.n_vec.data(), pr.bigK, pr.n, pr.p,
                                 pr.lambda, pr.w.data(), result);
      break;
    case Variant::kInPlace:
      reference_block_lasso_in_place(pr.y.data(), pr.full.get(), pr.n_vec.data(), pr.bigK, pr.n,
                                     pr.p, pr.lambda, pr.w.data(), result);
      break;
    case Variant::kEntry:
      X_main_block(pr.y.data(), pr.full.get(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK, &pr.lambda,
                   pr.w.data(), result);
      break;
    case Variant::kPacked:
    case Variant::kPackedPortable:
      X_main_block_packed(pr.y.data(), pr.packed.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK,
                          &pr.lambda, pr.w.data(), result);
      break;
  }
}

void use_kernels(int which) { blocklasso_set_kernels(&which); }

void bench(benchmark::State& state, const Shape* s, Variant v) {
  const Problem& pr = problem(*s);
  use_kernels(v == Variant::kPackedPortable ? 0 : 1);
  std::vector<double> result(pr.p), want(pr.p);
  reference_block_lasso_packed(pr.y.data(), pr.packed.data(), pr.n_vec.data(), pr.bigK, pr.n, pr.p,
                               pr.lambda, pr.w.data(), want.data());
  run(pr, v, result.data());
  if (std::memcmp(result.data(), want.data(), pr.p * sizeof(double)) != 0) {
    state.SkipWithError("result differs from the plain transcription");
    return;
  }
  for (auto _ : state) {
    run(pr, v, result.data());
    benchmark::DoNotOptimize(result.data());
    benchmark::ClobberMemory();
  }
  state.counters["sweeps"] = pr.sweeps;
  state.counters["per_entry_sweep"] = benchmark::Counter(
      static_cast<double>(pr.entries) * pr.sweeps,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const int kRegistered = [] {
  for (const Shape& s : kShapes) {
    struct {
      Variant v;
      const char* name;
    } const variants[] = {{Variant::kRows, "rows"},
                          {Variant::kInPlace, "in_place"},
                          {Variant::kEntry, "entry"},
                          {Variant::kPacked, "packed"},
                          {Variant::kPackedPortable, "packed_portable"}};
    for (const auto& v : variants) {
      if (!s.full && v.v != Variant::kPacked && v.v != Variant::kPackedPortable) continue;
      const std::string name = std::string(s.name) + "/" + v.name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), bench, &s, v.v);
      b->Unit(s.rows * s.bigK < 1000 ? benchmark::kMicrosecond : benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
