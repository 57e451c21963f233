/* blocklasso over MPI: the fits of blocklasso.h with the blocks spread over
 * the processes of an MPI communicator, each process holding a contiguous
 * run of them (process 0 the first blocks, process 1 the next, ...). A
 * library of its own, libblocklasso_mpi, built where MPI is found; it links
 * libblocklasso, which has no part of MPI in it.
 *
 * Every process of the communicator calls the same entry at the same time
 * (SPMD), with its own blocks packed as X_main_block_packed takes them
 * (n_vec, bigK, p, n: its own), the index of its first block among all
 * blocks (first_ptr, 0 on process 0) and the communicator as a Fortran
 * handle (comm_ptr: MPI_Comm_c2f of it; from R, Rmpi::mpi.comm.c2f(comm)).
 * Each process gets the results of the one-process fit of all blocks for
 * its own blocks, bit for bit, for any number of processes and of threads
 * per process:
 *   - classic rule: the joint stopping rule over all blocks of all
 *     processes. Per sweep each process contributes one double, its own
 *     in-order sum of squared changes (an allgather); only when those
 *     cannot decide (the sum within about 1e-6 of the tolerance) is the
 *     exact sum passed process to process and broadcast.
 *   - certified rule: blocks are independent; each process fits its own at
 *     the common lambda values.
 * All arguments by address (R's .C); MPI must be initialised (MPI_Init,
 * or library(Rmpi)), and only the calling thread calls MPI.
 *
 * Refusals. A broken size, a non-finite value, an overflow, the blocks not
 * ascending and contiguous across processes (checked once, from an
 * allgather of first and bigK), a value that must be the same on every
 * process and differs from process 0's (lambda for X_main_block_mpi; every
 * option, L, lambda_prev and every lambda value for the path; compared bit
 * for bit): on any process, every process writes one line
 * "<entry>: rank r: <reason>" to standard error and NaN to its outputs.
 * Every process takes part in the same collective calls whatever its own
 * outcome, so a refusal never leaves a process waiting.
 *
 *   X_main_block_mpi     X_main_block_packed's nine arguments, then
 *                        first_ptr, comm_ptr
 *   X_path_lambda_max_mpi X_path_lambda_max's ten, then first_ptr,
 *                        comm_ptr: the largest lambda_max over all
 *                        processes (NaN on all when any is NaN)
 *   X_path_block_mpi     X_path_block's twenty, then first_ptr, comm_ptr;
 *                        lambda, L and the options must be the same on
 *                        every process (checked)
 *   blocklasso_path_mpi  the path request (blocklasso.h) for this process's
 *                        blocks, then first_ptr, comm_ptr: X_path_block_mpi
 *                        with every option of the request, and its form
 *                        and threads outputs (this process's own)
 *   blocklasso_mpi_agree status_ptr: in, this process's status (0 = sound);
 *                        out, the largest over all processes. rank_ptr:
 *                        out, the first process with a non-zero status (-1:
 *                        none). For the caller's own checks before a fit.
 *   blocklasso_mpi_traffic out: double[6], since the last reset on this
 *                        process: stopping decisions, of which by the exact
 *                        fold passed process to process, agreements, bytes
 *                        this process sent to the others, messages it sent,
 *                        seconds spent in MPI calls (waiting for the other
 *                        processes, mostly)
 *   blocklasso_mpi_traffic_reset  no arguments
 */
#ifndef BLOCKLASSO_MPI_H
#define BLOCKLASSO_MPI_H

#if defined(BLOCKLASSO_MPI_BUILDING) && defined(__GNUC__)
#define BLOCKLASSO_MPI_API __attribute__((visibility("default")))
#else
#define BLOCKLASSO_MPI_API
#endif

#include "blocklasso.h"

#ifdef __cplusplus
extern "C" {
#endif

BLOCKLASSO_MPI_API void X_main_block_mpi(const double* y, const double* X_vec, const int* n_vec,
                                         const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                         const double* lambda_ptr, const double* pen_wei,
                                         double* result, const int* first_ptr,
                                         const int* comm_ptr);

BLOCKLASSO_MPI_API void X_path_lambda_max_mpi(const double* y, const double* X_vec,
                                              const int* n_vec, const int* n_ptr,
                                              const int* p_ptr, const int* bigK_ptr,
                                              const double* pen_wei, const int* intercept_ptr,
                                              const int* standardize_ptr, double* result,
                                              const int* first_ptr, const int* comm_ptr);

BLOCKLASSO_MPI_API void X_path_block_mpi(const double* y, const double* X_vec, const int* n_vec,
                                         const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                         const double* pen_wei, const int* L_ptr,
                                         const double* lambda, const int* intercept_ptr,
                                         const int* standardize_ptr, const int* rule_ptr,
                                         const double* thresh_ptr, const int* maxit_ptr,
                                         double* state, const double* lambda_prev_ptr,
                                         double* beta, double* a0, double* gap, int* sweeps,
                                         const int* first_ptr, const int* comm_ptr);

BLOCKLASSO_MPI_API void blocklasso_path_mpi(const blocklasso_path_request* req,
                                            const int* first_ptr, const int* comm_ptr);

BLOCKLASSO_MPI_API void blocklasso_mpi_agree(int* status_ptr, int* rank_ptr, const int* comm_ptr);

BLOCKLASSO_MPI_API void blocklasso_mpi_traffic(double* out);

BLOCKLASSO_MPI_API void blocklasso_mpi_traffic_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKLASSO_MPI_H */
