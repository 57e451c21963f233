// The thread-count policy, read from the environment and the affinity mask
// of fresh processes; the worker pool under repeated and concurrent use;
// the pool after fork.
//
// Policy cases run in a fresh process each (this executable started again
// through exec, with the environment and the affinity mask of the case), so
// that no state of this process (the count set, whether the library was
// used before a fork) reaches them. The probe is the test
// ThreadPolicy.Probe, which does its work only when BLOCKLASSO_TEST_PROBE
// names what to do. Each case runs twice: on this executable's own copy of
// the policy with a fake affinity mask of the case's CPUs (test_fake_cpus)
// and one real CPU, on every machine; and through the library's entries
// with a real mask of that many CPUs, where the machine has them.
//
// Faults these tests are meant to catch, each seen to fail here (on one
// real CPU too): all the CPUs instead of half; a forked child not marked
// as one; the limit of 64 applied without its reason, or at 64 itself; a
// negative count kept as set, so that OMP_NUM_THREADS no longer caps the
// default; the ranges past the workers that started not run at all.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blocklasso.h"
#include "child_process.h"
#include "process_threads.h"
#include "threads/threads.h"

namespace {

// The probe asks this executable's copy of the policy (with a fake mask)
// instead of the library when BLOCKLASSO_TEST_FAKE_CPUS is set.
bool g_own_copy = false;

// "n reason cpus" as the library's getter writes them.
std::string policy_line() {
  int n = -1, reason = -1, cpus = -1;
  if (g_own_copy) {
    const blthreads::Policy p = blthreads::current_policy();
    n = p.threads;
    reason = p.reason;
    cpus = p.cpus;
  } else {
    blocklasso_get_threads(&n, &reason, &cpus);
  }
  return std::to_string(n) + " " + std::to_string(reason) + " " + std::to_string(cpus);
}

void set_count(int n) {
  if (g_own_copy)
    blthreads::set_threads(n);
  else
    blocklasso_set_threads(&n);
}

// The probe: what it prints depends on BLOCKLASSO_TEST_PROBE.
//   "policy"       the policy line
//   "set:N"        blocklasso_set_threads(N), then the policy line
//   "set:N,set:0"  both in turn, then the line
//   "fork-used"    the policy line, then a fork; the child's policy line,
//                  then the child's after it sets 3
//   "fork-unused"  a fork without any use before; the child's line
TEST(ThreadPolicy, Probe) {
  const char* what = std::getenv("BLOCKLASSO_TEST_PROBE");
  if (what == nullptr) GTEST_SKIP() << "runs only as a probe";
  if (const char* fake = std::getenv("BLOCKLASSO_TEST_FAKE_CPUS")) {
    g_own_copy = true;
    blthreads::test_fake_cpus(std::atoi(fake));
  }
  std::string w = what;
  std::string out;
  if (w == "fork-used" || w == "fork-unused") {
    if (w == "fork-used") out += policy_line() + "\n";
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::string child = policy_line() + "\n";
      set_count(3);
      child += policy_line() + "\n";
      std::fputs(child.c_str(), stdout);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("%s", out.c_str());
    return;
  }
  size_t at = 0;
  while (w.compare(at, 4, "set:") == 0) {
    const size_t end = w.find(',', at);
    set_count(std::atoi(w.substr(at + 4, end - at - 4).c_str()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::printf("PROBE %s\n", policy_line().c_str());
}

struct ProbeCase {
  const char* what;
  std::vector<std::string> env;  // NAME=VALUE
  int cpus;                      // CPUs in the affinity mask
  const char* probe;
  std::string want;  // "n reason" (the cpus are checked apart)
};

// Starts this executable again with only the probe test, the case's
// environment (BLOCKLASSO_*, OMP_* and _R_CHECK_LIMIT_CORES_ from this
// process are dropped first) and the first `cpus` CPUs of this process's
// mask (fake: one real CPU and a fake mask of `cpus`, read by this
// executable's copy of the policy); returns what it printed.
std::string run_probe(const ProbeCase& c, bool fake) {
  const ChildOutcome o = run_in_child([&] {
    cpu_set_t mine, set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) _exit(3);
    const int real = fake ? 1 : c.cpus;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < real; ++cpu)
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    if (taken < real || sched_setaffinity(0, sizeof set, &set) != 0) _exit(4);
    for (const char* name : {"BLOCKLASSO_NUM_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT",
                             "_R_CHECK_LIMIT_CORES_", "BLOCKLASSO_TEST_FAKE_CPUS"})
      unsetenv(name);
    if (fake) setenv("BLOCKLASSO_TEST_FAKE_CPUS", std::to_string(c.cpus).c_str(), 1);
    for (const std::string& kv : c.env) {
      const size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    setenv("BLOCKLASSO_TEST_PROBE", c.probe, 1);
    execl("/proc/self/exe", "test_threads", "--gtest_filter=ThreadPolicy.Probe",
          static_cast<char*>(nullptr));
    _exit(5);
  });
  EXPECT_TRUE(o.exited && o.status == 0) << o.status << "\n" << o.err;
  return o.out;
}

std::string probe_lines(const std::string& out) {
  // The probe's own lines: "PROBE n reason cpus", or the fork probe's bare
  // "n reason cpus" lines, without gtest's.
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.rfind("PROBE ", 0) == 0) line = line.substr(6);
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      // Drop the cpus field: "n reason".
      line = line.substr(0, line.rfind(' '));
      kept += line + "\n";
    }
    at = end + 1;
  }
  return kept;
}

