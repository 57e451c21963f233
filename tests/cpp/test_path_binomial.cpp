// The certified path of binomial and Poisson blocks: on a table of problems
// per family (badly scaled raw data, more coefficients than rows, separable
// and nearly separable blocks, all-zero and all-one responses, counts with
// zeros and an exposure offset, zero observation weights) every fit is
// within the target of an independent optimum (a plain proximal Newton run
// written out below in long double, run to a tiny tolerance), the reported
// gap is never below the true excess, dev and null_dev are the deviances
// recomputed from the outputs; a separable block stops at the end of its
// path with NaN outputs after it; a path cut into calls is the bits of one
// call; every thread count and both kernel builds give the same bits; and
// least squares reports its residual sums of squares and fits an offset as
// y - offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocklasso.h"

namespace {

using LD = long double;

struct Problem {
  const char* what = "";
  int family = BLOCKLASSO_FAMILY_BINOMIAL;
  std::vector<double> y, X, w, v, off;  // X packed; v, off empty: absent
  std::vector<int> n_vec;
  int n = 0, q = 0;
  int intercept = 1, standardize = 1;
  double alpha = 1.0;
  int bigK() const { return static_cast<int>(n_vec.size()); }
  int p() const { return bigK() * q; }
  int row0(int k) const {
    int r = 0;
    for (int i = 0; i < k; ++i) r += n_vec[i];
    return r;
  }
};

struct Fit {
  std::vector<double> beta, a0, gap, dev, null_dev, state, lambda_out;
  std::vector<int> sweeps, fitted;
  std::string err;
};

// The request of pr's data and options (no lambda, no outputs).
blocklasso_path_request data_request(const Problem& pr) {
  blocklasso_path_request req{};
  blocklasso_path_options_init(&req.opt);
  req.opt.family = pr.family;
  req.opt.intercept = pr.intercept;
  req.opt.standardize = pr.standardize;
  req.opt.alpha = pr.alpha;
  req.y = pr.y.data();
  req.X = pr.X.data();
  req.n_vec = pr.n_vec.data();
  req.n = pr.n;
  req.p = pr.p();
  req.bigK = pr.bigK();
  req.pen_wei = pr.w.data();
  req.obs_w = pr.v.empty() ? nullptr : pr.v.data();
  req.offset = pr.off.empty() ? nullptr : pr.off.data();
  return req;
}

// blocklasso_path_lambda_max of pr, and what it wrote to stderr.
double lambda_max_of(const Problem& pr, std::string* err) {
  const blocklasso_path_request req = data_request(pr);
  double lmax = -1;
  testing::internal::CaptureStderr();
  blocklasso_path_lambda_max(&req, &lmax);
  *err = testing::internal::GetCapturedStderr();
  return lmax;
}

// ratio > 0: the library makes the path of lambda.size() values itself
// (lambda_min_ratio; lambda is not read), into f.lambda_out.
Fit fit(const Problem& pr, const std::vector<double>& lambda, double thresh,
        double lambda_prev = 0.0, const std::vector<double>* start = nullptr,
        double ratio = 0.0, int maxit = 0, std::vector<double>* trail = nullptr,
        double lambda_trail = 0.0) {
  const int p = pr.p(), bigK = pr.bigK(), L = static_cast<int>(lambda.size());
  Fit f;
  f.beta.assign(static_cast<size_t>(p) * L, -7.0);
  f.a0.assign(static_cast<size_t>(bigK) * L, -7.0);
  f.gap = f.dev = f.a0;
  f.null_dev.assign(bigK, -7.0);
  f.sweeps.assign(f.a0.size(), -7);
  f.fitted.assign(bigK, -7);
  f.state = start ? *start : std::vector<double>(p, 0.0);
  blocklasso_path_request req = data_request(pr);
  req.opt.thresh = thresh;
  if (maxit > 0) req.opt.maxit = maxit;
  req.L = L;
  req.lambda = lambda.data();
  req.state = f.state.data();
  req.lambda_prev = lambda_prev;
  if (trail) {
    req.trail = trail->data();
    req.lambda_trail = lambda_trail;
  }
  req.beta = f.beta.data();
  req.a0 = f.a0.data();
  req.gap = f.gap.data();
  req.sweeps = f.sweeps.data();
  req.dev = f.dev.data();
  req.null_dev = f.null_dev.data();
  req.fitted = f.fitted.data();
  if (ratio > 0) {
    f.lambda_out.assign(L, -7.0);
    req.opt.lambda_min_ratio = ratio;
    req.lambda_out = f.lambda_out.data();
    req.lambda = nullptr;
  }
  testing::internal::CaptureStderr();
  blocklasso_path(&req);
  f.err = testing::internal::GetCapturedStderr();
  return f;
}

template <class T>
bool same(const std::vector<T>& u, const std::vector<T>& v) {
  return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof(T)) == 0;
}

bool same_bits(const Fit& a, const Fit& b) {
  return same(a.beta, b.beta) && same(a.a0, b.a0) && same(a.gap, b.gap) && same(a.dev, b.dev) &&
         same(a.null_dev, b.null_dev) && same(a.state, b.state) && same(a.sweeps, b.sweeps) &&
         same(a.fitted, b.fitted) && a.err == b.err;
}

