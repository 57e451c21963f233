// The certified path with the elastic net's penalty, lambda sum_j w_j
// (alpha |b_j| + (1 - alpha)/2 b_j^2) on the standardised coefficients:
// every fit within the target of an independent optimum (a plain
// coordinate-descent transcription in long double, run to a tiny
// tolerance), the reported gap never below the true excess, alpha = 1 the
// lasso's bits, and the same bits on both kernel builds and every thread
// count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"

namespace {

// Problems with known awkward features are built from a fixed seed, fitted by the library over
// decreasing lambda values, and checked either against a slow independent solver or bit for bit
// against another run. Data flows from cases() through path_of() into fit(), whose outputs keep
// one stretch of values per lambda. For the accuracy check, each block is rescaled by
// working_scale(), solved by reference_enet(), and both solutions are then scored by the same
// objective() on the original scale. Thread count and kernel choice are set outside the request,
// so the test that changes them must put them back.
struct Problem {
  std::vector<double> y, X, w;  // X packed: block after block, column-major
  std::vector<int> n_vec;
  int n = 0, q = 0;
  int bigK() const { return static_cast<int>(n_vec.size()); }
  int p() const { return bigK() * q; }
};

// With L lambdas, beta holds p values for each one and a0, gap and sweeps hold bigK, so block k at
// lambda l sits at l * bigK + k. The state has only p values, because each lambda overwrites the
// last.
struct Fit {
  std::vector<double> beta, a0, gap, state;
  std::vector<int> sweeps;
  std::string err;
};

Fit fit(const Problem& pr, const std::vector<double>& lambda, double alpha, int intercept,
        int standardize, double thresh) {
  const int p = pr.p(), bigK = pr.bigK(), L = static_cast<int>(lambda.size());
  Fit f;
  // The fill of -7 makes an unwritten output fail: it is not the exact zero expected above
  // lambda_max, and as a gap it lies below any possible excess.
  f.beta.assign(static_cast<size_t>(p) * L, -7.0);
  f.a0.assign(static_cast<size_t>(bigK) * L, -7.0);
  f.gap = f.a0;
  f.sweeps.assign(f.a0.size(), -7);
  f.state.assign(p, 0.0);
  blocklasso_path_request req{};
  // The defaults must be written before the overrides below, or they would replace them. Request
  // fields not set here stay zero or null from the initialiser.
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = intercept;
  req.opt.standardize = standardize;
  req.opt.thresh = thresh;
  req.opt.alpha = alpha;
  req.y = pr.y.data();
  req.X = pr.X.data();
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = p;
  req.bigK = bigK;
  req.pen_wei = pr.w.data();
  req.L = L;
  req.lambda = lambda.data();
  req.state = f.state.data();
  req.beta = f.beta.data();
  req.a0 = f.a0.data();
  req.gap = f.gap.data();
  req.sweeps = f.sweeps.data();
  testing::internal::CaptureStderr();
  blocklasso_path(&req);
  f.err = testing::internal::GetCapturedStderr();
  return f;
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while NaNs with equal bits match. The
// size test comes first so that memcmp cannot read past the shorter array.
bool same_bits(const Fit& a, const Fit& b) {
  auto eq = [](const auto& u, const auto& v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof u[0]) == 0;
  };
  return eq(a.beta, b.beta) && eq(a.a0, b.a0) && eq(a.gap, b.gap) && eq(a.sweeps, b.sweeps) &&
         eq(a.state, b.state) && a.err == b.err;
}

// ---------------------------------------------------------------------------
// The reference, in long double: block k's working scale (centred when there
// is an intercept, scaled to unit mean square when standardising, constant
// columns zero), then cyclic coordinate descent on
//   1/2 ||yw - Z b||^2 + lambda sum_j w_j (alpha |b_j| + (1 - alpha)/2 b_j^2).

using LD = long double;

// Z is column-major, n by q. A coefficient b on this scale is b / sd on the original one, and the
// intercept is ybar minus the sum of xbar * beta. An sd of 0 marks a column that is left out.
struct Scaled {
  std::vector<LD> Z, yw, xbar, sd;
  LD ybar = 0;
};

// Needs n >= 1, since it divides by n and reads x[0]; the caller skips empty blocks.
Scaled working_scale(const double* y, const double* X, int n, int q, bool intercept,
                     bool standardize) {
  Scaled s;
  s.Z.assign(static_cast<size_t>(n) * q, 0.0L);
  s.yw.assign(y, y + n);
  s.xbar.assign(q, 0.0L);
  s.sd.assign(q, 1.0L);
  if (intercept) {
    LD m = 0;
    for (int i = 0; i < n; ++i) m += y[i];
    s.ybar = m / n;
    for (LD& v : s.yw) v -= s.ybar;
  }
  for (int j = 0; j < q; ++j) {
    const double* x = X + static_cast<size_t>(j) * n;
    LD m = 0;
    bool constant = true;
    for (int i = 0; i < n; ++i) {
      m += x[i];
      // Constancy is tested exactly because a rounded mean can leave a tiny non-zero sum of
      // squares, and dividing by its root would turn rounding noise into a full-sized column.
      constant = constant && x[i] == x[0];
    }
    m /= n;
    LD sd = 1;
    if (standardize) {
      LD ss = 0;
      for (int i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
      // The deviation is taken about the mean even without an intercept, though the column is then
      // not centred. Values 1 and 3 have mean 2 and sd 1, so they become -1 and 1 with an
      // intercept but stay 1 and 3 without.
      sd = constant ? 0 : std::sqrt(ss / n);
    }
    // Without standardising, a constant column is dropped only when there is an intercept, as
    // centring makes it zero. With no intercept it is a usable predictor and stays.
    const bool zero = standardize ? !(sd > 0) : (intercept && constant);
    s.xbar[j] = intercept ? m : 0;
    s.sd[j] = zero ? 0 : sd;
    for (int i = 0; i < n && !zero; ++i)
      s.Z[static_cast<size_t>(j) * n + i] = (x[i] - s.xbar[j]) / sd;
  }
  return s;
}

// b is both the start and the result. The residual is rebuilt from it first, so any starting b is
// valid, and the caller can carry one solution on to the next lambda.
void reference_enet(const Scaled& s, int n, int q, const double* w, double lambda, double alpha,
                    std::vector<LD>& b) {
  std::vector<LD> r = s.yw, nrm(q, 0.0L);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < n; ++i) {
      const LD z = s.Z[static_cast<size_t>(j) * n + i];
      nrm[j] += z * z;
      r[i] -= z * b[j];
    }
  LD yy = 0;
  for (LD v : s.yw) yy += v * v;
  for (int sweep = 0; sweep < 200000; ++sweep) {
    LD ch = 0;
    for (int j = 0; j < q; ++j) {
      if (nrm[j] == 0) continue;
      const LD* z = &s.Z[static_cast<size_t>(j) * n];
      LD g = 0;
      for (int i = 0; i < n; ++i) g += z[i] * r[i];
      // Adding nrm * b back gives the column's product with the residual as if b[j] were 0, which
      // is what the one-variable minimiser needs.
      const LD v = g + nrm[j] * b[j];
      const LD t = static_cast<LD>(lambda) * w[j];
      const LD l1 = alpha * t, l2 = (1 - static_cast<LD>(alpha)) * t;
      // Soft-thresholding by the l1 part, then shrinking by the ridge part. With v = 5, t = 2,
      // alpha = 0.5 and nrm = 3, l1 = l2 = 1 and the result is (5 - 1) / (3 + 1) = 1. A zero
      // weight gives plain least squares, v / nrm.
      const LD bn = std::fabs(v) <= l1 ? 0 : (v > 0 ? v - l1 : v + l1) / (nrm[j] + l2);
      const LD d = bn - b[j];
      if (d != 0) {
        for (int i = 0; i < n; ++i) r[i] -= d * z[i];
        b[j] = bn;
        // nrm * d * d is the squared length of the change in the fitted values, so the stopping
        // rule does not depend on a column's scale. A sweep that changes nothing stops the loop
        // even when yy is 0.
        ch = std::fmax(ch, nrm[j] * d * d);
      }
    }
    if (ch <= 1e-30L * yy) break;
  }
}

// Block k's objective at original-scale beta and intercept a.
LD objective(const Problem& pr, int k, int row0, const double* beta, LD a, double lambda,
             double alpha, const Scaled& s) {
  const int n = pr.n_vec[k], q = pr.q;
  // The row0 rows before this block each take q values in X, so the block starts at row0 * q.
  // After blocks of 30 and 25 rows with q = 4, that is 220.
  const double* X = pr.X.data() + static_cast<size_t>(row0) * q;
  LD rss = 0;
  for (int i = 0; i < n; ++i) {
    LD f = a;
    for (int j = 0; j < q; ++j) f += static_cast<LD>(X[static_cast<size_t>(j) * n + i]) * beta[j];
    rss += (pr.y[row0 + i] - f) * (pr.y[row0 + i] - f);
  }
  LD pen = 0;
  for (int j = 0; j < q; ++j) {
    // Multiplying by sd takes beta back to the standardised scale on which the penalty is defined.
    // A column with sd 0 adds no penalty.
    const LD bj = s.sd[j] * static_cast<LD>(beta[j]);
    if (bj != 0)
      pen += static_cast<LD>(lambda) * pr.w[k * q + j] *
             (alpha * std::fabs(bj) + (1 - static_cast<LD>(alpha)) / 2 * bj * bj);
  }
  return rss / 2 + pen;
}

// ---------------------------------------------------------------------------
// Problems

Problem random_problem(std::mt19937_64& rng, int q, std::vector<int> rows, int trailing) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Problem pr;
  pr.q = q;
  pr.n_vec = rows;
  int used = 0;
  for (int nk : rows) used += nk;
  // Trailing rows belong to no block: y includes them, but X has only the used rows, so pr.n can
  // exceed the sum of n_vec.
  pr.n = used + trailing;
  pr.y.resize(pr.n);
  for (double& v : pr.y) v = 2 * u(rng) + 0.5;
  pr.X.resize(static_cast<size_t>(used) * q);
  for (double& v : pr.X) v = u(rng);
  pr.w.resize(pr.p());
  // Weights lie between 0.2 and 1.2, so a column is unpenalised only where a case sets its weight
  // to 0.
  for (double& v : pr.w) v = std::fabs(u(rng)) + 0.2;
  return pr;
}

