// hvutil: the numeric utility module of blocklasso.
//
// Plain free functions over plain arrays, exported with C++ linkage in the
// global namespace. Arrays are offset-indexed: an allocator takes the index
// bounds the caller wants to subscript with (0-based, 1-based or any other)
// and returns a pointer shifted so that v[nl] is the first element and v[nh]
// the last. Every array belongs to the caller until it is given back to the
// matching free_ routine with the same bounds; never free() it directly.
//
// Failure model: a request the heap refuses, an argument an algorithm cannot
// take or an iteration that runs out of steps ends the process through
// hverror() (a message on standard error, exit status 1). Nothing throws.
// (The R package's own build of the library hands these conditions back to
// R as errors, and its text to R's console: hvutil/hvutil_output.h.)
//
// Threads: the storage routines, the linear algebra and the special functions
// keep no shared state and are reentrant; the random number generators keep
// process-wide unsynchronised state.
//
// The routines are grouped below by family, each family with the source file
// that implements it; each file opens with the method, its accuracy and
// references.
#ifndef BLOCKLASSO_HVUTIL_H
#define BLOCKLASSO_HVUTIL_H

#if defined(BLOCKLASSO_BUILDING) && defined(__GNUC__)
#define HVUTIL_API __attribute__((visibility("default")))
#else
#define HVUTIL_API
#endif

// ---------------------------------------------------------------------------
// Fatal error reporter (hvutil_fatal.cpp)
//
// hverror(error_text) ends the process; it never returns. In this order:
// 1. writes "Halvic run-time error...", then error_text, then
//    "...now exiting to system..." (one line each) to standard error; the
//    two fixed lines unformatted, error_text through "%s\n";
// 2. if standard input is a terminal and a directory of PATH holds an
//    executable regular file "pause" (searched without a shell; an empty
//    entry is the current directory; PATH unset: the system default), runs
//    the command "pause" through the command interpreter, its outcome
//    ignored; otherwise starts no process at all;
// 3. flushes standard output and standard error (with SIGPIPE ignored, so
//    a reader that has gone away does not change the ending);
// 4. ends the process with exit status 1 through _exit(): no exit handlers
//    or static destructors run and no other stream is flushed or
//    re-synchronised, so a forked child (a worker of R's
//    parallel::mclapply) leaves the files and buffers it shares with its
//    parent as they were.
// Nothing else is written; failed writes are ignored.
[[noreturn]] HVUTIL_API void hverror(const char* error_text);

// ---------------------------------------------------------------------------
// Vectors (hvutil_storage.cpp)
//
// v = Xvector(nl, nh) is valid at v[nl] ... v[nh]; an empty range
// (nh = nl - 1) asks the heap for zero bytes. Elements are not initialised.
// A reversed range (nh < nl - 1) is a request no block can answer and ends
// the process with the allocator's message, as a refused request does.
// The release routines accept nh and ignore it.
//
// lvector keeps one spare element ahead of v[nl] (v[nl - 1] is addressable);
// release it with free_lvector only, which accounts for that slack.
HVUTIL_API float* fvector(int nl, int nh);                 // "allocation failure in vector()"
HVUTIL_API double* dvector(int nl, int nh);                // "allocation failure in vector()"
HVUTIL_API int* ivector(int nl, int nh);                   // "allocation failure in ivector()"
HVUTIL_API unsigned short* usvector(int nl, int nh);       // "allocation failure in ivector()"
HVUTIL_API unsigned long* lvector(int nl, int nh);         // "allocation failure in lvector()"
HVUTIL_API void free_vector(float* v, int nl, int nh);
HVUTIL_API void free_dvector(double* v, int nl, int nh);
HVUTIL_API void free_ivector(int* v, int nl, int nh);
HVUTIL_API void free_usvector(unsigned short* v, int nl, int nh);
HVUTIL_API void free_lvector(unsigned long* v, int nl, int nh);

// ---------------------------------------------------------------------------
// Two-index matrices and views (hvutil_storage.cpp)
//
// m = Xmatrix(nrl, nrh, ncl, nch) is an array of row pointers valid at
// m[i][j] for nrl <= i <= nrh, ncl <= j <= nch; each row is its own heap
// block, so rows are not contiguous with each other. Elements are not
// initialised. The failure message is "allocation failure 1 in X()" when the
// row-pointer block is refused and "allocation failure 2 in X()" when a row
// is. The release routines use nrl, nrh and ncl and ignore nch.
HVUTIL_API float** matrix(int nrl, int nrh, int ncl, int nch);
HVUTIL_API double** dmatrix(int nrl, int nrh, int ncl, int nch);
HVUTIL_API int** imatrix(int nrl, int nrh, int ncl, int nch);
HVUTIL_API bool** bmatrix(int nrl, int nrh, int ncl, int nch);
HVUTIL_API void free_matrix(float** m, int nrl, int nrh, int ncl, int nch);
HVUTIL_API void free_dmatrix(double** m, int nrl, int nrh, int ncl, int nch);
HVUTIL_API void free_imatrix(int** m, int nrl, int nrh, int ncl, int nch);
HVUTIL_API void free_bmatrix(bool** m, int nrl, int nrh, int ncl, int nch);