// ---------------------------------------------------------------------------
// The reference, in long double, written from the model alone: half the
// deviance per row, the weighted working scale, and a proximal Newton run
// (IRLS with the mean kept 1e-5 from the edges in the weights, coordinate
// descent on each model to a tiny tolerance, step halving on the penalised
// objective).

LD softplus(LD x) { return x > 0 ? x + log1pl(expl(-x)) : log1pl(expl(x)); }

// Half the unit deviance of one row.
LD half_dev(int family, LD y, LD eta) {
  if (family == BLOCKLASSO_FAMILY_BINOMIAL) {
    LD d = 0;
    if (y > 0) d += y * (logl(y) + softplus(-eta));
    if (y < 1) d += (1 - y) * (log1pl(-y) + softplus(eta));
    return d;
  }
  const LD mu = expl(eta);
  return y > 0 ? y * (logl(y) - eta) - (y - mu) : mu;
}

LD mean_of(int family, LD eta) {
  return family == BLOCKLASSO_FAMILY_BINOMIAL ? 1 / (1 + expl(-eta)) : expl(eta);
}

LD curvature(int family, LD mu) {
  if (family == BLOCKLASSO_FAMILY_BINOMIAL) {
    const LD m = std::fmin(std::fmax(mu, 1e-5L), 1 - 1e-5L);
    return m * (1 - m);
  }
  return std::fmax(mu, 1e-5L);
}

struct Block {
  int n, q;
  std::vector<LD> y, v, off, Z, xbar, sd;  // Z: n x q working design
  const double* X;
  const double* w;
};

Block block_of(const Problem& pr, int k) {
  Block b;
  const int r0 = pr.row0(k);
  b.n = pr.n_vec[k];
  b.q = pr.q;
  b.X = pr.X.data() + static_cast<size_t>(r0) * pr.q;
  b.w = pr.w.data() + static_cast<size_t>(k) * pr.q;
  LD sv = 0;
  for (int i = 0; i < b.n; ++i) {
    b.y.push_back(pr.y[r0 + i]);
    b.v.push_back(pr.v.empty() ? 1.0 : pr.v[r0 + i]);
    b.off.push_back(pr.off.empty() ? 0.0 : pr.off[r0 + i]);
    sv += b.v.back();
  }
  b.Z.assign(static_cast<size_t>(b.n) * b.q, 0.0L);
  b.xbar.assign(b.q, 0.0L);
  b.sd.assign(b.q, 1.0L);
  for (int j = 0; j < b.q; ++j) {
    const double* x = b.X + static_cast<size_t>(j) * b.n;
    LD m = 0, ss = 0;
    for (int i = 0; i < b.n; ++i) m += b.v[i] * x[i];
    m /= sv;
    for (int i = 0; i < b.n; ++i) ss += b.v[i] * (x[i] - m) * (x[i] - m);
    if (pr.intercept) b.xbar[j] = m;
    if (pr.standardize) b.sd[j] = std::sqrt(ss / sv);
    if (!(b.sd[j] > 0) || ((pr.intercept || pr.standardize) && !(ss > 0))) {
      b.sd[j] = 0;
      continue;
    }
    for (int i = 0; i < b.n; ++i)
      b.Z[static_cast<size_t>(j) * b.n + i] = (x[i] - b.xbar[j]) / b.sd[j];
  }
  return b;
}

// The objective of original-scale (a0, beta): the fit's own P.
LD objective(const Problem& pr, const Block& b, const double* beta, LD a0, double lambda) {
  LD P = 0;
  for (int i = 0; i < b.n; ++i) {
    if (!(b.v[i] > 0)) continue;
    LD eta = b.off[i] + a0;
    for (int j = 0; j < b.q; ++j) eta += b.X[static_cast<size_t>(j) * b.n + i] * (LD)beta[j];
    P += b.v[i] * half_dev(pr.family, b.y[i], eta);
  }
  for (int j = 0; j < b.q; ++j) {
    const LD bj = b.sd[j] * (LD)beta[j];
    if (bj != 0)
      P += (LD)lambda * b.w[j] * (pr.alpha * std::fabs(bj) + (1 - (LD)pr.alpha) / 2 * bj * bj);
  }
  return P;
}

// The intercept of the block's intercept-only model (with its offsets and
// weights), by 200 steps of Newton's method in long double from 0.
LD intercept_only(const Problem& pr, const Block& b) {
  LD a = 0;
  for (int it = 0; it < 200; ++it) {
    LD g = 0, h = 0;
    for (int i = 0; i < b.n; ++i) {
      const LD mu = mean_of(pr.family, b.off[i] + a);
      g += b.v[i] * (b.y[i] - mu);
      h += b.v[i] * (pr.family == BLOCKLASSO_FAMILY_BINOMIAL ? mu * (1 - mu) : mu);
    }
    a += g / h;
  }
  return a;
}

// The deviance at original-scale (a0, beta), or of eta = offset (+ a0).
LD deviance(const Problem& pr, const Block& b, const double* beta, LD a0) {
  LD d = 0;
  for (int i = 0; i < b.n; ++i) {
    if (!(b.v[i] > 0)) continue;
    LD eta = b.off[i] + a0;
    for (int j = 0; beta && j < b.q; ++j) eta += b.X[static_cast<size_t>(j) * b.n + i] * (LD)beta[j];
    d += 2 * b.v[i] * half_dev(pr.family, b.y[i], eta);
  }
  return d;
}

