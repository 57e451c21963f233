// Three- and four-index arrays and the contiguous float tensor: the index
// ranges and layout they promise, the heap blocks they take and give back,
// and the message of a refusal at every block.
//
// This executable defines malloc and free itself: they forward to the C
// library's own allocator and, while a log is open, record each request and
// release, put a guard pattern behind every block (checked when it is freed,
// so a write past a block's end shows), and can refuse the n-th request. The
// library's calls reach them because the executable's definitions come first
// in symbol lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "hvutil.h"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* ptr);

namespace {

constexpr int kLogSize = 4096;
constexpr std::size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;

struct HeapLog {
  bool open;
  long refuse_at;  // 1-based number of the request to answer with null; 0: none
  int requests, releases, overruns;
  void* taken[kLogSize];
  std::size_t sizes[kLogSize];
  void* given[kLogSize];
};
HeapLog heap_log;  // zero-initialised before any code runs

bool guard_intact(const void* block, std::size_t size) {
  const auto* g = static_cast<const unsigned char*>(block) + size;
  for (std::size_t i = 0; i < kGuard; ++i)
    if (g[i] != kGuardByte) return false;
  return true;
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
  if (!heap_log.open) return __libc_malloc(size);
  const int n = heap_log.requests++;
  if (n + 1 == heap_log.refuse_at) {
    heap_log.open = false;  // whatever runs next (the fatal path) is served normally
    return nullptr;
  }
  if (n >= kLogSize || size > SIZE_MAX - kGuard) return __libc_malloc(size);
  void* p = __libc_malloc(size + kGuard);
  if (p != nullptr) std::memset(static_cast<char*>(p) + size, kGuardByte, kGuard);
  heap_log.taken[n] = p;
  heap_log.sizes[n] = size;
  return p;
}

extern "C" void free(void* ptr) noexcept {
  if (heap_log.open && ptr != nullptr) {
    if (heap_log.releases < kLogSize) heap_log.given[heap_log.releases] = ptr;
    ++heap_log.releases;
    const int logged = std::min(heap_log.requests, kLogSize);
    for (int i = 0; i < logged; ++i)
      if (heap_log.taken[i] == ptr && !guard_intact(ptr, heap_log.sizes[i])) ++heap_log.overruns;
  }
  __libc_free(ptr);
}

namespace {

void open_log(long refuse_at = 0) {
  heap_log.requests = heap_log.releases = heap_log.overruns = 0;
  heap_log.refuse_at = refuse_at;
  heap_log.open = true;
}

void close_log() { heap_log.open = false; }

std::vector<std::size_t> requested_sizes() {
  return std::vector<std::size_t>(heap_log.sizes, heap_log.sizes + heap_log.requests);
}

// Every block taken since the log opened went back exactly once, untouched
// behind its end, and nothing else was freed.
void expect_all_given_back() {
  ASSERT_LE(heap_log.requests, kLogSize);
  EXPECT_EQ(heap_log.overruns, 0);
  ASSERT_EQ(heap_log.releases, heap_log.requests);
  std::vector<void*> taken(heap_log.taken, heap_log.taken + heap_log.requests);
  std::vector<void*> given(heap_log.given, heap_log.given + heap_log.releases);
  std::sort(taken.begin(), taken.end());
  std::sort(given.begin(), given.end());
  EXPECT_EQ(taken, given);
}

struct Shape3 {
  int nrl, nrh, ncl, nch, n3l, n3h;
  int rows() const { return nrh - nrl + 1; }
  int cols() const { return nch - ncl + 1; }
  int deps() const { return n3h - n3l + 1; }
};

const Shape3 kShapes3[] = {
    {0, 1, 0, 1, 0, 1}, {1, 3, 1, 2, 1, 4}, {-2, 0, 5, 7, -1, 1}, {4, 4, 0, 0, 9, 9},
    {0, 2, 0, -1, 0, 3},  // no columns: the rows hold empty pointer blocks
    {1, 2, 1, 2, 1, 0},   // empty innermost runs
};

std::string describe(const Shape3& s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "[%d..%d][%d..%d][%d..%d]", s.nrl, s.nrh, s.ncl, s.nch, s.n3l,
                s.n3h);
  return buf;
}

// The pointer blocks and runs, in the depth-first order they are requested.
template <typename T>
std::vector<std::size_t> per_level_sizes3(const Shape3& s) {
  std::vector<std::size_t> sizes{s.rows() * sizeof(T**)};
  for (int i = 0; i < s.rows(); ++i) {
    sizes.push_back(s.cols() * sizeof(T*));
    for (int j = 0; j < s.cols(); ++j) sizes.push_back(s.deps() * sizeof(T));
  }
  return sizes;
}

// A distinct value per element (alternating for bool).
template <typename T>
T mark(int v) {
  return static_cast<T>(v);
}
template <>
bool mark<bool>(int v) {
  return v % 2 == 0;
}

template <typename T>
void check_per_level3(T*** (*alloc)(int, int, int, int, int, int),
                      void (*release)(T***, int, int, int, int, int, int), const Shape3& s) {
  SCOPED_TRACE(describe(s));
  open_log();
  T*** m = alloc(s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h);
  heap_log.open = false;
  EXPECT_EQ(requested_sizes(), per_level_sizes3<T>(s));
  // Every index triple is its own element; each innermost run is one block.
  int value = 0;
  for (int i = s.nrl; i <= s.nrh; ++i)
    for (int j = s.ncl; j <= s.nch; ++j)
      for (int k = s.n3l; k <= s.n3h; ++k) m[i][j][k] = mark<T>(++value);
  value = 0;
  for (int i = s.nrl; i <= s.nrh; ++i)
    for (int j = s.ncl; j <= s.nch; ++j)
      for (int k = s.n3l; k <= s.n3h; ++k) {
        ASSERT_EQ(m[i][j][k], mark<T>(++value));
        ASSERT_EQ(&m[i][j][k] - &m[i][j][s.n3l], k - s.n3l);
      }
  heap_log.open = true;
  release(m, s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h);
  close_log();
  expect_all_given_back();
}

TEST(PerLevelArrays, DmatrixFmatrixBmatrix3TakeOneBlockPerLevelAndGiveThemBack) {
  for (const Shape3& s : kShapes3) {
    check_per_level3<double>(dmatrix3, free_dmatrix3, s);
    check_per_level3<float>(fmatrix3, free_fmatrix3, s);
    check_per_level3<bool>(bmatrix3, free_bmatrix3, s);
  }
}

TEST(PerLevelArrays, Dmatrix3OfTwoByTwoByTwoIsSevenBlocks) {
  open_log();
  double*** m = dmatrix3(0, 1, 0, 1, 0, 1);
  free_dmatrix3(m, 0, 1, 0, 1, 0, 1);
  close_log();
  EXPECT_EQ(heap_log.requests, 7);
  expect_all_given_back();
}

TEST(PerLevelArrays, Fmatrix4TakesOneBlockPerLevelAndGivesThemBack) {
  const struct {
    int nrl, nrh, ncl, nch, n3l, n3h, n4l, n4h;
  } shapes[] = {{0, 1, 0, 1, 0, 1, 0, 1}, {1, 2, -1, 1, 3, 5, 1, 4}, {0, 1, 0, 2, 0, -1, 0, 3}};
  for (const auto& s : shapes) {
    const int nr = s.nrh - s.nrl + 1, nc = s.nch - s.ncl + 1;
    const int n3 = s.n3h - s.n3l + 1, n4 = s.n4h - s.n4l + 1;
    std::vector<std::size_t> want{nr * sizeof(float***)};
    for (int i = 0; i < nr; ++i) {
      want.push_back(nc * sizeof(float**));
      for (int j = 0; j < nc; ++j) {
        want.push_back(n3 * sizeof(float*));
        for (int k = 0; k < n3; ++k) want.push_back(n4 * sizeof(float));
      }
    }
    open_log();
    float**** m = fmatrix4(s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h, s.n4l, s.n4h);
    heap_log.open = false;
    EXPECT_EQ(requested_sizes(), want);
    float value = 0;
    for (int i = s.nrl; i <= s.nrh; ++i)
      for (int j = s.ncl; j <= s.nch; ++j)
        for (int k = s.n3l; k <= s.n3h; ++k)
          for (int l = s.n4l; l <= s.n4h; ++l) m[i][j][k][l] = ++value;
    value = 0;
    for (int i = s.nrl; i <= s.nrh; ++i)
      for (int j = s.ncl; j <= s.nch; ++j)
        for (int k = s.n3l; k <= s.n3h; ++k)
          for (int l = s.n4l; l <= s.n4h; ++l) ASSERT_EQ(m[i][j][k][l], ++value);
    heap_log.open = true;
    free_fmatrix4(m, s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h, s.n4l, s.n4h);
    close_log();
    expect_all_given_back();
  }
}

// ---------------------------------------------------------------------------
// The contiguous tensor

TEST(F3tensor, OneRowMajorRunInThreeBlocks) {
  const Shape3 shapes[] = {{1, 2, 1, 3, 1, 4}, {0, 0, 0, 0, 0, 0}, {-3, 1, 2, 4, -2, -2},
                           {1, 5, 1, 1, 0, 6}};
  for (const Shape3& s : shapes) {
    SCOPED_TRACE(describe(s));
    const std::int64_t cells = std::int64_t{s.rows()} * s.cols();
    open_log();
    float*** t = f3tensor(s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h);
    heap_log.open = false;
    ASSERT_EQ(heap_log.requests, 3);
    EXPECT_EQ(requested_sizes(),
              (std::vector<std::size_t>{(s.rows() + 1) * sizeof(float**),
                                        (cells + 1) * sizeof(float*),
                                        (cells * s.deps() + 1) * sizeof(float)}));
    // Each block keeps one element of slack ahead of its first index.
    EXPECT_EQ(static_cast<void*>(&t[s.nrl] - 1), heap_log.taken[0]);
    EXPECT_EQ(static_cast<void*>(&t[s.nrl][s.ncl] - 1), heap_log.taken[1]);
    float* const run = &t[s.nrl][s.ncl][s.n3l];
    EXPECT_EQ(static_cast<void*>(run - 1), heap_log.taken[2]);
    for (int i = s.nrl; i <= s.nrh; ++i)
      for (int j = s.ncl; j <= s.nch; ++j)
        for (int k = s.n3l; k <= s.n3h; ++k)
          ASSERT_EQ(&t[i][j][k] - run,
                    ((std::int64_t{i} - s.nrl) * s.cols() + (j - s.ncl)) * s.deps() + (k - s.n3l))
              << i << "," << j << "," << k;
    heap_log.open = true;
    free_f3tensor(t, s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h);
    close_log();
    expect_all_given_back();
  }
}

TEST(F3tensor, DepthRunsFollowOneAnother) {
  float*** t = f3tensor(1, 2, 1, 3, 1, 4);
  EXPECT_EQ(&t[2][1][1], &t[1][3][4] + 1);
  EXPECT_EQ(&t[1][2][1], &t[1][1][4] + 1);
  EXPECT_EQ(&t[1][1][1] + 1, &t[1][1][2]);
  float v = 0;
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 4; ++k) t[i][j][k] = v++;
  const float* run = &t[1][1][1];
  for (int e = 0; e < 24; ++e) ASSERT_EQ(run[e], static_cast<float>(e));
  free_f3tensor(t, 1, 2, 1, 3, 1, 4);
}

