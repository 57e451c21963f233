/*
 *  blocklasso: the fatal error reporter of hvutil
 *
 *  SYNOPSIS
 *
 *    #include "hvutil.h"
 *    [[noreturn]] void hverror(const char* error_text);
 *
 *  DESCRIPTION
 *
 *    The one way the utility module reports a condition it cannot recover
 *    from: a heap request that was refused, an argument an algorithm cannot
 *    take, an iteration that ran out of steps. It writes a fixed banner, the
 *    caller's text and a closing line to standard error and ends the whole
 *    process (and with it the host that loaded the library) with exit
 *    status 1. It never returns.
 *
 *  NOTES
 *
 *    The banner and the closing line are written unformatted; the caller's
 *    text goes through "%s\n", so a '%' in it is printed, never
 *    interpreted. Failures of the writes are ignored: the process ends
 *    regardless.
 */
#include <cstdio>
#include <cstdlib>

#include "hvutil.h"

void hverror(const char* error_text) {
  std::fputs("Halvic run-time error...\n", stderr);
  std::fprintf(stderr, "%s\n", error_text);
  std::fputs("...now exiting to system...\n", stderr);
  // The interpreter's answer does not matter: the process ends either way.
  int ignored = std::system("pause");
  (void)ignored;
  std::exit(1);
}
