// The MPI glue (blocklasso_mpi.h): the exchange that the ranked entries of
// libblocklasso call (ranks.h), made of MPI collectives on a duplicate of
// the caller's communicator (so that none of its messages can meet the
// caller's own), and the checks that only the processes together can make.
#include "blocklasso_mpi.h"

#include <mpi.h>

#include "exchange.h"
#include "hvutil.h"
#include "path/dotc_request.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "ranks/ranks.h"

#if defined(BLOCKLASSO_R_PACKAGE)
// The R package's glue says it through the library's own channel
// (init_mpi.c): R warnings once the call has returned.
extern "C" void blocklasso_mpi_r_report(const char* entry, const char* why);
#endif

namespace blmpi {
namespace {

// "<entry>: <why>", one line, where the library's own refusals go.
void say(const char* entry, const char* why) {
#if defined(BLOCKLASSO_R_PACKAGE)
  blocklasso_mpi_r_report(entry, why);
#else
  std::fprintf(stderr, "%s: %s\n", entry, why);
#endif
}

// What the exchanges of this process cost, since the last reset.
std::atomic<long long> g_decisions{0}, g_exact{0}, g_agrees{0}, g_bytes{0}, g_messages{0};
std::atomic<double> g_seconds{0.0};

// A compare-exchange loop adds to the double: when another thread has changed g_seconds in
// between, the failed exchange reloads cur, and the sum is formed again from the fresh value, so
// no addition is lost. Relaxed order is enough, as no other data is published through the counter.
void add_seconds(double s) {
  double cur = g_seconds.load(std::memory_order_relaxed);
  while (!g_seconds.compare_exchange_weak(cur, cur + s, std::memory_order_relaxed)) {
  }
}

// The time from construction to the end of the enclosing scope, early returns included, is added
// to g_seconds. Two live at once on a thread would count the same seconds twice, so callers close
// a Timer's block before they call agree, which starts its own.
struct Timer {
  double t0 = MPI_Wtime();
  ~Timer() { add_seconds(MPI_Wtime() - t0); }
};

// Must be the same in fold_before's receive and fold_total's send, or the two never match.
constexpr int kFoldTag = 1;

}  // namespace

// Collective: a process with nothing to object still has to call it, with null. An objector offers
// its rank and the others offer size, so the minimum names the first objector: with 4 processes
// and objections on ranks 1 and 3, the offers 4, 1, 4, 3 give 1. The text returned lies in ex, so
// it lasts only as long as ex and the next refusal overwrites it.
const char* agree(void* ctx, const char* why) {
  Exchange& ex = *static_cast<Exchange*>(ctx);
  Timer t;
  ++g_agrees;
  int mine = why ? ex.rank : ex.size, first = ex.size;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, ex.comm);
  g_bytes += sizeof(int);
  ++g_messages;
  if (first == ex.size) return nullptr;
  // Zeroed because all kText bytes are broadcast, not only those up to the terminator; the fixed
  // length also spares sending the length first.
  char buf[kText] = {0};
  if (ex.rank == first) std::snprintf(buf, sizeof buf, "%s", why);
  MPI_Bcast(buf, kText, MPI_CHAR, first, ex.comm);
  if (ex.rank == first) {
    g_bytes += kText;
    ++g_messages;
  }
  buf[kText - 1] = '\0';
  std::snprintf(ex.text, sizeof ex.text, "rank %d: %s", first, buf);
  return ex.text;
}

// all must have room for ex.size doubles; they arrive in rank order on every process.
void gather(void* ctx, double own, double* all) {
  Exchange& ex = *static_cast<Exchange*>(ctx);
  Timer t;
  ++g_decisions;
  MPI_Allgather(&own, 1, MPI_DOUBLE, all, 1, MPI_DOUBLE, ex.comm);
  g_bytes += sizeof(double);
  ++g_messages;
}

// First half of the fold: blocks until the process before has called fold_total, while rank 0
// starts at 0.0 without waiting. Each process must follow with fold_total, or the next one waits
// for ever.
double fold_before(void* ctx) {
  Exchange& ex = *static_cast<Exchange*>(ctx);
  Timer t;
  ++g_exact;
  double total = 0.0;
  if (ex.rank > 0)
    MPI_Recv(&total, 1, MPI_DOUBLE, ex.rank - 1, kFoldTag, ex.comm, MPI_STATUS_IGNORE);
  return total;
}

// Second half of the fold: total is the sum up to and including this process. Running sums of 1, 3
// and 6 on three processes end as 6 on all of them. Going rank by rank fixes the order of the
// additions, on which the rounding of a floating-point sum depends.
double fold_total(void* ctx, double total) {
  Exchange& ex = *static_cast<Exchange*>(ctx);
  Timer t;
  if (ex.rank + 1 < ex.size) {
    MPI_Send(&total, 1, MPI_DOUBLE, ex.rank + 1, kFoldTag, ex.comm);
    g_bytes += sizeof(double);
    ++g_messages;
  }
  // The last process alone holds the full sum; the broadcast overwrites the partial totals of the
  // others.
  MPI_Bcast(&total, 1, MPI_DOUBLE, ex.size - 1, ex.comm);
  if (ex.rank == ex.size - 1) {
    g_bytes += sizeof(double);
    ++g_messages;
  }
  return total;
}