struct Case {
  const char* what;
  Problem pr;
  double ratio;  // smallest lambda / the lasso's lambda_max
};

// One generator feeds the problems in turn, so adding or reordering draws changes every later
// problem. Each call starts from the same seed, which gives all tests the same data.
std::vector<Case> cases() {
  std::vector<Case> out;
  std::mt19937_64 rng(2026);
  std::normal_distribution<double> nd(0.0, 1.0);
  {  // raw data with large column means and badly scaled columns
    Problem pr = random_problem(rng, 4, {30, 25, 40}, 0);
    for (double& v : pr.X) v = 10 + nd(rng);
    int row0 = 0;
    for (int k = 0; k < 3; ++k) {
      const int nk = pr.n_vec[k];
      for (int i = 0; i < nk; ++i) {
        // Column 1 ends with a mean near 300 and a spread near 30, column 2 with 0.3 and 0.03: a
        // factor of 1000 between their scales.
        pr.X[static_cast<size_t>(row0) * 4 + 1 * nk + i] *= 30;
        pr.X[static_cast<size_t>(row0) * 4 + 2 * nk + i] *= 0.03;
        pr.y[row0 + i] = 50 + 3 * nd(rng);
      }
      row0 += nk;
    }
    out.push_back({"badly scaled raw data", pr, 1e-4});
  }
  {  // more coefficients than rows: the ridge term makes the optimum unique
    Problem pr = random_problem(rng, 12, {5, 8}, 2);
    out.push_back({"p_k > n_k", pr, 1e-3});
  }
  {  // duplicated, zero and constant columns, zero weights, an empty block
    Problem pr = random_problem(rng, 5, {20, 0, 15}, 1);
    int row0 = 0;
    for (int k = 0; k < 3; ++k) {
      double* x = pr.X.data() + static_cast<size_t>(row0) * 5;
      const int nk = pr.n_vec[k];
      for (int i = 0; i < nk; ++i) {
        x[1 * nk + i] = x[0 * nk + i];
        x[3 * nk + i] = 0.0;
        x[4 * nk + i] = 2.5;
      }
      row0 += nk;
    }
    // Weights are indexed by k * 5 + j: these are column 2 of the first block, then columns 2 and
    // 4 of the third. The last is the constant column, which acts as a free intercept when the fit
    // has none and does not standardise.
    pr.w[2] = 0.0;
    pr.w[10 + 2] = 0.0;
    pr.w[10 + 4] = 0.0;
    out.push_back({"duplicated, zero and constant columns, zero weights", pr, 1e-4});
  }
  {  // one tall block with a strong signal, fitted in Gram form
    Problem pr = random_problem(rng, 6, {300}, 0);
    // With 300 rows, offset 600 is column 2, so the signal is 3 times column 0 minus 2 times
    // column 2.
    for (int i = 0; i < 300; ++i) pr.y[i] += 3 * pr.X[i] - 2 * pr.X[600 + i];
    out.push_back({"one tall block", pr, 1e-4});
  }
  {  // wide blocks of correlated columns (residual form)
    Problem pr = random_problem(rng, 40, {20, 25}, 0);
    int row0 = 0;
    for (int k = 0; k < 2; ++k) {
      const int nk = pr.n_vec[k];
      double* x = pr.X.data() + static_cast<size_t>(row0) * 40;
      // Every column of a block gets this same vector plus uniform noise at half size, giving
      // correlations of about 0.92. The response is changed only afterwards, so it follows the
      // mixed columns.
      std::vector<double> common(nk);
      for (double& v : common) v = nd(rng);
      for (int j = 0; j < 40; ++j)
        for (int i = 0; i < nk; ++i) x[j * nk + i] = 0.5 * x[j * nk + i] + common[i] + 1.0;
      for (int i = 0; i < nk; ++i) pr.y[row0 + i] += 2 * x[i] - x[3 * nk + i];
      row0 += nk;
    }
    out.push_back({"wide blocks of correlated columns", pr, 1e-3});
  }
  return out;
}

