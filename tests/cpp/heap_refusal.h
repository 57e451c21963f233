// A test-only heap that refuses one chosen request, and a driver that refuses
// each request of a call in turn.
//
// Including this header replaces malloc, calloc, realloc and free for the
// whole test executable (the library's requests reach these definitions,
// since the executable's symbols come first in the dynamic lookup); they pass
// everything on to glibc's own allocator. While armed, every request is
// counted and its size kept, and the request whose number is refuse_at is
// answered with null. Only that one request is refused: whatever runs
// afterwards (the fatal reporter, the command interpreter it starts) gets its
// memory as usual. Include it from exactly one source file of an executable.
//
// The sanitizer build replaces the allocator itself and leaves the suites
// that include this header out (tests/CMakeLists.txt).
#ifndef BLOCKLASSO_TESTS_HEAP_REFUSAL_H
#define BLOCKLASSO_TESTS_HEAP_REFUSAL_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

#ifdef BLOCKLASSO_TESTS_ASAN
#error "heap_refusal.h replaces malloc: leave this suite out of the sanitizer build"
#endif

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace heap_refusal {

constexpr int kKeptSizes = 1 << 12;

// Touched by one thread at a time: the children are single-threaded or,
// where the library's workers run, the workers make no heap requests (which
// the threaded suites check this way), so plain variables do.
struct State {
  bool armed = false;
  long refuse_at = 0;  // 1-based number of the request to refuse; 0: none
  long requests = 0;   // requests seen while armed
  bool refused = false;
  long live = 0;  // blocks handed out minus blocks given back, while armed
  size_t sizes[kKeptSizes] = {};
};
inline State state;

// The request count of the latest child of run_refusing, kept on a page
// shared with the parent, so that the parent can read it even after a child
// that ended without running exit handlers (the fatal reporter ends through
// _exit). Mapped on first use, which is in the parent, before any fork.
inline long* child_requests() {
  static long* const shared = [] {
    void* page =
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::abort();
    return static_cast<long*>(page);
  }();
  return shared;
}

// True when this request is the one to refuse; records it otherwise.
inline bool refuse(size_t size) {
  if (!state.armed) return false;
  const long number = ++state.requests;
  *child_requests() = number;
  if (number <= kKeptSizes) state.sizes[number - 1] = size;
  if (number != state.refuse_at) return false;
  state.refused = true;
  errno = ENOMEM;
  return true;
}

inline void handed_out(const void* block) {
  if (state.armed && block != nullptr) ++state.live;
}

}  // namespace heap_refusal

extern "C" void* malloc(size_t size) {
  if (heap_refusal::refuse(size)) return nullptr;
  void* block = __libc_malloc(size);
  heap_refusal::handed_out(block);
  return block;
}

extern "C" void* calloc(size_t count, size_t size) {
  if (heap_refusal::refuse(count * size)) return nullptr;
  void* block = __libc_calloc(count, size);
  heap_refusal::handed_out(block);
  return block;
}

extern "C" void* realloc(void* block, size_t size) {
  if (heap_refusal::refuse(size)) return nullptr;
  void* moved = __libc_realloc(block, size);
  if (heap_refusal::state.armed && block == nullptr && moved != nullptr) ++heap_refusal::state.live;
  return moved;
}

extern "C" void free(void* block) {
  if (heap_refusal::state.armed && block != nullptr) --heap_refusal::state.live;
  __libc_free(block);
}

namespace heap_refusal {

// One heap request a call is expected to make, and the fatal message that
// must follow when the heap refuses it.
struct Request {
  size_t bytes;
  std::string message;
};
using Plan = std::vector<Request>;

// Runs call in a child with request number k refused (k = 0: none). If call
// returns, the child prints (after anything call printed) "returned", the
// request count, whether the
// refusal happened, the blocks still held, and then what report says about
// the outputs. A hang ends in SIGALRM. before, if given, runs in the child
// first, with the heap not yet armed (to start worker threads, say).
inline ChildOutcome run_refusing(long k, const std::function<void()>& call,
                                 const std::function<std::string()>& report,
                                 const std::function<void()>& before = nullptr) {
  *child_requests() = 0;
  return run_in_child([&] {
    alarm(60);
    if (before) before();
    state = State{};
    state.refuse_at = k;
    state.armed = true;
    call();
    state.armed = false;
    std::printf("returned requests=%ld refused=%d live=%ld sizes=", state.requests,
                state.refused ? 1 : 0, state.live);
    for (long i = 0; i < state.requests && i < kKeptSizes; ++i)
      std::printf("%s%zu", i ? "," : "", state.sizes[i]);
    std::printf("\n%s", report().c_str());
  });
}

inline std::string sizes_of(const Plan& plan) {
  std::ostringstream s;
  for (size_t i = 0; i < plan.size(); ++i) s << (i ? "," : "") << plan[i].bytes;
  return s.str();
}

// Refuses every request of call in turn, then none, and checks each
// outcome: refused request k must end the process through the fatal
// reporter with plan[k-1].message and status 1, without a return and
// without anything else on standard error first; with none refused the
// call must return, make exactly the planned requests, hold no block
// afterwards (blocks_kept otherwise) and report the same outputs every time.
inline void expect_every_refusal_handled(const Plan& plan, const std::function<void()>& call,
                                         const std::function<std::string()>& report,
                                         long blocks_kept = 0,
                                         const std::function<void()>& before = nullptr) {
  const ChildOutcome base = run_refusing(0, call, report, before);
  ASSERT_TRUE(base.exited && base.status == 0) << base.err;
  std::ostringstream head;
  head << "returned requests=" << plan.size() << " refused=0 live=" << blocks_kept
       << " sizes=" << sizes_of(plan) << "\n";
  // What the routine itself printed comes first.
  const size_t summary = base.out.find("returned requests=");
  ASSERT_NE(summary, std::string::npos) << base.out;
  ASSERT_EQ(base.out.substr(summary, base.out.find('\n', summary) + 1 - summary), head.str())
      << "the planned requests";

  for (long k = 1; k <= static_cast<long>(plan.size()) + 1; ++k) {
    SCOPED_TRACE("request " + std::to_string(k) + " refused");
    const ChildOutcome o = run_refusing(k, call, report, before);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.status << "\n" << o.err;
    if (k <= static_cast<long>(plan.size())) {
      const std::string want = fatal_text(plan[k - 1].message);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err.substr(0, want.size()), want);
      EXPECT_EQ(o.out.find("returned"), std::string::npos) << "a refused call returned";
    } else {
      // The run that completes with nothing refused ends the sequence.
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, base.out);
    }
  }
}

}  // namespace heap_refusal

#endif  // BLOCKLASSO_TESTS_HEAP_REFUSAL_H
