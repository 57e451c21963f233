// The host entries' argument checks and their report and NaN-fill helpers
// (see checks.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 (the finiteness passes vectorised)

#include "solver/checks.h"

#include "hvutil/hvutil_output.h"
#include "path/form_sparse.h"
#include "threads/threads.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace blocklasso {

const char kNormOverflowed[] = "the fit overflowed: a column's sum of squares is not finite";
const char kCoefficientOverflowed[] = "the fit overflowed: a coefficient is not finite";

const char* broken_obligation(int n, int p, int bigK, const int* n_vec) {
  if (bigK < 1) return "the number of blocks bigK must be at least 1";
  if (n < 0) return "the number of rows n must not be negative";
  if (p < 0) return "the number of coefficients p must not be negative";
  if (p % bigK != 0) return "the number of coefficients p must be a multiple of bigK";
  std::int64_t rows = 0;
  for (int k = 0; k < bigK; ++k) {
    if (n_vec[k] < 0) return "a block size n_vec[k] is negative";
    rows += n_vec[k];
  }
  if (rows > n) return "the block sizes n_vec add up to more than n";
  return nullptr;
}

const char* non_finite_scalars(const double* y, int rows_used, double lambda, const double* pen_wei,
                               int p) {
  if (!std::isfinite(lambda)) return "lambda is not finite";
  for (int j = 0; j < p; ++j)
    if (!std::isfinite(pen_wei[j])) return "a penalty weight is not finite";
  for (int i = 0; i < rows_used; ++i)
    if (!std::isfinite(y[i])) return "a response value is not finite";
  return nullptr;
}

const char* non_finite_entry(const double* x, int rows) {
  for (int i = 0; i < rows; ++i)
    if (!std::isfinite(x[i])) return "a design entry inside a diagonal block is not finite";
  return nullptr;
}

const char* broken_flags(int intercept, int standardize) {
  if (intercept != 0 && intercept != 1) return "intercept must be 0 or 1";
  if (standardize != 0 && standardize != 1) return "standardize must be 0 or 1";
  return nullptr;
}

namespace {

// Whether all of v[0 .. count-1] are finite: a value is not finite exactly
// when its exponent bits are all set, that is when adding 1 to its exponent
// field carries into the sign bit. Tested on the bits (and, add, or: SSE2's
// integer lanes), a run at a time, so that the test of a run is one
// branch-free pass the compiler vectorises (the design's check is a pass
// over all its entries).
bool all_finite(const double* v, std::int64_t count) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
  constexpr std::uint64_t kExponentOne = 0x0010000000000000ULL;
  constexpr std::uint64_t kSign = 0x8000000000000000ULL;
  constexpr std::int64_t kRun = 2048;
  for (std::int64_t i0 = 0; i0 < count; i0 += kRun) {
    const std::int64_t m = count - i0 < kRun ? count - i0 : kRun;
    std::uint64_t bad = 0;
    for (std::int64_t i = 0; i < m; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, v + i0 + i, sizeof bits);
      bad |= (bits & kExponent) + kExponentOne;
    }
    if (bad & kSign) return false;
  }
  return true;
}

// Whether every value of the spans is finite: span k is at[k][0 ... len-1],
// len = n_vec[k] * q (one span of `total` values when n_vec is null), the
// values taken as one sequence and cut into runs of about equal count, one
// per thread the count allows (threads.h: threads_for_work). A check, not a
// sum: the answer is the same however the values are cut.
struct FiniteSpans {
  const double* const* at;
  const int* n_vec;
  int count;
  std::int64_t q, total;
  int ranges;
  bool ok[blthreads::kMaxThreads];

  std::int64_t len(int k) const { return n_vec ? n_vec[k] * q : total; }
};

void finite_run(void* ctx, int r) {
  FiniteSpans& s = *static_cast<FiniteSpans*>(ctx);
  const std::int64_t lo = s.total / s.ranges * r + s.total % s.ranges * r / s.ranges;
  const std::int64_t hi =
      s.total / s.ranges * (r + 1) + s.total % s.ranges * (r + 1) / s.ranges;
  bool ok = true;
  std::int64_t off = 0;
  for (int k = 0; k < s.count && off < hi && ok; ++k) {
    const std::int64_t n = s.len(k);
    if (off + n > lo && n > 0) {
      const std::int64_t a = lo > off ? lo - off : 0;
      const std::int64_t b = hi - off < n ? hi - off : n;
      ok = all_finite(s.at[k] + a, b - a);
    }
    off += n;
  }
  s.ok[r] = ok;
}

