// X_path_block and X_path_lambda_max on fixed problems, against stored
// bits: for each run a 64-bit FNV-1a hash of the raw bytes of lambda_max,
// beta, a0, gap and the final state, and every sweep count in full, so a
// failure names the output that changed. The problems (seeded_problems.h)
// cover each form of the path: residual-form blocks (fewer rows than
// columns) and Gram-form blocks of 24 and of 516 columns (and many of 5
// and 10), where the exact step on the sign pattern may stop part-way
// (while the steps cost at most their share of the sweeps); with and
// without intercept and
// standardisation, warm starts through state and
// lambda_prev, a maxit that cuts fits short, and the classic rule.
//
// The same table holds for every build: this file is compiled against the
// library (test_path_golden), against its fallback build with the portable
// kernels forced (portable.*), and against the threaded test build with
// four threads (threaded.*).
//
// Faults this suite is meant to catch, each seen to fail here:
//   - the certificate checked every 8 or 32 sweeps instead of every 16
//     (sweeps change);
//   - the sweep tolerance 0.1 * thresh * P(b) not scaled by P(b);
//   - the sign of t_j sign(b_j) flipped in the exact step's right-hand
//     side, or the penalty left out of the objective that accepts the step;
//   - partial exact steps never taken, or taken whatever they cost;
//   - the active set's factor kept in column order (a factor made anew from
//     the first changed position) instead of in order of entry;
//   - the strong rule's bound w_j (2 lambda - lambda_prev) with lambda_prev
//     replaced by lambda (warm starts);
//   - lambda_max without the correction for the unpenalised columns;
//   - a chain of exact steps judged from the sweeps' running g even where
//     its change of P is within what g's rounding can decide (gram5x12,
//     gram10x12).
// (A change that only moves work keeps every bit by design and has nothing
// here to fail: the kernels, how long the pool's threads spin before they
// sleep, the pool's shortcut for a job that no worker takes.)
//
// Regenerating the table: BLOCKLASSO_GOLDEN_PRINT=1 ./test_path_golden
// prints it (as the kGolden initializer below) as it compares. That
// is legitimate only for an intended change of the bits of the path, listed
// in NEWS.md; never to make a failing build pass.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "seeded_problems.h"
#include "process_threads.h"