// No rows, no columns or no depth: an empty tensor whose three blocks still
// come back, with every pointer of an existing row set and nothing written
// outside the blocks.
TEST(F3tensor, EmptyRangesGiveEmptyTensors) {
  const Shape3 shapes[] = {{1, 0, 1, 3, 1, 4}, {1, 3, 1, 0, 1, 4}, {1, 0, 1, 0, 1, 0},
                           {1, 2, 1, 3, 1, 0}};
  for (const Shape3& s : shapes) {
    SCOPED_TRACE(describe(s));
    open_log();
    float*** t = f3tensor(s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h);
    heap_log.open = false;
    ASSERT_EQ(heap_log.requests, 3);
    const auto* rows = static_cast<float***>(heap_log.taken[0]);
    const auto* cols = static_cast<float**>(heap_log.taken[1]);
    const auto* data = static_cast<float*>(heap_log.taken[2]);
    // Every pointer the tensor set lies inside its block or at its end.
    for (int i = s.nrl; i <= std::max(s.nrh, s.nrl); ++i) {
      ASSERT_LT(reinterpret_cast<const char*>(&t[i]),
                reinterpret_cast<const char*>(rows) + heap_log.sizes[0]);
      ASSERT_EQ(t[i], t[s.nrl] + std::int64_t{i - s.nrl} * std::max(s.cols(), 0));
    }
    ASSERT_LT(reinterpret_cast<const char*>(&t[s.nrl][s.ncl]),
              reinterpret_cast<const char*>(cols) + heap_log.sizes[1]);
    ASSERT_LE(reinterpret_cast<const char*>(&t[s.nrl][s.ncl][s.n3l]),
              reinterpret_cast<const char*>(data) + heap_log.sizes[2]);
    for (int i = s.nrl; i <= s.nrh; ++i)
      for (int j = s.ncl; j <= s.nch; ++j) ASSERT_EQ(t[i][j], t[s.nrl][s.ncl]);
    heap_log.open = true;
    free_f3tensor(t, s.nrl, s.nrh, s.ncl, s.nch, s.n3l, s.n3h);
    close_log();
    expect_all_given_back();
  }
}

