// X_path_block on several threads: every output (coefficients, intercepts,
// gaps, sweeps, the warm-start state) and every message the same bits as on
// one thread, under both rules, with and without intercept and
// standardisation, for 2, 3, 4, 7 and more threads than blocks, and when a
// worker cannot start. Linked against blocklasso_threaded, which shares
// even the smallest fit among threads and has the test hooks of threads.h.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "process_threads.h"

extern "C" void blocklasso_test_fail_worker(int worker);
extern "C" int blocklasso_test_pool_size();

namespace {

struct PathProblem {
  std::vector<double> y, X;  // X packed: block after block
  std::vector<int> n_vec;
  int n = 0, p = 0, bigK = 0;
  std::vector<double> w, lambda;
};

// Blocks of 0 to 40 rows (an empty one among them), q of 1 to 6; one
// problem in five has a block whose sums overflow.
PathProblem path_problem(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  PathProblem pr;
  pr.bigK = 1 + static_cast<int>(rng() % 12);
  const int q = 1 + static_cast<int>(rng() % 6);
  pr.p = pr.bigK * q;
  for (int k = 0; k < pr.bigK; ++k) {
    const int rows = k == 1 ? 0 : static_cast<int>(rng() % 41);
    pr.n_vec.push_back(rows);
    pr.n += rows;
  }
  for (int i = 0; i < pr.n; ++i) pr.y.push_back(2.0 * u(rng) + 0.5);
  for (int v = 0; v < pr.n * q; ++v) pr.X.push_back(u(rng));
  if (seed % 5 == 0 && pr.n_vec.back() > 0) {
    pr.y[pr.n - 1] = 1e200;
    for (int c = 0; c < q; ++c)
      pr.X[(pr.n - pr.n_vec.back()) * q + c * pr.n_vec.back() + pr.n_vec.back() - 1] = 1e200;
  }
  for (int j = 0; j < pr.p; ++j) pr.w.push_back(j % 4 == 3 ? 0.0 : 0.5 + std::fabs(u(rng)));
  double top = 0.0;
  for (int i = 0; i < pr.n; ++i) top = std::fmax(top, std::fabs(pr.y[i]));
  const int L = 1 + static_cast<int>(rng() % 6);
  for (int l = 0; l < L; ++l) pr.lambda.push_back(top * 4.0 * std::pow(0.4, l));
  return pr;
}

struct PathOutcome {
  std::vector<double> state, beta, a0, gap;
  std::vector<int> sweeps;
  std::string err;
};

PathOutcome run_path(const PathProblem& pr, int rule, int intercept, int standardize) {
  PathOutcome o;
  const int L = static_cast<int>(pr.lambda.size());
  o.state.assign(pr.p > 0 ? pr.p : 1, 0.0);
  o.beta.assign(static_cast<size_t>(pr.p) * L + 1, -7.0);
  o.a0.assign(static_cast<size_t>(pr.bigK) * L + 1, -7.0);
  o.gap.assign(o.a0.size(), -7.0);
  o.sweeps.assign(o.a0.size(), -7);
  const double thresh = 1e-7, lambda_prev = 0.0;
  const int maxit = 500;
  std::vector<double> X = pr.X;
  if (X.empty()) X.push_back(0.0);
  testing::internal::CaptureStderr();
  X_path_block(pr.y.data(), X.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK, pr.w.data(), &L,
               pr.lambda.data(), &intercept, &standardize, &rule, &thresh, &maxit, o.state.data(),
               &lambda_prev, o.beta.data(), o.a0.data(), o.gap.data(), o.sweeps.data());
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

class PathThreads : public testing::TestWithParam<int> {
 protected:
  void TearDown() override {
    const int zero = 0;
    blocklasso_set_threads(&zero);
  }
};

TEST_P(PathThreads, EveryOutputIsTheSingleThreadBits) {
  int overflowed = 0, most_blocks = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    const PathProblem pr = path_problem(seed);
    int with_rows = 0;
    for (int nk : pr.n_vec) with_rows += nk > 0;
    if (with_rows > most_blocks) most_blocks = with_rows;
    for (int rule = 0; rule <= 1; ++rule)
      for (int flags = 0; flags < 4; ++flags) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", rule " + std::to_string(rule) +
                     ", flags " + std::to_string(flags));
        const int one = 1, T = GetParam();
        blocklasso_set_threads(&one);
        const PathOutcome want = run_path(pr, rule, flags & 1, flags >> 1);
        blocklasso_set_threads(&T);
        const PathOutcome got = run_path(pr, rule, flags & 1, flags >> 1);
        EXPECT_TRUE(same_bits(got.state, want.state));
        EXPECT_TRUE(same_bits(got.beta, want.beta));
        EXPECT_TRUE(same_bits(got.a0, want.a0));
        EXPECT_TRUE(same_bits(got.gap, want.gap));
        EXPECT_TRUE(same_bits(got.sweeps, want.sweeps));
        EXPECT_EQ(got.err, want.err);
        overflowed += !want.err.empty();
        if (testing::Test::HasFailure()) return;
      }
  }
  EXPECT_GT(overflowed, 0);  // the overflow's message came through too
  // The workers exist: the problem with the most blocks ran on one thread
  // per block, up to T.
  EXPECT_GE(process_threads(), std::min(GetParam(), most_blocks));
}

