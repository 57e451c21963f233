/*
 *  blocklasso: offset-indexed vectors, matrices and matrix views of hvutil
 *
 *  SYNOPSIS
 *
 *    #include "hvutil.h"
 *    double* dvector(int nl, int nh);       void free_dvector(double* v, int nl, int nh);
 *    (fvector, ivector, usvector, lvector and their free_ routines alike)
 *    double** dmatrix(int nrl, int nrh, int ncl, int nch);
 *    (matrix, imatrix, bmatrix and their free_ routines alike)
 *    float** convert_matrix(float* a, int nrl, int nrh, int ncl, int nch);
 *    float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int oldch,
 *                      int newrl, int newcl);
 *
 *  DESCRIPTION
 *
 *    Heap arrays the caller subscripts with its own index range. For the
 *    range nl ... nh a block of nh - nl + 1 elements is taken from malloc
 *    and the pointer handed back is block - nl, so that v[nl] is the
 *    block's first element and v[nh] its last; the release routine frees
 *    v + nl, which is the block again. lvector keeps one spare element
 *    ahead of v[nl] (nh - nl + 2 elements, pointer block + 1 - nl).
 *
 *    A matrix is a block of nrh - nrl + 1 row pointers shifted by -nrl, and
 *    one block of nch - ncl + 1 elements per row, each row pointer shifted
 *    by -ncl; rows are released last to first, then the pointer block.
 *    convert_matrix and submatrix allocate only a row-pointer block over
 *    storage the caller keeps.
 *
 *    Elements are not initialised. An empty range (hi = lo - 1) asks the
 *    heap for zero bytes; a reversed one (hi < lo - 1) is a request no block
 *    can answer.
 *
 *  NOTES
 *
 *    Element counts are formed in 64-bit arithmetic (hvutil_heap.h), so no
 *    pair of int bounds overflows them. A refused request, or a reversed
 *    range, ends the process through hverror with the allocator's message;
 *    nothing is handed back half-made.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cstdint>
#include <cstdlib>

#include "hvutil.h"
#include "hvutil/hvutil_heap.h"

namespace {

using hvutil_heap::heap_block;
using hvutil_heap::release;
using hvutil_heap::span;

template <typename T>
T* offset_vector(int nl, int nh, const char* message) {
  T* block = static_cast<T*>(heap_block(span(nl, nh), sizeof(T), message));
  return block - nl;
}

template <typename T>
T** offset_matrix(int nrl, int nrh, int ncl, int nch, const char* message1,
                  const char* message2) {
  T** m = static_cast<T**>(heap_block(span(nrl, nrh), sizeof(T*), message1));
  m -= nrl;
  const std::int64_t ncol = span(ncl, nch);
  for (int i = nrl; i <= nrh; ++i) {
    m[i] = static_cast<T*>(heap_block(ncol, sizeof(T), message2));
    m[i] -= ncl;
  }
  return m;
}

template <typename T>
void free_offset_matrix(T** m, int nrl, int nrh, int ncl) {
  for (int i = nrh; i >= nrl; --i) release(m[i] + ncl);
  release(m + nrl);
}

}  // namespace

float* fvector(int nl, int nh) {
  return offset_vector<float>(nl, nh, "allocation failure in vector()");
}

double* dvector(int nl, int nh) {
  return offset_vector<double>(nl, nh, "allocation failure in vector()");
}

int* ivector(int nl, int nh) {
  return offset_vector<int>(nl, nh, "allocation failure in ivector()");
}

unsigned short* usvector(int nl, int nh) {
  return offset_vector<unsigned short>(nl, nh, "allocation failure in ivector()");
}

unsigned long* lvector(int nl, int nh) {
  // One spare element ahead of index nl.
  unsigned long* block = static_cast<unsigned long*>(
      heap_block(span(nl, nh) + 1, sizeof(unsigned long), "allocation failure in lvector()"));
  return block + 1 - nl;
}

void free_vector(float* v, int nl, int) { release(v + nl); }
void free_dvector(double* v, int nl, int) { release(v + nl); }
void free_ivector(int* v, int nl, int) { release(v + nl); }
void free_usvector(unsigned short* v, int nl, int) { release(v + nl); }
void free_lvector(unsigned long* v, int nl, int) { release(v + nl - 1); }

float** matrix(int nrl, int nrh, int ncl, int nch) {
  return offset_matrix<float>(nrl, nrh, ncl, nch, "allocation failure 1 in matrix()",
                              "allocation failure 2 in matrix()");
}

double** dmatrix(int nrl, int nrh, int ncl, int nch) {
  return offset_matrix<double>(nrl, nrh, ncl, nch, "allocation failure 1 in dmatrix()",
                               "allocation failure 2 in dmatrix()");
}

int** imatrix(int nrl, int nrh, int ncl, int nch) {
  return offset_matrix<int>(nrl, nrh, ncl, nch, "allocation failure 1 in imatrix()",
                            "allocation failure 2 in imatrix()");
}

bool** bmatrix(int nrl, int nrh, int ncl, int nch) {
  return offset_matrix<bool>(nrl, nrh, ncl, nch, "allocation failure 1 in bmatrix()",
                             "allocation failure 2 in bmatrix()");
}

void free_matrix(float** m, int nrl, int nrh, int ncl, int) {
  free_offset_matrix(m, nrl, nrh, ncl);
}
void free_dmatrix(double** m, int nrl, int nrh, int ncl, int) {
  free_offset_matrix(m, nrl, nrh, ncl);
}
void free_imatrix(int** m, int nrl, int nrh, int ncl, int) {
  free_offset_matrix(m, nrl, nrh, ncl);
}
void free_bmatrix(bool** m, int nrl, int nrh, int ncl, int) {
  free_offset_matrix(m, nrl, nrh, ncl);
}

float** convert_matrix(float* a, int nrl, int nrh, int ncl, int nch) {
  const std::int64_t nrow = span(nrl, nrh);
  const std::int64_t ncol = span(ncl, nch);
  float** m = static_cast<float**>(
      heap_block(nrow, sizeof(float*), "allocation failure in convert_matrix()"));
  m -= nrl;
  if (nrow > 0) {
    m[nrl] = a - ncl;
    for (int i = 1; i < nrow; ++i) m[nrl + i] = m[nrl + i - 1] + ncol;
  }
  return m;
}

void free_convert_matrix(float** b, int nrl, int, int, int) { release(b + nrl); }

float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int, int newrl, int newcl) {
  const std::int64_t nrow = span(oldrl, oldrh);
  float** m = static_cast<float**>(
      heap_block(nrow, sizeof(float*), "allocation failure in submatrix()"));
  m -= newrl;
  for (int i = oldrl, j = newrl; i <= oldrh; ++i, ++j) m[j] = a[i] + oldcl - newcl;
  return m;
}

void free_submatrix(float** b, int nrl, int, int, int) { release(b + nrl); }

