// Private to the library: the one way its text reaches a reader, and (in
// the R package's build) how a fatal condition hands control back to R.
// Not installed, not part of the interface (hvutil.h is).
//
// Every line the library writes goes through here: the diagnostics of the
// numeric routines (standard output), the one-line refusals of the host
// entries (standard error) and the fatal reporter's text. The CMake
// library writes them to the process's standard streams, as hvutil.h says.
// The R package's build (BLOCKLASSO_R_PACKAGE, which src/Makevars.in defines)
// has no business with the process's streams: its text goes through R's
// console, or becomes R warnings and errors, by way of hvutil_host.h and the
// package's src/init.c. The two builds share every source; this switch is
// the only difference between them.
#ifndef BLOCKLASSO_HVUTIL_OUTPUT_H
#define BLOCKLASSO_HVUTIL_OUTPUT_H

#include <cstddef>

#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif
namespace hvutil_output {

// Text for standard output, unformatted and not flushed
// ("Sigmatrix in ludcmp").
void print_text(const char* text);

// A line for standard output, formatted as printf does, then flushed
// (the diagnostics of gammq and gcf).
void print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "<entry>: <why>" and a line end for standard error: an entry's refusal
// or the note that a fit overflowed. Any thread may call it.
void error_line(const char* entry, const char* why);

#if defined(BLOCKLASSO_R_PACKAGE)
// The fatal path of the R build (hverror's body there): control goes back
// to the package's guarded call on this thread, after the heap blocks that
// call took are given back, and the call raises an R error with `text`.
// Never returns.
[[noreturn]] void end_call(const char* text);

// The heap of the allocators in the R build: blocks taken on a thread
// inside a guarded call are listed with that call, so that a fatal
// condition can give them back. host_block answers as malloc does (null
// when refused); host_release takes what host_block gave.
void* host_block(std::size_t bytes);
void host_release(void* block);
#endif

}  // namespace hvutil_output
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // BLOCKLASSO_HVUTIL_OUTPUT_H
