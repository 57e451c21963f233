// Private to the path entries: the fit of one binomial or Poisson block
// along a certified path (fit_glm.cpp), its working storage, and what it
// reads of the request beyond a least-squares block. The losses row by row
// are in loss_glm.h; docs/design.md, "Binomial and Poisson blocks", walks
// through the outer loop, its safeguard and the certificate.
#ifndef BLOCKLASSO_PATH_GLM_H
#define BLOCKLASSO_PATH_GLM_H

#include <cstdint>

#include "path/path.h"

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace blpath {

constexpr int kBinomial = 1;  // the request's family codes (blocklasso.h)
constexpr int kPoisson = 2;

// Most columns (the intercept's among them, less one) the dual point's
// projection takes; beyond that the dual point is 0 and the gap 1.
inline int glm_umax(int q) { return q < 128 ? q : 128; }

// Working storage of one thread, sized by the largest block: n values per
// row array, q per column array.
struct GlmWork {
  int q = 0, umax = 0;
  double* Z = nullptr;      // n x q working design (when centred or scaled)
  double* eta = nullptr;    // linear predictor
  double* mu = nullptr;     // means
  double* om = nullptr;     // the quadratic model's weights
  double* res = nullptr;    // its working residual
  double* deta = nullptr;   // the step's change of eta
  double* trial = nullptr;  // eta along the step
  double* th = nullptr;     // the dual direction
  double* base = nullptr;   // offset + Z b
  double* cd = nullptr;     // the projection's C delta
  double* ly = nullptr;     // the rows' row_log(y) (loss_glm.h)
  double* wv = nullptr;     // the certificate's correction weights v f''(eta)
  double* thref = nullptr;  // the dual direction of a lambda's first certificate
  double* xbar = nullptr;   // q: weighted means (0 without intercept)
  double* sd = nullptr;     // q: weighted scales (1 without standardisation)
  double* h = nullptr;      // q: the model's curvatures; the step's coefficients
  double* b = nullptr;      // q: coefficients, working scale
  double* bt = nullptr;     // q: the model's minimiser
  double* t = nullptr;      // q: thresholds lambda * w_j
  double* zt = nullptr;     // q: z_j' theta0
  double* nrm = nullptr;    // q: ||z_j||, 0 for a zero working column
  double* ztref = nullptr;  // q: z_j' thref
  double* bback = nullptr;  // q: the solution one lambda back (extrapolated starts)
  double* blast = nullptr;  // q: the solution at the lambda before this one
  double* C = nullptr;      // (umax+1)^2: the projection's Gram matrix and factor
  double* rhs = nullptr;    // umax + 1
  double* delta = nullptr;  // umax + 1
  double* tgt = nullptr;    // umax + 1: the corrected columns' z_j'theta
  double* G = nullptr;      // (umax+1)^2: the last certificate's Gram matrix, kept for
                            // the model's exact solve at the same means
  int* inS = nullptr;       // q: in the working set
  int* U = nullptr;         // q: the corrected columns, a list
  int* inU = nullptr;       // q: unpenalised
  int* inC = nullptr;       // q: corrected in the dual point (unpenalised, or a threshold
                            // below the rounding of its correlation)
  int* hok = nullptr;       // q: h holds the model's curvature at the present means
  int* GU = nullptr;        // q + 2: G's order (-1: none kept), its intercept (0/1), its
                            // columns
};

struct GlmBlock {
  Block blk;              // the data and options (X packed, n_k x q)
  const double* v;        // n_k observation weights, or null (all 1)
  const double* off;      // n_k offsets, or null (0)
  int family;             // kBinomial or kPoisson
};

struct GlmOut {
  Out out;                // beta, a0, gap, sweeps as a least-squares block's
  double* dev;            // dev[l * bigK], or null
  double* null_dev;       // the block's one value, or null
  int* fitted;            // the block's one value, or null
};

void glm_sizes(std::int64_t n_max, int q, bool transform, std::int64_t* doubles,
               std::int64_t* ints);
void glm_carve(GlmWork& wk, double* dbl, int* ints, std::int64_t n_max, int q, bool transform);

// The certified path of one block (fit_glm.cpp). Returns false when its
// arithmetic left the range of double (its outputs from there on NaN).
bool fit_glm_block(const GlmBlock& gb, GlmWork& wk, const double* lambda, int L,
                   double lambda_prev, double thresh, int maxit, double* state,
                   const GlmOut& out);

// The block's smallest lambda at which every penalised coefficient is 0:
// max over penalised j of |z_j'theta0| / (alpha w_j) at the fit of the
// intercept and the unpenalised columns alone (a fit at lambda = inf, to a
// gap of 1e-10 or 1000 sweeps); 0 for an empty or edge block, NaN where it
// overflowed.
// beta and state: q values of scratch.
double glm_lambda_max(const GlmBlock& gb, GlmWork& wk, double* beta, double* state);

}  // namespace blpath
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_PATH_GLM_H
