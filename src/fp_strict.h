// The floating-point rules of the library, stated in its source so that they
// hold whatever flags a build adds: every library translation unit includes
// this header before anything else. No product and sum are contracted into a
// fused multiply-add, no sum is reassociated, no division becomes a
// multiplication by a reciprocal and NaN and infinity keep their meaning, so
// that every fit is the same bits in every build (the CMake build passes
// -ffp-contract=off -fno-fast-math as well; the R package, whose flags come
// from R and its users, relies on this header alone). A private header: it
// is not installed.
//
// What each compiler honours (docs/design.md, "The R package and R CMD
// check"):
//   GCC    the optimize pragma applies to every function defined after it,
//          so it must come before any header that defines functions; it
//          overrides -ffp-contract=fast and -ffast-math. It takes nothing
//          else from the command line away: the optimisation level and the
//          target stay as the build set them.
//   clang  FP_CONTRACT and `fp contract` turn off the contraction that
//          clang does by default (-ffp-contract=on) and float_control
//          restores precise semantics under -ffast-math; an explicit
//          -ffp-contract=fast (also implied by -ffast-math) still lets
//          clang's code generator fuse, which no pragma of clang 14 stops.
#ifndef BLOCKLASSO_FP_STRICT_H
#define BLOCKLASSO_FP_STRICT_H

#if defined(__clang__)
#pragma float_control(precise, on)
#pragma clang fp contract(off)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "no-fast-math")
#endif

#endif  // BLOCKLASSO_FP_STRICT_H