// ---------------------------------------------------------------------------
// Refusals: each block in turn is refused, in a child; the routine's own
// message ends the process whichever block it was.

struct Refusal {
  std::string what;
  std::function<void()> request;
  int blocks;  // blocks the request takes in all
  std::function<std::string(int)> message;  // for the refused block number
};

TEST(ArrayRefusals, EveryBlockOfEveryAllocatorReportsTheRoutinesMessage) {
  auto same = [](const char* m) { return [m](int) { return std::string(m); }; };
  const Refusal cases[] = {
      {"dmatrix3", [] { dmatrix3(0, 1, 0, 1, 0, 1); }, 7, same("error in dmatrix3")},
      {"fmatrix3", [] { fmatrix3(1, 2, 1, 3, 1, 2); }, 9, same("error in fmatrix3")},
      {"bmatrix3", [] { bmatrix3(0, 1, 5, 6, 0, 0); }, 7, same("error in bmatrix3")},
      {"fmatrix4", [] { fmatrix4(0, 1, 0, 1, 0, 1, 0, 1); }, 15, same("error in fmatrix4")},
      {"f3tensor", [] { f3tensor(1, 2, 1, 3, 1, 4); }, 3,
       [](int b) { return "allocation failure " + std::to_string(b) + " in f3tensor()"; }},
  };
  for (const Refusal& c : cases) {
    for (int b = 1; b <= c.blocks; ++b) {
      SCOPED_TRACE(c.what + " block " + std::to_string(b));
      const ChildOutcome o = run_in_child([&] {
        open_log(b);
        c.request();
        close_log();
        std::fputs("returned", stdout);
      });
      ASSERT_TRUE(o.exited);
      EXPECT_EQ(o.status, 1);
      const std::string want = fatal_text(c.message(b));
      EXPECT_EQ(o.err.substr(0, want.size()), want);
      EXPECT_EQ(o.out, "");
    }
    // One more block than the request takes: nothing is refused.
    const ChildOutcome o = run_in_child([&] {
      open_log(c.blocks + 1);
      c.request();
      close_log();
      std::fputs("returned", stdout);
    });
    EXPECT_EQ(o.status, 0) << c.what;
    EXPECT_EQ(o.out, "returned") << c.what;
  }
}

