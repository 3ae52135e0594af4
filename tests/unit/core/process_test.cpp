/*
 * Runs real programs through the process helpers and checks what a caller gets back: the exit
 * status, the captured output and the error text. The programs are /bin/sh, echo and sleep, so a
 * POSIX system is needed. The tests share no state and can run in any order.
 */
#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zelta {
namespace {

TEST(RunCommand, Results) {
  auto ok = RunCommand("/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "out\n");
  EXPECT_EQ(ok.error, "");

  // A failing program: its status and what it wrote to standard error.
  auto bad = RunCommand("/bin/sh", {"-c", "echo out; echo why >&2; exit 3"});
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(bad.output, "why\n");
  EXPECT_EQ(bad.error, "");

  auto missing = RunCommand("/nonexistent/prog", {"x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "");
  EXPECT_EQ(missing.error,
            "command \"/nonexistent/prog\" failed: fork/exec /nonexistent/prog: no such file or "
            "directory: ");

  // Found on the search path when the name has no slash.
  EXPECT_EQ(RunCommand("echo", {"hi"}).output, "hi\n");
}

TEST(RunCommand, OutputIsCutButTheProgramRunsToItsEnd) {
  // Status 0 comes from the echo after head, so the shell reached its last command although far
  // more was written than the 65536 bytes kept.
  auto big = RunCommand("/bin/sh", {"-c", "head -c 200000 /dev/zero; echo done >&2"});
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.output.size(), 65536u);
  // After a non-zero exit the output field holds standard error, and the same limit applies to it.
  auto bigErr = RunCommand("/bin/sh", {"-c", "head -c 100000 /dev/zero >&2; exit 4"});
  EXPECT_EQ(bigErr.status, 4);
  EXPECT_EQ(bigErr.output.size(), 65536u);
}

TEST(RunNoWait, ReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // The child sleeps two seconds, so a call that waited for it would break the one-second limit
  // below.
  EXPECT_TRUE(RunNoWait("/bin/sleep", {"2"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  Status st = RunNoWait("/nonexistent/prog", {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.err().find("no such file or directory"), std::string::npos);
}

TEST(Pkill, NoMatchIsAnError) {
  auto r = Pkill("zz-no-such-process-name");
  EXPECT_EQ(r.error, "exit status 1");
}

TEST(RootDirectory, EndsWithSlash) {
  std::string root = GetRootDirectory();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), '/');
  EXPECT_EQ(root.front(), '/');
}

}  // namespace
}  // namespace zelta