// Views over storage the caller keeps: only a row-pointer block is
// allocated, and only that block is released.
//
// convert_matrix: m[i][j] = a[(i - nrl) * ncol + (j - ncl)] over the
// row-major array a of nrh - nrl + 1 rows and ncol = nch - ncl + 1 columns.
// "allocation failure in convert_matrix()". free_convert_matrix uses nrl only.
HVUTIL_API float** convert_matrix(float* a, int nrl, int nrh, int ncl, int nch);
HVUTIL_API void free_convert_matrix(float** b, int nrl, int nrh, int ncl, int nch);

// submatrix: rows oldrl ... oldrh of a, re-indexed so that view row newrl
// is row oldrl of a and view column newcl is column oldcl of a; oldch is not
// used. "allocation failure in submatrix()". free_submatrix takes the view's
// newrl as nrl and uses nrl only.
HVUTIL_API float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int oldch,
                             int newrl, int newcl);
HVUTIL_API void free_submatrix(float** b, int nrl, int nrh, int ncl, int nch);

// ---------------------------------------------------------------------------
// Three- and four-index arrays (hvutil_arrays.cpp)
//
// Per-level arrays: m = Xmatrix3(nrl, nrh, ncl, nch, n3l, n3h) is valid at
// m[i][j][k] for nrl <= i <= nrh, ncl <= j <= nch, n3l <= k <= n3h (and
// fmatrix4 at m[i][j][k][l] with n4l <= l <= n4h). Every pointer array and
// every innermost run is a heap block of its own, requested depth first
// (m, then m[nrl], its runs m[nrl][ncl] ..., then m[nrl + 1], ...), so
// dmatrix3(0, 1, 0, 1, 0, 1) takes 1 + 2 + 4 blocks. Elements are not
// initialised. Every failure, at any level, reports the routine's one message
// ("error in dmatrix3", "error in fmatrix3", "error in bmatrix3",
// "error in fmatrix4"); blocks already obtained are not given back first, as
// the process ends anyway. An empty range in any dimension (hi = lo - 1) is
// accepted: the levels below it are simply not requested. A reversed range
// (hi < lo - 1) in any dimension ends the process with the routine's message
// before anything is requested. The release routines free innermost blocks
// first, every pass with its indices descending, then the outer levels; they
// ignore their last high bound (n3h, or n4h for fmatrix4).
HVUTIL_API double*** dmatrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h);
HVUTIL_API float*** fmatrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h);
HVUTIL_API bool*** bmatrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h);
HVUTIL_API float**** fmatrix4(int nrl, int nrh, int ncl, int nch, int n3l, int n3h, int n4l,
                              int n4h);
HVUTIL_API void free_dmatrix3(double*** m, int nrl, int nrh, int ncl, int nch, int n3l, int n3h);
HVUTIL_API void free_fmatrix3(float*** m, int nrl, int nrh, int ncl, int nch, int n3l, int n3h);
HVUTIL_API void free_bmatrix3(bool*** m, int nrl, int nrh, int ncl, int nch, int n3l, int n3h);
HVUTIL_API void free_fmatrix4(float**** m, int nrl, int nrh, int ncl, int nch, int n3l, int n3h,
                              int n4l, int n4h);

// Contiguous float tensor: t = f3tensor(nrl, nrh, ncl, nch, ndl, ndh) is
// valid at t[i][j][k] for nrl <= i <= nrh, ncl <= j <= nch, ndl <= k <= ndh,
// and all its elements form one row-major run: t[i][j][k] is element
// ((i - nrl) * ncol + (j - ncl)) * ndep + (k - ndl) of it, so t[i][j][k] + 1
// is t[i][j][k + 1] and each depth run follows the previous one. Three heap
// blocks in all (row pointers, column pointers, data), each with one element
// of front slack. Failure messages: "allocation failure 1 in f3tensor()"
// (row pointers, or a reversed row range), "allocation failure 2 in
// f3tensor()" (column pointers, a reversed column range, or more than 2^56
// of them), "allocation failure 3 in f3tensor()" (data, a reversed depth
// range, or more than 2^56 elements); all ranges and counts are checked
// before the first request.
// A tensor with no rows or no columns is an empty tensor: it still takes its
// three blocks (the pointer blocks with room for the one anchor pointer
// free_f3tensor reads), no t[i][j] may be used, and every t[i] of an
// existing row is set. An empty depth range is accepted like any other.
// free_f3tensor uses nrl, ncl and ndl only.
HVUTIL_API float*** f3tensor(int nrl, int nrh, int ncl, int nch, int ndl, int ndh);
HVUTIL_API void free_f3tensor(float*** t, int nrl, int nrh, int ncl, int nch, int ndl, int ndh);

