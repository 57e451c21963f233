// Speed of X_main_block_packed on 1, 2, 4 and 8 threads, beside the memory
// read bandwidth of the machine measured in the same run, so that the
// figures say whether a shape is bound by the cores or by memory.
//
//   fit/<shape>/threads:T   one fit; counters: sweeps (the fit runs them),
//                           design_GBps = sweeps x design bytes / time, the
//                           rate at which the sweeps go through the design
//                           (each sweep reads every diagonal entry once);
//   stream/threads:T        T threads summing disjoint parts of a 512 MiB
//                           buffer (far past the caches); bytes_per_second
//                           is the read bandwidth T threads get.
// A shape whose design fits the caches should scale with the threads; one
// that streams can go no faster than stream/threads:T allows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blocklasso.h"
#include "reference_solver.h"

namespace {

struct Shape {
  const char* name;
  int bigK, rows, wid;
};

const Shape kShapes[] = {
    {"100x400x10", 100, 400, 10},
    {"1000x500x20", 1000, 500, 20},
    {"10000x50x5", 10000, 50, 5},
    {"4x10000x50", 4, 10000, 50},
};

struct Problem {
  int n = 0, p = 0, bigK = 0, sweeps = 0;
  double lambda = 0;
  std::int64_t entries = 0;
  std::vector<double> y, w, packed, want;
  std::vector<int> n_vec;
};

// Correlated Gaussian columns within each block (correlation 0.3), a sparse
// true coefficient vector, unit noise, weights in [0.5, 1.5], lambda 5% of
// the smallest that keeps every coefficient at 0.
Problem make_problem(const Shape& s) {
  Problem pr;
  pr.bigK = s.bigK;
  pr.n = s.bigK * s.rows;
  pr.p = s.bigK * s.wid;
  pr.n_vec.assign(s.bigK, s.rows);
  pr.entries = static_cast<std::int64_t>(pr.n) * s.wid;
  std::mt19937_64 rng(20261222);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.5, 1.5);
  pr.packed.resize(static_cast<size_t>(pr.entries));
  pr.y.assign(pr.n, 0.0);
  pr.w.resize(pr.p);
  for (double& v : pr.w) v = u(rng);
  const double rho = 0.3;
  std::vector<double> common(s.rows), beta(s.wid);
  double lambda_max = 0;
  for (int k = 0; k < s.bigK; ++k) {
    for (double& v : common) v = g(rng);
    for (int c = 0; c < s.wid; ++c) beta[c] = c % 3 == 0 ? g(rng) : 0.0;
    double* blk = pr.packed.data() + static_cast<size_t>(k) * s.rows * s.wid;
    double* yk = pr.y.data() + static_cast<size_t>(k) * s.rows;
    for (int c = 0; c < s.wid; ++c)
      for (int i = 0; i < s.rows; ++i)
        blk[static_cast<size_t>(c) * s.rows + i] =
            std::sqrt(1 - rho) * g(rng) + std::sqrt(rho) * common[i];
    for (int i = 0; i < s.rows; ++i) {
      double f = g(rng);
      for (int c = 0; c < s.wid; ++c) f += blk[static_cast<size_t>(c) * s.rows + i] * beta[c];
      yk[i] = f;
    }
    for (int c = 0; c < s.wid; ++c) {
      double xy = 0;
      for (int i = 0; i < s.rows; ++i) xy += blk[static_cast<size_t>(c) * s.rows + i] * yk[i];
      lambda_max = std::fmax(lambda_max, std::fabs(xy) / pr.w[k * s.wid + c]);
    }
  }
  pr.lambda = 0.05 * lambda_max;
  pr.want.resize(pr.p);
  reference_block_lasso_packed(pr.y.data(), pr.packed.data(), pr.n_vec.data(), pr.bigK, pr.n, pr.p,
                               pr.lambda, pr.w.data(), pr.want.data(), &pr.sweeps);
  return pr;
}

const Problem& problem(const Shape& s) {
  static std::map<std::string, Problem> cache;
  auto it = cache.find(s.name);
  if (it == cache.end()) it = cache.emplace(s.name, make_problem(s)).first;
  return it->second;
}

void fit(benchmark::State& state, const Shape* s) {
  const Problem& pr = problem(*s);
  const int threads = static_cast<int>(state.range(0));
  blocklasso_set_threads(&threads);
  std::vector<double> result(pr.p);
  auto once = [&] {
    X_main_block_packed(pr.y.data(), pr.packed.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK,
                        &pr.lambda, pr.w.data(), result.data());
  };
  once();
  if (std::memcmp(result.data(), pr.want.data(), pr.p * sizeof(double)) != 0) {
    state.SkipWithError("result differs from the plain transcription");
    return;
  }
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(result.data());
    benchmark::ClobberMemory();
  }
  state.counters["sweeps"] = pr.sweeps;
  state.counters["design_GBps"] = benchmark::Counter(
      1e-9 * static_cast<double>(pr.entries) * 8.0 * pr.sweeps, benchmark::Counter::kIsIterationInvariantRate);
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// Sum of [a, b) in four 4-wide chains (the lanes are independent sums, so
// the loads, not the adder, set the pace).
typedef double v4 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) double stream_sum(const double* a, size_t count) {
  v4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    v4 x0, x1, x2, x3;
    std::memcpy(&x0, a + i, 32);
    std::memcpy(&x1, a + i + 4, 32);
    std::memcpy(&x2, a + i + 8, 32);
    std::memcpy(&x3, a + i + 12, 32);
    s0 += x0;
    s1 += x1;
    s2 += x2;
    s3 += x3;
  }
  const v4 s = (s0 + s1) + (s2 + s3);
  double total = s[0] + s[1] + s[2] + s[3];
  for (; i < count; ++i) total += a[i];
  return total;
}

void stream(benchmark::State& state) {
  static std::vector<double> buffer(size_t{64} << 20, 1.0);  // 512 MiB
  const int T = static_cast<int>(state.range(0));
  const size_t share = buffer.size() / T;
  std::vector<double> sums(T);
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int t = 1; t < T; ++t)
      workers.emplace_back([&, t] { sums[t] = stream_sum(buffer.data() + t * share, share); });
    sums[0] = stream_sum(buffer.data(), share);
    for (std::thread& w : workers) w.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * share * T * 8);
}

const int kRegistered = [] {
  for (const Shape& s : kShapes) {
    const std::string name = std::string("fit/") + s.name;
    benchmark::RegisterBenchmark(name.c_str(), fit, &s)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("stream", stream)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
