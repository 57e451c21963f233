// Refusals over MPI processes: a fault on one process only (a bad rank
// order, a non-finite value, a broken size, an overflow, a request that
// differs) gives NaN and exactly one line on every process, naming the
// process at fault, and nobody waits forever (CTest runs this under
// timeout). Every process fits 2 blocks of 6 rows x 2 coefficients.
//
//   mpirun -np N mpi_refusals   (N >= 2)
#include <mpi.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "blocklasso_mpi.h"
#include "mpi_support.h"

namespace {

using namespace mpi_support;

// One process's request. p counts the coefficients of both blocks together, so each block has p /
// bigK = 2 columns and X holds 2 * 6 * 2 = 24 values.
struct Local {
  std::vector<double> y, X, w;
  std::vector<int> n_vec{6, 6};
  int n = 12, p = 4, bigK = 2, first = 0;
  double lambda = 0.1;
};

// A request that should be accepted, with data that differ by rank but need no random numbers.
// Each case builds a fresh one, so no fault carries over to the next.
Local sound() {
  Local d;
  const int me = world_rank();
  // Every process holds 2 blocks, so the first blocks run 0, 2, 4, ... in rank order. The rank
  // order cases break this rule.
  d.first = 2 * me;
  for (int i = 0; i < 12; ++i) d.y.push_back(std::sin(1.0 + i + 17 * me));
  for (int v = 0; v < 24; ++v) d.X.push_back(std::cos(0.3 * v + me));
  d.w.assign(4, 1.0);
  return d;
}

int kComm = 0;  // MPI_COMM_WORLD as a Fortran handle, once MPI runs

// True for a count of 0. The caller must keep count within the vector's size.
bool all_nan(const std::vector<double>& v, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isnan(v[i])) return false;
  return true;
}

// The fault is made on process `bad` only; every process checks its own
// answer: NaN throughout and one line that names `bad` and holds `text`.
void expect_refused(const char* what, int bad, const std::function<void(Local&)>& fault,
                    const char* text) {
  Local d = sound();
  // The other processes keep their sound request, so they can learn of the fault only through the
  // call itself.
  if (world_rank() == bad) fault(d);
  // Zeros, so that a call which returns without writing its result fails the NaN check.
  std::vector<double> result(8, 0.0);
  const std::string err = capture_stderr([&] {
    X_main_block_mpi(d.y.data(), d.X.data(), d.n_vec.data(), &d.n, &d.p, &d.bigK, &d.lambda,
                     d.w.data(), result.data(), &d.first, &kComm);
  });
  // The colon keeps rank 1 from matching a line about rank 10.
  const std::string named = "rank " + std::to_string(bad) + ":";
  // The length is this process's own p after the fault. A p that is not positive becomes 0 here,
  // since a negative one would turn into a huge size_t.
  check(all_nan(result, d.p > 0 ? d.p : 0), std::string(what) + ": not NaN");
  check(lines(err) == 1, std::string(what) + ": " + std::to_string(lines(err)) + " lines: " + err);
  check(err.find("X_main_block_mpi: " + named) != std::string::npos &&
            err.find(text) != std::string::npos,
        std::string(what) + ": the line: " + err);
}

// All processes must go through the cases in the same order, because each one is a collective
// call. Rank 1 can be named as the faulty process because main requires at least two.
void main_entry() {
  const int last = world_size() - 1;
  expect_refused("a rank's first block out of order", last, [](Local& d) { d.first += 1; },
                 "first block");
  expect_refused("rank 0 not at block 0", 0, [](Local& d) { d.first = 3; }, "first block");
  expect_refused("NaN in one rank's response", 1, [](Local& d) { d.y[4] = NAN; },
                 "a response value is not finite");
  // Entry 23 is the very last one: the last row of the second block's last column.
  expect_refused("infinite design entry", last, [](Local& d) { d.X[23] = INFINITY; },
                 "design entry");
  expect_refused("a negative block size", 1, [](Local& d) { d.n_vec[1] = -1; },
                 "block size n_vec[k] is negative");
  // With p = 2 and 2 blocks this process has one coefficient per block. That is consistent in
  // itself and wrong only beside the 2 of the others.
  expect_refused("another number of coefficients per block", last,
                 [](Local& d) {
                   d.p = 2;
                   d.n_vec = {6, 6};
                 },
                 "coefficients each");
  expect_refused("an overflowing column", 0,
                 [](Local& d) {
                   // Every entry is finite, so a check for finite values lets the column through.
                   // Its squares, 1e400, exceed the largest double of about 1.8e308.
                   for (int i = 0; i < 6; ++i) d.X[i] = 1e200;
                 },
                 "overflowed");
  expect_refused("a non-finite lambda", 1, [](Local& d) { d.lambda = NAN; }, "lambda");
  // A finite lambda of its own would fit that process's blocks at another
  // penalty under a stopping rule shared with the others.
  expect_refused("another finite lambda", last, [](Local& d) { d.lambda = 0.2; },
                 "its lambda differs from rank 0's");
  // The two values differ by about 1.4e-17, so a comparison with any tolerance would miss it.
  expect_refused("a lambda one ulp away", 1, [](Local& d) { d.lambda = std::nextafter(0.1, 1.0); },
                 "its lambda differs from rank 0's");
}

