// Blocks given as compressed columns (the sparse design of the path
// request): column j of a block is its entries ptr[j] .. ptr[j+1] - 1 of
// the block's row indices (local to the block, strictly increasing) and
// values. The working column z_j = (x_j - xbar_j) / sd_j is never formed
// for the fit's sums: the means, scales, G = Z'Z and c = Z'yw come from the
// stored entries, the centring folded in as one scalar per column, and a
// whole working column is made (in Work::zc) only where the certificate
// reads one.
//
// A sparse block is always fitted in Gram form (the request takes at most
// kGramMax coefficients per block), so the descent, the certificate, the
// screening and the exact step are those of a dense Gram-form block.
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

// z_j'r for every column into wk.gf (r in wk.r; 0 for a zero column):
// (sum over stored x_ij r_i - a_j sum_i r_i) / s_j.
void sparse_correlations(const Block& blk, Work& wk);

// The sparse storage of one thread: the transposed block, sized by the
// most rows and the most stored entries of any block.
struct SparseStorage {
  int* ints = nullptr;
  double* dbl = nullptr;
  int ni = 0, nd = 0;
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

}  // namespace blocklasso
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_FORM_SPARSE_H
