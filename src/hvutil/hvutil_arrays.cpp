/*
 *  blocklasso: three- and four-index arrays of hvutil
 *
 *  SYNOPSIS
 *
 *    #include "hvutil.h"
 *    double*** dmatrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h);
 *    (fmatrix3, bmatrix3 alike)
 *    float**** fmatrix4(int nrl, int nrh, int ncl, int nch, int n3l, int n3h,
 *                       int n4l, int n4h);
 *    float*** f3tensor(int nrl, int nrh, int ncl, int nch, int ndl, int ndh);
 *    and their free_ routines
 *
 *  DESCRIPTION
 *
 *    Per-level arrays (dmatrix3, fmatrix3, bmatrix3, fmatrix4): every
 *    pointer array and every innermost run is a heap block of its own,
 *    shifted by its dimension's low bound and requested depth first (m,
 *    then m[nrl], its runs m[nrl][ncl] ..., then m[nrl + 1], ...). The
 *    release routines free the innermost blocks first, each pass with its
 *    indices descending, then the outer levels.
 *
 *    f3tensor: one contiguous row-major run of floats behind two pointer
 *    levels, three heap blocks in all, each with one element of front
 *    slack: nrow + 1 row pointers, nrow * ncol + 1 column pointers and
 *    nrow * ncol * ndep + 1 floats. t[i][j][k] is element
 *    ((i - nrl) ncol + (j - ncl)) ndep + (k - ndl) of the run.
 *
 *    Elements are not initialised. Every range is checked before the first
 *    request: a reversed one (hi < lo - 1) ends the process through hverror
 *    with the routine's message before anything is taken; an empty one
 *    (hi = lo - 1) is accepted, and the levels below it are not requested.
 *    A refused request ends the process with the same message; blocks
 *    already taken are not given back first, as the process ends anyway.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cstdint>
#include <cstdlib>

#include "hvutil.h"
#include "hvutil/hvutil_heap.h"

using hvutil_heap::heap_block;
using hvutil_heap::release;
using hvutil_heap::span;

namespace {

// A range the allocators can serve: empty (hi = lo - 1) or longer.
bool servable(int lo, int hi) { return span(lo, hi) >= 0; }

// Block of `count` pointers (or elements) shifted by `lo`.
template <typename T>
T* level_block(std::int64_t count, int lo, const char* message) {
  return static_cast<T*>(heap_block(count, sizeof(T), message)) - lo;
}

template <typename T>
T*** offset_matrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h, const char* message) {
  if (!servable(nrl, nrh) || !servable(ncl, nch) || !servable(n3l, n3h)) hverror(message);
  const std::int64_t nrow = span(nrl, nrh), ncol = span(ncl, nch), ndep = span(n3l, n3h);
  T*** m = level_block<T**>(nrow, nrl, message);
  for (int i = nrl; i <= nrh; ++i) {
    m[i] = level_block<T*>(ncol, ncl, message);
    for (int j = ncl; j <= nch; ++j) m[i][j] = level_block<T>(ndep, n3l, message);
  }
  return m;
}

template <typename T>
void free_offset_matrix3(T*** m, int nrl, int nrh, int ncl, int nch, int n3l) {
  for (int i = nrh; i >= nrl; --i)
    for (int j = nch; j >= ncl; --j) release(m[i][j] + n3l);
  for (int i = nrh; i >= nrl; --i) release(m[i] + ncl);
  release(m + nrl);
}

// Pointer and element counts of f3tensor are products of spans of up to 2^32
// each; a product beyond this bound (far past any address space) is refused
// rather than wrapped.
constexpr std::int64_t kMaxElements = INT64_C(1) << 56;

std::int64_t product_or_refused(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0) return -1;
  if (a != 0 && b > kMaxElements / a) return -1;
  return a * b;
}

}  // namespace

double*** dmatrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h) {
  return offset_matrix3<double>(nrl, nrh, ncl, nch, n3l, n3h, "error in dmatrix3");
}

float*** fmatrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h) {
  return offset_matrix3<float>(nrl, nrh, ncl, nch, n3l, n3h, "error in fmatrix3");
}

bool*** bmatrix3(int nrl, int nrh, int ncl, int nch, int n3l, int n3h) {
  return offset_matrix3<bool>(nrl, nrh, ncl, nch, n3l, n3h, "error in bmatrix3");
}

void free_dmatrix3(double*** m, int nrl, int nrh, int ncl, int nch, int n3l, int) {
  free_offset_matrix3(m, nrl, nrh, ncl, nch, n3l);
}

void free_fmatrix3(float*** m, int nrl, int nrh, int ncl, int nch, int n3l, int) {
  free_offset_matrix3(m, nrl, nrh, ncl, nch, n3l);
}

void free_bmatrix3(bool*** m, int nrl, int nrh, int ncl, int nch, int n3l, int) {
  free_offset_matrix3(m, nrl, nrh, ncl, nch, n3l);
}

float**** fmatrix4(int nrl, int nrh, int ncl, int nch, int n3l, int n3h, int n4l, int n4h) {
  const char* message = "error in fmatrix4";
  if (!servable(nrl, nrh) || !servable(ncl, nch) || !servable(n3l, n3h) || !servable(n4l, n4h))
    hverror(message);
  const std::int64_t nrow = span(nrl, nrh), ncol = span(ncl, nch);
  const std::int64_t n3 = span(n3l, n3h), n4 = span(n4l, n4h);
  float**** m = level_block<float***>(nrow, nrl, message);
  for (int i = nrl; i <= nrh; ++i) {
    m[i] = level_block<float**>(ncol, ncl, message);
    for (int j = ncl; j <= nch; ++j) {
      m[i][j] = level_block<float*>(n3, n3l, message);
      for (int k = n3l; k <= n3h; ++k) m[i][j][k] = level_block<float>(n4, n4l, message);
    }
  }
  return m;
}

void free_fmatrix4(float**** m, int nrl, int nrh, int ncl, int nch, int n3l, int n3h, int n4l,
                   int) {
  for (int i = nrh; i >= nrl; --i)
    for (int j = nch; j >= ncl; --j)
      for (int k = n3h; k >= n3l; --k) release(m[i][j][k] + n4l);
  for (int i = nrh; i >= nrl; --i)
    for (int j = nch; j >= ncl; --j) release(m[i][j] + n3l);
  for (int i = nrh; i >= nrl; --i) release(m[i] + ncl);
  release(m + nrl);
}

// Three blocks, each with one element of front slack ahead of its first
// index: nrow + 1 row pointers, nrow * ncol + 1 column pointers (one per
// (i, j), chained ncol apart per row) and nrow * ncol * ndep + 1 floats (one
// run, chained ndep apart per (i, j)). The pointer blocks always have room
// for the anchors t[nrl] and t[nrl][ncl] that free_f3tensor reads back, even
// when there are no rows or no columns to chain.
float*** f3tensor(int nrl, int nrh, int ncl, int nch, int ndl, int ndh) {
  const char* message1 = "allocation failure 1 in f3tensor()";
  const char* message2 = "allocation failure 2 in f3tensor()";
  const char* message3 = "allocation failure 3 in f3tensor()";
  if (!servable(nrl, nrh)) hverror(message1);
  if (!servable(ncl, nch)) hverror(message2);
  if (!servable(ndl, ndh)) hverror(message3);
  const std::int64_t nrow = span(nrl, nrh), ncol = span(ncl, nch), ndep = span(ndl, ndh);
  const std::int64_t cells = product_or_refused(nrow, ncol);
  if (cells < 0) hverror(message2);
  const std::int64_t elements = product_or_refused(cells, ndep);
  if (elements < 0) hverror(message3);
  const std::int64_t anchors = cells > 0 ? cells : 1;

  float*** t = static_cast<float***>(
      heap_block((nrow > 0 ? nrow : 1) + 1, sizeof(float**), message1));
  t += 1 - static_cast<std::int64_t>(nrl);
  float** columns = static_cast<float**>(heap_block(anchors + 1, sizeof(float*), message2));
  t[nrl] = columns + 1 - static_cast<std::int64_t>(ncl);
  float* data = static_cast<float*>(heap_block(elements + 1, sizeof(float), message3));
  t[nrl][ncl] = data + 1 - static_cast<std::int64_t>(ndl);

  if (cells > 0)
    for (int j = ncl + 1; j <= nch; ++j) t[nrl][j] = t[nrl][j - 1] + ndep;
  for (int i = nrl + 1; i <= nrh; ++i) {
    t[i] = t[i - 1] + ncol;
    if (ncol == 0) continue;  // no column pointers to chain in this row
    t[i][ncl] = t[i - 1][ncl] + ncol * ndep;
    for (int j = ncl + 1; j <= nch; ++j) t[i][j] = t[i][j - 1] + ndep;
  }
  return t;
}

void free_f3tensor(float*** t, int nrl, int, int ncl, int, int ndl, int) {
  release(t[nrl][ncl] + ndl - 1);
  release(t[nrl] + ncl - 1);
  release(t + nrl - 1);
}