bool all_finite_shared(const double* const* at, const int* n_vec, int count, std::int64_t q,
                       std::int64_t total) {
  FiniteSpans s;
  s.at = at;
  s.n_vec = n_vec;
  s.count = count;
  s.q = q;
  s.total = total;
  if (total <= 0) return true;
  s.ranges = blthreads::threads_for_work(total, blthreads::kMaxThreads);
  if (s.ranges <= 1) {
    s.ranges = 1;
    finite_run(&s, 0);
    return s.ok[0];
  }
  blthreads::run_ranges(s.ranges, finite_run, &s);
  for (int r = 0; r < s.ranges; ++r)
    if (!s.ok[r]) return false;
  return true;
}

}  // namespace

const char* broken_values(const double* y, const double* X, const int* n_vec, int p, int bigK,
                          const double* w, bool design_checked) {
  for (int j = 0; j < p; ++j)
    if (!std::isfinite(w[j])) return "a penalty weight is not finite";
  for (int j = 0; j < p; ++j)
    if (w[j] < 0) return "a penalty weight is negative";
  std::int64_t rows = 0;
  for (int k = 0; k < bigK; ++k) rows += n_vec[k];
  if (!all_finite(y, rows)) return "a response value is not finite";
  const std::int64_t entries = rows * (p / bigK);
  if (!design_checked && !all_finite_shared(&X, nullptr, 1, 0, entries))
    return "a design entry inside a diagonal block is not finite";
  return nullptr;
}

const char* broken_options(const blocklasso_path_options& opt) {
  if (opt.rule != BLOCKLASSO_RULE_CLASSIC && opt.rule != BLOCKLASSO_RULE_CERTIFIED)
    return "rule must be 0 (classic) or 1 (certified)";
  if (const char* why = broken_flags(opt.intercept, opt.standardize)) return why;
  if (opt.rule == BLOCKLASSO_RULE_CERTIFIED) {
    // (An infinite target would certify every fit at once, with no sweep.)
    if (!(opt.thresh > 0) || !std::isfinite(opt.thresh))
      return "thresh must be a finite number greater than 0";
    if (opt.maxit < 1) return "maxit must be at least 1";
  }
  if (!(opt.alpha > 0.0 && opt.alpha <= 1.0)) return "alpha must be in (0, 1]";
  if (opt.alpha != 1.0 && opt.rule == BLOCKLASSO_RULE_CLASSIC)
    return "alpha must be 1 (the lasso) under the classic rule";
  if (opt.family != BLOCKLASSO_FAMILY_GAUSSIAN && opt.family != BLOCKLASSO_FAMILY_BINOMIAL &&
      opt.family != BLOCKLASSO_FAMILY_POISSON)
    return "family must be BLOCKLASSO_FAMILY_GAUSSIAN (0), BLOCKLASSO_FAMILY_BINOMIAL (1) or "
           "BLOCKLASSO_FAMILY_POISSON (2)";
  if (opt.design != BLOCKLASSO_DESIGN_PACKED && opt.design != BLOCKLASSO_DESIGN_SPARSE)
    return "design must be BLOCKLASSO_DESIGN_PACKED (0) or BLOCKLASSO_DESIGN_SPARSE (1)";
  if (opt.design == BLOCKLASSO_DESIGN_SPARSE && opt.rule != BLOCKLASSO_RULE_CERTIFIED)
    return "the sparse design is fitted under the certified rule only";
  if (!(opt.lambda_min_ratio >= 0.0 && opt.lambda_min_ratio <= 1.0))
    return "lambda_min_ratio must be 0 (lambda given) or in (0, 1]";
  if (opt.family != BLOCKLASSO_FAMILY_GAUSSIAN) {
    // The classic rule is X_main_block's least squares; the sparse form is
    // least squares' Gram matrix from the stored entries.
    if (opt.rule != BLOCKLASSO_RULE_CERTIFIED)
      return "the binomial and Poisson families are fitted under the certified rule only";
    if (opt.design != BLOCKLASSO_DESIGN_PACKED)
      return "the binomial and Poisson families are fitted on the packed design only, not on a "
             "sparse one";
  }
  return nullptr;
}