// The reference minimum of block b's P at lambda (working scale).
LD reference_minimum(const Problem& pr, const Block& b, double lambda) {
  const int n = b.n, q = b.q, fam = pr.family;
  std::vector<LD> beta(q, 0.0L), eta(n), om(n), res(n), bt(q), h(q), trial(n);
  LD a = 0;
  auto P_of = [&](const std::vector<LD>& e, const std::vector<LD>& bb) {
    LD P = 0;
    for (int i = 0; i < n; ++i)
      if (b.v[i] > 0) P += b.v[i] * half_dev(fam, b.y[i], e[i]);
    for (int j = 0; j < q; ++j)
      if (bb[j] != 0)
        P += (LD)lambda * b.w[j] *
             (pr.alpha * std::fabs(bb[j]) + (1 - (LD)pr.alpha) / 2 * bb[j] * bb[j]);
    return P;
  };
  for (int i = 0; i < n; ++i) eta[i] = b.off[i];
  LD P = P_of(eta, beta);
  for (int it = 0; it < 300; ++it) {
    LD ha = 0;
    for (int i = 0; i < n; ++i) {
      const LD mu = mean_of(fam, eta[i]);
      om[i] = b.v[i] > 0 ? b.v[i] * curvature(fam, mu) : 0;
      res[i] = b.v[i] > 0 ? b.v[i] * (b.y[i] - mu) / om[i] : 0;
      ha += om[i];
    }
    for (int j = 0; j < q; ++j) {
      bt[j] = beta[j];
      h[j] = 0;
      for (int i = 0; i < n; ++i) h[j] += om[i] * b.Z[static_cast<size_t>(j) * n + i] * b.Z[static_cast<size_t>(j) * n + i];
    }
    LD da = 0;
    for (int sweep = 0; sweep < 5000; ++sweep) {
      LD ch = 0;
      if (pr.intercept) {
        LD g = 0;
        for (int i = 0; i < n; ++i) g += om[i] * res[i];
        const LD d = g / ha;
        da += d;
        for (int i = 0; i < n; ++i) res[i] -= d;
        ch = std::fmax(ch, ha * d * d);
      }
      for (int j = 0; j < q; ++j) {
        if (!(h[j] > 0)) continue;
        const LD* z = &b.Z[static_cast<size_t>(j) * n];
        LD g = 0;
        for (int i = 0; i < n; ++i) g += z[i] * om[i] * res[i];
        const LD t = (LD)lambda * b.w[j];
        const LD u = g + h[j] * bt[j], l1 = pr.alpha * t, l2 = (1 - (LD)pr.alpha) * t;
        const LD bn = std::fabs(u) <= l1 ? 0 : (u > 0 ? u - l1 : u + l1) / (h[j] + l2);
        const LD d = bn - bt[j];
        bt[j] = bn;
        for (int i = 0; i < n; ++i) res[i] -= d * z[i];
        ch = std::fmax(ch, h[j] * d * d);
      }
      if (ch <= 1e-32L * (P + 1)) break;
    }
    bool moved = false;
    for (LD tau = 1; tau > 1e-12L; tau /= 2) {
      std::vector<LD> bn(q);
      for (int j = 0; j < q; ++j) bn[j] = beta[j] + tau * (bt[j] - beta[j]);
      for (int i = 0; i < n; ++i) {
        trial[i] = b.off[i] + a + tau * da;
        for (int j = 0; j < q; ++j) trial[i] += b.Z[static_cast<size_t>(j) * n + i] * bn[j];
      }
      const LD Pn = P_of(trial, bn);
      if (Pn <= P) {
        moved = Pn < P;
        P = Pn;
        a += tau * da;
        beta = bn;
        eta = trial;
        break;
      }
    }
    if (!moved) break;
  }
  return P;
}

// ---------------------------------------------------------------------------
// Problems

std::vector<double> path_of(double top, double ratio, int L) {
  std::vector<double> lam(L);
  for (int l = 0; l < L; ++l) lam[l] = top * std::pow(ratio, static_cast<double>(l) / (L - 1));
  return lam;
}

Problem make(const char* what, int family, int q, std::vector<int> rows, std::uint64_t seed,
             double scale = 1.0, double signal = 1.0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Problem pr;
  pr.what = what;
  pr.family = family;
  pr.q = q;
  pr.n_vec = rows;
  for (int nk : rows) pr.n += nk;
  pr.X.resize(static_cast<size_t>(pr.n) * q);
  for (double& x : pr.X) x = nd(rng);
  pr.y.resize(pr.n);
  pr.w.assign(pr.p(), 1.0);
  for (int k = 0; k < pr.bigK(); ++k) {
    const int r0 = pr.row0(k), nk = rows[k];
    double* X = pr.X.data() + static_cast<size_t>(r0) * q;
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < nk; ++i) X[static_cast<size_t>(j) * nk + i] = scale * X[static_cast<size_t>(j) * nk + i] + (j % 3) * scale;
    for (int i = 0; i < nk; ++i) {
      double eta = 0.2;
      for (int j = 0; j < q && j < 3; ++j)
        eta += signal * (j + 1) * 0.4 * (X[static_cast<size_t>(j) * nk + i] - (j % 3) * scale) / scale;
      if (family == BLOCKLASSO_FAMILY_BINOMIAL)
        pr.y[r0 + i] = u(rng) < 1 / (1 + std::exp(-eta)) ? 1.0 : 0.0;
      else
        pr.y[r0 + i] = std::poisson_distribution<int>(std::exp(0.5 * eta))(rng);
    }
  }
  return pr;
}

