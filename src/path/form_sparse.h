// Blocks given as compressed columns (the sparse design of the path
// request): column j of a block is its entries ptr[j] .. ptr[j+1] - 1 of
// the block's row indices (local to the block, strictly increasing) and
// values. The working column z_j = (x_j - xbar_j) / sd_j is never formed
// for the fit's sums: the means, scales, G = Z'Z and c = Z'yw come from the
// stored entries, the centring folded in as one scalar per column, and a
// whole working column is made (in Work::zc) only where the certificate
// reads one.
//
// A sparse block is fitted in Gram form when a sweep over its stored
// entries would cost about as much as one over G (sparse_gram), else in
// residual form over its stored entries: a move of b_j changes the rows
// column j stores, and the centring's change of every row is carried as
// one scalar (Work::shift). Either way the certificate and the screening
// are those of a dense block of the same form; so is the exact step in
// Gram form, while in residual form it solves on the sign pattern by
// conjugate gradients over the stored entries (sparse_pattern_solve).
#ifndef BLOCKLASSO_PATH_FORM_SPARSE_H
#define BLOCKLASSO_PATH_FORM_SPARSE_H

#include <cstdint>

#include "blocklasso.h"
#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

inline bool is_sparse(const Block& blk) { return blk.sp_ptr != nullptr; }

// Whether a sparse block of q columns and `entries` stored entries is
// fitted in Gram form: a Gram-form move costs q, a residual-form one about
// 2 entries / q (its correlation and its update over the column's rows), so
// the Gram form pays when q^2 <= 2 entries; and it takes q <= kGramMax.
// A function of the block's own data alone: the same on every thread and
// rank count.
inline bool sparse_gram(int q, std::int64_t entries) {
  return q <= kGramMax && static_cast<std::int64_t>(q) * q <= 2 * entries;
}
inline bool sparse_gram(const Block& blk) { return sparse_gram(blk.q, blk.sp_ptr[blk.q]); }

// sum over the entries p0 .. p1 - 1 of x[v] r[row[v]] in four running
// sums, entry p0 + 4 k + s into sum s (s < 4), then (s0 + s1) + (s2 + s3):
// a fixed order, so the same bits on every build, thread and rank count,
// and four independent chains of additions where one would wait on each
// add in turn. The residual form's sums over a column's entries (its
// sweeps, correlations, cross products and exact step).
inline double sparse_dot(const double* __restrict__ x, const int* __restrict__ row,
                         const double* __restrict__ r, int p0, int p1) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int v = p0;
  for (; v + 4 <= p1; v += 4) {
    s0 += x[v] * r[row[v]];
    s1 += x[v + 1] * r[row[v + 1]];
    s2 += x[v + 2] * r[row[v + 2]];
    s3 += x[v + 3] * r[row[v + 3]];
  }
  if (v < p1) s0 += x[v] * r[row[v]];
  if (v + 1 < p1) s1 += x[v + 1] * r[row[v + 1]];
  if (v + 2 < p1) s2 += x[v + 2] * r[row[v + 2]];
  return (s0 + s1) + (s2 + s3);
}

// r[row[v]] -= e x[v] for the entries p0 .. p1 - 1, four at a time: a
// column's rows are distinct, so each row takes one product and the bits
// are those of the plain loop in any order; the four loads and stores of a
// group go out together instead of each waiting for the last store.
inline void sparse_axpy(const double* __restrict__ x, const int* __restrict__ row, double e,
                        double* __restrict__ r, int p0, int p1) {
  int v = p0;
  for (; v + 4 <= p1; v += 4) {
    const int i0 = row[v], i1 = row[v + 1], i2 = row[v + 2], i3 = row[v + 3];
    const double r0 = r[i0] - e * x[v], r1 = r[i1] - e * x[v + 1];
    const double r2 = r[i2] - e * x[v + 2], r3 = r[i3] - e * x[v + 3];
    r[i0] = r0;
    r[i1] = r1;
    r[i2] = r2;
    r[i3] = r3;
  }
  for (; v < p1; ++v) r[row[v]] -= e * x[v];
}

// Stored entries per column, the unit of a sparse residual-form block's
// work (forms.h).
inline double entries_per_column(const Block& blk) {
  return blk.q > 0 ? static_cast<double>(blk.sp_ptr[blk.q]) / blk.q : 0.0;
}

// xbar_j and sd_j of every column from its stored entries (sd_j = 0 for a
// column that becomes zero), as column_scales does for a dense block.
void sparse_column_scales(const Block& blk, Work& wk);

// Working column j into dst (n values): the centred zero everywhere, then
// the stored entries.
void sparse_working_column(const Block& blk, const Work& wk, int j, double* dst);

// nrm, c and, with gram, G (both triangles) from the stored entries; G
// through the rows of the block (its transpose in Work::sp_rows ...), each
// entry summed over the rows both columns store, in ascending order.
void sparse_moments(const Block& blk, Work& wk, const Prepared& pp, bool gram);

