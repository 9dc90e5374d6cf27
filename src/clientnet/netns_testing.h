// Network namespaces for tests of the Linux backend and device. A test makes
// its own namespaces (named "tvhn-<tag>-<pid>"), runs code inside one on a
// thread of its own, and removes them when the object goes away. Namespaces
// left behind by a test process that died are removed by the next one.
#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "clientnet/runner.h"

namespace tavro::clientnet::testing {

// NetnsUnavailable returns why namespaces cannot be used here (not root, no
// `ip`, no namespace support), or an empty text when they can.
std::string NetnsUnavailable();

class Netns {
 public:
  // Create adds the namespace "tvhn-<tag>-<pid>" with its loopback up.
  static Result<std::unique_ptr<Netns>> Create(std::string_view tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Ip runs `ip -n <name> <args...>` and fails with its output.
  Status Ip(std::vector<std::string> args) const;
  // IpOutput runs `ip -n <name> <args...>` and returns its output.
  Result<std::string> IpOutput(std::vector<std::string> args) const;

  // RunIn runs fn on a new thread that has entered the namespace (so do the
  // processes it starts and the devices and sockets it creates), and waits
  // for it.
  Status RunIn(const std::function<void()>& fn) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// FaultRunner passes commands to a real runner, except those whose
// CommandText starts with one of the given prefixes: those fail with
// "exit status 2" and the given output without running. It records every
// command text.
class FaultRunner : public Runner {
 public:
  explicit FaultRunner(Runner& real) : real_(real) {}
  void FailOn(std::string prefix, std::string output = "RTNETLINK answers: Operation not permitted\n");
  RunOutput RunWithOutput(std::string_view program, std::span<const std::string> args) override;
  std::vector<std::string> Commands() const;

 private:
  Runner& real_;
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::string>> faults_ GUARDED_BY(mu_);
  std::vector<std::string> commands_ GUARDED_BY(mu_);
};

}  // namespace tavro::clientnet::testing
