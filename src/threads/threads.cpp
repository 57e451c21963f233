// The worker pool and the thread-count policy (see threads.h).
//
// Everything here is plain data with constant initial values (POSIX locks
// from their static initializers, atomics from constants), so that loading
// the library runs none of this code and unloading has nothing to tear down.
//
// Handing out work. Each worker has a mailbox, a counter that the calling
// thread raises to hand it one range of the current job; only the workers a
// job needs are woken through their mailbox, so a worker never reads a job
// it is not part of. The caller waits until `pending` (ranges still running
// on workers) is 0 before it writes the next job. Waiting spins a little
// (sweeps follow one another quickly, and a worker that is still spinning
// starts the next range at once), then sleeps on a condition variable.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "threads/threads.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "blocklasso.h"

namespace blthreads {

static_assert(kReasonHalfOfCpus == BLOCKLASSO_THREADS_HALF_OF_CPUS &&
                  kReasonEnvironment == BLOCKLASSO_THREADS_ENVIRONMENT &&
                  kReasonSet == BLOCKLASSO_THREADS_SET &&
                  kReasonOmpNumThreads == BLOCKLASSO_THREADS_OMP_NUM_THREADS &&
                  kReasonOmpThreadLimit == BLOCKLASSO_THREADS_OMP_LIMIT &&
                  kReasonCheckLimit == BLOCKLASSO_THREADS_CHECK_LIMIT &&
                  kReasonForkedChild == BLOCKLASSO_THREADS_FORKED_CHILD &&
                  kReasonLibraryLimit == BLOCKLASSO_THREADS_LIBRARY_LIMIT,
              "the reason codes of blocklasso.h");

namespace {

// ---------------------------------------------------------------------------
// Policy state

std::atomic<int> g_set{0};  // blocklasso_set_threads's count, 0: the default
std::atomic<bool> g_forked_child{false};

// A positive integer from the environment, or 0 when unset or not one.
int env_count(const char* name) {
  const char* s = std::getenv(name);
  if (s == nullptr || *s == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (errno != 0 || end == s || (end && *end != '\0') || v < 1) return 0;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// _R_CHECK_LIMIT_CORES_ is set: non-empty and not "false" in any case.
bool check_limit_cores() {
  const char* s = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (s == nullptr || *s == '\0') return false;
  return strcasecmp(s, "false") != 0;
}

#ifdef BLOCKLASSO_TEST_HOOKS
std::atomic<int> g_fake_cpus{0};     // test_fake_cpus: > 0 replaces the mask's count
std::atomic<int> g_fail_worker{-1};  // test_fail_worker: this worker cannot start
#endif

int affinity_cpus() {
#ifdef BLOCKLASSO_TEST_HOOKS
  const int fake = g_fake_cpus.load(std::memory_order_relaxed);
  if (fake > 0) return fake;
#endif
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int c = CPU_COUNT(&set);
    if (c > 0) return c;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online < INT_MAX ? online : INT_MAX) : 1;
}

// ---------------------------------------------------------------------------
// The pool

pthread_mutex_t g_busy = PTHREAD_MUTEX_INITIALIZER;  // held by the call using the pool
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;  // guards sleeping and waking
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;    // a mailbox was raised
pthread_cond_t g_done = PTHREAD_COND_INITIALIZER;    // pending reached 0

struct alignas(64) Mailbox {
  std::atomic<unsigned> jobs{0};  // ranges handed to this worker so far
};
Mailbox g_mail[kMaxThreads];
pthread_t g_worker[kMaxThreads];
std::atomic<int> g_workers{0};  // started; worker w runs range w + 1

// The current job. Written by the caller only while no worker runs a range
// (pending == 0); read by a worker after it sees its mailbox raised.
RangeFn g_fn = nullptr;
void* g_ctx = nullptr;
std::atomic<int> g_pending{0};

constexpr int kSpins = 1 << 15;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void* worker_main(void* arg) {
  const int w = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  Mailbox& box = g_mail[w];
  unsigned seen = 0;  // the mailbox was 0 before this thread was created
  for (;;) {
    int spins = 0;
    while (box.jobs.load(std::memory_order_acquire) == seen && spins < kSpins) {
      relax();
      ++spins;
    }
    if (box.jobs.load(std::memory_order_acquire) == seen) {
      pthread_mutex_lock(&g_lock);
      while (box.jobs.load(std::memory_order_acquire) == seen) pthread_cond_wait(&g_wake, &g_lock);
      pthread_mutex_unlock(&g_lock);
    }
    seen = box.jobs.load(std::memory_order_acquire);
    g_fn(g_ctx, w + 1);
    if (g_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      pthread_mutex_lock(&g_lock);
      pthread_cond_signal(&g_done);
      pthread_mutex_unlock(&g_lock);
    }
  }
  return nullptr;
}

// The child of a fork starts with a fresh pool: none of the parent's
// workers exist in it, and its locks may have been held at the fork.
void after_fork_in_child() {
  static const pthread_mutex_t fresh_mutex = PTHREAD_MUTEX_INITIALIZER;
  static const pthread_cond_t fresh_cond = PTHREAD_COND_INITIALIZER;
  g_busy = fresh_mutex;
  g_lock = fresh_mutex;
  g_wake = fresh_cond;
  g_done = fresh_cond;
  for (Mailbox& m : g_mail) m.jobs.store(0, std::memory_order_relaxed);
  g_workers.store(0, std::memory_order_relaxed);
  g_pending.store(0, std::memory_order_relaxed);
  g_fn = nullptr;
  g_ctx = nullptr;
  g_set.store(0, std::memory_order_relaxed);
  g_forked_child.store(true, std::memory_order_relaxed);
}

pthread_once_t g_registered = PTHREAD_ONCE_INIT;
void register_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }
void ensure_registered() { pthread_once(&g_registered, register_fork_handler); }

// Workers run this library's code, so the library must stay mapped while
// they exist, even if the host unloads it (R's dyn.unload): the first start
// takes a reference that is never given back. False if that fails.
pthread_once_t g_pinned_once = PTHREAD_ONCE_INIT;
bool g_pinned = false;
void pin_library() {
  Dl_info info;
  struct link_map* mine = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&worker_main), &info, reinterpret_cast<void**>(&mine),
              RTLD_DL_LINKMAP) == 0 ||
      mine == nullptr)
    return;
  // Built into the program itself (tests): never unloaded.
  struct link_map* program = nullptr;
  if (void* self = dlopen(nullptr, RTLD_NOW)) {
    dlinfo(self, RTLD_DI_LINKMAP, &program);
    dlclose(self);
  }
  if (mine == program) {
    g_pinned = true;
    return;
  }
  g_pinned = dlopen(mine->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

// Starts workers until `wanted` exist or one cannot be created; returns how
// many exist. Called with g_busy held.
int grow_pool(int wanted) {
  if (wanted > kMaxThreads) wanted = kMaxThreads;
  int have = g_workers.load(std::memory_order_relaxed);
  if (have >= wanted) return have;
  pthread_once(&g_pinned_once, pin_library);
  if (!g_pinned) return have;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return have;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 1 << 20);
  // Workers take no signals: the host's handlers stay on its own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  while (have < wanted) {
    g_mail[have].jobs.store(0, std::memory_order_relaxed);
#ifdef BLOCKLASSO_TEST_HOOKS
    if (have == g_fail_worker.load(std::memory_order_relaxed)) break;
#endif
    if (pthread_create(&g_worker[have], &attr, worker_main,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(have))) != 0)
      break;
    ++have;
    g_workers.store(have, std::memory_order_release);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return have;
}

