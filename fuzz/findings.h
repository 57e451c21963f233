// Where a harness reports what it found before it aborts.
//
// The runs close the target's standard output and error (-close_fd_mask=3)
// to keep the routines' own diagnostics (refused input, "Sigmatrix in
// ludcmp", the gammq line) out of the logs; findings go to a copy of
// standard error taken before libFuzzer closes it. Include from the one
// source file of a harness: it defines LLVMFuzzerInitialize.
#ifndef BLOCKLASSO_FUZZ_FINDINGS_H
#define BLOCKLASSO_FUZZ_FINDINGS_H

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

inline FILE* findings = stderr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (FILE* copy = fdopen(dup(2), "w")) findings = copy;
  return 0;
}

// printf-style: the finding, then abort so that libFuzzer keeps the input.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void finding(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(findings, format, args);
  va_end(args);
  std::fputc('\n', findings);
  std::fflush(findings);
  std::abort();
}

#endif  // BLOCKLASSO_FUZZ_FINDINGS_H
