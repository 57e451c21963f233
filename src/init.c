/* The R package's registration of the library's .C entries: only the
 * package compiles this file (the CMake build lists its sources and leaves
 * it out), so the library itself still uses no R API. Every entry is
 * registered with its argument count and types, so that R refuses a call
 * with the wrong number of arguments or an argument of the wrong type
 * instead of handing the library memory of another kind. Symbol search is
 * off (R finds only what is registered here); symbols are not forced, so
 * that .C("X_main_block", ..., PACKAGE = "blocklasso") by name keeps
 * working for those who call the entries by hand, next to the package's
 * own calls through the registered objects (C_X_path_block and so on). */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "blocklasso.h"

/* Types of the arguments, in the order blocklasso.h declares them. */
static R_NativePrimitiveArgType main_block_t[] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, REALSXP};
static R_NativePrimitiveArgType lambda_max_t[] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, INTSXP, REALSXP};
static R_NativePrimitiveArgType path_block_t[] = {
    REALSXP, REALSXP, INTSXP, INTSXP,  INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, INTSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};
static R_NativePrimitiveArgType kernels_t[] = {INTSXP};
static R_NativePrimitiveArgType set_threads_t[] = {INTSXP};
static R_NativePrimitiveArgType get_threads_t[] = {INTSXP, INTSXP, INTSXP};

#define ENTRY(name, types) \
  { #name, (DL_FUNC)&name, (int)(sizeof types / sizeof types[0]), types }

static const R_CMethodDef c_methods[] = {
    ENTRY(X_main_block, main_block_t),
    ENTRY(X_main_block_packed, main_block_t),
    ENTRY(X_path_lambda_max, lambda_max_t),
    ENTRY(X_path_block, path_block_t),
    ENTRY(blocklasso_set_kernels, kernels_t),
    ENTRY(blocklasso_get_kernels, kernels_t),
    ENTRY(blocklasso_set_threads, set_threads_t),
    ENTRY(blocklasso_get_threads, get_threads_t),
    {NULL, NULL, 0, NULL}};

void attribute_visible R_init_blocklasso(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, NULL, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
