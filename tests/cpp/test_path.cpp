// X_path_block and X_path_lambda_max: the classic rule against
// X_main_block_packed bit for bit, the certified rule against an independent
// optimum (a plain coordinate-descent transcription run to a tiny tolerance),
// the certificate never below the true excess, a path cut into pieces equal
// to one call, and the refused requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"

namespace {

// A packed problem: block k's n_vec[k] x q columns one after another.
struct Path {
  // X holds only the rows that belong to a block. Block k starts at row0 * q, where row0 is the
  // sum of the earlier n_vec entries, and its column j starts n_vec[k] * j further on. w is
  // indexed k * q + j, and lambda must not increase along the path.
  std::vector<double> y, X, w, lambda;
  std::vector<int> n_vec;
  // n counts the values of y and may exceed the sum of n_vec. The trailing rows then have a
  // response but no entries in X.
  int n = 0, q = 0;
  int intercept = 0, standardize = 0;
  int bigK() const { return static_cast<int>(n_vec.size()); }
  // Every block has the same q columns, so two blocks with q = 5 give p = 10, and no separate
  // count can fall out of step with n_vec.
  int p() const { return bigK() * q; }
  int L() const { return static_cast<int>(lambda.size()); }
};

struct Result {
  std::vector<double> beta, a0, gap, state;
  std::vector<int> sweeps, order;
  std::vector<double> factor;
  std::string err;
};

// Arrays exactly as long as the sizes say (one spare value where a size is
// 0, to give a valid address).
// With order (p values, or empty for a cold start) the request entry
// instead, which hands the exact step's order of entry on: r.order; and
// with factor (empty: none yet) its factor as well, r.factor, each block's
// area 1 + h (h + 1) / 2 doubles, h = min(n_k, q).
Result run(const Path& pr, int rule, double thresh = 1e-7, int maxit = 100000,
           const std::vector<double>* state = nullptr, double lambda_prev = 0,
           const std::vector<double>* lambda = nullptr,
           const std::vector<int>* order = nullptr,
           const std::vector<double>* factor = nullptr) {
  const std::vector<double>& lam = lambda ? *lambda : pr.lambda;
  const int p = pr.p(), bigK = pr.bigK(), L = static_cast<int>(lam.size());
  Result r;
  r.beta.assign(std::max(1, p * L), -7.0);
  r.a0.assign(std::max(1, bigK * L), -7.0);
  r.gap.assign(std::max(1, bigK * L), -7.0);
  r.sweeps.assign(std::max(1, bigK * L), -7);
  r.state = state ? *state : std::vector<double>(std::max(1, p), 0.0);
  std::vector<double> y = pr.y, X = pr.X, w = pr.w, lv = lam;
  if (y.empty()) y.push_back(0);
  if (X.empty()) X.push_back(0);
  if (w.empty()) w.push_back(0);
  if (lv.empty()) lv.push_back(0);
  testing::internal::CaptureStderr();
  if (order) {
    r.order = order->empty() ? std::vector<int>(std::max(1, p), -1) : *order;
    if (factor) {
      std::size_t area = 0;
      for (int nk : pr.n_vec) {
        const std::size_t h = static_cast<std::size_t>(std::min(nk, pr.q));
        area += 1 + h * (h + 1) / 2;
      }
      r.factor = factor->empty() ? std::vector<double>(area, 0.0) : *factor;
    }
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.y = y.data();
    req.X = X.data();
    req.n_vec = pr.n_vec.data();
    req.n = pr.n;
    req.p = p;
    req.bigK = bigK;
    req.pen_wei = w.data();
    req.L = L;
    req.lambda = lv.data();
    req.state = r.state.data();
    req.lambda_prev = lambda_prev;
    req.opt.intercept = pr.intercept;
    req.opt.standardize = pr.standardize;
    req.opt.rule = rule;
    req.opt.thresh = thresh;
    req.opt.maxit = maxit;
    req.beta = r.beta.data();
    req.a0 = r.a0.data();
    req.gap = r.gap.data();
    req.sweeps = r.sweeps.data();
    req.order = r.order.data();
    req.factor = factor ? r.factor.data() : nullptr;
    blocklasso_path(&req);
  } else {
    X_path_block(y.data(), X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, w.data(), &L, lv.data(),
                 &pr.intercept, &pr.standardize, &rule, &thresh, &maxit, r.state.data(),
                 &lambda_prev, r.beta.data(), r.a0.data(), r.gap.data(), r.sweeps.data());
  }
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Starts from -1 so that an output left unwritten fails a check for a non-negative value. Unlike
// run, it does not capture stderr, so a test that expects a message must capture around it.
double lambda_max(const Path& pr) {
  const int p = pr.p(), bigK = pr.bigK();
  double out = -1;
  X_path_lambda_max(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, pr.w.data(),
                    &pr.intercept, &pr.standardize, &out);
  return out;
}

// ---------------------------------------------------------------------------
// An independent reference: one block in the working scale, by plain cyclic
// coordinate descent from the residual, run to a tiny tolerance.

struct Scaled {
  // Z is n x q by columns, after centring and scaling. An sd of 0 marks a column that is dropped:
  // its part of Z stays zero and its coefficient is reported as 0.
  std::vector<double> Z, yw, xbar, sd;
  double ybar = 0;
};

// Builds the reference's own centred and scaled copy of one block. X must already point at the
// block's first entry and y at its first row. The means and scales are kept so that a solution can
// be carried back to the original columns.
Scaled working_scale(const double* y, const double* X, int n, int q, bool intercept,
                     bool standardize) {
  Scaled s;
  s.Z.assign(static_cast<size_t>(n) * q, 0.0);
  s.yw.assign(y, y + n);
  s.xbar.assign(q, 0.0);
  s.sd.assign(q, 1.0);
  if (intercept && n > 0) {
    double m = 0;
    for (int i = 0; i < n; ++i) m += y[i];
    s.ybar = m / n;
    for (double& v : s.yw) v -= s.ybar;
  }
  for (int j = 0; j < q; ++j) {
    const double* x = X + static_cast<size_t>(j) * n;
    double m = 0;
    // Constancy is tested by comparing values, not through the sum of squares, because a rounded
    // mean can differ from the common value. Three entries of 0.1 average to slightly more than
    // 0.1 and would leave a tiny positive spread.
    bool constant = true;
    for (int i = 0; i < n; ++i) {
      m += x[i];
      constant = constant && x[i] == x[0];
    }
    m = n > 0 ? m / n : 0;
    double sd = 1;
    if (standardize) {
      double ss = 0;
      for (int i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
      // The divisor is n, not n - 1: a column holding 1 and 3 has mean 2, sum of squares 2 and sd
      // 1. The spread is taken about the mean even when there is no intercept.
      sd = constant ? 0 : std::sqrt(ss / n);
    }
    // When standardising, a column without spread has nothing to divide by. Otherwise a constant
    // column is dropped only beside an intercept, which already spans it; without an intercept it
    // is an ordinary column and stays in the fit.
    const bool zero = standardize ? !(sd > 0) : (intercept && constant);
    s.xbar[j] = intercept ? m : 0;
    s.sd[j] = zero ? 0 : sd;
    // A dropped column skips the loop, which keeps its zeros and avoids a division by zero.
    for (int i = 0; i < n && !zero; ++i) s.Z[static_cast<size_t>(j) * n + i] = (x[i] - s.xbar[j]) / sd;
  }
  return s;
}

// b minimises 1/2 ||yw - Z b||^2 + lambda sum w_j |b_j|; starts from b.
void reference_cd(const Scaled& s, int n, int q, const double* w, double lambda,
                  std::vector<double>& b) {
  // The residual has to match the incoming b, which need not be zero: callers pass the solution at
  // the previous lambda as a warm start. From here on, r equals yw - Z b after each update.
  std::vector<double> r = s.yw, nrm(q, 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < n; ++i) {
      const double z = s.Z[static_cast<size_t>(j) * n + i];
      nrm[j] += z * z;
      r[i] -= z * b[j];
    }
  double yy = 0;
  for (double v : s.yw) yy += v * v;
  for (int sweep = 0; sweep < 50000; ++sweep) {
    double ch = 0;
    for (int j = 0; j < q; ++j) {
      // A zero column cannot change the fit and would divide by zero below, so its coefficient
      // stays as it came in.
      if (nrm[j] == 0) continue;
      const double* z = &s.Z[static_cast<size_t>(j) * n];
      double g = 0;
      for (int i = 0; i < n; ++i) g += z[i] * r[i];
      // Adding nrm[j] * b[j] back gives the product of column j with the residual that leaves its
      // own contribution out, without forming that residual.
      const double v = g + nrm[j] * b[j];
      const double t = lambda * w[j];
      // Soft thresholding gives the exact minimiser in one coordinate. With nrm = 3 and t = 2, v =
      // 5 gives 1, v = -5 gives -1, and any v from -2 to 2 gives exactly 0.
      const double bn = std::fabs(v) <= t ? 0 : (v > 0 ? v - t : v + t) / nrm[j];
      const double d = bn - b[j];
      if (d != 0) {
        for (int i = 0; i < n; ++i) r[i] -= d * z[i];
        b[j] = bn;
        // nrm[j] * d * d is the squared length of the change in the fitted values, which makes
        // steps on columns of different scale comparable.
        ch = std::fmax(ch, nrm[j] * d * d);
      }
    }
    // The test is relative to the response: a largest step of 1e-28 in squared length is 1e-14 of
    // the length of yw. A response that centres to zero, starting from b = 0, stops after the
    // first sweep because 0 <= 0.
    if (ch <= 1e-28 * yy) break;
  }
}

// The original objective of block k at original-scale beta and intercept a.
double objective(const Path& pr, int k, int row0, const double* beta, double a, double lambda,
                 const Scaled& s) {
  // Works on the original columns and uses s only for sd, so the tested fit and the reference are
  // measured by the same formula whatever scale they were computed in.
  const int n = pr.n_vec[k], q = pr.q;
  const double* X = pr.X.data() + static_cast<size_t>(row0) * q;
  double rss = 0;
  for (int i = 0; i < n; ++i) {
    double f = a;
    for (int j = 0; j < q; ++j) f += X[static_cast<size_t>(j) * n + i] * beta[j];
    rss += (pr.y[row0 + i] - f) * (pr.y[row0 + i] - f);
  }
  // The penalty acts on b = beta * sd in the working scale, hence the factor sd: beta = 1.5 with
  // sd = 2 costs as much as b = 3. Zero coefficients are skipped because lambda * weight * sd can
  // overflow to infinity, and infinity times 0 is NaN.
  double pen = 0;
  for (int j = 0; j < q; ++j)
    if (beta[j] != 0) pen += lambda * pr.w[k * q + j] * s.sd[j] * std::fabs(beta[j]);
  return 0.5 * rss + pen;
}

// ---------------------------------------------------------------------------
// Problems

Path random_path(std::mt19937_64& rng, int bigK, int q, std::vector<int> rows, int trailing) {
  // The draws come in the order y, X, w from the caller's generator. Changing the order or the
  // number of draws changes this problem and whatever is drawn from the same generator afterwards.
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Path pr;
  pr.q = q;
  pr.n_vec = rows;
  int used = 0;
  for (int nk : rows) used += nk;
  (void)bigK;
  // y covers the trailing rows too, while X below is sized by the used rows alone.
  pr.n = used + trailing;
  pr.y.resize(pr.n);
  for (double& v : pr.y) v = 2 * u(rng) + 0.5;
  pr.X.resize(static_cast<size_t>(used) * q);
  for (double& v : pr.X) v = u(rng);
  pr.w.resize(pr.p());
  // Weights lie between 0.2 and 1.2, so a zero weight occurs only where a test sets one.
  for (double& v : pr.w) v = std::fabs(u(rng)) + 0.2;
  return pr;
}

// Runs from top down to top * ratio: geometric(8, 0.25, 3) gives 8, 4, 2. L must be at least 2,
// since a single point would divide 0 by 0 in the exponent.
std::vector<double> geometric(double top, double ratio, int L) {
  std::vector<double> out(L);
  for (int l = 0; l < L; ++l) out[l] = top * std::pow(ratio, l / double(L - 1));
  return out;
}

// The classic rule is X_main_block_packed at each lambda, bit for bit, on
// random families with empty blocks, trailing rows, zero weights and fits
// that run to the 50th sweep.
TEST(XPathBlock, ClassicRuleIsThePackedEntryBitForBit) {
  int ran_long = 0;
  for (std::uint64_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Repeating a value in the list makes it likelier: {0, 0, 3} gives no trailing rows two times
    // in three.
    auto pick = [&rng](std::initializer_list<int> v) {
      return *(v.begin() + std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng));
    };
    const int bigK = pick({1, 2, 3, 7});
    const int q = pick({1, 2, 5, 9});
    std::vector<int> rows;
    // In every fourth seed blocks 1, 4, ... are empty, so the block offsets must stay right across
    // a block that adds no rows. Block 0 always has rows.
    for (int k = 0; k < bigK; ++k) rows.push_back(seed % 4 == 0 && k % 3 == 1 ? 0 : pick({1, 3, 8, 30}));
    Path pr = random_path(rng, bigK, q, rows, pick({0, 0, 3}));
    if (seed % 3 == 0)
      for (int j = 0; j < pr.p(); j += 3) pr.w[j] = 0;
    if (seed % 5 == 0) {  // nearly collinear columns: the joint rule crawls
      int row0 = 0;
      for (int k = 0; k < bigK; ++k) {
        double* x = pr.X.data() + static_cast<size_t>(row0) * q;
        for (int j = 1; j < q; ++j)
          for (int i = 0; i < rows[k]; ++i)
            x[j * rows[k] + i] = x[i] + 1e-3 * std::uniform_real_distribution<double>(-1, 1)(rng);
        row0 += rows[k];
      }
    }
    // The values decrease, as a path requires, and end with the unpenalised fit at 0.
    pr.lambda = {3.0, 1.0, 0.3, 0.05, 0.0};
    const Result got = run(pr, 0);
    ASSERT_EQ(got.err, "");
    const int p = pr.p(), L = pr.L();
    for (int l = 0; l < L; ++l) {
      // The packed entry takes one lambda and fills p coefficients, which are compared with the
      // l-th stretch of p in the path result. memcmp compares bits, so even 0.0 against -0.0
      // counts as a difference.
      std::vector<double> want(p, -7.0);
      X_main_block_packed(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK,
                          &pr.lambda[l], pr.w.data(), want.data());
      ASSERT_EQ(std::memcmp(want.data(), got.beta.data() + l * p, sizeof(double) * p), 0) << l;
      // The problem asks for no intercept, so a0 must be 0. The classic rule reports 0 in sweeps,
      // yet it still fills in a gap.
      for (int k = 0; k < bigK; ++k) {
        EXPECT_EQ(got.a0[l * bigK + k], 0.0);
        EXPECT_EQ(got.sweeps[l * bigK + k], 0);
        EXPECT_GE(got.gap[l * bigK + k], 0.0);
      }
    }
    // Counts the seeds whose largest gap exceeds 1e-3. Without enough of them the comparison would
    // cover only fits that had converged, and would say little about the ones cut off early.
    double worst = 0;
    for (int v = 0; v < bigK * L; ++v) worst = std::fmax(worst, got.gap[v]);
    ran_long += worst > 1e-3;
  }
  EXPECT_GT(ran_long, 5) << "some classic fits must be far from the optimum";
}

// The certified table: every fit within the target of an independent
// optimum, the reported gap at most the target and never below the true
// excess, in every mode of intercept and standardisation.
struct Case {
  const char* what;
  Path pr;
  double ratio;  // smallest lambda / lambda_max
  bool tiny;     // append lambda = 1e-300 (only where p_k < n_k)
};

// One block of n rows and q columns on a common factor f: x_ij = noise
// e_ij + load f_i + shift, y_i = e_i + y_shift + sum_j b_j x_ij with b_j
// standard normal on a share of the columns and 0 elsewhere (e and f
// standard normal), unit weights.
Path common_factor_path(std::mt19937_64& rng, int n, int q, double noise, double load,
                        double shift, double y_shift, double share) {
  Path pr = random_path(rng, 1, q, {n}, 0);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> f(n);
  for (double& v : f) v = nd(rng);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < n; ++i) pr.X[j * n + i] = noise * nd(rng) + load * f[i] + shift;
  for (int i = 0; i < n; ++i) pr.y[i] = nd(rng) + y_shift;
  for (int j = 0; j < q; ++j) {
    const double bj = u(rng) < share ? nd(rng) : 0.0;
    for (int i = 0; i < n; ++i) pr.y[i] += bj * pr.X[j * n + i];
  }
  for (double& v : pr.w) v = 1.0;
  return pr;
}

// One block of 60 rows and 300 columns with a common factor, whose
// response draws on three in five of them (the shape of the R benchmark's
// 100 x 1000): down to 1e-2 of lambda_max its active set grows to the rows'
// rank (59 once centred) and beyond it between sweeps.
Path wide_near_rank(std::mt19937_64& rng) {
  return common_factor_path(rng, 60, 300, 0.84, 0.55, 2.0, 1.0, 0.6);
}

std::vector<Case> certified_cases() {
  std::vector<Case> cases;
  std::mt19937_64 rng(77);
  std::normal_distribution<double> nd(0.0, 1.0);
  {  // raw data with large column means and badly scaled columns
    Path pr = random_path(rng, 3, 4, {30, 25, 40}, 0);
    for (size_t v = 0; v < pr.X.size(); ++v) pr.X[v] = 10 + nd(rng);
    int row0 = 0;
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < pr.n_vec[k]; ++i) {
        pr.X[static_cast<size_t>(row0) * 4 + 1 * pr.n_vec[k] + i] *= 30;
        pr.X[static_cast<size_t>(row0) * 4 + 2 * pr.n_vec[k] + i] *= 0.03;
        pr.y[row0 + i] = 50 + 3 * nd(rng);
      }
      row0 += pr.n_vec[k];
    }
    cases.push_back({"badly scaled raw data", pr, 1e-4, true});
  }
  {  // more coefficients than rows
    Path pr = random_path(rng, 2, 12, {5, 8}, 2);
    cases.push_back({"p_k > n_k", pr, 1e-2, false});
  }
  {  // duplicated and zero columns, zero weights, an empty block
    Path pr = random_path(rng, 3, 5, {20, 0, 15}, 1);
    int row0 = 0;
    for (int k = 0; k < 3; ++k) {
      double* x = pr.X.data() + static_cast<size_t>(row0) * 5;
      const int nk = pr.n_vec[k];
      for (int i = 0; i < nk; ++i) {
        x[1 * nk + i] = x[0 * nk + i];  // duplicate
        x[3 * nk + i] = 0.0;            // zero column
        x[4 * nk + i] = 2.5;            // constant column
      }
      row0 += nk;
    }
    pr.w[2] = 0.0;
    pr.w[10 + 2] = 0.0;
    pr.w[10 + 4] = 0.0;
    cases.push_back({"duplicated, zero and constant columns, zero weights, empty block", pr, 1e-4,
                     true});
  }
  {  // many one-row blocks
    Path pr = random_path(rng, 40, 1, std::vector<int>(40, 1), 0);
    cases.push_back({"one-row blocks", pr, 1e-2, false});
  }
  {  // one tall block
    Path pr = random_path(rng, 1, 6, {400}, 0);
    for (int i = 0; i < 400; ++i) pr.y[i] += 3 * pr.X[i] - 2 * pr.X[800 + i];
    cases.push_back({"one tall block", pr, 1e-4, true});
  }
  {  // wide blocks of strongly correlated columns: the exact steps on the
     // sign pattern overshoot and stop where a coefficient reaches 0
    Path pr = random_path(rng, 2, 60, {25, 30}, 0);
    int row0 = 0;
    for (int k = 0; k < 2; ++k) {
      const int nk = pr.n_vec[k];
      double* x = pr.X.data() + static_cast<size_t>(row0) * 60;
      std::vector<double> common(nk);
      for (double& v : common) v = nd(rng);
      for (int j = 0; j < 60; ++j)
        for (int i = 0; i < nk; ++i) x[j * nk + i] = 0.5 * x[j * nk + i] + common[i] + 1.0;
      for (int i = 0; i < nk; ++i) pr.y[row0 + i] += 2 * x[i] - x[3 * nk + i] + x[7 * nk + i];
      row0 += nk;
    }
    cases.push_back({"wide blocks of correlated columns", pr, 1e-2, false});
  }
  {  // a tall block of more than 512 correlated columns, fitted in Gram form
    Path pr = random_path(rng, 1, 520, {600}, 0);
    std::vector<double> common(600);
    for (double& v : common) v = nd(rng);
    for (size_t v = 0; v < pr.X.size(); ++v) pr.X[v] = 0.6 * pr.X[v] + common[v % 600];
    for (int i = 0; i < 600; ++i)
      pr.y[i] += 3 * pr.X[i] - 2 * pr.X[600 * 5 + i] + pr.X[600 * 300 + i];
    cases.push_back({"tall block of 520 columns", pr, 1e-2, false});
  }
  cases.push_back({"wide block near its rank", wide_near_rank(rng), 1e-2, false});
  return cases;
}

