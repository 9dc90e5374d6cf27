// The Linux DNS lock. Without systemd-resolved the resolver file itself is
// the setting: its bytes are saved, replaced by the tunnel's servers and put
// back. The file is written in place, never renamed over, because it may be
// a bind mount (as `ip netns exec` sets it up) or a link into another
// directory. With systemd-resolved the servers go on the tunnel link and
// the link is reverted afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/format.h"
#include "clientnet/ipaddr.h"
#include "clientnet/linux.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet {

namespace {

using Args = std::vector<std::string>;

// ReadFileBytes returns the file's bytes, nullopt when it does not exist.
Result<std::optional<std::string>> ReadFileBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::Errno("read " + path, errno));
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Fail(Error::Errno("read " + path, err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

Status WriteFileInPlace(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Errno("write " + path, errno));
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Fail(Error::Errno("write " + path, err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return Fail(Error::Errno("write " + path, errno));
  return {};
}

// RemoveCreated removes the resolver file that the lock created where none
// was. When the path is a link (to a file that did not exist yet), the file
// written through it goes and the link stays.
void RemoveCreated(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISLNK(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  if (char* target = realpath(path.c_str(), nullptr)) {
    unlink(target);
    free(target);
  }
}

// TunnelServers returns the entries of state.DNS that are IP addresses, in
// order, trimmed; only these ever reach a file or a command.
std::vector<std::string> TunnelServers(const RouteState& state) {
  std::vector<std::string> out;
  for (const std::string& entry : state.DNS) {
    const std::string_view s = TrimSpace(entry);
    if (ParseIP(s)) out.emplace_back(s);
  }
  return out;
}

Status LockResolved(const LinuxDNS& dns, RouteState& state, const std::vector<std::string>& servers) {
  state.dnsResolvedLink = state.TunName;
  state.dnsLocked = true;
  Args args{"dns", state.TunName};
  args.insert(args.end(), servers.begin(), servers.end());
  const RunOutput run = dns.runner.RunWithOutput("resolvectl", args);
  if (!run.ok()) {
    restoreDNSLock(dns, &state);
    return Fail(ToolError("set TUN DNS", run, /*trim=*/true));
  }
  // "~." makes the tunnel link the one for every name.
  (void)dns.runner.Run("resolvectl", Args{"domain", state.TunName, "~."});
  return {};
}

Status LockFile(const LinuxDNS& dns, RouteState& state, const std::vector<std::string>& servers) {
  auto saved = ReadFileBytes(dns.resolv_conf);
  if (!saved) return Fail(saved.error());
  state.resolvConfSaved = std::move(*saved);
  state.dnsResolvedLink.clear();
  state.dnsLocked = true;
  std::string text = "# written by tavro-client while the tunnel is up\n";
  for (const std::string& s : servers) text += "nameserver " + s + "\n";
  if (auto written = WriteFileInPlace(dns.resolv_conf, text); !written) {
    restoreDNSLock(dns, &state);
    return Fail(written.error().Wrap("set TUN DNS"));
  }
  return {};
}

}  // namespace

bool HasResolvectl() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && access((dir + "/resolvectl").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

bool usesSystemdResolved(const LinuxDNS& dns) {
  char target[4096];
  const ssize_t n = readlink(dns.resolv_conf.c_str(), target, sizeof target);
  if (n <= 0) return false;
  const std::string_view link(target, static_cast<size_t>(n));
  if (link.find("run/systemd/resolve/") == std::string_view::npos) return false;
  return dns.has_resolvectl ? dns.has_resolvectl() : HasResolvectl();
}

Status applyDNSLock(const LinuxDNS& dns, RouteState* state) {
  if (state == nullptr || state->DNS.empty()) return {};
  const std::string_view primary = TrimSpace(state->DNS[0]);
  if (!ParseIP(primary)) return FailMsg(fmt::format("invalid DNS address {}", Quote(primary)));
  const std::vector<std::string> servers = TunnelServers(*state);
  if (usesSystemdResolved(dns)) return LockResolved(dns, *state, servers);
  return LockFile(dns, *state, servers);
}

void restoreDNSLock(const LinuxDNS& dns, RouteState* state) {
  if (state == nullptr || !state->dnsLocked) return;
  if (!state->dnsResolvedLink.empty()) {
    (void)dns.runner.Run("resolvectl", Args{"revert", state->dnsResolvedLink});
  } else if (state->resolvConfSaved) {
    (void)WriteFileInPlace(dns.resolv_conf, *state->resolvConfSaved);
  } else {
    RemoveCreated(dns.resolv_conf);
  }
  state->dnsResolvedLink.clear();
  state->resolvConfSaved.reset();
  state->dnsLocked = false;
}

}  // namespace tavro::clientnet