// z_j'r for every column into wk.gf (r in wk.r, sr its sum over the rows
// in ascending order, read only with an intercept; 0 for a zero column):
// (sum over stored x_ij r_i - a_j sr) / s_j.
void sparse_correlations(const Block& blk, Work& wk, double sr);

// The residual form over the stored entries:
//   sparse_residual   r = yw - Z b into wk.r (the shift folded in, so that
//                     wk.shift = 0) and its sum into wk.rsum;
//   sparse_cross      GU column s = Z'z_{U_s} for s < pp.u;
// Each product z_t'v of a made working column v (in wk.zc) is
// (sum over stored x_it v_i - a_t sum_i v_i) / s_t.
void sparse_residual(const Block& blk, Work& wk, const Prepared& pp);
void sparse_cross(const Block& blk, Work& wk, const Prepared& pp);

// The exact step of a sparse residual-form block, without a factor: the
// minimiser of P on the sign pattern of wk.b by conjugate gradients on
// G_AA x = c_A - t_A sign(b_A), started from b_A, each product with G_AA
// one pass over the active columns' entries (Z_A p, then Z_A' of that).
//   sparse_pattern_solve      A (nonzero b_j and U, ascending) into wk.act,
//                             x into wk.xa, P(b) into *Pb, and r = yw - Z b
//                             afresh into wk.r (shift 0); returns |A|, or 0
//                             when there is no step (A empty, too large for
//                             the scratch in wk.GA, x not finite). It stops
//                             when an iteration lowers P by at most a tenth
//                             of tol (the sweeps' tolerance) or after 200.
//   sparse_pattern_objective  P at v (m values on wk.act), from that r.
// Both add their work to pp.step_work.
int sparse_pattern_solve(const Block& blk, Work& wk, Prepared& pp, double tol, double* Pb);
double sparse_pattern_objective(const Block& blk, Work& wk, Prepared& pp, int m,
                                const double* v);

// Extrapolation of the sweeps of a sparse residual-form block (Anderson):
// on a fixed support a sweep is an affine map of b, whose iterates approach
// its fixed point along a few slowly shrinking directions. After each
// sweep sparse_extrapolate keeps b (wk.sp_hist; a change of support starts
// the history over); with kExtrapolate + 1 of them, x_0 .. x_K, it takes
// the affine combination sum_i c_i x_i (i >= 1, sum c_i = 1) whose
// differences U = [x_1 - x_0, ..., x_K - x_{K-1}] give the least ||U c||,
// and keeps it in place of b where it lowers P (its residual made from
// wk.r over the changed columns' entries). A function of the block's own
// sweeps at this lambda alone: the same on every thread and rank count
// and for a path cut into calls (the history starts at each lambda and
// after every exact step: wk.sp_kept = 0). Least squares with alpha = 1
// only; its work goes to pp.sweep_work.
constexpr int kExtrapolate = 5;
void sparse_extrapolate(const Block& blk, Work& wk, Prepared& pp);

// The sparse storage of one thread: the transposed block, sized by the
// most rows and the most stored entries of any block, the q reciprocal
// scales and squared norms (Work::isd, inrm; wk.q set already), the
// extrapolation's history and trial residual (Work::sp_hist, sp_trial) and
// the path's last two solutions (Work::sp_prev, sp_start).
struct SparseStorage {
  int* ints = nullptr;
  double* dbl = nullptr;
  double* extra = nullptr;
  int ni = 0, nd = 0, ne = 0;
};
SparseStorage take_sparse(Work& wk, int most_rows, int most_entries);
void give_back(SparseStorage& ss);

}  // namespace blpath

namespace blocklasso {

// The request's sparse arrays: col_ptr holds bigK blocks of q + 1 pointers,
// block k's entries start where the entries of blocks 0 .. k-1 end. The
// first broken part of that structure (pointers, row indices, values), or
// null; reads only what the pointers promise.
const char* broken_sparse_design(const blocklasso_path_request& req);

// Where block k's entries start (first[k], k = 0 .. bigK; first[bigK] all
// of them), from a checked request.
void sparse_starts(const blocklasso_path_request& req, std::int64_t* first);

// The request's sums (blocklasso.h): block k's area of sums_area(q) values
// at k sums_area(q), its mark first, then the scales (2 q + kScalesExtra:
// xbar, sd, the response's mean and ||yw||^2, as Block::scales) and the
// moments (3 q: S_j, ||z_j||^2, z_j'yw). broken_sums: the first fault of a
// marked area (a mark that is not the block's count of entries, or on a
// block that keeps none; a value not finite; a negative scale or norm),
// or null; one pass over the marked areas, from a request whose sparse
// structure is checked.
inline std::int64_t sums_area(int q) { return 5 * static_cast<std::int64_t>(q) + 3; }
const char* broken_sums(const blocklasso_path_request& req);

}  // namespace blocklasso
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_FORM_SPARSE_H