TEST(XPathBlock, CertifiedFitsAreWithinTheTargetOfTheOptimum) {
  const double thresh = 1e-7;
  for (const Case& c0 : certified_cases()) {
    for (int mode = 0; mode < 4; ++mode) {
      Path pr = c0.pr;
      // Bit 0 of mode is the intercept and bit 1 the standardisation, so mode 2 standardises
      // without an intercept.
      pr.intercept = mode & 1;
      pr.standardize = mode >> 1;
      SCOPED_TRACE(std::string(c0.what) + ", intercept " + std::to_string(pr.intercept) +
                   ", standardize " + std::to_string(pr.standardize));
      // (One-row blocks with an intercept are explained exactly: 0.)
      const double lmax0 = lambda_max(pr);
      ASSERT_TRUE(std::isfinite(lmax0) && lmax0 >= 0) << lmax0;
      // A lambda_max of 0 would collapse the path to zeros, so 1 stands in for it.
      const double lmax = lmax0 > 0 ? lmax0 : 1.0;
      // Beyond the overflow of lambda * weight, above lambda_max, down the
      // path, and (where the problem is well posed) 1e-300 and 0.
      pr.lambda = {1e308, 2 * lmax, lmax};
      // Dividing the ratio by 0.9 cancels the 0.9 in the start, so the last of the 12 points is
      // c0.ratio * lmax. The whole list stays in non-increasing order, which the call requires.
      for (double v : geometric(0.9 * lmax, c0.ratio / 0.9, 12)) pr.lambda.push_back(v);
      if (c0.tiny) {
        pr.lambda.push_back(1e-300);
        pr.lambda.push_back(0.0);
      }
      const Result got = run(pr, 1, thresh);
      ASSERT_EQ(got.err, "");
      const int bigK = pr.bigK(), q = pr.q, p = pr.p();
      int row0 = 0;
      for (int k = 0; k < bigK; ++k) {
        const int nk = pr.n_vec[k];
        const Scaled s = working_scale(pr.y.data() + row0, pr.X.data() + static_cast<size_t>(row0) * q,
                                       nk, q, pr.intercept, pr.standardize);
        // b is kept from one lambda to the next, so each reference solve starts near its answer.
        // Resetting it inside the loop would cost many more sweeps.
        std::vector<double> b(q, 0.0);
        for (int l = 0; l < pr.L(); ++l) {
          SCOPED_TRACE("block " + std::to_string(k) + ", lambda " + std::to_string(pr.lambda[l]));
          const double gap = got.gap[l * bigK + k];
          EXPECT_LE(gap, thresh);
          // 100000 is the default maxit of run, so a smaller count shows that the fit ended by
          // reaching its target and not at the cap.
          EXPECT_LT(got.sweeps[l * bigK + k], 100000);
          const double* beta = got.beta.data() + l * p + k * q;
          if (nk == 0) {
            EXPECT_EQ(gap, 0.0);
            for (int j = 0; j < q; ++j) EXPECT_EQ(beta[j], 0.0);
            EXPECT_EQ(got.a0[l * bigK + k], 0.0);
            continue;
          }
          reference_cd(s, nk, q, pr.w.data() + k * q, pr.lambda[l], b);
          std::vector<double> beta_ref(q);
          double a_ref = s.ybar;
          for (int j = 0; j < q; ++j) {
            // Undoes the working scale: beta = b / sd, and the intercept is ybar minus the sum of
            // xbar * beta. Without an intercept ybar and xbar are 0, so a_ref is 0 as well.
            beta_ref[j] = s.sd[j] > 0 ? b[j] / s.sd[j] : 0.0;
            a_ref -= s.xbar[j] * beta_ref[j];
          }
          const double ours = objective(pr, k, row0, beta, got.a0[l * bigK + k], pr.lambda[l], s);
          const double best = objective(pr, k, row0, beta_ref.data(), a_ref, pr.lambda[l], s);
          // The excess is relative to the tested fit's own objective: 10 against 9.9999995 is
          // 5e-8, within a target of 1e-7. It can come out slightly negative when the tested fit
          // is the better one, and a perfect fit counts as 0 to avoid dividing by zero.
          const double excess = ours > 0 ? (ours - best) / ours : 0.0;
          EXPECT_LE(excess, thresh);
          // The certificate: never below the true excess (up to rounding
          // and the reference's own distance from the optimum).
          EXPECT_LE(excess, gap + 1e-11) << "ours " << ours << " best " << best;
          for (int j = 0; j < q; ++j)
            if (s.sd[j] == 0) {
              EXPECT_EQ(beta[j], 0.0) << "constant column " << j;
            }
          // Applies to the path's values at or above lmax. Columns of weight 0 are left out,
          // because no lambda holds them at zero.
          for (int j = 0; j < q && pr.lambda[l] >= lmax; ++j) {
            if (pr.w[k * q + j] > 0) {
              EXPECT_EQ(beta[j], 0.0) << "above lambda_max";
            }
          }
        }
        row0 += nk;
      }
    }
  }
}

