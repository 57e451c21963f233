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
 *
 *    The "pause" command. Where standard input is a terminal and a
 *    command "pause" is on PATH, the reporter runs it through the command
 *    interpreter so that a person can read the message before the process
 *    ends. Elsewhere (input from a file or pipe, or no such command, as on
 *    Linux) there is nobody to wait for or nothing to run, and no shell is
 *    started: starting one would fork a process that has just been refused
 *    memory, only for the shell to complain that the command is missing.
 *    PATH is searched here, without the heap and without a shell.
 *
 *    The R package. Its build of the library (BLOCKLASSO_R_PACKAGE) must
 *    neither write to the process's streams nor end the process that is
 *    the user's R session: there hverror hands the condition back to R
 *    (hvutil_output.cpp). The package's guarded call gives back the heap
 *    blocks the call took and raises an R error whose message is
 *    error_text; no banner, no "pause", and the session goes on.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "hvutil.h"

#if defined(BLOCKLASSO_R_PACKAGE)

#include "hvutil/hvutil_output.h"

void hverror(const char* error_text) { hvutil_output::end_call(error_text); }

#else  // the CMake library: the process ends here

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The command the reporter runs where a person may be waiting.
constexpr char kPause[] = "pause";

// The directories searched when PATH is unset: the system's default, as
// confstr(_CS_PATH) gives it, or /bin and /usr/bin where that fails.
const char* default_path(char* buffer, std::size_t size) {
  const std::size_t needed = confstr(_CS_PATH, buffer, size);
  return needed > 0 && needed <= size ? buffer : "/bin:/usr/bin";
}

// True when some directory of PATH holds a regular file "pause" that this
// process may execute. An empty entry stands for the current directory, as
// in the shell; an entry too long to join with the name is passed over.
// Uses no heap: the reporter may be running because the heap is exhausted.
bool command_on_path(const char* name) {
  char fallback[256];
  const char* path = std::getenv("PATH");
  if (path == nullptr) path = default_path(fallback, sizeof fallback);
  const std::size_t name_length = std::strlen(name);
  char candidate[PATH_MAX];
  for (const char* entry = path;;) {
    const char* colon = std::strchr(entry, ':');
    std::size_t length = colon != nullptr ? static_cast<std::size_t>(colon - entry)
                                          : std::strlen(entry);
    const char* dir = entry;
    if (length == 0) {
      dir = ".";
      length = 1;
    }
    if (length + 1 + name_length < sizeof candidate) {
      std::memcpy(candidate, dir, length);
      candidate[length] = '/';
      std::memcpy(candidate + length + 1, name, name_length + 1);
      struct stat st;
      if (access(candidate, X_OK) == 0 && stat(candidate, &st) == 0 && S_ISREG(st.st_mode))
        return true;
    }
    if (colon == nullptr) return false;
    entry = colon + 1;
  }
}

}  // namespace

void hverror(const char* error_text) {
  std::fputs("Halvic run-time error...\n", stderr);
  std::fprintf(stderr, "%s\n", error_text);
  std::fputs("...now exiting to system...\n", stderr);
  if (isatty(STDIN_FILENO) == 1 && command_on_path(kPause)) {
    // The command's answer does not matter: the process ends either way.
    int ignored = std::system(kPause);
    (void)ignored;
  }
  // What the process wrote to standard output before the error is kept.
  // A reader that has gone away must not turn the ending into SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

#endif  // BLOCKLASSO_R_PACKAGE
