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
 * from all coefficients zero, by cyclic coordinate descent: a sweep updates
 * every coefficient once, in index order, each update the exact minimiser
 * over that coefficient with the others held fixed (soft thresholding).
 * No intercept; the data are used exactly as given (no centring or
 * scaling).
 *
 * The stopping rule, joint over all blocks: after each sweep, form the sum
 * over all p coefficients, in index order (j = 0, 1, ..., p-1, accumulated
 * from 0.0), of the squared change of coefficient j in that sweep; stop when
 * that sum is at most 1e-4 (it is not a number only when the fit
 * overflowed, see below, and stops it too), or when 50 sweeps have run. The
 * result is the coefficients after the last sweep run. Every sum the fit
 * forms keeps its order and every operation rounds on its own, so a fit
 * gives the same bits on every build, processor and run.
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
 * range of double (a column's sum of squares over its block's rows, or a
 * coefficient, would be infinite or NaN). With p = 0 result is not touched.
 * A coefficient whose column's sum of squares over its block's rows is 0
 * (the column is zero there, or its squares underflow) is 0.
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
 * routine keeps state of a fit; both are reentrant on distinct arrays and
 * start no threads.
 *
 * Kernels. The sweeps run through row kernels compiled for more than one
 * instruction set: portable ones (2-wide vectors) and, on x86-64, AVX2 ones
 * (4-wide). By default a fit runs the best kernels the processor and the
 * operating system support, asked once, on the first fit (loading the
 * library runs none of its code). All kernels give the same bits; the
 * choice changes only the speed. The one setting the library keeps for the
 * process, callable through .C:
 *
 *   blocklasso_set_kernels(which)   which: int*; *which = 0: the portable
 *                                   kernels from the next fit on; 1: the
 *                                   best this processor runs (the default);
 *                                   any other value leaves the choice as it is
 *   blocklasso_get_kernels(which)   which: int*; writes the kernels the next
 *                                   fit runs: 0 portable, 1 AVX2
 *
 * Both are safe to call from any thread; a fit that has started keeps the
 * kernels it started with. */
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
                                 const double* lambda_ptr, const double* pen_wei, double* result);

BLOCKLASSO_API void X_main_block_packed(const double* y, const double* X_vec, const int* n_vec,
                                        const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                        const double* lambda_ptr, const double* pen_wei,
                                        double* result);

BLOCKLASSO_API void blocklasso_set_kernels(const int* which);

BLOCKLASSO_API void blocklasso_get_kernels(int* which);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKLASSO_BLOCKLASSO_H */
