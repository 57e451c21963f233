// The classic fit over MPI processes: time per fit, sweeps, the traffic of
// the stopping decisions and the share of time spent in MPI calls.
//
//   mpirun -np R bench_mpi weak   B n q   each process holds B blocks
//   mpirun -np R bench_mpi strong B n q   B blocks in all, cut among the R
//   bench_mpi threads B n q               B blocks in one process, on
//                                          BLOCKLASSO_NUM_THREADS threads
//
// Block k's data depend only on k, so every split fits the same problem.
// The fit is X_main_block_mpi at lambda = 0.05 x (largest |x_j'y| of block
// 0), repeated 5 times after one warm-up; the median wall time (the
// slowest process's) is printed with, per fit, the stopping decisions, how
// many of them took the exact fold, and this process's bytes and messages.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "blocklasso.h"
#include "blocklasso_mpi.h"

namespace {

struct Blocks {
  std::vector<double> y, X, w;
  std::vector<int> n_vec;
  int n = 0, p = 0, bigK = 0;
};

// Blocks k0 ... k1-1 of n rows x q: two strong coefficients and noise.
Blocks make(int k0, int k1, int n, int q) {
  Blocks b;
  b.bigK = k1 - k0;
  b.n = b.bigK * n;
  b.p = b.bigK * q;
  b.n_vec.assign(b.bigK, n);
  b.w.assign(b.p, 1.0);
  for (int k = k0; k < k1; ++k) {
    std::mt19937_64 rng(1000003ull * k + 17);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> x(static_cast<size_t>(n) * q);
    for (double& v : x) v = g(rng);
    for (int i = 0; i < n; ++i)
      b.y.push_back(2.0 * x[i] - 1.0 * x[static_cast<size_t>(n) + i] + g(rng));
    b.X.insert(b.X.end(), x.begin(), x.end());
  }
  return b;
}

double lambda_for(int n, int q) {
  const Blocks b0 = make(0, 1, n, q);
  double m = 0;
  for (int c = 0; c < q; ++c) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += b0.y[i] * b0.X[static_cast<size_t>(c) * n + i];
    m = std::max(m, std::fabs(s));
  }
  return 0.05 * m;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (argc < 5) {
    if (rank == 0) std::fprintf(stderr, "usage: bench_mpi weak|strong|threads B n q\n");
    MPI_Finalize();
    return 2;
  }
  const char* mode = argv[1];
  const int B = std::atoi(argv[2]), n = std::atoi(argv[3]), q = std::atoi(argv[4]);
  const bool threads = std::strcmp(mode, "threads") == 0;
  int k0 = 0, k1 = B;
  if (std::strcmp(mode, "weak") == 0) {
    k0 = rank * B;
    k1 = k0 + B;
  } else if (std::strcmp(mode, "strong") == 0) {
    k0 = static_cast<int>(static_cast<long long>(B) * rank / size);
    k1 = static_cast<int>(static_cast<long long>(B) * (rank + 1) / size);
  }
  const Blocks b = make(k0, k1, n, q);
  const double lambda = lambda_for(n, q);
  const int fcomm = static_cast<int>(MPI_Comm_c2f(MPI_COMM_WORLD));
  std::vector<double> result(b.p);
  std::vector<double> times;
  double traffic[6] = {0};
  for (int rep = 0; rep < 6; ++rep) {
    MPI_Barrier(MPI_COMM_WORLD);
    blocklasso_mpi_traffic_reset();
    const double t0 = MPI_Wtime();
    if (threads)
      X_main_block_packed(b.y.data(), b.X.data(), b.n_vec.data(), &b.n, &b.p, &b.bigK, &lambda,
                          b.w.data(), result.data());
    else
      X_main_block_mpi(b.y.data(), b.X.data(), b.n_vec.data(), &b.n, &b.p, &b.bigK, &lambda,
                       b.w.data(), result.data(), &k0, &fcomm);
    double t = MPI_Wtime() - t0, slowest = t;
    MPI_Allreduce(&t, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    if (rep > 0) times.push_back(slowest);
    blocklasso_mpi_traffic(traffic);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  // The share of the last fit that each process spent in MPI calls, the
  // largest of them.
  double wait = traffic[5], wait_max = wait;
  MPI_Allreduce(&wait, &wait_max, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  int threads_now = 0, reason = 0, cpus = 0;
  blocklasso_get_threads(&threads_now, &reason, &cpus);
  if (rank == 0)
    std::printf("%-7s ranks %d threads/rank %d blocks %d (%d x %d): %.4f s per fit; "
                "decisions %.0f (exact fold %.0f), rank 0 sent %.0f bytes in %.0f messages; "
                "largest share in MPI %.1f%%\n",
                mode, size, threads_now, threads ? B : (std::strcmp(mode, "weak") == 0 ? B * size : B),
                n, q, median, traffic[0], traffic[1], traffic[3], traffic[4],
                100.0 * wait_max / median);
  MPI_Finalize();
  return 0;
}