// The classic fits' gaps are certificates too: never below the true excess.
TEST(XPathBlock, ClassicGapsBoundTheTrueExcess) {
  int far = 0;
  for (const Case& c0 : certified_cases()) {
    for (int mode = 0; mode < 4; ++mode) {
      Path pr = c0.pr;
      pr.intercept = mode & 1;
      pr.standardize = mode >> 1;
      SCOPED_TRACE(std::string(c0.what) + ", mode " + std::to_string(mode));
      // The floor of 1 keeps the path positive when lambda_max is 0.
      const double lmax = std::fmax(lambda_max(pr), 1.0);
      pr.lambda = geometric(lmax, c0.ratio, 6);
      const Result got = run(pr, 0);
      const int bigK = pr.bigK(), q = pr.q, p = pr.p();
      int row0 = 0;
      for (int k = 0; k < bigK; ++k) {
        const int nk = pr.n_vec[k];
        const Scaled s = working_scale(pr.y.data() + row0, pr.X.data() + static_cast<size_t>(row0) * q,
                                       nk, q, pr.intercept, pr.standardize);
        std::vector<double> b(q, 0.0);
        // An empty block skips the comparison through the loop condition, and the offset below
        // still moves on by its zero rows.
        for (int l = 0; l < pr.L() && nk > 0; ++l) {
          reference_cd(s, nk, q, pr.w.data() + k * q, pr.lambda[l], b);
          std::vector<double> beta_ref(q);
          double a_ref = s.ybar;
          for (int j = 0; j < q; ++j) {
            beta_ref[j] = s.sd[j] > 0 ? b[j] / s.sd[j] : 0.0;
            a_ref -= s.xbar[j] * beta_ref[j];
          }
          const double ours = objective(pr, k, row0, got.beta.data() + l * p + k * q,
                                        got.a0[l * bigK + k], pr.lambda[l], s);
          const double best = objective(pr, k, row0, beta_ref.data(), a_ref, pr.lambda[l], s);
          const double excess = ours > 0 ? (ours - best) / ours : 0.0;
          EXPECT_LE(excess, got.gap[l * bigK + k] + 1e-11);
          // The classic rule is not held to a target here, only to an honest gap. Counting
          // excesses above 1e-3 makes sure the bound was tried on fits where it matters.
          far += excess > 1e-3;
        }
        row0 += nk;
      }
    }
  }
  EXPECT_GT(far, 0) << "the table must hold classic fits far from the optimum";
}

// A path cut into pieces that hand on the state and the exact step's order
// and factor gives the bits of one call, and so does every run. Pieces that
// hand on the state and order alone (their first lambda's factor made anew)
// or the state alone (X_path_block) are certified fits of the same path,
// the first piece one call's bits. One call is the same bits whether or
// not it reports the order and factor.
TEST(XPathBlock, ChunkedPathIsOneCallBitForBit) {
  const std::vector<int> cold;
  const std::vector<double> none;
  int refactored = 0;  // pieces without the factor whose bits differ
  int reordered = 0;   // pieces without order and factor whose bits differ
  for (const Case& c0 : certified_cases()) {
    for (int mode : {0, 3}) {
      Path pr = c0.pr;
      pr.intercept = mode & 1;
      pr.standardize = mode >> 1;
      SCOPED_TRACE(std::string(c0.what) + ", mode " + std::to_string(mode));
      pr.lambda = geometric(std::fmax(lambda_max(pr), 1.0), c0.ratio, 20);
      const Result whole = run(pr, 1, 1e-7);
      const Result again = run(pr, 1, 1e-7, 100000, nullptr, 0, nullptr, &cold, &none);
      const int p = pr.p(), bigK = pr.bigK();
      auto same = [](const double* x, const double* y, int count) {
        return std::memcmp(x, y, sizeof(double) * count) == 0;
      };
      ASSERT_TRUE(same(whole.beta.data(), again.beta.data(), p * 20));
      ASSERT_TRUE(same(whole.state.data(), again.state.data(), p));
      for (int m : {1, 7, 13}) {
        const std::vector<double> first(pr.lambda.begin(), pr.lambda.begin() + m);
        const std::vector<double> rest(pr.lambda.begin() + m, pr.lambda.end());
        const Result a = run(pr, 1, 1e-7, 100000, nullptr, 0, &first, &cold, &none);
        const Result b =
            run(pr, 1, 1e-7, 100000, &a.state, first.back(), &rest, &a.order, &a.factor);
        EXPECT_TRUE(same(a.beta.data(), whole.beta.data(), p * m)) << m;
        EXPECT_TRUE(same(b.beta.data(), whole.beta.data() + p * m, p * (20 - m))) << m;
        EXPECT_TRUE(same(b.gap.data(), whole.gap.data() + bigK * m, bigK * (20 - m))) << m;
        EXPECT_TRUE(same(b.a0.data(), whole.a0.data() + bigK * m, bigK * (20 - m))) << m;
        EXPECT_EQ(std::vector<int>(b.sweeps.begin(), b.sweeps.end()),
                  std::vector<int>(whole.sweeps.begin() + bigK * m, whole.sweeps.end()));
        EXPECT_TRUE(same(b.state.data(), whole.state.data(), p));
        EXPECT_EQ(b.order, again.order) << m;
        ASSERT_EQ(b.factor.size(), again.factor.size());
        EXPECT_TRUE(same(b.factor.data(), again.factor.data(), static_cast<int>(b.factor.size())))
            << m;
        // The order without its factor, and the state alone: the same
        // path, certified.
        const Result b1 = run(pr, 1, 1e-7, 100000, &a.state, first.back(), &rest, &a.order);
        const Result a0 = run(pr, 1, 1e-7, 100000, nullptr, 0, &first);
        const Result b0 = run(pr, 1, 1e-7, 100000, &a0.state, first.back(), &rest);
        EXPECT_TRUE(same(a0.beta.data(), whole.beta.data(), p * m)) << m;
        for (int v = 0; v < bigK * (20 - m); ++v) {
          EXPECT_LE(b1.gap[v], 1e-7) << m;
          EXPECT_LE(b0.gap[v], 1e-7) << m;
        }
        refactored += !same(b1.beta.data(), whole.beta.data() + p * m, p * (20 - m));
        reordered += !same(b0.beta.data(), whole.beta.data() + p * m, p * (20 - m));
      }
    }
  }
  // The order and the factor matter: some cut without them changes the bits.
  EXPECT_GT(refactored, 0);
  EXPECT_GT(reordered, 0);
}

// The path of 100 values down to 1e-2 of lambda_max on pr, with the
// intercept (bit 0 of mode) and standardisation (bit 1): every gap at most
// 1e-7; the sweeps over the whole path and the most at one lambda.
struct PathSweeps {
  long total = 0;
  int most = 0;
};
PathSweeps certified_sweeps(Path pr, int mode) {
  pr.intercept = mode & 1;
  pr.standardize = mode >> 1;
  pr.lambda = geometric(lambda_max(pr), 1e-2, 100);
  const Result got = run(pr, 1, 1e-7);
  PathSweeps out;
  EXPECT_EQ(got.err, "");
  if (!got.err.empty()) return out;
  for (int l = 0; l < 100; ++l) {
    EXPECT_LE(got.gap[l], 1e-7) << l;
    out.total += got.sweeps[l];
    out.most = std::max(out.most, got.sweeps[l]);
  }
  return out;
}

