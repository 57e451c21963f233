// Binomial and Poisson paths over MPI processes against the one-process
// fit, bit for bit: the blocks cut into contiguous runs, one per process,
// each process giving only its blocks' rows, observation weights and
// offsets; every process's outputs (coefficients, intercepts, gaps,
// sweeps, deviances, null deviances, lambda values fitted, state) must be
// the one-process outputs for its blocks, on 1 and 3 threads per process,
// blocks of 5 and of 20 columns.
// One block is separable and stops at the end of its path.
//
//   mpirun -np N mpi_glm
#include <mpi.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "blocklasso_mpi.h"
#include "mpi_support.h"

namespace {

using namespace mpi_support;

// Blocks lie one after another. y, v and off hold one entry per row. X holds each block's n_vec[k]
// * q entries column by column, and w holds q penalty weights per block.
struct Problem {
  std::vector<double> y, X, w, v, off;
  std::vector<int> n_vec;
  int q = 0;
};

// q = 5, or 20: wider than 16 columns, each lambda's start extrapolated.
Problem problem(int family, int q) {
  Problem s;
  s.n_vec = {40, 0, 55, 30, 60, 25, 45};
  s.q = q;
  // The seed depends on the family only, so every process builds the same full problem by itself
  // and no data has to be sent.
  std::mt19937_64 rng(20270101 + family);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (size_t k = 0; k < s.n_vec.size(); ++k) {
    const int nk = s.n_vec[k];
    std::vector<double> X(static_cast<size_t>(nk) * s.q);
    for (double& x : X) x = nd(rng);
    for (int i = 0; i < nk; ++i) {
      // X[i] is column 0 and X[nk + i] is column 1 of the same row. The response depends on these
      // two columns alone, and the others are noise.
      double eta = 0.1 + X[i] - 0.5 * X[nk + i];
      double y;
      // Block 3's binomial response is 1 exactly where column 0 is positive, so that column alone
      // separates the classes. The other blocks draw theirs at random.
      if (family == BLOCKLASSO_FAMILY_BINOMIAL)
        y = k == 3 ? (X[i] > 0 ? 1.0 : 0.0) : (u(rng) < 1 / (1 + std::exp(-eta)) ? 1.0 : 0.0);
      else
        y = std::poisson_distribution<int>(std::exp(0.5 * eta))(rng);
      s.y.push_back(y);
      // Every sixth row of a block (0, 6, 12, ...) gets weight zero. The others cycle through 2, 3
      // and 1, so rows that count for nothing also go through the cut.
      s.v.push_back(i % 6 == 0 ? 0.0 : 1.0 + i % 3);
      s.off.push_back(0.2 * std::sin(i));
    }
    s.X.insert(s.X.end(), X.begin(), X.end());
  }
  s.w.assign(s.n_vec.size() * s.q, 1.0);
  s.w[2] = 0.0;
  return s;
}

struct Out {
  std::vector<double> beta, a0, gap, dev, null_dev, state;
  std::vector<int> sweeps, fitted;
};

// Fits blocks k0 ... k1-1 cut out of the full problem. A null fcomm takes the one-process entry;
// otherwise k0 also tells the MPI entry where this run of blocks starts.
Out fit(const Problem& s, int family, int k0, int k1, const std::vector<double>& lambda,
        const int* fcomm) {
  const int K = k1 - k0, q = s.q, L = static_cast<int>(lambda.size()), p = K * q;
  long long row0 = 0, rows = 0;
  for (int k = 0; k < k0; ++k) row0 += s.n_vec[k];
  for (int k = k0; k < k1; ++k) rows += s.n_vec[k];
  Out o;
  // The one extra element keeps data() pointing at storage when K is 0. The callers' comparisons
  // leave it out, and -7 marks entries that no fit has written.
  o.beta.assign(p * L + 1, -7);
  o.a0.assign(K * L + 1, -7);
  o.gap = o.dev = o.a0;
  o.null_dev.assign(K + 1, -7);
  o.sweeps.assign(K * L + 1, -7);
  o.fitted.assign(K + 1, -7);
  o.state.assign(p + 1, 0.0);
  auto rows_of = [&](const std::vector<double>& a) {
    std::vector<double> r(a.begin() + row0, a.begin() + row0 + rows);
    // A run can have no rows: with 7 processes, process 1 holds only the empty block 1. The
    // padding gives the pointer an element, while req.n stays 0.
    if (r.empty()) r.push_back(0.0);
    return r;
  };
  const std::vector<double> y = rows_of(s.y), v = rows_of(s.v), off = rows_of(s.off);
  // Each earlier row takes up q entries of X, so the offset is row0 * q. For k0 = 3 and q = 5 that
  // is 95 * 5 = 475.
  std::vector<double> X(s.X.begin() + row0 * q, s.X.begin() + (row0 + rows) * q);
  std::vector<double> w(s.w.begin() + k0 * q, s.w.begin() + k1 * q);
  std::vector<int> n_vec(s.n_vec.begin() + k0, s.n_vec.begin() + k1);
  for (auto* a : {&X, &w})
    if (a->empty()) a->push_back(0.0);
  if (n_vec.empty()) n_vec.push_back(0);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.family = family;
  req.y = y.data();
  req.X = X.data();
  req.n_vec = n_vec.data();
  req.n = static_cast<int>(rows);
  req.p = p;
  req.bigK = K;
  req.pen_wei = w.data();
  req.L = L;
  req.lambda = lambda.data();
  req.state = o.state.data();
  req.beta = o.beta.data();
  req.a0 = o.a0.data();
  req.gap = o.gap.data();
  req.sweeps = o.sweeps.data();
  req.obs_w = v.data();
  req.offset = off.data();
  req.dev = o.dev.data();
  req.null_dev = o.null_dev.data();
  req.fitted = o.fitted.data();
  std::string err;
  if (fcomm) {
    err = capture_stderr([&] { blocklasso_path_mpi(&req, &k0, fcomm); });
  } else {
    err = capture_stderr([&] { blocklasso_path(&req); });
  }
  check(err.empty(), "a fit reported: " + err);
  return o;
}

void glm_fits() {
  for (int family : {BLOCKLASSO_FAMILY_BINOMIAL, BLOCKLASSO_FAMILY_POISSON})
  for (int width : {5, 20}) {
    const Problem s = problem(family, width);
    const int bigK = static_cast<int>(s.n_vec.size()), q = s.q;
    std::vector<double> lambda;
    // The path falls from 30 through 12 and 4.8 to about 0.0013.
    for (int l = 0; l < 12; ++l) lambda.push_back(30.0 * std::pow(0.4, l));
    const int L = static_cast<int>(lambda.size());
    const int one = 1;
    // Every process computes the whole reference by itself on one thread, outside any
    // communicator.
    blocklasso_set_threads(&one);
    const Out all = fit(s, family, 0, bigK, lambda, nullptr);
    // Without this check the comparison could pass without a path that ends early ever being
    // tried.
    if (family == BLOCKLASSO_FAMILY_BINOMIAL)
      check(all.fitted[3] < L, "the separable block did not stop at the end of its path");
    for (int m = 1; m <= world_size(); ++m) {
      // The split is collective over all processes, so those left out of this m must still come
      // round for the next one.
      MPI_Comm comm = first_processes(m);
      if (comm == MPI_COMM_NULL) continue;
      const int me = world_rank(), fcomm = static_cast<int>(MPI_Comm_c2f(comm));
      // Integer division gives contiguous runs without gaps: 3 processes get blocks 0-1, 2-3 and
      // 4-6. With more than 7 processes, some hold no block.
      const int k0 = me * bigK / m, k1 = (me + 1) * bigK / m, K = k1 - k0;
      for (int threads : {1, 3}) {
        blocklasso_set_threads(&threads);
        const Out part = fit(s, family, k0, k1, lambda, &fcomm);
        bool same = same_bits(part.state.data(), all.state.data() + k0 * q, K * q) &&
                    same_bits(part.null_dev.data(), all.null_dev.data() + k0, K);
        for (int k = 0; k < K; ++k) same = same && part.fitted[k] == all.fitted[k0 + k];
        for (int l = 0; l < L; ++l) {
          // The strides differ: K * q per lambda value in the part, bigK * q in the whole. With 3
          // processes and q = 5, process 1 at l = 1 compares offset 10 with 35 + 10 = 45.
          same = same && same_bits(part.beta.data() + l * K * q,
                                   all.beta.data() + l * bigK * q + k0 * q, K * q);
          same = same && same_bits(part.a0.data() + l * K, all.a0.data() + l * bigK + k0, K);
          same = same && same_bits(part.gap.data() + l * K, all.gap.data() + l * bigK + k0, K);
          same = same && same_bits(part.dev.data() + l * K, all.dev.data() + l * bigK + k0, K);
          for (int k = 0; k < K; ++k)
            same = same && part.sweeps[l * K + k] == all.sweeps[l * bigK + k0 + k];
        }
        check(same, std::string(family == 1 ? "binomial, " : "Poisson, ") +
                        std::to_string(q) + " columns, " + std::to_string(m) + " processes, " +
                        std::to_string(threads) + " threads: outputs differ");
      }
      MPI_Comm_free(&comm);
    }
    const int zero = 0;
    blocklasso_set_threads(&zero);
  }
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  glm_fits();
  // finish sums the failures over all processes and finalizes MPI, so every process exits with the
  // same status and no MPI call may follow it.
  return finish("mpi_glm");
}
