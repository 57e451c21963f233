// The duality gap X_path_block reports, against an independent dual point:
// a long-double transcription of the construction blocklasso.h states (the
// residual r = yw - Z b made orthogonal to the unpenalised columns by a
// Gram-Schmidt QR of its own, then scaled by the best s clipped into
// |z_j'theta| <= t_j), on blocks whose fits are far from the optimum
// (far-off warm starts through state and lambda_prev, a maxit of a few
// sweeps, or a target of 1 so that the start itself is reported). The
// library's gap must agree with the independent one to within the rounding
// of the double construction, and never lie below the true relative excess
// (min P from a long run).
//
// Faults this suite is meant to catch, each seen to fail here:
//   - theta not made orthogonal to the unpenalised columns;
//   - the dual scale not clipped when yw'theta0 < 0 (s below -s_max);
//   - the Gram form's fallback to the residual row by row (when ||r||^2 <
//     1e-4 ||yw||^2) left out, so the gap of a near-exact fit is lost to
//     cancellation;
//   - nearly collinear unpenalised columns taken as dependent (the share
//     that drops a column raised from 1e-10 to 1e-5);
//   - a constant column whose mean is not exact in binary (0.1 over 3 rows)
//     not recognised as constant under intercept-only.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blocklasso.h"
#include "seeded_problems.h"