double lasso_lambda_max(const Problem& pr, int intercept, int standardize) {
  const int p = pr.p(), bigK = pr.bigK();
  // The start of -1 makes a call that writes nothing fail the accuracy test's check for lmax >= 0.
  double v = -1;
  X_path_lambda_max(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, pr.w.data(),
                    &intercept, &standardize, &v);
  return v;
}

// Returns 12 decreasing values. For lmax 10, alpha 0.5 and ratio 1e-4, top is 20 and the path runs
// 40, 20, 18, down to 0.002. A lambda_max of 0 is replaced by 1, as the path would otherwise be
// all zeros. Callers rely on top being at index 1.
std::vector<double> path_of(double lmax_lasso, double alpha, double ratio) {
  // Above the elastic net's lambda_max (the lasso's / alpha), at it, and
  // down a geometric sequence.
  const double top = (lmax_lasso > 0 ? lmax_lasso : 1.0) / alpha;
  std::vector<double> lam = {2 * top, top};
  const int L = 10;
  for (int l = 0; l < L; ++l) lam.push_back(0.9 * top * std::pow(ratio / 0.9, l / double(L - 1)));
  return lam;
}

TEST(ElasticNetPath, FitsAreWithinTheTargetOfTheOptimumAndTheGapBoundsTheExcess) {
  const double thresh = 1e-7;
  for (const Case& c : cases()) {
    for (double alpha : {0.05, 0.5, 0.95}) {
      for (int mode = 0; mode < 4; ++mode) {
        const int intercept = mode & 1, standardize = mode >> 1;
        SCOPED_TRACE(std::string(c.what) + ", alpha " + std::to_string(alpha) + ", intercept " +
                     std::to_string(intercept) + ", standardize " + std::to_string(standardize));
        const Problem& pr = c.pr;
        const double lmax = lasso_lambda_max(pr, intercept, standardize);
        ASSERT_TRUE(std::isfinite(lmax) && lmax >= 0);
        const std::vector<double> lam = path_of(lmax, alpha, c.ratio);
        const Fit got = fit(pr, lam, alpha, intercept, standardize, thresh);
        ASSERT_EQ(got.err, "");
        const int bigK = pr.bigK(), q = pr.q, p = pr.p(), L = static_cast<int>(lam.size());
        int row0 = 0;
        for (int k = 0; k < bigK; ++k) {
          const int nk = pr.n_vec[k];
          if (nk == 0) {
            // A block without rows has nothing to minimise, so its gap must be exactly 0. Skipping
            // the rest also avoids dividing by its row count.
            for (int l = 0; l < L; ++l) EXPECT_EQ(got.gap[l * bigK + k], 0.0);
            continue;
          }
          const Scaled s = working_scale(pr.y.data() + row0,
                                         pr.X.data() + static_cast<size_t>(row0) * q, nk, q,
                                         intercept, standardize);
          // Kept outside the lambda loop so that each reference solve starts from the previous
          // optimum.
          std::vector<LD> b(q, 0.0L);
          for (int l = 0; l < L; ++l) {
            SCOPED_TRACE("block " + std::to_string(k) + ", lambda " + std::to_string(lam[l]));
            const double gap = got.gap[l * bigK + k];
            EXPECT_LE(gap, thresh);
            EXPECT_LT(got.sweeps[l * bigK + k], 100000);
            const double* beta = got.beta.data() + l * p + k * q;
            reference_enet(s, nk, q, pr.w.data() + k * q, lam[l], alpha, b);
            // The reference is rounded to double like the library's output, and its intercept is
            // computed from the rounded coefficients so that the two belong together.
            std::vector<double> beta_ref(q);
            LD a_ref = s.ybar;
            for (int j = 0; j < q; ++j) {
              beta_ref[j] = s.sd[j] > 0 ? static_cast<double>(b[j] / s.sd[j]) : 0.0;
              a_ref -= s.xbar[j] * beta_ref[j];
            }
            const LD ours =
                objective(pr, k, row0, beta, got.a0[l * bigK + k], lam[l], alpha, s);
            const LD best = objective(pr, k, row0, beta_ref.data(), a_ref, lam[l], alpha, s);
            // The excess is relative to our own objective: 100 against a best of 99.99999 gives
            // 1e-7. It can come out slightly negative through rounding, which passes. A zero
            // objective counts as no excess and avoids 0 / 0.
            const double excess = ours > 0 ? static_cast<double>((ours - best) / ours) : 0.0;
            EXPECT_LE(excess, thresh) << "ours " << static_cast<double>(ours);
            EXPECT_LE(excess, gap + 1e-12) << "the gap is below the true excess";
            // This holds for the first two lambdas, twice top and top itself. Unpenalised columns
            // are exempt because no lambda forces them to zero.
            if (lam[l] >= lam[1]) {
              for (int j = 0; j < q; ++j) {
                if (pr.w[k * q + j] > 0) {
                  EXPECT_EQ(beta[j], 0.0) << "above lambda_max";
                }
              }
            }
          }
          row0 += nk;
        }
      }
    }
  }
}

