// The library's own worker threads and how many of them a fit may use.
// Private to the library: nothing here is exported (the two .C entries for
// the thread count are declared in blocklasso.h).
//
// How many threads. The policy, read afresh from the environment on every
// fit large enough to gain from threads, follows the conventions R users
// know from data.table:
//   1. a count set by blocklasso_set_threads (n >= 1), until it is set
//      back to the default (n <= 0);
//   2. else BLOCKLASSO_NUM_THREADS, a positive integer (other values are
//      ignored);
//   3. else half of the CPUs this process may run on (its affinity mask),
//      at least 1;
// then capped by OMP_NUM_THREADS (not an explicit setting: that is a
// default, not a limit) and OMP_THREAD_LIMIT where set, at most 2 when
// _R_CHECK_LIMIT_CORES_ is set (non-empty and not "false"), at most
// kMaxThreads, and 1 in a child forked from a process that used the
// library (as parallel::mclapply makes them), unless the child sets a
// count itself. A fit uses fewer when it has fewer blocks with rows, or too
// little work per sweep to share (threads_for_work).
//
// The pool. Workers start on the first call that needs them, never at load,
// and park between calls; a later call that wants more starts more. Every
// thread's creation is checked: a worker that cannot be created only means
// fewer threads. Work is handed out as "run fn over R contiguous ranges and
// wait": range 0 runs on the calling thread, the others on workers. A call
// made while another thread's call holds the pool (or from inside a range)
// runs its ranges one after another on its own thread. Callers make every
// heap request before they hand out work, so a refusal still ends through
// the fatal reporter with no worker running; the pool itself takes nothing
// from the heap.
//
// Fork. A handler registered on first use (pthread_atfork) gives the child
// a fresh, empty pool: the parent's workers do not exist there and their
// locks are never touched. The child then runs on one thread.
#ifndef BLOCKLASSO_THREADS_H
#define BLOCKLASSO_THREADS_H

#include <cstdint>

// Internal to the library: hidden from its dynamic symbol table whatever
// the build's visibility flags (what it exports is in blocklasso.h).
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blthreads {

constexpr int kMaxThreads = 64;

// Why the policy gives the count it gives (blocklasso.h repeats these for
// callers of blocklasso_get_threads).
enum Reason {
  kReasonHalfOfCpus = 1,      // half of the CPUs in the affinity mask
  kReasonEnvironment = 2,     // BLOCKLASSO_NUM_THREADS
  kReasonSet = 3,             // blocklasso_set_threads
  kReasonOmpNumThreads = 4,   // capped by OMP_NUM_THREADS
  kReasonOmpThreadLimit = 5,  // capped by OMP_THREAD_LIMIT
  kReasonCheckLimit = 6,      // at most 2 under _R_CHECK_LIMIT_CORES_
  kReasonForkedChild = 7,     // 1 in a forked child
  kReasonLibraryLimit = 8,    // at most kMaxThreads
};

struct Policy {
  int threads;  // 1 ... kMaxThreads
  int reason;   // a Reason
  int cpus;     // CPUs in the affinity mask
};

// The policy as it stands now.
Policy current_policy();

// n >= 1 sets the count, n <= 0 returns to the default policy.
void set_threads(int n);

// A fit's share of the ranges (sum of n_k * q over its blocks per sweep)
// below which it is not worth a thread of its own.
// (Test builds lower it with BLOCKLASSO_MIN_WORK_PER_THREAD, so that small
// problems run on several threads too.)
#ifndef BLOCKLASSO_MIN_WORK_PER_THREAD
#define BLOCKLASSO_MIN_WORK_PER_THREAD 16384
#endif
constexpr std::int64_t kMinWorkPerThread = BLOCKLASSO_MIN_WORK_PER_THREAD;

// Threads for a fit with `work` (sum over blocks of rows x coefficients)
// per sweep and at most `most` independent pieces: 1 when the work is too
// small to share, else the policy's count, capped by most and by
// work / kMinWorkPerThread. Reads the environment only in the second case.
int threads_for_work(std::int64_t work, int most);

// Cuts items 0 ... count-1 of weights weight[] (>= 0) into `ranges`
// contiguous ranges of about equal weight, each with at least one item of
// positive weight (ranges is at most the number of those): range r is items
// bound[r] ... bound[r+1]-1, bound[0] = 0, bound[ranges] = count.
void cut_ranges(const int* weight, int count, int ranges, int* bound);

using RangeFn = void (*)(void* ctx, int range);

// Runs fn(ctx, r) for r = 0 ... ranges - 1 and returns once every call has
// returned; ranges are at most kMaxThreads. Calls for different r must not
// depend on one another's order. Returns the number of threads that ran
// them (1 when they ran one after another on the calling thread).
int run_ranges(int ranges, RangeFn fn, void* ctx);

// Workers started so far (tests).
int pool_size();

#ifdef BLOCKLASSO_TEST_HOOKS
// Test builds only, so that the policy and the pool can be tried on any
// machine: test_fake_cpus(c), c >= 1, makes the policy count c CPUs in the
// affinity mask instead of asking the system (c <= 0: ask again);
// test_fail_worker(w), w >= 0, makes every attempt to start worker w (the
// w+1-th) fail, as pthread_create fails when the system is out of threads
// (w < 0: none fails). Neither uses the library, so neither registers the
// fork handler; both hold in a forked child.
void test_fake_cpus(int cpus);
void test_fail_worker(int worker);
#endif

}  // namespace blthreads
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_THREADS_H
