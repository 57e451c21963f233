// The extrapolation of a sparse residual-form block's sweeps
// (sparse_extrapolate, path/form_sparse.h), on iterates of coordinate
// descent made here: on two coefficients of fixed signs a sweep is an
// affine map of R^2, so three or more differences of its iterates are
// dependent and the extrapolated point is the map's fixed point, the
// minimiser on the sign pattern (here: the sweeps run to convergence in
// long double; the extrapolation's small solve with its ridge leaves a
// few 1e-12), and the residual left in Work::r is y - Z b at that point.
// A history whose support changes on the way (as the sweeps report it,
// Work::sp_flipped) starts over and leaves b and r as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "path/form_sparse.h"
#include "path/path.h"

namespace {

// A block of 8 rows and 3 stored columns (raw values, scales sd; no
// centring), the third column's coefficient held at 0 by its threshold.
struct Fixture {
  int n = 8, q = 3;
  std::vector<int> ptr{0, 5, 10, 13};
  std::vector<int> row{0, 1, 3, 5, 6, 1, 2, 3, 6, 7, 0, 4, 7};
  std::vector<double> val{1.2, -0.7, 2.1, 0.4, -1.3, 0.9, 1.8, 1.1, -0.6, 0.5, 0.3, -2.2, 1.4};
  std::vector<double> y{0.8, -1.1, 2.4, 3.0, -0.5, 0.6, -2.2, 1.7};
  std::vector<double> sd{1.3, 0.8, 1.0};
  std::vector<double> t{0.9, 0.4, 1e6};