// alpha = 1 set explicitly is the lasso's path, bit for bit (X_path_block
// knows no alpha).
TEST(ElasticNetPath, AlphaOneIsTheLassoBitForBit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Problem& pr = c.pr;
    const std::vector<double> lam = path_of(lasso_lambda_max(pr, 1, 1), 1.0, c.ratio);
    const Fit got = fit(pr, lam, 1.0, 1, 1, 1e-7);
    Fit want;
    const int p = pr.p(), bigK = pr.bigK(), L = static_cast<int>(lam.size());
    // The same fills and sizes as in fit(), because same_bits compares whole arrays, including any
    // entry neither call writes.
    want.beta.assign(static_cast<size_t>(p) * L, -7.0);
    want.a0.assign(static_cast<size_t>(bigK) * L, -7.0);
    want.gap = want.a0;
    want.sweeps.assign(want.a0.size(), -7);
    want.state.assign(p, 0.0);
    const int one = 1, rule = BLOCKLASSO_RULE_CERTIFIED, maxit = 100000;
    // These must equal what fit() is given; its request leaves lambda_prev at zero, hence the 0
    // here.
    const double thresh = 1e-7, lprev = 0.0;
    testing::internal::CaptureStderr();
    X_path_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, pr.w.data(), &L,
                 lam.data(), &one, &one, &rule, &thresh, &maxit, want.state.data(), &lprev,
                 want.beta.data(), want.a0.data(), want.gap.data(), want.sweeps.data());
    want.err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(same_bits(got, want));
  }
}

