/*
 * Runs real host tools through DefaultRunner and checks what a caller sees: the combined output
 * string and the error text. The tests cover the order of the two output streams, exit status, a
 * tool that cannot start, and arguments passed unchanged. They also check the child's process
 * group and signal state, parallel calls from several threads, and lookup of bare names that
 * ignores PATH. The signal test reads /proc, so that test needs Linux.
 */
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clientnet/runner.h"

namespace tavro::clientnet {
namespace {

using Args = std::vector<std::string>;

// Both streams share one pipe, so the lines arrive interleaved in the order sh wrote them.
TEST(PosixRunnerTest, CombinesBothStreamsInArrivalOrder) {
  const RunOutput run =
      DefaultRunner().RunWithOutput("sh", Args{"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"});
  ASSERT_TRUE(run.ok()) << run.err.text();
  EXPECT_EQ(run.output, "out1\nerr1\nout2\nerr2\n");
}

TEST(PosixRunnerTest, NonZeroExitIsAnErrorWithTheOutputKept) {
  const RunOutput run =
      DefaultRunner().RunWithOutput("sh", Args{"-c", "echo 'RTNETLINK answers: File exists' >&2; exit 2"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.err.text(), "exit status 2");
  EXPECT_EQ(run.output, "RTNETLINK answers: File exists\n");
  // Run keeps only the error: exit 7 gives "exit status 7", and true with no arguments gives
  // success.
  EXPECT_EQ(DefaultRunner().Run("sh", Args{"-c", "exit 7"}).error().text(), "exit status 7");
  EXPECT_TRUE(DefaultRunner().Run("true", {}).has_value());
}

TEST(PosixRunnerTest, AToolThatCannotStartIsAnError) {
  const RunOutput run = DefaultRunner().RunWithOutput("tvhn-no-such-tool", {});
  ASSERT_FALSE(run.ok());
  // rfind at position 0 checks only the prefix, so any start failure reason may follow it.
  EXPECT_EQ(run.err.text().rfind("start tvhn-no-such-tool: ", 0), 0u) << run.err.text();
  EXPECT_EQ(run.output, "");
}

TEST(PosixRunnerTest, ArgumentsArriveUnchangedAndStdinIsEmpty) {
  // Blanks, quotes and shell characters are data, never syntax.
  const RunOutput run = DefaultRunner().RunWithOutput("printf", Args{"%s|", "a b", "c\"d", "", "$(id); rm -rf x"});
  ASSERT_TRUE(run.ok()) << run.err.text();
  EXPECT_EQ(run.output, "a b|c\"d||$(id); rm -rf x|");
  // cat reads standard input until EOF; with /dev/null as input it ends at once with empty output
  // instead of waiting.
  const RunOutput cat = DefaultRunner().RunWithOutput("cat", {});
  EXPECT_TRUE(cat.ok());
  EXPECT_EQ(cat.output, "");
}

TEST(PosixRunnerTest, ChildLeadsItsOwnProcessGroupWithDefaultSignals) {
  // We ignore SIGPIPE and may block signals; the tools we run must not
  // inherit that, and a terminal's Ctrl+C for us must not reach them.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  // SIGPIPE is ignored in this process around both runs, so a child that inherited that state
  // would show it in SigIgn; old restores the handling afterwards.
  sigaction(SIGPIPE, &ignore, &old);
  // The child reads its own /proc/self/stat. Field 1 is its pid and field 5 its process group;
  // splitting on blanks works because the command name "cut" has none.
  const RunOutput stat = DefaultRunner().RunWithOutput("cut", Args{"-d", " ", "-f", "1,5", "/proc/self/stat"});
  // Prints the hex masks from the child's own SigBlk and SigIgn lines, in that order.
  const RunOutput run = DefaultRunner().RunWithOutput("sed", Args{"-n", "s/^Sig\\(Blk\\|Ign\\):\t//p", "/proc/self/status"});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(stat.ok()) << stat.err.text();
  ASSERT_TRUE(run.ok()) << run.err.text();
  std::istringstream ids(stat.output), lines(run.output);
  std::string pid, pgid, blocked, ignored;
  ids >> pid >> pgid;
  lines >> blocked >> ignored;
  EXPECT_EQ(pid, pgid) << stat.output;
  // A group other than the test's own means a terminal Ctrl+C sent to our group does not reach the
  // child.
  EXPECT_NE(pgid, std::to_string(getpgrp()));
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << run.output;
  // Bit SIGPIPE-1 is SIGPIPE's bit; for signal 13 that is bit 12.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << run.output;
}

TEST(PosixRunnerTest, ParallelRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  // Each thread writes only its own slot of outputs, so no lock is needed; each output must hold
  // its own child's number.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&, i] { outputs[i] = DefaultRunner().RunWithOutput("echo", Args{std::to_string(i)}).output; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

// A tool named without a folder comes from the system's folders, never from
// PATH: a root process must not run whatever a PATH entry holds by that name.
TEST(PosixRunnerTest, BareNamesIgnorePath) {
  const std::string dir = "/tmp/tvhn-path-" + std::to_string(getpid());
  // Plants a script named tvhn-true and a link to it named true, both only in the temporary
  // folder.
  ASSERT_EQ(system(("mkdir -p " + dir + " && printf '#!/bin/sh\\necho planted\\n' >" + dir +
                    "/tvhn-true && chmod +x " + dir + "/tvhn-true && ln -sf " + dir + "/tvhn-true " + dir + "/true")
                       .c_str()),
            0);
  const char* old = getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  // PATH now names only the planted folder, so any lookup through PATH would find the planted
  // tools.
  setenv("PATH", dir.c_str(), 1);
  const RunOutput planted = DefaultRunner().RunWithOutput("tvhn-true", {});
  const RunOutput real = DefaultRunner().RunWithOutput("true", {});
  setenv("PATH", saved.c_str(), 1);
  (void)!system(("rm -rf " + dir).c_str());
  EXPECT_FALSE(planted.ok());
  // tvhn-true is in no system folder, so it fails with this exact text; true comes from a system
  // folder and prints nothing, not "planted".
  EXPECT_EQ(planted.err.text(), "start tvhn-true: not found in /usr/sbin, /sbin, /usr/bin or /bin");
  EXPECT_TRUE(real.ok());
  EXPECT_EQ(real.output, "");
  // This needs ip installed in one of the four system folders.
  const std::string ip = FindSystemTool("ip");
  EXPECT_TRUE(ip.starts_with("/usr/sbin/") || ip.starts_with("/sbin/") || ip.starts_with("/usr/bin/") ||
              ip.starts_with("/bin/"))
      << ip;
}

}  // namespace
}  // namespace tavro::clientnet