int cpus_here() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Both ways of a case: the fake mask always, the real one where this
// machine has the CPUs; with `cpus`, the single policy line must also
// report the CPUs of the mask, fake or real. Returns how many ran on a
// real mask.
int expect_probe(const ProbeCase& c, const std::string& want, bool cpus = false) {
  int real = 0;
  for (bool fake : {true, false}) {
    if (!fake && cpus_here() < c.cpus) continue;
    SCOPED_TRACE(fake ? "fake mask" : "real mask");
    real += !fake;
    const std::string out = run_probe(c, fake);
    EXPECT_EQ(probe_lines(out), want) << out;
    if (cpus) {
      EXPECT_NE(out.find("PROBE " + want.substr(0, want.size() - 1) + " " +
                         std::to_string(c.cpus) + "\n"),
                std::string::npos)
          << out;
    }
  }
  return real;
}

TEST(ThreadPolicy, FollowsTheEnvironmentTheAffinityMaskAndTheSetting) {
  const std::string half = std::to_string(BLOCKLASSO_THREADS_HALF_OF_CPUS);
  const std::string env = std::to_string(BLOCKLASSO_THREADS_ENVIRONMENT);
  const std::string set = std::to_string(BLOCKLASSO_THREADS_SET);
  const std::string omp = std::to_string(BLOCKLASSO_THREADS_OMP_NUM_THREADS);
  const std::string limit = std::to_string(BLOCKLASSO_THREADS_OMP_LIMIT);
  const std::string check = std::to_string(BLOCKLASSO_THREADS_CHECK_LIMIT);
  const std::string lib = std::to_string(BLOCKLASSO_THREADS_LIBRARY_LIMIT);
  const ProbeCase cases[] = {
      {"default: half of 6 CPUs", {}, 6, "policy", "3 " + half},
      {"half of 5 CPUs rounds down", {}, 5, "policy", "2 " + half},
      {"one CPU gives one thread", {}, 1, "policy", "1 " + half},
      {"the variable", {"BLOCKLASSO_NUM_THREADS=5"}, 6, "policy", "5 " + env},
      {"the variable past the CPUs", {"BLOCKLASSO_NUM_THREADS=12"}, 2, "policy", "12 " + env},
      {"the variable not a number", {"BLOCKLASSO_NUM_THREADS=four"}, 6, "policy", "3 " + half},
      {"the variable 0", {"BLOCKLASSO_NUM_THREADS=0"}, 6, "policy", "3 " + half},
      {"the variable negative", {"BLOCKLASSO_NUM_THREADS=-2"}, 6, "policy", "3 " + half},
      {"the variable with a tail", {"BLOCKLASSO_NUM_THREADS=4x"}, 6, "policy", "3 " + half},
      {"the variable past the library's limit",
       {"BLOCKLASSO_NUM_THREADS=1000"},
       6,
       "policy",
       "64 " + lib},
      {"OMP_NUM_THREADS caps", {"OMP_NUM_THREADS=2"}, 6, "policy", "2 " + omp},
      {"OMP_NUM_THREADS above the default", {"OMP_NUM_THREADS=8"}, 6, "policy", "3 " + half},
      {"OMP_NUM_THREADS caps the variable",
       {"BLOCKLASSO_NUM_THREADS=5", "OMP_NUM_THREADS=4"},
       6,
       "policy",
       "4 " + omp},
      {"OMP_THREAD_LIMIT caps the variable",
       {"BLOCKLASSO_NUM_THREADS=8", "OMP_THREAD_LIMIT=4"},
       6,
       "policy",
       "4 " + limit},
      {"the tighter of the two OpenMP caps",
       {"OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=1"},
       6,
       "policy",
       "1 " + limit},
      {"R CMD check limits to 2",
       {"_R_CHECK_LIMIT_CORES_=TRUE", "BLOCKLASSO_NUM_THREADS=8"},
       6,
       "policy",
       "2 " + check},
      {"R CMD check's limit on a default of 3",
       {"_R_CHECK_LIMIT_CORES_=warn"},
       6,
       "policy",
       "2 " + check},
      {"R CMD check's limit set to false",
       {"_R_CHECK_LIMIT_CORES_=FALSE"},
       6,
       "policy",
       "3 " + half},
      {"R CMD check's limit empty", {"_R_CHECK_LIMIT_CORES_="}, 6, "policy", "3 " + half},
      {"R CMD check's limit above a count of 1",
       {"_R_CHECK_LIMIT_CORES_=TRUE"},
       2,
       "policy",
       "1 " + half},
      {"a count set", {"BLOCKLASSO_NUM_THREADS=5"}, 6, "set:7", "7 " + set},
      {"a count set past OMP_NUM_THREADS", {"OMP_NUM_THREADS=2"}, 6, "set:7", "7 " + set},
      {"a count set, capped by OMP_THREAD_LIMIT", {"OMP_THREAD_LIMIT=3"}, 6, "set:7", "3 " + limit},
      {"a count set, under R CMD check", {"_R_CHECK_LIMIT_CORES_=true"}, 6, "set:7", "2 " + check},
      {"a count set past the library's limit", {}, 6, "set:500", "64 " + lib},
      {"set, then back to the default", {"BLOCKLASSO_NUM_THREADS=5"}, 6, "set:7,set:0", "5 " + env},
      {"set to a negative count: the default", {}, 6, "set:7,set:-1", "3 " + half},
      // (Past this machine's CPUs, on the fake mask only.)
      {"half of 16 CPUs", {}, 16, "policy", "8 " + half},
      {"half of 17 CPUs rounds down", {}, 17, "policy", "8 " + half},
      {"half of 128 CPUs is the library's limit", {}, 128, "policy", "64 " + half},
      {"half of 130 CPUs is past it", {}, 130, "policy", "64 " + lib},
      {"the variable at the library's limit", {"BLOCKLASSO_NUM_THREADS=64"}, 6, "policy",
       "64 " + env},
      {"the variable one past it", {"BLOCKLASSO_NUM_THREADS=65"}, 6, "policy", "64 " + lib},
      {"OMP_NUM_THREADS caps, still past the library's limit",
       {"BLOCKLASSO_NUM_THREADS=1000", "OMP_NUM_THREADS=100"},
       6,
       "policy",
       "64 " + lib},
      {"OMP_THREAD_LIMIT past the library's limit",
       {"OMP_THREAD_LIMIT=80"},
       200,
       "policy",
       "64 " + lib},
      {"R CMD check on 130 CPUs", {"_R_CHECK_LIMIT_CORES_=TRUE"}, 130, "policy", "2 " + check},
      {"OMP_NUM_THREADS on 16 CPUs", {"OMP_NUM_THREADS=5"}, 16, "policy", "5 " + omp},
      {"OMP_NUM_THREADS negative: ignored", {"OMP_NUM_THREADS=-4"}, 16, "policy", "8 " + half},
      {"a negative count set under OMP_NUM_THREADS: the default, capped",
       {"OMP_NUM_THREADS=2"},
       16,
       "set:-3",
       "2 " + omp},
      {"set, then a negative count, under OMP_NUM_THREADS",
       {"OMP_NUM_THREADS=2"},
       16,
       "set:7,set:-1",
       "2 " + omp},
      {"a count set past OMP_NUM_THREADS on 16 CPUs", {"OMP_NUM_THREADS=2"}, 16, "set:11",
       "11 " + set},
  };
  int real = 0;
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.what);
    real += expect_probe(c, c.want + "\n", true);
  }
  if (cpus_here() >= 6) {
    EXPECT_GT(real, 20);  // the library's own entries, on real masks
  }
}

