/*
 * Test helpers for Linux network namespaces. Namespaces are created and removed with the `ip` tool
 * through DefaultRunner. Code runs inside one on a worker thread that calls setns, and that is how
 * Capture opens its AF_PACKET socket there. Take decodes outgoing IP headers, and Leaks drops
 * background traffic from them. FaultRunner makes chosen commands fail while still recording them.
 * DnsResponder binds in the calling thread's namespace and answers canned DNS queries from its own
 * thread until it is destroyed.
 */
#include "clientnet/testing/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <array>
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
  // The error_code form means a missing directory yields no entries instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("tvhn-")) continue;
    // The last dash is used, so a tag that itself contains dashes still parses: "tvhn-a-b-4242"
    // gives pid 4242.
    const size_t dash = name.rfind('-');
    const int pid = std::atoi(name.c_str() + dash + 1);
    // Only ESRCH (no such process) marks a namespace as stale; a live process, or any other kill
    // error, keeps it.
    if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)DefaultRunner().Run("ip", std::vector<std::string>{"netns", "del", name});
  }
}

}  // namespace

std::string NetnsUnavailable() {
  if (geteuid() != 0) return "needs root";
  // The probe runs once per process, and its Netns is destroyed at the end of the lambda. The root
  // check above is repeated on every call.
  static const std::string why = [] {
    auto ns = Netns::Create("probe");
    return ns ? std::string() : "no network namespaces: " + ns.error().text();
  }();
  return why;
}

Result<std::unique_ptr<Netns>> Netns::Create(std::string_view tag) {
  // Stale namespaces are cleared before each add.
  RemoveStale();
  std::string name = fmt::format("tvhn-{}-{}", tag, getpid());
  const RunOutput run = DefaultRunner().RunWithOutput("ip", std::vector<std::string>{"netns", "add", name});
  if (!run.ok()) return Fail(ToolError("ip netns add " + name, run, true));
  // The object exists before the loopback is raised, so if that fails, the unique_ptr's destructor
  // deletes the namespace that was just added.
  std::unique_ptr<Netns> ns(new Netns(std::move(name)));
  if (auto up = ns->Ip({"link", "set", "lo", "up"}); !up) return Fail(up.error());
  return ns;
}

Netns::~Netns() { (void)DefaultRunner().Run("ip", std::vector<std::string>{"netns", "del", name_}); }