void run_in_turn(int ranges, RangeFn fn, void* ctx) {
  for (int r = 0; r < ranges; ++r) fn(ctx, r);
}

}  // namespace

Policy current_policy() {
  ensure_registered();
  Policy p{1, kReasonHalfOfCpus, affinity_cpus()};
  const int set = g_set.load(std::memory_order_relaxed);
  if (g_forked_child.load(std::memory_order_relaxed) && set == 0) {
    p.reason = kReasonForkedChild;
    return p;
  }
  const int from_env = env_count("BLOCKLASSO_NUM_THREADS");
  if (set > 0) {
    p.threads = set;
    p.reason = kReasonSet;
  } else if (from_env > 0) {
    p.threads = from_env;
    p.reason = kReasonEnvironment;
  } else {
    p.threads = p.cpus / 2 > 1 ? p.cpus / 2 : 1;
  }
  if (set == 0) {
    const int omp = env_count("OMP_NUM_THREADS");
    if (omp > 0 && omp < p.threads) {
      p.threads = omp;
      p.reason = kReasonOmpNumThreads;
    }
  }
  const int limit = env_count("OMP_THREAD_LIMIT");
  if (limit > 0 && limit < p.threads) {
    p.threads = limit;
    p.reason = kReasonOmpThreadLimit;
  }
  if (check_limit_cores() && p.threads > 2) {
    p.threads = 2;
    p.reason = kReasonCheckLimit;
  }
  if (p.threads > kMaxThreads) {
    p.threads = kMaxThreads;
    p.reason = kReasonLibraryLimit;
  }
  return p;
}

void set_threads(int n) {
  ensure_registered();
  g_set.store(n >= 1 ? n : 0, std::memory_order_relaxed);
}

