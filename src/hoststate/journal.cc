// The journal's text, its replay and the lease that ties the journal to the
// tunnel lock. The files themselves are written by the OS's part.
#include "hoststate/journal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/base64.h"
#include "clientnet/ipaddr.h"
#include "clientnet/tool_text.h"

namespace tavro::hoststate {

namespace {

using json = nlohmann::json;

std::filesystem::path JournalPath(const std::filesystem::path& dir) { return dir / kJournalFileName; }

// Bytes is a resolver file's bytes as the journal keeps them: base64 (they
// need not be UTF-8), or null when there are none.
json Bytes(const std::optional<std::string>& bytes) {
  return bytes ? json(base64::Encode(base64::kStd, *bytes)) : json(nullptr);
}

// UndoneLines describes what restoring `state` changed on the host, in the
// order undone: a step whose undo found nothing to change (a route that
// went with the adapter, say) has no line.
std::vector<std::string> UndoneLines(const clientnet::RouteState& state) {
  std::vector<std::string> lines;
  const auto undone = [&](clientnet::HostStep step) {
    return std::ranges::find(state.undoneSteps, step) != state.undoneSteps.end();
  };
  if (undone(clientnet::HostStep::kIPv6Block)) lines.emplace_back("removed the IPv6 block");
  if (state.dnsLeftAlone) {
    lines.emplace_back("left the resolver file alone: it was rewritten since");
  } else if (undone(clientnet::HostStep::kDNSLock)) {
    lines.emplace_back("put the DNS settings back");
  }
  if (undone(clientnet::HostStep::kServerRules)) {
    lines.push_back(fmt::format("removed the rules that kept other traffic to {} in the tunnel", state.ServerIP));
  }
  if (undone(clientnet::HostStep::kTrafficBlock)) lines.emplace_back("removed the blackhole routes 0.0.0.0/1 and 128.0.0.0/1");
  if (undone(clientnet::HostStep::kSplitRoutes)) {
    lines.push_back(fmt::format("removed the routes 0.0.0.0/1 and 128.0.0.0/1 into {}", state.TunName));
  }
  if (undone(clientnet::HostStep::kServerRoute)) lines.push_back(fmt::format("removed the host route to {}", state.ServerIP));
  return lines;
}

// Remainder is what is left to undo of a state whose restore ran and
// failed at a step: that step alone (the routes were deleted, or are
// gone already, and must not be deleted again should someone add them).
clientnet::RouteState Remainder(const clientnet::RouteState& state) {
  clientnet::RouteState left = state;
  left.journal = nullptr;
  left.addedServerRt = false;
  left.addedSplitDef = false;
  left.addedV6Block = false;
  left.addedBlock = false;
  left.addedServerRules = false;
  return left;
}

std::string KeptText(const std::string& why) {
  return fmt::format("the restore journal is kept: could not {}; the next `tavro-client down` or connect tries again",
                     why);
}

// LiveHolderPid is the lock holder's pid once its record names a live
// process: a holder that has just taken the lock writes its record a moment
// later, and until then the record may be missing or name the last holder.
// 0 when none shows up within about a second.
int64_t LiveHolderPid(const std::filesystem::path& dir) {
  for (int i = 0; i < 50; ++i) {
    const int64_t pid = LockHolderPid(dir);
    if (pid != 0 && ProcessAlive(pid)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

Error LockHeldError(const std::filesystem::path& dir) {
  return Error::Msg(fmt::format("another tavro-client connection is active (pid {})", LiveHolderPid(dir)));
}

}  // namespace

std::string EncodeJournal(int64_t pid, const clientnet::RouteState& state, std::optional<clientnet::HostStep> pending) {
  json doc;
  doc["version"] = kJournalVersion;
  doc["pid"] = pid;
  doc["server_ip"] = state.ServerIP;
  doc["gateway"] = state.Gateway;
  doc["gateway_if"] = state.GatewayIF;
  doc["tun_name"] = state.TunName;
  doc["tun_gateway"] = state.TunGateway;
  // Only the servers the DNS lock could use: it skips the others.
  json dns = json::array();
  for (const std::string& server : state.DNS) {
    const std::string_view bare = clientnet::TrimSpace(server);
    if (clientnet::ParseIP(bare)) dns.push_back(std::string(bare));
  }
  doc["dns"] = std::move(dns);
  doc["server_route"] = state.addedServerRt || (pending == clientnet::HostStep::kServerRoute && !state.serverRtExisted);
  doc["split_routes"] = state.addedSplitDef || pending == clientnet::HostStep::kSplitRoutes;
  doc["ipv6_block"] = state.addedV6Block || pending == clientnet::HostStep::kIPv6Block;
  doc["traffic_block"] = state.addedBlock || pending == clientnet::HostStep::kTrafficBlock;
  doc["dns_locked"] = state.dnsLocked;
  json backups = json::array();
  for (const clientnet::dnsIfaceBackup& b : state.dnsBackups) {
    backups.push_back({{"name", b.Name},
                       {"servers", b.Servers},
                       {"dhcp", b.DHCP},
                       {"servers6", b.Servers6},
                       {"dhcp6", b.DHCP6}});
  }
  doc["dns_backups"] = std::move(backups);
  doc["resolv_conf_saved"] = Bytes(state.resolvConfSaved);
  doc["dns_resolved_link"] = state.dnsResolvedLink;
  // The bytes of the resolver-file write in progress (or last made), and a
  // server route that was the host's own before connect and stays.
  doc["resolv_conf_writing"] = Bytes(state.resolvConfWriting);
  doc["server_route_existed"] = state.serverRtExisted;
  doc["firewall"] = state.addedFirewall || pending == clientnet::HostStep::kFirewall;
  doc["server_rules"] = state.addedServerRules || pending == clientnet::HostStep::kServerRules;
  return doc.dump(2) + "\n";
}

Result<std::optional<Replay>> ReplayJournal(clientnet::HostNetwork& host, const std::filesystem::path& dir) {
  const std::filesystem::path path = JournalPath(dir);
  auto text = ReadTrustedStateFile(path);
  if (!text) return Fail(text.error().Wrap("restore journal refused"));
  if (!*text) return std::optional<Replay>();
  auto entry = DecodeJournal(**text);
  Status checked = entry ? Status{} : Fail(entry.error());
  if (checked) {
    auto interfaces = host.Interfaces();
    // Nothing wrong with the journal: it stays for the next try.
    if (!interfaces) return Fail(interfaces.error().Wrap("restore journal: list interfaces"));
    JournalHost view;
    for (clientnet::NetInterface& i : *interfaces) view.interfaces.push_back(std::move(i.name));
    checked = CheckJournal(*entry, view);
  }
  if (!checked) {
    // Kept for a person to look at; it is never acted on.
    const std::string kept = path.string() + ".broken";
    std::error_code ec;
    std::filesystem::rename(path, kept, ec);
    return Fail(checked.error().Wrap(fmt::format("restore journal {} refused (kept as {})", path.string(), kept)));
  }
  clientnet::RouteState& state = entry->state;
  const int64_t pid = entry->pid;
  // The undo's own writes are journalled too: a crash in the middle of one
  // leaves a journal the next try can finish from.
  state.journal = [&path, pid](const clientnet::RouteState& s, clientnet::HostStep step) {
    return WriteFileDurably(path, EncodeJournal(pid, s, step));
  };
  host.RestoreRoutes(&state);
  state.journal = nullptr;
  Replay replay{pid, UndoneLines(state), {}};
  if (!state.undoFailed.empty()) {
    replay.kept = KeptText(state.undoFailed);
    if (auto st = WriteFileDurably(path, EncodeJournal(pid, Remainder(state))); !st) {
      return Fail(st.error().Wrap("restore journal"));
    }
    return std::optional<Replay>(std::move(replay));
  }
  if (auto st = RemoveFileDurably(path); !st) return Fail(st.error().Wrap("restore journal"));
  // A status file left by the process that wrote the journal describes a
  // tunnel that is gone.
  (void)RemoveFileDurably(dir / kStatusFileName);
  return std::optional<Replay>(std::move(replay));
}

TunnelLease::TunnelLease(std::filesystem::path dir, std::unique_ptr<TunnelLock> lock)
    : dir_(std::move(dir)), lock_(std::move(lock)) {}

TunnelLease::~TunnelLease() {
  // The host has been restored by now (the owner keeps the lease alive
  // until then); a journal left behind would only be replayed harmlessly.
  if (!kept_) (void)RemoveFileDurably(JournalPath(dir_));
}

std::string TunnelLease::Keep(const clientnet::RouteState& state) {
  kept_ = true;
  (void)WriteFileDurably(JournalPath(dir_), EncodeJournal(CurrentPid(), Remainder(state)));
  return KeptText(state.undoFailed);
}

Result<std::unique_ptr<TunnelLease>> TunnelLease::Acquire(clientnet::HostNetwork& host, const std::filesystem::path& dir,
                                                          std::optional<Replay>* replayed) {
  if (auto st = PrepareStateDir(dir); !st) return Fail(st.error().Wrap("restore journal"));
  auto lock = TryLockTunnel(dir);
  if (!lock) {
    if (lock.error().Is(kTunnelLockHeld)) return Fail(LockHeldError(dir));
    return Fail(lock.error().Wrap("tunnel lock"));
  }
  auto replay = ReplayJournal(host, dir);
  if (!replay) return Fail(replay.error());
  // Connecting would start a journal of its own in place of the one that
  // still holds what to put back.
  if (*replay && !(*replay)->kept.empty()) return FailMsg((*replay)->kept);
  if (replayed != nullptr) *replayed = std::move(*replay);
  std::unique_ptr<TunnelLease> lease(new TunnelLease(dir, std::move(*lock)));
  // The journal names its owner from the start, so that a second connect
  // can say whose connection is active.
  if (auto st = WriteFileDurably(JournalPath(dir), EncodeJournal(CurrentPid(), clientnet::RouteState{})); !st) {
    return Fail(st.error().Wrap("restore journal"));
  }
  return lease;
}

Status TunnelLease::Record(const clientnet::RouteState& state, clientnet::HostStep pending) {
  if (auto st = WriteFileDurably(JournalPath(dir_), EncodeJournal(CurrentPid(), state, pending)); !st) {
    return Fail(st.error().Wrap("restore journal"));
  }
  StopForTestAt(pending);
  return {};
}

DownResult ReplayForDown(clientnet::HostNetwork& host, const std::filesystem::path& dir) {
  DownResult out;
  const std::filesystem::path path = JournalPath(dir);
  std::error_code ec;
  // A link stands for a journal too: the checks below say what is wrong.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !std::filesystem::exists(path, ec)) {
    return out;
  }
  if (!IsAdministrator()) {
    out.why_not = "down: the last connection's changes are not undone: that needs root or administrator rights";
    return out;
  }
  // Before anything is made in it (the lock file): a folder others could
  // write is never acted on.
  if (auto st = CheckStateDir(dir); !st) {
    out.why_not = "down: not undoing anything: " + st.error().Wrap("restore journal refused").text();
    return out;
  }
  // A holder that died lets go of the lock only once the system has
  // closed its files, a moment later: its lock is waited for (up to about
  // 2 s), a live holder's is not.
  auto lock = TryLockTunnel(dir);
  for (int i = 0; i < 40 && !lock && lock.error().Is(kTunnelLockHeld); ++i) {
    const int64_t holder = LockHolderPid(dir);
    if (holder != 0 && ProcessAlive(holder)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock = TryLockTunnel(dir);
  }
  if (!lock) {
    if (lock.error().Is(kTunnelLockHeld)) {
      out.why_not = "down: not undoing anything: " + LockHeldError(dir).text();
    } else {
      out.why_not = "down: " + lock.error().Wrap("tunnel lock").text();
    }
    return out;
  }
  auto replay = ReplayJournal(host, dir);
  if (!replay) {
    out.why_not = "down: not undoing anything: " + replay.error().text();
  } else if (*replay) {
    out.undone = std::move((*replay)->undone);
    if (!(*replay)->kept.empty()) out.why_not = "down: " + (*replay)->kept;
  }
  return out;
}

}  // namespace tavro::hoststate
