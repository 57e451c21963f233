/* The MPI glue as the R package builds it (blocklasso_mpi.so, where
 * ./configure found MPI): the registration of its .C entries, and the
 * guard that init.c gives the package's own. Only the package compiles
 * this file; the CMake build of the glue (libblocklasso_mpi) has none of it.
 *
 * The fitting entries run inside blocklasso's guarded call, which R's
 * R_GetCCallable hands over (the package registers it as it loads, and
 * block_lasso_mpi() loads the glue only after that): a fatal condition of
 * the library on this process is an R error here, with the heap blocks of
 * the call given back, and the glue's own refusal lines are the library's,
 * R warnings after the call. The other processes of the communicator are
 * then still inside the call's collective operations: as with any R error
 * on one process of an MPI job, the job ends when the script does.
 *
 * Registered with their argument types, under the entries' own names, so
 * that .C("X_path_block_mpi", ..., PACKAGE = "blocklasso_mpi") finds the
 * guarded one; symbol search is off. */
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "mpi/blocklasso_mpi.h"

static void (*run_guarded)(void (*fn)(void*), void* ctx);
static void (*report)(const char* entry, const char* why);

/* The glue's refusal lines (blocklasso_mpi.cpp), as the library's. */
void attribute_hidden blocklasso_mpi_r_report(const char* entry, const char* why) {
  report(entry, why);
}

/* Each entry's arguments, in order, for its call inside the guard. */
static void main_block(void* ctx) {
  void** a = (void**)ctx;
  X_main_block_mpi(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
}

static void lambda_max(void* ctx) {
  void** a = (void**)ctx;
  X_path_lambda_max_mpi(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                        a[11]);
}

static void path_block(void* ctx) {
  void** a = (void**)ctx;
  X_path_block_mpi(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                   a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21]);
}

static void guarded_X_main_block_mpi(const double* y, const double* X_vec, const int* n_vec,
                                     const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                     const double* lambda_ptr, const double* pen_wei,
                                     double* result, const int* first_ptr,
                                     const int* comm_ptr) {
  void* a[] = {(void*)y,        (void*)X_vec,   (void*)n_vec,      (void*)n_ptr,
               (void*)p_ptr,    (void*)bigK_ptr, (void*)lambda_ptr, (void*)pen_wei,
               (void*)result,   (void*)first_ptr, (void*)comm_ptr};
  run_guarded(main_block, a);
}

static void guarded_X_path_lambda_max_mpi(const double* y, const double* X_vec,
                                          const int* n_vec, const int* n_ptr, const int* p_ptr,
                                          const int* bigK_ptr, const double* pen_wei,
                                          const int* intercept_ptr, const int* standardize_ptr,
                                          double* result, const int* first_ptr,
                                          const int* comm_ptr) {
  void* a[] = {(void*)y,           (void*)X_vec,         (void*)n_vec,    (void*)n_ptr,
               (void*)p_ptr,       (void*)bigK_ptr,      (void*)pen_wei,  (void*)intercept_ptr,
               (void*)standardize_ptr, (void*)result,    (void*)first_ptr, (void*)comm_ptr};
  run_guarded(lambda_max, a);
}

static void guarded_X_path_block_mpi(const double* y, const double* X_vec, const int* n_vec,
                                     const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                                     const double* pen_wei, const int* L_ptr,
                                     const double* lambda, const int* intercept_ptr,
                                     const int* standardize_ptr, const int* rule_ptr,
                                     const double* thresh_ptr, const int* maxit_ptr,
                                     double* state, const double* lambda_prev_ptr, double* beta,
                                     double* a0, double* gap, int* sweeps, const int* first_ptr,
                                     const int* comm_ptr) {
  void* a[] = {(void*)y,         (void*)X_vec,          (void*)n_vec,
               (void*)n_ptr,     (void*)p_ptr,          (void*)bigK_ptr,
               (void*)pen_wei,   (void*)L_ptr,          (void*)lambda,
               (void*)intercept_ptr, (void*)standardize_ptr, (void*)rule_ptr,
               (void*)thresh_ptr, (void*)maxit_ptr,     (void*)state,
               (void*)lambda_prev_ptr, (void*)beta,     (void*)a0,
               (void*)gap,       (void*)sweeps,         (void*)first_ptr,
               (void*)comm_ptr};
  run_guarded(path_block, a);
}

/* The path request over the processes (blocklasso_path_mpi) with every
 * option, by address as .C hands it over: X_path_block_mpi's arguments
 * (first_ptr and comm_ptr last), with alpha, family, the observation
 * weights and offset (each with a flag: 0 = absent) and the deviance
 * outputs dev (L x bigK), null_dev (bigK) and fitted (bigK) between. */
typedef struct {
  blocklasso_path_request req;
  const int* first_ptr;
  const int* comm_ptr;
} mpi_request;

