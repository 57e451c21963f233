/*
 *  blocklasso: uniform and Gaussian random numbers of hvutil
 *
 *  SYNOPSIS
 *
 *    #include "hvutil.h"
 *    double random0();
 *    double dgasdev();
 *
 *  DESCRIPTION
 *
 *    random0 is the Wichmann-Hill generator: three multiplicative
 *    congruential generators
 *        ix <- 171 ix mod 30269,  iy <- 172 iy mod 30307,  iz <- 170 iz mod 30323,
 *    whose scaled states are added and reduced mod 1. The multipliers are
 *    primitive roots of the three prime moduli, so each cycles through all
 *    m - 1 non-zero states, and the sum has period
 *    lcm(30268, 30306, 30322) = 6 953 607 871 644, about 7e12.
 *    Each step is taken in Schrage's form: with m = a q + r and r < q
 *    (30269 = 171 * 177 + 2, 30307 = 172 * 176 + 35, 30323 = 170 * 178 + 63),
 *        a (x mod q) - r (x div q)
 *    equals a x mod m or a x mod m - m, so adding m to a negative value
 *    finishes the step with every intermediate value below m. The state is
 *    always in 1 ... m - 1. fmod of the sum (below 3) by 1 is exact, so the
 *    result lies in [0, 1) and is never 1.0.
 *
 *    dgasdev is the polar method: draw (v1, v2) uniform on the square
 *    [-1, 1)^2 until 0 < r^2 = v1^2 + v2^2 < 1 (a fraction pi / 4 of pairs
 *    is kept); then
 *        v1 sqrt(-2 ln r^2 / r^2),  v2 sqrt(-2 ln r^2 / r^2)
 *    are two independent standard normal deviates. The second is returned
 *    at once, the first is kept for the next call.
 *
 *  ACCURACY
 *
 *    random0 gives R's "Wichmann-Hill" sequence from the same three seeds,
 *    value for value (R moves an exact 0 into (0, 1)). The normal deviates
 *    are exact up to the rounding of the log, the square root and the
 *    products.
 *
 *  NOTES
 *
 *    The state lives in function statics with constant initialisers: they
 *    hold their starting values (3478, 9201, 5432; no spare deviate) from
 *    load, without any code running, and nothing can set or read them.
 *    Every call advances the state without synchronisation, so threads
 *    must serialise the calls.
 *
 *  REFERENCES
 *
 *    B. A. Wichmann and I. D. Hill, Algorithm AS 183: An efficient and
 *    portable pseudo-random number generator, Appl. Statist. 31 (1982)
 *    188-190.
 *    L. Schrage, A more portable Fortran random number generator, ACM
 *    Trans. Math. Software 5 (1979) 132-138.
 *    G. Marsaglia and T. A. Bray, A convenient method for generating normal
 *    variables, SIAM Rev. 6 (1964) 260-264.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <cmath>
#include <cstdint>

#include "hvutil.h"

double random0() {
  static std::int64_t ix = 3478, iy = 9201, iz = 5432;
  ix = 171 * (ix % 177) - 2 * (ix / 177);
  iy = 172 * (iy % 176) - 35 * (iy / 176);
  iz = 170 * (iz % 178) - 63 * (iz / 178);
  if (ix < 0) ix += 30269;
  if (iy < 0) iy += 30307;
  if (iz < 0) iz += 30323;
  return std::fmod(ix / 30269.0 + iy / 30307.0 + iz / 30323.0, 1.0);
}

double dgasdev() {
  static int iset = 0;
  static double gset = 0.0;
  if (iset != 0) {
    iset = 0;
    return gset;
  }
  double v1, v2, rsq;
  do {
    v1 = 2.0 * random0() - 1.0;
    v2 = 2.0 * random0() - 1.0;
    rsq = v1 * v1 + v2 * v2;
  } while (!(rsq < 1.0 && rsq != 0.0));
  const double fac = std::sqrt(-2.0 * std::log(rsq) / rsq);
  gset = v1 * fac;
  iset = 1;
  return v2 * fac;
}
