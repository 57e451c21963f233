// What the ranked entries agree on with the other processes before they fit
// (ranks.h), each step called by every process at the same point. Each
// returns the agreed reason to refuse, the same text on every process, or
// null.
#ifndef BLOCKLASSO_RANKS_AGREE_H
#define BLOCKLASSO_RANKS_AGREE_H

#include "ranks/ranks.h"

// Internal to the library: hidden from its dynamic symbol table whatever
// the build's visibility flags (what it exports is in blocklasso.h).
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blranks {

// This process's reason to refuse (why, or null) and, where none has one,
// the coefficients per block (p / bigK) the same on every process.
const char* agree_blocks(const blocklasso_ranks* ranks, const char* why, int p, int bigK);

// lambda the same bits as process 0's.
const char* agree_lambda(const blocklasso_ranks* ranks, double lambda);

// Every option of the request, L and lambda_prev the same bits as process
// 0's; when they are, every lambda value too.
const char* agree_request(const blocklasso_ranks* ranks, const blocklasso_path_request& req);

}  // namespace blranks
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_RANKS_AGREE_H