  // Working column j (x_ij / sd_j on its stored rows, 0 elsewhere).
  std::vector<long double> column(int j) const {
    std::vector<long double> z(n, 0.0L);
    for (int v = ptr[j]; v < ptr[j + 1]; ++v) z[row[v]] = static_cast<long double>(val[v]) / sd[j];
    return z;
  }
  std::vector<long double> residual(const std::vector<long double>& b) const {
    std::vector<long double> r(y.begin(), y.end());
    for (int j = 0; j < q; ++j) {
      const std::vector<long double> z = column(j);
      for (int i = 0; i < n; ++i) r[i] -= b[j] * z[i];
    }
    return r;
  }
  // One cyclic sweep of coordinate descent (the soft-thresholded exact
  // minimiser in each coordinate), in long double.
  void sweep(std::vector<long double>& b) const {
    for (int j = 0; j < q; ++j) {
      const std::vector<long double> z = column(j), r = residual(b);
      long double g = 0, h = 0;
      for (int i = 0; i < n; ++i) {
        g += z[i] * r[i];
        h += z[i] * z[i];
      }
      const long double v = g + h * b[j];
      b[j] = v > t[j] ? (v - t[j]) / h : (v < -t[j] ? (v + t[j]) / h : 0.0L);
    }
  }
};

struct Extrapolated {
  std::vector<double> b, r;
  int kept;
};

// sparse_extrapolate after each of the given iterates (wk.r the iterate's
// residual, shift 0), as the fit calls it after each sweep.
Extrapolated extrapolate(const Fixture& f, const std::vector<std::vector<long double>>& iterates) {
  blpath::Block blk{};
  blk.y = f.y.data();
  blk.X = nullptr;
  blk.n = f.n;
  blk.q = f.q;
  blk.intercept = false;
  blk.standardize = true;
  blk.sp_ptr = f.ptr.data();
  blk.sp_row = f.row.data();
  blk.sp_val = f.val.data();
  std::vector<double> b(f.q), r(f.n), isd(f.q), xbar(f.q, 0.0), sd(f.sd), t(f.t);
  std::vector<double> hist((blpath::kExtrapolate + 1) * f.q), trial(f.n);
  for (int j = 0; j < f.q; ++j) isd[j] = 1.0 / f.sd[j];
  blpath::Work wk{};
  wk.q = f.q;
  wk.b = b.data();
  wk.r = r.data();
  wk.isd = isd.data();
  wk.xbar = xbar.data();
  wk.sd = sd.data();
  wk.t = t.data();
  wk.sp_hist = hist.data();
  wk.sp_trial = trial.data();
  wk.sp_kept = 0;
  wk.sp_flipped = false;
  blpath::Prepared pp{};
  for (const std::vector<long double>& x : iterates) {
    const std::vector<long double> rx = f.residual(x);
    // What the sweep reports: whether it changed b's support.
    for (int j = 0; j < f.q; ++j)
      wk.sp_flipped = wk.sp_flipped || ((x[j] != 0.0L) != (b[j] != 0.0));
    for (int j = 0; j < f.q; ++j) b[j] = static_cast<double>(x[j]);
    for (int i = 0; i < f.n; ++i) r[i] = static_cast<double>(rx[i]);
    wk.shift = 0.0;
    blpath::sparse_extrapolate(blk, wk, pp);
  }
  return Extrapolated{b, r, wk.sp_kept};
}

TEST(PathExtrapolate, ReachesTheFixedPointOfTheSweepsOnTheirPattern) {
  const Fixture f;
  ASSERT_GE(blpath::kExtrapolate, 3) << "the fixture's argument needs three differences";
  // The minimiser: coordinate descent run to its fixed point in long
  // double (b_0 and b_1 non-zero, b_2 = 0), whose signs are the pattern.
  std::vector<long double> best{0.0L, 0.0L, 0.0L};
  for (int s = 0; s < 5000; ++s) f.sweep(best);
  ASSERT_NE(best[0], 0.0L);
  ASSERT_NE(best[1], 0.0L);
  ASSERT_EQ(best[2], 0.0L);
  const auto same_signs = [&](const std::vector<long double>& x) {
    return (x[0] > 0) == (best[0] > 0) && (x[1] > 0) == (best[1] > 0) && x[0] != 0.0L &&
           x[1] != 0.0L && x[2] == 0.0L;
  };
  // Iterates of coordinate descent from a start on the pattern, far enough
  // from the minimiser that the sweeps have not reached it.
  const struct {
    const char* what;
    std::vector<long double> start;
    int skip;  // sweeps before the iterates
  } cases[] = {
      {"from twice the minimiser", {best[0] * 2, best[1] * 2, 0.0L}, 0},
      {"after one sweep", {best[0] * 2, best[1] * 2, 0.0L}, 1},
      {"from the other side", {best[0] * 0.3L, best[1] * 1.5L, 0.0L}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<long double> x = c.start;
    for (int s = 0; s < c.skip; ++s) f.sweep(x);
    std::vector<std::vector<long double>> its;
    for (int k = 0; k <= blpath::kExtrapolate; ++k) {
      f.sweep(x);
      ASSERT_TRUE(same_signs(x)) << "sweep " << k;
      its.push_back(x);
    }
    ASSERT_GT(std::fabs(static_cast<double>(x[0] - best[0])), 1e-6) << "the sweeps converged";
    const Extrapolated got = extrapolate(f, its);
    EXPECT_EQ(got.kept, 1);
    for (int j = 0; j < f.q; ++j)
      EXPECT_NEAR(got.b[j], static_cast<double>(best[j]), 1e-9) << "coefficient " << j;
    const std::vector<long double> want = f.residual(best);
    for (int i = 0; i < f.n; ++i)
      EXPECT_NEAR(got.r[i], static_cast<double>(want[i]), 1e-9) << "row " << i;
  }
}

TEST(PathExtrapolate, StartsOverWhenTheSupportChanges) {
  const Fixture f;
  // Four iterates whose second one has b_1 = 0: the history starts over at
  // the second and at the third, holds two rows after the fourth, and
  // nothing is tried.
  std::vector<std::vector<long double>> its{
      {0.9L, -0.2L, 0.0L}, {0.8L, 0.0L, 0.0L}, {0.7L, -0.1L, 0.0L}, {0.65L, -0.12L, 0.0L}};
  const Extrapolated got = extrapolate(f, its);
  EXPECT_EQ(got.kept, 2);
  const std::vector<long double> want = f.residual(its.back());
  for (int j = 0; j < f.q; ++j) EXPECT_EQ(got.b[j], static_cast<double>(its.back()[j]));
  for (int i = 0; i < f.n; ++i) EXPECT_EQ(got.r[i], static_cast<double>(want[i]));
}

// The extrapolation's steps written out plainly (U'U as a double loop over
// an array, in ascending j), in double as the library runs them: its b and
// r must be these bits, whatever form its sums take.
Extrapolated plain_extrapolation(const Fixture& f, const std::vector<std::vector<long double>>& its) {
  constexpr int K = blpath::kExtrapolate;
  const int q = f.q, n = f.n;
  std::vector<std::vector<double>> h(K + 1, std::vector<double>(q));
  for (int a = 0; a <= K; ++a)
    for (int j = 0; j < q; ++j) h[a][j] = static_cast<double>(its[its.size() - K - 1 + a][j]);
  const std::vector<double>& b = h[K];
  std::vector<double> r(n);
  {
    const std::vector<long double> rx = f.residual(its.back());
    for (int i = 0; i < n; ++i) r[i] = static_cast<double>(rx[i]);
  }
  double M[K][K] = {};
  for (int j = 0; j < q; ++j) {
    if (b[j] == 0.0) continue;
    double u[K];
    for (int a = 0; a < K; ++a) u[a] = h[a + 1][j] - h[a][j];
    for (int a = 0; a < K; ++a)
      for (int c = a; c < K; ++c) M[a][c] += u[a] * u[c];
  }
  double tr = 0.0;
  for (int a = 0; a < K; ++a) tr += M[a][a];
  const double ridge = 1e-10 * tr;
  for (int a = 0; a < K; ++a) {
    double d = M[a][a] + ridge;
    for (int k = 0; k < a; ++k) d -= M[k][a] * M[k][a];
    d = std::sqrt(d);
    M[a][a] = d;
    for (int c = a + 1; c < K; ++c) {
      double v = M[a][c];
      for (int k = 0; k < a; ++k) v -= M[k][a] * M[k][c];
      M[a][c] = v / d;
    }
  }
  double z[K], zsum = 0.0;
  for (int a = 0; a < K; ++a) {
    double v = 1.0;
    for (int k = 0; k < a; ++k) v -= M[k][a] * z[k];
    z[a] = v / M[a][a];
  }
  for (int a = K - 1; a >= 0; --a) {
    double v = z[a];
    for (int k = a + 1; k < K; ++k) v -= M[a][k] * z[k];
    z[a] = v / M[a][a];
  }
  for (int a = 0; a < K; ++a) zsum += z[a];
  std::vector<double> v(q, 0.0), rv(r);
  double pen_b = 0.0, pen_v = 0.0;
  for (int j = 0; j < q; ++j) {
    if (b[j] == 0.0) continue;
    double vj = 0.0;
    for (int a = 0; a < K; ++a) vj += (z[a] / zsum) * h[a + 1][j];
    v[j] = vj;
    pen_b += f.t[j] * std::fabs(b[j]);
    if (vj != 0.0) pen_v += f.t[j] * std::fabs(vj);
    const double e = (vj - b[j]) * (1.0 / f.sd[j]);
    if (vj - b[j] == 0.0) continue;
    for (int p = f.ptr[j]; p < f.ptr[j + 1]; ++p) rv[f.row[p]] -= e * f.val[p];
  }
  double rr_b = 0.0, rr_v = 0.0;
  for (int i = 0; i < n; ++i) {
    rr_b += r[i] * r[i];
    rr_v += rv[i] * rv[i];
  }
  if (0.5 * rr_v + pen_v < 0.5 * rr_b + pen_b) return Extrapolated{v, rv, 1};
  return Extrapolated{b, r, 1};
}

TEST(PathExtrapolate, GivesThePlainStepsBits) {
  const Fixture f;
  // Iterates of the sweeps from starts on two supports (both coefficients
  // of the pattern, or the first alone with the second's threshold large).
  const struct {
    const char* what;
    std::vector<long double> start;
  } cases[] = {
      {"two coefficients", {1.7L, -0.9L, 0.0L}},
      {"from the other side", {0.1L, 0.6L, 0.0L}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<long double> x = c.start;
    std::vector<std::vector<long double>> its;
    for (int k = 0; k <= blpath::kExtrapolate; ++k) {
      f.sweep(x);
      its.push_back(x);
    }
    for (std::size_t k = 1; k < its.size(); ++k)
      for (int j = 0; j < f.q; ++j) ASSERT_EQ(its[k][j] != 0.0L, its[0][j] != 0.0L);
    const Extrapolated got = extrapolate(f, its);
    const Extrapolated want = plain_extrapolation(f, its);
    ASSERT_EQ(got.kept, 1);
    ASSERT_NE(want.b[0], static_cast<double>(its.back()[0])) << "the trial was not kept";
    for (int j = 0; j < f.q; ++j)
      EXPECT_EQ(std::memcmp(&got.b[j], &want.b[j], sizeof(double)), 0) << "coefficient " << j;
    for (int i = 0; i < f.n; ++i)
      EXPECT_EQ(std::memcmp(&got.r[i], &want.r[i], sizeof(double)), 0) << "row " << i;
  }
}

}  // namespace
