// Runs a piece of code in a forked child and collects what it wrote to
// standard output and standard error and how it ended, so that tests can
// check routines that end the process.
#ifndef BLOCKLASSO_TESTS_CHILD_PROCESS_H
#define BLOCKLASSO_TESTS_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct ChildOutcome {
  bool exited = false;  // ended through exit() or a return from main
  int status = -1;      // exit status when exited, else the signal number
  std::string out, err;
};

// Caps the child's address space so that large requests are refused
// whatever the machine's memory and overcommit policy.
inline void cap_address_space(rlim_t bytes) {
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
  std::fclose(out_file);
  std::fclose(err_file);
  return o;
}

// The three lines every fatal error starts with.
inline std::string fatal_text(const std::string& message) {
  return "Halvic run-time error...\n" + message + "\n...now exiting to system...\n";
}

#endif  // BLOCKLASSO_TESTS_CHILD_PROCESS_H
