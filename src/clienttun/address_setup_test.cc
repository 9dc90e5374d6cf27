/*
 * Tests the adapter setup commands against a ScriptedRunner by their exact argument lists and
 * command texts. They also check that only the address command's failure is reported, and time
 * RetryUntil against its interval and limit.
 */
#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientnet/testing/scripted_runner.h"
#include "clienttun/address_setup.h"

namespace tavro::clienttun {
namespace {

using clientnet::ExitStatus;
using clientnet::ScriptedRunner;
using ::testing::ElementsAre;

TEST(ConfigureWindowsIPTest, AddressEnableAndMTUCommands) {
  ScriptedRunner runner;
  ASSERT_TRUE(configureWindowsIP(runner, "Tavro 2", *clientnet::ParseIPv4CIDR("10.7.3.9/32"), 1280).has_value());
  EXPECT_THAT(runner.Commands(),
              ElementsAre(ElementsAre("netsh", "interface", "ip", "set", "address", "name=Tavro 2", "static",
                                      "10.7.3.9", "255.255.255.255"),
                          ElementsAre("netsh", "interface", "set", "interface", "name=Tavro 2", "admin=ENABLED"),
                          ElementsAre("netsh", "interface", "ipv4", "set", "subinterface", "Tavro 2", "mtu=1280",
                                      "store=active")));
}

TEST(ConfigureWindowsIPTest, OnlyTheAddressCommandCanFail) {
  ScriptedRunner runner;
  runner.On("netsh interface ip set address", {"The filename, directory name, or volume label syntax is incorrect.\r\n",
                                               ExitStatus(1)});
  runner.On("netsh interface set interface", {"No more data is available.\r\n", ExitStatus(1)});
  auto err = configureWindowsIP(runner, "Tavro", *clientnet::ParseIPv4CIDR("10.7.3.9/24"), 1280);
  ASSERT_FALSE(err.has_value());
  // ToolError is called without trimming, so the expected text keeps the tool's "\r\n" inside the
  // parentheses.
  EXPECT_EQ(err.error().text(),
            "netsh interface ip set address name=Tavro static 10.7.3.9 255.255.255.0: exit status 1 (The filename, "
            "directory name, or volume label syntax is incorrect.\r\n)");
  // Only the failed address command is recorded: the enable and MTU commands never run after it.
  EXPECT_EQ(runner.Commands().size(), 1u);

  // A fresh runner where only the two ignored commands fail: the call still succeeds.
  ScriptedRunner ignored;
  ignored.On("netsh interface set interface", {"No more data is available.\r\n", ExitStatus(1)});
  ignored.On("netsh interface ipv4 set subinterface", {"Element not found.\r\n", ExitStatus(1)});
  EXPECT_TRUE(configureWindowsIP(ignored, "Tavro", *clientnet::ParseIPv4CIDR("10.7.3.9/24"), 1280).has_value());
}

TEST(ConfigureLinuxIPTest, Commands) {
  ScriptedRunner runner;
  ASSERT_TRUE(configureLinuxIP(runner, "tvhn-tun", *clientnet::ParseIPv4CIDR("10.7.3.9/24"), 1280).has_value());
  EXPECT_THAT(runner.CommandTexts(), ElementsAre("ip -4 address replace 10.7.3.9/24 dev tvhn-tun",
                                                 "ip link set dev tvhn-tun up", "ip link set dev tvhn-tun mtu 1280"));
}

TEST(RetryUntilTest, RetriesUntilSuccessOrTheLimit) {
  int calls = 0;
  // Attempts 1 and 2 fail and attempt 3 succeeds, well within the 5 s limit, so exactly three
  // calls are made.
  auto ok = RetryUntil(
      [&]() -> Status { return ++calls < 3 ? FailMsg("not ready " + std::to_string(calls)) : Status(); },
      std::chrono::milliseconds(1), std::chrono::seconds(5));
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(calls, 3);

  calls = 0;
  // Every attempt fails, so after about 30 ms of 5 ms pauses the error of the final attempt comes
  // back.
  auto failed = RetryUntil([&]() -> Status { return FailMsg("attempt " + std::to_string(++calls)); },
                           std::chrono::milliseconds(5), std::chrono::milliseconds(30));
  ASSERT_FALSE(failed.has_value());
  EXPECT_GT(calls, 1);
  EXPECT_EQ(failed.error().text(), "attempt " + std::to_string(calls));  // the last attempt's error
}

// The limit is checked before each pause, and a pause ends at the limit: an
// interval far longer than the limit gives one more attempt, at the limit,
// and then the answer at once.
TEST(RetryUntilTest, NoPauseAfterTheLastAttempt) {
  struct Case {
    std::chrono::milliseconds limit;
    int attempts;
  };
  // A 0 ms limit has already passed after the first attempt, so that attempt's result comes back
  // at once. A 50 ms limit is shorter than the 20 s interval, so the runner sleeps until the limit
  // and tries once more.
  for (const Case c : {Case{std::chrono::milliseconds(0), 1}, Case{std::chrono::milliseconds(50), 2}}) {
    SCOPED_TRACE(c.limit.count());
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    auto failed = RetryUntil([&]() -> Status { return FailMsg("attempt " + std::to_string(++calls)); },
                             std::chrono::seconds(20), c.limit);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(calls, c.attempts);
    EXPECT_GE(took, c.limit);
    // The 10 s upper bound is half the interval, so a full interval pause after the last attempt
    // would fail this check.
    EXPECT_LT(took, c.limit + std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace tavro::clienttun
