// The sparse design over MPI processes against the one-process fit, bit
// for bit: a problem of compressed columns is cut into contiguous runs of
// blocks, one run per process, each process giving only its blocks'
// pointers, row indices and values; every process's outputs must be the
// one-process outputs for its blocks (memcmp), on 1 and 3 threads per
// process, with and without intercept and standardisation. Every other
// block is sparse enough to be fitted in residual form, so that both forms
// are cut among the processes.
//
//   mpirun -np N mpi_sparse
#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "blocklasso_mpi.h"
#include "mpi_support.h"

namespace {

using namespace mpi_support;

struct Sparse {
  std::vector<double> y, w, values;
  std::vector<int> n_vec, col_ptr, row_idx;
  std::vector<long long> first;  // where each block's entries start
  int q = 0;
};

Sparse sparse_problem() {
  Sparse s;
  s.n_vec = {40, 0, 55, 30, 60, 25, 45};
  s.q = 9;
  std::mt19937_64 rng(20261225);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p01(0.0, 1.0);
  long long total = 0;
  int block = 0;
  for (int nk : s.n_vec) {
    const double density = block++ % 2 == 1 ? 0.06 : 0.25;
    s.first.push_back(total);
    std::vector<double> fit(nk, 1.0);
    int count = 0;
    s.col_ptr.push_back(0);
    for (int j = 0; j < s.q; ++j) {
      for (int i = 0; i < nk; ++i)
        if (p01(rng) < density) {
          const double v = u(rng) + (j == 4 ? 3.0 : 0.0);
          s.row_idx.push_back(i);
          s.values.push_back(v);
          if (j < 4) fit[i] += (j + 1) * v;
          ++count;
        }
      s.col_ptr.push_back(count);
    }
    total += count;
    for (int i = 0; i < nk; ++i) s.y.push_back(fit[i] + 0.3 * u(rng));
  }
  s.first.push_back(total);
  s.w.assign(s.n_vec.size() * s.q, 1.0);
  s.w[2] = 0.0;
  return s;
}

struct Out {
  std::vector<double> beta, a0, gap, state;
  std::vector<int> sweeps;
};

// The request on blocks k0 ... k1-1 of s; comm null: on its own.
Out fit(const Sparse& s, int k0, int k1, int icpt, const std::vector<double>& lambda,
        const int* fcomm) {
  const int K = k1 - k0, q = s.q, L = static_cast<int>(lambda.size()), p = K * q;
  long long row0 = 0, rows = 0;
  for (int k = 0; k < k0; ++k) row0 += s.n_vec[k];
  for (int k = k0; k < k1; ++k) rows += s.n_vec[k];
  Out o;
  o.beta.assign(p * L + 1, -7);
  o.a0.assign(K * L + 1, -7);
  o.gap.assign(K * L + 1, -7);
  o.sweeps.assign(K * L + 1, -7);
  o.state.assign(p + 1, 0.0);
  std::vector<double> y(s.y.begin() + row0, s.y.begin() + row0 + rows);
  std::vector<double> w(s.w.begin() + k0 * q, s.w.begin() + k1 * q);
  std::vector<int> n_vec(s.n_vec.begin() + k0, s.n_vec.begin() + k1);
  std::vector<int> col_ptr(s.col_ptr.begin() + k0 * (q + 1), s.col_ptr.begin() + k1 * (q + 1));
  std::vector<int> row_idx(s.row_idx.begin() + s.first[k0], s.row_idx.begin() + s.first[k1]);
  std::vector<double> values(s.values.begin() + s.first[k0], s.values.begin() + s.first[k1]);
  for (auto* v : {&y, &w, &values})
    if (v->empty()) v->push_back(0.0);
  for (auto* v : {&n_vec, &col_ptr, &row_idx})
    if (v->empty()) v->push_back(0);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = icpt;
  req.opt.standardize = icpt;
  req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
  req.y = y.data();
  req.n_vec = n_vec.data();
  req.n = static_cast<int>(rows);
  req.p = p;
  req.bigK = K;
  req.pen_wei = w.data();
  req.col_ptr = col_ptr.data();
  req.row_idx = row_idx.data();
  req.values = values.data();
  req.L = L;
  req.lambda = lambda.data();
  req.state = o.state.data();
  req.beta = o.beta.data();
  req.a0 = o.a0.data();
  req.gap = o.gap.data();
  req.sweeps = o.sweeps.data();
  std::string err;
  if (fcomm) {
    err = capture_stderr([&] { blocklasso_path_mpi(&req, &k0, fcomm); });
  } else {
    err = capture_stderr([&] { blocklasso_path(&req); });
  }
  check(err.empty(), "a sparse fit reported: " + err);
  return o;
}

void sparse_fits() {
  const Sparse s = sparse_problem();
  const int bigK = static_cast<int>(s.n_vec.size()), q = s.q;
  const std::vector<double> lambda = {20.0, 8.0, 3.0, 1.0, 0.2};
  for (int m = 1; m <= world_size(); ++m) {
    MPI_Comm comm = first_processes(m);
    if (comm == MPI_COMM_NULL) continue;
    const int me = world_rank(), fcomm = static_cast<int>(MPI_Comm_c2f(comm));
    const int k0 = me * bigK / m, k1 = (me + 1) * bigK / m, K = k1 - k0, L = 5;
    for (int icpt = 0; icpt <= 1; ++icpt) {
      const int one = 1;
      blocklasso_set_threads(&one);
      const Out all = fit(s, 0, bigK, icpt, lambda, nullptr);
      for (int v = 0; v < bigK * L; ++v) check(all.gap[v] <= 1e-7, "a sparse fit is not certified");
      for (int threads : {1, 3}) {
        blocklasso_set_threads(&threads);
        const Out part = fit(s, k0, k1, icpt, lambda, &fcomm);
        bool same = same_bits(part.state.data(), all.state.data() + k0 * q, K * q);
        for (int l = 0; l < L; ++l) {
          same = same && same_bits(part.beta.data() + l * K * q, all.beta.data() + l * bigK * q + k0 * q,
                                   K * q);
          same = same && same_bits(part.a0.data() + l * K, all.a0.data() + l * bigK + k0, K);
          same = same && same_bits(part.gap.data() + l * K, all.gap.data() + l * bigK + k0, K);
          for (int k = 0; k < K; ++k)
            same = same && part.sweeps[l * K + k] == all.sweeps[l * bigK + k0 + k];
        }
        check(same, std::to_string(m) + " processes, " + std::to_string(threads) +
                        " threads, intercept " + std::to_string(icpt) + ": sparse outputs differ");
      }
    }
    const int zero = 0;
    blocklasso_set_threads(&zero);
    MPI_Comm_free(&comm);
  }
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  sparse_fits();
  return finish("mpi_sparse");
}
