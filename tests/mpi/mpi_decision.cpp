// The joint stopping decision over processes (joint_stop::another_over_ranks
// through the MPI exchange of libblocklasso_mpi) against the in-order fold
// of all terms: at the tolerance, one ulp below and one ulp above, where the
// plain sum of the processes' folds lands on the other side, and on random
// terms near the tolerance. Every process builds all terms and holds its
// contiguous run of them.
//
//   mpirun -np N mpi_decision
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocklasso_mpi.h"
#include "exchange.h"
#include "threads/joint_stop.h"
#include "mpi_support.h"

namespace {

using namespace mpi_support;

constexpr double kTol = 1e-4;
const double kUlp = std::ldexp(1.0, -66);  // of 1e-4

// start + t[lo] + ... + t[hi-1], added in index order: the rule's fold of
// plain terms.
double fold_terms(double start, const double* t, int lo, int hi) {
  double sum = start;
  for (int j = lo; j < hi; ++j) sum += t[j];
  return sum;
}

struct Slice {
  const double* t;
  int lo, hi;
};

double fold_slice(void* ctx, double start) {
  const Slice& s = *static_cast<const Slice*>(ctx);
  return fold_terms(start, s.t, s.lo, s.hi);
}

// The decision on terms t, process r holding [cut[r], cut[r+1]).
bool decide(const std::vector<double>& t, const std::vector<int>& cut) {
  const int fcomm = static_cast<int>(MPI_Comm_c2f(MPI_COMM_WORLD));
  blmpi::Session s("mpi_decision", &fcomm);
  const int me = world_rank();
  Slice slice{t.data(), cut[me], cut[me + 1]};
  std::vector<double> all(world_size());
  return joint_stop::another_over_ranks(s.ranks, fold_slice, &slice, kTol, all.data());
}

// Process 0 holds `head`, the others share five terms of `fraction` ulps
// each (one process alone holds everything). Each small term alone is below
// half an ulp of the running total (fraction < 1/2: the in-order fold drops
// it) or above (> 1/2: rounded up to a whole ulp); a process's own fold
// keeps them and hands their sum over at once.
void head_and_crumbs(double head, double fraction, std::vector<double>& t, std::vector<int>& cut) {
  const int R = world_size();
  t.assign(1, head);
  for (int i = 0; i < 5; ++i) t.push_back(fraction * kUlp);
  cut.assign(1, 0);
  if (R == 1) {
    cut.push_back(6);
    return;
  }
  // Terms 1 ... 5 over processes 1 ... R-1 (some may hold none).
  cut.push_back(1);
  for (int r = 1; r < R; ++r) cut.push_back(1 + (5 * r) / (R - 1));
}

void at_the_tolerance() {
  const struct {
    const char* what;
    double head, fraction, S;
    bool another;
  } cases[] = {
      {"exactly at tol", kTol, 0.49, kTol, false},
      {"one ulp below", kTol - kUlp, 0.49, kTol - kUlp, false},
      {"one ulp above", kTol - 4 * kUlp, 0.51, kTol + kUlp, true},
  };
  for (const auto& c : cases) {
    std::vector<double> t;
    std::vector<int> cut;
    head_and_crumbs(c.head, c.fraction, t, cut);
    const double S = fold_terms(0.0, t.data(), 0, static_cast<int>(t.size()));
    check(S == c.S, std::string(c.what) + ": the in-order fold");
    if (world_size() > 1) {
      // The plain sum of the processes' folds decides the other way.
      double G = 0.0;
      for (size_t r = 0; r + 1 < cut.size(); ++r)
        G += fold_terms(0.0, t.data(), cut[r], cut[r + 1]);
      check((G > kTol) != c.another, std::string(c.what) + ": the plain sum is misled");
    }
    double before[6];
    blocklasso_mpi_traffic(before);
    check(decide(t, cut) == c.another, std::string(c.what) + ": the decision");
    double after[6];
    blocklasso_mpi_traffic(after);
    if (world_size() > 1)
      check(after[1] - before[1] == 1, std::string(c.what) + ": decided by the exact fold");
  }
}

void random_terms() {
  std::mt19937_64 rng(20261223);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int R = world_size();
  double before[6];
  blocklasso_mpi_traffic(before);
  for (int trial = 0; trial < 3000; ++trial) {
    const int p = R + static_cast<int>(rng() % 64);
    std::vector<double> t;
    double raw = 0.0;
    for (int j = 0; j < p; ++j) {
      t.push_back(u(rng) * (rng() % 4 == 0 ? 1e-12 : 1.0));
      raw += t.back();
    }
    // Far from the tolerance now and then, else within parts in 1e6 of it.
    const double spread = trial % 10 == 0 ? 1.0 : 4e-6;
    const double scale = kTol / raw * (1.0 + (u(rng) - 0.5) * spread);
    for (double& v : t) v *= scale;
    if (trial % 50 == 7) t[rng() % p] = NAN;
    // Process r holds a random contiguous run (possibly empty).
    std::vector<int> cut(1, 0);
    for (int r = 1; r < R; ++r) cut.push_back(static_cast<int>(rng() % (p + 1)));
    std::sort(cut.begin() + 1, cut.end());
    cut.push_back(p);
    const double S = fold_terms(0.0, t.data(), 0, p);
    if (decide(t, cut) != (S > kTol)) {
      check(false, "random trial " + std::to_string(trial));
      break;
    }
  }
  double after[6];
  blocklasso_mpi_traffic(after);
  check(after[0] - before[0] == 3000, "one gather per decision");
  if (R > 1) check(after[1] - before[1] > 500, "the exact fold was taken, not only the bounds");
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  at_the_tolerance();
  random_terms();
  return finish("mpi_decision");
}
