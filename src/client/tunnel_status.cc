/*
 * Keeps a one-line JSON status file for the live tunnel. The owning process writes it through
 * RefreshTunnelStatus, repeatedly in KeepTunnelStatus until stop is requested, and removes it when
 * the engine is neither connected nor reconnecting. TunnelStatusLines reads it back for printing.
 * It shows nothing unless the file decodes, was written recently enough, and names a live process
 * that holds the state directory's lock.
 */
#include "client/tunnel_status.h"

#include "base/stop.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavro::client {

namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path FilePath(const std::filesystem::path& dir) { return dir / kTunnelStatusFileName; }

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string EncodeTunnelStatus(const TunnelStatus& status) {
  Json j = Json::object();
  j["pid"] = status.pid;
  j["status"] = status.status;
  j["server"] = status.server;
  j["name"] = status.name;
  j["writtenAt"] = status.written_at;
  j["sessionSeconds"] = status.traffic.seconds;
  j["bytesIn"] = status.traffic.bytes_in;
  j["packetsIn"] = status.traffic.packets_in;
  j["bytesOut"] = status.traffic.bytes_out;
  j["packetsOut"] = status.traffic.packets_out;
  // The keys keep the order set above. Invalid UTF-8 in the server or name is written as U+FFFD
  // instead of throwing. The trailing newline ends the file's only line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<TunnelStatus> DecodeTunnelStatus(std::string_view text) {
  // A parse failure yields a discarded value, which is not an object and so fails the check below.
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail(Error::Msg("tunnel status: not a JSON object"));
  TunnelStatus s;
  // Accepts only integer JSON numbers and converts them to the field's type. A missing key or a
  // key of another type fails the whole decode.
  auto number = [&](const char* key, auto& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<std::remove_reference_t<decltype(out)>>();
    return true;
  };
  auto server = j.find("server");
  auto status = j.find("status");
  // Every key except "name" is required.
  if (server == j.end() || !server->is_string() || status == j.end() || !status->is_string() || !number("pid", s.pid) || !number("writtenAt", s.written_at) ||
      !number("sessionSeconds", s.traffic.seconds) || !number("bytesIn", s.traffic.bytes_in) ||
      !number("packetsIn", s.traffic.packets_in) || !number("bytesOut", s.traffic.bytes_out) ||
      !number("packetsOut", s.traffic.packets_out)) {
    return Fail(Error::Msg("tunnel status: a key is missing or of the wrong type"));
  }
  s.server = server->get<std::string>();
  // Files of an earlier version have no name.
  if (auto name = j.find("name"); name != j.end() && name->is_string()) s.name = name->get<std::string>();
  s.status = status->get<std::string>();
  return s;
}

tavro::Status WriteTunnelStatus(const std::filesystem::path& dir, const TunnelStatus& status) {
  return hoststate::WriteFileDurably(FilePath(dir), EncodeTunnelStatus(status));
}

void RemoveTunnelStatus(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(FilePath(dir), ec);
}

std::vector<std::string> TunnelStatusLines(const std::filesystem::path& dir, int64_t now) {
  auto text = hoststate::ReadStateFile(FilePath(dir));
  // An absent, empty or unreadable file prints nothing.
  if (!text || !*text) return {};
  auto s = DecodeTunnelStatus(**text);
  if (!s) return {};
  const int64_t age = now - s->written_at;
  // The file is rejected when it is too old or too far ahead in either direction. For example, now
  // 100 and written_at 80 give age 20, which is over 15, so nothing is printed.
  if (age > kTunnelStatusStale.count() || age < -kTunnelStatusStale.count()) return {};
  // The pid must both hold the tunnel lock and be alive. A reused pid that does not hold the lock
  // is therefore not taken for the tunnel.
  if (s->pid != hoststate::LockHolderPid(dir) || !hoststate::ProcessAlive(s->pid)) return {};
  const TrafficCounts& t = s->traffic;
  std::vector<std::string> lines;
  if (!s->name.empty()) lines.push_back("profile: " + s->name);
  // Any status text other than "reconnecting" is shown as "connected".
  lines.insert(lines.end(), {
      fmt::format("{} to {} (pid {}) for {}s", s->status == "reconnecting" ? "reconnecting" : "connected", s->server,
                  s->pid, t.seconds),
      fmt::format("received: {} bytes in {} packets", t.bytes_in, t.packets_in),
      fmt::format("sent: {} bytes in {} packets", t.bytes_out, t.packets_out),
  });
  return lines;
}

void RefreshTunnelStatus(Engine& engine, const std::filesystem::path& dir) {
  const Status status = engine.Status().first;
  // Any other engine state removes the file.
  if (status != Status::kConnected && status != Status::kReconnecting) return RemoveTunnelStatus(dir);
  const clientcfg::Bundle bundle = engine.Bundle();
  TunnelStatus s;
  s.pid = hoststate::CurrentPid();
  s.status = StatusText(status);
  s.server = bundle.Server;
  s.name = bundle.Name;
  s.written_at = UnixNow();
  s.traffic = engine.Traffic();
  (void)WriteTunnelStatus(dir, s);
}

void KeepTunnelStatus(Engine& engine, const std::filesystem::path& dir, std::stop_token stop) {
  // The do-while writes once before the first wait. The loop stops when WaitForStopFor reports a
  // stop. The file is then removed whatever the engine's last state was.
  do {
    RefreshTunnelStatus(engine, dir);
  } while (!WaitForStopFor(stop, kTunnelStatusPeriod));
  RemoveTunnelStatus(dir);
}

}  // namespace tavro::client