namespace {

using seeded::Problem;
using ld = long double;

// ---------------------------------------------------------------------------
// The independent certificate of one block at working-scale coefficients b.

struct Independent {
  ld primal = 0, dual = 0, gap = 0;
  ld yr = 0;              // yw'theta0
  ld s_best = 0, s_max = 0;
  bool clipped_below = false;  // s = -s_max
  int unpenalised = 0;         // columns theta0 is made orthogonal to
  bool row_form_in_gram = false;  // ||r||^2 < 1e-4 ||yw||^2 on a Gram-form block
};

struct Scale {
  std::vector<ld> Z, yw;  // working design (column-major) and response
  std::vector<ld> nrm;    // ||z_j||^2
};

Scale working_scale(const double* y, const double* X, int n, int q, bool intercept,
                    bool standardize) {
  Scale s;
  s.yw.assign(n, 0);
  s.Z.assign(static_cast<std::size_t>(n) * q, 0);
  s.nrm.assign(q, 0);
  ld ybar = 0;
  if (intercept) {
    for (int i = 0; i < n; ++i) ybar += y[i];
    ybar /= n;
  }
  for (int i = 0; i < n; ++i) s.yw[i] = y[i] - ybar;
  for (int j = 0; j < q; ++j) {
    const double* x = X + static_cast<std::size_t>(j) * n;
    ld m = 0;
    bool constant = true;
    for (int i = 0; i < n; ++i) {
      m += x[i];
      constant = constant && x[i] == x[0];
    }
    m /= n;
    const ld centre = intercept ? m : 0;
    ld sd = 1;
    if (standardize) {
      ld ss = 0;
      for (int i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
      sd = std::sqrt(ss / n);
    }
    // Constant over the block: zero once centred or standardised.
    if (constant && (intercept || standardize)) continue;
    for (int i = 0; i < n; ++i) {
      const ld z = (x[i] - centre) / sd;
      s.Z[static_cast<std::size_t>(j) * n + i] = z;
      s.nrm[j] += z * z;
    }
  }
  return s;
}

ld dot(const ld* a, const ld* b, int n) {
  ld v = 0;
  for (int i = 0; i < n; ++i) v += a[i] * b[i];
  return v;
}

Independent independent(const double* y, const double* X, int n, int q, const double* w,
                        double lambda, bool intercept, bool standardize, const double* b) {
  const Scale s = working_scale(y, X, n, q, intercept, standardize);
  const ld eps = DBL_EPSILON;
  auto z = [&](int j) { return s.Z.data() + static_cast<std::size_t>(j) * n; };
  Independent c;
  std::vector<ld> r(s.yw);
  ld pen = 0;
  for (int j = 0; j < q; ++j) {
    if (s.nrm[j] == 0 || b[j] == 0) continue;
    for (int i = 0; i < n; ++i) r[i] -= z(j)[i] * b[j];
    pen += static_cast<ld>(lambda) * w[j] * std::fabs(b[j]);
  }
  const ld rr = dot(r.data(), r.data(), n), yy = dot(s.yw.data(), s.yw.data(), n);
  c.primal = 0.5L * rr + pen;
  // The unpenalised columns: weight 0, or a threshold below the rounding of
  // z_j'r. Gram-Schmidt twice per column; a column whose remainder is at
  // most 1e-10 of its squared norm depends on those before it.
  std::vector<std::vector<ld>> Q;
  std::vector<bool> in_u(q, false);
  for (int j = 0; j < q; ++j) {
    if (s.nrm[j] == 0) continue;
    const ld t = static_cast<ld>(lambda) * w[j];
    const ld tiny = 8 * n * eps * std::sqrt(s.nrm[j]) * std::sqrt(yy);
    if (!(w[j] == 0 || t <= tiny)) continue;
    in_u[j] = true;
    ++c.unpenalised;
    std::vector<ld> v(z(j), z(j) + n);
    for (int pass = 0; pass < 2; ++pass)
      for (const std::vector<ld>& e : Q) {
        const ld a = dot(e.data(), v.data(), n);
        for (int i = 0; i < n; ++i) v[i] -= a * e[i];
      }
    const ld d = dot(v.data(), v.data(), n);
    if (!(d > 1e-10L * s.nrm[j])) continue;
    const ld len = std::sqrt(d);
    for (ld& vi : v) vi /= len;
    Q.push_back(v);
  }
  std::vector<ld> theta0(r);
  for (int pass = 0; pass < 2; ++pass)
    for (const std::vector<ld>& e : Q) {
      const ld a = dot(e.data(), theta0.data(), n);
      for (int i = 0; i < n; ++i) theta0[i] -= a * e[i];
    }
  const ld tt = dot(theta0.data(), theta0.data(), n);
  c.yr = dot(s.yw.data(), theta0.data(), n);
  c.s_max = INFINITY;
  for (int j = 0; j < q; ++j) {
    if (s.nrm[j] == 0 || in_u[j]) continue;
    const ld t = static_cast<ld>(lambda) * w[j];
    const ld a = std::fabs(dot(z(j), theta0.data(), n));
    if (a > 0 && std::isfinite(t) && t / a < c.s_max) c.s_max = t / a;
  }
  c.s_best = tt > 0 ? c.yr / tt : 0;
  ld sc = c.s_best;
  if (sc > c.s_max) sc = c.s_max;
  if (sc < -c.s_max) {
    sc = -c.s_max;
    c.clipped_below = true;
  }
  c.dual = sc * c.yr - 0.5L * sc * sc * tt;
  c.gap = c.primal > 0 ? std::fmax(c.primal - c.dual, 0.0L) / c.primal : 0;
  c.row_form_in_gram = n >= q && q <= 2048 && rr < 1e-4L * yy;
  return c;
}

// ---------------------------------------------------------------------------
// Fits

struct Fit {
  std::vector<double> beta, a0, gap, state;
  std::vector<int> sweeps;
  std::string err;
};

Fit path(const Problem& pr, int intercept, int standardize, double lambda,
         const std::vector<double>& start, double lambda_prev, double thresh, int maxit) {
  const int p = pr.p(), bigK = pr.bigK(), L = 1, rule = 1;
  Fit f;
  f.state = start.empty() ? std::vector<double>(p, 0.0) : start;
  f.beta.assign(p, -7.0);
  f.a0.assign(bigK, -7.0);
  f.gap.assign(bigK, -7.0);
  f.sweeps.assign(bigK, -7);
  testing::internal::CaptureStderr();
  X_path_block(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, pr.w.data(), &L,
               &lambda, &intercept, &standardize, &rule, &thresh, &maxit, f.state.data(),
               &lambda_prev, f.beta.data(), f.a0.data(), f.gap.data(), f.sweeps.data());
  f.err = testing::internal::GetCapturedStderr();
  return f;
}

double lambda_max(const Problem& pr, int intercept, int standardize) {
  const int p = pr.p(), bigK = pr.bigK();
  double out = -1;
  X_path_lambda_max(pr.y.data(), pr.X.data(), pr.n_vec.data(), &pr.n, &p, &bigK, pr.w.data(),
                    &intercept, &standardize, &out);
  return out;
}

// A far-off start: working-scale values up to `scale`, every third 0.
std::vector<double> far_start(std::uint64_t seed, int p, double scale) {
  seeded::Rng rng(seed);
  std::vector<double> s(p);
  for (int j = 0; j < p; ++j) s[j] = j % 3 == 2 ? 0.0 : scale * rng.uniform();
  return s;
}

// ---------------------------------------------------------------------------
// Problems

// Column `dup` of every block replaced by column `of` plus `size` times
// noise (a near-duplicate), both of weight 0.
Problem near_duplicate(Problem pr, int of, int dup, double size, std::uint64_t seed) {
  seeded::Rng rng(seed);
  for (int k = 0; k < pr.bigK(); ++k) {
    for (int i = 0; i < pr.n_vec[k]; ++i) pr.x(k, i, dup) = pr.x(k, i, of) + size * rng.bell();
    pr.w[k * pr.q + of] = 0.0;
    pr.w[k * pr.q + dup] = 0.0;
  }
  return pr;
}

// y = X beta + `noise` times noise: a fit that explains nearly all of y.
Problem near_exact(std::uint64_t seed, int q, std::vector<int> rows, double noise) {
  Problem pr = seeded::correlated(seed, q, rows, 0.5, false);
  seeded::Rng rng(seed + 1000);
  for (int k = 0; k < pr.bigK(); ++k) {
    const std::size_t r0 = pr.row0(k);
    for (int i = 0; i < pr.n_vec[k]; ++i) {
      double v = 0.0;
      for (int j = 0; j < q; ++j) v += (1.0 + 0.25 * j) * pr.x(k, i, j);
      pr.y[r0 + i] = v + noise * rng.bell();
    }
  }
  return pr;
}

struct CertCase {
  std::string what;
  Problem pr;
  int intercept, standardize;
  double lambda_factor;       // lambda = lambda_max * lambda_factor
  // The start: far_start(seed, p, scale) when scale > 0; else the long
  // run's solution times `overshoot`, plus `jitter` times a far start.
  double scale;
  double overshoot, jitter;
  double prev_factor;         // lambda_prev = lambda_max * prev_factor
  double thresh;
  int maxit;
};

std::vector<CertCase> cases() {
  std::vector<CertCase> out;
  // Residual form (fewer rows than columns), three unpenalised columns.
  Problem wide = seeded::correlated(101, 30, {20}, 1.0, false);
  wide.w[2] = wide.w[9] = wide.w[17] = 0.0;
  // Gram form, unpenalised columns in both blocks.
  Problem tall = seeded::correlated(102, 8, {40, 33}, 0.5, false);
  tall.w[1] = tall.w[4] = tall.w[8 + 1] = 0.0;
  // Near-duplicate unpenalised columns (remainders about 1e-6 of their
  // squared norms), Gram and residual form.
  const Problem dup_tall = near_duplicate(seeded::correlated(103, 6, {40}, 0.5, false), 1, 2,
                                          1e-3, 7);
  const Problem dup_wide = near_duplicate(seeded::correlated(104, 12, {9, 11}, 0.5, false), 1, 2,
                                          1e-3, 8);
  // A constant column of 0.1 (its mean over 3 rows is not 0.1 in double),
  // unpenalised in the first block, penalised in the second.
  Problem constant = seeded::correlated(105, 3, {3, 25}, 0.5, false);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < constant.n_vec[k]; ++i) constant.x(k, i, 0) = 0.1;
  constant.w[0] = 0.0;
  // Nearly exact fits, Gram and residual form.
  const Problem exact_tall = near_exact(106, 5, {50}, 1e-5);

  const struct {
    const char* name;
    const Problem* pr;
  } problems[] = {{"wide, unpenalised", &wide},
                  {"tall, unpenalised", &tall},
                  {"tall, near-duplicate unpenalised", &dup_tall},
                  {"wide, near-duplicate unpenalised", &dup_wide},
                  {"constant 0.1 column", &constant}};
  for (const auto& pb : problems) {
    for (int mode : {0, 1, 3}) {
      const std::string m = " mode " + std::to_string(mode);
      // The start itself, far off, and the fit after 1 and 3 sweeps.
      out.push_back({std::string(pb.name) + m + ", far start", *pb.pr, mode & 1, mode >> 1, 0.1,
                     4.0, 0, 0, 0.6, 1.0, 100});
      out.push_back({std::string(pb.name) + m + ", 1 sweep", *pb.pr, mode & 1, mode >> 1, 0.05,
                     4.0, 0, 0, 0.6, 1e-10, 1});
      out.push_back({std::string(pb.name) + m + ", 3 sweeps", *pb.pr, mode & 1, mode >> 1, 0.02,
                     2.0, 0, 0, 0.03, 1e-10, 3});
      // Three times the solution: yw'theta0 < 0, the scale clipped below.
      out.push_back({std::string(pb.name) + m + ", overshoot", *pb.pr, mode & 1, mode >> 1, 0.05,
                     0, 3.0, 0, 0.05, 1.0, 100});
    }
  }
  for (int mode : {0, 1, 3}) {
    // Near the solution of a nearly exact fit: ||r||^2 and P about 1e-12
    // of ||yw||^2, where the Gram form must form r row by row (from G and
    // c, ||r||^2 would carry an error of about 1e-16 ||yw||^2: 1e-4 of P).
    out.push_back({"tall, nearly exact mode " + std::to_string(mode), exact_tall, mode & 1,
                   mode >> 1, 1e-11, 0, 1.0, 3e-6, 1e-11, 1.0, 100});
  }
  return out;
}

TEST(PathCertificate, IsTheIndependentDualPointsGapAndBoundsTheExcess) {
  int clipped_below = 0, row_form = 0, with_unpenalised = 0, far = 0;
  for (const CertCase& c : cases()) {
    SCOPED_TRACE(c.what);
    const Problem& pr = c.pr;
    const int p = pr.p(), q = pr.q, bigK = pr.bigK();
    const double lmax = lambda_max(pr, c.intercept, c.standardize);
    ASSERT_GT(lmax, 0);
    const double lambda = lmax * c.lambda_factor, lambda_prev = lmax * c.prev_factor;
    // Near the optimum, by a long run.
    const Fit best = path(pr, c.intercept, c.standardize, lambda, {}, 0, 1e-13, 20000);
    ASSERT_EQ(best.err, "");
    std::vector<double> start;
    if (c.scale > 0) {
      start = far_start(7, p, c.scale);
    } else {
      const std::vector<double> jitter = far_start(11, p, 1.0);
      start.resize(p);
      for (int j = 0; j < p; ++j) start[j] = c.overshoot * best.state[j] + c.jitter * jitter[j];
    }
    const Fit got = path(pr, c.intercept, c.standardize, lambda, start, lambda_prev, c.thresh,
                         c.maxit);
    ASSERT_EQ(got.err, "");
    for (int k = 0; k < bigK; ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      const int nk = pr.n_vec[k];
      const double* y = pr.y.data() + pr.row0(k);
      const double* X = pr.X.data() + pr.row0(k) * q;
      const double* w = pr.w.data() + k * q;
      const Independent ind = independent(y, X, nk, q, w, lambda, c.intercept, c.standardize,
                                          got.state.data() + k * q);
      const Independent opt = independent(y, X, nk, q, w, lambda, c.intercept, c.standardize,
                                          best.state.data() + k * q);
      const ld gap = got.gap[k];
      // The same construction: the same gap to 7 digits. (P and D round
      // to about 1e-12 of P here, so the gap (P - D) / P to about 1e-12 /
      // gap of itself: 1e-8 at a gap of 1e-4.) Near-duplicate unpenalised
      // columns make the correction's solve round to about their Gram
      // matrix's condition times that: a fit whose exact steps reach the
      // optimum within its few sweeps, its gap at that rounding, has the
      // same gap to within 5e-11 there.
      const ld floor = c.what.find("near-duplicate") != std::string::npos ? 5e-11L : 1e-13L;
      EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(ind.gap),
                  static_cast<double>(1e-7L * ind.gap + floor))
          << "P " << static_cast<double>(ind.primal) << ", D " << static_cast<double>(ind.dual)
          << ", s " << static_cast<double>(ind.s_best) << " of at most "
          << static_cast<double>(ind.s_max) << ", sweeps " << got.sweeps[k];
      // Never below the true relative excess: P at the long run's end is at
      // least min P, so (P(b) - P(best)) / P(b) is at most the excess.
      const ld excess = (ind.primal - opt.primal) / ind.primal;
      EXPECT_GE(gap, excess - 1e-13L) << static_cast<double>(excess);
      clipped_below += ind.clipped_below;
      row_form += ind.row_form_in_gram && ind.gap > 1e-2L;
      with_unpenalised += ind.unpenalised > 0;
      far += ind.gap > 1e-2L;
    }
  }
  // The table holds what it is meant to hold.
  EXPECT_GT(clipped_below, 5);
  EXPECT_GT(row_form, 0);
  EXPECT_GT(with_unpenalised, 20);
  EXPECT_GT(far, 40);
}