void share(void* ctx, void* data, int bytes) {
  Exchange& ex = *static_cast<Exchange*>(ctx);
  Timer t;
  MPI_Bcast(data, bytes, MPI_BYTE, 0, ex.comm);
  if (ex.rank == 0) {
    g_bytes += bytes;
    ++g_messages;
  }
}

Session::Session(const char* entry, const int* comm_ptr) {
    int initialised = 0, finalised = 0;
    MPI_Initialized(&initialised);
    MPI_Finalized(&finalised);
    if (!initialised || finalised) {
      say(entry, "MPI is not initialised (call MPI_Init, or library(Rmpi), first)");
      return;
    }
    Timer t;
    MPI_Comm_dup(MPI_Comm_f2c(static_cast<MPI_Fint>(*comm_ptr)), &ex.comm);
    MPI_Comm_rank(ex.comm, &ex.rank);
    MPI_Comm_size(ex.comm, &ex.size);
    ranks = blocklasso_ranks{&ex, ex.rank, ex.size, agree, gather, fold_before, fold_total, share};
    ok = true;
}

// Frees only a communicator that the constructor did duplicate. Collective too, so the entries
// have to leave together, as the shared verdicts make them do.
Session::~Session() {
  if (ok) MPI_Comm_free(&ex.comm);
}

namespace {

// The blocks ascending and contiguous across processes: process 0 starts
// at block 0 and each next process where the one before ends. From an
// allgather of (first, bigK): the same verdict on every process, as a
// reason (written into text) or null. Sizes that are broken otherwise are
// left to the ranked entries' own checks.
const char* broken_order(Session& s, int first, int bigK, char* text, int size) {
  const int mine[2] = {first, bigK};
  // Two ints per process, the bounds inclusive: all[2r] is rank r's first block and all[2r + 1]
  // its number of blocks. The same bounds go to free_ivector.
  int* all = ivector(0, 2 * s.ex.size - 1);
  {
    Timer t;
    MPI_Allgather(mine, 2, MPI_INT, all, 2, MPI_INT, s.ex.comm);
    g_bytes += sizeof mine;
    ++g_messages;
  }
  const char* why = nullptr;
  // Wider than int, as the block counts of all processes are summed here.
  long long expected = 0;
  for (int r = 0; r < s.ex.size && !why; ++r) {
    const int f = all[2 * r], k = all[2 * r + 1];
    if (k < 1) break;  // a broken size: reported by the entry's own checks
    // With 3, 2 and 4 blocks the first blocks must be 0, 3 and 5; a rank 2 that gives 4 is refused
    // with expected at 5.
    if (f != expected) {
      std::snprintf(text, size,
                    "rank %d: its first block is %d, but the blocks of the ranks before it end "
                    "before block %lld (each rank holds the next contiguous run of blocks, "
                    "in rank order)",
                    r, f, expected);
      why = text;
    }
    expected += k;
  }
  free_ivector(all, 0, 2 * s.ex.size - 1);
  return why;
}

// A zero or negative count writes nothing, so a broken size can be passed in as it is.
void fill_nan(double* v, long long count) {
  for (long long i = 0; i < count; ++i) v[i] = NAN;
}

}  // namespace
}  // namespace blmpi

using blmpi::agree;
using blmpi::broken_order;
using blmpi::fill_nan;
using blmpi::say;
using blmpi::kText;
using blmpi::Session;
using blmpi::Timer;
using blmpi::g_bytes;
using blmpi::g_messages;

extern "C" void X_main_block_mpi(const double* y, const double* X_vec, const int* n_vec,
                                 const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                 const double* lambda_ptr, const double* pen_wei, double* result,
                                 const int* first_ptr, const int* comm_ptr) {
  const char* entry = "X_main_block_mpi";
  Session s(entry, comm_ptr);
  if (!s.ok) {
    fill_nan(result, *p_ptr);
    return;
  }
  char text[kText];
  if (const char* why = broken_order(s, *first_ptr, *bigK_ptr, text, sizeof text)) {
    say(entry, why);
    fill_nan(result, *p_ptr);
    return;
  }
  X_main_block_ranked(entry, y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, lambda_ptr, pen_wei, result,
                      &s.ranks);
}

extern "C" void X_path_lambda_max_mpi(const double* y, const double* X_vec, const int* n_vec,
                                      const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                      const double* pen_wei, const int* intercept_ptr,
                                      const int* standardize_ptr, double* result,
                                      const int* first_ptr, const int* comm_ptr) {
  const char* entry = "X_path_lambda_max_mpi";
  Session s(entry, comm_ptr);
  if (!s.ok) {
    *result = NAN;
    return;
  }
  char text[kText];
  if (const char* why = broken_order(s, *first_ptr, *bigK_ptr, text, sizeof text)) {
    say(entry, why);
    *result = NAN;
    return;
  }
  // This process's own, which reports its own refusal (then NaN); the
  // others then say which process refused.
  double own = NAN;
  X_path_lambda_max(y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei, intercept_ptr,
                    standardize_ptr, &own);
  const char* why = agree(&s.ex, std::isnan(own) ? "its lambda_max is not a number" : nullptr);
  if (why) {
    if (!std::isnan(own)) say(entry, why);
    *result = NAN;
    return;
  }
  // The largest is exact in any order of reduction.
  double most = own;
  {
    Timer t;
    MPI_Allreduce(&own, &most, 1, MPI_DOUBLE, MPI_MAX, s.ex.comm);
    g_bytes += sizeof(double);
    ++g_messages;
  }
  *result = most;
}