// ---------------------------------------------------------------------------
// Linear algebra (hvutil_lu.cpp)
//
// Square double matrices as 1-based row-pointer matrices, a[1..n][1..n] (as
// dmatrix(1, n, 1, n) makes them); indx and b are 1-based too (ivector(1, n),
// dvector(1, n)). The caller allocates and releases a, indx and b; scratch
// storage is taken from the vectors and matrices above and released before
// return. A refused scratch request ends the process with that allocator's
// message.
//
// ludcmp: replaces a by the LU decomposition of a row permutation of itself
// (Crout's method, scaled partial pivoting): the unit lower triangle L below
// the diagonal, U on and above it; indx[j] is the row exchanged with row j
// while column j was processed. No permutation parity is kept. Among equal
// scaled pivot candidates the last row wins. A pivot that comes out exactly
// zero is replaced by 1e-40, so a singular matrix without a zero row is
// still decomposed (and invv then returns very large entries).
// Returns false, leaving a and indx untouched, when some row has no entry of
// non-zero magnitude (NaN entries are passed over); it then writes
// "Sigmatrix in ludcmp" to standard output, without a line end and without
// flushing.
// Choices for input outside that contract:
// - n = 0 decomposes nothing and returns true.
// - n < 0 is not a matrix: returns false at once, reading and writing
//   nothing (a and indx may be null) and printing nothing.
// - A column whose every candidate pivot is NaN keeps its own row (no
//   exchange, indx[j] = j) and the NaN flows on into L and U, so later
//   solutions are NaN; the result is still true and nothing is printed.
HVUTIL_API bool ludcmp(double** a, int n, int* indx);

// lubksb: with a and indx from ludcmp, overwrites b[1..n] with the solution x
// of A x = b for the matrix A that was given to ludcmp. Reads a and indx
// without changing them, so it can be called again for more right-hand
// sides. Does nothing for n <= 0.
HVUTIL_API void lubksb(double** a, int n, int* indx, double* b);

// invv: replaces fma[1..nn][1..nn] by its inverse (ludcmp, then lubksb on each
// column of the identity) and returns true; returns false, leaving fma
// unchanged, when ludcmp finds a zero row (with its message). nn = 0 returns
// true; nn < 0 returns false at once, touching nothing and printing nothing.
HVUTIL_API bool invv(double** fma, int nn);

// ---------------------------------------------------------------------------
// Special functions (hvutil_gamma.cpp)
//
// gammln(xx): ln Gamma(xx) for xx > 0, by the Lanczos approximation; measured
// against the C library's lgamma, the absolute error is below 2e-11 for
// 0 < xx <= 20 and the relative error below 1e-12 beyond (to 1e300). For
// xx <= 0 the value is meaningless (often NaN).
HVUTIL_API double gammln(double xx);

// gser: gamser = P(a, x), the regularized lower incomplete gamma function, by
// its power series, and gln = ln Gamma(a). x = 0 gives gamser = 0. Ends the
// process with "x less than 0 in routine gser" for x < 0 and with "a too
// large, ITMAX too small in routine gser" when 100 terms do not converge
// (which is also the end of a NaN x). Converges fast for x < a + 1.
HVUTIL_API void gser(double& gamser, double a, double x, double& gln);

// gcf: gammcf = Q(a, x) = 1 - P(a, x) by its continued fraction (modified
// Lentz), and gln = ln Gamma(a). When 100 steps do not converge it writes
// "Probmatic in gcf: x=<x> a=<a>" and a line end to standard output
// (flushed), then ends the process with "a too large, ITMAX too small in
// gcf". Converges fast for x >= a + 1.
HVUTIL_API void gcf(double& gammcf, double a, double x, double& gln);

// gammq: Q(a, x), by gser where x < a + 1 and by gcf elsewhere (so x = a + 1
// takes the continued fraction). For x < 0, a <= 0, a NaN x or x > 1e300 it
// writes "TK: gammq problem: x=<x> a=<a>" and a line end to standard output
// (flushed) and returns 1.0. A NaN a is not refused: it reaches gcf, which
// cannot converge and ends the process. Numbers in both diagnostics are in
// the stream's default general format (%g: 1, -1, 0.5, 10001, 1e+300).
HVUTIL_API double gammq(double a, double x);

// ---------------------------------------------------------------------------
// Random numbers (hvutil_random.cpp)
//
// Process-wide state that starts from the same constants at every load and
// that nothing can set or read: every process that loads the library sees
// the same sequence. Each call advances the state; the calls are not
// synchronised, so threads must serialise them.
//
// random0: the next uniform deviate in [0, 1) of the Wichmann-Hill generator
// (Applied Statistics algorithm AS 183) started from (3478, 9201, 5432). It
// never returns 1.0; it returns 0.0 only where the three scaled states sum to
// a whole number. Otherwise the sequence is R's "Wichmann-Hill" sequence from
// the same three seeds, value for value (R moves an exact 0 into (0, 1)).
HVUTIL_API double random0();

// dgasdev: the next standard normal deviate by the polar method, drawing
// pairs from random0. Each accepted pair gives two deviates: the first call
// returns one, the next call returns the other without drawing, so
// interleaving random0 calls changes both sequences.
HVUTIL_API double dgasdev();

#endif  // BLOCKLASSO_HVUTIL_H
