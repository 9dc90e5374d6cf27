// The journal's text, its replay and the lease that ties the journal to the
// tunnel lock. The files themselves are written by the OS's part.
#include "clientnet/journal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/base64.h"
#include "clientnet/ipaddr.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet {

namespace {

using json = nlohmann::json;

std::filesystem::path JournalPath(const std::filesystem::path& dir) { return dir / kJournalFileName; }

// UndoneLines describes what restoring `state` changed on the host, in the
// order undone: a step whose undo found nothing to change (a route that
// went with the adapter, say) has no line.
std::vector<std::string> UndoneLines(const RouteState& state) {
  std::vector<std::string> lines;
  const auto undone = [&](HostStep step) {
    return std::ranges::find(state.undoneSteps, step) != state.undoneSteps.end();
  };
  if (undone(HostStep::kIPv6Block)) lines.emplace_back("removed the IPv6 block");
  if (state.dnsLeftAlone) {
    lines.emplace_back("left the resolver file alone: it was rewritten since");
  } else if (undone(HostStep::kDNSLock)) {
    lines.emplace_back("put the DNS settings back");
  }
  if (undone(HostStep::kTrafficBlock)) lines.emplace_back("removed the blackhole routes 0.0.0.0/1 and 128.0.0.0/1");
  if (undone(HostStep::kSplitRoutes)) {
    lines.push_back(fmt::format("removed the routes 0.0.0.0/1 and 128.0.0.0/1 into {}", state.TunName));
  }
  if (undone(HostStep::kServerRoute)) lines.push_back(fmt::format("removed the host route to {}", state.ServerIP));
  return lines;
}

Error LockHeldError(const std::filesystem::path& dir) {
  int64_t pid = 0;
  if (auto text = ReadStateFile(JournalPath(dir)); text && *text) {
    if (auto entry = DecodeJournal(**text)) pid = entry->pid;
  }
  if (pid == 0) pid = LockHolderPid(dir);
  return Error::Msg(fmt::format("another tavro-client connection is active (pid {})", pid));
}

}  // namespace

std::string EncodeJournal(int64_t pid, const RouteState& state, std::optional<HostStep> pending) {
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
    const std::string_view bare = TrimSpace(server);
    if (ParseIP(bare)) dns.push_back(std::string(bare));
  }
  doc["dns"] = std::move(dns);
  doc["server_route"] = state.addedServerRt || pending == HostStep::kServerRoute;
  doc["split_routes"] = state.addedSplitDef || pending == HostStep::kSplitRoutes;
  doc["ipv6_block"] = state.addedV6Block || pending == HostStep::kIPv6Block;
  doc["traffic_block"] = state.addedBlock || pending == HostStep::kTrafficBlock;
  doc["dns_locked"] = state.dnsLocked;
  json backups = json::array();
  for (const dnsIfaceBackup& b : state.dnsBackups) {
    backups.push_back({{"name", b.Name}, {"servers", b.Servers}, {"dhcp", b.DHCP}});
  }
  doc["dns_backups"] = std::move(backups);
  // The resolver file's bytes need not be UTF-8: kept in base64.
  if (state.resolvConfSaved) {
    doc["resolv_conf_saved"] = base64::Encode(base64::kStd, *state.resolvConfSaved);
  } else {
    doc["resolv_conf_saved"] = nullptr;
  }
  doc["dns_resolved_link"] = state.dnsResolvedLink;
  return doc.dump(2) + "\n";
}

Result<std::optional<Replay>> ReplayJournal(HostNetwork& host, const std::filesystem::path& dir) {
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
    for (NetInterface& i : *interfaces) view.interfaces.push_back(std::move(i.name));
    checked = CheckJournal(*entry, view);
  }
  if (!checked) {
    // Kept for a person to look at; it is never acted on.
    const std::string kept = path.string() + ".broken";
    std::error_code ec;
    std::filesystem::rename(path, kept, ec);
    return Fail(checked.error().Wrap(fmt::format("restore journal {} refused (kept as {})", path.string(), kept)));
  }
  host.RestoreRoutes(&entry->state);
  Replay replay{entry->pid, UndoneLines(entry->state)};
  if (auto st = RemoveFileDurably(path); !st) return Fail(st.error().Wrap("restore journal"));
  return std::optional<Replay>(std::move(replay));
}

TunnelLease::TunnelLease(std::filesystem::path dir, std::unique_ptr<TunnelLock> lock)
    : dir_(std::move(dir)), lock_(std::move(lock)) {}

TunnelLease::~TunnelLease() {
  // The host has been restored by now (the owner keeps the lease alive
  // until then); a journal left behind would only be replayed harmlessly.
  (void)RemoveFileDurably(JournalPath(dir_));
}

Result<std::unique_ptr<TunnelLease>> TunnelLease::Acquire(HostNetwork& host, const std::filesystem::path& dir,
                                                          std::optional<Replay>* replayed) {
  if (auto st = PrepareStateDir(dir); !st) return Fail(st.error().Wrap("restore journal"));
  auto lock = TryLockTunnel(dir);
  if (!lock) {
    if (lock.error().Is(kTunnelLockHeld)) return Fail(LockHeldError(dir));
    return Fail(lock.error().Wrap("tunnel lock"));
  }
  auto replay = ReplayJournal(host, dir);
  if (!replay) return Fail(replay.error());
  if (replayed != nullptr) *replayed = std::move(*replay);
  std::unique_ptr<TunnelLease> lease(new TunnelLease(dir, std::move(*lock)));
  // The journal names its owner from the start, so that a second connect
  // can say whose connection is active.
  if (auto st = WriteFileDurably(JournalPath(dir), EncodeJournal(CurrentPid(), RouteState{})); !st) {
    return Fail(st.error().Wrap("restore journal"));
  }
  return lease;
}

Status TunnelLease::Record(const RouteState& state, HostStep pending) {
  if (auto st = WriteFileDurably(JournalPath(dir_), EncodeJournal(CurrentPid(), state, pending)); !st) {
    return Fail(st.error().Wrap("restore journal"));
  }
  StopForTestAt(pending);
  return {};
}

DownResult ReplayForDown(HostNetwork& host, const std::filesystem::path& dir) {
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
  auto lock = TryLockTunnel(dir);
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
  }
  return out;
}

}  // namespace tavro::clientnet