const char* broken_path_sizes(const blocklasso_path_request& req) {
  if (req.bigK >= 1 && !req.n_vec) return "n_vec is NULL";
  if (const char* why = broken_obligation(req.n, req.p, req.bigK, req.n_vec)) return why;
  if (req.L < 0) return "the number of lambda values L must not be negative";
  if (req.L > 0 && !req.lambda && !(req.opt.lambda_min_ratio > 0)) return "lambda is NULL";
  return nullptr;
}

bool nothing_to_fit(const blocklasso_path_request& req) { return req.L == 0 || req.p == 0; }

namespace {

// The first array the fit would read or write that is not given.
const char* missing_array(const blocklasso_path_request& req) {
  const struct {
    const void* array;
    const char* why;
  } arrays[] = {
      {req.y, "y is NULL"},       {req.X, "X is NULL"}, {req.pen_wei, "pen_wei is NULL"},
      {req.beta, "beta is NULL"}, {req.a0, "a0 is NULL"}, {req.gap, "gap is NULL"},
      {req.sweeps, "sweeps is NULL"},
  };
  const bool sparse = req.opt.design == BLOCKLASSO_DESIGN_SPARSE;
  // X is not read where the blocks come one by one, or sparse.
  const bool no_X = sparse || req.X_blocks;
  for (const auto& a : arrays)
    if (!a.array && !(no_X && a.array == req.X)) return a.why;
  if (sparse && !req.col_ptr) return "col_ptr is NULL";
  if (sparse && !req.row_idx) return "row_idx is NULL";
  if (sparse && !req.values) return "values is NULL";
  if (req.opt.rule == BLOCKLASSO_RULE_CERTIFIED && !req.state) return "state is NULL";
  return nullptr;
}

const char* broken_lambda(const double* lambda, int L) {
  for (int l = 0; l < L; ++l)
    if (!std::isfinite(lambda[l]) || lambda[l] < 0)
      return "a lambda value is negative or not finite";
  for (int l = 1; l < L; ++l)
    if (lambda[l] > lambda[l - 1]) return "the lambda values must not increase";
  return nullptr;
}

// A binomial or Poisson block whose state is NaN throughout stopped at the
// end of its path in an earlier call; any other non-finite value is refused.
const char* broken_warm_start(const blocklasso_path_request& req) {
  if (req.opt.rule != BLOCKLASSO_RULE_CERTIFIED) return nullptr;
  if (!std::isfinite(req.lambda_prev)) return "lambda_prev is not finite";
  if (!(req.lambda_prev > 0)) return nullptr;
  const bool glm = req.opt.family != BLOCKLASSO_FAMILY_GAUSSIAN;
  const int q = req.p / req.bigK;
  for (int k = 0; k < req.bigK; ++k) {
    const double* s = req.state + static_cast<std::int64_t>(k) * q;
    int nan = 0;
    for (int j = 0; j < q; ++j) nan += std::isnan(s[j]) ? 1 : 0;
    if (glm && nan == q) continue;
    for (int j = 0; j < q; ++j)
      if (!std::isfinite(s[j])) return "a warm-start value in state is not finite";
  }
  return nullptr;
}

// The observation weights, the offset and the response's support.
const char* broken_glm_values(const blocklasso_path_request& req) {
  std::int64_t rows = 0;
  for (int k = 0; k < req.bigK; ++k) rows += req.n_vec[k];
  const int family = req.opt.family;
  if (req.obs_w) {
    if (family == BLOCKLASSO_FAMILY_GAUSSIAN)
      return "observation weights (obs_w) are taken by the binomial and Poisson families only; "
             "for least squares scale the rows by their square roots";
    for (std::int64_t i = 0; i < rows; ++i)
      if (!std::isfinite(req.obs_w[i])) return "an observation weight is not finite";
    for (std::int64_t i = 0; i < rows; ++i)
      if (req.obs_w[i] < 0) return "an observation weight is negative";
  }
  if (req.offset)
    for (std::int64_t i = 0; i < rows; ++i)
      if (!std::isfinite(req.offset[i])) return "an offset value is not finite";
  if (family == BLOCKLASSO_FAMILY_BINOMIAL) {
    for (std::int64_t i = 0; i < rows; ++i)
      if (!(req.y[i] >= 0.0 && req.y[i] <= 1.0))
        return "a response value is outside [0, 1] (binomial)";
  } else if (family == BLOCKLASSO_FAMILY_POISSON) {
    for (std::int64_t i = 0; i < rows; ++i)
      if (!(req.y[i] >= 0.0)) return "a response value is negative (Poisson)";
  }
  return nullptr;
}

// The blocks given one by one: each block with rows and coefficients has
// its matrix, and every entry of it is finite (unless the caller has found
// them so: X_checked).
// With X_rows, only the rows it names, each inside its block's matrix.
const char* broken_blocks(const blocklasso_path_request& req) {
  const std::int64_t q = req.p / req.bigK;
  if (q == 0) return nullptr;
  if (req.X_rows && !req.X_ld) return "X_ld is NULL (X_rows given)";
  if (!req.X_rows) {
    std::int64_t entries = 0;
    for (int k = 0; k < req.bigK; ++k) {
      if (req.n_vec[k] > 0 && !req.X_blocks[k]) return "X_blocks[k] is NULL for a block with rows";
      entries += req.n_vec[k] * q;
    }
    if (!req.X_checked && !all_finite_shared(req.X_blocks, req.n_vec, req.bigK, q, entries))
      return "a design entry inside a diagonal block is not finite";
    return nullptr;
  }
  std::int64_t row0 = 0;
  for (int k = 0; k < req.bigK; ++k) {
    const int nk = req.n_vec[k];
    const std::int64_t first = row0;
    row0 += nk;
    if (nk == 0) continue;
    const double* x = req.X_blocks[k];
    if (!x) return "X_blocks[k] is NULL for a block with rows";
    const std::int64_t ld = req.X_ld[k];
    const int* rows = req.X_rows + first;
    for (int i = 0; i < nk; ++i)
      if (rows[i] < 0 || rows[i] >= ld) return "a row of X_rows is outside its block's matrix";
    if (req.X_checked) continue;
    for (std::int64_t j = 0; j < q; ++j)
      for (int i = 0; i < nk; ++i)
        if (!std::isfinite(x[j * ld + rows[i]]))
          return "a design entry inside a diagonal block is not finite";
  }
  return nullptr;
}

}  // namespace

