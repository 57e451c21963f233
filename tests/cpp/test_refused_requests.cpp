// Every heap request refused in turn: inside each allocator, inside both host
// entries and inside ludcmp and invv, the k-th request is answered with null, for every k until a
// call completes with none refused. Each refusal must end the process through
// the fatal reporter with the refusing allocator's message and status 1;
// never a signal, an exception, a hang, or a return that looks like success.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "heap_refusal.h"
#include "hvutil.h"

namespace {

using heap_refusal::expect_every_refusal_handled;
using heap_refusal::Plan;

std::string ok() { return "ok\n"; }

// A matrix allocator's plan: the row-pointer block, then one block per row.
Plan matrix_plan(int nrow, size_t row_bytes, const std::string& name) {
  Plan plan{{nrow * sizeof(void*), "allocation failure 1 in " + name + "()"}};
  for (int i = 0; i < nrow; ++i)
    plan.push_back({row_bytes, "allocation failure 2 in " + name + "()"});
  return plan;
}

template <typename T>
void touch_vector(T* v, int nl, int nh) {
  for (int i = nl; i <= nh; ++i) v[i] = static_cast<T>(i);
}

template <typename T>
void touch_matrix(T** m, int nrl, int nrh, int ncl, int nch) {
  for (int i = nrl; i <= nrh; ++i)
    for (int j = ncl; j <= nch; ++j) m[i][j] = static_cast<T>(i + j);
}

struct AllocatorCase {
  const char* what;
  Plan plan;
  std::function<void()> allocate_use_release;
};

TEST(RefusedRequests, EveryAllocatorEndsWithItsOwnMessage) {
  static float cells[12];
  static float* rows[3] = {cells, cells + 4, cells + 8};
  const std::string vec = "allocation failure in vector()";
  const std::string ivec = "allocation failure in ivector()";
  const AllocatorCase cases[] = {
      {"fvector",
       {{7 * sizeof(float), vec}},
       [] {
         float* v = fvector(-3, 3);
         touch_vector(v, -3, 3);
         free_vector(v, -3, 3);
       }},
      {"dvector",
       {{5 * sizeof(double), vec}},
       [] {
         double* v = dvector(1, 5);
         touch_vector(v, 1, 5);
         free_dvector(v, 1, 5);
       }},
      {"empty dvector", {{0, vec}}, [] { free_dvector(dvector(5, 4), 5, 4); }},
      {"ivector",
       {{4 * sizeof(int), ivec}},
       [] {
         int* v = ivector(0, 3);
         touch_vector(v, 0, 3);
         free_ivector(v, 0, 3);
       }},
      {"usvector",
       {{9 * sizeof(unsigned short), ivec}},
       [] {
         unsigned short* v = usvector(2, 10);
         touch_vector(v, 2, 10);
         free_usvector(v, 2, 10);
       }},
      {"lvector",
       {{4 * sizeof(unsigned long), "allocation failure in lvector()"}},
       [] {
         unsigned long* v = lvector(1, 3);
         touch_vector(v, 0, 3);
         free_lvector(v, 1, 3);
       }},
      {"empty lvector",
       {{sizeof(unsigned long), "allocation failure in lvector()"}},
       [] { free_lvector(lvector(0, -1), 0, -1); }},
      {"matrix", matrix_plan(3, 5 * sizeof(float), "matrix"),
       [] {
         float** m = matrix(1, 3, 0, 4);
         touch_matrix(m, 1, 3, 0, 4);
         free_matrix(m, 1, 3, 0, 4);
       }},
      {"dmatrix", matrix_plan(4, 2 * sizeof(double), "dmatrix"),
       [] {
         double** m = dmatrix(-1, 2, 1, 2);
         touch_matrix(m, -1, 2, 1, 2);
         free_dmatrix(m, -1, 2, 1, 2);
       }},
      {"dmatrix without columns", matrix_plan(2, 0, "dmatrix"),
       [] { free_dmatrix(dmatrix(0, 1, 0, -1), 0, 1, 0, -1); }},
      {"imatrix", matrix_plan(2, 3 * sizeof(int), "imatrix"),
       [] {
         int** m = imatrix(0, 1, 0, 2);
         touch_matrix(m, 0, 1, 0, 2);
         free_imatrix(m, 0, 1, 0, 2);
       }},
      {"bmatrix", matrix_plan(3, 3 * sizeof(bool), "bmatrix"),
       [] {
         bool** m = bmatrix(1, 3, 1, 3);
         touch_matrix(m, 1, 3, 1, 3);
         free_bmatrix(m, 1, 3, 1, 3);
       }},
      {"convert_matrix",
       {{3 * sizeof(float*), "allocation failure in convert_matrix()"}},
       [] {
         float** m = convert_matrix(cells, 1, 3, 1, 4);
         touch_matrix(m, 1, 3, 1, 4);
         free_convert_matrix(m, 1, 3, 1, 4);
       }},
      {"submatrix",
       {{2 * sizeof(float*), "allocation failure in submatrix()"}},
       [] {
         float** m = submatrix(rows, 1, 2, 1, 3, 0, 0);
         touch_matrix(m, 0, 1, 0, 2);
         free_submatrix(m, 0, 1, 0, 2);
       }},
  };
  for (const AllocatorCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_every_refusal_handled(c.plan, c.allocate_use_release, ok);
  }
}

// The fatal reporter itself may need the heap (the command interpreter is
// started through the C library); whatever it is refused, it still writes
// its three lines and ends with status 1. It ends through _exit, so the
// count of its requests comes back through the page the parent shares.
TEST(RefusedRequests, FatalReporterEndsTheSameWayWhateverItIsRefused) {
  auto report = [](long k) {
    return heap_refusal::run_refusing(
        k, [] { hverror("allocation failure in vector()"); }, ok);
  };
  const ChildOutcome base = report(0);
  const long requests = *heap_refusal::child_requests();
  for (long k = 0; k <= requests + 1; ++k) {
    SCOPED_TRACE("request " + std::to_string(k) + " refused");
    const ChildOutcome o = k == 0 ? base : report(k);
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    const std::string want = fatal_text("allocation failure in vector()");
    EXPECT_EQ(o.err.substr(0, want.size()), want);
    EXPECT_EQ(o.out.find("returned"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// The host entries

struct Fit {
  std::vector<double> y, X;  // X: the full n x p design, column-major
  std::vector<int> n_vec;
  int n, p;
  double lambda;
  std::vector<double> w;
};

// The diagonal blocks one after another, as X_main_block_packed takes them
// (one value when there are none, to give a valid address).
std::vector<double> packed(const Fit& f) {
  const int bigK = static_cast<int>(f.n_vec.size());
  const int wid = bigK > 0 && f.p >= 0 && f.p % bigK == 0 ? f.p / bigK : 0;
  std::vector<double> out;
  int row0 = 0;
  for (int k = 0; k < bigK && f.n_vec[k] >= 0 && row0 + f.n_vec[k] <= f.n; ++k) {
    for (int c = 0; c < wid; ++c)
      for (int i = 0; i < f.n_vec[k]; ++i)
        out.push_back(f.X[static_cast<size_t>(k * wid + c) * f.n + row0 + i]);
    row0 += f.n_vec[k];
  }
  if (out.empty()) out.push_back(0.0);
  return out;
}

using Entry = void (*)(const double*, const double*, const int*, const int*, const int*, const int*,
                       const double*, const double*, double*);

// The entries' working storage: 5 arrays of bigK + 1 ints (block starts,
// pending coordinates, the groups of blocks that sweep together), slots + 5
// arrays of p doubles (the coefficients after each kept sweep, inner
// products, column norms, weighted penalties, pending changes, group sums;
// slots is 2 for one group of blocks, 5 for more), and, once every value is
// known to be finite, the n fitted values. Arrays of one kind share one
// vector; in the fallback build (BLOCKLASSO_TESTS_STORAGE_ROWS, linked
// against a library that always takes it) each is a row of a matrix.
Plan entry_plan(int n, int p, int bigK, int slots, bool finite = true) {
  const std::string vec = "allocation failure in vector()";
#ifdef BLOCKLASSO_TESTS_STORAGE_ROWS
  // A kind with no elements at all still takes one empty vector.
  Plan plan = matrix_plan(5, sizeof(int) * (bigK + 1), "imatrix");
  const Plan doubles =
      p > 0 ? matrix_plan(slots + 5, sizeof(double) * p, "dmatrix") : Plan{{0, vec}};
  plan.insert(plan.end(), doubles.begin(), doubles.end());
#else
  Plan plan{{sizeof(int) * 5 * (bigK + 1), "allocation failure in ivector()"},
            {sizeof(double) * (slots + 5) * p, vec}};
#endif
  if (finite) plan.push_back({n * sizeof(double), vec});
  return plan;
}

std::string hex_bits(const std::vector<double>& values) {
  std::string s;
  for (double v : values) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016" PRIx64 " ", u);
    s += buf;
  }
  return s + "\n";
}

// In the threaded build (BLOCKLASSO_TESTS_THREADED: linked against a library
// that shares even the smallest fit among threads) every case runs again on
// 2 and 4 threads, the workers started in the child before its heap is
// armed: the requests are made on the calling thread before any worker runs
// (each thread of the certified rule takes a working storage of its own;
// a fit on several threads keeps kAhead sweeps, as for several groups);
// the workers make no request at all.
#ifdef BLOCKLASSO_TESTS_THREADED
const int kThreadCounts[] = {1, 2, 4};
#else
const int kThreadCounts[] = {1};
#endif

// In the child: T threads from now on, and the workers already started.
void start_threads(int T) {
  blocklasso_set_threads(&T);
  const std::vector<double> y(8, 1.0), X{1, 2, 3, 4, 5, 6, 7, 8}, w(8, 1.0), lambda{0.5};
  const std::vector<int> n_vec(8, 1);
  const int n = 8, p = 8, bigK = 8, L = 1, rule = 1, maxit = 10, zero = 0;
  const double thresh = 1e-7, lambda_prev = 0;
  std::vector<double> state(8, 0.0), beta(8), a0(8), gap(8);
  std::vector<int> sweeps(8);
  X_path_block(y.data(), X.data(), n_vec.data(), &n, &p, &bigK, w.data(), &L, lambda.data(), &zero,
               &zero, &rule, &thresh, &maxit, state.data(), &lambda_prev, beta.data(), a0.data(),
               gap.data(), sweeps.data());
}

struct EntryCase {
  const char* what;
  Fit fit;
  Plan plan;           // on one thread
  Plan plan_threaded;  // on 2 or 4
};

void expect_entries_handle_every_refusal(const EntryCase& c, int T) {
  const Fit& f = c.fit;
  const int bigK = static_cast<int>(f.n_vec.size());
  const std::vector<double> X_packed = packed(f);
  const struct {
    const char* name;
    Entry entry;
    const double* X;
  } entries[] = {{"X_main_block", X_main_block, f.X.data()},
                 {"X_main_block_packed", X_main_block_packed, X_packed.data()}};
  for (const auto& e : entries) {
    SCOPED_TRACE(std::string(c.what) + ", " + e.name + ", " + std::to_string(T) + " threads");
    // What an ordinary call gives, with the ordinary heap.
    std::vector<double> want(f.p > 0 ? f.p : 0, -7.0);
    testing::internal::CaptureStderr();
    e.entry(f.y.data(), e.X, f.n_vec.data(), &f.n, &f.p, &bigK, &f.lambda, f.w.data(), want.data());
    testing::internal::GetCapturedStderr();

    std::vector<double> result(want.size(), -7.0);
    auto call = [&] {
      e.entry(f.y.data(), e.X, f.n_vec.data(), &f.n, &f.p, &bigK, &f.lambda, f.w.data(),
              result.data());
    };
    auto report = [&] { return hex_bits(result); };
    auto before = [T] { start_threads(T); };
    expect_every_refusal_handled(T == 1 ? c.plan : c.plan_threaded, call, report, 0, before);
    const ChildOutcome o = heap_refusal::run_refusing(0, call, report, before);
    EXPECT_EQ(o.out.substr(o.out.find('\n') + 1), hex_bits(want));
  }
}

TEST(RefusedRequests, HostEntriesEndWithTheRefusingAllocatorsMessage) {
  const double nan = std::nan("");
  // More rows than the blocks use, an empty block and a zero column.
  Fit wide{std::vector<double>(9, 1.0), std::vector<double>(54, 0.5), {4, 0, 3}, 9, 6, 0.1,
           std::vector<double>(6, 1.0)};
  for (int i = 0; i < 4; ++i) wide.X[1 * 9 + i] = 0.0;
  // Six blocks with rows: two groups that sweep side by side.
  Fit six{
      std::vector<double>(12, 1.0), std::vector<double>(72, 0.0), {2, 2, 2, 2, 2, 2}, 12, 6, 0.1,
      std::vector<double>(6, 1.0)};
  for (int j = 0; j < 6; ++j) {
    six.X[j * 12 + 2 * j] = 1.0 + j;
    six.X[j * 12 + 2 * j + 1] = 0.5;
  }
  const EntryCase cases[] = {
      {"two blocks",
       {{4, 1, 2}, {2, 7, 7, 5, 1, 3}, {1, 2}, 3, 2, 1.0, {1, 2}},
       entry_plan(3, 2, 2, 2),
       entry_plan(3, 2, 2, 5)},
      {"an empty block and a zero column", wide, entry_plan(9, 6, 3, 2), entry_plan(9, 6, 3, 5)},
      {"two groups of blocks", six, entry_plan(12, 6, 6, 5), entry_plan(12, 6, 6, 5)},
      // No coefficients: the requests are still made, the p-sized one empty.
      {"no coefficients",
       {{1, 2}, {}, {2}, 2, 0, 1.0, {}},
       entry_plan(2, 0, 1, 2),
       entry_plan(2, 0, 1, 2)},
      // A value the fit cannot use: the tables are made, then given back.
      {"a NaN response",
       {{4, nan, 2}, {2, 7, 7, 5, 1, 3}, {1, 2}, 3, 2, 1.0, {1, 2}},
       entry_plan(3, 2, 2, 2, false),
       entry_plan(3, 2, 2, 5, false)},
      // Broken sizes are refused before anything is requested.
      {"broken sizes", {{1, 2}, {1, 1, 1, 1}, {3}, 2, 2, 1.0, {1, 1}}, {}, {}},
  };
  for (const int T : kThreadCounts)
    for (const EntryCase& c : cases) expect_entries_handle_every_refusal(c, T);
}

// The path entries: their block table (first rows and forms, 2 bigK + 1
// ints), their working storage (one vector of doubles, one of
// ints, sized by the largest block), then under the classic rule with an
// intercept the centred response and design, and the packed entry's own
// requests for every lambda. Two blocks of 1 and 2 rows, one coefficient
// each, fitted through their Gram matrices: 2 residual values, G, its
// factor, the 8 x 8 Gram accumulator, 64 chunk rows of 8, one active
// solution, a chain of steps' start, the last forward solve and its
// right-hand side and its factor's 4 rows of scratch, 1 + 2 correction
// values, 9 per-coefficient arrays (600 doubles, 4 more
// for the working response and one working column when centred) and 8
// arrays of ints plus one (9 ints).
TEST(RefusedRequests, PathEntriesEndWithTheRefusingAllocatorsMessage) {
  for (const int T : kThreadCounts) {
    SCOPED_TRACE(std::to_string(T) + " threads");
    // Two blocks with rows: at most two threads.
    const int crew = T < 2 ? T : 2;
    const std::string vec = "allocation failure in vector()";
    const std::string ivec = "allocation failure in ivector()";
    const std::vector<double> y{4, 1, 2}, X{2, 1, 3}, w{1, 2}, lambda{1.0, 0.25};
    const std::vector<int> n_vec{1, 2};
    const int n = 3, p = 2, bigK = 2, L = 2, maxit = 100;
    const double thresh = 1e-7, lambda_prev = 0;
    struct PathCase {
      const char* what;
      int rule, intercept;
      Plan plan;
    };
    const heap_refusal::Request table{5 * sizeof(int), ivec};
    Plan storage{table}, centred_storage{table};
    for (int r = 0; r < crew; ++r) {
      storage.push_back({600 * sizeof(double), vec});
      storage.push_back({9 * sizeof(int), ivec});
      centred_storage.push_back({604 * sizeof(double), vec});
      centred_storage.push_back({9 * sizeof(int), ivec});
    }
    Plan classic = storage;
    for (int l = 0; l < L; ++l) {
      const Plan one = entry_plan(3, 2, 2, crew > 1 ? 5 : 2);
      classic.insert(classic.end(), one.begin(), one.end());
    }
    Plan centred = centred_storage;
    centred.push_back({3 * sizeof(double), vec});
    centred.push_back({3 * sizeof(double), vec});
    for (int l = 0; l < L; ++l) {
      const Plan one = entry_plan(3, 2, 2, crew > 1 ? 5 : 2);
      centred.insert(centred.end(), one.begin(), one.end());
    }
    const PathCase cases[] = {
        {"certified", 1, 0, storage},
        {"certified, intercept", 1, 1, centred_storage},
        {"classic", 0, 0, classic},
        {"classic, intercept", 0, 1, centred},
    };
    for (const PathCase& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<double> state(p, 0.0), beta(p * L), a0(bigK * L), gap(bigK * L);
      std::vector<int> sweeps(bigK * L);
      auto call = [&] {
        X_path_block(y.data(), X.data(), n_vec.data(), &n, &p, &bigK, w.data(), &L, lambda.data(),
                     &c.intercept, &c.intercept, &c.rule, &thresh, &maxit, state.data(),
                     &lambda_prev, beta.data(), a0.data(), gap.data(), sweeps.data());
      };
      auto report = [&] {
        std::vector<double> all = beta;
        all.insert(all.end(), a0.begin(), a0.end());
        all.insert(all.end(), gap.begin(), gap.end());
        return hex_bits(all);
      };
      expect_every_refusal_handled(c.plan, call, report, 0, [T] { start_threads(T); });
    }
    double result = 0;
    const int no = 0;
    expect_every_refusal_handled(
        {table, {600 * sizeof(double), vec}, {9 * sizeof(int), ivec}},
        [&] {
          X_path_lambda_max(y.data(), X.data(), n_vec.data(), &n, &p, &bigK, w.data(), &no, &no,
                            &result);
        },
        [&] { return hex_bits({result}); }, 0, [T] { start_threads(T); });
  }
}

// ---------------------------------------------------------------------------
// Linear algebra: ludcmp's scale factors; invv's pivots, column and result
// matrix, then ludcmp's scale factors. A zero row gives every block back too.

Plan ludcmp_plan(int n) { return {{n * sizeof(double), "allocation failure in vector()"}}; }

Plan invv_plan(int n) {
  Plan plan{{n * sizeof(int), "allocation failure in ivector()"},
            {n * sizeof(double), "allocation failure in vector()"}};
  for (const heap_refusal::Request& r : matrix_plan(n, n * sizeof(double), "dmatrix"))
    plan.push_back(r);
  plan.push_back(ludcmp_plan(n)[0]);
  return plan;
}

double** square(int n, const std::vector<double>& rows) {
  double** a = dmatrix(1, n, 1, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = rows[(i - 1) * n + (j - 1)];
  return a;
}

std::string matrix_bits(double** a, int n) {
  std::vector<double> v;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) v.push_back(a[i][j]);
  return hex_bits(v);
}

TEST(RefusedRequests, LinearAlgebraEndsWithTheRefusingAllocatorsMessage) {
  const std::vector<double> regular{4, 7, 1, 2, 6, 0, 1, 3, 5};
  const std::vector<double> zero_row{0, 0, 0, 1, 2, 3, 4, 5, 7};
  for (const auto* rows : {&regular, &zero_row}) {
    SCOPED_TRACE(rows == &regular ? "regular" : "zero row");
    // The matrix is made before the refusing heap is armed; each child
    // works on its own copy of it.
    double** a = square(3, *rows);
    bool answer = false;
    expect_every_refusal_handled(
        ludcmp_plan(3),
        [&] {
          int indx[4];
          answer = ludcmp(a, 3, indx);
        },
        [&] { return std::string(answer ? "true\n" : "false\n") + matrix_bits(a, 3); });
    expect_every_refusal_handled(
        invv_plan(3), [&] { answer = invv(a, 3); },
        [&] { return std::string(answer ? "true\n" : "false\n") + matrix_bits(a, 3); });
    free_dmatrix(a, 1, 3, 1, 3);
  }
}

}  // namespace
