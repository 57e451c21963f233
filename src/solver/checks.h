// The host entries' checks of what the caller hands over, in one place, and
// the two ways a refused or failed call answers: one line on standard error
// and a result of NaN. Each check is a pure function that returns the first
// broken obligation or non-finite value it finds, as the message the entry
// reports, or null. The rules themselves are listed in blocklasso.h.
#ifndef BLOCKLASSO_CHECKS_H
#define BLOCKLASSO_CHECKS_H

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
