// The row kernels for every processor: kernels.inc with 2-wide vectors and
// no target attribute, so that the compiler's baseline instruction set
// (SSE2 on x86-64, or plain scalar code where it has no vectors of two
// doubles) carries them. Its table is kPortableKernels.
#include "solver.h"

#define BL_TARGET
#define BL_WIDTH 2
#define BL_NAMESPACE portable
#define BL_TABLE kPortableKernels
#define BL_NAME "portable"
#include "kernels.inc"