Result<std::string> Netns::IpOutput(std::vector<std::string> args) const {
  // For example, Ip({"link", "set", "lo", "up"}) runs "ip -n tvhn-probe-4242 link set lo up".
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
  // A separate thread leaves the caller's namespace untouched. result is captured by reference,
  // which is why join comes before return. A failure inside fn is not reflected in the returned
  // status.
  std::thread worker([&] {
    const std::string path = std::string(kNetnsDir) + "/" + name_;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Fail(Error::Errno("open " + path, errno));
      return;
    }
    // setns changes only this thread's namespace; the thread ends with it.
    const int rc = setns(fd, CLONE_NEWNET);
    // errno is saved before close, which could overwrite it.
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

std::string Frame::Text() const {
  return fmt::format("{} {} -> {} proto {} port {}", is4 ? "IPv4" : "IPv6", src, dst, proto, dport);
}

Result<std::unique_ptr<Capture>> Capture::Open(const Netns& ns, const std::string& iface) {
  int fd = -1;
  int err = 0;
  auto st = ns.RunIn([&] {
    // The socket keeps the namespace it was created in after the RunIn thread ends. It is
    // non-blocking, so Take can drain it until recvfrom fails.
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd < 0) {
      err = errno;
      return;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    // if_nametoindex returns 0 for an unknown name; ENODEV stands in if errno was not set.
    addr.sll_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
    if (addr.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno != 0 ? errno : ENODEV;
      close(fd);
      fd = -1;
    }
  });
  if (!st) return Fail(st.error());
  if (fd < 0) return Fail(Error::Errno("capture on " + iface, err));
  return std::unique_ptr<Capture>(new Capture(fd));
}

Capture::~Capture() { close(fd_); }

std::vector<Frame> Capture::Take(int settle_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  std::vector<Frame> out;
  // The loop stops when nothing is left to read; the 100000 cap bounds one call.
  for (int i = 0; i < 100000; ++i) {
    unsigned char buf[2048];
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    if (from.sll_pkttype != PACKET_OUTGOING) continue;
    // A TUN device carries bare IP packets; an Ethernet link has its header.
    size_t off = from.sll_hatype == ARPHRD_NONE ? 0 : 14;
    // 20 bytes is the smallest IPv4 header.
    if (static_cast<size_t>(n) < off + 20) continue;
    const unsigned char* ip = buf + off;
    Frame f;
    char text[INET6_ADDRSTRLEN] = {};
    size_t l4 = 0;
    if ((ip[0] >> 4) == 4) {
      f.is4 = true;
      f.src = inet_ntop(AF_INET, ip + 12, text, sizeof text);
      f.dst = inet_ntop(AF_INET, ip + 16, text, sizeof text);
      f.proto = ip[9];
      // The header length field counts 4-byte words. IHL 5 on Ethernet gives l4 = 14 + 20 = 34.
      l4 = off + (ip[0] & 0x0f) * 4;
    } else if ((ip[0] >> 4) == 6 && static_cast<size_t>(n) >= off + 40) {
      f.src = inet_ntop(AF_INET6, ip + 8, text, sizeof text);
      f.dst = inet_ntop(AF_INET6, ip + 24, text, sizeof text);
      // This is the next-header field, so an extension header shows up as its own number instead
      // of TCP or UDP.
      f.proto = ip[6];
      l4 = off + 40;
    } else {
      continue;
    }
    if (l4 + 4 <= static_cast<size_t>(n)) {
      // Bytes 2 and 3 of TCP and UDP hold the destination port; the ICMP and ICMPv6 type is the
      // first byte.
      if (f.proto == 6 || f.proto == 17) f.dport = (buf[l4 + 2] << 8) | buf[l4 + 3];
      if (f.proto == 58 || f.proto == 1) f.dport = buf[l4];
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Frame> Leaks(const std::vector<Frame>& frames) {
  // IPv4 ICMP and all TCP frames are always kept.
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    if (f.proto == 58 && f.dport >= 133 && f.dport <= 137) continue;  // router and neighbour discovery
    if (f.proto == 58 && f.dport == 143) continue;                     // multicast listener report
    if (!f.is4 && f.proto == 0) continue;                              // the same, behind a hop-by-hop header
    if (f.proto == 17 && (f.dport == 67 || f.dport == 547)) continue;  // DHCP
    out.push_back(f);
  }
  return out;
}

void FaultRunner::FailOn(std::string prefix, std::string output) {
  MutexLock lock(mu_);
  faults_.emplace_back(std::move(prefix), std::move(output));
}

RunOutput FaultRunner::RunWithOutput(std::string_view program, std::span<const std::string> args) {
  // The text is recorded before faults are checked, so injected failures also appear in Commands.
  // The first matching prefix wins.
  const std::string text = CommandText(program, args);
  {
    MutexLock lock(mu_);
    commands_.push_back(text);
    for (const auto& [prefix, output] : faults_) {
      if (text.starts_with(prefix)) return {output, Error::Msg("exit status 2")};
    }
  }
  // The real command runs after the lock is released, so slow commands do not hold up other
  // callers.
  return real_.RunWithOutput(program, args);
}

std::vector<std::string> FaultRunner::Commands() const {
  MutexLock lock(mu_);
  return commands_;
}

Result<std::unique_ptr<DnsResponder>> DnsResponder::Open(const std::string& ip, uint16_t port,
                                                         std::vector<std::pair<std::string, std::string>> names,
                                                         bool silent) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno("dns responder: socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // With port 0, getsockname reads back the port the kernel chose.
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Error::Errno("dns responder: bind " + ip, err));
  }
  return std::unique_ptr<DnsResponder>(new DnsResponder(fd, ntohs(a.sin_port), std::move(names), silent));
}

DnsResponder::DnsResponder(int fd, uint16_t port, std::vector<std::pair<std::string, std::string>> names,
                           bool silent)
    : fd_(fd), port_(port), names_(std::move(names)), silent_(silent), thread_([this] { serve(); }) {}

DnsResponder::~DnsResponder() {
  {
    MutexLock lock(mu_);
    // serve checks stop_ between polls of at most 50 ms, and the join comes before close so serve
    // never reads a closed descriptor.
    stop_ = true;
  }
  thread_.join();
  close(fd_);
}

int DnsResponder::Queries() const {
  MutexLock lock(mu_);
  return queries_;
}

void DnsResponder::serve() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stop_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    std::array<uint8_t, 512> q{};
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Anything shorter than the 12-byte DNS header is neither counted nor answered. A silent
    // responder still counts queries.
    if (n < 12) continue;
    {
      MutexLock lock(mu_);
      ++queries_;
    }
    if (silent_) continue;
    // The question: labels up to the root, then type and class.
    size_t at = 12;
    std::string name;
    // Labels are read until the root byte, the end of the packet, or a label that would run past
    // it. The bytes 1 'a' 1 'b' 0 give "a.b".
    while (at < static_cast<size_t>(n) && q[at] != 0 && at + 1 + q[at] <= static_cast<size_t>(n)) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[at + 1]), q[at]);
      at += 1 + q[at];
    }
    // The question ends 5 bytes after the root byte: the root itself, then 2 bytes of type and 2
    // of class.
    if (at + 5 > static_cast<size_t>(n)) continue;
    const size_t question_end = at + 5;
    const int qtype = (q[at + 1] << 8) | q[at + 2];
    const std::string* address = nullptr;
    for (const auto& [known, ip] : names_) {
      // Names match case-insensitively, and a later entry overrides an earlier one.
      if (strcasecmp(known.c_str(), name.c_str()) == 0) address = &ip;
    }
    // Only the header and question are echoed; anything after the question is dropped, and byte 6
    // onward zeroes the answer, authority and additional counts.
    std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<ptrdiff_t>(question_end));
    r[2] = 0x81;                              // a response, recursion desired
    r[3] = address != nullptr ? 0x80 : 0x83;  // recursion available; no such name
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    in_addr v4{};
    // An AAAA query, or a name whose address is not IPv4 text, gets a success code with no answer.
    if (address != nullptr && qtype == 1 && inet_pton(AF_INET, address->c_str(), &v4) == 1) {
      r[7] = 1;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&v4);
      // The record's name is a pointer to offset 12, the question name. It has type A, class IN, a
      // TTL of 60 and 4 bytes of data.
      r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
    }
    (void)sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace tavro::clientnet::testing
