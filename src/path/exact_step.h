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

// The minimiser of P on the current sign pattern, taken when it lowers P
// (or, when partial, the part of the way to it that keeps every sign).
// Reads Z'r at b on the active set from wk.gf (fresh from the certificate
// at a chain's first step) and updates it there with wk.b (not the form's
// running sums: finish_steps); adds its work (multiply-adds) to
// pp.step_work.
template <class Form>
Step exact_step(const Block& blk, Work& wk, Prepared& pp, bool partial);

// The form's running sums made afresh for wk.b after one or more steps
// that moved it (their work added to pp.step_work).
template <class Form>
void finish_steps(const Block& blk, Work& wk, Prepared& pp);

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_EXACT_STEP_H