TEST(ThreadPolicy, AForkedChildRunsOnOneThreadUntilItSetsACount) {
  const std::string half = std::to_string(BLOCKLASSO_THREADS_HALF_OF_CPUS);
  const std::string set = std::to_string(BLOCKLASSO_THREADS_SET);
  const std::string forked = std::to_string(BLOCKLASSO_THREADS_FORKED_CHILD);
  const std::string env = std::to_string(BLOCKLASSO_THREADS_ENVIRONMENT);
  // The parent used the library: its child gets 1, then what it sets. The
  // child's lines come first (the parent prints after waiting for it).
  expect_probe({"used", {"BLOCKLASSO_NUM_THREADS=5"}, 6, "fork-used", ""},
               "1 " + forked + "\n3 " + set + "\n5 " + env + "\n");
  // Whatever the mask and the environment say.
  expect_probe({"used, 16 CPUs", {}, 16, "fork-used", ""},
               "1 " + forked + "\n3 " + set + "\n8 " + half + "\n");
  // A process that never used the library forks an ordinary child.
  expect_probe({"unused", {}, 6, "fork-unused", ""}, "3 " + half + "\n3 " + set + "\n");
}

// ---------------------------------------------------------------------------
// Threaded fits and fork, as parallel::mclapply forks R

// 16 blocks of 2000 rows and 4 coefficients, packed: large enough for the
// library to share it among threads.
struct BigProblem {
  int n = 16 * 2000, p = 16 * 4, bigK = 16;
  std::vector<double> y, X, w;
  std::vector<int> n_vec = std::vector<int>(16, 2000);
  double lambda = 5.0;
  BigProblem() {
    std::mt19937_64 rng(99);
    std::normal_distribution<double> g;
    for (int v = 0; v < n * 4; ++v) X.push_back(g(rng));
    for (int i = 0; i < n; ++i) y.push_back(X[i % 2000 + (i / 2000) * 8000] + g(rng));
    for (int j = 0; j < p; ++j) w.push_back(1.0 + (j % 3));
  }
};

