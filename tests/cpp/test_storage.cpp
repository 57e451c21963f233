// Offset-indexed vectors, matrices and views: index ranges, the layout the
// pointers promise, the release routines, and the message of every refused
// request.
#include <gtest/gtest.h>
#include <malloc.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "hvutil.h"

namespace {

// Writes a distinct value at every index of [nl, nh] and reads them back; the
// addresses must be consecutive, so the range is one block.
template <typename T>
void check_vector_range(T* v, int nl, int nh) {
  for (int i = nl; i <= nh; ++i) v[i] = static_cast<T>(i - nl + 1);
  for (int i = nl; i <= nh; ++i) {
    ASSERT_EQ(v[i], static_cast<T>(i - nl + 1));
    ASSERT_EQ(&v[i] - &v[nl], i - nl);
  }
}

struct Range {
  int nl, nh;
};
const Range kRanges[] = {{1, 10}, {0, 9}, {-5, 5}, {7, 7}, {100, 163}};

TEST(Vectors, EveryIndexOfTheRangeIsUsable) {
  for (const Range& r : kRanges) {
    SCOPED_TRACE(std::to_string(r.nl) + ".." + std::to_string(r.nh));
    double* d = dvector(r.nl, r.nh);
    check_vector_range(d, r.nl, r.nh);
    // The block starts at index nl and holds the whole range.
    EXPECT_GE(malloc_usable_size(d + r.nl), sizeof(double) * (r.nh - r.nl + 1));
    free_dvector(d, r.nl, r.nh);
    float* f = fvector(r.nl, r.nh);
    check_vector_range(f, r.nl, r.nh);
    free_vector(f, r.nl, r.nh);
    int* iv = ivector(r.nl, r.nh);
    check_vector_range(iv, r.nl, r.nh);
    free_ivector(iv, r.nl, r.nh);
    unsigned short* us = usvector(r.nl, r.nh);
    check_vector_range(us, r.nl, r.nh);
    free_usvector(us, r.nl, r.nh);
  }
}

TEST(Vectors, LvectorKeepsOneElementOfFrontSlack) {
  for (const Range& r : kRanges) {
    unsigned long* v = lvector(r.nl, r.nh);
    check_vector_range(v, r.nl - 1, r.nh);  // the slack element is addressable too
    // The heap block begins at the slack element, one ahead of index nl.
    EXPECT_GE(malloc_usable_size(v + r.nl - 1), sizeof(unsigned long) * (r.nh - r.nl + 2));
    free_lvector(v, r.nl, r.nh);
  }
}

TEST(Vectors, EmptyRangeIsAUsableZeroElementBlock) {
  double* d = dvector(5, 4);
  ASSERT_NE(d + 5, nullptr);
  free_dvector(d, 5, 4);
  unsigned long* l = lvector(5, 4);
  l[4] = 42;  // the slack element alone
  EXPECT_EQ(l[4], 42u);
  free_lvector(l, 5, 4);
}

template <typename T>
void check_matrix(T** m, int nrl, int nrh, int ncl, int nch) {
  for (int i = nrl; i <= nrh; ++i)
    for (int j = ncl; j <= nch; ++j) m[i][j] = static_cast<T>((i - nrl) * 16 + (j - ncl) + 1);
  for (int i = nrl; i <= nrh; ++i) {
    for (int j = ncl; j <= nch; ++j) {
      ASSERT_EQ(m[i][j], static_cast<T>((i - nrl) * 16 + (j - ncl) + 1));
      ASSERT_EQ(&m[i][j] - &m[i][ncl], j - ncl);
    }
    // Each row is a block of its own.
    ASSERT_GE(malloc_usable_size(&m[i][ncl]), sizeof(T) * (nch - ncl + 1));
  }
  ASSERT_GE(malloc_usable_size(&m[nrl]), sizeof(T*) * (nrh - nrl + 1));
}

TEST(Matrices, EveryIndexPairIsUsable) {
  const struct {
    int nrl, nrh, ncl, nch;
  } shapes[] = {{1, 3, 1, 4}, {0, 4, 0, 2}, {-2, 2, 3, 5}, {0, 0, 0, 0}, {1, 8, -3, 1}};
  for (const auto& s : shapes) {
    double** d = dmatrix(s.nrl, s.nrh, s.ncl, s.nch);
    check_matrix(d, s.nrl, s.nrh, s.ncl, s.nch);
    free_dmatrix(d, s.nrl, s.nrh, s.ncl, s.nch);
    float** f = matrix(s.nrl, s.nrh, s.ncl, s.nch);
    check_matrix(f, s.nrl, s.nrh, s.ncl, s.nch);
    free_matrix(f, s.nrl, s.nrh, s.ncl, s.nch);
    int** im = imatrix(s.nrl, s.nrh, s.ncl, s.nch);
    check_matrix(im, s.nrl, s.nrh, s.ncl, s.nch);
    free_imatrix(im, s.nrl, s.nrh, s.ncl, s.nch);
    bool** b = bmatrix(s.nrl, s.nrh, s.ncl, s.nch);
    for (int i = s.nrl; i <= s.nrh; ++i)
      for (int j = s.ncl; j <= s.nch; ++j) b[i][j] = (i + j) % 2 == 0;
    for (int i = s.nrl; i <= s.nrh; ++i)
      for (int j = s.ncl; j <= s.nch; ++j) ASSERT_EQ(b[i][j], (i + j) % 2 == 0);
    free_bmatrix(b, s.nrl, s.nrh, s.ncl, s.nch);
  }
}

TEST(Matrices, ZeroColumnsStillGiveOneBlockPerRow) {
  int** m = imatrix(0, 1, 0, -1);  // the solver's table when it has no coefficients
  EXPECT_NE(m[0], m[1]);
  free_imatrix(m, 0, 1, 0, -1);
}

TEST(Views, ConvertMatrixIndexesARowMajorArray) {
  float a[] = {1, 2, 3, 4, 5, 6};
  float** m = convert_matrix(a, 1, 2, 1, 3);
  EXPECT_EQ(m[2][1], 4);
  EXPECT_EQ(m[1][3], 3);
  EXPECT_EQ(&m[1][1], &a[0]);
  EXPECT_EQ(&m[2][3], &a[5]);
  m[2][2] = 50;  // writes go to the caller's storage
  EXPECT_EQ(a[4], 50);
  free_convert_matrix(m, 1, 2, 1, 3);

  float** z = convert_matrix(a, 0, 1, -1, 1);  // other bounds, same array
  EXPECT_EQ(z[0][-1], 1);
  EXPECT_EQ(z[1][1], 6);
  free_convert_matrix(z, 0, 1, -1, 1);
}

TEST(Views, SubmatrixReindexesRowsOfAnExistingMatrix) {
  float** a = matrix(1, 4, 1, 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) a[i][j] = static_cast<float>(10 * i + j);
  // Rows 2..3, columns from 2 on, seen as rows 0.. and columns 0..
  float** s = submatrix(a, 2, 3, 2, 4, 0, 0);
  EXPECT_EQ(s[0][0], 22);
  EXPECT_EQ(s[1][2], 34);
  s[1][0] = -1;
  EXPECT_EQ(a[3][2], -1);
  free_submatrix(s, 0, 1, 0, 2);
  // The view may also be re-based upwards.
  float** t = submatrix(a, 1, 4, 1, 4, 5, 7);
  EXPECT_EQ(t[5][7], 11);
  EXPECT_EQ(t[8][10], 44);
  free_submatrix(t, 5, 8, 7, 10);
  free_matrix(a, 1, 4, 1, 4);
}

// ---------------------------------------------------------------------------
// Refused requests: in a child whose address space is capped, a huge range
// is refused and the allocator's own message ends the process.

struct Refusal {
  const char* what;
  std::function<void()> request;
  const char* message;
};

TEST(Refusals, EachAllocatorEndsWithItsOwnMessage) {
  const int big = INT_MAX - 1;
  static float cells[4];
  static float* rows[2] = {cells, cells + 2};
  const Refusal cases[] = {
      {"fvector", [=] { fvector(0, big); }, "allocation failure in vector()"},
      {"dvector", [=] { dvector(1, big); }, "allocation failure in vector()"},
      {"ivector", [=] { ivector(0, big); }, "allocation failure in ivector()"},
      {"usvector", [=] { usvector(-big, big); }, "allocation failure in ivector()"},
      {"lvector", [=] { lvector(0, big); }, "allocation failure in lvector()"},
      {"matrix rows", [=] { matrix(0, big, 0, 1); }, "allocation failure 1 in matrix()"},
      {"matrix row", [=] { matrix(0, 1, 0, big); }, "allocation failure 2 in matrix()"},
      {"dmatrix rows", [=] { dmatrix(0, big, 0, 1); }, "allocation failure 1 in dmatrix()"},
      {"dmatrix row", [=] { dmatrix(0, 1, 0, big); }, "allocation failure 2 in dmatrix()"},
      {"imatrix rows", [=] { imatrix(0, big, 0, 1); }, "allocation failure 1 in imatrix()"},
      {"imatrix row", [=] { imatrix(0, 1, 0, big); }, "allocation failure 2 in imatrix()"},
      {"bmatrix rows", [=] { bmatrix(0, big, 0, 1); }, "allocation failure 1 in bmatrix()"},
      {"bmatrix row", [=] { bmatrix(0, 1, -big, big); }, "allocation failure 2 in bmatrix()"},
      {"convert_matrix", [=] { convert_matrix(cells, 0, big, 0, 1); },
       "allocation failure in convert_matrix()"},
      {"submatrix", [=] { submatrix(rows, 0, big, 0, 1, 0, 0); },
       "allocation failure in submatrix()"},
      // A reversed range can never be answered either.
      {"reversed dvector", [] { dvector(5, 2); }, "allocation failure in vector()"},
      {"reversed matrix rows", [] { dmatrix(3, 1, 0, 1); }, "allocation failure 1 in dmatrix()"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildOutcome o = run_in_child([&] {
      cap_address_space(1u << 30);
      c.request();
      std::fputs("returned", stdout);
    });
    expect_fatal_exit(o, c.message);
  }
}

}  // namespace