// A column that is constant over its block is a zero column once centred
// or standardised, also when its mean is not exact in binary (0.1 over 3
// or 25 rows, 0.7 over 3: x - mean is then not 0 in double): every output
// the bits of the same problem with that column set to 0, its coefficient
// 0, whether it is penalised or not.
TEST(PathCertificate, AConstantColumnIsAZeroColumnBitForBit) {
  const struct {
    const char* what;
    std::vector<int> rows;
    double value;
  } columns[] = {{"0.1 over 3 rows", {3, 25}, 0.1},
                 {"0.1 over 25 rows", {25, 3}, 0.1},
                 {"0.7 over 3 rows", {3, 12}, 0.7}};
  int inexact = 0;
  for (const auto& col : columns)
    for (int mode : {1, 2, 3})
      for (double weight : {0.0, 0.7}) {
        SCOPED_TRACE(std::string(col.what) + ", mode " + std::to_string(mode) + ", weight " +
                     std::to_string(weight));
        Problem with = seeded::correlated(108, 3, col.rows, 0.5, false);
        for (int i = 0; i < with.n_vec[0]; ++i) with.x(0, i, 1) = col.value;
        with.w[1] = weight;
        Problem zero = with;
        for (int i = 0; i < zero.n_vec[0]; ++i) zero.x(0, i, 1) = 0.0;
        double sum = 0;
        for (int i = 0; i < with.n_vec[0]; ++i) sum += col.value;
        inexact += sum / with.n_vec[0] != col.value;
        const int ic = mode & 1, st = mode >> 1;
        const double lambda = 0.05 * lambda_max(zero, ic, st);
        EXPECT_EQ(lambda_max(with, ic, st), lambda_max(zero, ic, st));
        const std::vector<double> start = far_start(9, with.p(), 2.0);
        for (int maxit : {2, 100000}) {
          const Fit a = path(with, ic, st, lambda, start, 2 * lambda, 1e-9, maxit);
          const Fit b = path(zero, ic, st, lambda, start, 2 * lambda, 1e-9, maxit);
          EXPECT_EQ(a.beta[1], 0.0);
          EXPECT_EQ(a.state[1], 0.0);
          EXPECT_EQ(std::memcmp(a.beta.data(), b.beta.data(), sizeof(double) * a.beta.size()), 0);
          EXPECT_EQ(std::memcmp(a.a0.data(), b.a0.data(), sizeof(double) * a.a0.size()), 0);
          EXPECT_EQ(std::memcmp(a.gap.data(), b.gap.data(), sizeof(double) * a.gap.size()), 0);
          EXPECT_EQ(std::memcmp(a.state.data(), b.state.data(), sizeof(double) * a.state.size()),
                    0);
          EXPECT_EQ(a.sweeps, b.sweeps);
        }
      }
  EXPECT_EQ(inexact, 18) << "every mean above must be inexact in double";
}

}  // namespace