// Both entries that share blocks among threads, their outputs one after
// another.
std::vector<double> fit_big(const BigProblem& pr) {
  std::vector<double> out(pr.p);
  X_main_block_packed(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK,
                      &pr.lambda, pr.w.data(), out.data());
  const int L = 3, intercept = 1, standardize = 1, rule = 1, maxit = 1000;
  const double lambdas[L] = {50.0, 20.0, 5.0}, thresh = 1e-7, lambda_prev = 0;
  std::vector<double> state(pr.p, 0.0), beta(pr.p * L), a0(pr.bigK * L), gap(pr.bigK * L);
  std::vector<int> sweeps(pr.bigK * L);
  X_path_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK, pr.w.data(), &L,
               lambdas, &intercept, &standardize, &rule, &thresh, &maxit, state.data(),
               &lambda_prev, beta.data(), a0.data(), gap.data(), sweeps.data());
  out.insert(out.end(), beta.begin(), beta.end());
  out.insert(out.end(), gap.begin(), gap.end());
  for (int s : sweeps) out.push_back(s);
  return out;
}

int library_threads_now() {
  int n = 0, reason = 0, cpus = 0;
  blocklasso_get_threads(&n, &reason, &cpus);
  return n;
}

TEST(ThreadedFits, ForkedChildrenFitOnOneThreadThenOnTheirOwnWorkers) {
  const BigProblem pr;
  const int four = 4, one = 1;
  blocklasso_set_threads(&one);
  const std::vector<double> want = fit_big(pr);
  blocklasso_set_threads(&four);
  ASSERT_EQ(fit_big(pr), want);  // the workers exist now
  const int tasks_before = process_threads();
  ASSERT_GE(tasks_before, 4);
  // Four children at once, forked while the parent's workers are parked:
  // each fits on one thread, then sets 3 threads and fits again on workers
  // of its own. A child that hangs ends in SIGALRM.
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      int code = 0;
      if (library_threads_now() != 1) code |= 1;
      if (fit_big(pr) != want) code |= 2;
      if (process_threads() != 1) code |= 4;  // the fit started no thread
      const int three = 3;
      blocklasso_set_threads(&three);
      if (fit_big(pr) != want) code |= 8;
      if (process_threads() < 3) code |= 16;
      _exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not 1 thread, 2: bits, 4: threads started, "
                                         "8: bits on 3 threads, 16: no workers";
  }
  // The parent's pool is untouched.
  EXPECT_EQ(fit_big(pr), want);
  EXPECT_EQ(process_threads(), tasks_before);
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// ---------------------------------------------------------------------------
// The pool (the library's source, compiled into this test)

