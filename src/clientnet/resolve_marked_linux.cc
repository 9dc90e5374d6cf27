// The server name's lookup on Linux: c-ares, from sockets that carry the
// session's mark, so that the kill switch's block (which lets out marked
// DNS to the name servers it names) does not drop it. The hosts file
// answers first, as the system's resolver does; then the resolver file's
// name servers, with its search list and options.
//
// Everything a lookup uses (the channel, its sockets, the answer) lives in
// the calling thread for the length of the call; nothing is shared.
#include <ares.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "clientnet/linux.h"
#include "clientnet/resolve.h"
#include "clientnet/session_mark.h"

namespace tavro::clientnet {

namespace {

constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr char kResolvedStub[] = "/run/systemd/resolve/stub-resolv.conf";
constexpr char kResolvedUpstream[] = "/run/systemd/resolve/resolv.conf";

// resolverFile is the file whose name servers the lookup asks. When the
// resolver file is systemd-resolved's stub, the stub would pass the query
// on from its own unmarked socket, so its upstream servers are asked
// directly.
std::string resolverFile(const MarkedLookup& how) {
  if (!how.resolv_conf.empty()) return how.resolv_conf;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(kResolvConf, ec);
  if (!ec && target == kResolvedStub && std::filesystem::exists(kResolvedUpstream, ec)) return kResolvedUpstream;
  return kResolvConf;
}

// markSocket gives each socket c-ares opens the mark. Without the right to
// mark (CAP_NET_ADMIN) the lookup goes unmarked, as the session's dial does.
int markSocket(ares_socket_t fd, int /*type*/, void* data) {
  const uint32_t mark = *static_cast<const uint32_t*>(data);
  if (mark != 0) (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return ARES_SUCCESS;
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// newChannel makes a channel that reads the hosts file first, then asks
// the name servers of `how`, marking its sockets with *mark (which must
// outlive the channel).
Result<Channel> newChannel(const MarkedLookup& how, const uint32_t* mark) {
  static std::once_flag once;
  static int library = ARES_SUCCESS;
  std::call_once(once, [] { library = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library != ARES_SUCCESS) return FailMsg(fmt::format("c-ares: {}", ares_strerror(library)));

  std::string file = resolverFile(how);
  std::string lookups = "fb";  // the hosts file, then DNS
  ares_options options{};
  options.lookups = lookups.data();
  options.resolvconf_path = file.data();
  ares_channeldata* raw = nullptr;
  if (const int rc = ares_init_options(&raw, &options, ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF); rc != ARES_SUCCESS) {
    return FailMsg(fmt::format("read {}: {}", file, ares_strerror(rc)));
  }
  Channel channel(raw);
  if (!how.servers.empty()) {
    std::string csv;
    for (const std::string& s : how.servers) csv += (csv.empty() ? "" : ",") + s;
    if (const int rc = ares_set_servers_ports_csv(channel.get(), csv.c_str()); rc != ARES_SUCCESS) {
      return FailMsg(fmt::format("name servers {}: {}", csv, ares_strerror(rc)));
    }
  }
  ares_set_socket_callback(channel.get(), markSocket, const_cast<uint32_t*>(mark));
  return channel;
}

// Answer is what the lookup's callback leaves.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addresses;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& answer = *static_cast<Answer*>(arg);
  answer.done = true;
  answer.status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    IPAddr ip;
    if (node->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      ip.is4 = true;
      std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    } else if (node->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      ip.is4 = false;
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    answer.addresses.push_back(ip);
  }
  ares_freeaddrinfo(result);
}

// reason words c-ares' status as the system's resolver would, so that the
// user is told the same thing either way; c-ares' own text follows where
// it says more.
std::string reason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
      return "Name or service not known";
    case ARES_ENODATA:
      return "No address associated with hostname";
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECANCELLED:
      return fmt::format("Temporary failure in name resolution ({})", ares_strerror(status));
    default:
      return ares_strerror(status);
  }
}

// wait runs the channel until the answer is in or the limit is reached
// (then the lookup is cancelled, which also answers).
Status wait(ares_channeldata* channel, const Answer& answer, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!answer.done) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      ares_cancel(channel);
      break;
    }
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) continue;
      fds[n].fd = socks[static_cast<size_t>(i)];
      fds[n].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
      ++n;
    }
    timeval max{};
    max.tv_sec = static_cast<time_t>(left.count() / 1000);
    max.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
    timeval tv{};
    const timeval* next = ares_timeout(channel, &max, &tv);
    const int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = poll(fds.data(), n, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ares_cancel(channel);
      return Fail(Error::Errno("poll", err));
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const short got = fds[i].revents;
      if (got == 0) continue;
      const bool in = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (got & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return {};
}

MarkedLookup sessionLookup() {
  MarkedLookup how;
  how.mark = kSessionMark;
  return how;
}

}  // namespace

Result<std::vector<IPAddr>> LookupMarked(std::string_view host, const MarkedLookup& how) {
  const std::string name(host);
  const uint32_t mark = how.mark;
  auto channel = newChannel(how, &mark);
  if (!channel) return Fail(channel.error().Wrap(fmt::format("lookup {}", name)));
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // No sorting: it probes each answer with a socket of its own.
  hints.ai_flags = ARES_AI_NOSORT;
  Answer answer;
  ares_getaddrinfo(channel->get(), name.c_str(), nullptr, &hints, onAnswer, &answer);
  if (auto st = wait(channel->get(), answer, how.limit); !st) {
    return Fail(st.error().Wrap(fmt::format("lookup {}", name)));
  }
  if (!answer.done) return FailMsg(fmt::format("lookup {}: no answer", name));
  if (answer.status != ARES_SUCCESS) return FailMsg(fmt::format("lookup {}: {}", name, reason(answer.status)));
  return std::move(answer.addresses);
}

Result<std::vector<std::string>> MarkedLookupResolvers(const MarkedLookup& how) {
  const uint32_t mark = how.mark;
  auto channel = newChannel(how, &mark);
  if (!channel) return Fail(channel.error().Wrap("name servers"));
  ares_addr_port_node* servers = nullptr;
  if (const int rc = ares_get_servers_ports(channel->get(), &servers); rc != ARES_SUCCESS) {
    return FailMsg(fmt::format("name servers: {}", ares_strerror(rc)));
  }
  std::vector<std::string> out;
  for (const ares_addr_port_node* s = servers; s != nullptr; s = s->next) {
    IPAddr ip;
    ip.is4 = s->family == AF_INET;
    if (s->family != AF_INET && s->family != AF_INET6) continue;
    std::memcpy(ip.bytes.data(), &s->addr, ip.is4 ? 4 : 16);
    std::string text = FormatIP(ip);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  ares_free_data(servers);
  return out;
}

Result<std::vector<IPAddr>> LookupHost(std::string_view host) { return LookupMarked(host, sessionLookup()); }

Result<std::vector<std::string>> LookupResolvers() { return MarkedLookupResolvers(sessionLookup()); }

}  // namespace tavro::clientnet
