// The joint stopping decision of a sweep whose coefficients were split into
// contiguous ranges, exactly as the fold over all of them would decide it.
//
// The rule: another sweep while S > tol, S the in-order fold
// fl(...fl(fl(t_1 + t_2) + t_3) ... + t_p) of the sweep's squared changes
// t_j >= 0 (not-a-number anywhere makes S not-a-number, which stops).
// With ranges 1 ... R in index order and F_r the in-order fold of range r's
// terms from 0:
//
// 1. F_r <= S for every r: rounding to nearest is monotone and the terms
//    are >= 0, so folding more non-negative terms, or starting higher,
//    never lowers a total. Any F_r > tol proves S > tol.
// 2. G, the fold of F_1 ... F_R, regroups the same p terms; S and G each
//    lie within gamma_p * (t_1 + ... + t_p) of the exact sum
//    (gamma_m = m u / (1 - m u), u = 2^-53), so |G - S| <= 2 gamma_p sum.
//    p < 2^31 gives 2 gamma_p < 4.8e-7; kSlack = 1e-6 leaves room for the
//    rounding of the bounds themselves. G (1 - kSlack) > tol proves S > tol;
//    G (1 + kSlack) <= tol proves S <= tol.
// 3. Otherwise S itself: the fold continued range to range (range r
//    continues from range r-1's total over its own terms in order), which
//    is S bit for bit. Needed only when S is within about 1e-6 of tol.
// 4. Any F_r not a number: S is not a number, stop.
#ifndef BLOCKLASSO_JOINT_STOP_H
#define BLOCKLASSO_JOINT_STOP_H

// The exchange of a fit over several processes (ranks/ranks.h); only
// pointers to it pass through here.
struct blocklasso_ranks;

// Internal to the library: hidden from its dynamic symbol table whatever
// the build's visibility flags (what it exports is in blocklasso.h).
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace joint_stop {

constexpr double kSlack = 1e-6;

enum Verdict { kAnotherSweep, kStop, kFoldExactly };

// From the ranges' own folds F[0 ... R-1] (R >= 1).
Verdict from_partials(const double* F, int R, double tol);

// start + sum over j in [lo, hi), in index order, of (now[j] - before[j])^2:
// F_r from start = 0, and the continued fold of step 3 from the previous
// range's total.
double fold_squares(double start, const double* now, const double* before, int lo, int hi);

// The decision over processes (ranks.h), each holding a contiguous run of
// the terms in rank order: fold(fctx, start) continues the in-order fold of
// this process's terms from start. Each process's own fold (from 0) is
// gathered and decides through from_partials, the same on every process;
// otherwise the fold is continued process to process and the last total
// decides. all: room for rk.ranks values. Every process must call it for
// the same sweep.
using Fold = double (*)(void* fctx, double start);
bool another_over_ranks(const blocklasso_ranks& rk, Fold fold, void* fctx, double tol,
                        double* all);

}  // namespace joint_stop
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_JOINT_STOP_H