// A worker that cannot start (the system is out of threads) means a fit on
// fewer threads with the same bits. In a child forked for the purpose (a
// fresh pool): six threads set, the third worker failing, the path under
// both rules and X_main_block_packed run on three threads (the caller and
// two workers); once it can start, on six. (The pool's size is asked of
// the library: a sanitizer's runtime may run threads of its own.)
TEST(PathThreadStart, AWorkerThatFailsToStartLeavesEveryBit) {
  PathProblem pr;
  for (std::uint64_t seed = 1;; ++seed) {  // one with 7 blocks with rows or more, no overflow
    pr = path_problem(seed);
    int with_rows = 0;
    for (int nk : pr.n_vec) with_rows += nk > 0;
    if (seed % 5 != 0 && with_rows >= 7) break;
  }
  auto fit = [&pr] {
    std::vector<double> packed(pr.p, -7.0);
    X_main_block_packed(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK,
                        &pr.lambda.back(), pr.w.data(), packed.data());
    std::vector<PathOutcome> out = {run_path(pr, 1, 1, 1), run_path(pr, 0, 1, 0),
                                    run_path(pr, 1, 0, 0)};
    out[0].beta.insert(out[0].beta.end(), packed.begin(), packed.end());
    return out;
  };
  auto same = [](const std::vector<PathOutcome>& a, const std::vector<PathOutcome>& b) {
    bool all = a.size() == b.size();
    for (size_t v = 0; all && v < a.size(); ++v)
      all = same_bits(a[v].state, b[v].state) && same_bits(a[v].beta, b[v].beta) &&
            same_bits(a[v].a0, b[v].a0) && same_bits(a[v].gap, b[v].gap) &&
            same_bits(a[v].sweeps, b[v].sweeps) && a[v].err == b[v].err;
    return all;
  };
  const int one = 1;
  blocklasso_set_threads(&one);
  const std::vector<PathOutcome> want = fit();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a lost range would leave the fit waiting
    int code = 0;
    const int six = 6;
    blocklasso_set_threads(&six);
    blocklasso_test_fail_worker(2);
    if (!same(fit(), want)) code |= 1;
    if (blocklasso_test_pool_size() != 2) code |= 2;
    blocklasso_test_fail_worker(-1);
    if (!same(fit(), want)) code |= 4;
    if (blocklasso_test_pool_size() != 5) code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: bits on 3 threads, 2: not 2 workers, "
                                       "4: bits on 6 threads, 8: not 5 workers";
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// A lone block (the only one with rows, so the blocks give no work to
// share) shares its passes over the rows among the threads: its column
// scales and moments by columns, its Gram matrix by entries. Every output
// of the request (the path it makes, coefficients, intercepts, gaps,
// sweeps, deviances, state) is the single-thread bits on 2, 3 and 7
// threads: a tall block in Gram form (q + 1 = 38 columns of Gx in five
// panels of rows, 5000 rows in three batches), a taller one whose runs of
// 2048 rows the threads take (14 runs), the same among empty blocks,
// and a wide block fitted from its residual, in every mode and under both
// rules. In a forked child (a fresh pool), the tall block's fit starts the
// workers: its passes ran on them.
struct LoneProblem {
  const char* what;
  std::vector<int> n_vec;
  int q;
};

struct LoneOutcome {
  std::vector<double> lambda, state, beta, a0, gap, dev, null_dev;
  std::vector<int> sweeps;
  std::string err;
  bool same(const LoneOutcome& o) const {
    return same_bits(lambda, o.lambda) && same_bits(state, o.state) && same_bits(beta, o.beta) &&
           same_bits(a0, o.a0) && same_bits(gap, o.gap) && same_bits(dev, o.dev) &&
           same_bits(null_dev, o.null_dev) && same_bits(sweeps, o.sweeps) && err == o.err;
  }
};

LoneOutcome run_lone(const LoneProblem& lp, int rule, int intercept, int standardize) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> nd(0.0, 1.0);
  int n = 0;
  for (int nk : lp.n_vec) n += nk;
  const int bigK = static_cast<int>(lp.n_vec.size()), p = bigK * lp.q, L = 8;
  std::vector<double> X(static_cast<size_t>(n) * lp.q), y(n), w(p, 1.0);
  for (double& v : X) v = 1.5 + nd(rng);
  for (int i = 0; i < n; ++i) y[i] = 0.5 * nd(rng) + 2.0 * X[i] - X[static_cast<size_t>(3) * n + i];
  w[1] = 0.0;  // an unpenalised column: the dual point's correction
  LoneOutcome o;
  o.lambda.assign(L, -7.0);
  o.state.assign(p, 0.0);
  o.beta.assign(static_cast<size_t>(p) * L, -7.0);
  o.a0.assign(static_cast<size_t>(bigK) * L, -7.0);
  o.gap = o.dev = o.a0;
  o.null_dev.assign(bigK, -7.0);
  o.sweeps.assign(o.a0.size(), -7);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = intercept;
  req.opt.standardize = standardize;
  req.opt.rule = rule;
  req.opt.lambda_min_ratio = 1e-3;
  req.y = y.data();
  req.X = X.data();
  req.n_vec = lp.n_vec.data();
  req.n = n;
  req.p = p;
  req.bigK = bigK;
  req.pen_wei = w.data();
  req.L = L;
  req.lambda_out = o.lambda.data();
  req.state = o.state.data();
  req.beta = o.beta.data();
  req.a0 = o.a0.data();
  req.gap = o.gap.data();
  req.sweeps = o.sweeps.data();
  req.dev = o.dev.data();
  req.null_dev = o.null_dev.data();
  testing::internal::CaptureStderr();
  blocklasso_path(&req);
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

const LoneProblem kLone[] = {
    {"tall block, Gram form", {5000}, 37},
    {"taller block, its runs of rows on the threads", {28572}, 37},
    {"tall block among empty blocks", {0, 700, 0}, 37},
    {"wide block, residual form", {60, 0}, 90},
};

TEST(LoneBlockThreads, EveryOutputIsTheSingleThreadBits) {
  for (const LoneProblem& lp : kLone)
    for (int rule = 0; rule <= 1; ++rule)
      for (int flags = 0; flags < 4; ++flags) {
        SCOPED_TRACE(std::string(lp.what) + ", rule " + std::to_string(rule) + ", flags " +
                     std::to_string(flags));
        const int one = 1;
        blocklasso_set_threads(&one);
        const LoneOutcome want = run_lone(lp, rule, flags & 1, flags >> 1);
        EXPECT_EQ(want.err, "");
        for (int T : {2, 3, 7}) {
          blocklasso_set_threads(&T);
          EXPECT_TRUE(run_lone(lp, rule, flags & 1, flags >> 1).same(want)) << T << " threads";
        }
      }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// Wider tall blocks, whose batches of rows hold 1024 rows: 14 runs that
// take the threads in rounds (the slots of a round's partial sums fill the
// batch buffers: one round on 2 threads, two on 7), and 3 runs whose
// panels of entries add two batches into each run's partial sums before
// they fold them. The single-thread bits on 2 and 7 threads.
TEST(LoneBlockThreads, WideTallBlocksAreTheSingleThreadBits) {
  const LoneProblem cases[] = {{"runs in rounds", {28000}, 200},
                               {"two batches a run", {5000}, 200}};
  for (const LoneProblem& lp : cases) {
    SCOPED_TRACE(lp.what);
    const int one = 1;
    blocklasso_set_threads(&one);
    const LoneOutcome want = run_lone(lp, 1, 1, 1);
    EXPECT_EQ(want.err, "");
    for (int T : {2, 7}) {
      blocklasso_set_threads(&T);
      EXPECT_TRUE(run_lone(lp, 1, 1, 1).same(want)) << T << " threads";
    }
  }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

TEST(LoneBlockThreads, ItsPassesRunOnTheWorkers) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    const int four = 4;
    blocklasso_set_threads(&four);
    run_lone(kLone[0], 1, 1, 1);
    _exit(blocklasso_test_pool_size() == 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lone block's fit did not start 3 workers";
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, PathThreads, testing::Values(2, 3, 4, 7, 24),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

// The check that every design entry is finite, its entries cut among the
// threads (even within a block): a non-finite value at any entry, packed
// or in the blocks one by one, refuses the request with the one message.
TEST(PathRequestThreads, EveryEntryIsCheckedWhateverThreadReadsIt) {
  const std::vector<int> n_vec = {3, 0, 50, 7};
  const int q = 3, bigK = 4, n = 60, p = q * bigK;
  std::vector<double> X(static_cast<size_t>(n) * q), y(n, 1.0), w(p, 1.0), lambda = {0.5};
  for (size_t v = 0; v < X.size(); ++v) X[v] = std::sin(1.0 + v);
  const std::string refused = "a design entry inside a diagonal block is not finite";
  for (int T : {1, 2, 3, 7}) {
    blocklasso_set_threads(&T);
    for (int blocks = 0; blocks <= 1; ++blocks)
      for (size_t at = 0; at < X.size(); ++at)
        for (double bad : {NAN, INFINITY}) {
          std::vector<double> Xb = X;
          Xb[at] = bad;
          const double* own[4];
          for (int k = 0, first = 0; k < bigK; first += n_vec[k], ++k)
            own[k] = n_vec[k] > 0 ? Xb.data() + static_cast<size_t>(first) * q : nullptr;
          std::vector<double> state(p, 0.0), beta(p, -7.0), a0(bigK, -7.0), gap(bigK), dev(bigK);
          std::vector<int> sweeps(bigK);
          blocklasso_path_request req{};
          blocklasso_path_options_init(&req.opt);
          req.y = y.data();
          req.X = blocks ? nullptr : Xb.data();
          req.X_blocks = blocks ? own : nullptr;
          req.n_vec = n_vec.data();
          req.n = n;
          req.p = p;
          req.bigK = bigK;
          req.pen_wei = w.data();
          req.L = 1;
          req.lambda = lambda.data();
          req.state = state.data();
          req.beta = beta.data();
          req.a0 = a0.data();
          req.gap = gap.data();
          req.sweeps = sweeps.data();
          testing::internal::CaptureStderr();
          blocklasso_path(&req);
          const std::string err = testing::internal::GetCapturedStderr();
          EXPECT_NE(err.find(refused), std::string::npos)
              << T << " threads, blocks " << blocks << ", entry " << at << ": " << err;
        }
  }
  // A design the caller has found finite (X_checked) is not read to check
  // it: the same fit, bit for bit, packed or block by block.
  for (int blocks = 0; blocks <= 1; ++blocks) {
    std::vector<double> beta[2], a0[2];
    for (int checked = 0; checked <= 1; ++checked) {
      const double* own[4];
      for (int k = 0, first = 0; k < bigK; first += n_vec[k], ++k)
        own[k] = n_vec[k] > 0 ? X.data() + static_cast<size_t>(first) * q : nullptr;
      std::vector<double> state(p, 0.0), gap(bigK);
      std::vector<int> sweeps(bigK);
      beta[checked].assign(p, -7.0);
      a0[checked].assign(bigK, -7.0);
      blocklasso_path_request req{};
      blocklasso_path_options_init(&req.opt);
      req.y = y.data();
      req.X = blocks ? nullptr : X.data();
      req.X_blocks = blocks ? own : nullptr;
      req.X_checked = checked;
      req.n_vec = n_vec.data();
      req.n = n;
      req.p = p;
      req.bigK = bigK;
      req.pen_wei = w.data();
      req.L = 1;
      req.lambda = lambda.data();
      req.state = state.data();
      req.beta = beta[checked].data();
      req.a0 = a0[checked].data();
      req.gap = gap.data();
      req.sweeps = sweeps.data();
      testing::internal::CaptureStderr();
      blocklasso_path(&req);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_TRUE(same_bits(beta[0], beta[1]) && same_bits(a0[0], a0[1])) << "blocks " << blocks;
    EXPECT_NE(beta[0][6], -7.0);
  }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// The request's threads output on this build (even the smallest fit shared
// among threads): the policy's count and reason where the fit takes them,
// one per block with rows where the blocks are fewer, one per lambda value
// where the classic rule shares those and they are fewer.
TEST(PathRequestThreads, SaysHowManyAndWhy) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto problem = [&](std::vector<int> rows, int q = 2) {
    PathProblem pr;
    pr.n_vec = rows;
    pr.bigK = static_cast<int>(rows.size());
    pr.p = q * pr.bigK;
    for (int nk : rows) pr.n += nk;
    for (int i = 0; i < pr.n; ++i) pr.y.push_back(u(rng));
    for (int v = 0; v < q * pr.n; ++v) pr.X.push_back(u(rng));
    pr.w.assign(pr.p, 1.0);
    return pr;
  };
  const PathProblem eight = problem(std::vector<int>(8, 5));
  const PathProblem three = problem({5, 0, 5, 0, 5});
  const PathProblem one = problem({0, 9});
  // A lone block of 12 and of 20 columns: its passes over the rows shared
  // among one thread per four columns, the policy's count at most.
  const PathProblem lone12 = problem({40, 0}, 12);
  const PathProblem lone20 = problem({0, 60}, 20);
  const struct {
    const char* what;
    const PathProblem* pr;
    int rule, L, threads, reason;
  } cases[] = {
      {"eight blocks", &eight, 1, 3, 4, BLOCKLASSO_THREADS_SET},
      {"three blocks with rows", &three, 1, 3, 3, BLOCKLASSO_THREADS_FEW_BLOCKS},
      {"three blocks with rows, L = 0", &three, 1, 0, 3, BLOCKLASSO_THREADS_FEW_BLOCKS},
      {"one block with rows", &one, 1, 3, 1, BLOCKLASSO_THREADS_FEW_BLOCKS},
      {"a lone block of 12 columns", &lone12, 1, 3, 3, BLOCKLASSO_THREADS_FEW_COLUMNS},
      {"a lone block of 20 columns", &lone20, 1, 3, 4, BLOCKLASSO_THREADS_SET},
      {"classic, eight blocks", &eight, 0, 3, 4, BLOCKLASSO_THREADS_SET},
      {"classic, one block, six lambdas", &one, 0, 6, 4, BLOCKLASSO_THREADS_SET},
      {"classic, one block, three lambdas", &one, 0, 3, 3, BLOCKLASSO_THREADS_FEW_LAMBDAS},
      {"classic, one block, L = 0", &one, 0, 0, 1, BLOCKLASSO_THREADS_FEW_BLOCKS},
  };
  const int T = 4;
  blocklasso_set_threads(&T);
  int n = 0, why = 0, cpus = 0;
  blocklasso_get_threads(&n, &why, &cpus);
  if (n != T) GTEST_SKIP() << "the environment caps the thread count at " << n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PathProblem& pr = *c.pr;
    std::vector<double> lambda;
    for (int l = 0; l < c.L; ++l) lambda.push_back(0.5 / (l + 1));
    std::vector<double> state(pr.p, 0.0), beta(pr.p * c.L + 1), a0(pr.bigK * c.L + 1);
    std::vector<double> gap(a0.size());
    std::vector<int> sweeps(a0.size()), form(pr.bigK), threads{-7, -7};
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.opt.rule = c.rule;
    req.y = pr.y.data();
    req.X = pr.X.data();
    req.n_vec = pr.n_vec.data();
    req.n = pr.n;
    req.p = pr.p;
    req.bigK = pr.bigK;
    req.pen_wei = pr.w.data();
    req.L = c.L;
    req.lambda = c.L > 0 ? lambda.data() : nullptr;
    req.state = state.data();
    req.beta = beta.data();
    req.a0 = a0.data();
    req.gap = gap.data();
    req.sweeps = sweeps.data();
    req.form = form.data();
    req.threads = threads.data();
    testing::internal::CaptureStderr();
    blocklasso_path(&req);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(threads[0], c.threads);
    EXPECT_EQ(threads[1], c.reason);
  }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

}  // namespace
