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

// WriteFileInPlace replaces the file's bytes in place, all of them, and
// flushes them to disk before it returns. Opening truncates the file: a
// crash in between leaves it empty or holding a prefix of `bytes`, which is
// why every write is journalled with its bytes before it begins.
Status WriteFileInPlace(const LinuxDNS& dns, std::string_view bytes) {
  const std::string& path = dns.resolv_conf;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Errno("write " + path, errno));
  while (!bytes.empty()) {
    const ssize_t n =
        dns.write_fn ? dns.write_fn(fd, bytes.data(), bytes.size()) : write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      close(fd);
      return Fail(Error::Errno("write " + path, err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Error::Errno("fsync " + path, err));
  }
  if (close(fd) != 0) return Fail(Error::Errno("write " + path, errno));
  return {};
}

// RemoveCreated removes the resolver file that the lock created where none
// was, and reports whether it did. When the path is a link (to a file that
// did not exist yet), the file written through it goes and the link stays.
bool RemoveCreated(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return unlink(path.c_str()) == 0;
  bool removed = false;
  if (char* target = realpath(path.c_str(), nullptr)) {
    removed = unlink(target) == 0;
    free(target);
  }
  return removed;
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

// kMarkerLine begins every resolver file that the lock writes.
constexpr std::string_view kMarkerLine = "# written by tavro-client while the tunnel is up";

// WithoutOurLines drops the marker line and the "nameserver" lines that
// follow it from a resolver file the lock wrote and nobody put back: the
// host's own bytes are lost then, and what is left is all that is not the
// tunnel's.
std::string WithoutOurLines(std::string_view text) {
  std::string out;
  bool ours = false;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    const std::string_view bare = TrimSpace(line);
    if (bare == kMarkerLine) {
      ours = true;
      continue;
    }
    if (ours && bare.starts_with("nameserver ")) continue;
    ours = false;
    out.append(line);
  }
  return out;
}

// ResolverText is the resolver file the lock writes.
std::string ResolverText(const std::vector<std::string>& servers) {
  std::string text = std::string(kMarkerLine) + "\n";
  for (const std::string& s : servers) text += "nameserver " + s + "\n";
  return text;
}

Status LockResolved(const LinuxDNS& dns, RouteState& state, const std::vector<std::string>& servers) {
  state.dnsResolvedLink = state.TunName;
  state.dnsLocked = true;
  if (auto st = announceStep(state, HostStep::kDNSLock); !st) {
    state.dnsLocked = false;
    state.dnsResolvedLink.clear();
    return st;
  }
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
  // A file that still holds our lines is never taken as the host's own.
  if (*saved && HoldsMarkerLine(**saved)) *saved = WithoutOurLines(**saved);
  state.resolvConfSaved = std::move(*saved);
  state.resolvConfWriting = ResolverText(servers);
  state.dnsResolvedLink.clear();
  state.dnsLocked = true;
  if (auto st = announceStep(state, HostStep::kDNSLock); !st) {
    state.dnsLocked = false;
    state.resolvConfSaved.reset();
    state.resolvConfWriting.reset();
    return st;
  }
  if (auto written = WriteFileInPlace(dns, *state.resolvConfWriting); !written) {
    restoreDNSLock(dns, &state);
    return Fail(written.error().Wrap("set TUN DNS"));
  }
  return {};
}

}  // namespace

bool HoldsMarkerLine(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (TrimSpace(rest.substr(0, nl)) == kMarkerLine) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

bool HasResolvectl() { return !FindSystemTool("resolvectl").empty(); }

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

Result<std::vector<std::string>> renewDNSLock(const LinuxDNS& dns, RouteState& state) {
  std::vector<std::string> renewed;
  // systemd-resolved keeps the tunnel link's servers through network
  // changes by itself.
  if (!state.dnsLocked || !state.dnsResolvedLink.empty()) return renewed;
  auto now = ReadFileBytes(dns.resolv_conf);
  if (!now) return Fail(now.error());
  if (*now && HoldsMarkerLine(**now)) return renewed;
  // What the other program wrote is what the host wants once the tunnel is
  // down.
  std::optional<std::string> before = std::move(state.resolvConfSaved);
  state.resolvConfSaved = std::move(*now);
  state.resolvConfWriting = ResolverText(TunnelServers(state));
  if (auto st = announceStep(state, HostStep::kDNSLock); !st) {
    state.resolvConfSaved = std::move(before);
    return Fail(st.error());
  }
  if (auto written = WriteFileInPlace(dns, *state.resolvConfWriting); !written) {
    return Fail(written.error());
  }
  renewed.push_back(dns.resolv_conf);
  return renewed;
}

void restoreDNSLock(const LinuxDNS& dns, RouteState* state) {
  if (state == nullptr || !state->dnsLocked) return;
  bool ours = true;
  if (state->replayed && state->dnsResolvedLink.empty()) {
    // After a crash only a file that is still ours is put back: one that
    // holds our lines, or a write of ours cut short (empty, or a prefix of
    // the bytes being written). One rewritten since (by the user, by DHCP)
    // is theirs now.
    auto now = ReadFileBytes(dns.resolv_conf);
    if (!now) {
      ours = false;
    } else if (!*now) {
      ours = !state->resolvConfSaved;  // there was none, and there is none
    } else {
      const std::string& text = **now;
      ours = text.empty() || HoldsMarkerLine(text) ||
             (state->resolvConfWriting && state->resolvConfWriting->starts_with(text));
    }
  }
  bool changed = false;
  if (!ours) {
    state->dnsLeftAlone = true;
  } else if (!state->dnsResolvedLink.empty()) {
    changed = dns.runner.Run("resolvectl", Args{"revert", state->dnsResolvedLink}).has_value();
  } else if (state->resolvConfSaved) {
    // Journalled first, so that a crash in this write is recognised as
    // ours as well. A journal that cannot be written does not keep the
    // host's DNS on the tunnel: the write goes ahead all the same.
    state->resolvConfWriting = *state->resolvConfSaved;
    (void)announceStep(*state, HostStep::kDNSRestore);
    if (Status st = WriteFileInPlace(dns, *state->resolvConfSaved); !st) {
      state->undoFailed = st.error().Wrap("put the resolver file back").text();
      return;
    }
    changed = true;
  } else {
    changed = RemoveCreated(dns.resolv_conf);
  }
  if (changed) state->undoneSteps.push_back(HostStep::kDNSLock);
  state->dnsResolvedLink.clear();
  state->resolvConfSaved.reset();
  state->resolvConfWriting.reset();
  state->dnsLocked = false;
}

}  // namespace tavro::clientnet