namespace {

// The path request over the processes of *comm_ptr, named entry in the
// messages: the blocks' order across processes is checked here, the rest
// (the sizes, what must be the same on every process, the values) by
// blocklasso_path_ranked, each refusal agreed by all.
void path_mpi(const char* entry, const blocklasso_path_request* req, const int* first_ptr,
              const int* comm_ptr) {
  // A refusal before the library's own checks: NaN in every output given.
  auto refuse = [&](const char* why) {
    if (why) say(entry, why);
    if (!req) return;
    const long long L = req->L, p = req->p, bigK = req->bigK;
    if (L <= 0) return;
    if (p > 0 && req->beta) fill_nan(req->beta, p * L);
    if (bigK <= 0) return;
    if (req->a0) fill_nan(req->a0, bigK * L);
    if (req->gap) fill_nan(req->gap, bigK * L);
    if (req->sweeps)
      for (long long v = 0; v < bigK * L; ++v) req->sweeps[v] = 0;
  };
  Session s(entry, comm_ptr);
  if (!s.ok) {
    refuse(nullptr);
    return;
  }
  char text[kText];
  // (No request: no blocks, which the order check passes over; the ranked
  // entry then tells every process.)
  if (const char* why = broken_order(s, *first_ptr, req ? req->bigK : 0, text, sizeof text)) {
    refuse(why);
    return;
  }
  blocklasso_path_ranked(entry, req, &s.ranks);
}

}  // namespace

extern "C" void blocklasso_path_mpi(const blocklasso_path_request* req, const int* first_ptr,
                                    const int* comm_ptr) {
  path_mpi("blocklasso_path_mpi", req, first_ptr, comm_ptr);
}

extern "C" void X_path_block_mpi(const double* y, const double* X_vec, const int* n_vec,
                                 const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                 const double* pen_wei, const int* L_ptr, const double* lambda,
                                 const int* intercept_ptr, const int* standardize_ptr,
                                 const int* rule_ptr, const double* thresh_ptr,
                                 const int* maxit_ptr, double* state,
                                 const double* lambda_prev_ptr, double* beta, double* a0,
                                 double* gap, int* sweeps, const int* first_ptr,
                                 const int* comm_ptr) {
  blocklasso_path_request req =
      blpath::dotc_path_request(y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei, L_ptr,
                                lambda, intercept_ptr, standardize_ptr, rule_ptr, thresh_ptr,
                                maxit_ptr, state, lambda_prev_ptr, beta, a0, gap, sweeps);
  path_mpi("X_path_block_mpi", &req, first_ptr, comm_ptr);
}

// Two reductions, one for the largest status and one for the lowest rank with a non-zero status:
// 0, 5 and 2 on three processes give status 5 and rank 1 everywhere. Without a usable MPI the
// status stays as it came in and the rank is -1.
extern "C" void blocklasso_mpi_agree(int* status_ptr, int* rank_ptr, const int* comm_ptr) {
  Session s("blocklasso_mpi_agree", comm_ptr);
  if (!s.ok) {
    *rank_ptr = -1;
    return;
  }
  Timer t;
  int in[2] = {*status_ptr, *status_ptr != 0 ? s.ex.rank : s.ex.size};
  int worst = 0, first = 0;
  MPI_Allreduce(&in[0], &worst, 1, MPI_INT, MPI_MAX, s.ex.comm);
  MPI_Allreduce(&in[1], &first, 1, MPI_INT, MPI_MIN, s.ex.comm);
  *status_ptr = worst;
  *rank_ptr = first == s.ex.size ? -1 : first;
}

// The counters are read one after another, not as one snapshot, so an exchange running on another
// thread may show in some of them only.
extern "C" void blocklasso_mpi_traffic(double* out) {
  using namespace blmpi;
  out[0] = static_cast<double>(g_decisions.load());
  out[1] = static_cast<double>(g_exact.load());
  out[2] = static_cast<double>(g_agrees.load());
  out[3] = static_cast<double>(g_bytes.load());
  out[4] = static_cast<double>(g_messages.load());
  out[5] = g_seconds.load();
}

// Acts on this process alone and calls no MPI, so it needs neither a communicator nor the other
// processes.
extern "C" void blocklasso_mpi_traffic_reset(void) {
  using namespace blmpi;
  g_decisions = 0;
  g_exact = 0;
  g_agrees = 0;
  g_bytes = 0;
  g_messages = 0;
  g_seconds = 0.0;
}