namespace {

// Along certified paths on square, wide and strongly correlated blocks
// (where the exact steps stop part-way and chain, the active set's factor
// kept in order of entry through joins and leaves), every block at every
// lambda is certified by the independent dual point: its gap at most the
// target. The path is walked one lambda per call, warm through state and
// lambda_prev (the same bits as one call).
TEST(PathCertificate, ChainedExactStepsLeaveEveryBlockCertified) {
  struct Shape {
    const char* what;
    Problem pr;
    double ratio;
  };
  const std::vector<Shape> shapes{
      {"square 1 x (60 x 60)", seeded::correlated(41, 60, {60}, 1.0, false), 1e-3},
      {"wide 1 x (30 x 90)", seeded::correlated(42, 90, {30}, 1.0, true), 1e-2},
      {"strongly correlated 1 x (130 x 120)", seeded::correlated(43, 120, {130}, 3.0, false),
       1e-3},
      {"tall correlated 4 x (120 x 40)", seeded::correlated(44, 40, {120, 120, 100, 90}, 2.0,
                                                            true),
       1e-4},
  };
  const double thresh = 1e-7;
  const int L = 20;
  for (const Shape& sh : shapes) {
    for (int mode : {0, 3}) {
      SCOPED_TRACE(std::string(sh.what) + ", mode " + std::to_string(mode));
      const Problem& pr = sh.pr;
      const int p = pr.p(), q = pr.q, bigK = pr.bigK();
      const int intercept = mode & 1, standardize = mode >> 1;
      const double lmax = lambda_max(pr, intercept, standardize);
      std::vector<double> state(p, 0.0);
      double prev = 0.0;
      int nonzero_most = 0;
      for (int l = 0; l < L; ++l) {
        const double lambda = lmax * std::pow(sh.ratio, l / (L - 1.0));
        const Fit got = path(pr, intercept, standardize, lambda, state, prev, thresh, 100000);
        ASSERT_EQ(got.err, "");
        for (int k = 0; k < bigK; ++k) {
          const double* y = pr.y.data() + pr.row0(k);
          const double* X = pr.X.data() + pr.row0(k) * q;
          const Independent ind =
              independent(y, X, pr.n_vec[k], q, pr.w.data() + k * q, lambda, intercept,
                          standardize, got.state.data() + k * q);
          EXPECT_LE(got.gap[k], thresh) << "lambda " << l << ", block " << k;
          EXPECT_LE(static_cast<double>(ind.gap), thresh * (1 + 1e-6) + 1e-13)
              << "lambda " << l << ", block " << k;
          int nz = 0;
          for (int j = 0; j < q; ++j) nz += got.state[k * q + j] != 0.0;
          if (nz > nonzero_most) nonzero_most = nz;
        }
        state = got.state;
        prev = lambda;
      }
      // The paths reach wide active sets.
      EXPECT_GE(nonzero_most, q / 4);
    }
  }
}

}  // namespace