// A wide block near its rank along a path of 100 values down to 1e-2 of
// lambda_max: every fit certified, with a few sweeps per lambda. Its active
// set goes beyond the exact step's room (the block's rows) after a sweep
// and comes back within it after the next; the steps resume then, and each
// lambda starts with a chain of steps from the last solution's pattern.
// (Before, the raw fit's far end took up to 35 sweeps a lambda, 469 in
// all, crawling along the set's dependent directions.)
TEST(XPathBlock, WideBlockNearItsRankTakesFewSweepsPerLambda) {
  std::mt19937_64 rng(5);
  for (int mode : {0, 3}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const PathSweeps got = certified_sweeps(wide_near_rank(rng), mode);
    EXPECT_LE(got.total, 150);
    EXPECT_LE(got.most, 8);
  }
}

// Square Gram-form blocks (rows = columns, so G holds every column) along
// a path of 100 values down to 1e-2 of lambda_max, with correlated columns
// and a response on about half of them: every fit certified, with few
// sweeps per lambda. Each lambda starts with the chain of exact steps on
// the last solution's pattern, from the certificate's Z'r, before any
// sweep. (Before, each lambda took a sweep over the working set first:
// 116 and 117 sweeps over the two fits' paths, 54 and 62 with the chain.)
TEST(XPathBlock, SquareGramBlockStartsEachLambdaWithAChain) {
  std::mt19937_64 rng(11);
  for (int mode : {0, 3}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const PathSweeps got =
        certified_sweeps(common_factor_path(rng, 120, 120, 0.8, 0.6, 1.0, 0.0, 0.5), mode);
    EXPECT_LE(got.total, 80);
  }
}

// maxit caps the sweeps; the gap above the target is then reported. (One
// sweep: from two on, the exact steps after the first reach the target on
// this problem.)
TEST(XPathBlock, MaxitStopsAndReportsTheGap) {
  Path pr = certified_cases()[0].pr;  // raw, correlated: many sweeps
  pr.lambda = geometric(lambda_max(pr), 1e-4, 5);
  const Result got = run(pr, 1, 1e-12, 1);
  bool short_of_target = false;
  for (size_t v = 0; v < got.gap.size(); ++v) {
    EXPECT_LE(got.sweeps[v], 1);
    if (got.gap[v] > 1e-12) {
      EXPECT_EQ(got.sweeps[v], 1);
      short_of_target = true;
    }
  }
  EXPECT_TRUE(short_of_target);
}

TEST(XPathLambdaMax, IsTheLambdaWhereThePenalisedCoefficientsLeaveZero) {
  for (const Case& c0 : certified_cases()) {
    for (int mode = 0; mode < 4; ++mode) {
      Path pr = c0.pr;
      pr.intercept = mode & 1;
      pr.standardize = mode >> 1;
      SCOPED_TRACE(std::string(c0.what) + ", mode " + std::to_string(mode));
      const double lmax = lambda_max(pr);
      if (lmax == 0) continue;  // one-row blocks with an intercept
      // The two values bracket lambda_max: just above it the penalised coefficients must be zero,
      // and 0.1% below it at least one must have moved.
      pr.lambda = {lmax * (1 + 1e-9), lmax * (1 - 1e-3)};
      const Result got = run(pr, 1, 1e-10);
      bool left_zero = false;
      for (int j = 0; j < pr.p(); ++j) {
        if (pr.w[j] == 0) continue;
        // (Where an unpenalised column is fitted alongside, coordinate
        // descent may reach the zero only in the limit.)
        EXPECT_LE(std::fabs(got.beta[j]), 1e-6) << j;
        // The second lambda's coefficients start at p. One nonzero among them is enough, since
        // lambda_max is set by the column that enters first.
        left_zero = left_zero || got.beta[pr.p() + j] != 0.0;
      }
      EXPECT_TRUE(left_zero);
    }
  }
}

// ---------------------------------------------------------------------------
// Refused requests: one line each, NaN outputs.

// The arguments a case may spoil besides the problem itself.
struct Knobs {
  int rule = 1, maxit = 10;
  double thresh = 1e-7, lambda_prev = 0;
  std::vector<double> state{0.0, 0.0};
};

struct Bad {
  const char* what;
  void (*spoil)(Path&, Knobs&);
  const char* message;
};

