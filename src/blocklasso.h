/* blocklasso: the host entries, for C and C++ callers.
 *
 * X_main_block fits a weighted lasso jointly over bigK blocks of
 * observations by cyclic coordinate descent. Block k owns the n_vec[k] rows
 * that follow those of block k-1 (block 0 starts at row 0) and the
 * p / bigK coefficients k*(p/bigK) ... (k+1)*(p/bigK) - 1, so only the
 * diagonal blocks of the design are ever read. For the coefficients of one
 * block it minimises
 *
 *     1/2 * sum_i (y_i - sum_j X_ij b_j)^2 + lambda * sum_j pen_wei_j |b_j|
 *
 * from all coefficients zero, stopping when the sum of squared changes over
 * one sweep of all coefficients is at most 1e-4, or after 50 sweeps. No
 * intercept; the data are used exactly as given (no centring or scaling).
 *
 * Every argument is passed by address, as R's .C convention hands it over:
 *
 *   y           double[n]    response
 *   X_vec       double[n*p]  design, column-major: row i, column j at X_vec[j*n + i]
 *   n_vec       int[bigK]    rows in each block
 *   n_ptr       int*         n, total rows (sum of n_vec may be less)
 *   p_ptr       int*         p, total coefficients, a multiple of bigK
 *   bigK_ptr    int*         bigK, number of blocks, at least 1
 *   lambda_ptr  double*      lambda, the common penalty level
 *   pen_wei     double[p]    per-coefficient penalty weights
 *   result      double[p]    output: fitted coefficients
 *
 * The inputs are only read. When the sizes break the rules above (bigK < 1,
 * n < 0, p < 0, p not a multiple of bigK, a negative block size, block sizes
 * adding up past n), or lambda, a weight, a response value of a block row or
 * a design entry inside a diagonal block is not finite, one line goes to
 * standard error and result is filled with NaN (when p > 0). So is it, with
 * its own line, when finite values are so large that the fit leaves the
 * range of double (a coefficient would be infinite or NaN). With p = 0
 * result is not touched. A coefficient whose column is zero over its block's
 * rows is 0.
 *
 * X_main_block_packed takes the same nine arguments and fits the same
 * problem, but X_vec holds only the diagonal blocks, one after another:
 *
 *   X_vec       double[sum_k n_vec[k] * (p/bigK)]
 *               block k's n_vec[k] x (p/bigK) columns, column-major, follow
 *               those of block k-1: with r_k = n_vec[0] + ... + n_vec[k-1]
 *               and w = p/bigK, row i of block k (0-based within the
 *               block), coefficient c of the block (0-based) is at
 *               X_vec[r_k*w + c*n_vec[k] + i]
 *
 * Memory then follows the data: 1000 blocks of 50 rows x 5 coefficients
 * take 2 MB packed, against 2 GB as a full n x p matrix. The checks, the
 * messages (named after the entry that reports them) and the results are
 * those of X_main_block, bit for bit, on the equivalent full design.
 *
 * Working storage is O(n + p + bigK) doubles and ints; a request that the
 * heap refuses ends the process through hverror (see hvutil.h). Neither
 * routine keeps state between calls; both are reentrant on distinct arrays.
 *
 * Threads. A fit large enough to gain may share its blocks among the
 * library's own worker threads; the result is the same bits for every
 * number of threads. Workers start on the first fit that uses them (never
 * at load) and park between fits. The number, as R users know it from
 * data.table:
 *   - the count given to blocklasso_set_threads, if any;
 *   - else the environment variable BLOCKLASSO_NUM_THREADS (a positive
 *     integer; other values are ignored);
 *   - else half of the CPUs in the process's affinity mask, at least 1;
 * then at most OMP_NUM_THREADS (not for a count that was set) and
 * OMP_THREAD_LIMIT where set, at most 2 when _R_CHECK_LIMIT_CORES_ is set
 * (non-empty, not "false"), at most 64, and 1 in a child forked from a
 * process that used the library, until the child sets a count. The
 * environment is read on every fit that could use threads. Small fits (less
 * than about 32768 rows x coefficients per sweep) run on the calling thread.
 *
 *   blocklasso_set_threads(n)  n >= 1: use n threads (the caps above still
 *                              apply, except OMP_NUM_THREADS); n <= 0: back
 *                              to the default policy.
 *   blocklasso_get_threads(n, reason, cpus)
 *                              writes the count the policy gives now, why
 *                              (a BLOCKLASSO_THREADS_* code below) and the
 *                              CPUs in the affinity mask. */
#ifndef BLOCKLASSO_BLOCKLASSO_H
#define BLOCKLASSO_BLOCKLASSO_H

#if defined(BLOCKLASSO_BUILDING) && defined(__GNUC__)
#define BLOCKLASSO_API __attribute__((visibility("default")))
#else
#define BLOCKLASSO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

BLOCKLASSO_API void X_main_block(const double* y, const double* X_vec, const int* n_vec,
                                 const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                 const double* lambda_ptr, const double* pen_wei,
                                 double* result);

BLOCKLASSO_API void X_main_block_packed(const double* y, const double* X_vec, const int* n_vec,
                                        const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                        const double* lambda_ptr, const double* pen_wei,
                                        double* result);

/* Reasons written by blocklasso_get_threads. */
#define BLOCKLASSO_THREADS_HALF_OF_CPUS 1     /* half of the CPUs in the affinity mask */
#define BLOCKLASSO_THREADS_ENVIRONMENT 2      /* BLOCKLASSO_NUM_THREADS */
#define BLOCKLASSO_THREADS_SET 3              /* set by blocklasso_set_threads */
#define BLOCKLASSO_THREADS_OMP_NUM_THREADS 4  /* capped by OMP_NUM_THREADS */
#define BLOCKLASSO_THREADS_OMP_LIMIT 5        /* capped by OMP_THREAD_LIMIT */
#define BLOCKLASSO_THREADS_CHECK_LIMIT 6      /* limited to 2 by _R_CHECK_LIMIT_CORES_ */
#define BLOCKLASSO_THREADS_FORKED_CHILD 7     /* 1 in a forked child */
#define BLOCKLASSO_THREADS_LIBRARY_LIMIT 8    /* at most 64, the library's limit */

BLOCKLASSO_API void blocklasso_set_threads(const int* n);

BLOCKLASSO_API void blocklasso_get_threads(int* n, int* reason, int* cpus);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKLASSO_BLOCKLASSO_H */
