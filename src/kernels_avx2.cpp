// The row kernels for processors with AVX2: kernels.inc with 4-wide vectors,
// every function compiled for AVX2 through its target attribute (so the
// file needs no compiler flag of its own, and nothing outside its functions
// takes AVX2 instructions). Its table is kAvx2Kernels, which kernels.cpp
// chooses only where the processor and the operating system support AVX2.
// Where the compiler cannot target AVX2 (not x86-64), the file compiles to
// nothing.
#include "solver.h"

#if BLOCKLASSO_AVX2_KERNELS
#define BL_TARGET __attribute__((target("avx2")))
#define BL_WIDTH 4
#define BL_NAMESPACE avx2
#define BL_TABLE kAvx2Kernels
#define BL_NAME "avx2"
#include "kernels.inc"
#endif