int threads_for_work(std::int64_t work, int most) {
  ensure_registered();
  if (most <= 1 || work < 2 * kMinWorkPerThread) return 1;
  int t = current_policy().threads;
  if (t > most) t = most;
  const std::int64_t by_work = work / kMinWorkPerThread;
  if (t > by_work) t = static_cast<int>(by_work);
  return t < 1 ? 1 : t;
}

void cut_ranges(const int* weight, int count, int ranges, int* bound) {
  std::int64_t total = 0;
  int left = 0;  // items of positive weight not yet placed
  for (int k = 0; k < count; ++k) {
    total += weight[k];
    left += weight[k] > 0;
  }
  bound[0] = 0;
  int r = 0;
  std::int64_t acc = 0;
  bool has_weight = false;
  for (int k = 0; k < count && r < ranges - 1; ++k) {
    if (weight[k] > 0) {
      acc += weight[k];
      has_weight = true;
      --left;
    }
    if (!has_weight) continue;
    // Cut when this range has its share, or when the ranges still to come
    // need every remaining item of positive weight.
    const bool share = acc * ranges >= static_cast<std::int64_t>(r + 1) * total;
    if (share || left == ranges - 1 - r) {
      bound[++r] = k + 1;
      has_weight = false;
    }
  }
  bound[ranges] = count;
}

int run_ranges(int ranges, RangeFn fn, void* ctx) {
  if (ranges <= 1) {
    run_in_turn(ranges, fn, ctx);
    return 1;
  }
  ensure_registered();
  // Held by another call, or by this very call when a range asks for
  // ranges of its own: run them here, one after another.
  if (pthread_mutex_trylock(&g_busy) != 0) {
    run_in_turn(ranges, fn, ctx);
    return 1;
  }
  const int workers = grow_pool(ranges - 1);
  const int on_workers = workers < ranges - 1 ? workers : ranges - 1;
  if (on_workers == 0) {
    pthread_mutex_unlock(&g_busy);
    run_in_turn(ranges, fn, ctx);
    return 1;
  }
  // Ranges past what the workers take run on the calling thread after
  // range 0 (only when a worker could not be created).
  g_fn = fn;
  g_ctx = ctx;
  g_pending.store(on_workers, std::memory_order_relaxed);
  pthread_mutex_lock(&g_lock);
  for (int w = 0; w < on_workers; ++w) g_mail[w].jobs.fetch_add(1, std::memory_order_release);
  pthread_cond_broadcast(&g_wake);
  pthread_mutex_unlock(&g_lock);

  fn(ctx, 0);
  for (int r = on_workers + 1; r < ranges; ++r) fn(ctx, r);

  int spins = 0;
  while (g_pending.load(std::memory_order_acquire) != 0 && spins < kSpins) {
    relax();
    ++spins;
  }
  if (g_pending.load(std::memory_order_acquire) != 0) {
    pthread_mutex_lock(&g_lock);
    while (g_pending.load(std::memory_order_acquire) != 0) pthread_cond_wait(&g_done, &g_lock);
    pthread_mutex_unlock(&g_lock);
  }
  pthread_mutex_unlock(&g_busy);
  return on_workers + 1;
}

int pool_size() { return g_workers.load(std::memory_order_acquire); }

#ifdef BLOCKLASSO_TEST_HOOKS
void test_fake_cpus(int cpus) { g_fake_cpus.store(cpus > 0 ? cpus : 0, std::memory_order_relaxed); }
void test_fail_worker(int worker) {
  g_fail_worker.store(worker >= 0 ? worker : -1, std::memory_order_relaxed);
}
#endif

}  // namespace blthreads

#ifndef BLOCKLASSO_THREADS_NO_ENTRIES
extern "C" void blocklasso_set_threads(const int* n) { blthreads::set_threads(*n); }

extern "C" void blocklasso_get_threads(int* n, int* reason, int* cpus) {
  const blthreads::Policy p = blthreads::current_policy();
  *n = p.threads;
  *reason = p.reason;
  *cpus = p.cpus;
}

#ifdef BLOCKLASSO_TEST_HOOKS
// The test builds of the library (blocklasso_threaded) export the hooks of
// threads.h to their suites.
extern "C" __attribute__((visibility("default"))) void blocklasso_test_fake_cpus(int cpus) {
  blthreads::test_fake_cpus(cpus);
}
extern "C" __attribute__((visibility("default"))) void blocklasso_test_fail_worker(int worker) {
  blthreads::test_fail_worker(worker);
}
extern "C" __attribute__((visibility("default"))) int blocklasso_test_pool_size() {
  return blthreads::pool_size();
}
#endif
#endif