struct Tally {
  std::atomic<int> calls[blthreads::kMaxThreads + 1];
  long value[blthreads::kMaxThreads + 1];
  int round;
};

void count_range(void* ctx, int r) {
  Tally* t = static_cast<Tally*>(ctx);
  t->calls[r].fetch_add(1, std::memory_order_relaxed);
  // Some work, different per range, so ranges end at different times.
  long v = 0;
  for (int i = 0; i < 200 * (r + 1); ++i) v += (i ^ t->round) & 7;
  t->value[r] = v + r;
}

long expected_value(int r, int round) {
  long v = 0;
  for (int i = 0; i < 200 * (r + 1); ++i) v += (i ^ round) & 7;
  return v + r;
}

// Runs `rounds` jobs of 1 ... max_ranges ranges in turn; counts the ranges
// not run exactly once or with a wrong value.
long run_rounds(int rounds, int max_ranges, int* most_threads) {
  static thread_local Tally t;
  long wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    const int ranges = 1 + round % max_ranges;
    for (int r = 0; r <= blthreads::kMaxThreads; ++r) t.calls[r].store(0);
    t.round = round;
    const int used = blthreads::run_ranges(ranges, count_range, &t);
    if (most_threads && used > *most_threads) *most_threads = used;
    for (int r = 0; r <= blthreads::kMaxThreads; ++r) {
      const int want_calls = r < ranges ? 1 : 0;
      if (t.calls[r].load() != want_calls) ++wrong;
      if (r < ranges && t.value[r] != expected_value(r, round)) ++wrong;
    }
  }
  return wrong;
}

TEST(ThreadPool, RunsEveryRangeOnceRoundAfterRound) {
  int most = 0;
  EXPECT_EQ(run_rounds(5000, 9, &most), 0);
  EXPECT_EQ(most, 9);
  EXPECT_GE(blthreads::pool_size(), 8);
  // Past the library's limit: the extra ranges run on the calling thread.
  EXPECT_EQ(run_rounds(3, blthreads::kMaxThreads + 1, nullptr), 0);
}

TEST(ThreadPool, CallersAtOnceAndCallsFromInsideARangeEachRunEveryRange) {
  // Four callers share the pool: one holds it, the others run their ranges
  // on their own thread meanwhile.
  std::vector<long> wrong(4, -1);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] { wrong[c] = run_rounds(5000, 6, nullptr); });
  for (std::thread& th : callers) th.join();
  for (long w : wrong) EXPECT_EQ(w, 0);

  // A range that asks for ranges of its own gets them, in turn.
  struct Nest {
    std::atomic<int> inner{0};
  } nest;
  blthreads::run_ranges(
      4,
      [](void* ctx, int) {
        blthreads::run_ranges(
            3, [](void* c, int) { static_cast<Nest*>(c)->inner.fetch_add(1); }, ctx);
      },
      &nest);
  EXPECT_EQ(nest.inner.load(), 12);
}

TEST(ThreadPool, AForkedChildGetsAFreshPoolAndOneThread) {
  int most = 0;
  ASSERT_EQ(run_rounds(100, 4, &most), 0);
  ASSERT_GE(blthreads::pool_size(), 3);
  const ChildOutcome o = run_in_child([] {
    alarm(30);
    std::printf("workers=%d threads=%d\n", blthreads::pool_size(),
                blthreads::threads_for_work(std::int64_t{1} << 30, 64));
    // Work handed out in the child still runs (on workers of its own).
    std::printf("wrong=%ld\n", run_rounds(1000, 4, nullptr));
  });
  ASSERT_TRUE(o.exited) << "signal " << o.status;
  EXPECT_EQ(o.out, "workers=0 threads=1\nwrong=0\n");
  // The parent's pool is as it was.
  EXPECT_EQ(run_rounds(1000, 4, nullptr), 0);
}