TEST(XPathBlock, RefusedRequestsGiveOneLineAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Bad cases[] = {
      {"no blocks", [](Path& p, Knobs&) { p.n_vec.clear(); }, "bigK must be at least 1"},
      {"negative n", [](Path& p, Knobs&) { p.n = -1; }, "rows n must not be negative"},
      {"block size negative", [](Path& p, Knobs&) { p.n_vec = {5, -1}; },
       "block size n_vec[k] is negative"},
      {"blocks past n", [](Path& p, Knobs&) { p.n_vec = {3, 3}; }, "add up to more than n"},
      {"sizes past 2^31", [](Path& p, Knobs&) { p.n_vec = {2147483647, 2147483647}; },
       "add up to more than n"},
      {"rule", [](Path&, Knobs& k) { k.rule = 2; }, "rule must be 0"},
      {"intercept", [](Path& p, Knobs&) { p.intercept = 2; }, "intercept must be 0 or 1"},
      {"standardize", [](Path& p, Knobs&) { p.standardize = -1; }, "standardize must be 0 or 1"},
      {"thresh 0", [](Path&, Knobs& k) { k.thresh = 0; }, "thresh must be"},
      {"thresh NaN", [](Path&, Knobs& k) { k.thresh = std::nan(""); }, "thresh must be"},
      // (An infinite target would certify every fit with no sweep at all.)
      {"thresh inf", [](Path&, Knobs& k) { k.thresh = HUGE_VAL; }, "thresh must be a finite"},
      {"maxit 0", [](Path&, Knobs& k) { k.maxit = 0; }, "maxit must be at least 1"},
      {"lambda NaN", [](Path& p, Knobs&) { p.lambda[1] = std::nan(""); },
       "lambda value is negative or not finite"},
      {"lambda inf", [](Path& p, Knobs&) { p.lambda[0] = HUGE_VAL; },
       "lambda value is negative or not finite"},
      {"lambda negative", [](Path& p, Knobs&) { p.lambda[1] = -1; },
       "lambda value is negative or not finite"},
      {"lambda increasing", [](Path& p, Knobs&) { p.lambda = {1, 2}; }, "must not increase"},
      {"weight NaN", [](Path& p, Knobs&) { p.w[1] = std::nan(""); },
       "penalty weight is not finite"},
      {"weight negative", [](Path& p, Knobs&) { p.w[0] = -1; }, "weight is negative"},
      {"response inf", [](Path& p, Knobs&) { p.y[2] = HUGE_VAL; }, "response value is not finite"},
      {"design NaN", [](Path& p, Knobs&) { p.X[3] = std::nan(""); },
       "design entry inside a diagonal block"},
      {"lambda_prev NaN", [](Path&, Knobs& k) { k.lambda_prev = std::nan(""); },
       "lambda_prev is not finite"},
      {"lambda_prev inf", [](Path&, Knobs& k) { k.lambda_prev = HUGE_VAL; },
       "lambda_prev is not finite"},
      {"warm start NaN",
       [](Path&, Knobs& k) {
         k.lambda_prev = 2.0;
         k.state[1] = std::nan("");
       },
       "warm-start value in state is not finite"},
      {"warm start inf",
       [](Path&, Knobs& k) {
         k.lambda_prev = 2.0;
         k.state[0] = -HUGE_VAL;
       },
       "warm-start value in state is not finite"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    Path pr{{4, 1, 2, 3}, {2, 5, 1, 3, 4, 0}, {1, 2}, {1.0, 0.5}, {1, 3}, 4, 1};
    Knobs k;
    c.spoil(pr, k);
    const Result got = run(pr, k.rule, k.thresh, k.maxit, &k.state, k.lambda_prev);
    EXPECT_EQ(got.err.rfind("X_path_block: ", 0), 0u) << got.err;
    EXPECT_NE(got.err.find(c.message), std::string::npos) << got.err;
    EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << "one line";
    const int p = pr.p(), bigK = pr.bigK(), L = pr.L();
    for (int v = 0; v < p * L; ++v) EXPECT_TRUE(std::isnan(got.beta[v]));
    for (int v = 0; v < bigK * L; ++v) {
      EXPECT_TRUE(std::isnan(got.a0[v]));
      EXPECT_TRUE(std::isnan(got.gap[v]));
      EXPECT_EQ(got.sweeps[v], 0);
    }
    EXPECT_EQ(std::memcmp(got.state.data(), k.state.data(), sizeof(double) * k.state.size()), 0)
        << "state untouched";
  }
  // What the certified rule does not read is not refused: state on a cold
  // start; and the classic rule reads neither state, lambda_prev, thresh nor
  // maxit.
  const Bad unread[] = {
      {"NaN state, cold start", [](Path&, Knobs& k) { k.state[0] = std::nan(""); }, ""},
      {"NaN state, lambda_prev 0 after a negative one",
       [](Path&, Knobs& k) {
         k.lambda_prev = -3;
         k.state[1] = HUGE_VAL;
       },
       ""},
      {"classic: NaN state and lambda_prev, inf thresh, maxit 0",
       [](Path&, Knobs& k) {
         k.rule = 0;
         k.state = {std::nan(""), std::nan("")};
         k.lambda_prev = std::nan("");
         k.thresh = HUGE_VAL;
         k.maxit = 0;
       },
       ""},
  };
  for (const Bad& c : unread) {
    SCOPED_TRACE(c.what);
    Path pr{{4, 1, 2, 3}, {2, 5, 1, 3, 4, 0}, {1, 2}, {1.0, 0.5}, {1, 3}, 4, 1};
    Knobs k;
    c.spoil(pr, k);
    const Result got = run(pr, k.rule, k.thresh, k.maxit, &k.state, k.lambda_prev);
    EXPECT_EQ(got.err, "");
    for (double v : got.beta) EXPECT_TRUE(std::isfinite(v));
  }
  // X_path_lambda_max refuses the same values.
  Path pr{{4, 1, 2, 3}, {2, 5, nan, 3}, {1, 2}, {1.0}, {1, 3}, 4, 1};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(std::isnan(lambda_max(pr)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "X_path_lambda_max: a design entry inside a diagonal block is not finite\n");
}

TEST(XPathBlock, NothingToDoLeavesOutputsUntouched) {
  Path pr{{4, 1, 2, 3}, {2, 5, 1, 3, 4, 0}, {1, 2}, {}, {1, 3}, 4, 1};
  // An empty lambda list is a valid request with no results: no message, and the spare output
  // values keep their -7.
  const Result none = run(pr, 1);
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.beta[0], -7.0);
  EXPECT_EQ(none.gap[0], -7.0);
  // With q = 0 there are blocks and a lambda but no coefficients. Even a0 and sweeps, which have a
  // place for each block, must stay unwritten.
  Path empty{{4, 1}, {}, {}, {1.0}, {1, 1}, 2, 0};
  const Result no_coef = run(empty, 1);
  EXPECT_EQ(no_coef.err, "");
  EXPECT_EQ(no_coef.a0[0], -7.0);
  EXPECT_EQ(no_coef.sweeps[0], -7);
}

// Data whose arithmetic leaves the range of double: that block is NaN, the
// others are fitted, one line.
TEST(XPathBlock, OverflowInOneBlockGivesNaNThereAndOneLine) {
  // Block 0 is the first two rows. Squaring 1e300 would give 1e600, far beyond the largest double
  // of about 1.8e308, while block 1 holds ordinary values.
  Path pr{{1e300, -1e300, 1, 2, 3}, {1e300, 1e300, 1, 2, 4}, {1, 1}, {0.5, 0.1}, {2, 3}, 5, 1};
  const Result got = run(pr, 1);
  EXPECT_NE(got.err.find("X_path_block: the fit of a block overflowed"), std::string::npos)
      << got.err;
  // Block 0 fails at both lambdas, yet only one line may be printed for the call.
  EXPECT_EQ(got.err.find('\n'), got.err.size() - 1);
  // Here p is 2, so l * 2 is block 0 and l * 2 + 1 is block 1, which must still reach the default
  // target of 1e-7.
  for (int l = 0; l < 2; ++l) {
    EXPECT_TRUE(std::isnan(got.beta[l * 2 + 0]));
    EXPECT_TRUE(std::isfinite(got.beta[l * 2 + 1]));
    EXPECT_LE(got.gap[l * 2 + 1], 1e-7);
  }
}

// ---------------------------------------------------------------------------
// The path request: blocklasso_path, its check and its defaults.

// A request over arrays of its own, as long as the sizes say (the outputs
// with room to spare, for cases that claim larger sizes); bind() points the
// request at them (cases change the fields and the values, not the
// lengths). Outputs start at -7, form and threads too.
struct Request {
  Path pr;
  std::vector<double> lam, state, beta, a0, gap;
  std::vector<int> sweeps, form, threads;
  blocklasso_path_request req{};
  explicit Request(const Path& path, int rule = BLOCKLASSO_RULE_CERTIFIED) : pr(path) {
    const int p = pr.p(), bigK = pr.bigK(), L = pr.L();
    lam = pr.lambda;
    if (lam.empty()) lam.push_back(0);
    if (pr.y.empty()) pr.y.push_back(0);
    if (pr.X.empty()) pr.X.push_back(0);
    if (pr.w.empty()) pr.w.push_back(0);
    state.assign(std::max(1, p), 0.0);
    beta.assign(std::max(64, p * L), -7.0);
    a0.assign(std::max(64, bigK * L), -7.0);
    gap = a0;
    sweeps.assign(a0.size(), -7);
    form.assign(std::max(1, bigK), -7);
    threads.assign(2, -7);
    blocklasso_path_options_init(&req.opt);
    req.opt.intercept = pr.intercept;
    req.opt.standardize = pr.standardize;
    req.opt.rule = rule;
    bind();
  }
  Request(const Request&) = delete;
  void bind() {
    req.y = pr.y.data();
    req.X = pr.X.data();
    req.n_vec = pr.n_vec.data();
    req.n = pr.n;
    req.p = pr.p();
    req.bigK = pr.bigK();
    req.pen_wei = pr.w.data();
    req.L = pr.L();
    req.lambda = lam.data();
    req.state = state.data();
    req.beta = beta.data();
    req.a0 = a0.data();
    req.gap = gap.data();
    req.sweeps = sweeps.data();
    req.form = form.data();
    req.threads = threads.data();
  }
  std::string fit() {
    testing::internal::CaptureStderr();
    blocklasso_path(&req);
    return testing::internal::GetCapturedStderr();
  }
};

TEST(PathRequest, DefaultsAreTheDocumentedOnes) {
  blocklasso_path_options opt;
  std::memset(&opt, 0xff, sizeof opt);
  blocklasso_path_options_init(&opt);
  EXPECT_EQ(opt.intercept, 1);
  EXPECT_EQ(opt.standardize, 1);
  EXPECT_EQ(opt.rule, BLOCKLASSO_RULE_CERTIFIED);
  EXPECT_EQ(opt.thresh, 1e-7);
  EXPECT_EQ(opt.maxit, 100000);
  EXPECT_EQ(opt.alpha, 1.0);
  EXPECT_EQ(opt.family, BLOCKLASSO_FAMILY_GAUSSIAN);
  EXPECT_EQ(opt.design, BLOCKLASSO_DESIGN_PACKED);
  EXPECT_EQ(opt.lambda_min_ratio, 0.0);
}

// The check against a table of requests, each a sound one spoiled in one
// way; then the entry on the same request reports exactly the check's
// reason (or fits, when the check finds none).
struct RequestCase {
  const char* what;
  int rule;
  void (*spoil)(Request&);
  const char* message;  // a part of the reason; null: the request is sound
};

TEST(PathRequest, TheCheckFindsTheFirstBrokenObligationAndTheEntryReportsIt) {
  const int cert = BLOCKLASSO_RULE_CERTIFIED, classic = BLOCKLASSO_RULE_CLASSIC;
  const RequestCase cases[] = {
      {"sound", cert, [](Request&) {}, nullptr},
      {"sound, classic", classic, [](Request&) {}, nullptr},
      {"n_vec NULL", cert, [](Request& r) { r.req.n_vec = nullptr; }, "n_vec is NULL"},
      {"no blocks", cert, [](Request& r) { r.req.bigK = 0; }, "bigK must be at least 1"},
      {"n negative", cert, [](Request& r) { r.req.n = -1; }, "rows n must not be negative"},
      {"p negative", cert, [](Request& r) { r.req.p = -2; }, "p must not be negative"},
      {"p not a multiple of bigK", cert, [](Request& r) { r.req.p = 3; }, "multiple of bigK"},
      {"a negative block", cert, [](Request& r) { r.pr.n_vec[1] = -1; }, "is negative"},
      {"blocks past n", cert, [](Request& r) { r.req.n = 3; }, "add up to more than n"},
      {"L negative", cert, [](Request& r) { r.req.L = -1; }, "L must not be negative"},
      {"lambda_min_ratio negative", cert, [](Request& r) { r.req.opt.lambda_min_ratio = -0.1; },
       "lambda_min_ratio must be 0"},
      {"lambda_min_ratio above 1", cert, [](Request& r) { r.req.opt.lambda_min_ratio = 1.5; },
       "lambda_min_ratio must be 0"},
      {"lambda_min_ratio NaN", cert,
       [](Request& r) {
         static double out[64];
         r.req.lambda_out = out;
         r.req.opt.lambda_min_ratio = NAN;
       },
       "lambda_min_ratio must be 0"},
      {"lambda_out NULL", cert, [](Request& r) { r.req.opt.lambda_min_ratio = 0.01; },
       "lambda_out is NULL"},
      {"lambda NULL", cert, [](Request& r) { r.req.lambda = nullptr; }, "lambda is NULL"},
      {"rule 2", cert, [](Request& r) { r.req.opt.rule = 2; }, "rule must be 0"},
      {"rule -1", cert, [](Request& r) { r.req.opt.rule = -1; }, "rule must be 0"},
      {"intercept 2", cert, [](Request& r) { r.req.opt.intercept = 2; }, "intercept must be"},
      {"standardize -1", cert, [](Request& r) { r.req.opt.standardize = -1; },
       "standardize must be"},
      {"thresh 0", cert, [](Request& r) { r.req.opt.thresh = 0; }, "thresh must be a finite"},
      {"thresh negative", cert, [](Request& r) { r.req.opt.thresh = -1e-7; }, "thresh must be"},
      {"thresh NaN", cert, [](Request& r) { r.req.opt.thresh = std::nan(""); }, "thresh must be"},
      {"thresh inf", cert, [](Request& r) { r.req.opt.thresh = HUGE_VAL; }, "thresh must be"},
      {"maxit 0", cert, [](Request& r) { r.req.opt.maxit = 0; }, "maxit must be at least 1"},
      {"maxit negative", cert, [](Request& r) { r.req.opt.maxit = -3; }, "maxit must be"},
      {"alpha 0.5", cert, [](Request& r) { r.req.opt.alpha = 0.5; }, nullptr},
      {"alpha 0.5, classic", classic, [](Request& r) { r.req.opt.alpha = 0.5; },
       "alpha must be 1 (the lasso) under the classic rule"},
      {"alpha 0", classic, [](Request& r) { r.req.opt.alpha = 0; }, "alpha must be in (0, 1]"},
      {"alpha 0, certified", cert, [](Request& r) { r.req.opt.alpha = 0; },
       "alpha must be in (0, 1]"},
      {"alpha negative", cert, [](Request& r) { r.req.opt.alpha = -0.5; }, "alpha must be in"},
      {"alpha NaN", cert, [](Request& r) { r.req.opt.alpha = std::nan(""); }, "alpha must be in"},
      {"alpha just above 1", cert, [](Request& r) { r.req.opt.alpha = std::nextafter(1.0, 2.0); },
       "alpha must be in (0, 1]"},
      {"alpha inf", cert, [](Request& r) { r.req.opt.alpha = HUGE_VAL; }, "alpha must be in"},
      {"family 3", cert, [](Request& r) { r.req.opt.family = 3; }, "family must be"},
      {"binomial on 0/1 data and a proportion", cert,
       [](Request& r) {
         r.req.opt.family = BLOCKLASSO_FAMILY_BINOMIAL;
         r.pr.y = {1, 0, 0.5, 0};
         r.bind();
       },
       nullptr},
      {"Poisson with weights and an offset", cert,
       [](Request& r) {
         static const double w[] = {1, 0, 2, 1}, off[] = {0, 1, -1, 0.5};
         r.req.opt.family = BLOCKLASSO_FAMILY_POISSON;
         r.req.obs_w = w;
         r.req.offset = off;
       },
       nullptr},
      {"least squares with an offset", cert,
       [](Request& r) {
         static const double off[] = {0, 1, -1, 0.5};
         r.req.offset = off;
       },
       nullptr},
      {"binomial, classic", classic, [](Request& r) { r.req.opt.family = 1; },
       "the binomial and Poisson families are fitted under the certified rule only"},
      {"Poisson, sparse", cert,
       [](Request& r) {
         r.req.opt.family = BLOCKLASSO_FAMILY_POISSON;
         r.req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
       },
       "on the packed design only"},
      {"binomial response outside [0, 1]", cert, [](Request& r) { r.req.opt.family = 1; },
       "a response value is outside [0, 1] (binomial)"},
      {"Poisson response negative", cert,
       [](Request& r) {
         r.req.opt.family = BLOCKLASSO_FAMILY_POISSON;
         r.pr.y[2] = -1;
       },
       "a response value is negative (Poisson)"},
      {"observation weights for least squares", cert,
       [](Request& r) {
         static const double w[] = {1, 1, 1, 1};
         r.req.obs_w = w;
       },
       "observation weights (obs_w) are taken by the binomial and Poisson families only"},
      {"an observation weight negative", cert,
       [](Request& r) {
         static const double w[] = {1, -1, 1, 1};
         r.req.opt.family = BLOCKLASSO_FAMILY_POISSON;
         r.req.obs_w = w;
       },
       "an observation weight is negative"},
      {"an observation weight NaN", cert,
       [](Request& r) {
         static const double w[] = {1, 1, NAN, 1};
         r.req.opt.family = BLOCKLASSO_FAMILY_POISSON;
         r.req.obs_w = w;
       },
       "an observation weight is not finite"},
      {"an offset inf", cert,
       [](Request& r) {
         static const double off[] = {0, HUGE_VAL, 0, 0};
         r.req.offset = off;
       },
       "an offset value is not finite"},
      {"binomial, a stopped block's NaN warm start", cert,
       [](Request& r) {
         r.req.opt.family = BLOCKLASSO_FAMILY_BINOMIAL;
         r.pr.y = {1, 0, 1, 0};
         r.bind();
         r.req.lambda_prev = 3;
         r.state[1] = std::nan("");  // block 1 stopped: NaN again, block 0 fitted
       },
       nullptr},
      {"binomial, a warm start inf", cert,
       [](Request& r) {
         r.req.opt.family = BLOCKLASSO_FAMILY_BINOMIAL;
         r.pr.y = {1, 0, 1, 0};
         r.bind();
         r.req.lambda_prev = 3;
         r.state[0] = HUGE_VAL;
       },
       "warm-start value"},
      {"family -1", cert, [](Request& r) { r.req.opt.family = -1; }, "family must be"},
      {"design 2", classic, [](Request& r) { r.req.opt.design = 2; }, "design must be"},
      {"y NULL", cert, [](Request& r) { r.req.y = nullptr; }, "y is NULL"},
      {"X NULL", classic, [](Request& r) { r.req.X = nullptr; }, "X is NULL"},
      {"pen_wei NULL", cert, [](Request& r) { r.req.pen_wei = nullptr; }, "pen_wei is NULL"},
      {"beta NULL", cert, [](Request& r) { r.req.beta = nullptr; }, "beta is NULL"},
      {"a0 NULL", classic, [](Request& r) { r.req.a0 = nullptr; }, "a0 is NULL"},
      {"gap NULL", cert, [](Request& r) { r.req.gap = nullptr; }, "gap is NULL"},
      {"sweeps NULL", cert, [](Request& r) { r.req.sweeps = nullptr; }, "sweeps is NULL"},
      {"state NULL", cert, [](Request& r) { r.req.state = nullptr; }, "state is NULL"},
      {"lambda NaN", cert, [](Request& r) { r.lam[1] = std::nan(""); }, "negative or not finite"},
      {"lambda inf", classic, [](Request& r) { r.lam[0] = HUGE_VAL; }, "negative or not finite"},
      {"lambda negative", cert, [](Request& r) { r.lam[1] = -0.5; }, "negative or not finite"},
      {"lambda increasing", cert, [](Request& r) { r.lam[1] = 2; }, "must not increase"},
      {"weight NaN", cert, [](Request& r) { r.pr.w[1] = std::nan(""); }, "weight is not finite"},
      {"weight negative", classic, [](Request& r) { r.pr.w[0] = -1; }, "weight is negative"},
      {"response inf", cert, [](Request& r) { r.pr.y[3] = -HUGE_VAL; }, "response value"},
      {"design NaN", cert, [](Request& r) { r.pr.X[2] = std::nan(""); }, "design entry"},
      {"lambda_prev NaN", cert, [](Request& r) { r.req.lambda_prev = std::nan(""); },
       "lambda_prev is not finite"},
      {"lambda_prev -inf", cert, [](Request& r) { r.req.lambda_prev = -HUGE_VAL; },
       "lambda_prev is not finite"},
      {"a warm start NaN", cert,
       [](Request& r) {
         r.req.lambda_prev = 3;
         r.state[1] = std::nan("");
       },
       "warm-start value"},
      // What the call does not read is not refused.
      {"a cold start over a NaN state", cert, [](Request& r) { r.state[0] = std::nan(""); },
       nullptr},
      {"classic: no state, NaN lambda_prev, inf thresh, maxit 0", classic,
       [](Request& r) {
         r.req.state = nullptr;
         r.req.lambda_prev = std::nan("");
         r.req.opt.thresh = HUGE_VAL;
         r.req.opt.maxit = 0;
       },
       nullptr},
      {"no form, no threads", cert,
       [](Request& r) {
         r.req.form = nullptr;
         r.req.threads = nullptr;
       },
       nullptr},
      // Nothing to fit: only the sizes and the options are read.
      {"L 0 over NaN data and no outputs", cert,
       [](Request& r) {
         r.req.L = 0;
         r.pr.y[0] = std::nan("");
         r.pr.w[0] = -1;
         r.req.beta = r.req.a0 = r.req.gap = nullptr;
         r.req.sweeps = nullptr;
         r.req.state = nullptr;
       },
       nullptr},
      {"p 0 over NaN responses", cert,
       [](Request& r) {
         r.req.p = 0;
         r.pr.y[1] = std::nan("");
       },
       nullptr},
      {"L 0, a broken option", cert,
       [](Request& r) {
         r.req.L = 0;
         r.req.opt.standardize = 7;
       },
       "standardize must be"},
      {"p 0, thresh inf", cert,
       [](Request& r) {
         r.req.p = 0;
         r.req.opt.thresh = HUGE_VAL;
       },
       "thresh must be"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    Path pr{{4, 1, 2, 3}, {2, 5, 1, 3, 4, 0}, {1, 2}, {1.0, 0.5}, {1, 3}, 4, 1};
    pr.intercept = 1;
    Request r(pr, c.rule);
    c.spoil(r);
    const char* why = blocklasso_path_check(&r.req);
    if (!c.message) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_NE(std::string(why).find(c.message), std::string::npos) << why;
    }
    // The check writes nothing.
    EXPECT_EQ(r.beta[0], -7.0);
    EXPECT_EQ(r.form[0], -7);
    EXPECT_EQ(r.threads[0], -7);
    const std::string reason = why ? why : "";
    const bool nothing = r.req.L == 0 || r.req.p == 0;
    const std::string err = r.fit();
    if (why) {
      EXPECT_EQ(err, "blocklasso_path: " + reason + "\n");
      EXPECT_EQ(r.form[0], -7) << "form untouched";
      EXPECT_EQ(r.threads[0], -7) << "threads untouched";
      // NaN where the sizes are broken or there is something to fit.
      const blocklasso_path_request& q = r.req;
      bool sizes_sound = q.bigK >= 1 && q.n_vec && q.n >= 0 && q.p >= 0 && q.L >= 0 &&
                         (q.L == 0 || q.lambda) && q.p % q.bigK == 0;
      long rows = 0;
      for (int k = 0; sizes_sound && k < q.bigK; ++k) {
        sizes_sound = q.n_vec[k] >= 0;
        rows += q.n_vec[k];
      }
      sizes_sound = sizes_sound && rows <= q.n;
      const bool written = q.L > 0 && !(sizes_sound && nothing);
      const int pL = q.p > 0 ? q.p * q.L : 0, KL = q.bigK > 0 ? q.bigK * q.L : 0;
      for (int v = 0; q.beta && v < std::max(pL, 1); ++v)
        EXPECT_EQ(std::isnan(r.beta[v]), written && v < pL) << v;
      for (int v = 0; v < std::max(KL, 1); ++v) {
        const bool nan_here = written && v < KL;
        if (q.a0) {
          EXPECT_EQ(std::isnan(r.a0[v]), nan_here) << v;
        }
        if (q.gap) {
          EXPECT_EQ(std::isnan(r.gap[v]), nan_here) << v;
        }
        if (q.sweeps) {
          EXPECT_EQ(r.sweeps[v], nan_here ? 0 : -7) << v;
        }
      }
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(r.form[0] >= 0, r.req.form != nullptr) << "form written when asked";
      EXPECT_EQ(r.threads[0] >= 1, r.req.threads != nullptr) << "threads written when asked";
      EXPECT_EQ(r.beta[0] == -7.0, nothing) << "untouched when there is nothing to fit";
      EXPECT_FALSE(std::isnan(r.beta[0]));
    }
  }
  EXPECT_STREQ(blocklasso_path_check(nullptr), "the request is NULL");
  testing::internal::CaptureStderr();
  blocklasso_path(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "blocklasso_path: the request is NULL\n");
}

// The request gives the bits of X_path_block, with or without form and
// threads, under both rules, from a warm start too.
TEST(PathRequest, IsXPathBlockBitForBit) {
  for (const Case& c0 : certified_cases()) {
    for (int mode : {0, 1, 3}) {
      for (int rule : {0, 1}) {
        Path pr = c0.pr;
        pr.intercept = mode & 1;
        pr.standardize = mode >> 1;
        SCOPED_TRACE(std::string(c0.what) + ", mode " + std::to_string(mode) + ", rule " +
                     std::to_string(rule));
        pr.lambda = geometric(std::fmax(lambda_max(pr), 1.0), c0.ratio, 6);
        const std::vector<double> first(pr.lambda.begin(), pr.lambda.begin() + 2);
        const Result head = run(pr, 1, 1e-7, 100000, nullptr, 0, &first);
        const std::vector<double> tail(pr.lambda.begin() + 2, pr.lambda.end());
        const Result want = run(pr, rule, 1e-7, 5000, &head.state, pr.lambda[1], &tail);
        Path rest = pr;
        rest.lambda = tail;
        for (bool tell : {false, true}) {
          Request r(rest, rule);
          r.req.opt.maxit = 5000;
          r.state = head.state;
          r.req.state = r.state.data();
          r.req.lambda_prev = pr.lambda[1];
          if (!tell) r.req.form = r.req.threads = nullptr;
          const std::string err = r.fit();
          EXPECT_EQ(err, want.err);
          const int p = rest.p(), bigK = rest.bigK(), L = rest.L();
          EXPECT_EQ(std::memcmp(r.beta.data(), want.beta.data(), sizeof(double) * p * L), 0);
          EXPECT_EQ(std::memcmp(r.a0.data(), want.a0.data(), sizeof(double) * bigK * L), 0);
          EXPECT_EQ(std::memcmp(r.gap.data(), want.gap.data(), sizeof(double) * bigK * L), 0);
          EXPECT_EQ(std::memcmp(r.sweeps.data(), want.sweeps.data(), sizeof(int) * bigK * L), 0);
          EXPECT_EQ(std::memcmp(r.state.data(), want.state.data(), sizeof(double) * p), 0);
        }
      }
    }
  }
}

// A request that makes its own path (lambda_min_ratio) gives the bits of
// blocklasso_path_lambda_max, the path made from it by hand and a request
// with that path: under both rules, packed and sparse, the lasso and the
// elastic net, on every shape of certified_cases(); lambda is not read.
TEST(PathRequest, MadePathIsTheLambdaMaxCallAndThePathCallBitForBit) {
  for (const Case& c0 : certified_cases()) {
    for (int mode : {0, 1, 2, 3}) {
      for (int rule : {0, 1}) {
        for (double alpha : {1.0, 0.5}) {
          if (rule == 0 && alpha != 1.0) continue;
          Path pr = c0.pr;
          pr.intercept = mode & 1;
          pr.standardize = mode >> 1;
          SCOPED_TRACE(std::string(c0.what) + ", mode " + std::to_string(mode) + ", rule " +
                       std::to_string(rule) + ", alpha " + std::to_string(alpha));
          const int L = 7;
          const double ratio = c0.ratio;
          pr.lambda.assign(L, 0.0);
          Request want(pr, rule);
          want.req.opt.alpha = alpha;
          double lmax = -1;
          blocklasso_path_lambda_max(&want.req, &lmax);
          for (int l = 0; l < L; ++l)
            want.lam[l] = l == 0 ? lmax : lmax * std::pow(ratio, l / (L - 1.0));
          want.bind();
          // The null deviances too: the made path's come from the sums its
          // lambda_max pass kept, the given path's from a pass over y.
          std::vector<double> want_null(pr.bigK() + 1, -7.0), got_null(pr.bigK() + 1, -7.0);
          want.req.null_dev = want_null.data();
          ASSERT_EQ(want.fit(), "");
          Request got(pr, rule);
          got.req.opt.alpha = alpha;
          got.req.opt.lambda_min_ratio = ratio;
          std::vector<double> out(L, -7.0);
          got.req.lambda_out = out.data();
          got.req.lambda = nullptr;
          got.req.null_dev = got_null.data();
          ASSERT_EQ(got.fit(), "");
          EXPECT_EQ(std::memcmp(got_null.data(), want_null.data(), sizeof(double) * pr.bigK()), 0);
          const int p = pr.p(), bigK = pr.bigK();
          EXPECT_EQ(std::memcmp(out.data(), want.lam.data(), sizeof(double) * L), 0);
          EXPECT_EQ(std::memcmp(got.beta.data(), want.beta.data(), sizeof(double) * p * L), 0);
          EXPECT_EQ(std::memcmp(got.a0.data(), want.a0.data(), sizeof(double) * bigK * L), 0);
          EXPECT_EQ(std::memcmp(got.gap.data(), want.gap.data(), sizeof(double) * bigK * L), 0);
          EXPECT_EQ(std::memcmp(got.sweeps.data(), want.sweeps.data(), sizeof(int) * bigK * L), 0);
          if (rule == 1) {
            EXPECT_EQ(std::memcmp(got.state.data(), want.state.data(), sizeof(double) * p), 0);
          }
        }
      }
    }
  }
}

// A tall block's sums over its rows run in runs of 2048 rows: z_j'yw is
// the sum, in run order, of each run's partial sum from zero (its rows in
// ascending order). lambda_max = max_j |z_j'yw| (unit weights) shows it,
// from the lambda_max entry (the residual form's sums) and from the path
// request's own path (a Gram-form block's, kept for its fit), against a
// plain transcription of the working scale and of the runs: a block of one
// run (its sums in row order), a run and a short one, and several runs,
// intercept and standardisation on and off.
TEST(PathRequest, TallBlockSumsAreTheSumsOfRunsOf2048Rows) {
  const int kRun = 2048, q = 3;
  for (int n : {kRun, kRun + 40, 3 * kRun + 17})
    for (int mode : {0, 3}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", mode " + std::to_string(mode));
      std::mt19937_64 rng(5 + n);
      std::normal_distribution<double> nd(0.0, 1.0);
      Path pr;
      pr.q = q;
      pr.n = n;
      pr.n_vec = {n};
      pr.intercept = mode & 1;
      pr.standardize = mode >> 1;
      pr.X.resize(static_cast<size_t>(n) * q);
      for (double& v : pr.X) v = 3.0 + nd(rng);
      for (int i = 0; i < n; ++i) pr.y.push_back(1.0 + pr.X[i] + 0.1 * pr.X[n + i] + nd(rng));
      pr.w.assign(q, 1.0);
      // The working scale, each sum over the rows in order.
      std::vector<double> yw = pr.y;
      if (pr.intercept) {
        double s = 0;
        for (int i = 0; i < n; ++i) s += pr.y[i];
        for (double& v : yw) v -= s / n;
      }
      double want = 0, in_order = 0;
      for (int j = 0; j < q; ++j) {
        const double* x = pr.X.data() + static_cast<size_t>(j) * n;
        double m = 0, ss = 0;
        for (int i = 0; i < n; ++i) m += x[i];
        m = pr.intercept ? m / n : 0.0;
        for (int i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
        const double sd = pr.standardize ? std::sqrt(ss / n) : 1.0;
        double c = 0, whole = 0;
        for (int i0 = 0; i0 < n; i0 += kRun) {
          double part = 0;
          for (int i = i0; i < std::min(n, i0 + kRun); ++i) {
            const double z = pr.standardize ? (x[i] - m) / sd : x[i] - m;
            part += z * yw[i];
            whole += z * yw[i];
          }
          c = i0 == 0 ? part : c + part;
        }
        want = std::max(want, std::fabs(c));
        in_order = std::max(in_order, std::fabs(whole));
      }
      // The fixture tells the two sums apart beyond one run.
      if (n > kRun) {
        EXPECT_NE(want, in_order);
      }
      EXPECT_EQ(lambda_max(pr), want);
      pr.lambda.assign(3, 0.0);
      Request r(pr);
      std::vector<double> out(3, -7.0);
      r.req.lambda_out = out.data();
      r.req.lambda = nullptr;
      r.req.opt.lambda_min_ratio = 0.1;
      ASSERT_EQ(r.fit(), "");
      EXPECT_EQ(r.form[0], 1) << "Gram form";
      EXPECT_EQ(out[0], want);
    }
}

// Nothing penalised: lambda_max is 0, and so is every value of the path.
TEST(PathRequest, MadePathWithNothingPenalisedIsZero) {
  Path pr = certified_cases()[0].pr;
  pr.w.assign(pr.w.size(), 0.0);
  pr.lambda.assign(4, 0.0);
  Request r(pr);
  r.req.opt.lambda_min_ratio = 1e-3;
  std::vector<double> out(4, -7.0);
  r.req.lambda_out = out.data();
  ASSERT_EQ(r.fit(), "");
  EXPECT_EQ(out, std::vector<double>(4, 0.0));
}

// Each block's form: through its Gram matrix when it has at least as many
// rows as columns and at most 2048 columns, else from its residual; a block
// without rows reads as residual. Asked with L = 0, which reads no data, and
// the same answer from a fit.
TEST(PathRequest, FormsFollowTheDocumentedRule) {
  const struct {
    int q;
    std::vector<int> rows;
    std::vector<int> form;
  } cases[] = {
      {3, {0, 2, 3, 4}, {0, 0, 1, 1}},
      {1, {1, 0, 7}, {1, 0, 1}},
      {2048, {2047, 2048, 9000}, {0, 1, 1}},
      {2049, {2049, 5000, 10}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("q " + std::to_string(c.q));
    Path pr;
    pr.q = c.q;
    pr.n_vec = c.rows;
    for (int nk : c.rows) pr.n += nk;
    Request r(pr);  // L = 0: no data are read, so none are given
    const std::string err = r.fit();
    EXPECT_EQ(err, "");
    EXPECT_EQ(std::vector<int>(r.form.begin(), r.form.begin() + pr.bigK()), c.form);
    EXPECT_GE(r.threads[0], 1);
  }
  std::mt19937_64 rng(5);
  Path pr = random_path(rng, 4, 3, {0, 2, 3, 4}, 0);
  pr.lambda = {0.5, 0.1};
  Request r(pr);
  EXPECT_EQ(r.fit(), "");
  EXPECT_EQ(std::vector<int>(r.form.begin(), r.form.end()), std::vector<int>({0, 0, 1, 1}));
}

// The threads of a small fit and why: the policy's count where it gives
// one thread; otherwise one, because the work is too small to share (or
// there is a single block with rows).
TEST(PathRequest, ThreadsOfASmallFitAndWhy) {
  std::mt19937_64 rng(9);
  Path many = random_path(rng, 8, 5, std::vector<int>(8, 10), 0);
  Path one = random_path(rng, 3, 5, {0, 10, 0}, 0);
  many.lambda = one.lambda = {0.3, 0.1};
  const struct {
    const char* what;
    const Path* pr;
    int set;  // blocklasso_set_threads
    int rule, L;
    int threads, reason;
  } cases[] = {
      {"eight small blocks", &many, 4, 1, 2, 1, BLOCKLASSO_THREADS_SMALL_WORK},
      {"eight small blocks, classic", &many, 4, 0, 2, 1, BLOCKLASSO_THREADS_SMALL_WORK},
      {"eight small blocks, L = 0", &many, 4, 1, 0, 1, BLOCKLASSO_THREADS_SMALL_WORK},
      {"one block with rows", &one, 4, 1, 2, 1, BLOCKLASSO_THREADS_FEW_BLOCKS},
      {"one thread set", &many, 1, 0, 2, 1, BLOCKLASSO_THREADS_SET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    blocklasso_set_threads(&c.set);
    int n = 0, why = 0, cpus = 0;
    blocklasso_get_threads(&n, &why, &cpus);
    if (n != c.set) continue;  // capped by the environment: another case
    Path pr = *c.pr;
    if (c.L == 0) pr.lambda.clear();
    Request r(pr, c.rule);
    EXPECT_EQ(r.fit(), "");
    EXPECT_EQ(r.threads[0], c.threads);
    EXPECT_EQ(r.threads[1], c.reason);
  }
  const int back = 0;
  blocklasso_set_threads(&back);
}

// Least squares with an intercept by the normal equations of the centred
// data, eliminated in long double (a plain transcription, independent of the
// library's code): beta[0..q-1], then the intercept.
std::vector<double> least_squares(const std::vector<double>& X, const std::vector<double>& y,
                                  int n, int q) {
  std::vector<long double> xm(q, 0), A(static_cast<size_t>(q) * q, 0), c(q, 0), b(q);
  long double ym = 0;
  for (int i = 0; i < n; ++i) ym += y[i];
  ym /= n;
  for (int j = 0; j < q; ++j) {
    for (int i = 0; i < n; ++i) xm[j] += X[static_cast<size_t>(j) * n + i];
    xm[j] /= n;
  }
  auto x = [&](int i, int j) { return X[static_cast<size_t>(j) * n + i] - xm[j]; };
  for (int j = 0; j < q; ++j) {
    for (int k = 0; k < q; ++k)
      for (int i = 0; i < n; ++i) A[j * q + k] += x(i, j) * x(i, k);
    for (int i = 0; i < n; ++i) c[j] += x(i, j) * (y[i] - ym);
  }
  for (int k = 0; k < q; ++k)
    for (int i = k + 1; i < q; ++i) {
      const long double f = A[i * q + k] / A[k * q + k];
      for (int j = k; j < q; ++j) A[i * q + j] -= f * A[k * q + j];
      c[i] -= f * c[k];
    }
  for (int k = q - 1; k >= 0; --k) {
    long double v = c[k];
    for (int j = k + 1; j < q; ++j) v -= A[k * q + j] * b[j];
    b[k] = v / A[k * q + k];
  }
  std::vector<double> out(q + 1);
  long double a = ym;
  for (int j = 0; j < q; ++j) {
    out[j] = static_cast<double>(b[j]);
    a -= xm[j] * b[j];
  }
  out[q] = static_cast<double>(a);
  return out;
}

// A response explained to near machine precision (y = 100 + X beta + noise
// of at most 1e-6) at lambda = 1e-9: the gap cannot come down to 1e-7, the
// arithmetic's floor is above it. The fit stops there, well before maxit,
// recognisably (gap above thresh with fewer than maxit sweeps: maxit itself
// is never reached), at the least-squares solution. In Gram form (at least
// as many rows as columns: the least-squares solution is unique); the last
// case has every threshold below the rounding of its correlation.
TEST(XPathBlock, NearExactResponseStopsAtTheGapsRoundingFloor) {
  struct Near {
    int n, q, standardize;
    double noise;
  };
  const Near cases[] = {{100, 10, 0, 1e-6}, {300, 40, 1, 1e-6}, {50, 5, 0, 1e-7}, {1000, 20, 1, 1e-6}};
  const int maxit = 100000;
  for (const Near& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " x " + std::to_string(c.q) + ", standardize " +
                 std::to_string(c.standardize));
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> u(-1, 1);
    Path pr;
    pr.n = c.n;
    pr.q = c.q;
    pr.n_vec = {c.n};
    pr.intercept = 1;
    pr.standardize = c.standardize;
    pr.w.assign(c.q, 1.0);
    pr.X.resize(static_cast<size_t>(c.n) * c.q);
    for (double& v : pr.X) v = g(rng);
    pr.y.resize(c.n);
    for (int i = 0; i < c.n; ++i) {
      double f = 100;
      for (int j = 0; j < c.q; ++j) f += pr.X[static_cast<size_t>(j) * c.n + i] * (j % 3 ? 0.5 : -1.0);
      pr.y[i] = f + c.noise * u(rng);
    }
    pr.lambda = {1e-9};
    const Result got = run(pr, 1, 1e-7, maxit);
    EXPECT_EQ(got.err, "");
    EXPECT_GT(got.gap[0], 1e-7);
    EXPECT_LT(got.sweeps[0], 1000);
    const std::vector<double> ls = least_squares(pr.X, pr.y, c.n, c.q);
    for (int j = 0; j < c.q; ++j) EXPECT_NEAR(got.beta[j], ls[j], 1e-9) << j;
    EXPECT_NEAR(got.a0[0], ls[c.q], 1e-8);
  }
}

// A block whose sums leave the range of double (a column's sum of squares,
// a column's scale, the response's sum of squares) is an overflow, never a
// fit: under both rules, in both forms (Gram: rows >= columns; residual:
// fewer rows), first or last, its outputs are NaN and one line says so; the
// other block is fitted. The classic rule on raw data keeps its promise, the
// packed entry's coefficients bit for bit: there only the gap is NaN.
// X_path_lambda_max answers NaN and one line.
TEST(XPathBlock, BlockSumsThatOverflowGiveNaNAndOneLine) {
  struct Fault {
    const char* what;
    int intercept, standardize;
    void (*spoil)(double* X, double* y, int n);  // the block's columns (n rows each)
  };
  const Fault faults[] = {
      {"raw column of 1e155", 0, 0,
       [](double* X, double*, int n) {
         for (int i = 0; i < n; ++i) X[i] = 1e155 * (i + 1);
       }},
      {"centred column of 1e155", 1, 0,
       [](double* X, double*, int n) {
         for (int i = 0; i < n; ++i) X[i] = i % 2 ? 1e155 : -1e155;
       }},
      {"one entry of 1e200, standardised", 0, 1, [](double* X, double*, int n) { X[n] = 1e200; }},
      {"one entry of 1e200, centred and standardised", 1, 1,
       [](double* X, double*, int n) { X[n + 1] = 1e200; }},
      {"response of 1e155", 0, 0, [](double*, double* y, int) { y[0] = 1e155; }},
  };
  const int q = 3;
  for (const Fault& f : faults)
    for (int rows : {q + 4, q - 1})
      for (int bad = 0; bad < 2; ++bad)
        for (int rule = 0; rule < 2; ++rule) {
          SCOPED_TRACE(std::string(f.what) + (rows > q ? ", Gram form" : ", residual form") +
                       ", block " + std::to_string(bad) + ", rule " + std::to_string(rule));
          std::mt19937_64 rng(11);
          Path pr = random_path(rng, 2, q, {rows, rows}, 0);
          pr.intercept = f.intercept;
          pr.standardize = f.standardize;
          pr.lambda = {0.05, 0.01};
          f.spoil(pr.X.data() + static_cast<size_t>(bad) * rows * q, pr.y.data() + bad * rows,
                  rows);
          const Result got = run(pr, rule);
          const bool raw_classic = rule == 0 && !f.intercept && !f.standardize;
          // One line: the path's own, or (classic rule on data the packed
          // entry sees as they are) the packed entry's, one per lambda.
          const std::string path_line =
              raw_classic ? "X_path_block: the sums of a block overflowed: its gaps are NaN\n"
                          : "X_path_block: the fit of a block overflowed: its coefficients, "
                            "intercepts and gaps are NaN\n";
          const std::string packed_line =
              "X_main_block_packed: the fit overflowed: a column's sum of squares is not finite\n";
          const bool packed = got.err.rfind(packed_line, 0) == 0;
          EXPECT_TRUE(rule == 0 || !packed);
          std::string expected;
          for (int l = 0; l < (packed ? pr.L() : 1); ++l) expected += packed ? packed_line : path_line;
          EXPECT_EQ(got.err, expected);
          for (int l = 0; l < pr.L(); ++l) {
            EXPECT_TRUE(std::isnan(got.gap[l * 2 + bad]));
            if (raw_classic) {
              std::vector<double> want(pr.p());
              const int n = pr.n, p = pr.p(), bigK = 2;
              testing::internal::CaptureStderr();
              X_main_block_packed(pr.y.data(), pr.X.data(), pr.n_vec.data(), &n, &p, &bigK,
                                  &pr.lambda[l], pr.w.data(), want.data());
              testing::internal::GetCapturedStderr();
              EXPECT_EQ(0, std::memcmp(want.data(), got.beta.data() + l * p, sizeof(double) * p));
              continue;
            }
            for (int j = 0; j < q; ++j) EXPECT_TRUE(std::isnan(got.beta[l * pr.p() + bad * q + j]));
            EXPECT_TRUE(std::isnan(got.a0[l * 2 + bad]));
            if (rule == 1) {
              EXPECT_LE(got.gap[l * 2 + (1 - bad)], 1e-7);
            }
          }
          testing::internal::CaptureStderr();
          const double lmax = lambda_max(pr);
          const std::string said = testing::internal::GetCapturedStderr();
          EXPECT_TRUE(std::isnan(lmax)) << lmax;
          EXPECT_NE(said.find("X_path_lambda_max: the sums of a block overflowed"),
                    std::string::npos)
              << said;
        }
}


// Least squares' dev is the residual sum of squares of the written outputs
// (y - offset - a0 - X beta, summed here in long double) and null_dev that
// of the intercept-only model: on every shape of certified_cases() and on a
// tall block whose response is explained to near machine precision (its
// residual far below the Gram expansion's cancellation: taken from the
// rows), under both rules and in every mode, with and without an offset.
TEST(PathRequest, LeastSquaresDevIsTheResidualSumOfSquaresOfTheOutputs) {
  std::vector<Case> cases = certified_cases();
  {
    std::mt19937_64 rng(31);
    Path pr = random_path(rng, 1, 5, {300}, 0);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int i = 0; i < 300; ++i)
      pr.y[i] = 4 + 3 * pr.X[i] - 2 * pr.X[300 + i] + pr.X[1200 + i] + 1e-7 * nd(rng);
    cases.push_back({"tall block explained to 1e-7", pr, 1e-6, true});
  }
  for (const Case& c0 : cases)
    for (int mode = 0; mode < 4; ++mode)
      for (int rule : {0, 1})
        for (bool with_offset : {false, true}) {
          Path pr = c0.pr;
          pr.intercept = mode & 1;
          pr.standardize = mode >> 1;
          SCOPED_TRACE(std::string(c0.what) + ", mode " + std::to_string(mode) + ", rule " +
                       std::to_string(rule) + (with_offset ? ", offset" : ""));
          pr.lambda = geometric(1.0, c0.ratio, 6);
          Request r(pr, rule);
          double lmax = 0;
          blocklasso_path_lambda_max(&r.req, &lmax);
          for (double& v : r.lam) v *= lmax;
          std::vector<double> offset(pr.y.size());
          for (size_t i = 0; i < offset.size(); ++i) offset[i] = 0.25 * std::sin(i + 1.0);
          if (with_offset) r.req.offset = offset.data();
          const int L = pr.L(), bigK = pr.bigK(), q = pr.q, p = pr.p();
          std::vector<double> dev(bigK * L, -7.0), null_dev(bigK, -7.0);
          r.req.dev = dev.data();
          r.req.null_dev = null_dev.data();
          ASSERT_EQ(r.fit(), "");
          int row0 = 0;
          for (int k = 0; k < bigK; ++k) {
            const int nk = pr.n_vec[k];
            auto yv = [&](int i) -> long double {
              return static_cast<long double>(pr.y[row0 + i]) - (with_offset ? offset[row0 + i] : 0);
            };
            long double mean = 0, nd = 0, yy = 0;
            for (int i = 0; i < nk; ++i) yy += yv(i) * yv(i);
            if (pr.intercept && nk > 0) {
              for (int i = 0; i < nk; ++i) mean += yv(i);
              mean /= nk;
            }
            for (int i = 0; i < nk; ++i) nd += (yv(i) - mean) * (yv(i) - mean);
            EXPECT_NEAR(null_dev[k], static_cast<double>(nd), 1e-13 * static_cast<double>(nd));
            for (int l = 0; l < L; ++l) {
              const double* beta = r.beta.data() + static_cast<size_t>(l) * p + k * q;
              const long double a0 = r.a0[l * bigK + k];
              long double rss = 0;
              for (int i = 0; i < nk; ++i) {
                long double e = yv(i) - a0;
                for (int j = 0; j < q; ++j)
                  e -= static_cast<long double>(pr.X[static_cast<size_t>(row0) * q +
                                                     static_cast<size_t>(j) * nk + i]) * beta[j];
                rss += e * e;
              }
              // The outputs' own rounding moves the residual by a few eps
              // times the fitted values: 1e-12 sqrt(rss null_dev) covers it,
              // and 1e-26 y'y where the fit is exact (one row, an intercept).
              const double want = static_cast<double>(rss);
              EXPECT_NEAR(dev[l * bigK + k], want,
                          1e-9 * want + 1e-12 * std::sqrt(want * static_cast<double>(nd)) +
                              1e-26 * static_cast<double>(yy))
                  << "block " << k << ", lambda " << l;
            }
            row0 += nk;
          }
        }
}


// The finiteness check of the data, which runs over the entries a run of
// them at a time: a value that is not finite is found wherever it is (the
// first, the last of a run, the first of the next, the last entry), and
// the largest finite values and the subnormals pass it.
TEST(XPathLambdaMax, EveryNonFiniteEntryIsFoundAndEveryFiniteOnePasses) {
  const double big = std::numeric_limits<double>::max();
  const double sub = std::numeric_limits<double>::denorm_min();
  const struct {
    double v;
    bool finite;
  } values[] = {{std::nan(""), false}, {HUGE_VAL, false}, {-HUGE_VAL, false},
                {big, true},           {-big, true},      {sub, true}};
  std::mt19937_64 rng(3);
  Path base = random_path(rng, 1, 2, {2600}, 0);
  for (const auto& c : values)
    for (int at : {0, 2047, 2048, 5199}) {
      for (bool in_y : {false, true}) {
        if (in_y && at >= 2600) continue;
        SCOPED_TRACE(std::to_string(c.v) + " at " + std::to_string(at) + (in_y ? " of y" : " of X"));
        Path pr = base;
        (in_y ? pr.y : pr.X)[at] = c.v;
        testing::internal::CaptureStderr();
        lambda_max(pr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("not finite") == std::string::npos, c.finite) << err;
      }
    }
}

}  // namespace
