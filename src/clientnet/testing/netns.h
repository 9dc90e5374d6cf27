// Network namespaces for tests of the Linux backend and device. A test makes
// its own namespaces (named "tvhn-<tag>-<pid>"), runs code inside one on a
// thread of its own, and removes them when the object goes away. Namespaces
// left behind by a test process that died are removed by the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// Frame is one IP packet a Capture saw leave by its interface.
struct Frame {
  bool is4 = false;
  std::string src, dst;  // addresses as text
  int proto = 0;         // the IP protocol (6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6)
  int dport = 0;         // TCP and UDP; for ICMPv6 the message type
  std::string Text() const;
};

// Capture records the IP packets that leave one interface of a namespace
// (an AF_PACKET socket opened inside it), from the moment it is made.
class Capture {
 public:
  static Result<std::unique_ptr<Capture>> Open(const Netns& ns, const std::string& iface);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Take returns the packets seen since the last call, waiting `settle_ms`
  // first so that what was just sent has arrived.
  std::vector<Frame> Take(int settle_ms = 200);

 private:
  explicit Capture(int fd) : fd_(fd) {}
  const int fd_;
};

// Leaks filters what a block must never let out: every frame except
// neighbour and router discovery and DHCP.
std::vector<Frame> Leaks(const std::vector<Frame>& frames);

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

// DnsResponder answers DNS over UDP on one address: an A query for a name
// it knows with that name's address, an AAAA query for such a name with no
// data, anything else with "no such name", and nothing at all when made
// silent. Opened on the calling thread, so in that thread's namespace; it
// answers from a thread of its own until destroyed.
class DnsResponder {
 public:
  // Open binds to ip (IPv4) and port (0: a free one).
  static Result<std::unique_ptr<DnsResponder>> Open(const std::string& ip, uint16_t port,
                                                    std::vector<std::pair<std::string, std::string>> names,
                                                    bool silent = false);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t port() const { return port_; }
  // Queries counts the queries received so far.
  int Queries() const;

 private:
  DnsResponder(int fd, uint16_t port, std::vector<std::pair<std::string, std::string>> names, bool silent);
  void serve();

  const int fd_;
  const uint16_t port_;
  const std::vector<std::pair<std::string, std::string>> names_;
  const bool silent_;
  mutable Mutex mu_;
  int queries_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace tavro::clientnet::testing
