/*
 *  blocklasso: the working storage of the path's block fits
 *
 *  SYNOPSIS
 *
 *    #include "path/path.h"
 *    void work_sizes(std::int64_t n_max, std::int64_t n_resid, int q, bool transform,
 *                    bool any_gram, bool any_resid, int* umax, std::int64_t* doubles,
 *                    std::int64_t* ints);
 *    void carve(Work& wk, double* dbl, int* ints, std::int64_t n_max, std::int64_t n_resid,
 *               int q, bool transform, bool any_gram, bool any_resid, int umax);
 *
 *  DESCRIPTION
 *
 *    work_sizes says how many doubles and ints the arrays of Work take for
 *    blocks of at most n_max rows (residual-form blocks: at most n_resid)
 *    and q columns, and the most columns the dual correction takes, umax =
 *    min(q, n_max, 2^24 / q) (at least 1; 0 without rows or columns: U_max
 *    x U_max factors stay within 2^24 q doubles). carve points the arrays of
 *    wk into one vector of each type, in the same order.
 *
 *    Both walk one table (the two lists below): each array's field, whether
 *    it is taken (an array that is not taken is null) and its length, so
 *    that what work_sizes counts is what carve hands out, term by term.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
#include "path/opt_level.h"  // second: -O3 for every function below

#include <cstdint>

#include "path/path.h"

namespace blpath {
namespace {

struct Shape {
  std::int64_t n_max, n_resid, q, umax;
  bool transform, any_gram, any_resid;
};

inline std::int64_t gram_ld(int q) { return (q + 1 + 7) / 8 * 8; }

// The active-set factor: q x q for Gram-form blocks, umax x umax for the
// others.
inline std::int64_t h_size(const Shape& s) {
  const std::int64_t g = s.any_gram ? s.q * s.q : 0;
  const std::int64_t r = s.any_resid ? s.umax * s.umax : 0;
  return g > r ? g : r;
}

// take(field, taken, length) for every array of doubles, in storage order.
template <class Take>
void double_arrays(const Shape& s, Take take) {
  const std::int64_t q = s.q, um = s.umax, ld = gram_ld(static_cast<int>(s.q));
  take(&Work::Z, s.transform && s.any_resid, s.n_resid * q);
  take(&Work::yw, s.transform, s.n_max);
  take(&Work::zc, s.transform && (s.any_gram || s.any_resid), s.n_max);
  take(&Work::r, true, s.n_max);
  take(&Work::G, s.any_gram, q * q);
  take(&Work::H, true, h_size(s));
  take(&Work::Gx, s.any_gram, ld * ld);
  take(&Work::rows, s.any_gram, kChunk * ld);
  take(&Work::xa, true, q);
  take(&Work::b0, true, q);
  take(&Work::ys, true, q);
  take(&Work::rhs, true, q);
  take(&Work::panel, true, 4 * q);  // kFactorPanel rows
  take(&Work::GU, s.any_resid, q * um);
  take(&Work::GA, s.any_resid, um * um);
  take(&Work::chol, true, um * um);
  take(&Work::delta, true, um);
  take(&Work::tmp, true, um);
  take(&Work::c, true, q);
  take(&Work::g, true, q);
  take(&Work::gf, true, q);
  take(&Work::nrm, true, q);
  take(&Work::xbar, true, q);
  take(&Work::sd, true, q);
  take(&Work::t, true, q);
  take(&Work::b, true, q);
  take(&Work::tiny, true, q);
}

// The same for the arrays of ints.
template <class Take>
void int_arrays(const Shape& s, Take take) {
  const std::int64_t q = s.q;
  take(&Work::inS, true, q);
  take(&Work::list, true, q);
  take(&Work::U, true, q);
  take(&Work::Uold, true, q);
  take(&Work::inU, true, q);
  take(&Work::act, true, q);
  take(&Work::keep, true, s.umax);
  take(&Work::Aold, true, q);
  take(&Work::mark, true, q);
}

Shape shape(std::int64_t n_max, std::int64_t n_resid, int q, bool transform, bool any_gram,
            bool any_resid, std::int64_t umax) {
  return Shape{n_max, n_resid, q, umax, transform, any_gram, any_resid};
}

}  // namespace

void work_sizes(std::int64_t n_max, std::int64_t n_resid, int q, bool transform, bool any_gram,
                bool any_resid, int* umax, std::int64_t* doubles, std::int64_t* ints) {
  std::int64_t um = q;
  if (n_max < um) um = n_max;
  const std::int64_t cap = q > 0 ? (std::int64_t{1} << 24) / q : 0;
  if (um > cap) um = cap < 1 ? 1 : cap;
  if (q == 0 || n_max == 0) um = 0;
  *umax = static_cast<int>(um);
  const Shape s = shape(n_max, n_resid, q, transform, any_gram, any_resid, um);
  std::int64_t d = 0, k = 0;
  double_arrays(s, [&d](double* Work::*, bool taken, std::int64_t len) { d += taken ? len : 0; });
  int_arrays(s, [&k](int* Work::*, bool taken, std::int64_t len) { k += taken ? len : 0; });
  *doubles = d;
  *ints = k;
}

void carve(Work& wk, double* dbl, int* ints, std::int64_t n_max, std::int64_t n_resid, int q,
           bool transform, bool any_gram, bool any_resid, int umax) {
  wk.q = q;
  wk.umax = umax;
  wk.ld = static_cast<int>(gram_ld(q));
  const Shape s = shape(n_max, n_resid, q, transform, any_gram, any_resid, umax);
  double* d = dbl;
  double_arrays(s, [&wk, &d](double* Work::*field, bool taken, std::int64_t len) {
    wk.*field = taken ? d : nullptr;
    if (taken) d += len;
  });
  int* k = ints;
  int_arrays(s, [&wk, &k](int* Work::*field, bool taken, std::int64_t len) {
    wk.*field = taken ? k : nullptr;
    if (taken) k += len;
  });
}

}  // namespace blpath