void path_entries() {
  const int me = world_rank();
  {  // lambda_max: NaN everywhere when one process refuses its data
    Local d = sound();
    // Weight 2 belongs to the first coefficient of rank 1's second block.
    if (me == 1) d.w[2] = -1;
    const int icpt = 1, stdz = 1;
    // Starts at 0, so an answer that is never written fails the NaN check on every process.
    double lmax = 0;
    const std::string err = capture_stderr([&] {
      X_path_lambda_max_mpi(d.y.data(), d.X.data(), d.n_vec.data(), &d.n, &d.p, &d.bigK,
                            d.w.data(), &icpt, &stdz, &lmax, &d.first, &kComm);
    });
    check(std::isnan(lmax), "lambda_max: not NaN");
    check(lines(err) == 1, "lambda_max: lines: " + err);
  }
  // fault selects which of the assignments below is made on the last process, and text must appear
  // in the line that every process prints. A new case needs both a row here and its own
  // assignment.
  const struct {
    const char* what;
    int fault;
    const char* text;
  } cases[] = {
      {"a lambda value that differs", 0, "lambda values differ"},
      {"another rule", 1, "differs from rank 0"},
      {"NaN design under the certified rule", 2, "design entry"},
      {"a bad rank order", 3, "first block"},
      {"only maxit differs", 4, "its maxit differs from rank 0's"},
      {"only the last lambda differs", 5, "its lambda values differ from rank 0's"},
      {"only lambda_prev differs", 6, "its lambda_prev differs from rank 0's"},
      {"only L differs", 7, "its L differs from rank 0's"},
  };
  for (const auto& c : cases) {
    Local d = sound();
    std::vector<double> lambda{0.5, 0.2, 0.1};
    int L = 3, icpt = 1, stdz = 1, rule = 1, maxit = 100;
    double thresh = 1e-7, lambda_prev = -1;
    // The last rank is never 0, so the values that differ can be reported as differing from rank
    // 0's.
    const int bad = world_size() - 1;
    if (me == bad) {
      if (c.fault == 0) lambda[1] = 0.25;
      if (c.fault == 1) rule = 0;
      if (c.fault == 2) d.X[7] = NAN;
      // Block 0 is the right start for rank 0 only. The last process should start at 2 * bad,
      // which is at least 2.
      if (c.fault == 3) d.first = 0;
      if (c.fault == 4) maxit = 99;
      // One step below 0.1 in the last place of the path: the comparison has to be exact and has
      // to reach the final value.
      if (c.fault == 5) lambda[2] = std::nextafter(0.1, 0.0);
      if (c.fault == 6) lambda_prev = 0;
      // Only the count shrinks. The buffers keep room for 3 lambda values, and this process then
      // checks just the entries for its own 2.
      if (c.fault == 7) L = 2;
    }
    // Sized for 3 lambda values: 4 coefficients each give 12, and 2 blocks each give 6.
    std::vector<double> state(4, 0.0), beta(12, 0.0), a0(6, 0.0), gap(6, 0.0);
    // An int cannot hold NaN, so a refusal shows as 0 sweeps. Starting from 9 proves that the call
    // wrote the zero.
    std::vector<int> sweeps(6, 9);
    const std::string err = capture_stderr([&] {
      X_path_block_mpi(d.y.data(), d.X.data(), d.n_vec.data(), &d.n, &d.p, &d.bigK, d.w.data(),
                       &L, lambda.data(), &icpt, &stdz, &rule, &thresh, &maxit, state.data(),
                       &lambda_prev, beta.data(), a0.data(), gap.data(), sweeps.data(), &d.first,
                       &kComm);
    });
    const std::string named = "rank " + std::to_string(bad) + ":";
    // (Each process's outputs as long as its own L says.)
    check(all_nan(beta, 4 * L) && all_nan(a0, 2 * L) && all_nan(gap, 2 * L) &&
              sweeps[2 * L - 1] == 0,
          std::string(c.what) + ": outputs not NaN");
    check(lines(err) == 1 && err.find("X_path_block_mpi: " + named) != std::string::npos &&
              err.find(c.text) != std::string::npos,
          std::string(c.what) + ": the line: " + err);
  }
}

