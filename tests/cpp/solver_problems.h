// The problems of the solver's differential tests, shared by the suites
// that fit them (test_solver.cpp, solver_threads.cpp): a problem, the calls
// of both entries on it, and the families of problems aimed at each way the
// sweeps are organised.
#ifndef BLOCKLASSO_TESTS_SOLVER_PROBLEMS_H
#define BLOCKLASSO_TESTS_SOLVER_PROBLEMS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "blocklasso.h"

namespace solver_problems {

struct Problem {
  std::vector<double> y, X;  // X column-major, n x p
  std::vector<int> n_vec;
  int n = 0, p = 0;
  double lambda = 0;
  std::vector<double> w;
};

inline std::vector<double> fit(const Problem& pr, double fill = -7.0) {
  std::vector<double> result(pr.p > 0 ? pr.p : 1, fill);
  const int bigK = static_cast<int>(pr.n_vec.size());
  X_main_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &pr.p, &bigK, &pr.lambda,
               pr.w.data(), result.data());
  return result;
}

// Block k's n_vec[k] x (p / bigK) diagonal block of the full design, block
// after block.
inline std::vector<double> pack(const Problem& pr) {
  const int bigK = static_cast<int>(pr.n_vec.size());
  const int wid = pr.p / bigK;
  std::vector<double> packed;
  int row0 = 0;
  for (int k = 0; k < bigK; ++k) {
    for (int c = 0; c < wid; ++c)
      for (int i = 0; i < pr.n_vec[k]; ++i)
        packed.push_back(pr.X[static_cast<size_t>(k * wid + c) * pr.n + row0 + i]);
    row0 += pr.n_vec[k];
  }
  return packed;
}

inline std::vector<double> fit_packed(const Problem& pr, double fill = -7.0) {
  std::vector<double> result(pr.p > 0 ? pr.p : 1, fill);
  std::vector<double> packed = pack(pr);
  // Exactly the packed values (so that a read past them is caught), or one
  // value to give a valid address when there is nothing to pack.
  if (packed.empty()) packed.push_back(0.0);
  packed.shrink_to_fit();
  const int bigK = static_cast<int>(pr.n_vec.size());
  X_main_block_packed(pr.y.data(), packed.data(), pr.n_vec.data(), &pr.n, &pr.p, &bigK, &pr.lambda,
                      pr.w.data(), result.data());
  return result;
}

inline std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// ---------------------------------------------------------------------------
// Differential tests aimed at each way the sweeps are organised: a lone
// block (with its look-ahead over the next coordinates), groups of every
// size side by side, blocks of unequal sizes, many groups running sweeps
// ahead of the joint stopping decision, sparse fits where most coordinates
// never move, degenerate data, and a fit that turns into not-a-number in
// one block while the other blocks have run ahead. Each problem is fitted
// by both entries and compared bit for bit with the transcriptions.

struct Family {
  const char* name;
  int problems;
  std::vector<int> bigK, wid, rows;  // choices; rows: size of each block
  double lambda_frac;                // lambda up to this fraction of max_j |x_j'y|
  int correlated_every;              // every n-th problem has nearly collinear columns
  bool degenerate;                   // zero columns, zero-response blocks, negative weights
  bool overflow;                     // the largest block's sums overflow to inf / inf
};

inline const Family kFamilies[] = {
    {"lone block",
     60,
     {1},
     {1, 2, 3, 4, 5, 6, 7, 9, 13},
     {0, 1, 2, 3, 5, 8, 31, 64, 301},
     0.3,
     4,
     false,
     false},
    {"group sizes",
     80,
     {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 17},
     {1, 2, 3, 4, 5, 6},
     {4, 8, 12, 17, 23, 40, 61},
     0.3,
     5,
     false,
     false},
    {"unequal sizes",
     60,
     {3, 4, 5, 8, 9, 10},
     {1, 2, 3, 5},
     {0, 1, 2, 3, 5, 50, 201},
     0.3,
     4,
     false,
     false},
    {"many groups", 30, {33, 64}, {1, 2, 3}, {1, 2, 7, 16, 30}, 0.3, 3, false, false},
    {"sparse", 60, {1, 2, 4, 5, 9}, {3, 7, 12}, {20, 40, 80}, 0.9, 0, false, false},
    {"degenerate", 60, {1, 2, 4, 6, 9}, {1, 2, 3, 5}, {0, 2, 5, 9, 20}, 0.3, 4, true, false},
    {"overflow", 20, {1, 2, 5, 9, 13}, {1, 2, 3}, {3, 5, 9}, 0.1, 0, false, true},
};