// A worker that cannot start (the system is out of threads) means fewer
// threads, never a range lost or run twice: the ranges past the workers
// that started run on the calling thread after its own. In a fresh child:
// the first worker failing, every job runs on the caller; the third
// failing, jobs of up to 6 ranges run on 3 threads; then none failing, on 6.
// (How long the threads spin before they sleep, and the shortcut for a job
// that no worker takes, change only how long a job takes: nothing to test.)
TEST(ThreadPool, AWorkerThatFailsToStartMeansFewerThreadsAndEveryRangeOnce) {
  const ChildOutcome o = run_in_child([] {
    alarm(30);
    for (int fail : {0, 2, -1}) {
      blthreads::test_fail_worker(fail);
      int most = 0;
      const long wrong = run_rounds(600, 6, &most);
      std::printf("fail=%d wrong=%ld threads=%d pool=%d\n", fail, wrong, most,
                  blthreads::pool_size());
    }
  });
  ASSERT_TRUE(o.exited) << "signal " << o.status;
  EXPECT_EQ(o.out,
            "fail=0 wrong=0 threads=1 pool=0\n"
            "fail=2 wrong=0 threads=3 pool=2\n"
            "fail=-1 wrong=0 threads=6 pool=5\n");
}

TEST(ThreadPool, RangesAreContiguousBalancedAndEachHasWork) {
  const struct {
    const char* what;
    std::vector<int> weight;
    int ranges;
    std::vector<int> want;  // the bounds
  } cases[] = {
      {"equal weights", {5, 5, 5, 5, 5, 5, 5, 5}, 4, {0, 2, 4, 6, 8}},
      {"one range", {3, 0, 4}, 1, {0, 3}},
      {"one heavy item", {100, 1, 1, 1}, 2, {0, 1, 4}},
      {"heavy last item", {1, 1, 1, 100}, 2, {0, 3, 4}},
      {"as many ranges as items with weight", {0, 2, 0, 3, 4, 0}, 3, {0, 2, 4, 6}},
      {"empty items at the ends", {0, 0, 7, 7, 0, 0}, 2, {0, 3, 6}},
      {"every item needed", {9, 1, 1}, 3, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> bound(c.ranges + 1, -1);
    blthreads::cut_ranges(c.weight.data(), static_cast<int>(c.weight.size()), c.ranges,
                          bound.data());
    EXPECT_EQ(bound, c.want);
  }
  // Random weights: contiguous, covering, each range with work, and no range
  // past its share by more than its heaviest item.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    const int count = 1 + static_cast<int>(rng() % 50);
    std::vector<int> weight(count);
    int with_weight = 0;
    long total = 0;
    for (int& w : weight) {
      w = rng() % 3 == 0 ? 0 : static_cast<int>(rng() % 1000);
      with_weight += w > 0;
      total += w;
    }
    if (with_weight == 0) continue;
    const int ranges = 1 + static_cast<int>(rng() % with_weight);
    std::vector<int> bound(ranges + 1);
    blthreads::cut_ranges(weight.data(), count, ranges, bound.data());
    ASSERT_EQ(bound[0], 0);
    ASSERT_EQ(bound[ranges], count);
    for (int r = 0; r < ranges; ++r) {
      ASSERT_LT(bound[r], bound[r + 1]);
      long w = 0;
      int heaviest = 0;
      for (int k = bound[r]; k < bound[r + 1]; ++k) {
        w += weight[k];
        heaviest = std::max(heaviest, weight[k]);
      }
      ASSERT_GT(w, 0) << "trial " << trial << ", range " << r;
      ASSERT_LE(w, total / ranges + 1 + 2L * heaviest) << "trial " << trial << ", range " << r;
    }
  }
}

TEST(ThreadPool, SmallWorkStaysOnTheCallingThread) {
  EXPECT_EQ(blthreads::threads_for_work(2 * blthreads::kMinWorkPerThread - 1, 64), 1);
  EXPECT_EQ(blthreads::threads_for_work(std::int64_t{1} << 40, 1), 1);
  const int three = 3;
  blthreads::set_threads(three);
  EXPECT_EQ(blthreads::threads_for_work(std::int64_t{1} << 40, 64), 3);
  EXPECT_EQ(blthreads::threads_for_work(std::int64_t{1} << 40, 2), 2);
  EXPECT_EQ(blthreads::threads_for_work(2 * blthreads::kMinWorkPerThread, 64), 2);
  blthreads::set_threads(0);
}

}  // namespace
