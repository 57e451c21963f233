// The fits over MPI processes against the one-process fit, bit for bit:
// every problem of the solver's differential families is cut into
// contiguous runs of blocks at random places, one run per process, and
// each process's results must be the one-process results for its blocks
// (memcmp), on 1 and 3 threads per process, with the stopping decisions
// from the bounds and with every decision from the exact fold passed
// process to process (blocklasso_test_force_exact_fold of the threaded
// test build). The path entries likewise, under both rules.
//
//   mpirun -np N mpi_fits
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "blocklasso_mpi.h"
#include "mpi_support.h"
#include "solver_problems.h"

// Test hook whose setting outlives the call: 1 makes the joint stopping decisions take the exact
// fold, 0 restores the normal choice. Both fit loops below set it just before an MPI run and put
// it back to 0 afterwards, so that later runs do not inherit a forced fold.
extern "C" void blocklasso_test_force_exact_fold(int on);

namespace {

using namespace mpi_support;
using solver_problems::Family;
using solver_problems::Problem;

// Flattens a problem into the arrays the packed entries take. All blocks share one column count q
// = p / bigK, so block k's coefficients start at k * q; the slice offsets below rest on this. The
// problem needs at least one block, or the division has a zero divisor.
Packed packed_of(const Problem& pr) {
  Packed pk;
  const int bigK = static_cast<int>(pr.n_vec.size());
  pk.q = pr.p / bigK;
  pk.n_vec = pr.n_vec;
  pk.X = solver_problems::pack(pr);
  int rows = 0;
  for (int nk : pr.n_vec) rows += nk;
  // Keeps only as many responses as the blocks have rows in total; pr.y may be longer but must not
  // be shorter.
  pk.y.assign(pr.y.begin(), pr.y.begin() + rows);
  pk.w = pr.w;
  return pk;
}

// m - 1 distinct cuts among 1 ... bigK - 1, ascending: process r holds
// blocks cut[r] ... cut[r+1]-1.
std::vector<int> cuts(int bigK, int m, std::uint64_t seed) {
  // The generator depends on the seed alone, so all processes work out the same cuts without
  // exchanging anything.
  std::mt19937_64 rng(seed * 7919 + 13);
  std::vector<int> inner;
  for (int k = 1; k < bigK; ++k) inner.push_back(k);
  std::shuffle(inner.begin(), inner.end(), rng);
  // Needs 1 <= m <= bigK. The values are distinct, so no run is empty. For bigK = 5 and m = 3, a
  // shuffle to 3, 1, 4, 2 keeps 3 and 1, which gives cut = 0, 1, 3, 5 and the runs {0}, {1, 2},
  // {3, 4}.
  std::vector<int> cut(inner.begin(), inner.begin() + (m - 1));
  std::sort(cut.begin(), cut.end());
  cut.insert(cut.begin(), 0);
  cut.push_back(bigK);
  return cut;
}

// The library entries take the communicator as a Fortran integer handle, passed by address.
int fortran(MPI_Comm c) { return static_cast<int>(MPI_Comm_c2f(c)); }

void set_threads(int t) { blocklasso_set_threads(&t); }

// X_main_block_mpi on every family problem.
void classic_fits(int per_family) {
  const int R = world_size(), me = world_rank();
  for (const Family& fam : solver_problems::kFamilies) {
    for (int t = 0; t < per_family && t < fam.problems; ++t) {
      // The pointer difference is the family's index in kFamilies: index 2 with t = 4 gives seed
      // 2005. The seed is part of the failure message, so a failing problem can be built again.
      const std::uint64_t seed = 1000 * (&fam - solver_problems::kFamilies) + t + 1;
      const std::string where = std::string(fam.name) + ", seed " + std::to_string(seed);
      const Problem pr = solver_problems::family_problem(fam, seed);
      const int bigK = static_cast<int>(pr.n_vec.size());
      const Packed pk = packed_of(pr);
      // The reference is the one-process fit on one thread, which each process computes for itself
      // on the whole problem.
      set_threads(1);
      std::string want_err;
      std::vector<double> want;
      want_err = capture_stderr([&] { want = solver_problems::fit_packed(pr); });
      // With fewer blocks than processes only the first bigK processes take part, since cuts() can
      // make at most bigK non-empty runs.
      const int m = bigK < R ? bigK : R;
      const std::vector<int> cut = cuts(bigK, m, seed);
      MPI_Comm comm = first_processes(m);
      // Must come before part_of: cut has m + 1 entries, so cut[me + 1] exists only for ranks
      // below m. The processes left out go on to the next problem and stay in step with the loop.
      if (comm == MPI_COMM_NULL) continue;
      const Part pt = part_of(pk, cut[me], cut[me + 1]);
      const int fcomm = fortran(comm);
      // All processes of comm run the four combinations in the same order, so their calls into the
      // MPI entry pair up. A process that skipped one would leave the others waiting or matched
      // with a different run.
      for (int threads : {1, 3})
        for (int exact : {0, 1}) {
          set_threads(threads);
          blocklasso_test_force_exact_fold(exact);
          // The fill of -7 makes a coefficient that the call never wrote show up in the
          // comparison, where a zero could pass for a result. The size is at least 1, so data()
          // points to real storage even without columns.
          std::vector<double> got(pt.p > 0 ? pt.p : 1, -7.0);
          const std::string err = capture_stderr([&] {
            X_main_block_mpi(pt.y.data(), pt.X.data(), pt.n_vec.data(), &pt.n, &pt.p, &pt.bigK,
                             &pr.lambda, pt.w.data(), got.data(), &pt.first, &fcomm);
          });
          const std::string what = where + ", " + std::to_string(threads) + " threads" +
                                   (exact ? ", exact fold" : "");
          // A process's coefficients are a contiguous slice of the full vector. With cut = 0, 2, 5
          // and q = 3, process 1 compares its 9 values with want[6] ... want[14].
          check(same_bits(got.data(), want.data() + static_cast<size_t>(cut[me]) * pk.q,
                          static_cast<size_t>(pt.p)),
                what + ": coefficients differ from the one-process fit");
          // A refusal or overflow of the one-process fit: one line here too.
          check(lines(err) == lines(want_err), what + ": lines on standard error: " + err);
        }
      blocklasso_test_force_exact_fold(0);
      set_threads(0);
      // Only members get here, as the others left at the MPI_COMM_NULL test; MPI_Comm_free must
      // not be given a null communicator.
      MPI_Comm_free(&comm);
    }
  }
}

// X_path_lambda_max_mpi and X_path_block_mpi against the one-process
// entries on the packed problems of some families.
void path_fits(int per_family) {
  const int R = world_size(), me = world_rank();
  for (const Family& fam : solver_problems::kFamilies) {
    for (int t = 0; t < per_family && t < fam.problems; ++t) {
      const std::uint64_t seed = 5000 + 1000 * (&fam - solver_problems::kFamilies) + t;
      const Problem pr = solver_problems::family_problem(fam, seed);
      const int bigK = static_cast<int>(pr.n_vec.size());
      const Packed pk = packed_of(pr);
      const int p = pr.p, q = pk.q;
      int n = static_cast<int>(pk.y.size());
      const int m = bigK < R ? bigK : R;
      const std::vector<int> cut = cuts(bigK, m, seed);
      MPI_Comm comm = first_processes(m);
      if (comm == MPI_COMM_NULL) continue;
      const Part pt = part_of(pk, cut[me], cut[me + 1]);
      const int fcomm = fortran(comm);
      // Padded copies, so that the one-process entries get a valid pointer even for empty data. n
      // was taken from pk.y beforehand and does not count the padding.
      std::vector<double> yy = pk.y, XX = pk.X;
      if (yy.empty()) yy.push_back(0.0);
      if (XX.empty()) XX.push_back(0.0);
      // Intercept and standardize are switched together, and each setting is run under rule 0
      // (classic) and rule 1 (certified).
      for (int flags = 0; flags < 2; ++flags)
        for (int rule = 0; rule < 2; ++rule) {
          const std::string what = std::string(fam.name) + ", seed " + std::to_string(seed) +
                                   (flags ? ", intercept and standardize" : "") +
                                   (rule ? ", certified" : ", classic");
          const int icpt = flags, stdz = flags;
          set_threads(1);
          double lmax = 0, lmax_mpi = 0;
          capture_stderr([&] {
            X_path_lambda_max(yy.data(), XX.data(), pk.n_vec.data(), &n, &p, &bigK, pk.w.data(),
                              &icpt, &stdz, &lmax);
          });
          set_threads(3);
          capture_stderr([&] {
            X_path_lambda_max_mpi(pt.y.data(), pt.X.data(), pt.n_vec.data(), &pt.n, &pt.p,
                                  &pt.bigK, pt.w.data(), &icpt, &stdz, &lmax_mpi, &pt.first,
                                  &fcomm);
          });
          // Comparing bits is stricter than ==, as 0 and -0 differ, yet it accepts a NaN that has
          // the same bits on both sides.
          check(same_bits(&lmax, &lmax_mpi, 1), what + ": lambda_max");
          // Four decreasing values, each 0.3 times the one before: lmax = 2 gives 2, 0.6, 0.18,
          // 0.054. They come from the one-process lmax, so all processes pass identical lambdas. A
          // zero, negative or non-finite lmax cannot scale a grid, and the single value 0.5 is
          // used instead.
          std::vector<double> lambda;
          if (std::isfinite(lmax) && lmax > 0)
            for (int l = 0; l < 4; ++l) lambda.push_back(lmax * std::pow(0.3, l));
          else
            lambda.push_back(0.5);
          const int L = static_cast<int>(lambda.size());
          const double thresh = 1e-7, lambda_prev = -1;
          const int maxit = 1000;
          // The one-process outputs are stored lambda by lambda: beta has p values per lambda,
          // while a0, gap and sweeps have bigK. The extra element keeps beta non-empty when p is
          // 0.
          std::vector<double> state(p > 0 ? p : 1, 0.0), beta(p * L + 1), a0(bigK * L),
              gap(bigK * L);
          std::vector<int> sweeps(bigK * L);
          set_threads(1);
          capture_stderr([&] {
            X_path_block(yy.data(), XX.data(), pk.n_vec.data(), &n, &p, &bigK, pk.w.data(), &L,
                         lambda.data(), &icpt, &stdz, &rule, &thresh, &maxit, state.data(),
                         &lambda_prev, beta.data(), a0.data(), gap.data(), sweeps.data());
          });
          for (int threads : {1, 3})
            for (int exact : {0, 1}) {
              if (rule == 1 && exact) continue;  // no joint decisions to force
              set_threads(threads);
              blocklasso_test_force_exact_fold(exact);
              const int K = pt.bigK, pp = pt.p;
              // Fresh buffers for each run: state is written by the call, and each run has to
              // start from zeros as the reference did.
              std::vector<double> st(pp > 0 ? pp : 1, 0.0), b(pp * L + 1), a(K * L), g(K * L);
              std::vector<int> sw(K * L);
              capture_stderr([&] {
                X_path_block_mpi(pt.y.data(), pt.X.data(), pt.n_vec.data(), &pt.n, &pt.p, &pt.bigK,
                                 pt.w.data(), &L, lambda.data(), &icpt, &stdz, &rule, &thresh,
                                 &maxit, st.data(), &lambda_prev, b.data(), a.data(), g.data(),
                                 sw.data(), &pt.first, &fcomm);
              });
              bool same = same_bits(st.data(), state.data() + cut[me] * q, pp);
              for (int l = 0; l < L; ++l) {
                // The stride is local on the left and global on the right. With bigK = 5, q = 2
                // and cut = 0, 2, 5, process 1 has K = 3 and pp = 6; at l = 1 it compares b[6 ...
                // 11] with beta[14 ... 19], and a[3 ... 5] with a0[7 ... 9].
                same = same && same_bits(b.data() + l * pp, beta.data() + l * p + cut[me] * q, pp);
                same = same && same_bits(a.data() + l * K, a0.data() + l * bigK + cut[me], K);
                same = same && same_bits(g.data() + l * K, gap.data() + l * bigK + cut[me], K);
                for (int k = 0; k < K; ++k)
                  same = same && sw[l * K + k] == sweeps[l * bigK + cut[me] + k];
              }
              check(same, what + ", " + std::to_string(threads) + " threads" +
                              (exact ? ", exact fold" : "") + ": path outputs differ");
            }
          blocklasso_test_force_exact_fold(0);
          // The path request over the processes: the same bits, and each
          // process's forms the slice of the one-process forms.
          std::vector<int> form_all(bigK > 0 ? bigK : 1, -7);
          {
            // The braces zero the whole request, so whatever is not assigned below stays null or
            // 0.
            blocklasso_path_request one{};
            blocklasso_path_options_init(&one.opt);
            one.y = yy.data();
            one.X = XX.data();
            one.n_vec = pk.n_vec.data();
            one.n = n;
            one.p = p;
            one.bigK = bigK;
            one.pen_wei = pk.w.data();
            one.form = form_all.data();  // L = 0: the forms alone
            capture_stderr([&] { blocklasso_path(&one); });
          }
          {
            const int K = pt.bigK, pp = pt.p;
            std::vector<double> st(pp > 0 ? pp : 1, 0.0), b(pp * L + 1), a(K * L + 1),
                g(K * L + 1);
            // The braces give used two elements, both -7; parentheses would have asked for a size.
            // used[0] >= 1 later shows that the thread count was written.
            std::vector<int> sw(K * L + 1), form(K > 0 ? K : 1, -7), used{-7, -7};
            blocklasso_path_request req{};
            blocklasso_path_options_init(&req.opt);
            req.opt.intercept = icpt;
            req.opt.standardize = stdz;
            req.opt.rule = rule;
            req.opt.thresh = thresh;
            req.opt.maxit = maxit;
            req.y = pt.y.data();
            req.X = pt.X.data();
            req.n_vec = pt.n_vec.data();
            req.n = pt.n;
            req.p = pt.p;
            req.bigK = pt.bigK;
            req.pen_wei = pt.w.data();
            req.L = L;
            req.lambda = lambda.data();
            req.state = st.data();
            req.lambda_prev = lambda_prev;
            req.beta = b.data();
            req.a0 = a.data();
            req.gap = g.data();
            req.sweeps = sw.data();
            req.form = form.data();
            req.threads = used.data();
            set_threads(2);
            // The captured text is kept here because the check of forms and threads below accepts
            // a call that reported something on standard error. The outputs are compared in either
            // case.
            const std::string err = capture_stderr([&] { blocklasso_path_mpi(&req, &pt.first, &fcomm); });
            bool same = same_bits(st.data(), state.data() + cut[me] * q, pp);
            for (int l = 0; l < L; ++l) {
              same = same && same_bits(b.data() + l * pp, beta.data() + l * p + cut[me] * q, pp);
              same = same && same_bits(a.data() + l * K, a0.data() + l * bigK + cut[me], K);
              same = same && same_bits(g.data() + l * K, gap.data() + l * bigK + cut[me], K);
              for (int k = 0; k < K; ++k)
                same = same && sw[l * K + k] == sweeps[l * bigK + cut[me] + k];
            }
            check(same, what + ": blocklasso_path_mpi's outputs differ");
            bool forms = used[0] >= 1;
            for (int k = 0; k < K; ++k) forms = forms && form[k] == form_all[cut[me] + k];
            check(forms || !err.empty(), what + ": blocklasso_path_mpi's forms or threads");
          }
          // The elastic net over the processes: the one-process request's
          // bits (alpha travels in the request).
          if (rule == 1) {
            const double alpha = 0.5;
            // The net needs its own reference, since alpha = 0.5 changes the solution and the
            // arrays above were computed without it. Deviances have one value per block and
            // lambda, null deviances one per block.
            std::vector<double> st1(p > 0 ? p : 1, 0.0), b1(p * L + 1), a1(bigK * L + 1),
                g1(bigK * L + 1);
            std::vector<int> sw1(bigK * L + 1);
            std::vector<double> dev1(bigK * L + 1), null1(bigK + 1);
            blocklasso_path_request one{};
            blocklasso_path_options_init(&one.opt);
            one.opt.intercept = icpt;
            one.opt.standardize = stdz;
            one.opt.thresh = thresh;
            one.opt.maxit = maxit;
            one.opt.alpha = alpha;
            one.y = yy.data();
            one.X = XX.data();
            one.n_vec = pk.n_vec.data();
            one.n = n;
            one.p = p;
            one.bigK = bigK;
            one.pen_wei = pk.w.data();
            one.L = L;
            one.lambda = lambda.data();
            one.state = st1.data();
            one.lambda_prev = lambda_prev;
            one.beta = b1.data();
            one.a0 = a1.data();
            one.gap = g1.data();
            one.sweeps = sw1.data();
            one.dev = dev1.data();
            one.null_dev = null1.data();
            set_threads(1);
            capture_stderr([&] { blocklasso_path(&one); });
            const int K = pt.bigK, pp = pt.p;
            std::vector<double> st(pp > 0 ? pp : 1, 0.0), b(pp * L + 1), a(K * L + 1),
                g(K * L + 1);
            std::vector<int> sw(K * L + 1);
            std::vector<double> dev(K * L + 1), nulld(K + 1);
            // The copy carries over the options with alpha, the lambda grid, L and lambda_prev.
            // Each data, size and output field must then be redirected to this process's part; an
            // output pointer left over would overwrite the reference it is compared with.
            blocklasso_path_request req = one;
            req.y = pt.y.data();
            req.X = pt.X.data();
            req.n_vec = pt.n_vec.data();
            req.n = pt.n;
            req.p = pt.p;
            req.bigK = pt.bigK;
            req.pen_wei = pt.w.data();
            req.state = st.data();
            req.beta = b.data();
            req.a0 = a.data();
            req.gap = g.data();
            req.sweeps = sw.data();
            req.dev = dev.data();
            req.null_dev = nulld.data();
            set_threads(3);
            capture_stderr([&] { blocklasso_path_mpi(&req, &pt.first, &fcomm); });
            bool same = same_bits(st.data(), st1.data() + cut[me] * q, pp);
            for (int l = 0; l < L; ++l) {
              same = same && same_bits(b.data() + l * pp, b1.data() + l * p + cut[me] * q, pp);
              same = same && same_bits(a.data() + l * K, a1.data() + l * bigK + cut[me], K);
              same = same && same_bits(g.data() + l * K, g1.data() + l * bigK + cut[me], K);
              same = same && same_bits(dev.data() + l * K, dev1.data() + l * bigK + cut[me], K);
              for (int k = 0; k < K; ++k) same = same && sw[l * K + k] == sw1[l * bigK + cut[me] + k];
            }
            // Outside the loop over lambda because null_dev has no lambda dimension: block k of
            // this process is entry cut[me] + k of the reference.
            same = same && same_bits(nulld.data(), null1.data() + cut[me], K);
            check(same, what + ": the elastic net's outputs (and deviances) over the processes differ");
          }
        }
      set_threads(0);
      MPI_Comm_free(&comm);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  classic_fits(12);
  // Each path problem takes 12 runs of X_path_block_mpi: for both flag settings, four under rule 0
  // and two under rule 1, which skips the forced fold. The request runs come on top.
  path_fits(4);
  return finish("mpi_fits");
}
