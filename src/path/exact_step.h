// The exact step on one block's sign pattern (exact_step.cpp).
#ifndef BLOCKLASSO_PATH_EXACT_STEP_H
#define BLOCKLASSO_PATH_EXACT_STEP_H

#include <cstdint>

#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// How b moved: not at all, the whole step, or the part of it up to the
// first coefficient that reaches 0.
enum class Step { none, whole, partial };

// The minimiser of P on the current sign pattern (or, when partial, the
// part of the way to it that keeps every sign, or where a column of the
// set depends on the others the way along which the fit stays and the
// penalty falls, to the first coefficient that reaches 0) into wk.b.
// first: the step starts a chain of steps, whose start it keeps in wk.b0;
// chain_lowers then tells whether the chain lowered P. checked: the step is
// taken only when it lowers P itself, told by the change of P along it
// (one product G_AA e, which also brings Z'r on the set in wk.gf, fresh
// from the certificate at the chain's start, to the new b). A sparse
// residual-form block's step (conjugate gradients) is checked so always.
// Adds its work (multiply-adds) to pp.step_work.
template <class Form>
Step exact_step(const Block& blk, Work& wk, Prepared& pp, bool partial, bool first,
                bool checked);

// Whether the chain of steps since the one with first set lowered P, told
// by the change of P from wk.b0, one product with G on the first step's set
// (g = Z'r at wk.b0 read from wk.gf, fresh from the certificate); if not,
// b goes back to wk.b0, where the certificate's sums hold again. True
// for a sparse residual-form block, whose steps were checked one by one.
template <class Form>
bool chain_lowers(const Block& blk, Work& wk, Prepared& pp);

// The form's running sums made afresh for wk.b after one or more steps
// that moved it (their work added to pp.step_work).
template <class Form>
void finish_steps(const Block& blk, Work& wk, Prepared& pp);

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_EXACT_STEP_H
