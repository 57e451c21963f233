// Prints values of the hvutil routines for R to check against its own
// functions. Every number is written in C's hexadecimal floating format
// (%a), so R reads back exactly the bits that were computed.
//
//   hvutil_values uniform N   the first N random0 values since load
//   hvutil_values normal N    the first N dgasdev values since load
//   hvutil_values gamma       lines "a x gammq(a, x) gammln(a)" over a grid
//   hvutil_values solve       lines "n A b x Ainv" (row-major; x solves A x = b
//                             by ludcmp and lubksb, Ainv is invv(A))
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hvutil.h"

namespace {

void print_uniform(int n) {
  for (int i = 0; i < n; ++i) std::printf("%a\n", random0());
}

void print_normal(int n) {
  for (int i = 0; i < n; ++i) std::printf("%a\n", dgasdev());
}

// Both methods, the switch at x = a + 1, tiny and large arguments; every
// point stays inside the iteration limits.
void print_gamma() {
  const double as[] = {1e-3, 0.1, 0.5, 1, 1.5, 2, 3.7, 7, 10, 20.5, 35, 60};
  const double xs[] = {1e-8, 1e-3, 0.05, 0.3, 0.9, 1, 1.5, 2, 3, 4.5, 6, 8,
                       11, 15, 21.5, 30, 36, 45, 61, 80, 120, 300};
  for (double a : as) {
    for (double x : xs) std::printf("%a %a %a %a\n", a, x, gammq(a, x), gammln(a));
    std::printf("%a %a %a %a\n", a, a + 1, gammq(a, a + 1), gammln(a));
  }
}

// A small linear congruential generator of our own, so that the matrices are
// the same on every machine.
struct Lcg {
  unsigned long long s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  }
};

void print_solve_case(int n, double** a, const double* b_in) {
  double** lu = dmatrix(1, n, 1, n);
  double** inv = dmatrix(1, n, 1, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) lu[i][j] = inv[i][j] = a[i][j];
  int* indx = ivector(1, n);
  double* x = dvector(1, n);
  for (int i = 1; i <= n; ++i) x[i] = b_in[i];
  if (!ludcmp(lu, n, indx) || !invv(inv, n)) std::exit(2);
  lubksb(lu, n, indx, x);
  std::printf("%d", n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) std::printf(" %a", a[i][j]);
  for (int i = 1; i <= n; ++i) std::printf(" %a", b_in[i]);
  for (int i = 1; i <= n; ++i) std::printf(" %a", x[i]);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) std::printf(" %a", inv[i][j]);
  std::printf("\n");
  free_dvector(x, 1, n);
  free_ivector(indx, 1, n);
  free_dmatrix(inv, 1, n, 1, n);
  free_dmatrix(lu, 1, n, 1, n);
}

void print_solve() {
  Lcg g{20240611};
  const int sizes[] = {1, 2, 3, 4, 6, 10, 25, 50};
  for (int kind = 0; kind < 3; ++kind) {
    for (int n : sizes) {
      double** a = dmatrix(1, n, 1, n);
      double* b = dvector(1, n);
      for (int i = 1; i <= n; ++i) {
        b[i] = g.next();
        for (int j = 1; j <= n; ++j) {
          if (kind == 0) a[i][j] = g.next();                 // dense, well conditioned
          if (kind == 1) a[i][j] = 1.0 / (i + j - 1);        // Hilbert (only small n)
          if (kind == 2) a[i][j] = g.next() * (i == j ? 1e-3 : 1) * (j > n / 2 ? 1e4 : 1);
        }
      }
      if (kind != 1 || n <= 10) print_solve_case(n, a, b);
      free_dvector(b, 1, n);
      free_dmatrix(a, 1, n, 1, n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "uniform") == 0) {
    print_uniform(std::atoi(argv[2]));
  } else if (argc >= 3 && std::strcmp(argv[1], "normal") == 0) {
    print_normal(std::atoi(argv[2]));
  } else if (argc >= 2 && std::strcmp(argv[1], "gamma") == 0) {
    print_gamma();
  } else if (argc >= 2 && std::strcmp(argv[1], "solve") == 0) {
    print_solve();
  } else {
    std::fprintf(stderr, "usage: %s uniform N | normal N | gamma | solve\n", argv[0]);
    return 2;
  }
  return 0;
}