inline Problem family_problem(const Family& fam, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto pick = [&rng](const std::vector<int>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  Problem pr;
  const int bigK = pick(fam.bigK);
  const int wid = pick(fam.wid);
  pr.p = bigK * wid;
  for (int k = 0; k < bigK; ++k) pr.n_vec.push_back(pick(fam.rows));
  int rows = 0;
  for (int nk : pr.n_vec) rows += nk;
  pr.n = rows + static_cast<int>(seed % 3);
  pr.y.resize(pr.n);
  for (double& v : pr.y) v = 3.0 * u(rng) + 1.0;
  pr.X.resize(static_cast<size_t>(pr.n) * pr.p);
  for (double& v : pr.X) v = u(rng);
  const bool correlated = fam.correlated_every > 0 && seed % fam.correlated_every == 0;
  // Nearly collinear columns in every other block: those crawl to the 50th
  // sweep while the rest settle early.
  for (int j = 0; correlated && j < pr.p; ++j)
    if ((j / wid) % 2 == 0)
      for (int i = 0; i < pr.n; ++i)
        pr.X[static_cast<size_t>(j) * pr.n + i] =
            pr.X[static_cast<size_t>(j - j % wid) * pr.n + i] + 1e-3 * u(rng);
  pr.w.resize(pr.p);
  for (double& v : pr.w) v = std::fabs(u(rng)) + 0.1;
  int row0 = 0;
  for (int k = 0; fam.degenerate && k < bigK; ++k) {
    const int nk = pr.n_vec[k];
    for (int c = 0; c < wid; ++c) {
      const int j = k * wid + c;
      if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)  // a zero column
        for (int i = 0; i < nk; ++i) pr.X[static_cast<size_t>(j) * pr.n + row0 + i] = 0.0;
      const int w_kind = std::uniform_int_distribution<int>(0, 3)(rng);
      if (w_kind == 0) pr.w[j] = 0.0;
      if (w_kind == 1) pr.w[j] = -pr.w[j];
    }
    if (k % 3 == 1)  // nom = 0 for every coordinate of the block
      for (int i = 0; i < nk; ++i) pr.y[row0 + i] = 0.0;
    row0 += nk;
  }
  if (fam.overflow) {
    // y_i x_i overflows to inf and so does x_i^2: the first sweep gives
    // inf / inf. The block is the largest, so it sweeps last.
    int big = 0;
    for (int k = 0; k < bigK; ++k)
      if (pr.n_vec[k] >= pr.n_vec[big]) big = k;
    pr.n_vec[big] += 2;
    pr.n += 2;
    pr = [&] {
      Problem q = pr;
      q.y.assign(q.n, 0.0);
      q.X.assign(static_cast<size_t>(q.n) * q.p, 0.0);
      int r0 = 0, old0 = 0;
      for (int k = 0; k < bigK; ++k) {
        const int old_nk = pr.n_vec[k] - (k == big ? 2 : 0);
        for (int i = 0; i < old_nk; ++i) q.y[r0 + i] = pr.y[old0 + i];
        for (int j = 0; j < q.p; ++j)
          for (int i = 0; i < old_nk; ++i)
            q.X[static_cast<size_t>(j) * q.n + r0 + i] =
                pr.X[static_cast<size_t>(j) * (pr.n - 2) + old0 + i];
        if (k == big)
          for (int i = old_nk; i < old_nk + 2; ++i) {
            q.y[r0 + i] = 1e200;
            for (int c = 0; c < wid; ++c)
              q.X[static_cast<size_t>(k * wid + c) * q.n + r0 + i] = 1e200;
          }
        r0 += pr.n_vec[k];
        old0 += old_nk;
      }
      return q;
    }();
  }
  double lambda_max = 0;
  row0 = 0;
  for (int k = 0; k < bigK; ++k) {
    for (int c = 0; c < wid; ++c) {
      double s = 0;
      for (int i = 0; i < pr.n_vec[k]; ++i)
        s += pr.y[row0 + i] * pr.X[static_cast<size_t>(k * wid + c) * pr.n + row0 + i];
      if (std::isfinite(s)) lambda_max = std::fmax(lambda_max, std::fabs(s));
    }
    row0 += pr.n_vec[k];
  }
  const int lambda_kind = std::uniform_int_distribution<int>(0, 3)(rng);
  pr.lambda = lambda_kind == 0
                  ? 0.0
                  : std::uniform_real_distribution<double>(0.0, fam.lambda_frac)(rng) * lambda_max;
  return pr;
}

}  // namespace solver_problems

#endif  // BLOCKLASSO_TESTS_SOLVER_PROBLEMS_H
