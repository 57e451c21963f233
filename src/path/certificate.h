// The duality-gap certificate of one block's coefficients (certificate.cpp).
#ifndef BLOCKLASSO_PATH_CERTIFICATE_H
#define BLOCKLASSO_PATH_CERTIFICATE_H

#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// The certificate of wk.b at thresholds wk.t (U set for them by set_U),
// into cert. Leaves the fresh Z'r in wk.gf (and, when it formed the
// residual row by row, r in wk.r). (An out argument, written field by
// field: a returned struct copied into the caller's would be read back
// wider than it was written, a stall that cost the smallest blocks a fifth
// of their time.)
template <class Form, class Loss>
void certify(const Block& blk, Work& wk, Prepared& pp, Certificate& cert);

// A dense block with its working columns stored (residual form): r = yw -
// Z b afresh into wk.r, and whether some column j of cols[0 .. m-1] has
// |z_j'r| > wk.t[j], each sum over the rows in ascending order as the
// certificate forms it (eight columns at a time). Sets pp.r_fresh: the
// certificate that follows takes this r instead of forming it again.
bool residual_breaks(const Block& blk, Work& wk, Prepared& pp, const int* cols, int m);

// The rounding floor of cert's gap (Loss::gap_floor): a gap at or below it
// is no larger than 0 as far as the arithmetic can tell. From the sums the
// certificate left (call it before b moves); made only where a fit asks.
template <class Loss>
double gap_floor(const Block& blk, const Work& wk, const Prepared& pp, const Certificate& cert);

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_CERTIFICATE_H
