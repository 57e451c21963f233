// What a call knows of its blocks, worked out once per call from n_vec and
// the coefficients per block: where each block's rows start, how the path
// fits each block (Gram or residual form), the work of one sweep over all of
// them, and from that how many threads the call uses and why. The solver,
// the path entries and the ranked entries read the table instead of walking
// n_vec again; the threads' ranges are cut by it.
//
// Block k holds rows first[k] ... first[k] + rows[k] - 1 (0-based, in the
// order of the packed response) and coefficients k*q ... (k+1)*q - 1.
#ifndef BLOCKLASSO_BLOCKS_H
#define BLOCKLASSO_BLOCKS_H

#include <cstdint>

// Internal to the library: hidden from its dynamic symbol table whatever
// the build's visibility flags (what it exports is in blocklasso.h).
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blblocks {

struct Table {
  const int* rows = nullptr;  // rows of block k (the caller's n_vec)
  int count = 0;              // blocks (bigK)
  int q = 0;                  // coefficients per block
  int* first = nullptr;       // count + 1 values: first[k] block k's first row,
                              // first[count] the rows used by all blocks
  int* form = nullptr;        // count values (path calls only, else null):
                              // 1 Gram form, 0 residual form or no rows
  int rows_used = 0;          // first[count]
  int with_rows = 0;          // blocks with at least one row
  std::int64_t work = 0;      // sum over blocks of rows x q: one sweep's work
  // Path calls (decide_forms): the most rows of any block and of any
  // residual-form block, and whether either form occurs.
  int most_rows = 0, most_residual_rows = 0;
  bool any_gram = false, any_residual = false;
};

// The table of count blocks of rows[k] rows and q coefficients each, whose
// sizes have passed the checks (checks.h: no negative size, the rows fit
// an int). first: room for count + 1 ints, filled here.
void build(Table& t, const int* rows, int count, int q, int* first);

// How the path fits each block (path.h: blpath::use_gram), into form (room
// for t.count ints), with the sizes of the path's working storage.
void decide_forms(Table& t, int* form);

// The threads a fit that shares the table's blocks uses: one per block with
// rows at most, one per kMinWorkPerThread of work at most, the policy's
// count at most (threads.h); 1 without coefficients.
int block_threads(const Table& t);

// Cuts the blocks into `ranges` contiguous ranges of about equal rows
// (threads.h: cut_ranges): range r is blocks bound[r] ... bound[r+1]-1; one
// range is every block.
void cut(const Table& t, int ranges, int* bound);

// Why a fit runs on `used` threads when it shares `pieces` independent
// pieces (blocks with rows, or lambda values) of `work` rows x coefficients
// in all: the policy's own reason when it gives that count, else
// piece_reason when the pieces are what limit it, else
// BLOCKLASSO_THREADS_SMALL_WORK. Reads the policy (and so the environment).
int thread_reason(int used, int pieces, int piece_reason);

}  // namespace blblocks
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_BLOCKS_H
