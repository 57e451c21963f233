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
 * routine keeps state of a fit; both are reentrant on distinct arrays.
 *
 * Kernels. The sweeps run through row kernels compiled for more than one
 * instruction set: portable ones (2-wide vectors) and, on x86-64, AVX2 ones
 * (4-wide). By default a fit runs the best kernels the processor and the
 * operating system support, asked once, on the first fit (loading the
 * library runs none of its code). All kernels give the same bits; the
 * choice changes only the speed. The setting, callable through .C:
 *
 *   blocklasso_set_kernels(which)   which: int*; *which = 0: the portable
 *                                   kernels from the next fit on; 1: the
 *                                   best this processor runs (the default);
 *                                   any other value leaves the choice as it is
 *   blocklasso_get_kernels(which)   which: int*; writes the kernels the next
 *                                   fit runs: 0 portable, 1 AVX2
 *
 * Both are safe to call from any thread; a fit that has started keeps the
 * kernels it started with.
 *
 * Threads. A fit large enough to gain shares its blocks among the
 * library's own worker threads: X_main_block, X_main_block_packed and both
 * rules of X_path_block (the classic rule shares its lambda values instead
 * when it has fewer blocks than threads). Every result, message and
 * stopping decision is the same bits for every number of threads. Workers
 * start on the first fit that uses them (never at load), park between fits
 * and make no heap request: every working array is requested on the
 * calling thread first. The number, as R users know it from data.table:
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
 *                              CPUs in the affinity mask.
 *
 * ---------------------------------------------------------------------------
 * The lasso path: X_path_lambda_max and X_path_block.
 *
 * Both take the packed design of X_main_block_packed (block k's n_vec[k] x q
 * columns, q = p / bigK, one block after another) and fit, per block k with
 * rows R_k and coefficients C_k,
 *
 *     P_k(b) = 1/2 * sum_{i in R_k} (y_i - a_k - sum_j X_ij b_j)^2
 *              + lambda * sum_j pen_wei_j |b_j|
 *
 * with a_k an unpenalised intercept when intercept = 1 (else a_k = 0). Blocks
 * share only lambda. Working scale: with intercept = 1 the response and the
 * columns are centred within the block; with standardize = 1 each column is
 * divided by sd_j = sqrt(mean over R_k of (x_ij - xbar_j)^2) (divisor n_k),
 * with or without intercept (without one the column is scaled but not
 * centred, as glmnet does), and the penalty applies to the standardised
 * coefficient. A column that is constant over its block (sd_j = 0, or all
 * entries equal when only centring) has coefficient 0, as has a column that
 * is zero over its block. Coefficients are returned on the original scale,
 * beta_j = b_j / sd_j, and the intercept as a_k = ybar - sum_j xbar_j beta_j.
 *
 * X_path_lambda_max writes to *result the smallest lambda at which every
 * penalised coefficient of every block is 0 (after fitting the intercept and
 * the coefficients of weight 0 by least squares): the largest over blocks and
 * penalised j of |z_j'r_0| / pen_wei_j, z_j the working-scale column and r_0
 * the residual of that least-squares fit. 0 when no coefficient is penalised
 * or p = 0.
 *
 *   y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei   as X_main_block_packed
 *   intercept_ptr    int*       0 or 1: fit an intercept per block
 *   standardize_ptr  int*       0 or 1: standardise the columns per block
 *   result           double*    output: lambda_max
 *
 * X_path_block fits the path at L penalty values, one block after another:
 *
 *   y, X_vec, n_vec, n_ptr, p_ptr, bigK_ptr, pen_wei   as X_main_block_packed
 *   L_ptr            int*         L, number of lambda values
 *   lambda           double[L]    penalty values, finite, >= 0, non-increasing
 *   intercept_ptr    int*         0 or 1
 *   standardize_ptr  int*         0 or 1
 *   rule_ptr         int*         0 = classic, 1 = certified
 *   thresh_ptr       double*      certified: target relative duality gap per
 *                                 block (finite, > 0); classic: ignored
 *   maxit_ptr        int*         certified: most sweeps per block per lambda
 *                                 (>= 1); classic: ignored
 *   state            double[p]    certified: in, the working-scale
 *                                 coefficients (standardised when
 *                                 standardize = 1) reached at lambda_prev;
 *                                 out, the working-scale solution at
 *                                 lambda[L-1]. classic: not used
 *   lambda_prev_ptr  double*      the lambda at which state was reached;
 *                                 <= 0: cold start (state is not read)
 *   beta             double[p*L]  out: coefficients, original scale; column l
 *                                 (beta[l*p + j]) belongs to lambda[l]
 *   a0               double[bigK*L] out: intercepts, a0[l*bigK + k] (0 without
 *                                 intercept)
 *   gap              double[bigK*L] out: relative duality gaps (P - D) / P of
 *                                 each block's fit, gap[l*bigK + k]
 *   sweeps           int[bigK*L]  out: sweeps used, sweeps[l*bigK + k]
 *
 * Certified rule (1): lambda[0] starts from state when *lambda_prev_ptr > 0,
 * else from zero; each next lambda from the previous solution. Each block
 * sweeps until its own relative duality gap is at most thresh, or maxit
 * sweeps have run (then the gap above thresh is reported), or the gap is at
 * its rounding floor and stalls there; a block that is done stops while the
 * others go on. The floor is what the arithmetic can resolve of the gap:
 * (pen_r + c sqrt(n_k + q) u (||y|| + B) (B_out + R)) / P(b), u = eps / 2,
 * c = 4, B = sum_j |b_j| ||z_j|| (B_out over the columns not counted as
 * unpenalised), R = ||r|| (or ||y|| + B where the gap comes from the Gram
 * matrix), pen_r the penalty of the columns whose lambda * weight is below
 * the rounding of their correlation (see "The gap"); it reaches thresh only
 * where the fit explains y to near machine precision at a tiny lambda. A
 * block stopped at its floor and one that ran out of sweeps are told apart
 * by sweeps: gap > thresh with sweeps < maxit is a stop at the floor (the
 * fit is as good as the arithmetic can tell), sweeps = maxit is maxit. A sweep is one pass of coordinate
 * descent over the block's working set (the coefficients a sequential strong
 * rule keeps, grown by those that break the optimality conditions) or over
 * its non-zero part; a fit that is already certified at the start of a lambda
 * costs no sweep (0). Whatever a lambda's fit depends on is computed afresh
 * from (start coefficients, lambda_prev, lambda), the order in which the
 * active columns joined the exact step's set and that set's Cholesky factor,
 * both carried from lambda to lambda within the call. X_path_block hands on
 * neither: a path cut into pieces (call 1 with lambda[0..m-1], call 2 with
 * lambda[m..L-1], the state of call 1 and lambda_prev = lambda[m-1]) gives
 * certified fits of the same path, the same bits as one call where no exact
 * step's order or factor is carried over the cut (the blocks of at most a
 * few active columns at the cut, every block from a cold start);
 * blocklasso_path hands them on (its request's order and factor) and then
 * gives one call's bits whatever the cut. Handed the order alone, its first
 * lambda makes the factor anew in that order: certified fits, other bits.
 *
 * Classic rule (0): each lambda from zero by the joint rule of X_main_block
 * (at most 50 sweeps, stop when a sweep's squared changes sum to at most
 * 1e-4), through X_main_block_packed: with intercept = 0 and standardize = 0
 * column l of beta is bit for bit X_main_block_packed at lambda[l]; otherwise
 * that entry fits the centred / standardised data and the coefficients are
 * mapped back. gap is the certificate of each block's classic fit; sweeps is
 * 0 (the packed entry does not report its count). thresh, maxit, state and
 * lambda_prev are ignored. Where the packed entry finds that its arithmetic
 * overflowed it reports that (under its own name) and that column is NaN.
 *
 * The gap. From the residual r = y - X b (working scale) a dual point theta
 * is made: r is made orthogonal to the unpenalised columns (weight 0, or
 * lambda * weight below the rounding of z_j'r, about 8 n_k eps ||z_j|| ||y||),
 * then scaled by the best s within |z_j'theta| <= lambda w_j. Then
 * D(theta) <= min P <= P(b), and (P(b) - D) / P(b) is never below the true
 * relative excess (P(b) - min P) / P(b), up to the rounding of P and D (a few
 * (n_k + q) eps times ||y||^2 + sum_j lambda w_j |b_j|, divided by P(b)). The
 * gap is 0 for an empty block (its coefficients and intercept are 0) and when
 * P(b) = 0 (y explained exactly). With more unpenalised columns than
 * min(q, largest block, 2^24 / q) the dual point is 0 and the gap 1. A lambda
 * * weight that overflows to inf makes that coefficient 0 and never enters a
 * product. Where finite data make the arithmetic of a block leave the range
 * of double, that block's outputs from there on (and its part of state) are
 * NaN and one line says so; a block whose column means, scales or sums of
 * squares, or whose response's sum of squares, are not finite (a column of
 * 1e155, one entry of 1e200 under standardize = 1) is such a block from
 * lambda[0] on, under both rules (the classic rule with intercept = 0 and
 * standardize = 0 keeps the packed entry's coefficients, bit for bit, and
 * only that block's gaps are NaN), and X_path_lambda_max answers NaN with
 * one line.
 *
 * Checks (one line "X_path_block: <reason>" / "X_path_lambda_max: <reason>"
 * on standard error; then every output NaN, sweeps 0, state untouched; for
 * X_path_lambda_max *result = NaN): the sizes as for X_main_block, L < 0, rule
 * not 0 or 1, intercept or standardize not 0 or 1, under the certified rule
 * thresh not finite and > 0 and maxit < 1, a lambda value negative or not
 * finite, lambda increasing, lambda_prev not finite (certified), a value of
 * state not finite (certified, lambda_prev > 0), a weight not
 * finite or negative, a response value of a block row or an in-block design
 * entry not finite. With L = 0 or p = 0 there is nothing to do and no output
 * is touched (a broken option is still reported).
 *
 * Working storage: O(largest block * q + q^2) doubles (q^2 only when some block
 * has at least q rows and q <= 2048: those blocks are fitted through their Gram
 * matrix, about 3 q^2 doubles) and 2 bigK + 1 ints (each block's first row and
 * form), taken up front; the classic rule with intercept or standardize also
 * copies the packed design once. A request the heap refuses ends the process
 * through hverror. No state is kept; both entries are reentrant.
 *
 * ---------------------------------------------------------------------------
 * The path request: blocklasso_path.
 *
 * The same fit as X_path_block, its arguments in one struct and its options
 * in another, so that a new option is a new field rather than a new
 * signature. X_path_block is a thin shim over it: the same fit, bits,
 * checks and messages (named after the entry called). Fill a request as
 *
 *     blocklasso_path_request req = {0};
 *     blocklasso_path_options_init(&req.opt);   (the defaults below)
 *     req.y = ...; req.X = ...; ...
 *     blocklasso_path(&req);
 *
 * so that fields added in a later version start from their defaults (the
 * struct may grow: rebuild against the header you link with).
 *
 * blocklasso_path_options, each field with its default:
 *
 *   intercept    1        0 or 1: an unpenalised intercept per block
 *   standardize  1        0 or 1: standardise the columns per block
 *   rule         BLOCKLASSO_RULE_CERTIFIED, or BLOCKLASSO_RULE_CLASSIC
 *   thresh       1e-7     certified: target relative duality gap per block,
 *                         finite and > 0; classic: ignored
 *   maxit        100000   certified: most sweeps per block per lambda, >= 1;
 *                         classic: ignored
 *   alpha        1        the elastic-net mixing, in (0, 1]: block k's
 *                         penalty is lambda sum_j w_j (alpha |b_j| +
 *                         (1 - alpha)/2 b_j^2) on the standardised
 *                         coefficients b_j (the working scale), glmnet's
 *                         alpha; 1 is the lasso, with the lasso's bits. The
 *                         gap is the elastic net's duality gap; the
 *                         smallest lambda with every penalised coefficient
 *                         0 is X_path_lambda_max's / alpha. Certified rule
 *                         only: the classic rule refuses alpha < 1
 *   family       BLOCKLASSO_FAMILY_GAUSSIAN (least squares), or
 *                         BLOCKLASSO_FAMILY_BINOMIAL (logistic, y in [0, 1])
 *                         or BLOCKLASSO_FAMILY_POISSON (log link, y >= 0):
 *                         see "Binomial and Poisson blocks" below. Those two
 *                         under the certified rule and the packed design
 *                         only
 *   design       BLOCKLASSO_DESIGN_PACKED (X_main_block_packed's layout), or
 *                         BLOCKLASSO_DESIGN_SPARSE (compressed columns: col_ptr,
 *                         row_idx, values below; certified rule only)
 *   lambda_min_ratio  0   0: the request's lambda is the path. In (0, 1]: the
 *                         library makes the path itself, in the same call,
 *                         and writes it to lambda_out (lambda is not read
 *                         and may be NULL): lambda_max as
 *                         blocklasso_path_lambda_max gives it (over the
 *                         blocks, on the call's threads), then L values
 *                         lambda_out[l] = lambda_max * ratio^(l / (L - 1))
 *                         (lambda_out[0] = lambda_max exactly; L = 1:
 *                         lambda_max alone), every one 0 when lambda_max is
 *                         not > 0, NaN (and the fit's outputs NaN) when a
 *                         block's sums overflowed. Not over processes
 *                         (blocklasso_path_ranked refuses it)
 *
 * blocklasso_path_request: the arguments of X_path_block by value where
 * X_path_block takes an address, the same arrays, plus two optional outputs:
 *
 *   y, X, n_vec, n, p, bigK, pen_wei   the data, as X_main_block_packed takes
 *                         them (X: the packed design)
 *   L, lambda             the penalty values, as X_path_block's
 *   state, lambda_prev    the warm start, as X_path_block's (state may be
 *                         NULL under the classic rule)
 *   opt                   the options above
 *   beta, a0, gap, sweeps the outputs, as X_path_block's
 *   form                  int[bigK] or NULL: out, how each block is fitted:
 *                         BLOCKLASSO_FORM_GRAM (through its q x q Gram
 *                         matrix: at least q rows and q <= 2048) or
 *                         BLOCKLASSO_FORM_RESIDUAL (also a block without
 *                         rows or coefficients)
 *   threads               int[2] or NULL: out, the threads the call runs on
 *                         and why (a BLOCKLASSO_THREADS_* code: the policy's
 *                         reason when the call takes the policy's count,
 *                         else what limits it)
 *
 *   lambda_out            double[L] or NULL: out, the path made under
 *                         lambda_min_ratio > 0 (then required when L > 0)
 *
 *   col_ptr, row_idx, values   the sparse design (design SPARSE; X is then
 *                         not read and may be NULL; NULL under PACKED). Block
 *                         k's compressed columns, as an R dgCMatrix of the
 *                         block holds them (@p, @i, @x), the blocks one after
 *                         another:
 *     col_ptr  int[bigK*(q+1)]  block k's q + 1 column pointers at
 *                         col_ptr[k*(q+1)], 0 first, non-decreasing; column j
 *                         of block k is its entries col_ptr[k*(q+1)+j] ..
 *                         col_ptr[k*(q+1)+j+1] - 1, counted from the block's
 *                         first entry (the entries of blocks 0 .. k-1 first)
 *     row_idx  int[]       each entry's row within its block, in [0, n_vec[k]),
 *                         strictly increasing within a column
 *     values   double[]    each entry's value, finite (explicit zeros allowed)
 *                         A block may have at most 2048 coefficients (q) and
 *                         any shape; it is fitted through its Gram matrix
 *                         (form BLOCKLASSO_FORM_GRAM when it has rows), made
 *                         from the stored entries: the library never forms a
 *                         dense block. Bits: without intercept and
 *                         standardisation, a sparse block of at least q rows
 *                         gives the dense block's fit bit for bit; otherwise
 *                         the two agree to the target gap, not bit for bit.
 *                         Least squares only (family GAUSSIAN).
 *
 *   obs_w                 double[n] or NULL: observation weights v_i, finite
 *                         and >= 0 (NULL: all 1). Binomial and Poisson only:
 *                         least squares refuses them (scale its rows by
 *                         sqrt(v_i) instead, as the R package does)
 *   offset                double[n] or NULL: values added to each row's
 *                         linear predictor, finite (NULL: 0); for least
 *                         squares the fit is that of y - offset
 *   dev                   double[L*bigK] or NULL: out, block k's deviance at
 *                         lambda[l], dev[l*bigK + k], on the request's data:
 *                         least squares the residual sum of squares of y -
 *                         offset; binomial and Poisson their deviance (below)
 *   null_dev              double[bigK] or NULL: out, the deviance of the
 *                         intercept-only model (offset included), or of eta
 *                         = offset when intercept = 0
 *   fitted                int[bigK] or NULL: out, how many lambda values
 *                         were fitted for block k: L unless the block
 *                         stopped at the end of its path (binomial,
 *                         Poisson; below)
 *   X_blocks              const double*[bigK] or NULL: block k's design at
 *                         X_blocks[k], its own n_vec[k] x q matrix,
 *                         column-major (as R holds a matrix), instead of
 *                         its part of the packed X: the blocks may sit
 *                         anywhere in memory, and X is then not read and
 *                         may be NULL. The fit, its checks (every entry
 *                         finite) and its bits are those of the packed
 *                         design holding the same blocks. X_blocks[k] may
 *                         be NULL for a block without rows. Packed design
 *                         only (design SPARSE refuses it), not over
 *                         processes (blocklasso_path_ranked refuses it);
 *                         the classic rule copies the blocks into one
 *                         packed design first (as it copies them when it
 *                         centres or scales)
 *   X_rows, X_ld          int[n] and int[bigK], or NULL: with X_blocks, some
 *                         rows of each block's matrix (cross-validation's
 *                         folds without a copy of their designs): X_blocks[k]
 *                         then has X_ld[k] rows (column j at X_blocks[k] +
 *                         j * X_ld[k]) and row i of block k of the request
 *                         (the request's row n_vec[0] + ... + n_vec[k-1] + i,
 *                         whose y, obs_w and offset are the request's) is its
 *                         row X_rows[that row], 0-based, in [0, X_ld[k]).
 *                         Only those rows are read (and checked finite); the
 *                         fit is that of the request whose X_blocks[k] is the
 *                         matrix of those rows alone, bit for bit. Each
 *                         thread gathers its block's rows into a working
 *                         matrix of its own (the most rows of a block times q
 *                         doubles per thread)
 *   X_checked             0, or 1 when the caller has itself found every
 *                         entry of the dense design finite (the R package
 *                         checks the user's data once, before any fit): the
 *                         library then does not read the design to check
 *                         it again (a pass over all its entries). Not for a
 *                         design the caller computed, whose entries may have
 *                         overflowed. A zeroed request checks.
 *   order                 int[p] or NULL: the warm start's second half, for
 *                         least squares under the certified rule (other
 *                         families and the classic rule neither read nor
 *                         write it). Block k's q values at order[k*q]: in
 *                         (read when lambda_prev > 0), the order in which
 *                         its active columns joined the exact step's set
 *                         (0-based columns of the block, then -1), as the
 *                         call that ended at lambda_prev handed it on; out,
 *                         that order at lambda[L-1]. Within a call each
 *                         lambda's first exact step starts from the last
 *                         one's order (the columns that left taken out, those
 *                         that joined appended in ascending order) and
 *                         keeps the last one's factor (below). NULL, or a
 *                         cold start: the first lambda starts from no order
 *                         (its active columns in ascending order). A warm
 *                         start without its order (X_path_block's pieces) is
 *                         a certified fit of the same path with other bits.
 *                         The list ends at the first value that is not a
 *                         column of the block or repeats one
 *   trail, lambda_trail   double[p] or NULL, and a lambda: the warm start's
 *                         third part, for sparse blocks fitted from their
 *                         residual (least squares, alpha = 1, certified
 *                         rule) and for binomial and Poisson blocks of more
 *                         than 16 columns (any alpha; every other block
 *                         neither reads nor writes it; the binomial and
 *                         Poisson blocks' extrapolation also moves a
 *                         coefficient that was 0 one lambda further back,
 *                         by its whole value). Such a block starts each lambda from its
 *                         solution at the lambda before, extrapolated along
 *                         the path from the solution one lambda further back
 *                         (on a fixed sign pattern the lasso's solution is
 *                         linear in lambda): each coefficient non-zero with
 *                         the same sign in both moves on by (lambda -
 *                         lambda_1) / (lambda_1 - lambda_2) times its last
 *                         change (that ratio at most 2), and becomes 0 where
 *                         it would change sign. In (read when lambda_prev > 0
 *                         and lambda_trail > lambda_prev): block k's q
 *                         working-scale coefficients at trail[k*q], its
 *                         solution at lambda_trail, the lambda before
 *                         lambda_prev, as the call that ended at lambda_prev
 *                         handed them on; out, the solution at lambda[L-2]
 *                         (with L = 1: the state given, the solution at
 *                         lambda_prev). A path cut into calls gives one
 *                         call's bits when each call is handed the last
 *                         one's state, order, trail and factor, with lambda_trail
 *                         = lambda[L-2] of the last call (lambda_prev when L
 *                         = 1). NULL (or lambda_trail <= lambda_prev): the
 *                         first lambda of the call starts from state as it
 *                         is, a certified fit of the same path with other
 *                         bits
 *   factor                double[] or NULL (read and written only with
 *                         order): the exact step's Cholesky factor for that
 *                         order, handed on the same way. Block k's area has
 *                         1 + h (h + 1) / 2 values, h = min(n_vec[k], q)
 *                         (h = 0 for a sparse block fitted from its
 *                         residual, which keeps no factor: form 0), the
 *                         areas one after the other in block order: the
 *                         count of rows it holds, then those rows of L, row
 *                         s its s + 1 entries. Within a call each lambda's
 *                         first exact step keeps the last step's factor (the
 *                         columns that left taken out by rotations), so a
 *                         path cut into calls gives one call's bits when each
 *                         call is handed the last one's state, order,
 *                         trail and factor. NULL, or an area whose count is not a whole
 *                         number within the order and the area: the first
 *                         lambda makes the factor anew in the order (a
 *                         certified fit of the same path, other bits). A
 *                         cold start writes its factor without reading one
 *   sums                  double[bigK (5 q + 3)] or NULL: what a sparse
 *                         design's blocks fitted from their residual
 *                         (form 0; least squares with an intercept or
 *                         standardisation) learn of their data before the
 *                         first lambda, handed on between the calls of one
 *                         path so that each call after the first does not
 *                         pass over the entries again for them. Block k's
 *                         area at sums[k (5 q + 3)]: its mark, then the
 *                         column means and scales, the response's mean and
 *                         sum of squares, the sums of the columns' entries,
 *                         the columns' squared norms and their products
 *                         with the response. A mark that is NaN: the call
 *                         makes them and writes the area, the mark its count
 *                         of stored entries (any other block's area stays as
 *                         it is). Any other mark: the call takes the area as
 *                         an earlier call on the same y, design, offset and
 *                         options wrote it, the same bits as making it
 *                         afresh; the call checks only that the mark is the
 *                         block's count of entries and the area finite, with
 *                         no negative scale or norm (the area of a block of
 *                         another form must stay NaN). The caller hands in
 *                         an area of NaN at the first call
 *
 * Binomial and Poisson blocks (family 1, 2; certified rule, packed design).
 * Block k minimises, on the standardised coefficients b,
 *
 *     1/2 dev_k(a_k, b) + lambda sum_j w_j (alpha |b_j| + (1 - alpha)/2 b_j^2)
 *
 * with eta_i = offset_i + a_k + x_i'beta, the loss a sum over the block's
 * rows as for least squares (not a mean), and
 *   binomial: y_i in [0, 1] (0/1, or proportions with weights), p_i =
 *     1 / (1 + exp(-eta_i)), dev = -2 sum_i v_i [y_i log p_i + (1 - y_i)
 *     log(1 - p_i)] minus the same at p = y (0 at p = y);
 *   Poisson: y_i >= 0, mu_i = exp(eta_i), dev = 2 sum_i v_i [y_i log(y_i /
 *     mu_i) - (y_i - mu_i)] (y log y = 0 at y = 0).
 * The working scale: with observation weights the column means and scales
 * are the v-weighted ones (divisor sum_i v_i), as glmnet's. gap is the
 * relative duality gap of that problem. Warm start: state holds each
 * block's working-scale coefficients; the intercept is not kept but found
 * afresh at the start of every lambda by a one-dimensional Newton
 * iteration from the coefficients alone (so a path cut into calls is
 * still the bits of one call). A block whose responses (of positive
 * weight) are all 0, or all 1 for the binomial, with intercept = 1 has its
 * infimum at a_k = -inf (+inf) with every coefficient 0: beta 0, a0 -Inf
 * (+Inf), gap 0, dev 0, sweeps 0 at every lambda.
 * End of the path: after a lambda's fit whose deviance ratio 1 - dev /
 * null_dev exceeds 0.999 (a separable binomial block, a saturated Poisson
 * one) the block stops: from the next lambda on its coefficients,
 * intercept, gap and dev are NaN, sweeps 0, its part of state is NaN and
 * fitted[k] counts the lambda values fitted (a block with unpenalised
 * columns, separable through them, has no minimiser: its fit ends where the
 * ratio passes 0.999, with the gap it reached). No line is printed: it is
 * an expected end. A later call given that all-NaN state (lambda_prev > 0)
 * continues the stop (a partly NaN state is refused).
 * Rows of weight 0 take no part in the fit; a block without a row of
 * positive weight has coefficients and intercept 0 and gap 0. The fit is
 * proximal Newton (the model's weights use the mean kept in [1e-5, 1 -
 * 1e-5], binomial, or at least 1e-5, Poisson; the objective never) with a
 * step halving that never lets the objective rise; the stops are those of
 * the certified rule (thresh, the gap's rounding floor, maxit). form is
 * BLOCKLASSO_FORM_RESIDUAL for every block (fitted from its rows); working
 * storage is about (q + 11) n_max + 8 q doubles per thread (n_max the most
 * rows of a block).
 * Bits: exp, log and log1p are the C library's scalar functions (never
 * vector math), so the bits hold on every run, build, kernel choice,
 * thread count and rank count for a given C math library.
 *
 * form and threads are written for every request that is not refused, also
 * when L = 0 or p = 0 leaves nothing to fit: a request with L = 0 asks what
 * a fit would decide without making it (the classic rule's threads then are
 * those of a fit over its blocks, not over lambda values). A required array
 * that is NULL where the call would read or write it is refused like any
 * broken argument, and so is a NULL request (one line, nothing written); a
 * refused request writes NaN to the outputs that are not NULL (sweeps 0;
 * none when the sizes are sound and there is nothing to fit) and leaves
 * state, form and threads untouched. Everything else (checks, messages,
 * "nothing to do") is X_path_block's, with the entry's own name in the
 * messages ("blocklasso_path: <reason>").
 *
 * blocklasso_path_check(req) is that check alone: it returns the reason the
 * request would be refused for (a static string, the text after
 * "<entry>: "), or NULL when blocklasso_path accepts it. It reads only what
 * the sizes promise, writes nothing and reports nothing.
 *
 * blocklasso_path_options_init(opt) writes the defaults above. */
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

/* Reasons written by blocklasso_get_threads, and by a path request's
 * threads output (which adds the last four). */
#define BLOCKLASSO_THREADS_HALF_OF_CPUS 1     /* half of the CPUs in the affinity mask */
#define BLOCKLASSO_THREADS_ENVIRONMENT 2      /* BLOCKLASSO_NUM_THREADS */
#define BLOCKLASSO_THREADS_SET 3              /* set by blocklasso_set_threads */
#define BLOCKLASSO_THREADS_OMP_NUM_THREADS 4  /* capped by OMP_NUM_THREADS */
#define BLOCKLASSO_THREADS_OMP_LIMIT 5        /* capped by OMP_THREAD_LIMIT */
#define BLOCKLASSO_THREADS_CHECK_LIMIT 6      /* limited to 2 by _R_CHECK_LIMIT_CORES_ */
#define BLOCKLASSO_THREADS_FORKED_CHILD 7     /* 1 in a forked child */
#define BLOCKLASSO_THREADS_LIBRARY_LIMIT 8    /* at most 64, the library's limit */
#define BLOCKLASSO_THREADS_FEW_BLOCKS 9       /* one per block with rows: fewer than the policy's */
#define BLOCKLASSO_THREADS_FEW_LAMBDAS 10     /* classic rule, threads over the lambda values:
                                                 one per value, fewer than the policy's */
#define BLOCKLASSO_THREADS_SMALL_WORK 11      /* fewer than the policy's, as the work per sweep
                                                 is too small to share further (about 16384
                                                 rows x coefficients per thread at least) */
#define BLOCKLASSO_THREADS_FEW_COLUMNS 12     /* a lone block, its passes over the rows shared
                                                 by columns: one thread per 4 columns, fewer
                                                 than the policy's */

BLOCKLASSO_API void blocklasso_set_threads(const int* n);

BLOCKLASSO_API void blocklasso_get_threads(int* n, int* reason, int* cpus);

BLOCKLASSO_API void X_path_lambda_max(const double* y, const double* X_vec, const int* n_vec,
                                      const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                      const double* pen_wei, const int* intercept_ptr,
                                      const int* standardize_ptr, double* result);

BLOCKLASSO_API void X_path_block(const double* y, const double* X_vec, const int* n_vec,
                                 const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                 const double* pen_wei, const int* L_ptr, const double* lambda,
                                 const int* intercept_ptr, const int* standardize_ptr,
                                 const int* rule_ptr, const double* thresh_ptr,
                                 const int* maxit_ptr, double* state,
                                 const double* lambda_prev_ptr, double* beta, double* a0,
                                 double* gap, int* sweeps);

#define BLOCKLASSO_RULE_CLASSIC 0
#define BLOCKLASSO_RULE_CERTIFIED 1
#define BLOCKLASSO_FAMILY_GAUSSIAN 0
#define BLOCKLASSO_FAMILY_BINOMIAL 1
#define BLOCKLASSO_FAMILY_POISSON 2
#define BLOCKLASSO_DESIGN_PACKED 0
#define BLOCKLASSO_DESIGN_SPARSE 1
#define BLOCKLASSO_FORM_RESIDUAL 0
#define BLOCKLASSO_FORM_GRAM 1

typedef struct blocklasso_path_options {
  int intercept;
  int standardize;
  int rule;
  double thresh;
  int maxit;
  double alpha;
  int family;
  int design;
  double lambda_min_ratio;
} blocklasso_path_options;

typedef struct blocklasso_path_request {
  const double* y;
  const double* X;
  const int* n_vec;
  int n, p, bigK;
  const double* pen_wei;
  int L;
  const double* lambda;
  double* state;
  double lambda_prev;
  blocklasso_path_options opt;
  double* beta;
  double* a0;
  double* gap;
  int* sweeps;
  int* form;
  int* threads;
  const int* col_ptr;
  const int* row_idx;
  const double* values;
  double* lambda_out;
  const double* obs_w;
  const double* offset;
  double* dev;
  double* null_dev;
  int* fitted;
  const double* const* X_blocks;
  const int* X_rows;
  const int* X_ld;
  int X_checked;
  int* order;
  double* trail;
  double lambda_trail;
  double* factor;
  double* sums;
} blocklasso_path_request;

BLOCKLASSO_API void blocklasso_path_options_init(blocklasso_path_options* opt);

BLOCKLASSO_API const char* blocklasso_path_check(const blocklasso_path_request* req);

BLOCKLASSO_API void blocklasso_path(const blocklasso_path_request* req);

/* blocklasso_path_lambda_max(req, result): X_path_lambda_max for a request
 * (its data, weights, intercept, standardize and design; packed or sparse):
 * *result the smallest lambda at which every penalised coefficient of every
 * block is 0. A request whose data are refused (the sizes, the options, the
 * arrays, the values and the sparse structure as blocklasso_path checks
 * them; lambda and the outputs are not read) gets one line and NaN.
 * Binomial and Poisson: the largest over blocks and penalised j of
 * |z_j'(v (y - mu))| / (alpha w_j), mu the fit of the intercept and the
 * unpenalised columns alone (offset and observation weights included); 0
 * for a block whose responses sit on the edge of their domain. */
BLOCKLASSO_API void blocklasso_path_lambda_max(const blocklasso_path_request* req, double* result);

BLOCKLASSO_API void blocklasso_set_kernels(const int* which);

BLOCKLASSO_API void blocklasso_get_kernels(int* which);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKLASSO_BLOCKLASSO_H */
