/*
 * Sends the command lines that give an adapter its IPv4 address, state and MTU through a Runner,
 * and retries an attempt until a deadline. Each configure function returns only the address
 * command's failure, as a ToolError named by its full command line. The enable and MTU commands
 * run only after that command succeeds, and their results are dropped.
 */
#include "clienttun/address_setup.h"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "clientnet/tool_text.h"
#include "clienttun/device.h"

namespace tavro::clienttun {

namespace {

using Args = std::vector<std::string>;

Status RunChecked(clientnet::Runner& runner, std::string_view program, const Args& args) {
  const clientnet::RunOutput run = runner.RunWithOutput(program, args);
  // The message has the form "<program args>: <run error> (<untrimmed output>)".
  if (!run.ok()) return Fail(clientnet::ToolError(clientnet::CommandText(program, args), run));
  return {};
}

}  // namespace

Status configureWindowsIP(clientnet::Runner& runner, std::string_view name, const clientnet::IPv4Prefix& address,
                          int mtu) {
  const std::string name_arg = "name=" + std::string(name);
  // The whole "name=Tavro 2" is one argument, so a blank in the name does not split it. The mask
  // is dotted, so /24 becomes 255.255.255.0.
  const Args set{"interface", "ip", "set", "address", name_arg, "static",
                 clientnet::FormatIPv4(address.addr), clientnet::MaskText(address.bits)};
  if (auto ok = RunChecked(runner, "netsh", set); !ok) return ok;
  (void)runner.Run("netsh", Args{"interface", "set", "interface", name_arg, "admin=ENABLED"});
  (void)runner.Run("netsh", Args{"interface", "ipv4", "set", "subinterface", std::string(name),
                                 fmt::format("mtu={}", mtu), "store=active"});
  return {};
}

Status configureLinuxIP(clientnet::Runner& runner, std::string_view name, const clientnet::IPv4Prefix& address,
                        int mtu) {
  const std::string dev(name);
  const Args set{"-4", "address", "replace", fmt::format("{}/{}", clientnet::FormatIPv4(address.addr), address.bits),
                 "dev", dev};
  if (auto ok = RunChecked(runner, "ip", set); !ok) return ok;
  (void)runner.Run("ip", Args{"link", "set", "dev", dev, "up"});
  (void)runner.Run("ip", Args{"link", "set", "dev", dev, "mtu", std::to_string(mtu)});
  return {};
}

Status RetryUntil(const std::function<Status()>& attempt, std::chrono::milliseconds interval,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    Status last = attempt();
    if (last) return last;
    // No pause after the last attempt, and none past the limit.
    const auto left = deadline - std::chrono::steady_clock::now();
    // With interval 5 ms and limit 12 ms, attempts come at about 0, 5 and 10 ms. Then 2 ms are
    // left, which is not more than the interval, so the loop sleeps 2 ms and makes the last
    // attempt at 12 ms.
    if (left <= std::chrono::steady_clock::duration::zero()) return last;
    if (left > interval) {
      std::this_thread::sleep_for(interval);
      continue;
    }
    // The limit comes first: one more attempt there, the last. Whole
    // milliseconds, since Windows sleeps no finer and would wake early.
    std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(left));
    return attempt();
  }
}

DeviceOpener DefaultDeviceOpener() {
  return [](std::string_view name, std::string_view address) { return OpenDevice(name, address); };
}

}  // namespace tavro::clienttun
