// The host entries' checks of what the caller hands over, in one place, and
// the two ways a refused or failed call answers: one line on standard error
// and a result of NaN. Each check is a pure function that returns the first
// broken obligation or non-finite value it finds, as the message the entry
// reports, or null. The rules themselves are listed in blocklasso.h.
#ifndef BLOCKLASSO_CHECKS_H
#define BLOCKLASSO_CHECKS_H

#include "blocklasso.h"

// Internal to the library: hidden from its dynamic symbol table whatever
// the build's visibility flags (what it exports is in blocklasso.h).
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blocklasso {

// The first broken size obligation, or null. Reads n_vec only once bigK is
// known to be sane.
const char* broken_obligation(int n, int p, int bigK, const int* n_vec);

// The first of lambda, the p weights and the first rows_used values of y
// that is not finite, as a reason, or null.
const char* non_finite_scalars(const double* y, int rows_used, double lambda, const double* pen_wei,
                               int p);

// The reason when one of the rows values x[0 ... rows - 1] (a column of a
// diagonal block) is not finite, or null.
const char* non_finite_entry(const double* x, int rows);

// The path entries' checks (blocklasso.h), in the order the entries apply
// them.

// intercept and standardize each 0 or 1, or the first that is not.
const char* broken_flags(int intercept, int standardize);

// The first of the p weights (not finite, then negative), the response
// values of the block rows and the in-block design entries (packed; not
// when the caller has found them finite: design_checked) that is not
// finite, or null.
const char* broken_values(const double* y, const double* X, const int* n_vec, int p, int bigK,
                          const double* w, bool design_checked = false);

// The options: the rule, the flags, under the certified rule thresh (finite,
// > 0) and maxit (>= 1), then alpha, family and design as far as they are
// supported.
const char* broken_options(const blocklasso_path_options& opt);

// A request's sizes: n_vec given, the sizes of X_main_block, L >= 0 and
// lambda given when L > 0.
const char* broken_path_sizes(const blocklasso_path_request& req);

// The whole request: its sizes, its options, and when there is something
// to fit (nothing_to_fit false) the arrays it reads and writes given, the
// lambda values (finite, >= 0, non-increasing), the data, and under the
// certified rule the warm start (lambda_prev finite; where lambda_prev > 0
// every value of state finite). Pure: it reads only what the sizes promise.
const char* broken_path_request(const blocklasso_path_request& req);

// Whether a request whose sizes are sound has nothing to fit: L = 0 or
// p = 0. Such a request writes none of beta, a0, gap, sweeps and state.
bool nothing_to_fit(const blocklasso_path_request& req);

// The fit left the range of double although every value it uses is finite:
// a column's sum of squares, or a coefficient, is not finite.
extern const char kNormOverflowed[];
extern const char kCoefficientOverflowed[];

// "<entry>: <why>" and a newline on standard error (in the R package, an R
// warning after the call: hvutil/hvutil_output.h). Any thread may call it.
void report(const char* entry, const char* why);

// result[0 ... p - 1] = NaN (nothing when p <= 0).
void fill_nan(double* result, int p);

}  // namespace blocklasso
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_CHECKS_H
