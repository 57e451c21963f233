// The path request with its blocks given one by one (X_blocks): every
// problem is fitted from the packed design and again from the same blocks,
// each copied into a buffer of its own with NaN on both sides (so a read
// outside a block's matrix shows as a refusal or a NaN fit), and once more
// as some rows of larger matrices (X_rows), and the fits must be the same
// bits in every output, on 1, 2, 3 and 7 threads. Then the refusals: a
// non-finite entry, a missing block, rows outside their matrix, a sparse
// design.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blocklasso.h"
#include "ranks/ranks.h"
#include "seeded_problems.h"

namespace {

using seeded::Problem;

// Block k's own matrix at blocks[k].data() + 1 (NaN before and after).
struct OwnBlocks {
  std::vector<std::vector<double>> store;
  std::vector<const double*> at;
};

OwnBlocks own_blocks(const Problem& pr) {
  OwnBlocks ob;
  ob.store.resize(pr.bigK());
  ob.at.assign(pr.bigK(), nullptr);
  for (int k = 0; k < pr.bigK(); ++k) {
    const std::size_t entries = static_cast<std::size_t>(pr.n_vec[k]) * pr.q;
    std::vector<double>& s = ob.store[k];
    s.assign(entries + 2, NAN);
    std::memcpy(s.data() + 1, pr.X.data() + pr.row0(k) * pr.q, entries * sizeof(double));
    ob.at[k] = s.data() + 1;
  }
  return ob;
}

// The same blocks as rows of larger matrices (X_rows, X_ld): block k's
// matrix has n_k + 3 + k rows, its rows sit there in the reverse order with
// a row of NaN after each (and NaN in the rows past them), so that a read
// of a row X_rows does not name shows.
struct RowsOf {
  std::vector<std::vector<double>> store;
  std::vector<const double*> at;
  std::vector<int> rows, ld;
};

RowsOf rows_of(const Problem& pr) {
  RowsOf ro;
  ro.store.resize(pr.bigK());
  ro.at.assign(pr.bigK(), nullptr);
  for (int k = 0; k < pr.bigK(); ++k) {
    const int nk = pr.n_vec[k], ld = 2 * nk + 3 + k;
    ro.ld.push_back(ld);
    std::vector<double>& s = ro.store[k];
    s.assign(static_cast<std::size_t>(ld) * pr.q + 1, NAN);
    for (int i = 0; i < nk; ++i) {
      const int at = 2 * (nk - 1 - i);
      ro.rows.push_back(at);
      for (int j = 0; j < pr.q; ++j)
        s[static_cast<std::size_t>(j) * ld + at] =
            pr.X[pr.row0(k) * pr.q + static_cast<std::size_t>(j) * nk + i];
    }
    ro.at[k] = s.data();
  }
  return ro;
}

struct Case {
  const char* name;
  int family, rule, intercept, standardize;
  double alpha, ratio;  // ratio > 0: the library makes the path
};

struct Outputs {
  std::vector<double> beta, a0, gap, state, dev, null_dev, lambda_out;
  std::vector<int> sweeps, form, fitted;
};

Outputs fit(const Problem& pr, const Case& c, const std::vector<double>& y,
            const double* const* blocks, const RowsOf* ro = nullptr) {
  const int K = pr.bigK(), p = pr.p(), L = 12;
  std::vector<double> lambda(L);
  // Least squares' path from about its lambda_max down; the binomial's on
  // the scale of its gradient.
  const double top = c.family == BLOCKLASSO_FAMILY_GAUSSIAN ? 4000.0 : 60.0;
  for (int l = 0; l < L; ++l) lambda[l] = top * std::pow(0.7, l);
  Outputs o;
  o.beta.assign(static_cast<std::size_t>(p) * L, -1);
  o.a0.assign(static_cast<std::size_t>(K) * L, -1);
  o.gap.assign(o.a0.size(), -1);
  o.dev.assign(o.a0.size(), -1);
  o.sweeps.assign(o.a0.size(), -1);
  o.state.assign(p, 0.0);
  o.null_dev.assign(K, -1);
  o.form.assign(K, -1);
  o.fitted.assign(K, -1);
  o.lambda_out.assign(L, -1);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.family = c.family;
  req.opt.rule = c.rule;
  req.opt.intercept = c.intercept;
  req.opt.standardize = c.standardize;
  req.opt.alpha = c.alpha;
  req.opt.lambda_min_ratio = c.ratio;
  req.y = y.data();
  req.X = blocks ? nullptr : pr.X.data();
  req.X_blocks = blocks;
  if (ro) {
    req.X_blocks = ro->at.data();
    req.X_rows = ro->rows.data();
    req.X_ld = ro->ld.data();
  }
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = p;
  req.bigK = K;
  req.pen_wei = pr.w.data();
  req.L = L;
  req.lambda = lambda.data();
  req.lambda_out = o.lambda_out.data();
  req.state = o.state.data();
  req.lambda_prev = 0;
  req.beta = o.beta.data();
  req.a0 = o.a0.data();
  req.gap = o.gap.data();
  req.sweeps = o.sweeps.data();
  req.form = o.form.data();
  req.dev = o.dev.data();
  req.null_dev = o.null_dev.data();
  req.fitted = o.fitted.data();
  blocklasso_path(&req);
  return o;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

void expect_same(const Outputs& a, const Outputs& b) {
  EXPECT_TRUE(same_bits(a.beta, b.beta));
  EXPECT_TRUE(same_bits(a.a0, b.a0));
  EXPECT_TRUE(same_bits(a.gap, b.gap));
  EXPECT_TRUE(same_bits(a.state, b.state));
  EXPECT_TRUE(same_bits(a.dev, b.dev));
  EXPECT_TRUE(same_bits(a.null_dev, b.null_dev));
  EXPECT_TRUE(same_bits(a.lambda_out, b.lambda_out));
  EXPECT_EQ(a.sweeps, b.sweeps);
  EXPECT_EQ(a.form, b.form);
  EXPECT_EQ(a.fitted, b.fitted);
}

// Tall blocks (Gram form), a wide one (residual form) and an empty one, large
// enough in all for the fit to share its blocks among threads.
Problem mixed_problem() {
  return seeded::correlated(71, 24, {900, 0, 700, 1200, 10, 800, 600, 1000}, 0.6, true);
}

// y on the binomial's scale: 1 where the least-squares response is above
// its block's mean.
std::vector<double> binary_response(const Problem& pr) {
  std::vector<double> y(pr.y.size());
  for (int k = 0; k < pr.bigK(); ++k) {
    const std::size_t r0 = pr.row0(k);
    double m = 0;
    for (int i = 0; i < pr.n_vec[k]; ++i) m += pr.y[r0 + i];
    m /= pr.n_vec[k] > 0 ? pr.n_vec[k] : 1;
    for (int i = 0; i < pr.n_vec[k]; ++i) y[r0 + i] = pr.y[r0 + i] > m ? 1.0 : 0.0;
  }
  return y;
}

TEST(PathBlocks, SameBitsAsThePackedDesignOnAnyThreadCount) {
  const Case cases[] = {
      {"certified, intercept, standardize", BLOCKLASSO_FAMILY_GAUSSIAN,
       BLOCKLASSO_RULE_CERTIFIED, 1, 1, 1.0, 0.0},
      {"certified, raw data", BLOCKLASSO_FAMILY_GAUSSIAN, BLOCKLASSO_RULE_CERTIFIED, 0, 0, 1.0,
       0.0},
      {"certified, elastic net", BLOCKLASSO_FAMILY_GAUSSIAN, BLOCKLASSO_RULE_CERTIFIED, 1, 0, 0.5,
       0.0},
      {"certified, path made", BLOCKLASSO_FAMILY_GAUSSIAN, BLOCKLASSO_RULE_CERTIFIED, 1, 1, 1.0,
       1e-3},
      {"classic, raw data", BLOCKLASSO_FAMILY_GAUSSIAN, BLOCKLASSO_RULE_CLASSIC, 0, 0, 1.0, 0.0},
      {"classic, intercept, standardize", BLOCKLASSO_FAMILY_GAUSSIAN, BLOCKLASSO_RULE_CLASSIC, 1,
       1, 1.0, 0.0},
      {"binomial", BLOCKLASSO_FAMILY_BINOMIAL, BLOCKLASSO_RULE_CERTIFIED, 1, 1, 1.0, 0.0},
  };
  const Problem pr = mixed_problem();
  const OwnBlocks ob = own_blocks(pr);
  const RowsOf ro = rows_of(pr);
  const std::vector<double> binary = binary_response(pr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double>& y = c.family == BLOCKLASSO_FAMILY_BINOMIAL ? binary : pr.y;
    const int one = 1;
    blocklasso_set_threads(&one);
    const Outputs packed = fit(pr, c, y, nullptr);
    // The fit is a real one: every gap written and finite.
    for (double g : packed.gap) EXPECT_TRUE(std::isfinite(g) && g >= 0);
    for (int T : {1, 2, 3, 7}) {
      SCOPED_TRACE(T);
      blocklasso_set_threads(&T);
      expect_same(fit(pr, c, y, ob.at.data()), packed);
      expect_same(fit(pr, c, y, nullptr, &ro), packed);
    }
  }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

TEST(PathBlocks, LambdaMaxAsThePackedDesign) {
  const Problem pr = mixed_problem();
  const OwnBlocks ob = own_blocks(pr);
  for (int family : {BLOCKLASSO_FAMILY_GAUSSIAN, BLOCKLASSO_FAMILY_POISSON}) {
    std::vector<double> y = pr.y;
    if (family == BLOCKLASSO_FAMILY_POISSON)
      for (double& v : y) v = std::floor(std::fabs(v) / 10);
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.opt.family = family;
    req.y = y.data();
    req.X = pr.X.data();
    req.n_vec = pr.n_vec.data();
    req.n = pr.n;
    req.p = pr.p();
    req.bigK = pr.bigK();
    req.pen_wei = pr.w.data();
    double packed = -1, blocks = -1;
    blocklasso_path_lambda_max(&req, &packed);
    req.X = nullptr;
    req.X_blocks = ob.at.data();
    blocklasso_path_lambda_max(&req, &blocks);
    EXPECT_GT(packed, 0);
    EXPECT_EQ(0, std::memcmp(&packed, &blocks, sizeof(double)));
    const RowsOf ro = rows_of(pr);
    req.X_blocks = ro.at.data();
    req.X_rows = ro.rows.data();
    req.X_ld = ro.ld.data();
    double rows = -1;
    blocklasso_path_lambda_max(&req, &rows);
    EXPECT_EQ(0, std::memcmp(&packed, &rows, sizeof(double)));
  }
}

TEST(PathBlocks, Refusals) {
  const Problem pr = seeded::correlated(72, 4, {6, 0, 5}, 0.3, false);
  OwnBlocks ob = own_blocks(pr);
  double state[12] = {}, beta[12], a0[3], gap[3];
  int sweeps[3];
  const double lambda = 1.0;
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.y = pr.y.data();
  req.X_blocks = ob.at.data();
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = pr.p();
  req.bigK = pr.bigK();
  req.pen_wei = pr.w.data();
  req.L = 1;
  req.lambda = &lambda;
  req.state = state;
  req.beta = beta;
  req.a0 = a0;
  req.gap = gap;
  req.sweeps = sweeps;
  // X is not needed, nor the matrix of the block without rows.
  ob.at[1] = nullptr;
  EXPECT_EQ(blocklasso_path_check(&req), nullptr);
  // A non-finite entry anywhere inside a block, not outside it.
  ob.store[2][1 + 5 * 4 - 1] = INFINITY;
  EXPECT_STREQ(blocklasso_path_check(&req),
               "a design entry inside a diagonal block is not finite");
  ob.store[2][1 + 5 * 4 - 1] = 0.5;
  EXPECT_EQ(blocklasso_path_check(&req), nullptr);
  // A block with rows needs its matrix.
  ob.at[0] = nullptr;
  EXPECT_STREQ(blocklasso_path_check(&req), "X_blocks[k] is NULL for a block with rows");
  ob.at[0] = ob.store[0].data() + 1;
  // The response is still checked before the blocks.
  std::vector<double> y = pr.y;
  y[0] = NAN;
  req.y = y.data();
  ob.at[0] = nullptr;
  EXPECT_STREQ(blocklasso_path_check(&req), "a response value is not finite");
  ob.at[0] = ob.store[0].data() + 1;
  req.y = pr.y.data();
  // Rows of larger matrices: inside them, and only those rows read.
  RowsOf ro = rows_of(pr);
  req.X_blocks = ro.at.data();
  req.X_rows = ro.rows.data();
  EXPECT_STREQ(blocklasso_path_check(&req), "X_ld is NULL (X_rows given)");
  req.X_ld = ro.ld.data();
  EXPECT_EQ(blocklasso_path_check(&req), nullptr);
  ro.rows[3] = ro.ld[0];
  EXPECT_STREQ(blocklasso_path_check(&req), "a row of X_rows is outside its block's matrix");
  ro.rows[3] = 1;  // a row of NaN
  EXPECT_STREQ(blocklasso_path_check(&req),
               "a design entry inside a diagonal block is not finite");
  req.X_blocks = nullptr;
  EXPECT_STREQ(blocklasso_path_check(&req), "X_rows selects rows of X_blocks, which is NULL");
  req.X_blocks = ob.at.data();
  req.X_rows = nullptr;
  req.X_ld = nullptr;
  // Dense blocks are not a sparse design.
  req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
  EXPECT_STREQ(blocklasso_path_check(&req),
               "X_blocks gives dense blocks: the sparse design takes col_ptr, row_idx and values");
}

// One process as its own communicator.
const char* agree_alone(void*, const char* why) { return why; }
void gather_alone(void*, double own, double* all) { all[0] = own; }
double fold_before_alone(void*) { return 0.0; }
double fold_total_alone(void*, double total) { return total; }
void share_alone(void*, void*, int) {}

TEST(PathBlocks, RefusedOverProcesses) {
  // Over processes each fit reads its packed design: the blocks one by one
  // are refused there (NaN out), the same request with X fits.
  const Problem pr = seeded::correlated(73, 4, {30, 25}, 0.3, false);
  const OwnBlocks ob = own_blocks(pr);
  const blocklasso_ranks alone{nullptr,          0, 1, agree_alone, gather_alone, fold_before_alone,
                               fold_total_alone, share_alone};
  std::vector<double> state(8, 0.0), beta(8, 0.0), a0(2, 0.0), gap(2, 0.0);
  std::vector<int> sweeps(2, 0);
  const double lambda = 1.0;
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.y = pr.y.data();
  req.X_blocks = ob.at.data();
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = pr.p();
  req.bigK = pr.bigK();
  req.pen_wei = pr.w.data();
  req.L = 1;
  req.lambda = &lambda;
  req.state = state.data();
  req.beta = beta.data();
  req.a0 = a0.data();
  req.gap = gap.data();
  req.sweeps = sweeps.data();
  blocklasso_path_ranked("test", &req, &alone);
  for (double g : gap) EXPECT_TRUE(std::isnan(g));
  req.X_blocks = nullptr;
  req.X = pr.X.data();
  blocklasso_path_ranked("test", &req, &alone);
  for (double g : gap) EXPECT_TRUE(std::isfinite(g));
}

}  // namespace