// Ranges no block can answer: reversed in any dimension, or a tensor whose
// element count would wrap.
TEST(ArrayRefusals, ReversedRangesAndOverlargeTensorsEndTheProcess) {
  const int big = INT_MAX - 1;
  const struct {
    const char* what;
    std::function<void()> request;
    const char* message;
  } cases[] = {
      {"dmatrix3 rows", [] { dmatrix3(3, 1, 0, 1, 0, 1); }, "error in dmatrix3"},
      {"dmatrix3 depth", [] { dmatrix3(0, 1, 0, 1, 4, 1); }, "error in dmatrix3"},
      {"fmatrix3 columns", [] { fmatrix3(0, 1, 2, 0, 0, 1); }, "error in fmatrix3"},
      {"bmatrix3 depth, no rows", [] { bmatrix3(0, -1, 0, 1, 5, 0); }, "error in bmatrix3"},
      {"fmatrix4 fourth", [] { fmatrix4(0, 1, 0, 1, 0, 1, 3, 0); }, "error in fmatrix4"},
      {"f3tensor rows", [] { f3tensor(2, 0, 1, 2, 1, 2); }, "allocation failure 1 in f3tensor()"},
      {"f3tensor columns", [] { f3tensor(1, 2, 2, 0, 1, 2); },
       "allocation failure 2 in f3tensor()"},
      {"f3tensor depth", [] { f3tensor(1, 2, 1, 2, 2, 0); }, "allocation failure 3 in f3tensor()"},
      {"f3tensor column pointers past any memory", [=] { f3tensor(0, big, 0, big, 0, big); },
       "allocation failure 2 in f3tensor()"},
      {"f3tensor elements past any memory", [] { f3tensor(0, 1 << 20, 0, 1 << 20, 0, 1 << 20); },
       "allocation failure 3 in f3tensor()"},
      {"dmatrix3 huge run", [=] { dmatrix3(0, 0, 0, 0, 0, big); }, "error in dmatrix3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildOutcome o = run_in_child([&] {
      cap_address_space(1u << 30);
      c.request();
      std::fputs("returned", stdout);
    });
    expect_fatal_exit(o, c.message);
  }
}

}  // namespace
