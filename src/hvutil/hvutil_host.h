/* Private to the R package's build of the library (BLOCKLASSO_R_PACKAGE):
 * what the package's own native code (src/init.c, src/mpi/init_mpi.c)
 * needs to run a library call the way R wants it. Not installed; the CMake
 * library has none of it.
 *
 * A guarded call. The package calls the library between
 * blocklasso_host_enter and blocklasso_host_leave on R's thread:
 *
 *     jmp_buf jump;
 *     if (setjmp(jump) == 0) {
 *       blocklasso_host_enter(&jump);
 *       X_main_block(...);
 *       blocklasso_host_leave();
 *     } else {
 *       ... error("%s", blocklasso_host_fatal_text());
 *     }
 *
 * Meanwhile every heap block the allocators take on that thread is listed
 * with the call. A fatal condition (hverror: a refused heap request, an
 * argument an algorithm cannot take) gives every listed block back, leaves
 * the call and jumps to `jump`, where the package raises an R error with
 * the fatal text. The frames that the jump passes over are the library's
 * own, whose objects have no destructors to run, and the package's init
 * code; none is R's (the library calls nothing of R), so R's own state is
 * never skipped. Blocks still listed when the call leaves normally (none,
 * for the entries: they give back all they take) stay the caller's.
 *
 * Text. Inside a guarded call, and on any thread other than R's, the
 * library's lines are held here: each distinct refusal line once, the
 * standard-output text in the order written. blocklasso_host_take hands
 * them over on R's thread once the call has returned, the text first (as
 * written) and then the lines in the order of their text, which does not
 * depend on which thread wrote which: the package prints the text on R's
 * console and raises each line as an R warning. Outside a guarded call on
 * R's thread the library prints at once, on R's console.
 *
 * One guarded call at a time per thread; the library calls from R are
 * never nested. */
#ifndef BLOCKLASSO_HVUTIL_HOST_H
#define BLOCKLASSO_HVUTIL_HOST_H

#include <setjmp.h>

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
#ifdef __cplusplus
extern "C" {
#endif

/* Records the calling thread as R's: called once, as the package loads. */
void blocklasso_host_attach(void);

void blocklasso_host_enter(jmp_buf* jump);
void blocklasso_host_leave(void);

/* The text of the fatal condition that ended this thread's last guarded
 * call (truncated to 1023 bytes). */
const char* blocklasso_host_fatal_text(void);

/* Held text: kind 0 for standard output, 1 for a line of standard error
 * (without its line end). */
typedef struct blocklasso_host_text {
  struct blocklasso_host_text* next;
  int kind;
  const char* text;
} blocklasso_host_text;

/* Moves every held text out (null when there is none); the caller frees
 * the list with blocklasso_host_free. */
blocklasso_host_text* blocklasso_host_take(void);
void blocklasso_host_free(blocklasso_host_text* list);

/* "<entry>: <why>" as the library's own refusals are reported: for the MPI
 * glue, which R loads as a library of its own. */
void blocklasso_host_report(const char* entry, const char* why);

#ifdef __cplusplus
}
#endif
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif /* BLOCKLASSO_HVUTIL_HOST_H */
