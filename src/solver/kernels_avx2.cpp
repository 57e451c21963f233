// The row kernels for processors with AVX2: kernels_body.h with 4-wide vectors,
// every function compiled for AVX2 through its target attribute (so the
// file needs no compiler flag of its own, and nothing outside its functions
// takes AVX2 instructions). Its table is kAvx2Kernels, which kernels.cpp
// chooses only where the processor and the operating system support AVX2.
// Where the compiler cannot target AVX2 (not x86-64), the file compiles to
// nothing.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
// The sweeps at -O3 in every optimising GCC build (R's default is -O2): the
// loops they unswitch and peel there are a fifth of the time. The level
// adds to fp_strict.h's rules and keeps them; flags given on the command
// line stay as given.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && !defined(__OPTIMIZE_SIZE__)
#pragma GCC optimize("O3")
#endif

#include "solver/solver.h"

#if BLOCKLASSO_AVX2_KERNELS
#define BL_TARGET __attribute__((target("avx2")))
#define BL_WIDTH 4
#define BL_NAMESPACE avx2
#define BL_TABLE kAvx2Kernels
#include "solver/kernels_body.h"
#endif
