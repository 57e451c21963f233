// Runs a piece of code in a forked child and collects what it wrote to
// standard output and standard error and how it ended, so that tests can
// check routines that end the process.
#ifndef BLOCKLASSO_TESTS_CHILD_PROCESS_H
#define BLOCKLASSO_TESTS_CHILD_PROCESS_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define BLOCKLASSO_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BLOCKLASSO_TESTS_ASAN 1
#endif
#endif
#ifdef BLOCKLASSO_TESTS_ASAN
#include <sanitizer/lsan_interface.h>
#endif

struct ChildOutcome {
  bool exited = false;  // ended through exit() or a return from main
  int status = -1;      // exit status when exited, else the signal number
  std::string out, err;
};

// Caps the child's address space so that large requests are refused
// whatever the machine's memory and overcommit policy.
//
// Under AddressSanitizer the cap cannot work: the sanitizer has already
// reserved terabytes of shadow memory, so every later mapping, even its own,
// would fail. There the test executables are started with
// max_allocation_size_mb=1024 and allocator_may_return_null=1 (see
// sanitizer_defaults.cpp), which refuses the same large requests by
// returning null, and run_in_child drops the sanitizer's one-line notice of
// each such refusal from the captured standard error.
inline void cap_address_space(rlim_t bytes) {
#ifdef BLOCKLASSO_TESTS_ASAN
  (void)bytes;
  return;
#endif
  struct rlimit rl;
  rl.rlim_cur = bytes;
  rl.rlim_max = bytes;
  setrlimit(RLIMIT_AS, &rl);
}

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(got));
  return s;
}

#ifdef BLOCKLASSO_TESTS_ASAN
// Removes the lines "==pid==WARNING: AddressSanitizer failed to allocate
// 0x... bytes" that the sanitizer writes when it refuses a request.
inline std::string without_allocation_notices(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    if (!(line.rfind("==", 0) == 0 &&
          line.find("WARNING: AddressSanitizer failed to allocate") != std::string::npos))
      kept += line;
    at = end;
  }
  return kept;
}
#endif

// body runs in the child; if it returns, the child ends with status 0.
inline ChildOutcome run_in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Both streams go to temporary files, so a chatty child never blocks.
  FILE* out_file = std::tmpfile();
  FILE* err_file = std::tmpfile();
  if (!out_file || !err_file) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out_file), STDOUT_FILENO);
    dup2(fileno(err_file), STDERR_FILENO);
#ifdef BLOCKLASSO_TESTS_ASAN
    // A child that ends through the fatal reporter leaves its blocks behind
    // on purpose: the process is ending. Only the parent's leaks count.
    __lsan_disable();
#endif
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ChildOutcome o;
  o.exited = WIFEXITED(wstatus);
  o.status = o.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  std::rewind(out_file);
  std::rewind(err_file);
  o.out = drain(fileno(out_file));
  o.err = drain(fileno(err_file));
#ifdef BLOCKLASSO_TESTS_ASAN
  o.err = without_allocation_notices(o.err);
#endif
  std::fclose(out_file);
  std::fclose(err_file);
  return o;
}

// The three lines every fatal error starts with.
inline std::string fatal_text(const std::string& message) {
  return "Halvic run-time error...\n" + message + "\n...now exiting to system...\n";
}

// The child ended through the fatal reporter with `message` (whatever the
// "pause" command printed may follow) and wrote nothing to standard output.
inline void expect_fatal_exit(const ChildOutcome& o, const std::string& message) {
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  const std::string want = fatal_text(message);
  EXPECT_EQ(o.err.substr(0, want.size()), want);
  EXPECT_EQ(o.out, "");
}

#endif  // BLOCKLASSO_TESTS_CHILD_PROCESS_H