std::vector<Problem> problems() {
  const int B = BLOCKLASSO_FAMILY_BINOMIAL, Po = BLOCKLASSO_FAMILY_POISSON;
  std::vector<Problem> t;
  for (int fam : {B, Po}) {
    t.push_back(make("two blocks", fam, 6, {80, 50}, 11));
    Problem raw = make("badly scaled raw data", fam, 5, {90}, 12, 300.0);
    raw.standardize = 0;
    t.push_back(raw);
    t.push_back(make("more coefficients than rows", fam, 30, {20, 25}, 13));
    // Wider than 16 columns: each lambda starts from the last solutions
    // extrapolated along the path.
    t.push_back(make("wide blocks, extrapolated starts", fam, 24, {200, 150}, 25));
    Problem en = make("elastic net, weights and an empty block", fam, 4, {60, 0, 40}, 14);
    en.alpha = 0.4;
    en.v.resize(en.n);
    for (int i = 0; i < en.n; ++i) en.v[i] = i % 5 == 0 ? 0.0 : 0.5 + (i % 4);
    en.w[1] = 0.0;  // an unpenalised coefficient
    t.push_back(en);
    Problem noi = make("no intercept, an offset", fam, 4, {70}, 15);
    noi.intercept = 0;
    noi.off.resize(noi.n);
    for (int i = 0; i < noi.n; ++i) noi.off[i] = 0.3 * std::sin(i);
    t.push_back(noi);
  }
  // Binomial only: nearly separable, proportions with weights, all-zero and
  // all-one blocks beside a regular one.
  Problem near = make("nearly separable", B, 3, {60}, 16, 1.0, 8.0);
  t.push_back(near);
  Problem prop = make("proportions with weights", B, 4, {50}, 17);
  prop.v.resize(prop.n);
  for (int i = 0; i < prop.n; ++i) {
    prop.v[i] = 1 + i % 6;
    prop.y[i] = std::floor(prop.v[i] * (0.2 + 0.6 * ((i * 7) % 11) / 10.0)) / prop.v[i];
  }
  t.push_back(prop);
  Problem edge = make("all-zero and all-one blocks", B, 3, {30, 20, 25}, 18);
  for (int i = 0; i < 20; ++i) edge.y[30 + i] = 0.0;
  for (int i = 0; i < 25; ++i) edge.y[50 + i] = 1.0;
  t.push_back(edge);
  // Poisson: counts with many zeros and an exposure offset; an all-zero block.
  Problem cnt = make("counts with zeros and an exposure", Po, 5, {120, 15}, 19);
  cnt.off.resize(cnt.n);
  for (int i = 0; i < cnt.n; ++i) {
    cnt.off[i] = std::log(0.1 + (i % 9));
    if (i % 3 == 0) cnt.y[i] = 0.0;
  }
  for (int i = 120; i < 135; ++i) cnt.y[i] = 0.0;
  t.push_back(cnt);
  // Every level of a factor a column beside the intercept (their sum is
  // the intercept's column), the levels nearly separating the classes or
  // the counts nearly saturated: fitted means near the edge of their domain
  // and collinear columns, where coordinate descent crawls.
  auto levels = [](Problem& pr, int nk, int nlev, const std::vector<double>& y) {
    pr.n_vec.push_back(nk);
    const int r0 = pr.n, q = pr.q;
    pr.n += nk;
    pr.X.resize(static_cast<size_t>(pr.n) * q);
    double* X = pr.X.data() + static_cast<size_t>(r0) * q;
    for (int i = 0; i < nk; ++i) {
      for (int j = 0; j < nlev; ++j) X[static_cast<size_t>(j) * nk + i] = i % nlev == j ? 1.0 : 0.0;
      for (int j = nlev; j < q; ++j) X[static_cast<size_t>(j) * nk + i] = std::cos(1.0 + 2.3 * i * (j + 1));
      pr.y.push_back(y[i]);
    }
    pr.w.assign(pr.p(), 1.0);
  };
  Problem lev;
  lev.what = "factor levels beside the intercept, nearly separable";
  lev.family = B;
  lev.q = 6;
  std::vector<double> yl(80);
  for (int i = 0; i < 80; ++i) yl[i] = i % 4 == 3 || (i % 4 == 2 && i % 8 != 2) || i == 4 ? 1.0 : 0.0;
  levels(lev, 80, 4, yl);
  t.push_back(lev);
  Problem sat;
  sat.what = "factor levels beside the intercept, counts in few rows";
  sat.family = Po;
  sat.q = 5;
  levels(sat, 7, 3, {0, 3, 41, 2, 0, 60, 1});
  levels(sat, 6, 3, {5, 0, 120, 9, 1, 88});
  t.push_back(sat);
  return t;
}

// A starting lambda above every block's largest: the gradient at the
// intercept-only model, bounded from above (a coarse bound serves).
double top_lambda(const Problem& pr) {
  double top = 0;
  for (int k = 0; k < pr.bigK(); ++k) {
    const Block b = block_of(pr, k);
    for (int j = 0; j < b.q; ++j) {
      LD s = 0;
      for (int i = 0; i < b.n; ++i)
        s += b.v[i] * std::fabs(b.Z[static_cast<size_t>(j) * b.n + i]) * (b.y[i] + 1);
      if (b.w[j] > 0) top = std::fmax(top, static_cast<double>(s / b.w[j]));
    }
  }
  return top > 0 ? top : 1.0;
}

