// Speed of the certified path (X_path_block, rule 1) in the C call alone:
// lambda_max by X_path_lambda_max, then the default path of 100 lambda
// values, geometric from lambda_max down to 1e-4 lambda_max (1e-2 when a
// block has fewer rows than coefficients), thresh 1e-7, unit weights, with
// neither intercept nor standardisation (raw) and with both (icpt_std).
//
// Data as bench/r_path_vs_glmnet.R draws them (not the same numbers): per
// block, columns sqrt(0.7) N(0,1) + sqrt(0.3) common + 2, y = X beta +
// N(0,1) + 1 with about 60% of beta non-zero.
//
// The elastic net (alpha = 0.5, through blocklasso_path) on a few of the
// shapes, centred and scaled: the same path from its own lambda_max (the
// lasso's / alpha).
//
// Counters: sweeps, the total the fit reports over blocks and lambdas;
// max_gap, the largest relative gap it reports.
//
// The sparse cases (sparse/...) give the path request compressed columns
// (design BLOCKLASSO_DESIGN_SPARSE): each entry non-zero with the given
// probability, N(0,1) values, y = X beta + N(0,1) + 1 with 20 non-zero
// beta per block; blocklasso_path_lambda_max, then 20 lambda values down
// to 1e-4 lambda_max (the default path; 1e-2 when a block has
// fewer rows than coefficients).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"

namespace {

struct Shape {
  const char* name;
  int bigK, rows, wid;
};

const Shape kShapes[] = {
    {"10x2000x20", 10, 2000, 20},
    {"1000x50x5", 1000, 50, 5},
    {"100000x1x1", 100000, 1, 1},
    {"1x100000x50", 1, 100000, 50},
    {"1x100x1000", 1, 100, 1000},
    {"1x600x600", 1, 600, 600},
    {"1x2000x600", 1, 2000, 600},
    {"5x50x200", 5, 50, 200},
    {"10x500x500", 10, 500, 500},
    {"50x500x100", 50, 500, 100},
    {"1000x200x10", 1000, 200, 10},
};

struct Problem {
  int n = 0, p = 0, bigK = 0;
  std::vector<double> y, X, w;
  std::vector<int> n_vec;
};

Problem make_problem(const Shape& s) {
  Problem pr;
  pr.bigK = s.bigK;
  pr.n = s.bigK * s.rows;
  pr.p = s.bigK * s.wid;
  pr.n_vec.assign(s.bigK, s.rows);
  pr.w.assign(pr.p, 1.0);
  pr.X.resize(static_cast<size_t>(pr.n) * s.wid);
  pr.y.resize(pr.n);
  std::mt19937_64 rng(20260301);
  std::normal_distribution<double> g;
  std::bernoulli_distribution coin(0.6);
  std::vector<double> common(s.rows), beta(s.wid);
  for (int k = 0; k < s.bigK; ++k) {
    for (double& v : common) v = g(rng);
    for (double& v : beta) v = coin(rng) ? g(rng) : 0.0;
    double* blk = pr.X.data() + static_cast<size_t>(k) * s.rows * s.wid;
    for (int c = 0; c < s.wid; ++c)
      for (int i = 0; i < s.rows; ++i)
        blk[static_cast<size_t>(c) * s.rows + i] =
            std::sqrt(0.7) * g(rng) + std::sqrt(0.3) * common[i] + 2.0;
    for (int i = 0; i < s.rows; ++i) {
      double f = g(rng) + 1.0;
      for (int c = 0; c < s.wid; ++c) f += blk[static_cast<size_t>(c) * s.rows + i] * beta[c];
      pr.y[static_cast<size_t>(k) * s.rows + i] = f;
    }
  }
  return pr;
}

const Problem& problem(const Shape& s) {
  static std::map<std::string, Problem> cache;
  auto it = cache.find(s.name);
  if (it == cache.end()) it = cache.emplace(s.name, make_problem(s)).first;
  return it->second;
}

void bench(benchmark::State& state, const Shape* s, int mode, double alpha) {
  const Problem& pr = problem(*s);
  const int L = 100, rule = 1, maxit = 100000;
  const double thresh = 1e-7, lprev = 0.0;
  const int q = pr.p / pr.bigK;
  std::vector<double> lambda(L), st(pr.p), beta(static_cast<size_t>(pr.p) * L);
  std::vector<double> a0(static_cast<size_t>(pr.bigK) * L), gap(a0.size());
  std::vector<int> sweeps(a0.size());
  const double ratio = s->rows >= q ? 1e-4 : 1e-2;
  for (auto _ : state) {
    double lmax = 0.0;
    X_path_lambda_max(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK,
                      pr.w.data(), &mode, &mode, &lmax);
    for (int l = 0; l < L; ++l) lambda[l] = lmax / alpha * std::pow(ratio, l / (L - 1.0));
    if (alpha != 1.0) {
      blocklasso_path_request req{};
      blocklasso_path_options_init(&req.opt);
      req.opt.intercept = req.opt.standardize = mode;
      req.opt.alpha = alpha;
      req.y = pr.y.data();
      req.X = pr.X.data();
      req.n_vec = pr.n_vec.data();
      req.n = pr.n;
      req.p = pr.p;
      req.bigK = pr.bigK;
      req.pen_wei = pr.w.data();
      req.L = L;
      req.lambda = lambda.data();
      req.state = st.data();
      req.beta = beta.data();
      req.a0 = a0.data();
      req.gap = gap.data();
      req.sweeps = sweeps.data();
      blocklasso_path(&req);
      benchmark::DoNotOptimize(beta.data());
      benchmark::ClobberMemory();
      continue;
    }
    X_path_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK, pr.w.data(),
                 &L, lambda.data(), &mode, &mode, &rule, &thresh, &maxit, st.data(), &lprev,
                 beta.data(), a0.data(), gap.data(), sweeps.data());
    benchmark::DoNotOptimize(beta.data());
    benchmark::ClobberMemory();
  }
  double total = 0.0, worst = 0.0;
  for (size_t v = 0; v < gap.size(); ++v) {
    total += sweeps[v];
    if (!(gap[v] <= worst)) worst = gap[v];
  }
  state.counters["sweeps"] = total;
  state.counters["max_gap"] = worst;
}

