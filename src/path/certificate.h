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
