// hverror: the banner, the message and the closing line on standard error,
// in that order, nothing on standard output, exit status 1 through exit().
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

TEST(Hverror, EndsThroughExitSoHandlersRunAndStreamsAreFlushed) {
  const ChildOutcome o = run_in_child([] {
    std::atexit([] { std::fputs("handler ran\n", stderr); });
    std::fputs("buffered, no line end", stdout);  // still in stdout's buffer
    hverror("x less than 0 in routine gser");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "buffered, no line end");
  EXPECT_NE(o.err.find("...now exiting to system...\n"), std::string::npos);
  EXPECT_GT(o.err.find("handler ran\n"), o.err.find("...now exiting to system...\n"));
}

}  // namespace