// ---------------------------------------------------------------------------

TEST(GlmPath, CertifiedFitsMatchAnIndependentOptimumAndTheirDeviances) {
  const double thresh = 1e-7;
  for (const Problem& pr : problems()) {
    SCOPED_TRACE(pr.what);
    SCOPED_TRACE(pr.family == BLOCKLASSO_FAMILY_BINOMIAL ? "binomial" : "poisson");
    const std::vector<double> lam = path_of(top_lambda(pr), 0.01, 8);
    const Fit f = fit(pr, lam, thresh);
    EXPECT_EQ(f.err, "");
    const int L = static_cast<int>(lam.size()), K = pr.bigK(), q = pr.q;
    for (int k = 0; k < K; ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      const Block b = block_of(pr, k);
      // null_dev: the intercept-only model's deviance (its infimum 0 on an
      // edge), or that of eta = offset.
      bool low = true, high = true;
      for (int i = 0; i < b.n; ++i)
        if (b.v[i] > 0) {
          low = low && b.y[i] == 0;
          high = high && b.y[i] == 1;
        }
      const bool edge = pr.intercept && b.n > 0 &&
                        (low || (high && pr.family == BLOCKLASSO_FAMILY_BINOMIAL));
      ASSERT_GE(f.fitted[k], 1);
      for (int l = 0; l < L; ++l) {
        SCOPED_TRACE("lambda " + std::to_string(l));
        const size_t at = static_cast<size_t>(l) * K + k;
        const double* beta = f.beta.data() + static_cast<size_t>(l) * pr.p() + k * q;
        if (l >= f.fitted[k]) {
          EXPECT_TRUE(std::isnan(f.gap[at]) && std::isnan(f.a0[at]) && std::isnan(beta[0]));
          EXPECT_EQ(f.sweeps[at], 0);
          continue;
        }
        if (b.n == 0 || edge) {
          EXPECT_EQ(f.gap[at], 0.0);
          EXPECT_EQ(f.dev[at], 0.0);
          for (int j = 0; j < q; ++j) EXPECT_EQ(beta[j], 0.0);
          if (edge) {
            EXPECT_EQ(f.a0[at], low ? -HUGE_VAL : HUGE_VAL);
          }
          continue;
        }
        const LD P = objective(pr, b, beta, f.a0[at], lam[l]);
        const LD Pstar = reference_minimum(pr, b, lam[l]);
        // Certified, or stopped at the floor of the gap (before maxit).
        EXPECT_TRUE(f.gap[at] <= thresh || f.sweeps[at] < 100000) << f.gap[at];
        EXPECT_LE(static_cast<double>((P - Pstar) / P), std::fmax(thresh, f.gap[at]) + 1e-12);
        // The gap is never below the true excess (up to the rounding of P).
        EXPECT_GE(f.gap[at] + 1e-12, static_cast<double>((P - Pstar) / P));
        const LD dev = deviance(pr, b, beta, f.a0[at]);
        EXPECT_NEAR(f.dev[at], static_cast<double>(dev), 1e-10 * (1 + static_cast<double>(dev)));
      }
      // The null deviance, from the intercept-only model found here.
      if (b.n > 0 && !edge) {
        LD best = deviance(pr, b, nullptr, 0);
        if (pr.intercept) {
          const LD a = intercept_only(pr, b);
          best = deviance(pr, b, nullptr, a);
        }
        EXPECT_NEAR(f.null_dev[k], static_cast<double>(best), 1e-10 * (1 + static_cast<double>(best)));
      }
    }
  }
}

// Fits cut short by maxit (a few sweeps per lambda: the start's certificate
// skipped where a coordinate step alone would lower P by more than thresh
// P, the exact solve on a settled support every few sweeps) still report
// a certificate's gap: never below the true excess, on every problem.
TEST(GlmPath, AGapAtMaxitIsStillACertificate) {
  const double thresh = 1e-7;
  for (const int maxit : {1, 2, 3, 5}) {
    SCOPED_TRACE("maxit " + std::to_string(maxit));
    for (const Problem& pr : problems()) {
      SCOPED_TRACE(pr.what);
      const std::vector<double> lam = path_of(top_lambda(pr), 0.01, 8);
      const Fit f = fit(pr, lam, thresh, 0.0, nullptr, 0.0, maxit);
      EXPECT_EQ(f.err, "");
      const int L = static_cast<int>(lam.size()), K = pr.bigK();
      for (int k = 0; k < K; ++k) {
        const Block b = block_of(pr, k);
        if (b.n == 0) continue;
        for (int l = 0; l < f.fitted[k] && l < L; ++l) {
          const size_t at = static_cast<size_t>(l) * K + k;
          const double* beta = f.beta.data() + static_cast<size_t>(l) * pr.p() + k * pr.q;
          EXPECT_LE(f.sweeps[at], maxit);
          if (!std::isfinite(f.a0[at])) continue;  // (an edge block: gap 0 at a0 = +-inf)
          const LD P = objective(pr, b, beta, f.a0[at], lam[l]);
          const LD Pstar = reference_minimum(pr, b, lam[l]);
          EXPECT_GE(f.gap[at] + 1e-12, static_cast<double>((P - Pstar) / P))
              << "block " << k << " lambda " << l;
        }
      }
    }
  }
}

