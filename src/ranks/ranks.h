/* blocklasso over several processes ("ranks"): the fit of blocks that are
 * spread over processes, each process holding a contiguous run of them,
 * with the results of the one-process fit for its blocks, bit for bit.
 *
 * The library itself knows nothing of how processes talk: the caller hands
 * over a blocklasso_ranks, five functions that exchange a few values with
 * the other processes (the MPI glue, libblocklasso_mpi, is one such
 * caller). Every process calls the same entry at the same time, and the
 * entry calls the functions at the same points of the fit on every process
 * (whatever the process's own data hold), so that each exchange finds every
 * process at it.
 *
 *   agree(ctx, why)   why: this process's reason to refuse the call (a
 *                     message), or NULL. Returns, on every process, the
 *                     reason of the first process (in rank order) that has
 *                     one, marked with its rank, or NULL when none has one.
 *                     The text stays valid until the next call.
 *   gather(ctx, own, all)
 *                     all[0 ... ranks-1] = every process's own value, in
 *                     rank order.
 *   fold_before(ctx)  the running total handed on by the process before
 *                     this one (0.0 on the first).
 *   fold_total(ctx, total)
 *                     hands this process's total on to the next process,
 *                     and returns the last process's total on every
 *                     process.
 *   share(ctx, data, bytes)
 *                     data[0 ... bytes-1] = process 0's bytes, on every
 *                     process (the same bytes count on all).
 *
 * The classic joint rule over all blocks of all processes: after each sweep
 * every process forms the in-order sum of its own squared changes; the
 * gathered sums decide where their bounds do (joint_stop.h), otherwise the
 * sum is continued process to process over the coefficients in index
 * order, which is the sum of the one-process fit, bit for bit. One value
 * per process per sweep, and a chain of ranks hops only when the sum lies
 * within about 1e-6 of the tolerance.
 *
 * The entries take the arguments of X_main_block_packed and of the path
 * request (blocklasso.h) for this process's blocks (n_vec, bigK, p, n and
 * the arrays: its own), plus the name to use in messages and the exchange.
 * What must be the same on every process is compared with process 0's, bit
 * for bit: lambda for X_main_block_ranked; every option, L, lambda_prev and
 * every lambda value for blocklasso_path_ranked; and the coefficients per
 * block for both. Every refusal (a broken size, a value that differs from
 * process 0's, a non-finite value, an overflow) on any process is answered
 * on every process: one line "<entry>: rank r: <reason>" and NaN in every
 * output, as the one-process entry answers it. */
#ifndef BLOCKLASSO_RANKS_H
#define BLOCKLASSO_RANKS_H

#include "blocklasso.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct blocklasso_ranks {
  void* ctx;
  int rank;  /* this process, 0 ... ranks - 1 */
  int ranks; /* at least 1 */
  const char* (*agree)(void* ctx, const char* why);
  void (*gather)(void* ctx, double own, double* all);
  double (*fold_before)(void* ctx);
  double (*fold_total)(void* ctx, double total);
  void (*share)(void* ctx, void* data, int bytes);
} blocklasso_ranks;

/* X_main_block_packed over this process's blocks, the joint rule over all
 * processes. */
BLOCKLASSO_API void X_main_block_ranked(const char* entry, const double* y, const double* X_vec,
                                        const int* n_vec, const int* n_ptr, const int* p_ptr,
                                        const int* bigK_ptr, const double* lambda_ptr,
                                        const double* pen_wei, double* result,
                                        const blocklasso_ranks* ranks);

/* blocklasso_path over this process's blocks: the certified rule fits them
 * on their own, the classic rule fits each lambda by X_main_block_ranked's
 * joint rule. form and threads (when asked for) are this process's own. */
BLOCKLASSO_API void blocklasso_path_ranked(const char* entry, const blocklasso_path_request* req,
                                           const blocklasso_ranks* ranks);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKLASSO_RANKS_H */
