// The path request's sparse design: every problem is given twice, dense
// (packed) and as compressed columns of the same numbers, and the two fits
// are compared: the same bits without intercept and standardisation where
// every block is tall and fitted in Gram form, otherwise objectives
// (computed here on the dense numbers) within the target gap, in both of
// the sparse forms. The structural edge cases (empty columns, empty rows, a
// block without entries, stored zeros, one entry per column, a column with
// a large mean), the refusals of a broken structure, lambda_max, and the
// same bits on any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "blocklasso.h"
#include "seeded_problems.h"

namespace {

// A packed problem and its compressed columns (block after block).
struct Problem {
  std::vector<double> y, X, w, lambda;
  std::vector<int> n_vec;
  int n = 0, q = 0;
  std::vector<int> col_ptr, row_idx;
  std::vector<double> values;
  int bigK() const { return static_cast<int>(n_vec.size()); }
  int p() const { return bigK() * q; }
  int L() const { return static_cast<int>(lambda.size()); }
};

// The compressed columns of X: every non-zero entry, and also the zero
// entries for which keep_zero(k, i, j) says so.
template <class Keep>
void compress(Problem& pr, Keep keep_zero) {
  pr.col_ptr.clear();
  pr.row_idx.clear();
  pr.values.clear();
  std::int64_t row0 = 0;
  for (int k = 0; k < pr.bigK(); ++k) {
    const int nk = pr.n_vec[k];
    const double* Xk = pr.X.data() + row0 * pr.q;
    int count = 0;
    pr.col_ptr.push_back(0);
    for (int j = 0; j < pr.q; ++j) {
      for (int i = 0; i < nk; ++i) {
        const double v = Xk[static_cast<std::int64_t>(j) * nk + i];
        if (v != 0.0 || keep_zero(k, i, j)) {
          pr.row_idx.push_back(i);
          pr.values.push_back(v);
          ++count;
        }
      }
      pr.col_ptr.push_back(count);
    }
    row0 += nk;
  }
}

void compress(Problem& pr) {
  compress(pr, [](int, int, int) { return false; });
}

// Blocks of the given rows, q columns, each entry non-zero with probability
// density; y from a few true coefficients plus noise; a lambda path from
// the dense lambda_max down to 1% of it.
Problem random_problem(std::uint64_t seed, std::vector<int> rows, int q, double density,
                       int intercept, int standardize, double offset = 0.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p01(0.0, 1.0);
  Problem pr;
  pr.n_vec = rows;
  pr.q = q;
  for (int nk : rows) pr.n += nk;
  pr.X.assign(static_cast<std::size_t>(pr.n) * q, 0.0);
  pr.y.assign(pr.n, 0.0);
  std::int64_t row0 = 0;
  for (int nk : rows) {
    double* Xk = pr.X.data() + row0 * q;
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < nk; ++i)
        if (p01(rng) < density) Xk[static_cast<std::int64_t>(j) * nk + i] = offset + u(rng);
    for (int i = 0; i < nk; ++i) {
      double s = 0.3 * u(rng);
      for (int j = 0; j < q && j < 5; ++j) s += (j + 1) * Xk[static_cast<std::int64_t>(j) * nk + i];
      pr.y[row0 + i] = s + 2.0;
    }
    row0 += nk;
  }
  pr.w.assign(pr.p(), 1.0);
  if (pr.p() > 1) pr.w[1] = 0.5;
  compress(pr);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = intercept;
  req.opt.standardize = standardize;
  req.y = pr.y.data();
  req.X = pr.X.data();
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = pr.p();
  req.bigK = pr.bigK();
  req.pen_wei = pr.w.data();
  double lmax = 0;
  blocklasso_path_lambda_max(&req, &lmax);
  if (!(lmax > 0)) lmax = 1.0;
  for (int l = 0; l < 8; ++l) pr.lambda.push_back(lmax * std::pow(0.01, l / 7.0));
  return pr;
}

struct Result {
  std::vector<double> beta, a0, gap, state, dev;
  std::vector<int> sweeps, form;
  std::string err;
};