const int kRegistered = [] {
  for (const Shape& s : kShapes)
    for (int mode = 0; mode < 2; ++mode) {
      const std::string name = std::string(s.name) + (mode ? "/icpt_std" : "/raw");
      benchmark::RegisterBenchmark(name.c_str(), bench, &s, mode, 1.0)
          ->Unit(benchmark::kMillisecond);
    }
  for (const Shape& s : kShapes) {
    const std::string shape = s.name;
    if (shape != "10x2000x20" && shape != "1000x50x5" && shape != "1x100x1000" &&
        shape != "1x600x600")
      continue;
    const std::string name = shape + "/icpt_std/enet0.5";
    benchmark::RegisterBenchmark(name.c_str(), bench, &s, 1, 0.5)->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

struct SparseShape {
  const char* name;
  int bigK, rows, wid;
  double density;
};

const SparseShape kSparseShapes[] = {
    {"sparse/20x10000x2000/0.5%", 20, 10000, 2000, 0.005},
    {"sparse/1000x1000x500/1%", 1000, 1000, 500, 0.01},
    {"sparse/20x10000x100/0.5%", 20, 10000, 100, 0.005},
};

struct SparseProblem {
  int n = 0, p = 0, bigK = 0;
  std::vector<double> y, values, w;
  std::vector<int> n_vec, col_ptr, row_idx;
};

const SparseProblem& sparse_problem(const SparseShape& s) {
  static std::map<std::string, SparseProblem> cache;
  auto it = cache.find(s.name);
  if (it != cache.end()) return it->second;
  SparseProblem& pr = cache[s.name];
  pr.bigK = s.bigK;
  pr.n = s.bigK * s.rows;
  pr.p = s.bigK * s.wid;
  pr.n_vec.assign(s.bigK, s.rows);
  pr.w.assign(pr.p, 1.0);
  pr.y.resize(pr.n);
  std::mt19937_64 rng(20261225);
  std::normal_distribution<double> g;
  std::geometric_distribution<int> gap(s.density);
  for (int k = 0; k < s.bigK; ++k) {
    double* yk = pr.y.data() + static_cast<size_t>(k) * s.rows;
    for (int i = 0; i < s.rows; ++i) yk[i] = g(rng) + 1.0;
    int count = 0;
    pr.col_ptr.push_back(0);
    for (int c = 0; c < s.wid; ++c) {
      const double beta = c % (s.wid / 20 > 0 ? s.wid / 20 : 1) == 0 ? g(rng) : 0.0;
      for (int i = gap(rng); i < s.rows; i += 1 + gap(rng)) {
        const double v = g(rng);
        pr.row_idx.push_back(i);
        pr.values.push_back(v);
        yk[i] += v * beta;
        ++count;
      }
      pr.col_ptr.push_back(count);
    }
  }
  return pr;
}

// mode: 0 raw, 1 icpt_std; dense: the same numbers as a packed design.
void bench_sparse(benchmark::State& state, const SparseShape* s, int mode, bool dense) {
  const SparseProblem& pr = sparse_problem(*s);
  std::vector<double> X;
  if (dense) {
    X.assign(static_cast<size_t>(pr.n) * s->wid, 0.0);
    size_t e = 0;
    for (int k = 0; k < pr.bigK; ++k) {
      const int* ptr = pr.col_ptr.data() + static_cast<size_t>(k) * (s->wid + 1);
      double* Xk = X.data() + static_cast<size_t>(k) * s->rows * s->wid;
      for (int c = 0; c < s->wid; ++c)
        for (int v = ptr[c]; v < ptr[c + 1]; ++v)
          Xk[static_cast<size_t>(c) * s->rows + pr.row_idx[e + v]] = pr.values[e + v];
      e += ptr[s->wid];
    }
  }
  const int L = 20;
  std::vector<double> lambda(L), st(pr.p), beta(static_cast<size_t>(pr.p) * L);
  std::vector<double> a0(static_cast<size_t>(pr.bigK) * L), gap(a0.size());
  std::vector<int> sweeps(a0.size());
  const double ratio = s->rows >= s->wid ? 1e-4 : 1e-2;
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = mode;
  req.opt.standardize = mode;
  req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
  req.y = pr.y.data();
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = pr.p;
  req.bigK = pr.bigK;
  req.pen_wei = pr.w.data();
  req.col_ptr = pr.col_ptr.data();
  req.row_idx = pr.row_idx.data();
  req.values = pr.values.data();
  if (dense) {
    req.opt.design = BLOCKLASSO_DESIGN_PACKED;
    req.X = X.data();
    req.col_ptr = nullptr;
    req.row_idx = nullptr;
    req.values = nullptr;
  }
  req.L = L;
  req.lambda = lambda.data();
  req.state = st.data();
  req.beta = beta.data();
  req.a0 = a0.data();
  req.gap = gap.data();
  req.sweeps = sweeps.data();
  for (auto _ : state) {
    double lmax = 0.0;
    blocklasso_path_lambda_max(&req, &lmax);
    for (int l = 0; l < L; ++l) lambda[l] = lmax * std::pow(ratio, l / (L - 1.0));
    blocklasso_path(&req);
    benchmark::DoNotOptimize(beta.data());
    benchmark::ClobberMemory();
  }
  double total = 0.0, worst = 0.0;
  for (size_t v = 0; v < gap.size(); ++v) {
    total += sweeps[v];
    if (!(gap[v] <= worst)) worst = gap[v];
  }
  state.counters["sweeps"] = total;
  state.counters["max_gap"] = worst;
}

const int kSparseRegistered = [] {
  for (const SparseShape& s : kSparseShapes)
    for (int mode = 0; mode < 2; ++mode) {
      const std::string name = std::string(s.name) + (mode ? "/icpt_std" : "/raw");
      benchmark::RegisterBenchmark(name.c_str(), bench_sparse, &s, mode, false)
          ->Unit(benchmark::kMillisecond);
      // The dense twin where the packed design takes at most 200 MB.
      if (static_cast<double>(s.bigK) * s.rows * s.wid <= 2.5e7)
        benchmark::RegisterBenchmark((name + "/dense_twin").c_str(), bench_sparse, &s, mode, true)
            ->Unit(benchmark::kMillisecond);
    }
  return 0;
}();

// Binomial (logistic) and Poisson paths (glm/...): per block, columns
// N(0,1), eta = 0.3 + X beta with 5 non-zero beta of size 0.5, y drawn from
// the family; 100 lambda values from the block's largest |z_j'(y - ybar)|
// (standardised columns, the intercept-only model's residual) down to 1e-4
// of it, centred and scaled, thresh 1e-7. Counters as above, and stopped:
// the blocks that reached the deviance ratio 0.999 before the last lambda.
struct GlmShape {
  const char* name;
  int family, bigK, rows, wid;
};

const GlmShape kGlmShapes[] = {
    {"glm/binomial/1000x200x10", BLOCKLASSO_FAMILY_BINOMIAL, 1000, 200, 10},
    {"glm/binomial/10x20000x50", BLOCKLASSO_FAMILY_BINOMIAL, 10, 20000, 50},
    {"glm/binomial/1x100000x100", BLOCKLASSO_FAMILY_BINOMIAL, 1, 100000, 100},
    {"glm/poisson/10x20000x50", BLOCKLASSO_FAMILY_POISSON, 10, 20000, 50},
};

void bench_glm(benchmark::State& state, const GlmShape* s) {
  const int q = s->wid, K = s->bigK, n = s->rows, L = 100;
  std::vector<double> X(static_cast<size_t>(K) * n * q), y(static_cast<size_t>(K) * n);
  std::mt19937_64 rng(20270102);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& v : X) v = g(rng);
  for (int k = 0; k < K; ++k) {
    const double* blk = X.data() + static_cast<size_t>(k) * n * q;
    for (int i = 0; i < n; ++i) {
      double eta = 0.3;
      for (int c = 0; c < 5 && c < q; ++c) eta += 0.5 * blk[static_cast<size_t>(c) * n + i];
      y[static_cast<size_t>(k) * n + i] =
          s->family == BLOCKLASSO_FAMILY_BINOMIAL
              ? (u(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0)
              : static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
    }
  }
  // lambda_max of the standardised problem, over blocks.
  double lmax = 0.0;
  for (int k = 0; k < K; ++k) {
    const double* blk = X.data() + static_cast<size_t>(k) * n * q;
    const double* yk = y.data() + static_cast<size_t>(k) * n;
    double ybar = 0.0;
    for (int i = 0; i < n; ++i) ybar += yk[i];
    ybar /= n;
    for (int c = 0; c < q; ++c) {
      const double* x = blk + static_cast<size_t>(c) * n;
      double m = 0.0, ss = 0.0, dot = 0.0;
      for (int i = 0; i < n; ++i) m += x[i];
      m /= n;
      for (int i = 0; i < n; ++i) {
        ss += (x[i] - m) * (x[i] - m);
        dot += (x[i] - m) * (yk[i] - ybar);
      }
      const double v = std::fabs(dot) / std::sqrt(ss / n);
      if (v > lmax) lmax = v;
    }
  }
  std::vector<double> lambda(L), st(static_cast<size_t>(K) * q), beta(static_cast<size_t>(K) * q * L);
  std::vector<double> a0(static_cast<size_t>(K) * L), gap(a0.size()), dev(a0.size()), nulld(K);
  std::vector<int> sweeps(a0.size()), fitted(K);
  for (int l = 0; l < L; ++l) lambda[l] = lmax * std::pow(1e-4, l / (L - 1.0));
  std::vector<int> n_vec(K, n);
  std::vector<double> w(static_cast<size_t>(K) * q, 1.0);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.family = s->family;
  req.y = y.data();
  req.X = X.data();
  req.n_vec = n_vec.data();
  req.n = K * n;
  req.p = K * q;
  req.bigK = K;
  req.pen_wei = w.data();
  req.L = L;
  req.lambda = lambda.data();
  req.state = st.data();
  req.beta = beta.data();
  req.a0 = a0.data();
  req.gap = gap.data();
  req.sweeps = sweeps.data();
  req.dev = dev.data();
  req.null_dev = nulld.data();
  req.fitted = fitted.data();
  for (auto _ : state) {
    blocklasso_path(&req);
    benchmark::DoNotOptimize(beta.data());
    benchmark::ClobberMemory();
  }
  double total = 0.0, worst = 0.0, stopped = 0.0;
  for (size_t v = 0; v < gap.size(); ++v) {
    total += sweeps[v];
    if (gap[v] > worst) worst = gap[v];
  }
  for (int k = 0; k < K; ++k) stopped += fitted[k] < L ? 1 : 0;
  state.counters["sweeps"] = total;
  state.counters["max_gap"] = worst;
  state.counters["stopped"] = stopped;
}

const int kGlmRegistered = [] {
  for (const GlmShape& s : kGlmShapes)
    benchmark::RegisterBenchmark(s.name, bench_glm, &s)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
