// Load: many fits in one process, and fits from several threads at once,
// through both host entries, give the same bits as single calls and leave
// resident memory flat. Memory
// is read from /proc/self/statm; a block lost per call (or per thread's
// call) would grow it by many megabytes over these runs, far past the bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "blocklasso.h"
#include "child_process.h"

namespace {

struct Problem {
  std::vector<double> y, X, X_packed;  // the full design and its diagonal blocks
  std::vector<int> n_vec;
  int n = 0, p = 0, bigK = 0;
  double lambda = 0;
  std::vector<double> w;
};

// A small problem of one to three blocks, two coefficients each.
Problem small_problem(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Problem pr;
  pr.bigK = 1 + static_cast<int>(seed % 3);
  pr.p = 2 * pr.bigK;
  for (int k = 0; k < pr.bigK; ++k) {
    pr.n_vec.push_back(2 + static_cast<int>(rng() % 5));
    pr.n += pr.n_vec.back();
  }
  for (int i = 0; i < pr.n; ++i) pr.y.push_back(2.0 * u(rng));
  for (int v = 0; v < pr.n * pr.p; ++v) pr.X.push_back(u(rng));
  pr.lambda = seed % 4 == 0 ? 0.0 : 0.2 * (1.0 + u(rng));
  for (int j = 0; j < pr.p; ++j) pr.w.push_back(j % 3 == 0 ? 0.0 : 1.0 + u(rng) / 2);
  for (int k = 0, row0 = 0; k < pr.bigK; row0 += pr.n_vec[k], ++k)
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < pr.n_vec[k]; ++i)
        pr.X_packed.push_back(pr.X[(2 * k + c) * pr.n + row0 + i]);
  return pr;
}

// The fit by the full entry, or by the packed one, which gives the same bits.
void fit(const Problem& pr, double* result, bool packed = false) {
  if (packed)
    X_main_block_packed(pr.y.data(), pr.X_packed.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK,
                        &pr.lambda, pr.w.data(), result);
  else
    X_main_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &pr.bigK, &pr.lambda,
                 pr.w.data(), result);
}

std::vector<double> single_call(const Problem& pr) {
  std::vector<double> result(pr.p);
  fit(pr, result.data());
  return result;
}

// Resident set size in bytes.
long resident_bytes() {
  long pages_total = 0, pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int got = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  return got == 2 ? pages_resident * sysconf(_SC_PAGESIZE) : -1;
}

// Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MiB
// before they are reused, so resident memory grows with the number of calls
// whether or not anything leaks; there the leak checker stands in for the
// memory bound.
// ThreadSanitizer's own records of every access grow in the same way.
#if defined(__SANITIZE_THREAD__)
#define BLOCKLASSO_TESTS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BLOCKLASSO_TESTS_TSAN 1
#endif
#endif
#if defined(BLOCKLASSO_TESTS_ASAN) || defined(BLOCKLASSO_TESTS_TSAN)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
constexpr long kFlatBytes = 4L << 20;

// Fits each of problems in turn, `calls` fits in all, every other round
// through the packed entry, and counts the fits whose bits differ from want.
long fit_repeatedly(const std::vector<Problem>& problems,
                    const std::vector<std::vector<double>>& want, long calls) {
  long wrong = 0;
  double result[8];
  for (long c = 0; c < calls; ++c) {
    const size_t i = static_cast<size_t>(c) % problems.size();
    fit(problems[i], result, (c / problems.size()) % 2 == 1);
    if (std::memcmp(result, want[i].data(), sizeof(double) * want[i].size()) != 0) ++wrong;
  }
  return wrong;
}

TEST(Load, AMillionFitsInOneProcessGiveTheSameBitsInFlatMemory) {
  std::vector<Problem> problems;
  std::vector<std::vector<double>> want;
  for (unsigned s = 1; s <= 16; ++s) {
    problems.push_back(small_problem(s));
    want.push_back(single_call(problems.back()));
  }
  ASSERT_EQ(fit_repeatedly(problems, want, 20000), 0);  // warm the heap up
  const long before = resident_bytes();
  EXPECT_EQ(fit_repeatedly(problems, want, 1000000), 0);
  const long after = resident_bytes();
  ASSERT_GT(before, 0);
  std::printf("resident memory: %ld KiB before, %ld KiB after a million fits\n", before >> 10,
              after >> 10);
  if (kResidentMemoryMeaningful) {
    EXPECT_LT(after - before, kFlatBytes);
  }
}

TEST(Load, EightThreadsAtOnceOnDistinctArraysGiveTheSameBitsInFlatMemory) {
  constexpr int kThreads = 8;
  // Each thread gets problems of its own (own seeds, own arrays), and the
  // single-call results are taken before any thread starts.
  std::vector<std::vector<Problem>> problems(kThreads);
  std::vector<std::vector<std::vector<double>>> want(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (unsigned s = 0; s < 8; ++s) {
      problems[t].push_back(small_problem(100 + 8 * t + s));
      want[t].push_back(single_call(problems[t].back()));
    }
  auto run_all = [&](long calls_each) {
    std::vector<long> wrong(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { wrong[t] = fit_repeatedly(problems[t], want[t], calls_each); });
    for (std::thread& th : threads) th.join();
    long total = 0;
    for (long w : wrong) total += w;
    return total;
  };
  // The first round gives every thread its heap arena; the second, ten times
  // longer, must not need more memory.
  ASSERT_EQ(run_all(10000), 0);
  const long before = resident_bytes();
  EXPECT_EQ(run_all(100000), 0);
  const long after = resident_bytes();
  std::printf("resident memory: %ld KiB before, %ld KiB after %d x 100000 threaded fits\n",
              before >> 10, after >> 10, kThreads);
  if (kResidentMemoryMeaningful) {
    EXPECT_LT(after - before, kFlatBytes);
  }
}

}  // namespace
