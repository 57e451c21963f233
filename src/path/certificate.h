// The duality-gap certificate of one block's coefficients (certificate.cpp).
#ifndef BLOCKLASSO_PATH_CERTIFICATE_H
#define BLOCKLASSO_PATH_CERTIFICATE_H

#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

// The certificate of wk.b at thresholds wk.t (U set for them by set_U).
// Leaves the fresh Z'r in wk.gf (and, when it formed the residual row by
// row, r in wk.r).
template <class Form, class Loss>
Certificate certify(const Block& blk, Work& wk, Prepared& pp);

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_CERTIFICATE_H
