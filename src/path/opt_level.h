// The optimisation level of the path's files: -O3, that of the CMake
// Release build, in every optimising GCC build, R's (-O2 by default)
// included. Included right after fp_strict.h, before any header that
// defines functions (GCC's optimize pragma applies to the functions defined
// after it). The level adds to fp_strict.h's rules and keeps them (no
// contraction into fused multiply-add, no reassociation: -O3 vectorises no
// sum that the code gives in order), so the bits are those of any other
// level; flags given on the command line stay as given. Not for a build
// that optimises for size or not at all, and not for clang, which takes no
// such pragma.
#ifndef BLOCKLASSO_PATH_OPT_LEVEL_H
#define BLOCKLASSO_PATH_OPT_LEVEL_H

#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && !defined(__OPTIMIZE_SIZE__)
#pragma GCC optimize("O3")
#endif

#endif  // BLOCKLASSO_PATH_OPT_LEVEL_H