static void path_request(void* ctx) {
  const mpi_request* r = (const mpi_request*)ctx;
  blocklasso_path_mpi(&r->req, r->first_ptr, r->comm_ptr);
}

static void X_path_request_mpi(const double* y, const double* X_vec, const int* n_vec,
                               const int* n_ptr, const int* p_ptr, const int* bigK_ptr,
                               const double* pen_wei, const int* L_ptr, const double* lambda,
                               const int* intercept_ptr, const int* standardize_ptr,
                               const int* rule_ptr, const double* thresh_ptr,
                               const int* maxit_ptr, const double* alpha_ptr,
                               const int* family_ptr, const double* obs_w,
                               const int* has_obs_w, const double* offset,
                               const int* has_offset, double* state,
                               const double* lambda_prev_ptr, double* beta, double* a0,
                               double* gap, int* sweeps, double* dev, double* null_dev,
                               int* fitted, const int* first_ptr, const int* comm_ptr) {
  mpi_request r;
  memset(&r, 0, sizeof r);
  blocklasso_path_options_init(&r.req.opt);
  r.req.opt.intercept = *intercept_ptr;
  r.req.opt.standardize = *standardize_ptr;
  r.req.opt.rule = *rule_ptr;
  r.req.opt.thresh = *thresh_ptr;
  r.req.opt.maxit = *maxit_ptr;
  r.req.opt.alpha = *alpha_ptr;
  r.req.opt.family = *family_ptr;
  r.req.y = y;
  r.req.X = X_vec;
  r.req.n_vec = n_vec;
  r.req.n = *n_ptr;
  r.req.p = *p_ptr;
  r.req.bigK = *bigK_ptr;
  r.req.pen_wei = pen_wei;
  r.req.L = *L_ptr;
  r.req.lambda = lambda;
  r.req.state = state;
  r.req.lambda_prev = *lambda_prev_ptr;
  r.req.beta = beta;
  r.req.a0 = a0;
  r.req.gap = gap;
  r.req.sweeps = sweeps;
  r.req.obs_w = *has_obs_w ? obs_w : NULL;
  r.req.offset = *has_offset ? offset : NULL;
  r.req.dev = dev;
  r.req.null_dev = null_dev;
  r.req.fitted = fitted;
  r.first_ptr = first_ptr;
  r.comm_ptr = comm_ptr;
  run_guarded(path_request, &r);
}

#define as_dl_func(f) ((DL_FUNC)(void (*)(void))(f))

static R_NativePrimitiveArgType main_block_t[] = {REALSXP, REALSXP, INTSXP, INTSXP,
                                                  INTSXP,  INTSXP,  REALSXP, REALSXP,
                                                  REALSXP, INTSXP,  INTSXP};
static R_NativePrimitiveArgType lambda_max_t[] = {REALSXP, REALSXP, INTSXP, INTSXP,
                                                  INTSXP,  INTSXP,  REALSXP, INTSXP,
                                                  INTSXP,  REALSXP, INTSXP,  INTSXP};
static R_NativePrimitiveArgType path_block_t[] = {
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP};
static R_NativePrimitiveArgType path_request_t[] = {
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, INTSXP,
    REALSXP, INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP};
static R_NativePrimitiveArgType agree_t[] = {INTSXP, INTSXP, INTSXP};
static R_NativePrimitiveArgType traffic_t[] = {REALSXP};

#define GUARDED_ENTRY(name, types) \
  { #name, as_dl_func(&guarded_##name), (int)(sizeof types / sizeof types[0]), types }

static const R_CMethodDef c_methods[] = {
    GUARDED_ENTRY(X_main_block_mpi, main_block_t),
    GUARDED_ENTRY(X_path_lambda_max_mpi, lambda_max_t),
    GUARDED_ENTRY(X_path_block_mpi, path_block_t),
    {"X_path_request_mpi", as_dl_func(&X_path_request_mpi),
     (int)(sizeof path_request_t / sizeof path_request_t[0]), path_request_t},
    /* These take nothing from the library's heap. */
    {"blocklasso_mpi_agree", as_dl_func(&blocklasso_mpi_agree), 3, agree_t},
    {"blocklasso_mpi_traffic", as_dl_func(&blocklasso_mpi_traffic), 1, traffic_t},
    {"blocklasso_mpi_traffic_reset", as_dl_func(&blocklasso_mpi_traffic_reset), 0, NULL},
    {NULL, NULL, 0, NULL}};

/* A routine from R's table, back to its own type through void (*)(void),
 * as init.c put it there. */
#define from_dl_func(type, f) ((type)(void (*)(void))(f))

void attribute_visible R_init_blocklasso_mpi(DllInfo* dll) {
  run_guarded = from_dl_func(void (*)(void (*)(void*), void*),
                             R_GetCCallable("blocklasso", "run_guarded"));
  report = from_dl_func(void (*)(const char*, const char*), R_GetCCallable("blocklasso", "report"));
  R_registerRoutines(dll, c_methods, NULL, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