// blocklasso_path_mpi: an option that only the request carries, differing
// on one process, is refused on every process the same way.
void request_entry() {
  const int me = world_rank(), bad = world_size() - 1;
  const struct {
    const char* what;
    // A null spoil means that the same bad value is set on all processes instead of one.
    void (*spoil)(blocklasso_path_request&);
    const char* text;
  } cases[] = {
      {"alpha differs", [](blocklasso_path_request& r) { r.opt.alpha = 0.5; },
       "its alpha differs from rank 0's"},
      {"family differs", [](blocklasso_path_request& r) { r.opt.family = 1; },
       "its family differs from rank 0's"},
      {"thresh differs", [](blocklasso_path_request& r) { r.opt.thresh = 1e-6; },
       "its thresh differs from rank 0's"},
      {"thresh inf everywhere", nullptr, "thresh must be a finite number"},
  };
  for (const auto& c : cases) {
    Local d = sound();
    std::vector<double> lambda{0.5, 0.2, 0.1}, state(4, 0.0), beta(12, 0.0), a0(6, 0.0),
        gap(6, 0.0);
    // form and threads start from -7 because a refused call must leave them alone, unlike sweeps,
    // which it must set to 0.
    std::vector<int> sweeps(6, 9), form{-7, -7}, threads{-7, -7};
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.y = d.y.data();
    req.X = d.X.data();
    req.n_vec = d.n_vec.data();
    req.n = d.n;
    req.p = d.p;
    req.bigK = d.bigK;
    req.pen_wei = d.w.data();
    req.L = 3;
    req.lambda = lambda.data();
    req.state = state.data();
    req.beta = beta.data();
    req.a0 = a0.data();
    req.gap = gap.data();
    req.sweeps = sweeps.data();
    req.form = form.data();
    req.threads = threads.data();
    // An infinite thresh on all processes agrees everywhere, so comparing the processes finds
    // nothing and the value itself must be refused. The line then names rank 0. The other cases
    // spoil the finished request on the last process only.
    if (!c.spoil) req.opt.thresh = INFINITY;
    else if (me == bad) c.spoil(req);
    const std::string err = capture_stderr([&] { blocklasso_path_mpi(&req, &d.first, &kComm); });
    const std::string named = c.spoil ? "rank " + std::to_string(bad) + ":" : "rank 0:";
    check(all_nan(beta, 12) && all_nan(a0, 6) && all_nan(gap, 6) && sweeps[5] == 0,
          std::string(c.what) + ": outputs not NaN");
    check(form[0] == -7 && threads[0] == -7, std::string(c.what) + ": form or threads written");
    check(lines(err) == 1 && err.find("blocklasso_path_mpi: " + named) != std::string::npos &&
              err.find(c.text) != std::string::npos,
          std::string(c.what) + ": the line: " + err);
  }
}

// A process that hands over no request at all: every process says so.
void no_request() {
  const int me = world_rank(), bad = world_size() - 1;
  Local d = sound();
  std::vector<double> lambda{0.5, 0.2}, state(4, 0.0), beta(8, 0.0), a0(4, 0.0), gap(4, 0.0);
  std::vector<int> sweeps(4, 9);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.y = d.y.data();
  req.X = d.X.data();
  req.n_vec = d.n_vec.data();
  req.n = d.n;
  req.p = d.p;
  req.bigK = d.bigK;
  req.pen_wei = d.w.data();
  req.L = 2;
  req.lambda = lambda.data();
  req.state = state.data();
  req.beta = beta.data();
  req.a0 = a0.data();
  req.gap = gap.data();
  req.sweeps = sweeps.data();
  const std::string err = capture_stderr(
      [&] { blocklasso_path_mpi(me == bad ? nullptr : &req, &d.first, &kComm); });
  check(lines(err) == 1 &&
            err.find("blocklasso_path_mpi: rank " + std::to_string(bad) +
                     ": the request is NULL") != std::string::npos,
        "no request: the line: " + err);
  // The process that passed null gave the call no pointers to its outputs, so its buffers keep
  // their starting values and are not checked.
  if (me != bad) check(all_nan(beta, 8) && sweeps[3] == 0, "no request: outputs not NaN");
}

void own_checks() {
  // blocklasso_mpi_agree: the largest status and the first process with one.
  int status = world_rank() == world_size() - 1 ? 3 : 0, rank = -2;
  blocklasso_mpi_agree(&status, &rank, &kComm);
  // Only the last process brought a status, yet all of them must now hold its 3 and its rank.
  check(status == 3 && rank == world_size() - 1, "blocklasso_mpi_agree");
  // The call above left 3 in status on every process, so it has to be cleared first. rank still
  // holds the last process's number, so -1 shows that it was written anew.
  status = 0;
  blocklasso_mpi_agree(&status, &rank, &kComm);
  check(status == 0 && rank == -1, "blocklasso_mpi_agree, all sound");
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  // The handle can be made only after MPI_Init, and every collective call below reads it.
  kComm = static_cast<int>(MPI_Comm_c2f(MPI_COMM_WORLD));
  // With a single process there is no rank 1 to spoil and nobody to differ from rank 0. Each
  // process finalizes MPI itself here, since finish is not reached.
  if (world_size() < 2) {
    if (world_rank() == 0) std::printf("mpi_refusals needs at least 2 processes\n");
    MPI_Finalize();
    return 1;
  }
  main_entry();
  path_entries();
  request_entry();
  no_request();
  own_checks();
  return finish("mpi_refusals");
}
