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
 *
 *    How the process ends. The reporter flushes standard output and
 *    standard error and leaves through _exit(1), not exit(1). exit() would
 *    also run the host's exit handlers and static destructors and flush or
 *    re-synchronise every stdio stream, input streams included. In a forked
 *    process (an R worker of parallel::mclapply, say) those streams and
 *    their open files are shared with the parent: exit() moves the shared
 *    offset of a file the parent reads (its script) back to where the
 *    child's copy of the buffer stood, and the parent reads that part
 *    again; it runs the parent's handlers in the child and writes the
 *    parent's pending output a second time. The library cannot tell a
 *    forked process apart: it runs no code at load, a fork may come before
 *    its first call, and even an unforked process may share its open files
 *    with the process that started it. So it takes the one ending that is
 *    safe in every process. What a host loses by it: its atexit handlers,
 *    its static destructors and the pending output of streams other than
 *    stdout and stderr (C++ std::cout and std::cerr write through stdout
 *    and stderr unless the host turned that synchronisation off). A
 *    process that has just been refused memory is a poor place to run them
 *    anyway, and its host ends here either way.
 */
#include <signal.h>
#include <unistd.h>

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
  // What the process wrote to standard output before the error is kept.
  // A reader that has gone away must not turn the ending into SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}
