/*
 * Makes and removes Linux network namespaces for tests through `ip netns` on the default runner,
 * and runs code inside one by entering it with setns on a new thread. Create first deletes
 * namespaces whose creating process has died, then adds its own with loopback up, and the
 * destructor deletes it. FaultRunner records every command text under its mutex and answers
 * commands that match a registered prefix with a canned failure instead of running them.
 */
#include "clientnet/netns_testing.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet::testing {

namespace {

constexpr char kNetnsDir[] = "/var/run/netns";

// RemoveStale deletes tvhn namespaces whose creating process is gone.
void RemoveStale() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("tvhn-")) continue;
    const size_t dash = name.rfind('-');
    // The pid follows the last dash, so a tag with dashes still parses: "tvhn-a-b-123" gives 123.
    const int pid = std::atoi(name.c_str() + dash + 1);
    // Only ESRCH proves the process is gone; success or another error such as EPERM keeps the
    // namespace.
    if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)DefaultRunner().Run("ip", std::vector<std::string>{"netns", "del", name});
  }
}

}  // namespace

std::string NetnsUnavailable() {
  if (geteuid() != 0) return "needs root";
  // Probed once per process; the probe namespace is deleted when its Result leaves the lambda.
  static const std::string why = [] {
    auto ns = Netns::Create("probe");
    return ns ? std::string() : "no network namespaces: " + ns.error().text();
  }();
  return why;
}

Result<std::unique_ptr<Netns>> Netns::Create(std::string_view tag) {
  RemoveStale();
  std::string name = fmt::format("tvhn-{}-{}", tag, getpid());
  const RunOutput run = DefaultRunner().RunWithOutput("ip", std::vector<std::string>{"netns", "add", name});
  if (!run.ok()) return Fail(ToolError("ip netns add " + name, run, true));
  std::unique_ptr<Netns> ns(new Netns(std::move(name)));
  // Returning here drops ns, whose destructor deletes the namespace just added.
  if (auto up = ns->Ip({"link", "set", "lo", "up"}); !up) return Fail(up.error());
  return ns;
}

Netns::~Netns() { (void)DefaultRunner().Run("ip", std::vector<std::string>{"netns", "del", name_}); }

Result<std::string> Netns::IpOutput(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-n", name_});
  RunOutput run = DefaultRunner().RunWithOutput("ip", args);
  if (!run.ok()) return Fail(ToolError(CommandText("ip", args), run, true));
  return std::move(run.output);
}

Status Netns::Ip(std::vector<std::string> args) const {
  auto out = IpOutput(std::move(args));
  if (!out) return Fail(out.error());
  return {};
}

Status Netns::RunIn(const std::function<void()>& fn) const {
  Status result;
  // setns moves only the calling thread, so a fresh thread leaves the caller's namespace alone;
  // result is read only after join.
  std::thread worker([&] {
    const std::string path = std::string(kNetnsDir) + "/" + name_;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Fail(Error::Errno("open " + path, errno));
      return;
    }
    // setns changes only this thread's namespace; the thread ends with it.
    const int rc = setns(fd, CLONE_NEWNET);
    // Saved before close can overwrite errno.
    const int err = errno;
    close(fd);
    if (rc != 0) {
      result = Fail(Error::Errno("setns " + name_, err));
      return;
    }
    fn();
  });
  worker.join();
  return result;
}

void FaultRunner::FailOn(std::string prefix, std::string output) {
  MutexLock lock(mu_);
  faults_.emplace_back(std::move(prefix), std::move(output));
}

RunOutput FaultRunner::RunWithOutput(std::string_view program, std::span<const std::string> args) {
  const std::string text = CommandText(program, args);
  {
    MutexLock lock(mu_);
    commands_.push_back(text);
    for (const auto& [prefix, output] : faults_) {
      // Matched commands are still recorded but never reach the real runner.
      if (text.starts_with(prefix)) return {output, Error::Msg("exit status 2")};
    }
  }
  return real_.RunWithOutput(program, args);
}

std::vector<std::string> FaultRunner::Commands() const {
  MutexLock lock(mu_);
  return commands_;
}

}  // namespace tavro::clientnet::testing
