// The row kernels for every processor: kernels_body.h with 2-wide vectors and
// no target attribute, so that the compiler's baseline instruction set
// (SSE2 on x86-64, or plain scalar code where it has no vectors of two
// doubles) carries them. Its table is kPortableKernels.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below
// The sweeps at -O3 in every optimising GCC build (R's default is -O2): the
// loops they unswitch and peel there are a fifth of the time. The level
// adds to fp_strict.h's rules and keeps them; flags given on the command
// line stay as given.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && !defined(__OPTIMIZE_SIZE__)
#pragma GCC optimize("O3")
#endif

#include "solver/solver.h"

#define BL_TARGET
#define BL_WIDTH 2
#define BL_NAMESPACE portable
#define BL_TABLE kPortableKernels
#include "solver/kernels_body.h"