namespace {

using seeded::Problem;

struct PathRun {
  std::string name;
  Problem pr;
  int intercept = 0, standardize = 0, rule = 1, maxit = 100000;
  double thresh = 1e-8;
  std::vector<double> factors;  // lambda[l] = lambda_max * factors[l]
  std::vector<double> state;    // warm start (working scale), empty: cold
  double prev_factor = 0;       // lambda_prev = lambda_max * prev_factor
};

struct Outcome {
  double lmax = 0;
  std::vector<double> beta, a0, gap, state;
  std::vector<int> sweeps;
  std::string err;
};

Outcome fit(const PathRun& run) {
  const Problem& pr = run.pr;
  const int p = pr.p(), bigK = pr.bigK(), L = static_cast<int>(run.factors.size());
  Outcome o;
  X_path_lambda_max(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, pr.w.data(),
                    &run.intercept, &run.standardize, &o.lmax);
  std::vector<double> lambda(L);
  for (int l = 0; l < L; ++l) lambda[l] = o.lmax * run.factors[l];
  const double lambda_prev = o.lmax * run.prev_factor;
  o.state = run.state.empty() ? std::vector<double>(p, 0.0) : run.state;
  o.beta.assign(static_cast<std::size_t>(p) * L, -7.0);
  o.a0.assign(static_cast<std::size_t>(bigK) * L, -7.0);
  o.gap.assign(o.a0.size(), -7.0);
  o.sweeps.assign(o.a0.size(), -7);
  testing::internal::CaptureStderr();
  X_path_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, pr.w.data(), &L,
               lambda.data(), &run.intercept, &run.standardize, &run.rule, &run.thresh,
               &run.maxit, o.state.data(), &lambda_prev, o.beta.data(), o.a0.data(),
               o.gap.data(), o.sweeps.data());
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

template <class T>
std::uint64_t hash_of(const std::vector<T>& v) {
  return seeded::fnv1a(v.data(), sizeof(T) * v.size());
}

std::uint64_t bits_of(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// A far-off warm start: working-scale values up to `scale` in size, every
// third one 0.
std::vector<double> far_start(std::uint64_t seed, int p, double scale) {
  seeded::Rng rng(seed);
  std::vector<double> s(p);
  for (int j = 0; j < p; ++j) s[j] = j % 3 == 2 ? 0.0 : scale * rng.uniform();
  return s;
}

std::vector<PathRun> runs() {
  std::vector<PathRun> out;
  const char* mode_name[4] = {"raw", "intercept", "standardize", "intercept+standardize"};
  // Residual form: blocks of 18 and 25 rows by 40 strongly correlated
  // columns, an empty block between them, one unpenalised column each.
  const Problem wide = seeded::correlated(11, 40, {18, 0, 25}, 1.5, true);
  for (int mode = 0; mode < 4; ++mode) {
    PathRun r;
    r.name = std::string("wide/") + mode_name[mode];
    r.pr = wide;
    r.intercept = mode & 1;
    r.standardize = mode >> 1;
    r.factors = {0.8, 0.3, 0.1, 0.03, 0.01};
    out.push_back(r);
  }
  for (int mode : {0, 3}) {
    PathRun r;
    r.name = std::string("wide/warm/") + mode_name[mode];
    r.pr = wide;
    r.intercept = mode & 1;
    r.standardize = mode >> 1;
    r.factors = {0.2, 0.05};
    r.state = far_start(5, wide.p(), 2.0);
    r.prev_factor = 0.4;
    out.push_back(r);
  }
  // Gram form: blocks of 80 and 61 rows by 24 columns.
  const Problem tall = seeded::correlated(23, 24, {80, 61}, 1.0, true);
  for (int mode = 0; mode < 4; ++mode) {
    PathRun r;
    r.name = std::string("gram/") + mode_name[mode];
    r.pr = tall;
    r.intercept = mode & 1;
    r.standardize = mode >> 1;
    r.thresh = 1e-9;
    r.factors = {0.5, 0.1, 0.02, 0.005};
    out.push_back(r);
  }
  {
    PathRun r;
    r.name = "gram/warm/intercept";
    r.pr = tall;
    r.intercept = 1;
    r.factors = {0.25, 0.04};
    r.state = far_start(6, tall.p(), 3.0);
    r.prev_factor = 0.3;
    out.push_back(r);
  }
  {
    PathRun r;
    r.name = "gram/maxit7/intercept+standardize";
    r.pr = tall;
    r.intercept = 1;
    r.standardize = 1;
    r.thresh = 1e-12;
    r.maxit = 7;
    r.factors = {0.1, 0.01};
    out.push_back(r);
  }
  {
    PathRun r;
    r.name = "gram/classic/intercept+standardize";
    r.pr = tall;
    r.intercept = 1;
    r.standardize = 1;
    r.rule = 0;
    r.factors = {0.5, 0.05};
    out.push_back(r);
  }
  // Gram form, many small blocks: 12 blocks of 30 rows by 5 columns and
  // of 200 rows by 10, where a chain of exact steps often moves b so
  // little that its change of P is within what g's rounding can decide
  // (the chain is then judged from g made afresh).
  const int small_q[2] = {5, 10}, small_n[2] = {30, 200};
  for (int c = 0; c < 2; ++c) {
    PathRun r;
    r.name = std::string("gram") + std::to_string(small_q[c]) + "x12/raw";
    r.pr = seeded::correlated(51 + c, small_q[c], std::vector<int>(12, small_n[c]), 1.0, false);
    r.factors = {0.6, 0.3, 0.15, 0.07, 0.03, 0.015, 0.007, 0.003};
    out.push_back(r);
  }
  // Gram form, wide: one block of 540 rows by 516 strongly correlated
  // columns.
  const Problem big = seeded::correlated(37, 516, {540}, 2.0, false);
  for (int mode : {0, 3}) {
    PathRun r;
    r.name = std::string("gram516/") + mode_name[mode];
    r.pr = big;
    r.intercept = mode & 1;
    r.standardize = mode >> 1;
    r.factors = {0.3, 0.05};
    out.push_back(r);
  }
  return out;
}

struct Golden {
  const char* name;
  std::uint64_t lmax, beta, a0, gap, state;
  std::vector<int> sweeps;
};

// Made by BLOCKLASSO_GOLDEN_PRINT=1 (see the top of this file).
const Golden kGolden[] = {
    {"wide/raw",
     0x409f5c2ec388ddbf, 0xeed6afd984cf64ab, 0xde9fa0da6fc22a85, 0x8c95e9f2922af456, 0xf6914b17c72693cf,
     {1, 0, 1, 1, 0, 1, 2, 0, 1, 4, 0, 3, 30, 0, 2}},
    {"wide/intercept",
     0x407019d54a02f5cf, 0xf3bb79b42d15262a, 0x12cf0429954e2ecd, 0x9f4f268d3269fd50, 0x4d6765df72b60875,
     {2, 0, 1, 1, 0, 1, 3, 0, 2, 2, 0, 2, 3, 0, 62}},
    {"wide/standardize",
     0x408c57fadb983dec, 0x1a7b2fae1986823b, 0xde9fa0da6fc22a85, 0x0e6397281776d251, 0x0dd0d45217af0fa2,
     {1, 0, 1, 1, 0, 1, 2, 0, 2, 4, 0, 3, 2, 0, 2}},
    {"wide/intercept+standardize",
     0x405d8f11edfd4d50, 0x428d86e73cc656e0, 0x5c56e9f00936831a, 0x366b08c11fc3e677, 0x6d610263db4769ea,
     {2, 0, 1, 1, 0, 1, 2, 0, 2, 3, 0, 3, 10, 0, 34}},
    {"wide/warm/raw",
     0x409f5c2ec388ddbf, 0x7658a1b9252ffe1e, 0xa09d945a1cd8d6e5, 0x7a916c9ff3eba9c6, 0x915e5e9d8786ebde,
     {1, 0, 2, 3, 0, 2}},
    {"wide/warm/intercept+standardize",
     0x405d8f11edfd4d50, 0xf96d19295deaaa10, 0x82b3ea3c7c718570, 0xbd2bc4cd1da98377, 0x669ab780be7a3dca,
     {2, 0, 3, 3, 0, 11}},
    {"gram/raw",
     0x40b9725cee06bd75, 0x3ebd331baa9d3cb2, 0xb9b23f3a46fd0825, 0x30a11a742769d585, 0x938b5d717e78500f,
     {1, 1, 2, 2, 2, 1, 1, 1}},
    {"gram/intercept",
     0x407d53d5bb95a2cc, 0x82c0a23a8d8f7f46, 0xeb03c155ec1d02f2, 0xda173ae46ae5e604, 0x80ebb171c359d9f2,
     {1, 1, 2, 1, 1, 2, 1, 1}},
    {"gram/standardize",
     0x40af3e05b9045f25, 0xb78da7fcaab67053, 0xb9b23f3a46fd0825, 0xb742e87e45b0d856, 0xd68017d3b871ff98,
     {1, 1, 2, 2, 2, 1, 1, 1}},
    {"gram/intercept+standardize",
     0x40739e6076fbb683, 0xfea98d12aa189cce, 0x32f8230f96f9b232, 0x7d7c553dc324d257, 0x192299d2bc04ce2c,
     {1, 1, 2, 2, 1, 2, 1, 1}},
    {"gram/warm/intercept",
     0x407d53d5bb95a2cc, 0x0a4de6cc2332bfb3, 0x10cdbeefd8b7ab08, 0xcd2cd1940dad6e74, 0xf1e8446c59069ad9,
     {4, 2, 2, 2}},
    {"gram/maxit7/intercept+standardize",
     0x40739e6076fbb683, 0xd4ccc095e2bb15f7, 0x93547a79e404b12b, 0x9c320f705e50013b, 0x778161d5a4cc680c,
     {2, 1, 1, 2}},
    {"gram/classic/intercept+standardize",
     0x40739e6076fbb683, 0xd02ba978fc44c1cc, 0xa6f674685564911e, 0xf448cd7c67149bff, 0xc86ec345c0ee8125,
     {0, 0, 0, 0}},
    {"gram516/raw",
     0x40ebd577394da2b3, 0x8852d14d578c453e, 0x88201fb960ff6465, 0x9c195429e95888df, 0xeaf741f4feb533b7,
     {2, 5}},
    {"gram516/intercept+standardize",
     0x40bb43d26338e6b6, 0xbf2532db992e664f, 0xd58f82039ac7e8e0, 0xb14f30b7308cf816, 0xaeb198d95751f4bd,
     {3, 1}},
    {"gram5x12/raw",
     0x40c6cc50d94fc792, 0x864ca61ad913477a, 0x9fa9e040e0eedf25, 0x89808cf1bb9edb5c, 0x55d7d1bfe5601108,
     {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1,
      0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 2, 1,
      1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 2, 1,
      1, 1, 1}},
    {"gram10x12/raw",
     0x4100febf402ca309, 0xfb0f220b97672557, 0x9fa9e040e0eedf25, 0x13ea8bbb13767557, 0x4f7896f78653b9c4,
     {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0,
      0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1,
      0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 2, 1, 1, 1, 0, 1, 0, 2, 1, 1, 1, 1, 1, 0, 1, 1, 2, 2, 1,
      1, 0, 1}},
};

void print_entry(const PathRun& run, const Outcome& o) {
  std::printf("    {\"%s\",\n     0x%016" PRIx64 ", 0x%016" PRIx64 ", 0x%016" PRIx64
              ", 0x%016" PRIx64 ", 0x%016" PRIx64 ",\n     {",
              run.name.c_str(), bits_of(o.lmax), hash_of(o.beta), hash_of(o.a0), hash_of(o.gap),
              hash_of(o.state));
  for (std::size_t v = 0; v < o.sweeps.size(); ++v)
    std::printf("%s%d", v ? ", " : "", o.sweeps[v]);
  std::printf("}},\n");
}

#ifdef BLOCKLASSO_TESTS_THREADED
[[maybe_unused]] const bool kFourThreads = [] {
  const int four = 4;
  blocklasso_set_threads(&four);
  return true;
}();
#endif

TEST(PathGolden, EveryFormKeepsItsBits) {
  const bool print = std::getenv("BLOCKLASSO_GOLDEN_PRINT") != nullptr;
  std::string table;
  for (const PathRun& run : runs()) {
    SCOPED_TRACE(run.name);
    const Outcome o = fit(run);
    EXPECT_EQ(o.err, "");
    if (print) print_entry(run, o);
    const Golden* g = nullptr;
    for (const Golden& e : kGolden)
      if (run.name == e.name) g = &e;
    if (g == nullptr) {
      ADD_FAILURE() << "no stored bits for this run";
      continue;
    }
    EXPECT_EQ(bits_of(o.lmax), g->lmax) << "lambda_max changed: " << o.lmax;
    EXPECT_EQ(hash_of(o.beta), g->beta) << "beta changed";
    EXPECT_EQ(hash_of(o.a0), g->a0) << "a0 changed";
    EXPECT_EQ(hash_of(o.gap), g->gap) << "gap changed";
    EXPECT_EQ(hash_of(o.state), g->state) << "state changed";
    EXPECT_EQ(o.sweeps, g->sweeps) << "sweeps changed";
  }
  // The build ran what it is meant to run.
  int kernels = -1;
  blocklasso_get_kernels(&kernels);
#ifdef BLOCKLASSO_TESTS_PORTABLE_KERNELS
  EXPECT_EQ(kernels, 0);
#endif
#ifdef BLOCKLASSO_TESTS_THREADED
  EXPECT_GE(process_threads(), 2);  // two blocks with rows: two threads
#endif
}

}  // namespace