// The request on the dense or the sparse form of pr (arrays exactly as long
// as the sizes say, one spare value where a size is 0).
Result fit(const Problem& pr, bool sparse, int intercept, int standardize, double thresh = 1e-9,
           blocklasso_path_request* edit = nullptr) {
  const int p = pr.p(), bigK = pr.bigK(), L = pr.L();
  Result r;
  r.beta.assign(std::max(1, p * L), -7.0);
  r.a0.assign(std::max(1, bigK * L), -7.0);
  r.gap.assign(std::max(1, bigK * L), -7.0);
  r.dev.assign(std::max(1, bigK * L), -7.0);
  r.sweeps.assign(std::max(1, bigK * L), -7);
  r.form.assign(std::max(1, bigK), -7);
  r.state.assign(std::max(1, p), 0.0);
  std::vector<double> ri_x = pr.values;
  std::vector<int> ri = pr.row_idx;
  if (ri.empty()) ri.push_back(0);
  if (ri_x.empty()) ri_x.push_back(0);
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.intercept = intercept;
  req.opt.standardize = standardize;
  req.opt.thresh = thresh;
  req.y = pr.y.data();
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = p;
  req.bigK = bigK;
  req.pen_wei = pr.w.data();
  req.L = L;
  req.lambda = pr.lambda.data();
  req.state = r.state.data();
  req.beta = r.beta.data();
  req.a0 = r.a0.data();
  req.gap = r.gap.data();
  req.sweeps = r.sweeps.data();
  req.form = r.form.data();
  req.dev = r.dev.data();
  if (sparse) {
    req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
    req.col_ptr = pr.col_ptr.data();
    req.row_idx = ri.data();
    req.values = ri_x.data();
  } else {
    req.X = pr.X.data();
  }
  if (edit) {
    // The caller's changes to the request (a broken structure), on top.
    if (edit->col_ptr) req.col_ptr = edit->col_ptr;
    if (edit->row_idx) req.row_idx = edit->row_idx;
    if (edit->values) req.values = edit->values;
    if (edit->opt.rule != -1) req.opt.rule = edit->opt.rule;
  }
  testing::internal::CaptureStderr();
  blocklasso_path(&req);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// The objective the fit minimises, on the dense numbers: for block k at
// lambda_l, 1/2 ||y - a0 - X beta||^2 + lambda sum_j w_j sd_j |beta_j|
// (sd_j the column's population standard deviation when standardising,
// else 1).
double objective(const Problem& pr, const Result& r, int k, int l, int standardize) {
  std::int64_t row0 = 0;
  for (int m = 0; m < k; ++m) row0 += pr.n_vec[m];
  const int nk = pr.n_vec[k], q = pr.q;
  if (nk == 0) return 0.0;
  const double* Xk = pr.X.data() + row0 * q;
  const double* b = r.beta.data() + static_cast<std::int64_t>(l) * pr.p() + k * q;
  const double a0 = r.a0[static_cast<std::size_t>(l) * pr.bigK() + k];
  double rss = 0;
  for (int i = 0; i < nk; ++i) {
    double f = a0;
    for (int j = 0; j < q; ++j) f += Xk[static_cast<std::int64_t>(j) * nk + i] * b[j];
    const double e = pr.y[row0 + i] - f;
    rss += e * e;
  }
  double pen = 0;
  for (int j = 0; j < q; ++j) {
    double sd = 1;
    if (standardize) {
      double m = 0, s = 0;
      for (int i = 0; i < nk; ++i) m += Xk[static_cast<std::int64_t>(j) * nk + i];
      m /= nk;
      for (int i = 0; i < nk; ++i) {
        const double d = Xk[static_cast<std::int64_t>(j) * nk + i] - m;
        s += d * d;
      }
      sd = std::sqrt(s / nk);
    }
    pen += pr.w[k * q + j] * sd * std::fabs(b[j]);
  }
  return 0.5 * rss + pr.lambda[l] * pen;
}

// The form a sparse block with rows is fitted in, as ?block_lasso states
// it: Gram when q^2 <= 2 x its stored entries and q <= 2048, else residual.
int sparse_form(const Problem& pr, int k) {
  const std::int64_t entries = pr.col_ptr[static_cast<std::size_t>(k) * (pr.q + 1) + pr.q];
  const bool gram = pr.q <= 2048 && static_cast<std::int64_t>(pr.q) * pr.q <= 2 * entries;
  return gram ? BLOCKLASSO_FORM_GRAM : BLOCKLASSO_FORM_RESIDUAL;
}

// The sparse and the dense fit of pr under the four combinations of the
// flags: certified (gap at most the target), objectives within it, and
// the same bits where the block form promises them (no intercept, no
// standardisation, every block with rows at least q tall and in Gram form).
// want_form: the sparse form some block with rows must take (-1: any).
void compare(const Problem& pr, const char* what, int want_form = -1) {
  const double thresh = 1e-9;
  bool tall = true, seen = want_form < 0;
  for (int k = 0; k < pr.bigK(); ++k) {
    const int nk = pr.n_vec[k];
    tall = tall && (nk == 0 || (nk >= pr.q && sparse_form(pr, k) == BLOCKLASSO_FORM_GRAM));
    seen = seen || (nk > 0 && sparse_form(pr, k) == want_form);
  }
  ASSERT_TRUE(seen) << what << ": no block in the form the case is for";
  for (int ic = 0; ic <= 1; ++ic)
    for (int st = 0; st <= 1; ++st) {
      SCOPED_TRACE(std::string(what) + " intercept " + std::to_string(ic) + " standardize " +
                   std::to_string(st));
      const Result d = fit(pr, false, ic, st, thresh);
      const Result s = fit(pr, true, ic, st, thresh);
      ASSERT_EQ(d.err, "");
      ASSERT_EQ(s.err, "");
      for (int k = 0; k < pr.bigK(); ++k)
        EXPECT_EQ(s.form[k], pr.n_vec[k] > 0 ? sparse_form(pr, k) : BLOCKLASSO_FORM_RESIDUAL);
      if (ic == 0 && st == 0 && tall) {
        EXPECT_EQ(0, std::memcmp(d.beta.data(), s.beta.data(), d.beta.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(d.a0.data(), s.a0.data(), d.a0.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(d.gap.data(), s.gap.data(), d.gap.size() * sizeof(double)));
        EXPECT_EQ(d.sweeps, s.sweeps);
      }
      for (int l = 0; l < pr.L(); ++l)
        for (int k = 0; k < pr.bigK(); ++k) {
          const std::size_t at = static_cast<std::size_t>(l) * pr.bigK() + k;
          ASSERT_LE(s.gap[at], thresh) << "block " << k << " lambda " << l;
          const double od = objective(pr, d, k, l, st), os = objective(pr, s, k, l, st);
          EXPECT_LE(std::fabs(od - os), 2 * thresh * std::max(od, os) + 1e-12)
              << "block " << k << " lambda " << l << ": " << od << " " << os;
          // dev: the residual sum of squares of the sparse fit's outputs,
          // summed here in long double over the dense numbers.
          std::int64_t row0 = 0;
          for (int kk = 0; kk < k; ++kk) row0 += pr.n_vec[kk];
          const int nk = pr.n_vec[k];
          long double rss = 0, yy = 0;
          for (int i = 0; i < nk; ++i) {
            long double e = static_cast<long double>(pr.y[row0 + i]) - s.a0[at];
            for (int j = 0; j < pr.q; ++j)
              e -= static_cast<long double>(
                       pr.X[row0 * pr.q + static_cast<std::int64_t>(j) * nk + i]) *
                   s.beta[static_cast<std::size_t>(l) * pr.p() + k * pr.q + j];
            rss += e * e;
            yy += static_cast<long double>(pr.y[row0 + i]) * pr.y[row0 + i];
          }
          const double want = static_cast<double>(rss);
          EXPECT_NEAR(s.dev[at], want,
                      1e-9 * want + 1e-12 * std::sqrt(want * static_cast<double>(yy)) +
                          1e-26 * static_cast<double>(yy))
              << "dev of block " << k << " lambda " << l;
        }
    }
}

TEST(PathSparse, MatchesDenseAcrossShapes) {
  const struct {
    const char* what;
    std::vector<int> rows;
    int q;
    double density, offset;
    int form;  // the form some block takes
  } cases[] = {
      {"tall, 5%", {200, 150, 300}, 12, 0.05, 0.0, BLOCKLASSO_FORM_GRAM},
      {"tall, 40%", {120, 80}, 20, 0.4, 0.0, BLOCKLASSO_FORM_GRAM},
      {"wide, 10%", {30, 25}, 60, 0.1, 0.0, BLOCKLASSO_FORM_RESIDUAL},
      {"dense columns stored sparse", {50, 60}, 8, 1.0, 0.0, BLOCKLASSO_FORM_GRAM},
      {"large mean against the spread", {150, 90}, 6, 0.6, 50.0, BLOCKLASSO_FORM_GRAM},
      {"a block without rows", {80, 0, 70}, 9, 0.2, 0.0, BLOCKLASSO_FORM_GRAM},
      {"tall, 1%: residual form", {1000, 700}, 60, 0.01, 0.0, BLOCKLASSO_FORM_RESIDUAL},
      {"residual form, large mean", {400, 300}, 30, 0.03, 20.0, BLOCKLASSO_FORM_RESIDUAL},
      {"residual form beside Gram form", {500, 40}, 16, 0.03, 0.0, BLOCKLASSO_FORM_RESIDUAL},
      {"more columns than the Gram form takes", {90}, 2100, 0.004, 0.0,
       BLOCKLASSO_FORM_RESIDUAL},
      // Active sets of a quarter of the rows and more: the residual form's
      // exact step by conjugate gradients, its partial steps too.
      {"residual form, active set near the rows", {40, 36, 64}, 90, 0.08, 0.0,
       BLOCKLASSO_FORM_RESIDUAL},
      {"residual form, active set near the rows, large mean", {48, 30}, 70, 0.1, 5.0,
       BLOCKLASSO_FORM_RESIDUAL},
  };
  std::uint64_t seed = 11;
  for (const auto& c : cases)
    compare(random_problem(seed++, c.rows, c.q, c.density, 0, 0, c.offset), c.what, c.form);
}

TEST(PathSparse, StructuralEdgeCases) {
  // Empty columns (a whole column, and one column of every block), empty
  // rows, a block with no entries at all, stored zeros, one entry per column;
  // empty columns and rows and stored zeros in both forms.
  for (const auto& c : {std::make_pair(0.3, BLOCKLASSO_FORM_GRAM),
                        std::make_pair(0.04, BLOCKLASSO_FORM_RESIDUAL)}) {
    Problem pr = random_problem(21, {60, 50}, 7, c.first, 0, 0);
    for (int k = 0, row0 = 0; k < pr.bigK(); row0 += pr.n_vec[k], ++k)
      for (int i = 0; i < pr.n_vec[k]; ++i) {
        pr.X[static_cast<std::size_t>(row0) * pr.q + 3 * pr.n_vec[k] + i] = 0.0;
        if (i % 4 == 0)
          for (int j = 0; j < pr.q; ++j)
            pr.X[static_cast<std::size_t>(row0) * pr.q + j * pr.n_vec[k] + i] = 0.0;
      }
    compress(pr);
    compare(pr, "empty columns and rows", c.second);
  }
  {
    Problem pr = random_problem(22, {40, 45, 30}, 5, 0.3, 0, 0);
    std::fill(pr.X.begin() + 40 * 5, pr.X.begin() + 85 * 5, 0.0);
    compress(pr);
    compare(pr, "a block with no entries");
  }
  {
    Problem pr = random_problem(23, {50, 40}, 6, 0.25, 0, 0);
    compress(pr, [](int, int i, int j) { return (i + j) % 3 == 0; });
    compare(pr, "stored zeros", BLOCKLASSO_FORM_GRAM);
  }
  {
    Problem pr = random_problem(25, {50, 40}, 12, 0.04, 0, 0);
    compress(pr, [](int, int i, int j) { return (i + j) % 17 == 0; });
    compare(pr, "stored zeros, residual form", BLOCKLASSO_FORM_RESIDUAL);
  }
  {
    Problem pr = random_problem(24, {40, 30}, 10, 0.0, 0, 0);
    for (int k = 0, row0 = 0; k < pr.bigK(); row0 += pr.n_vec[k], ++k)
      for (int j = 0; j < pr.q; ++j)
        pr.X[static_cast<std::size_t>(row0) * pr.q + j * pr.n_vec[k] + (7 * j + k) % pr.n_vec[k]] =
            1.0 + 0.1 * j;
    for (std::size_t i = 0; i < pr.y.size(); ++i) pr.y[i] = std::sin(1.0 + i);
    compress(pr);
    compare(pr, "one entry per column", BLOCKLASSO_FORM_RESIDUAL);
  }
}

TEST(PathSparse, LambdaMaxMatchesDense) {
  // At 20% the blocks are fitted in Gram form, at 3% in residual form.
  for (double density : {0.2, 0.03})
  for (int ic = 0; ic <= 1; ++ic)
    for (int st = 0; st <= 1; ++st) {
      SCOPED_TRACE(density);
      Problem pr = random_problem(31 + ic * 2 + st, {70, 90, 0}, 8, density, ic, st);
      pr.w[2] = 0.0;  // an unpenalised column: the correction through G
      blocklasso_path_request req{};
      blocklasso_path_options_init(&req.opt);
      req.opt.intercept = ic;
      req.opt.standardize = st;
      req.y = pr.y.data();
      req.n_vec = pr.n_vec.data();
      req.n = pr.n;
      req.p = pr.p();
      req.bigK = pr.bigK();
      req.pen_wei = pr.w.data();
      double dense = -1, sparse = -1, shim = -1;
      req.X = pr.X.data();
      blocklasso_path_lambda_max(&req, &dense);
      const int p = pr.p(), bigK = pr.bigK();
      X_path_lambda_max(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK,
                        pr.w.data(), &ic, &st, &shim);
      EXPECT_EQ(0, std::memcmp(&dense, &shim, sizeof dense));
      req.X = nullptr;
      req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
      req.col_ptr = pr.col_ptr.data();
      req.row_idx = pr.row_idx.data();
      req.values = pr.values.data();
      blocklasso_path_lambda_max(&req, &sparse);
      EXPECT_NEAR(sparse, dense, 1e-12 * dense) << ic << st;
      EXPECT_GT(sparse, 0);
    }
}

TEST(PathSparse, RefusesBrokenStructure) {
  Problem pr = random_problem(41, {20, 15}, 4, 0.4, 1, 1);
  const int q1 = pr.q + 1;
  struct Case {
    const char* what;
    std::vector<int> col_ptr, row_idx;
    std::vector<double> values;
    int rule;
    const char* why;
  };
  std::vector<Case> cases;
  auto base = [&](const char* what, const char* why) {
    cases.push_back({what, pr.col_ptr, pr.row_idx, pr.values, -1, why});
    return &cases.back();
  };
  base("first pointer", "col_ptr: a block's first column pointer is not 0")->col_ptr[q1] = 1;
  {
    Case* c = base("decreasing", "col_ptr: the column pointers of a block decrease");
    c->col_ptr[2] = c->col_ptr[1] - 1;
    c->col_ptr[1] = c->col_ptr[2] + 2;
  }
  base("row too large", "row_idx: a row index is outside its block's rows")->row_idx[0] = 20;
  base("row negative", "row_idx: a row index is outside its block's rows")->row_idx[1] = -1;
  {
    // The second block's rows are local: 15 is outside it.
    Case* c = base("row of the block before", "row_idx: a row index is outside its block's rows");
    c->row_idx[pr.col_ptr[pr.q]] = 15;
  }
  {
    // The last entry of the last block: every entry is looked at.
    Case* c = base("last row too large", "row_idx: a row index is outside its block's rows");
    c->row_idx.back() = 15;
  }
  {
    Case* c = base("unsorted", "row_idx: the row indices of a column are not strictly increasing");
    std::swap(c->row_idx[0], c->row_idx[1]);
  }
  {
    Case* c = base("repeated", "row_idx: the row indices of a column are not strictly increasing");
    c->row_idx[1] = c->row_idx[0];
  }
  base("NaN", "values: a design entry is not finite")->values[2] = NAN;
  base("infinite", "values: a design entry is not finite")->values.back() = -INFINITY;
  base("classic rule", "the sparse design is fitted under the certified rule only")->rule =
      BLOCKLASSO_RULE_CLASSIC;
  ASSERT_GE(pr.col_ptr[1], 2);  // the cases above need two entries in column 0
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    blocklasso_path_request edit{};
    edit.col_ptr = c.col_ptr.data();
    edit.row_idx = c.row_idx.data();
    edit.values = c.values.data();
    edit.opt.rule = c.rule;
    const Result r = fit(pr, true, 1, 1, 1e-7, &edit);
    EXPECT_EQ(r.err, std::string("blocklasso_path: ") + c.why + "\n");
    for (double v : r.beta) EXPECT_TRUE(std::isnan(v));
    for (double v : r.a0) EXPECT_TRUE(std::isnan(v));
    for (double v : r.gap) EXPECT_TRUE(std::isnan(v));
    for (int v : r.sweeps) EXPECT_EQ(v, 0);
    for (int v : r.form) EXPECT_EQ(v, -7);
  }
  // Arrays not given.
  const struct {
    int which;
    const char* why;
  } missing[] = {{0, "col_ptr is NULL"}, {1, "row_idx is NULL"}, {2, "values is NULL"}};
  for (const auto& m : missing) {
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
    double out[64];
    int outi[64];
    req.y = pr.y.data();
    req.n_vec = pr.n_vec.data();
    req.n = pr.n;
    req.p = pr.p();
    req.bigK = pr.bigK();
    req.pen_wei = pr.w.data();
    req.L = 1;
    req.lambda = pr.lambda.data();
    req.state = out;
    req.beta = out;
    req.a0 = out;
    req.gap = out;
    req.sweeps = outi;
    req.col_ptr = m.which == 0 ? nullptr : pr.col_ptr.data();
    req.row_idx = m.which == 1 ? nullptr : pr.row_idx.data();
    req.values = m.which == 2 ? nullptr : pr.values.data();
    EXPECT_STREQ(blocklasso_path_check(&req), m.why);
  }
  {
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
    const int n_vec[1] = {3};
    std::vector<double> y(3, 1.0), w(2049, 1.0), out(2049);
    std::vector<int> col_ptr(2050, 0), outi(1);
    const double lam = 1.0, x = 0.0;
    const int ri = 0;
    req.y = y.data();
    req.n_vec = n_vec;
    req.n = 3;
    req.p = 2049;
    req.bigK = 1;
    req.pen_wei = w.data();
    req.L = 1;
    req.lambda = &lam;
    req.state = out.data();
    req.beta = out.data();
    req.a0 = out.data();
    req.gap = out.data();
    req.sweeps = outi.data();
    req.col_ptr = col_ptr.data();
    req.row_idx = &ri;
    req.values = &x;
    // More columns than a Gram-form block takes: fitted in residual form.
    EXPECT_EQ(blocklasso_path_check(&req), nullptr);
    req.opt.design = 2;
    EXPECT_STREQ(blocklasso_path_check(&req),
                 "design must be BLOCKLASSO_DESIGN_PACKED (0) or BLOCKLASSO_DESIGN_SPARSE (1)");
  }
}

TEST(PathSparse, SameBitsOnAnyThreadCount) {
  // Both forms side by side (blocks of 30 and 40 rows are residual-form at
  // 15%), a problem all in residual form, and one whose residual-form
  // blocks take exact steps (active sets of a quarter of their rows).
  for (const Problem& pr :
       {random_problem(51, {90, 0, 120, 60, 75, 110, 40, 95, 30}, 14, 0.15, 1, 1),
        random_problem(52, {300, 0, 250, 400, 350, 200}, 40, 0.02, 1, 1),
        random_problem(53, {40, 36, 0, 64, 50, 30}, 90, 0.08, 1, 1)})
  for (int ic = 0; ic <= 1; ++ic) {
    const int one = 1;
    blocklasso_set_threads(&one);
    const Result ref = fit(pr, true, ic, 1, 1e-8);
    for (int T : {2, 3, 4, 7, 16}) {
      SCOPED_TRACE(T);
      blocklasso_set_threads(&T);
      const Result r = fit(pr, true, ic, 1, 1e-8);
      EXPECT_EQ(r.err, ref.err);
      EXPECT_EQ(0, std::memcmp(r.beta.data(), ref.beta.data(), r.beta.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(r.a0.data(), ref.a0.data(), r.a0.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(r.gap.data(), ref.gap.data(), r.gap.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(r.state.data(), ref.state.data(), r.state.size() * sizeof(double)));
      EXPECT_EQ(r.sweeps, ref.sweeps);
    }
  }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// The path of pr (sparse) in calls of the given numbers of lambda values,
// each call handed the last one's state and order and, with trail, its
// trail and lambda_trail (lambda[L-2] of that call, or its lambda_prev);
// with sums, the blocks' sums the first call made (all NaN before it), left
// in *kept when given.
Result fit_in_calls(const Problem& pr, const std::vector<int>& cuts, bool trail, int intercept,
                    bool sums = false, std::vector<double>* kept = nullptr) {
  const int p = pr.p(), bigK = pr.bigK(), L = pr.L();
  Result r;
  r.beta.assign(p * L, -7.0);
  r.a0.assign(bigK * L, -7.0);
  r.gap.assign(bigK * L, -7.0);
  r.sweeps.assign(bigK * L, -7);
  r.state.assign(p, 0.0);
  std::vector<int> order(p, -1);
  std::vector<double> tr(p, 0.0);
  std::vector<double> area(static_cast<std::size_t>(bigK) * (5 * pr.q + 3), NAN);
  double lambda_prev = -1.0, lambda_trail = 0.0;
  int at = 0;
  for (int m : cuts) {
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.opt.intercept = intercept;
    req.opt.standardize = 1;
    req.opt.thresh = 1e-8;
    req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
    req.y = pr.y.data();
    req.n_vec = pr.n_vec.data();
    req.n = pr.n;
    req.p = p;
    req.bigK = bigK;
    req.pen_wei = pr.w.data();
    req.col_ptr = pr.col_ptr.data();
    req.row_idx = pr.row_idx.data();
    req.values = pr.values.data();
    req.L = m;
    req.lambda = pr.lambda.data() + at;
    req.state = r.state.data();
    req.lambda_prev = lambda_prev;
    req.order = order.data();
    if (trail) {
      req.trail = tr.data();
      req.lambda_trail = lambda_trail;
    }
    if (sums) req.sums = area.data();
    std::vector<double> beta(p * m), a0(bigK * m), gap(bigK * m);
    std::vector<int> sweeps(bigK * m);
    req.beta = beta.data();
    req.a0 = a0.data();
    req.gap = gap.data();
    req.sweeps = sweeps.data();
    blocklasso_path(&req);
    std::copy(beta.begin(), beta.end(), r.beta.begin() + static_cast<std::ptrdiff_t>(p) * at);
    std::copy(a0.begin(), a0.end(), r.a0.begin() + static_cast<std::ptrdiff_t>(bigK) * at);
    std::copy(gap.begin(), gap.end(), r.gap.begin() + static_cast<std::ptrdiff_t>(bigK) * at);
    std::copy(sweeps.begin(), sweeps.end(), r.sweeps.begin() + static_cast<std::ptrdiff_t>(bigK) * at);
    lambda_trail = m >= 2 ? pr.lambda[at + m - 2] : lambda_prev;
    lambda_prev = pr.lambda[at + m - 1];
    at += m;
  }
  if (kept) *kept = area;
  return r;
}

TEST(PathSparse, PathCutIntoCallsIsOneCall) {
  // Residual-form blocks start each lambda from the path extrapolated from
  // their last two solutions: handed the trail, the pieces give one call's
  // bits wherever the path is cut; without it each piece's first lambda
  // starts from the last solution as it is, still certified.
  const Problem pr = random_problem(52, {300, 0, 250, 400, 350, 200}, 40, 0.02, 1, 1);
  const std::vector<std::vector<int>> cuts{{1, 7}, {2, 6}, {3, 1, 4}, {1, 1, 1, 1, 1, 1, 1, 1}};
  for (int ic = 0; ic <= 1; ++ic) {
    const Result whole = fit_in_calls(pr, {pr.L()}, true, ic);
    for (int v : whole.sweeps) ASSERT_GE(v, 0);
    for (const std::vector<int>& c : cuts) {
      SCOPED_TRACE(::testing::PrintToString(c));
      const Result r = fit_in_calls(pr, c, true, ic);
      EXPECT_EQ(0, std::memcmp(r.beta.data(), whole.beta.data(), r.beta.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(r.a0.data(), whole.a0.data(), r.a0.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(r.gap.data(), whole.gap.data(), r.gap.size() * sizeof(double)));
      EXPECT_EQ(r.sweeps, whole.sweeps);
      const Result loose = fit_in_calls(pr, c, false, ic);
      for (double g : loose.gap) EXPECT_LE(g, 1e-8);
    }
    // One call without a trail array is the same path.
    const Result plain = fit_in_calls(pr, {pr.L()}, false, ic);
    EXPECT_EQ(0, std::memcmp(plain.beta.data(), whole.beta.data(), plain.beta.size() * sizeof(double)));
  }
}

TEST(PathSparse, SumsHandedOnAreOneCall) {
  // The blocks' means, scales and moments made by the first call and read
  // by the others: the bits of the same calls that make them each time
  // (here without the factors handed on, so not one call's bits for the
  // Gram-form block: test_path_factor.cpp). Blocks of 300 and 250
  // rows at 2% in residual form, one of 30 rows at 80% in Gram form and
  // an empty one: only the first two are marked, with their entries.
  Problem pr = random_problem(53, {300, 0, 250, 30}, 40, 0.02, 1, 1);
  {
    // Block 3 dense enough for its Gram form (q^2 <= 2 entries).
    const Problem dense = random_problem(54, {300, 0, 250, 30}, 40, 0.8, 1, 1);
    const int q1 = pr.q + 1;
    std::vector<int> cp(pr.col_ptr.begin(), pr.col_ptr.begin() + 3 * q1);
    const int e0 = pr.col_ptr[q1 - 1] + pr.col_ptr[2 * q1 - 1] + pr.col_ptr[3 * q1 - 1];
    const int d0 = dense.col_ptr[q1 - 1] + dense.col_ptr[2 * q1 - 1] + dense.col_ptr[3 * q1 - 1];
    cp.insert(cp.end(), dense.col_ptr.begin() + 3 * q1, dense.col_ptr.end());
    std::vector<int> ri(pr.row_idx.begin(), pr.row_idx.begin() + e0);
    ri.insert(ri.end(), dense.row_idx.begin() + d0, dense.row_idx.end());
    std::vector<double> va(pr.values.begin(), pr.values.begin() + e0);
    va.insert(va.end(), dense.values.begin() + d0, dense.values.end());
    pr.col_ptr = cp;
    pr.row_idx = ri;
    pr.values = va;
    ASSERT_GE(2 * pr.col_ptr[4 * q1 - 1], pr.q * pr.q);
  }
  const int q = pr.q, each = 5 * q + 3;
  for (int ic = 0; ic <= 1; ++ic) {
    SCOPED_TRACE(ic);
    for (const std::vector<int>& c : {std::vector<int>{1, 7}, std::vector<int>{3, 1, 4}}) {
      const Result whole = fit_in_calls(pr, c, true, ic);
      std::vector<double> kept;
      const Result r = fit_in_calls(pr, c, true, ic, true, &kept);
      EXPECT_EQ(0, std::memcmp(r.beta.data(), whole.beta.data(), r.beta.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(r.a0.data(), whole.a0.data(), r.a0.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(r.gap.data(), whole.gap.data(), r.gap.size() * sizeof(double)));
      EXPECT_EQ(r.sweeps, whole.sweeps);
      const int q1 = q + 1;
      EXPECT_EQ(kept[0], pr.col_ptr[q1 - 1]);
      EXPECT_TRUE(std::isnan(kept[each]));
      EXPECT_EQ(kept[2 * each], pr.col_ptr[3 * q1 - 1]);
      EXPECT_TRUE(std::isnan(kept[3 * each]));
      // The response's mean and the columns' sums, by their definitions.
      const double* yk = pr.y.data();
      double ys = 0.0;
      for (int i = 0; i < 300; ++i) ys += yk[i];
      EXPECT_EQ(kept[1 + 2 * q], ic ? ys / 300 : 0.0);
      for (int j = 0; j < q; ++j) {
        double sj = 0.0;
        for (int v = pr.col_ptr[j]; v < pr.col_ptr[j + 1]; ++v) sj += pr.values[v];
        EXPECT_EQ(kept[3 + 2 * q + j], sj);
      }
    }
  }
}

TEST(PathSparse, RefusesBrokenSums) {
  const Problem pr = random_problem(55, {300, 250}, 40, 0.02, 1, 1);
  std::vector<double> good;
  fit_in_calls(pr, {2}, true, 1, true, &good);
  const int q = pr.q, each = 5 * q + 3;
  ASSERT_EQ(good[0], pr.col_ptr[q]);
  struct Case {
    const char* what;
    int at;
    double value;
    int intercept, standardize;
    const char* why;
  };
  const Case cases[] = {
      {"mark of another count", 0, 3.0, 1, 1, "sums: a block's mark is not its count of stored entries"},
      {"mark of the second block", each, 1.0, 1, 1, "sums: a block's mark is not its count of stored entries"},
      {"mean not finite", 1, NAN, 1, 1, "sums: a kept value is not finite"},
      {"last product infinite", each - 1, INFINITY, 1, 1, "sums: a kept value is not finite"},
      {"negative scale", 1 + q, -1.0, 1, 1, "sums: a kept scale or squared norm is negative"},
      {"negative norm", 3 + 3 * q, -0.5, 1, 1, "sums: a kept scale or squared norm is negative"},
      {"kept without centring or scaling", -1, 0.0, 0, 0, "sums: a block that keeps no sums has a marked area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> area = good;
    if (c.at >= 0) area[c.at] = c.value;
    blocklasso_path_request req{};
    blocklasso_path_options_init(&req.opt);
    req.opt.design = BLOCKLASSO_DESIGN_SPARSE;
    req.opt.intercept = c.intercept;
    req.opt.standardize = c.standardize;
    std::vector<double> out(pr.p()), outb(pr.p());
    std::vector<int> outi(pr.bigK());
    req.y = pr.y.data();
    req.n_vec = pr.n_vec.data();
    req.n = pr.n;
    req.p = pr.p();
    req.bigK = pr.bigK();
    req.pen_wei = pr.w.data();
    req.L = 1;
    req.lambda = pr.lambda.data();
    req.state = out.data();
    req.beta = outb.data();
    std::vector<double> a0(pr.bigK()), gap(pr.bigK());
    req.a0 = a0.data();
    req.gap = gap.data();
    req.sweeps = outi.data();
    req.col_ptr = pr.col_ptr.data();
    req.row_idx = pr.row_idx.data();
    req.values = pr.values.data();
    req.sums = area.data();
    EXPECT_STREQ(blocklasso_path_check(&req), c.why);
    req.sums = good.data();
    EXPECT_STREQ(blocklasso_path_check(&req), c.intercept ? nullptr : c.why);
  }
}

// The bits of a fixed sparse problem under the four combinations of the
// flags (its 15-row block in residual form, the others in Gram form), as
// stored hashes (FNV-1a of beta, a0, gap, sweeps): the same in
// every build this suite is linked into (the library, its portable and its
// threaded builds) and from one version to the next. Regenerating (only
// where a release announces new bits): BLOCKLASSO_SPARSE_PRINT=1
// ./test_path_sparse --gtest_filter='*StoredBits*'
TEST(PathSparse, StoredBits) {
  const std::uint64_t stored[4] = {0x033adc0857cc6716ULL, 0xb3b88b1aa421ae24ULL,
                                   0x586c156725debf65ULL, 0xa28404fc19d1d00eULL};
  const bool print = std::getenv("BLOCKLASSO_SPARSE_PRINT") != nullptr;
  for (int ic = 0; ic <= 1; ++ic)
    for (int st = 0; st <= 1; ++st) {
      const Problem pr = random_problem(61, {120, 0, 45, 80, 15}, 11, 0.2, ic, st, 0.5);
      const Result r = fit(pr, true, ic, st, 1e-8);
      std::uint64_t h = seeded::fnv1a(r.beta.data(), r.beta.size() * sizeof(double));
      h ^= seeded::fnv1a(r.a0.data(), r.a0.size() * sizeof(double)) * 3;
      h ^= seeded::fnv1a(r.gap.data(), r.gap.size() * sizeof(double)) * 5;
      h ^= seeded::fnv1a(r.sweeps.data(), r.sweeps.size() * sizeof(int)) * 7;
      if (print) std::printf("intercept %d standardize %d: 0x%016llxULL\n", ic, st,
                             static_cast<unsigned long long>(h));
      EXPECT_EQ(h, stored[ic * 2 + st]) << "intercept " << ic << " standardize " << st;
    }
}

}  // namespace