// blocklasso_path_lambda_max for a binomial or Poisson request: at it every
// penalised coefficient of every block is 0; just below, one is not.
TEST(GlmPath, LambdaMaxIsWhereTheFirstCoefficientEnters) {
  for (const Problem& pr : problems()) {
    SCOPED_TRACE(pr.what);
    std::string err;
    const double lmax = lambda_max_of(pr, &err);
    EXPECT_EQ(err, "");
    ASSERT_GT(lmax, 0);
    const Fit f = fit(pr, {lmax * (1 + 1e-6), lmax * 0.99}, 1e-9);
    bool entered = false;
    for (int k = 0; k < pr.bigK(); ++k)
      for (int j = 0; j < pr.q; ++j) {
        if (pr.w[k * pr.q + j] == 0) continue;
        EXPECT_EQ(f.beta[k * pr.q + j], 0.0) << k << " " << j;
        entered = entered || f.beta[pr.p() + k * pr.q + j] != 0.0;
      }
    EXPECT_TRUE(entered);
  }
}

// Above lambda_max the fit is the intercept-only model at the offset, and a
// lambda's start finds that intercept from the coefficients alone (every
// one 0): its certificate passes at once (no sweep) and the intercept is a
// long-double Newton run's, on every binomial and Poisson block of the table
// with an intercept (weights, offsets, means near 0 and 1 among them).
TEST(GlmPath, TheStartsInterceptIsTheInterceptOnlyOptimum) {
  for (const Problem& pr : problems()) {
    if (!pr.intercept) continue;
    bool penalised = true;
    for (double w : pr.w) penalised = penalised && w > 0;
    if (!penalised) continue;
    SCOPED_TRACE(pr.what);
    std::string err;
    const double lmax = lambda_max_of(pr, &err);
    ASSERT_GT(lmax, 0);
    const Fit f = fit(pr, {2 * lmax}, 1e-10);
    EXPECT_EQ(f.err, "");
    for (int k = 0; k < pr.bigK(); ++k) {
      const Block b = block_of(pr, k);
      if (b.n == 0 || !std::isfinite(f.a0[k])) continue;  // (none, or an edge: a0 = +-inf)
      SCOPED_TRACE("block " + std::to_string(k));
      const LD a = intercept_only(pr, b);
      EXPECT_EQ(f.sweeps[k], 0);
      EXPECT_NEAR(f.a0[k], static_cast<double>(a), 1e-9 * (1 + std::fabs(static_cast<double>(a))));
      for (int j = 0; j < pr.q; ++j) EXPECT_EQ(f.beta[k * pr.q + j], 0.0);
    }
  }
}

// A request that makes its own path (lambda_min_ratio) gives the bits of
// blocklasso_path_lambda_max, the path made from it by hand and a request
// with that path given, on every problem of the table.
TEST(GlmPath, MadePathIsTheLambdaMaxCallAndThePathCallBitForBit) {
  for (const Problem& pr : problems()) {
    SCOPED_TRACE(pr.what);
    std::string err;
    const double lmax = lambda_max_of(pr, &err);
    EXPECT_EQ(err, "");
    const int L = 6;
    const double ratio = 1e-3;
    std::vector<double> lambda(L);
    for (int l = 0; l < L; ++l) lambda[l] = l == 0 ? lmax : lmax * std::pow(ratio, l / (L - 1.0));
    const Fit want = fit(pr, lambda, 1e-7);
    const Fit got = fit(pr, std::vector<double>(L, NAN), 1e-7, 0.0, nullptr, ratio);
    EXPECT_EQ(got.err, want.err);
    EXPECT_TRUE(same(got.lambda_out, lambda));
    EXPECT_TRUE(same_bits(got, want));
  }
}

