// The journal's text, its replay and the lease that ties the journal to the
// tunnel lock. The files themselves are written by the OS's part.
#include "clientnet/journal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "base/base64.h"

namespace tavro::clientnet {

namespace {

using json = nlohmann::json;

constexpr int kJournalVersion = 1;

std::filesystem::path JournalPath(const std::filesystem::path& dir) { return dir / kJournalFileName; }

template <typename T>
bool Get(const json& doc, const char* key, T& out) {
  const auto it = doc.find(key);
  if (it == doc.end()) return true;  // absent: the default stands
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The fields of a resolver-file write in progress and of a server route
// that was there before connect, kept together:
//   "resolv_conf_writing": the bytes of the resolver file write in progress
//     or last made (base64), or null;
//   "server_route_existed": the host route to the server was there before
//     connect and stays at restore.
void EncodeCrashSafetyFields(json& doc, const RouteState& state) {
  if (state.resolvConfWriting) {
    doc["resolv_conf_writing"] = base64::Encode(base64::kStd, *state.resolvConfWriting);
  } else {
    doc["resolv_conf_writing"] = nullptr;
  }
  doc["server_route_existed"] = state.serverRtExisted;
}

Status DecodeCrashSafetyFields(const json& doc, RouteState& s) {
  if (!Get(doc, "server_route_existed", s.serverRtExisted)) {
    return FailMsg("journal: server_route_existed is not a flag");
  }
  if (const auto it = doc.find("resolv_conf_writing"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return FailMsg("journal: resolv_conf_writing is not a text");
    auto bytes = base64::Decode(base64::kStd, it->get<std::string>());
    if (!bytes) return Fail(bytes.error().Wrap("journal: resolv_conf_writing"));
    s.resolvConfWriting = std::string(bytes->begin(), bytes->end());
  }
  return {};
}

// UndoneLines describes what restoring `state` undid, in the order undone.
std::vector<std::string> UndoneLines(const RouteState& state, bool dns_was_locked) {
  std::vector<std::string> lines;
  if (state.addedV6Block) lines.emplace_back("removed the IPv6 block");
  if (dns_was_locked && !state.dnsLocked) {
    lines.emplace_back(state.dnsLeftAlone ? "left the resolver file alone: it was rewritten since"
                                          : "put the DNS settings back");
  }
  if (state.addedBlock) {
    lines.emplace_back("removed the blackhole routes 0.0.0.0/1 and 128.0.0.0/1");
  } else if (state.addedSplitDef) {
    lines.push_back(fmt::format("removed the routes 0.0.0.0/1 and 128.0.0.0/1 into {}", state.TunName));
  }
  if (state.addedServerRt && !state.ServerIP.empty()) {
    lines.push_back(fmt::format("removed the host route to {}", state.ServerIP));
  }
  return lines;
}

// Remainder is what is left to undo of a state whose restore ran and
// failed at a step: that step alone (the routes were deleted, or are
// gone already, and must not be deleted again should someone add them).
RouteState Remainder(const RouteState& state) {
  RouteState left = state;
  left.journal = nullptr;
  left.addedServerRt = false;
  left.addedSplitDef = false;
  left.addedV6Block = false;
  left.addedBlock = false;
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

std::string EncodeJournal(int64_t pid, const RouteState& state, std::optional<HostStep> pending) {
  json doc;
  doc["version"] = kJournalVersion;
  doc["pid"] = pid;
  doc["server_ip"] = state.ServerIP;
  doc["gateway"] = state.Gateway;
  doc["gateway_if"] = state.GatewayIF;
  doc["tun_name"] = state.TunName;
  doc["tun_gateway"] = state.TunGateway;
  doc["dns"] = state.DNS;
  doc["server_route"] = state.addedServerRt || (pending == HostStep::kServerRoute && !state.serverRtExisted);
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
  EncodeCrashSafetyFields(doc, state);
  return doc.dump(2) + "\n";
}

Result<JournalEntry> DecodeJournal(std::string_view text) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return FailMsg("journal: not a JSON object");
  int version = 0;
  if (!Get(doc, "version", version) || version != kJournalVersion) return FailMsg("journal: unknown version");
  JournalEntry e;
  RouteState& s = e.state;
  bool ok = Get(doc, "pid", e.pid) && Get(doc, "server_ip", s.ServerIP) && Get(doc, "gateway", s.Gateway) &&
            Get(doc, "gateway_if", s.GatewayIF) && Get(doc, "tun_name", s.TunName) &&
            Get(doc, "tun_gateway", s.TunGateway) && Get(doc, "dns", s.DNS) &&
            Get(doc, "server_route", s.addedServerRt) && Get(doc, "split_routes", s.addedSplitDef) &&
            Get(doc, "ipv6_block", s.addedV6Block) && Get(doc, "traffic_block", s.addedBlock) &&
            Get(doc, "dns_locked", s.dnsLocked) &&
            Get(doc, "dns_resolved_link", s.dnsResolvedLink);
  if (!ok) return FailMsg("journal: a field has the wrong type");
  if (const auto it = doc.find("dns_backups"); it != doc.end()) {
    if (!it->is_array()) return FailMsg("journal: dns_backups is not a list");
    for (const json& item : *it) {
      if (!item.is_object()) return FailMsg("journal: a DNS backup is not an object");
      dnsIfaceBackup b;
      if (!Get(item, "name", b.Name) || !Get(item, "servers", b.Servers) || !Get(item, "dhcp", b.DHCP)) {
        return FailMsg("journal: a DNS backup field has the wrong type");
      }
      s.dnsBackups.push_back(std::move(b));
    }
  }
  if (const auto it = doc.find("resolv_conf_saved"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return FailMsg("journal: resolv_conf_saved is not a text");
    auto bytes = base64::Decode(base64::kStd, it->get<std::string>());
    if (!bytes) return Fail(bytes.error().Wrap("journal: resolv_conf_saved"));
    s.resolvConfSaved = std::string(bytes->begin(), bytes->end());
  }
  if (auto st = DecodeCrashSafetyFields(doc, s); !st) return Fail(st.error());
  s.replayed = true;
  return e;
}

Result<std::optional<Replay>> ReplayJournal(HostNetwork& host, const std::filesystem::path& dir) {
  const std::filesystem::path path = JournalPath(dir);
  auto text = ReadStateFile(path);
  if (!text) return Fail(text.error().Wrap("restore journal"));
  if (!*text) return std::optional<Replay>();
  auto entry = DecodeJournal(**text);
  if (!entry) {
    // Kept for a person to look at; it cannot be acted on.
    std::error_code ec;
    std::filesystem::rename(path, path.string() + ".broken", ec);
    return Fail(entry.error().Wrap(fmt::format("restore journal {}", path.string())));
  }
  RouteState& state = entry->state;
  const int64_t pid = entry->pid;
  // The undo's own writes are journalled too: a crash in the middle of one
  // leaves a journal the next try can finish from.
  state.journal = [&path, pid](const RouteState& s, HostStep step) {
    return WriteFileDurably(path, EncodeJournal(pid, s, step));
  };
  const bool dns_was_locked = state.dnsLocked;
  host.RestoreRoutes(&state);
  state.journal = nullptr;
  Replay replay{pid, UndoneLines(state, dns_was_locked), {}};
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

std::string TunnelLease::Keep(const RouteState& state) {
  kept_ = true;
  (void)WriteFileDurably(JournalPath(dir_), EncodeJournal(CurrentPid(), Remainder(state)));
  return KeptText(state.undoFailed);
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
  // Connecting would start a journal of its own in place of the one that
  // still holds what to put back.
  if (*replay && !(*replay)->kept.empty()) return FailMsg((*replay)->kept);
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
  if (!std::filesystem::exists(path, ec)) return out;
  if (!IsAdministrator()) {
    out.why_not = "down: the last connection's changes are not undone: that needs root or administrator rights";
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
    out.why_not = "down: " + replay.error().text();
  } else if (*replay) {
    out.undone = std::move((*replay)->undone);
    if (!(*replay)->kept.empty()) out.why_not = "down: " + (*replay)->kept;
  }
  return out;
}

}  // namespace tavro::clientnet
