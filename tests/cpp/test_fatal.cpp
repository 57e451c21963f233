// hverror: the banner, the message and the closing line on standard error,
// in that order, nothing on standard output, exit status 1; standard output
// flushed, and nothing else of the process touched on the way out (no exit
// handlers, no stream the process shares with a parent); the "pause"
// command only where standard input is a terminal and PATH holds one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "child_process.h"
#include "hvutil.h"

namespace {

TEST(Hverror, WritesThreeLinesToStandardErrorAndExitsWithOne) {
  const ChildOutcome o = run_in_child([] { hverror("allocation failure in vector()"); });
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  const std::string want = fatal_text("allocation failure in vector()");
  // Whatever the "pause" command prints comes after the three lines.
  EXPECT_EQ(o.err.substr(0, want.size()), want);
  EXPECT_EQ(o.out, "");
}

TEST(Hverror, MessageIsNotAFormat) {
  const ChildOutcome o = run_in_child([] { hverror("100%s %d %n done"); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.substr(0, fatal_text("100%s %d %n done").size()), fatal_text("100%s %d %n done"));
}

// Pending standard output is written before the process ends; the exit
// handlers a host registered do not run (they belong to whichever process
// registered them, which in a forked child is the parent).
TEST(Hverror, FlushesStandardOutputAndRunsNoExitHandlers) {
  const ChildOutcome o = run_in_child([] {
    std::atexit([] { std::fputs("handler ran\n", stderr); });
    std::fputs("buffered, no line end", stdout);  // still in stdout's buffer
    hverror("x less than 0 in routine gser");
  });
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "buffered, no line end");
  EXPECT_EQ(o.err.find("handler ran"), std::string::npos);
  EXPECT_EQ(o.err.substr(0, fatal_text("x less than 0 in routine gser").size()),
            fatal_text("x less than 0 in routine gser"));
}

// Standard output a pipe (as from a worker to its parent): what was written
// before the call arrives, and a reader that has gone away changes neither
// the three lines nor the status (no death by SIGPIPE).
TEST(Hverror, StandardOutputAsAPipe) {
  for (const bool reader_stays : {true, false}) {
    SCOPED_TRACE(reader_stays ? "reader stays" : "reader gone");
    const ChildOutcome o = run_in_child([reader_stays] {
      int p[2];
      if (pipe(p) != 0) std::abort();
      if (!reader_stays) close(p[0]);
      const pid_t pid = fork();
      if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
        std::fputs("written before the call", stdout);
        hverror("allocation failure in ivector()");
      }
      close(p[1]);
      const std::string got = reader_stays ? drain(p[0]) : "";
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      std::printf("got=[%s] exited=%d status=%d", got.c_str(), WIFEXITED(wstatus) ? 1 : 0,
                  WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus));
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("got=[") + (reader_stays ? "written before the call" : "") +
                         "] exited=1 status=1");
    EXPECT_EQ(o.err.substr(0, fatal_text("allocation failure in ivector()").size()),
              fatal_text("allocation failure in ivector()"));
  }
}

// A forked child that ends through the reporter while its parent reads a
// file through stdio (as R reads its script while parallel::mclapply's
// workers run): the parent's reading goes on where it stood, each line
// once, and the offset of the open file they share does not move.
TEST(Hverror, ForkedChildLeavesItsParentsInputAlone) {
  char name[] = "/tmp/hverror-shared-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string lines = "first\nsecond\nthird\nfourth\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);

  const ChildOutcome o = run_in_child([&name] {
    FILE* script = std::fopen(name, "r");
    if (script == nullptr) std::abort();
    char line[64];
    if (std::fgets(line, sizeof line, script) == nullptr) std::abort();  // the rest is buffered
    const off_t offset_before = lseek(fileno(script), 0, SEEK_CUR);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) hverror("allocation failure 2 in dmatrix()");
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    const off_t offset_after = lseek(fileno(script), 0, SEEK_CUR);
    std::string rest;
    while (std::fgets(line, sizeof line, script) != nullptr) rest += line;
    std::fclose(script);
    std::printf("child status=%d offset kept=%d rest=[%s]",
                WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1,
                offset_after == offset_before ? 1 : 0, rest.c_str());
  });
  unlink(name);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "child status=1 offset kept=1 rest=[second\nthird\nfourth\n]");
  EXPECT_EQ(o.err.substr(0, fatal_text("allocation failure 2 in dmatrix()").size()),
            fatal_text("allocation failure 2 in dmatrix()"));
}

