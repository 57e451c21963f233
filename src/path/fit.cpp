/*
 *  blocklasso: one block along a lasso path
 *
 *  SYNOPSIS
 *
 *    #include "path/path.h"
 *    bool fit_block(const Block& blk, Work& wk, const double* lambda, int L,
 *                   double lambda_prev, double thresh, int maxit, double* state,
 *                   int* order, double* factor, const Out& out);
 *    void certify_only(const Block& blk, Work& wk, const double* lambda, int L,
 *                      const double* bk, const Out& out);
 *    double block_lambda_max(const Block& blk, Work& wk);
 *
 *  DESCRIPTION
 *
 *    fit_block fits block blk at lambda[0 .. L-1] (non-increasing), warm
 *    started from state (working scale, at lambda_prev; lambda_prev <= 0:
 *    from zero), each lambda from the previous one's solution, until the
 *    block's relative duality gap is at most thresh or maxit sweeps have
 *    run. For each lambda, from the start coefficients b, the previous
 *    lambda lambda_prev, lambda and the exact step's order of entry and
 *    factor carried from the lambda before (handed on in order and factor,
 *    so that a path cut into pieces gives the same bits):
 *
 *    1. the certificate of b (certificate.cpp); if its gap is at most the
 *       target, b is the fit (no sweep);
 *    2. the working set S: U, the non-zero b_j, and the j that the
 *       sequential strong rule keeps, |z_j'r| >= w_j (2 lambda -
 *       lambda_prev) (every column on a cold start; the elastic net's
 *       bound is alpha w_j (2 lambda - lambda_prev)); a dense block then
 *       takes the chain of exact steps on b's pattern at once, from the
 *       certificate's Z'r, and a residual-form one, after a chain that
 *       ends in a whole step, checks the zero coefficients of S before the
 *       certificate (one that breaks |z_j'r| <= t_j: the sweeps);
 *    3. sweeps over S (descent.cpp), then over its active part (b_j != 0 or
 *       j in U) until the largest ||z_j||^2 d_j^2 of a sweep is at most the
 *       tolerance; then, or after kCheckEvery sweeps, or at maxit, the
 *       certificate: done when the gap is at most the target, or when it
 *       is at most its rounding floor (loss_gaussian.cpp) and the sweeps
 *       since the last check did not halve it. While the exact steps at
 *       this lambda lower P, a sweep over S that did not settle is followed
 *       at once by the chain of exact steps (from Z'r on the active set
 *       alone), then the certificate. Otherwise the columns
 *       outside S that break |z_j'r| <= t_j join S; with none to add, the
 *       exact step on the sign pattern (exact_step.cpp), repeated at once
 *       while it is partial, and when the last one is whole the
 *       certificate at once (b is then its pattern's minimum); and failing
 *       that the tolerance shrinks.
 *
 *    The outputs are written on the original scale (output.cpp); where the
 *    arithmetic leaves the range of double the block's outputs from that
 *    lambda on are NaN and fit_block returns false; a block whose sums
 *    overflowed already (prepare: a mean, scale or sum of squares not
 *    finite) is NaN from the first lambda on, without a sweep.
 *
 *    certify_only writes the certificate of given coefficients (the classic
 *    rule's); for a block whose sums overflowed, NaN gaps, and NaN
 *    coefficients too where the block was centred or scaled (raw, they are
 *    the packed entry's own). block_lambda_max is max over penalised j of
 *    |z_j'r_0| / w_j (alpha w_j for the elastic net), r_0 the residual of
 *    the least-squares fit of the unpenalised columns; NaN for a block whose
 *    sums overflowed.
 *
 *    The form (forms.h) is chosen once per block; the loss (loss.h) is
 *    least squares.
 *
 *  NOTES
 *
 *    Every sum runs in ascending index order and every decision is made
 *    from such sums, so the fit is the same bits on every run, build and
 *    thread count.
 *
 *  REFERENCES
 *
 *    J. Friedman, T. Hastie and R. Tibshirani, Regularization paths for
 *    generalized linear models via coordinate descent, J. Stat. Softw. 33(1)
 *    (2010) 1-22 (warm starts along the path, active-set cycling).
 *    R. Tibshirani, J. Bien, J. Friedman, T. Hastie, N. Simon, J. Taylor and
 *    R. J. Tibshirani, Strong rules for discarding predictors in lasso-type
 *    problems, J. R. Statist. Soc. B 74 (2012) 245-266 (the sequential
 *    strong rule and its check).
 *    E. Ndiaye, O. Fercoq, A. Gramfort and J. Salmon, Gap safe screening
 *    rules for sparsity enforcing penalties, J. Mach. Learn. Res. 18 (2017)
 *    1-33 (the duality gap as the stopping rule).
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cmath>
#include <cstdint>

#include "path/certificate.h"
#include "path/correction.h"
#include "path/exact_step.h"
#include "path/forms.h"
#include "path/loss_gaussian.h"
#include "path/output.h"
#include "path/path.h"
#include "path/scale.h"

namespace blpath {
namespace {

// The schedule of the sweeps at one lambda.
//
// At most this many sweeps between two certificates: a certificate costs
// about one sweep over all q columns (Gram form: q per non-zero
// coefficient, residual form: q n_k), so checking at most every 16 sweeps
// keeps its cost a small share of the sweeps', while a fit whose sweeps
// settle earlier is checked at once (below).
constexpr int kCheckEvery = 16;

// The sweeps' tolerance on the largest squared move ||z_j||^2 d_j^2 of a
// sweep starts at kFirstTolerance thresh P(b). A squared move is of the
// order of the excess of P it removes; a sweep whose moves are all below a
// tenth of the excess that the target allows (thresh P) has settled well
// within it, so a certificate is then worth its cost and likely to pass.
constexpr double kFirstTolerance = 0.1;

// After a check that fails with no column to add and no exact step, the
// tolerance is multiplied by f = (thresh / gap)^2 within [kLeastShrink,
// kMostShrink]. The squared moves being of the order of the excess, the
// target needs a tolerance about thresh / gap times smaller; the square of
// that ratio aims below it, so that one shrink mostly suffices. At least a
// tenfold fall (kMostShrink), so that a gap just above the target does not
// cost many checks of small shrinks; at most a millionfold one
// (kLeastShrink), so that a gap far above the target (the pattern or the
// working set still wrong) does not send the tolerance below what the next
// sweeps need at once, each of them then running to kCheckEvery.
constexpr double kMostShrink = 0.1;
constexpr double kLeastShrink = 1e-6;

// A gap at its rounding floor that the sweeps since the last check did not
// at least halve (kStall) is where the fit stops: below the floor the
// computed gap is rounding, and further sweeps and exact steps move b by
// rounding alone (a fit whose response is explained to near machine
// precision at a tiny lambda would otherwise sweep on to maxit). The floor
// is an estimate of the rounding, often well above what a fit reaches;
// asking that the gap also stall keeps it from stopping a fit that still
// makes headway.
constexpr double kStall = 0.5;

// A partial exact step (to the first coefficient that reaches 0, then on
// the smaller pattern) is taken while the exact steps at this lambda have
// cost at most kStepShare times what its sweeps have, plus kFactorShare
// times a factor of the active set made anew, all counted in multiply-adds
// (forms.h). Where the sweeps crawl (strongly correlated columns, a wide
// active set) a chain of steps reaches the pattern's minimum for the price
// of a few sweeps; where chains would keep setting coefficients to 0 that
// the sweeps bring back, the steps cannot cost more than that bound. The
// factor's share lets a chain run after a single sweep on a wide active
// set, whose first factor alone costs many sweeps (each next step costs
// its solve, its product and the factor's changes: a small part of that
// factor). The counts are the block's own at this lambda, so the choice is
// the same on every thread and process and for a path cut into pieces.
// (Measured: a share of 1 of the sweeps alone starves the wide blocks,
// 1 x 600 x 600 taking 1.4-1.9 times as long as with 8; with the check
// after a single sweep, 8 of the sweeps alone refused the chains their
// partial steps on 600 x 600 and 500 x 500, which then took about 1.3
// times as long; with the factor's share it held back no chain on R's
// square and wide benchmark shapes (the same sweeps as with no bound).)
constexpr double kStepShare = 8.0;
constexpr double kFactorShare = 2.0;

// A sparse block's step solves by conjugate gradients, without a factor
// (form_sparse.h): its check comes right after a sweep over S that did not
// settle only while a factor of the active set made anew, its rows of G_AA
// included, would cost at most kEarlyShare sweeps in which every active
// coefficient moves (the measure of a step's cost that its rule was tuned
// on), and its partial steps get no factor's share.
constexpr double kEarlyShare = 8.0;

void set_thresholds(const Block& blk, Work& wk, double lambda) {
  for (int j = 0; j < blk.q; ++j) wk.t[j] = lambda * blk.w[j];
}

// The sweeps at one lambda after a certificate above the target: the
// working set and the schedule above.
template <class Form, class Loss>
struct Descent {
  const Block& blk;
  Work& wk;
  Prepared& pp;
  double thresh;
  int maxit;
  Certificate& cert;
  int sw = 0;     // sweeps used
  int since = 0;  // sweeps since the last certificate
  int m = 0;      // size of the working set S (wk.list)
  double tol = 0.0;
  bool settled = false;  // the active cycle covered all of S and settled
  double settled_ch = 0.0;
  double last_gap = INFINITY;  // the gap at the last check
  bool certify_next = false;   // a chain of exact steps ended in a whole one
  bool stepping = blk.alpha == 1.0;  // exact steps lower P at this lambda

  // S from the start coefficients (cert's fresh Z'r in wk.gf).
  void strong_set(double lam, double lprev) {
    // (The elastic net's: alpha (2 lambda - lambda_prev).)
    const double bound = blk.alpha == 1.0 ? 2.0 * lam - lprev : blk.alpha * (2.0 * lam - lprev);
    m = 0;
    for (int j = 0; j < blk.q; ++j) {
      const bool in = wk.nrm[j] > 0 && (lprev <= 0 || wk.inU[j] || wk.b[j] != 0.0 ||
                                        std::fabs(wk.gf[j]) >= blk.w[j] * bound);
      wk.inS[j] = in ? 1 : 0;
      if (in) wk.list[m++] = j;
    }
  }

  // The size of the active set (b_j != 0 or j in U), counted over S: the
  // sweeps and the steps move the coefficients of S alone, and S holds U
  // and every coefficient that was not 0 when it was made.
  int active_count() const {
    int ma = 0;
    for (int a = 0; a < m; ++a) {
      const int j = wk.list[a];
      ma += wk.b[j] != 0.0 || wk.inU[j] ? 1 : 0;
    }
    return ma;
  }

  // The multiply-adds of a factor of the active set made anew, its rows
  // of G_AA included (forms.h).
  double fresh_factor_work() const {
    const int ma = active_count();
    return Form::gram_rows_work(blk, 0, ma) + ma * (ma * (ma / 6.0));
  }

  // Whether the check comes right after a sweep over S that did not
  // settle: while exact steps lower P at this lambda, the sweeps over its
  // active part would crawl towards the minimum on the pattern that the
  // sweep set, which the chain of steps after the check reaches at once;
  // once a step fails, the sweeps carry the fit. (A sparse block: while
  // the factor it does not make would be cheap, kEarlyShare.)
  bool early_check() const {
    if (!stepping) return false;
    if (!Form::iterative(blk)) return !beyond_room();
    const int ma = active_count();
    return fresh_factor_work() <= kEarlyShare * Form::sweep_work(blk, ma, ma);
  }

  // Whether the active set has more columns than the exact step's factor
  // has room for (residual form: umax, at least the block's rows), so that
  // no step is to be had until the sweeps take some back to 0. A wide block
  // near its rank goes beyond the room after a sweep over S and back under
  // it after one or two more: the steps resume then instead of leaving the
  // rest of the lambda to sweeps that crawl along the set's dependent
  // directions (a wide block centred, 1 x 100 x 1000: 16 sweeps at each of
  // the path's last 20 lambda values). A dense Gram-form block has room
  // for every column.
  bool beyond_room() const {
    if (Form::iterative(blk)) return false;
    const int ma = active_count();
    return ma > Form::factor_cap(wk);
  }

  bool partial_pays() const {
    const double factor = Form::iterative(blk) ? 0.0 : kFactorShare * fresh_factor_work();
    return pp.step_work <= kStepShare * pp.sweep_work + factor;
  }

  // After a chain that ended in a whole step, on a dense residual-form
  // block: whether a zero coefficient of S breaks |z_j'r| <= t_j (r afresh,
  // which the certificate then takes). The chain's partial steps set
  // coefficients to 0 on their way, and a new lambda's columns join from
  // S; such a b fails the certificate, which costs n_k per column of the
  // block where this costs n_k per column of S: the sweeps over S come at
  // once instead, from the fresh r. (Gram form: the certificate after a
  // whole step costs q per non-zero coefficient.)
  bool pattern_breaks() {
    if (!Form::kResidual || Form::iterative(blk) || blk.alpha != 1.0) return false;
    int* cols = wk.mark;  // the exact step's scratch, free between steps
    int mz = 0, nz = 0;
    for (int a = 0; a < m; ++a) {
      const int j = wk.list[a];
      if (wk.b[j] != 0.0) ++nz;
      else if (!wk.inU[j]) cols[mz++] = j;
    }
    pp.step_work += Form::refresh_work(blk, nz) + 1.0 * blk.n * mz;
    if (!residual_breaks(blk, wk, pp, cols, mz)) return false;
    pp.r_fresh = false;  // the sweeps move r from here
    return true;
  }

  // The bound on |z_j'r| of a zero coefficient: t_j, alpha t_j for the
  // elastic net.
  double kkt(double t) const { return blk.alpha == 1.0 ? t : blk.alpha * t; }

  // The columns outside S that break |z_j'r| <= t_j join it; false when
  // there are none.
  bool grow() {
    bool added = false;
    for (int j = 0; j < blk.q; ++j)
      if (!wk.inS[j] && wk.nrm[j] > 0 && std::fabs(wk.gf[j]) > kkt(wk.t[j])) {
        wk.inS[j] = 1;
        added = true;
      }
    if (added) {
      m = 0;
      for (int j = 0; j < blk.q; ++j)
        if (wk.inS[j]) wk.list[m++] = j;
    }
    return added;
  }

  // A chain of exact steps from b, whose Z'r on the active set is in wk.gf;
  // true when it was kept.
  bool chain() {
    // A step that stopped where a coefficient reached 0 leaves a smaller
    // sign pattern: solve on that one at once, until a step is whole or
    // none is to be had (each partial step sets a coefficient to 0; at most
    // q more of them). Each step lowers P where the arithmetic is exact (P
    // falls all along the way to the pattern's minimum), so the chain is
    // checked once, as a whole; a chain that did not lower P (a pattern so
    // near its rank that the solves lose their digits) goes back to its
    // start and runs again with each step checked, up to the first that
    // does not lower P. A chain that ends in a whole step has reached its
    // pattern's minimum: the certificate comes next, its fresh sums (Z'r,
    // or r) serving the sweeps after it if it fails, and a sweep before it
    // would move b by rounding alone. Otherwise the running sums are made
    // afresh, then a sweep, then the check. (The exact step solves the
    // lasso's equations on the sign pattern: the elastic net is left to the
    // sweeps.)
    for (int pass = 0; pass < 2; ++pass) {
      const bool checked = pass == 1;
      if (blk.alpha != 1.0) break;
      Step st = exact_step<Form>(blk, wk, pp, partial_pays(), true, checked);
      if (st == Step::none) break;
      Form::forget(wk);
      Step last = st;
      for (int more = 0; st == Step::partial && more < blk.q; ++more) {
        st = exact_step<Form>(blk, wk, pp, partial_pays(), false, checked);
        if (st != Step::none) last = st;
      }
      if (checked || chain_lowers<Form>(blk, wk, pp)) {
        if (last == Step::whole)
          certify_next = true;
        else
          finish_steps<Form>(blk, wk, pp);
        return true;
      }
    }
    return false;
  }

  // The certificate and what follows it; true when the fit at this lambda
  // is done. After a whole exact step (step false) a failed certificate
  // leads to the sweeps alone: b is the minimiser on its pattern, so
  // another step would find nothing to do and the tolerance is not to
  // blame.
  bool check(double ch, bool step = true) {
    // After sweeps (step: not right after a whole exact step) a sparse
    // residual-form block's certificate reads the residual the sweeps kept
    // instead of forming y - Z b afresh (one pass over the active entries
    // fewer): the same b, its residual to the sweeps' rounding.
    wk.sp_running = step && Form::iterative(blk);
    certify<Form, Loss>(blk, wk, pp, cert);
    wk.sp_running = false;
    since = 0;
    if (!(cert.gap > thresh) || sw >= maxit || stalled_at_floor()) return true;
    Form::resume(wk);
    if (grow() || !step) return false;
    pp.step_tol = tol;
    if (chain()) return false;
    // No step: the sweeps carry the fit, unless the set was only beyond the
    // factor's room (the steps resume once it is back within it).
    if (!beyond_room()) stepping = false;
    if (ch <= tol) {
      const double ratio = thresh / cert.gap;
      double f = ratio * ratio;
      if (f > kMostShrink) f = kMostShrink;
      if (f < kLeastShrink) f = kLeastShrink;
      tol *= f;
    }
    return false;
  }

  // True when the gap is at most its rounding floor (gap_floor) and
  // the sweeps since the last check at this lambda did not bring it below
  // kStall times that check's gap.
  bool stalled_at_floor() {
    const bool stalled = !(cert.gap < kStall * last_gap);
    last_gap = cert.gap;
    return stalled && cert.gap <= gap_floor<Loss>(blk, wk, pp, cert);
  }

  // Sweeps over the active part of S until one settles (or a check is due).
  void cycle_active() {
    int ma = 0;
    for (int a = 0; a < m; ++a) {
      const int j = wk.list[a];
      if (wk.b[j] != 0.0 || wk.inU[j]) wk.act[ma++] = j;
    }
    // The columns of S outside the active part are 0 and stay so: the
    // active set is the part of wk.act whose coefficients are not 0.
    const bool waiting = stepping && beyond_room();
    while (ma > 0 && sw < maxit && since < kCheckEvery) {
      const double cha = Form::template sweep<Loss>(blk, wk, pp, wk.act, ma);
      Form::after_sweep(blk, wk, pp);
      ++sw;
      ++since;
      if (cha <= tol) {
        // A sweep over S would repeat this one: check at once.
        settled = ma == m;
        settled_ch = cha;
        break;
      }
      // Back within the factor's room: a sweep over S, then the steps.
      if (waiting && !beyond_room()) break;
    }
  }

  void run(double lam, double lprev) {
    strong_set(lam, lprev);
    Form::forget(wk);
    Form::resume(wk);
    tol = kFirstTolerance * thresh * cert.primal;
    // A dense block's first move at a new lambda: the chain of exact steps
    // on the pattern of the start, from the certificate's fresh Z'r. On a
    // fixed pattern the solution is linear in lambda, so where the pattern
    // holds the chain reaches the new solution at once, and where it
    // changes the certificate that follows (or the sweeps after it) finds
    // the columns that join. In residual form a sweep first would form
    // z_j'r for every column of S and the chain's Z'r on the active set
    // again, each over the rows one after the other; in Gram form a sweep
    // over S costs q per move, most of S moving on a square block, and
    // leaves the chain a pattern to finish that the start's already had.
    // (Measured from R on the Gram shapes from 1000 x (50 x 5) to
    // 1 x (600 x 600): none slower, the square ones 10-15% faster.)
    if (stepping && !Form::iterative(blk) && lprev > 0) {
      pp.step_tol = tol;
      chain();
    }
    for (;;) {
      if (sw >= maxit) {  // the active cycle used the last sweeps
        certify<Form, Loss>(blk, wk, pp, cert);
        return;
      }
      if (certify_next) {
        certify_next = false;
        if (pattern_breaks()) continue;  // to the sweeps, from the fresh r
        if (check(0.0, false)) return;
        continue;
      }
      double ch = settled_ch;
      if (!settled) {
        ch = Form::template sweep<Loss>(blk, wk, pp, wk.list, m);
        Form::after_sweep(blk, wk, pp);
        ++sw;
        ++since;
      }
      settled = false;
      const bool due = ch <= tol || sw >= maxit || since >= kCheckEvery;
      if (due || early_check()) {
        // A sweep that did not settle on a dense block: its chain of steps
        // first, from Z'r on the active set alone; the certificate (Z'r on
        // every column) after it, or when there was no chain to keep.
        if (!due && blk.alpha == 1.0 && !Form::iterative(blk)) {
          Form::active_correlations(blk, wk, pp);
          pp.step_tol = tol;
          if (chain()) continue;
        }
        if (check(ch)) return;
        continue;
      }
      cycle_active();
    }
  }
};

// The fit at one lambda from wk.b; returns the sweeps used.
template <class Form, class Loss>
int fit_lambda(const Block& blk, Work& wk, Prepared& pp, double lam, double lprev, double thresh,
               int maxit, Certificate& cert) {
  set_thresholds(blk, wk, lam);
  set_U<Form>(blk, wk, pp, false);
  certify<Form, Loss>(blk, wk, pp, cert);
  if (!(cert.gap > thresh)) return 0;
  pp.sweep_work = pp.step_work = 0.0;
  Descent<Form, Loss> d{blk, wk, pp, thresh, maxit, cert};
  d.run(lam, lprev);
  return d.sw;
}

// The exact step's order of entry from order (q values: columns of the
// block, the list ending at the first value that is not one or repeats
// one) into wk.Aold and pp.alen.
void read_order(const Block& blk, Work& wk, Prepared& pp, const int* order) {
  int* seen = wk.mark;
  for (int j = 0; j < blk.q; ++j) seen[j] = 0;
  int m = 0;
  while (m < blk.q && order[m] >= 0 && order[m] < blk.q && !seen[order[m]]) {
    seen[order[m]] = 1;
    wk.Aold[m] = order[m];
    ++m;
  }
  pp.alen = m;
}

// The carried order (or none, alen 0) into order, -1 after its last column.
void write_order(const Block& blk, const Work& wk, int alen, int* order) {
  if (!order) return;
  for (int s = 0; s < blk.q; ++s) order[s] = s < alen ? wk.Aold[s] : -1;
}

// The extrapolated warm start of a sparse residual-form block: from the
// solutions b at lambda_1 (in wk.b) and prev at lambda_2 > lambda_1, each
// coefficient non-zero with the same sign in both moves on to
// b_j + ratio (b_j - prev_j), ratio = (lambda - lambda_1) / (lambda_1 -
// lambda_2) (at most kMostRatio), and becomes 0 where it would change
// sign. On a fixed sign pattern the lasso's solution is linear in lambda,
// b(lambda) = G_AA^-1 (c_A - lambda w_A sign(b_A)), so this is the next
// solution up to the previous ones' own accuracy and the pattern's
// changes: the sweeps start from an excess of about that size instead of
// the step in lambda's, whose first-order share of the gap (the scale that
// makes the residual feasible) costs most of a lambda's sweeps. A function
// of the block's own solutions: the same on every thread count, and for a
// path cut into calls when the calls hand on the solution one lambda back
// (Block::trail). Returns whether b moved.
constexpr double kMostRatio = 2.0;

bool extrapolate_start(const Block& blk, Work& wk, const double* prev, double lam,
                       double lambda_1, double lambda_2) {
  if (!(lambda_2 > lambda_1 && lambda_1 > 0)) return false;
  const double ratio = (lambda_1 - lam) / (lambda_2 - lambda_1);
  if (!(ratio > 0 && ratio <= kMostRatio)) return false;
  double* b = wk.b;
  bool moved = false;
  for (int j = 0; j < blk.q; ++j) {
    if (b[j] == 0.0 || !((b[j] > 0 && prev[j] > 0) || (b[j] < 0 && prev[j] < 0))) continue;
    const double v = b[j] + ratio * (b[j] - prev[j]);
    const double next = (v > 0) == (b[j] > 0) && v != 0.0 ? v : 0.0;
    moved = moved || next != b[j];
    b[j] = next;
  }
  return moved;
}

// The leading rows of the factor for the order just read (factor: the
// count h, then the rows of L, row s its s + 1 entries) into wk.H, and in
// residual form G_AA's rows for them into wk.GA, made from the columns as
// the step makes them (each entry a sum over the rows in ascending order,
// the same bits in either triangle). A sparse residual-form block keeps no
// factor. An h that is not a whole number within the order and the area's
// room leaves no row.
template <class Form>
void read_factor(const Block& blk, Work& wk, Prepared& pp, const double* factor) {
  pp.hrows = 0;
  if (!factor || Form::iterative(blk)) return;
  const double hv = factor[0];
  const int most = factor_rows_most(blk.n, blk.q);
  if (!(hv >= 0 && hv <= pp.alen && hv <= most && hv == std::floor(hv))) return;
  const int h = static_cast<int>(hv);
  if (h == 0 || h > Form::factor_cap(wk)) return;
  const std::int64_t ldh = Form::ldh(wk);
  const double* from = factor + 1;
  for (int s = 0; s < h; ++s) {
    double* Ls = wk.H + s * ldh;
    for (int t = 0; t <= s; ++t) Ls[t] = *from++;
  }
  for (int s = 0; s < h; ++s) wk.act[s] = wk.Aold[s];
  Form::active_gram(blk, wk, pp, 0, h);
  pp.hrows = h;
}

// The factor's rows for the carried order into factor (the count, then the
// rows), none where the block keeps no factor or failed (ok false).
template <class Form>
void write_factor(const Block& blk, const Work& wk, const Prepared& pp, bool ok,
                  double* factor) {
  if (!factor) return;
  int h = ok && !Form::iterative(blk) ? pp.hrows : 0;
  if (h > pp.alen) h = pp.alen;
  const int most = factor_rows_most(blk.n, blk.q);
  if (h > most) h = most;
  const std::int64_t ldh = Form::ldh(wk);
  factor[0] = h;
  double* to = factor + 1;
  for (int s = 0; s < h; ++s) {
    const double* Ls = wk.H + s * ldh;
    for (int t = 0; t <= s; ++t) *to++ = Ls[t];
  }
}

// A Gram-form block's working columns, made on demand for the certificate
// that forms its residual row by row (at small lambda, where the Gram form
// would lose digits; each time n_k q entries, a division each), made once
// into the storage its Gram matrix was formed in (free once G is made)
// where they fit: the same values, so the same bits. Square blocks fit.
void keep_columns(const Block& blk, Work& wk, Prepared& pp) {
  if (!pp.gram || pp.Z || is_sparse(blk) || !wk.Gx) return;
  const std::int64_t n = blk.n, room = static_cast<std::int64_t>(wk.ld) * wk.ld;
  if (n * blk.q > room) return;
  for (int j = 0; j < blk.q; ++j) working_column(blk, wk, j, wk.Gx + j * n);
  pp.Z = wk.Gx;
}

template <class Form, class Loss>
bool fit_path(const Block& blk, Work& wk, Prepared& pp, const double* lambda, int L,
              double lambda_prev, double thresh, int maxit, double* state, int* order,
              double* factor, const Out& out) {
  const int q = blk.q;
  if (lambda_prev > 0 && order) read_factor<Form>(blk, wk, pp, factor);
  double* b = wk.b;
  double lprev = lambda_prev;
  // A sparse residual-form block's last two solutions (extrapolate_start):
  // start (at lprev) and prev (at lbefore; <= 0: none).
  const bool trailing = is_sparse(blk) && !pp.gram && blk.alpha == 1.0;
  double* prev = trailing ? wk.sp_prev : nullptr;
  double* start = trailing ? wk.sp_start : nullptr;
  double lbefore = 0.0;
  if (trailing && blk.trail && lambda_prev > 0 && blk.lambda_trail > lambda_prev) {
    bool finite = true;
    for (int j = 0; j < q; ++j) {
      prev[j] = wk.nrm[j] > 0 ? blk.trail[j] : 0.0;
      finite = finite && std::isfinite(prev[j]);
    }
    if (finite) lbefore = blk.lambda_trail;
  }
  if (trailing)
    for (int j = 0; j < q; ++j) start[j] = b[j];
  for (int l = 0; l < L; ++l) {
    Certificate cert;
    if (trailing && lbefore > 0 && extrapolate_start(blk, wk, prev, lambda[l], lprev, lbefore))
      pp.stats = false;  // the sums kept belong to the solution at lprev
    wk.sp_from_running = false;
    const int sw = fit_lambda<Form, Loss>(blk, wk, pp, lambda[l], lprev, thresh, maxit, cert);
    bool finite = !std::isnan(cert.gap);
    for (int j = 0; j < q; ++j) finite = finite && std::isfinite(b[j]);
    if (!finite || !write_out(blk, wk, pp, out, l, b, cert.gap, sw)) {
      for (int k = l; k < L; ++k) write_nan(blk, out, k, k == l ? sw : 0);
      for (int j = 0; j < q; ++j) state[j] = NAN;
      if (trailing && blk.trail)
        for (int j = 0; j < q; ++j) blk.trail[j] = NAN;
      write_order(blk, wk, 0, order);
      write_factor<Form>(blk, wk, pp, false, factor);
      return false;
    }
    if (trailing)
      for (int j = 0; j < q; ++j) {
        prev[j] = start[j];
        start[j] = b[j];
      }
    // Sums from the sweeps' residual are not what the next call of a path
    // cut here would start from: the next lambda forms its own.
    if (wk.sp_from_running) pp.stats = false;
    lbefore = lprev;
    lprev = lambda[l];
  }
  for (int j = 0; j < q; ++j) state[j] = b[j];
  // The solution one lambda before the last (with L = 1, the state given).
  if (trailing && blk.trail)
    for (int j = 0; j < q; ++j) blk.trail[j] = L > 0 ? prev[j] : start[j];
  write_order(blk, wk, pp.alen, order);
  write_factor<Form>(blk, wk, pp, true, factor);
  return true;
}

template <class Form, class Loss>
void certify_path(const Block& blk, Work& wk, Prepared& pp, const double* lambda, int L,
                  const double* bk, const Out& out) {
  const int q = blk.q;
  for (int l = 0; l < L; ++l) {
    const double* src = bk + static_cast<std::int64_t>(l) * out.p;
    bool finite = true;
    for (int j = 0; j < q; ++j) {
      wk.b[j] = wk.nrm[j] > 0 ? src[j] : 0.0;
      finite = finite && std::isfinite(src[j]);
    }
    pp.stats = false;
    if (!finite) {
      write_nan(blk, out, l, 0);
      continue;
    }
    set_thresholds(blk, wk, lambda[l]);
    set_U<Form>(blk, wk, pp, false);
    Certificate cert;
    certify<Form, Loss>(blk, wk, pp, cert);
    if (!write_out(blk, wk, pp, out, l, wk.b, cert.gap, 0)) write_uncertified(blk, wk, out, l, wk.b);
  }
}

template <class Form>
double lambda_max(const Block& blk, Work& wk, Prepared& pp) {
  set_U<Form>(blk, wk, pp, true);
  const int u = pp.u;
  const bool corrected_r = u > 0 && u <= wk.umax;
  if (corrected_r) {
    for (int s = 0; s < u; ++s) wk.tmp[s] = wk.c[wk.U[s]];
    solve_U(wk, pp, wk.tmp);
  }
  double lmax = 0.0;
  for (int j = 0; j < blk.q; ++j) {
    if (!(wk.nrm[j] > 0) || blk.w[j] == 0.0) continue;
    const double v = corrected_r ? corrected<Form>(wk, pp, wk.c, j) : wk.c[j];
    const double ratio =
        blk.alpha == 1.0 ? std::fabs(v) / blk.w[j] : std::fabs(v) / (blk.alpha * blk.w[j]);
    if (ratio > lmax) lmax = ratio;
  }
  return lmax;
}

}  // namespace

bool fit_block(const Block& blk, Work& wk, const double* lambda, int L, double lambda_prev,
               double thresh, int maxit, double* state, int* order, double* factor,
               const Out& out) {
  if (!order) factor = nullptr;
  if (blk.n == 0) {
    write_empty(blk, out, L);
    for (int j = 0; j < blk.q; ++j) state[j] = 0.0;
    write_order(blk, wk, 0, order);
    if (factor) factor[0] = 0.0;
    return true;
  }
  Prepared pp;
  prepare(blk, wk, pp, true);
  if (pp.overflow) {
    for (int l = 0; l < L; ++l) write_nan(blk, out, l, 0);
    for (int j = 0; j < blk.q; ++j) state[j] = NAN;
    write_order(blk, wk, 0, order);
    if (factor) factor[0] = 0.0;
    return false;
  }
  for (int j = 0; j < blk.q; ++j) wk.b[j] = lambda_prev > 0 && wk.nrm[j] > 0 ? state[j] : 0.0;
  if (lambda_prev > 0 && order) read_order(blk, wk, pp, order);
  keep_columns(blk, wk, pp);
  if (pp.gram)
    return fit_path<GramForm, GaussianLoss>(blk, wk, pp, lambda, L, lambda_prev, thresh, maxit,
                                            state, order, factor, out);
  return fit_path<ResidualForm, GaussianLoss>(blk, wk, pp, lambda, L, lambda_prev, thresh, maxit,
                                              state, order, factor, out);
}

bool certify_only(const Block& blk, Work& wk, const double* lambda, int L, const double* bk,
                  const Out& out) {
  if (blk.n == 0) {
    // The packed entry's coefficients stay as they are (0, or NaN where its
    // whole fit overflowed).
    for (int l = 0; l < L; ++l) {
      const double* src = bk + static_cast<std::int64_t>(l) * out.p;
      bool finite = true;
      for (int j = 0; j < blk.q; ++j) finite = finite && std::isfinite(src[j]);
      out.a0[static_cast<std::int64_t>(l) * out.bigK] = finite ? 0.0 : NAN;
      out.gap[static_cast<std::int64_t>(l) * out.bigK] = finite ? 0.0 : NAN;
      out.sweeps[static_cast<std::int64_t>(l) * out.bigK] = 0;
      if (out.dev) out.dev[static_cast<std::int64_t>(l) * out.bigK] = finite ? 0.0 : NAN;
    }
    return false;
  }
  Prepared pp;
  prepare(blk, wk, pp, true);
  if (pp.overflow) {
    // Without intercept and standardisation the coefficients are the packed
    // entry's, bit for bit (the classic rule's promise): they stay, and the
    // gap, which needs the block's sums, is NaN. Otherwise they were fitted
    // to a working design that the overflow spoilt: NaN as well.
    const bool keep = !(blk.intercept || blk.standardize);
    bool became_nan = false;
    for (int l = 0; l < L; ++l) {
      const double* src = bk + static_cast<std::int64_t>(l) * out.p;
      bool finite = true;
      for (int j = 0; j < blk.q; ++j) finite = finite && std::isfinite(src[j]);
      became_nan = became_nan || finite;
      if (keep && finite)
        write_gap_nan(out, l);
      else
        write_nan(blk, out, l, 0);
    }
    return became_nan;
  }
  if (pp.gram)
    certify_path<GramForm, GaussianLoss>(blk, wk, pp, lambda, L, bk, out);
  else
    certify_path<ResidualForm, GaussianLoss>(blk, wk, pp, lambda, L, bk, out);
  return false;
}

double block_lambda_max(const Block& blk, Work& wk) {
  if (blk.n == 0) return 0.0;
  // The Gram matrix only serves the unpenalised columns' correction, or
  // the fit that follows, which keeps it (blk.moments).
  bool unpenalised = false;
  for (int j = 0; j < blk.q; ++j) unpenalised = unpenalised || blk.w[j] == 0.0;
  Prepared pp;
  prepare(blk, wk, pp, unpenalised || blk.moments != nullptr);
  if (pp.overflow) return NAN;
  return pp.gram ? lambda_max<GramForm>(blk, wk, pp) : lambda_max<ResidualForm>(blk, wk, pp);
}

}  // namespace blpath