// Every thread count and both kernel builds give the same bits.
TEST(ElasticNetPath, ThreadCountsAndKernelsGiveTheSameBits) {
  int kernels = -1;
  // The kernels in use at the start are remembered and restored after each case, so the next
  // case's single-thread baseline runs on them again.
  blocklasso_get_kernels(&kernels);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Problem& pr = c.pr;
    const std::vector<double> lam = path_of(lasso_lambda_max(pr, 1, 1), 0.5, c.ratio);
    const int one = 1;
    blocklasso_set_threads(&one);
    const Fit want = fit(pr, lam, 0.5, 1, 1, 1e-7);
    for (int T : {2, 3, 7}) {
      blocklasso_set_threads(&T);
      EXPECT_TRUE(same_bits(fit(pr, lam, 0.5, 1, 1, 1e-7), want)) << T << " threads";
    }
    // Back to one thread, so that only the kernels differ from the baseline.
    blocklasso_set_threads(&one);
    const int portable = 0;
    blocklasso_set_kernels(&portable);
    EXPECT_TRUE(same_bits(fit(pr, lam, 0.5, 1, 1, 1e-7), want)) << "portable kernels";
    blocklasso_set_kernels(&kernels);
  }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// A ridge-heavy mix on a block whose lasso would need the exact step: the
// sweeps alone reach the target, and a small lambda stays within maxit.
TEST(ElasticNetPath, SmallAlphaAtATinyLambdaReachesTheTarget) {
  std::mt19937_64 rng(5);
  Problem pr = random_problem(rng, 8, {60}, 0);
  // The response is almost exactly column 0, with noise of about 0.001, so the residual sum of
  // squares is only of order 1e-4. A relative target of 1e-9 then asks for roughly 1e-13 in
  // absolute terms.
  for (int i = 0; i < 60; ++i) pr.y[i] = pr.X[i] + 1e-3 * pr.y[i];
  const std::vector<double> lam = {1e-6, 1e-9};
  for (double alpha : {0.01, 0.5}) {
    const Fit got = fit(pr, lam, alpha, 1, 1, 1e-9);
    ASSERT_EQ(got.err, "");
    for (int l = 0; l < 2; ++l) {
      // With a single block, the index l alone addresses its gap and sweep count.
      EXPECT_LE(got.gap[l], 1e-9) << "alpha " << alpha;
      EXPECT_LT(got.sweeps[l], 100000);
    }
  }
}

}  // namespace