// ---------------------------------------------------------------------------
// The "pause" command: run through the interpreter only where standard input
// is a terminal and PATH holds an executable "pause"; elsewhere no shell is
// started, so nothing but the three lines reaches standard error.

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Directories for PATH: one with a fake "pause" that leaves a marker file and
// a line on standard error, one empty, one whose "pause" may not be
// executed, one whose "pause" is a directory.
struct PauseFixture {
  std::string root, fake, empty, noexec, dir, marker;
  PauseFixture() {
    char name[] = "/tmp/hverror-pause-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    root = name;
    fake = root + "/fake";
    empty = root + "/empty";
    noexec = root + "/noexec";
    dir = root + "/dir";
    marker = root + "/marker";
    for (const std::string& d : {fake, empty, noexec, dir}) mkdir(d.c_str(), 0755);
    mkdir((dir + "/pause").c_str(), 0755);
    const std::string script =
        "#!/bin/sh\necho ran >> " + marker + "\necho 'pause ran' >&2\n";
    for (const std::string& d : {fake, noexec}) std::ofstream(d + "/pause") << script;
    chmod((fake + "/pause").c_str(), 0755);
    chmod((noexec + "/pause").c_str(), 0644);
  }
  ~PauseFixture() {
    for (const std::string& d : {fake, noexec}) unlink((d + "/pause").c_str());
    rmdir((dir + "/pause").c_str());
    for (const std::string& d : {fake, empty, noexec, dir}) rmdir(d.c_str());
    unlink(marker.c_str());
    rmdir(root.c_str());
  }
};

TEST(Hverror, RunsPauseOnlyForATerminalWithTheCommandOnPath) {
  const PauseFixture f;
  const bool default_path_has_pause = exists("/bin/pause") || exists("/usr/bin/pause");
  const struct {
    const char* what;
    bool terminal;
    bool path_set;
    std::string path;
    bool runs;
  } cases[] = {
      {"input not a terminal, pause on PATH", false, true, f.fake, false},
      {"terminal, pause on PATH", true, true, f.fake, true},
      {"terminal, pause further along PATH", true, true,
       "/nonexistent:" + f.empty + ":" + f.noexec + ":" + f.fake, true},
      {"terminal, no pause on PATH", true, true, f.empty, false},
      {"terminal, pause not executable", true, true, f.noexec, false},
      {"terminal, pause a directory", true, true, f.dir, false},
      {"terminal, PATH unset (system default, no pause there)", true, false, "",
       default_path_has_pause},
  };
  for (const auto& c : cases) {
    if (!c.path_set && default_path_has_pause) continue;  // would run the machine's own
    SCOPED_TRACE(c.what);
    unlink(f.marker.c_str());
    const ChildOutcome o = run_in_child([&c] {
      int input = -1, other = -1;
      if (c.terminal) {
        if (openpty(&other, &input, nullptr, nullptr, nullptr) != 0) std::abort();
      } else {
        input = open("/dev/null", O_RDONLY);
      }
      dup2(input, STDIN_FILENO);
      if (c.path_set)
        setenv("PATH", c.path.c_str(), 1);
      else
        unsetenv("PATH");
      hverror("allocation failure in lvector()");
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The command's own output comes after the three lines; without it,
    // nothing else (no shell complaining of a missing command).
    EXPECT_EQ(o.err, fatal_text("allocation failure in lvector()") + (c.runs ? "pause ran\n" : ""));
    EXPECT_EQ(exists(f.marker), c.runs);
  }
}

}  // namespace