// A separable block: its deviance ratio passes 0.999 and it stops there,
// NaN from the next lambda on (sweeps 0, state NaN), without a line; the
// block beside it goes on. Cut into two calls at any point the path is the
// bits of one call.
TEST(GlmPath, ASeparableBlockStopsAtTheEndOfItsPathAndCutsAreInvisible) {
  Problem pr = make("separable beside regular", BLOCKLASSO_FAMILY_BINOMIAL, 3, {40, 60}, 21);
  for (int i = 0; i < 40; ++i) pr.y[i] = pr.X[i] > 0 ? 1.0 : 0.0;  // x_0 separates block 0
  const std::vector<double> lam = path_of(top_lambda(pr), 1e-7, 30);
  const Fit f = fit(pr, lam, 1e-7);
  EXPECT_EQ(f.err, "");
  const int L = 30, K = 2, q = 3;
  ASSERT_LT(f.fitted[0], L);
  EXPECT_EQ(f.fitted[1], L);
  const int m = f.fitted[0];
  EXPECT_GT(1.0 - f.dev[(m - 1) * K] / f.null_dev[0], 0.999);
  if (m >= 2) {
    EXPECT_LE(1.0 - f.dev[(m - 2) * K] / f.null_dev[0], 0.999);
  }
  EXPECT_LE(f.gap[(m - 1) * K], 1e-7);
  for (int l = m; l < L; ++l) {
    EXPECT_TRUE(std::isnan(f.beta[static_cast<size_t>(l) * 6]));
    EXPECT_TRUE(std::isnan(f.a0[l * K]) && std::isnan(f.gap[l * K]) && std::isnan(f.dev[l * K]));
    EXPECT_EQ(f.sweeps[l * K], 0);
    EXPECT_TRUE(std::isfinite(f.gap[l * K + 1]));
  }
  for (int j = 0; j < q; ++j) EXPECT_TRUE(std::isnan(f.state[j]));
  for (int cut : {1, m - 1, m, m + 1, 20}) {
    if (cut < 1 || cut >= L) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::vector<double> l1(lam.begin(), lam.begin() + cut), l2(lam.begin() + cut, lam.end());
    const Fit a = fit(pr, l1, 1e-7);
    const Fit b = fit(pr, l2, 1e-7, l1.back(), &a.state);
    EXPECT_TRUE(same(b.state, f.state));
    EXPECT_EQ(0, std::memcmp(a.beta.data(), f.beta.data(), a.beta.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(b.beta.data(), f.beta.data() + a.beta.size(),
                             b.beta.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(b.a0.data(), f.a0.data() + a.a0.size(), b.a0.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(b.gap.data(), f.gap.data() + a.gap.size(), b.gap.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(b.sweeps.data(), f.sweeps.data() + a.sweeps.size(),
                             b.sweeps.size() * sizeof(int)));
    EXPECT_EQ(a.fitted[0] + b.fitted[0], f.fitted[0]);
  }
}

// Blocks wider than 16 columns start each lambda from their last solutions
// extrapolated along the path. Cut into calls at any point, each call
// handed the last one's state and trail (the solution one lambda before
// its last, at that lambda), the path is the bits of one call; without
// the trail the call after the cut starts from its state alone: a
// certified fit. Lasso and elastic net with weights, both families.
TEST(GlmPath, AWideBlocksPathCutIntoCallsWithItsTrailIsOneCallsBits) {
  std::vector<Problem> table;
  for (int fam : {BLOCKLASSO_FAMILY_BINOMIAL, BLOCKLASSO_FAMILY_POISSON}) {
    table.push_back(make("wide, lasso", fam, 20, {160, 120}, 26));
    Problem en = make("wide, elastic net with weights", fam, 18, {140}, 27);
    en.alpha = 0.5;
    en.v.resize(en.n);
    for (int i = 0; i < en.n; ++i) en.v[i] = i % 7 == 0 ? 0.0 : 0.5 + (i % 3);
    table.push_back(en);
  }
  const int L = 12;
  for (const Problem& pr : table) {
    SCOPED_TRACE(pr.what);
    SCOPED_TRACE(pr.family == BLOCKLASSO_FAMILY_BINOMIAL ? "binomial" : "poisson");
    const std::vector<double> lam = path_of(top_lambda(pr), 1e-3, L);
    const Fit f = fit(pr, lam, 1e-7);
    EXPECT_EQ(f.err, "");
    const int p = pr.p();
    bool started_otherwise = false;  // a call after a cut without the trail: other bits
    for (int cut : {1, 2, 5, L - 1}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const std::vector<double> l1(lam.begin(), lam.begin() + cut), l2(lam.begin() + cut, lam.end());
      std::vector<double> trail(p, -7.0);
      const Fit a = fit(pr, l1, 1e-7, 0.0, nullptr, 0.0, 0, &trail);
      // The trail's lambda: the first call's last but one (with one lambda,
      // its lambda_prev: no solution one lambda back).
      const double lambda_trail = cut >= 2 ? l1[cut - 2] : 0.0;
      const std::vector<double> handed = trail;
      const Fit b = fit(pr, l2, 1e-7, l1.back(), &a.state, 0.0, 0, &trail, lambda_trail);
      EXPECT_TRUE(same(b.state, f.state));
      EXPECT_EQ(0, std::memcmp(a.beta.data(), f.beta.data(), a.beta.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(b.beta.data(), f.beta.data() + a.beta.size(),
                               b.beta.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(b.a0.data(), f.a0.data() + a.a0.size(), b.a0.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(b.gap.data(), f.gap.data() + a.gap.size(),
                               b.gap.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(b.sweeps.data(), f.sweeps.data() + a.sweeps.size(),
                               b.sweeps.size() * sizeof(int)));
      // The trail handed on: the solution at the first call's last lambda
      // but one, as the one call's beta there shows it (original scale:
      // zero where the solution is).
      if (cut >= 2) {
        for (int j = 0; j < p; ++j)
          EXPECT_EQ(handed[j] == 0.0, f.beta[static_cast<size_t>(cut - 2) * p + j] == 0.0) << j;
      }
      // Without the trail: certified all the same.
      const Fit c = fit(pr, l2, 1e-7, l1.back(), &a.state);
      for (size_t at = 0; at < c.gap.size(); ++at) EXPECT_LE(c.gap[at], 1e-7) << at;
      started_otherwise = started_otherwise || !same(c.beta, b.beta);
    }
    EXPECT_TRUE(started_otherwise);
  }
}

// A block separable through an unpenalised column has no minimiser at any
// lambda: its first fit ends where the deviance ratio passes 0.999, long
// before maxit, and the block stops after it; lambda_max is still finite.
TEST(GlmPath, ABlockSeparableThroughAnUnpenalisedColumnStopsAtOnce) {
  Problem pr = make("separable, unpenalised", BLOCKLASSO_FAMILY_BINOMIAL, 3, {40}, 24);
  for (int i = 0; i < 40; ++i) pr.y[i] = pr.X[i] > 0 ? 1.0 : 0.0;
  pr.w[0] = 0.0;
  const std::vector<double> lam = {1.0, 0.5, 0.25};
  const Fit f = fit(pr, lam, 1e-7);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.fitted[0], 1);
  EXPECT_LT(f.sweeps[0], 1000);
  EXPECT_GT(1.0 - f.dev[0] / f.null_dev[0], 0.999);
  EXPECT_TRUE(std::isnan(f.gap[1]) && std::isnan(f.gap[2]));
}

// A saturated Poisson block (counts the columns explain exactly) stops at
// the end of its path as well, without overflow.
TEST(GlmPath, ASaturatedPoissonBlockStops) {
  Problem pr = make("saturated", BLOCKLASSO_FAMILY_POISSON, 2, {30}, 22);
  // Zeros where x_0 is negative, log y = x_1 elsewhere: the infimum of the
  // deviance is 0, approached as b_0 grows without bound.
  for (int i = 0; i < 30; ++i) {
    pr.y[i] = i < 10 ? 0.0 : 1.0 + i % 7;
    pr.X[i] = i < 10 ? -1.0 - 0.1 * i : 0.0;
    pr.X[30 + i] = i < 10 ? 0.0 : std::log(pr.y[i]);
  }
  const std::vector<double> lam = path_of(top_lambda(pr), 1e-6, 40);
  const Fit f = fit(pr, lam, 1e-7);
  EXPECT_EQ(f.err, "");
  ASSERT_LT(f.fitted[0], 40);
  EXPECT_GT(1.0 - f.dev[f.fitted[0] - 1] / f.null_dev[0], 0.999);
  for (int l = 0; l < f.fitted[0]; ++l) EXPECT_LT(f.sweeps[l], 100000);
}

// Every thread count and both kernel builds give the same bits.
TEST(GlmPath, ThreadCountsAndKernelsGiveTheSameBits) {
  int kernels = -1;
  blocklasso_get_kernels(&kernels);
  for (const Problem& pr : problems()) {
    SCOPED_TRACE(pr.what);
    const std::vector<double> lam = path_of(top_lambda(pr), 0.01, 6);
    const int one = 1;
    blocklasso_set_threads(&one);
    const Fit want = fit(pr, lam, 1e-7);
    for (int T : {2, 3, 7}) {
      blocklasso_set_threads(&T);
      EXPECT_TRUE(same_bits(fit(pr, lam, 1e-7), want)) << T << " threads";
    }
    blocklasso_set_threads(&one);
    const int portable = 0;
    blocklasso_set_kernels(&portable);
    EXPECT_TRUE(same_bits(fit(pr, lam, 1e-7), want)) << "portable kernels";
    blocklasso_set_kernels(&kernels);
  }
  const int zero = 0;
  blocklasso_set_threads(&zero);
}

// Least squares: dev is the residual sum of squares of the outputs, null_dev
// that about the mean, fitted L; an offset fits y - offset, bit for bit.
TEST(GlmPath, LeastSquaresReportsItsDeviancesAndFitsAnOffsetAsAShift) {
  Problem pr = make("least squares", BLOCKLASSO_FAMILY_GAUSSIAN, 4, {50, 30}, 23);
  for (int i = 0; i < pr.n; ++i) pr.y[i] = pr.X[i] * 2 + std::cos(i);
  const std::vector<double> lam = {20.0, 5.0, 1.0, 0.1};
  const Fit f = fit(pr, lam, 1e-7);
  EXPECT_EQ(f.err, "");
  for (int k = 0; k < 2; ++k) {
    const int r0 = pr.row0(k), nk = pr.n_vec[k];
    EXPECT_EQ(f.fitted[k], 4);
    LD m = 0, s = 0;
    for (int i = 0; i < nk; ++i) m += pr.y[r0 + i];
    m /= nk;
    for (int i = 0; i < nk; ++i) s += (pr.y[r0 + i] - m) * (pr.y[r0 + i] - m);
    EXPECT_NEAR(f.null_dev[k], static_cast<double>(s), 1e-10 * static_cast<double>(s));
    for (int l = 0; l < 4; ++l) {
      const double* beta = f.beta.data() + l * pr.p() + k * pr.q;
      LD rss = 0;
      for (int i = 0; i < nk; ++i) {
        LD e = pr.y[r0 + i] - (LD)f.a0[l * 2 + k];
        for (int j = 0; j < pr.q; ++j) e -= pr.X[static_cast<size_t>(r0) * pr.q + j * nk + i] * (LD)beta[j];
        rss += e * e;
      }
      EXPECT_NEAR(f.dev[l * 2 + k], static_cast<double>(rss), 1e-10 * static_cast<double>(rss));
    }
  }
  Problem shifted = pr, with_offset = pr;
  with_offset.off.resize(pr.n);
  for (int i = 0; i < pr.n; ++i) {
    with_offset.off[i] = 0.25 * i;
    shifted.y[i] = pr.y[i] - with_offset.off[i];
  }
  EXPECT_TRUE(same_bits(fit(with_offset, lam, 1e-7), fit(shifted, lam, 1e-7)));
}

}  // namespace