const char* broken_path_request(const blocklasso_path_request& req) {
  if (const char* why = broken_path_sizes(req)) return why;
  if (const char* why = broken_options(req.opt)) return why;
  if (req.X_rows && !req.X_blocks) return "X_rows selects rows of X_blocks, which is NULL";
  if (req.X_blocks && req.opt.design == BLOCKLASSO_DESIGN_SPARSE)
    return "X_blocks gives dense blocks: the sparse design takes col_ptr, row_idx and values";
  if (req.L > 0 && !req.lambda_out && req.opt.lambda_min_ratio > 0)
    return "lambda_out is NULL (lambda_min_ratio > 0)";
  if (nothing_to_fit(req)) return nullptr;
  if (const char* why = missing_array(req)) return why;
  if (!(req.opt.lambda_min_ratio > 0))
    if (const char* why = broken_lambda(req.lambda, req.L)) return why;
  if (req.opt.design == BLOCKLASSO_DESIGN_SPARSE || req.X_blocks) {
    // A design not in X (the sparse structure, or each block's own matrix;
    // the two never come together, refused above): the weights and the
    // response as for a packed design (an empty design stands in for X),
    // then the design itself.
    for (int j = 0; j < req.p; ++j)
      if (!std::isfinite(req.pen_wei[j])) return "a penalty weight is not finite";
    for (int j = 0; j < req.p; ++j)
      if (req.pen_wei[j] < 0) return "a penalty weight is negative";
    if (const char* why = broken_values(req.y, req.X, req.n_vec, 0, req.bigK, req.pen_wei))
      return why;
    if (const char* why = req.X_blocks ? broken_blocks(req) : broken_sparse_design(req))
      return why;
    if (const char* why = broken_sums(req)) return why;
  } else if (const char* why =
                 broken_values(req.y, req.X, req.n_vec, req.p, req.bigK, req.pen_wei,
                               req.X_checked != 0)) {
    return why;
  }
  if (const char* why = broken_glm_values(req)) return why;
  return broken_warm_start(req);
}

// Through the library's one way out for text: standard error in the CMake
// library, R's console or R warnings in the R package (hvutil_output.h).
void report(const char* entry, const char* why) { hvutil_output::error_line(entry, why); }

void fill_nan(double* result, int p) {
  for (int j = 0; j < p; ++j) result[j] = NAN;
}

}  // namespace blocklasso
