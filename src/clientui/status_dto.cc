/*
 * Turns a statusDTO into compact JSON text of one object, and unix seconds into a UTC timestamp.
 * ordered_json keeps keys in insertion order; profiles nest as an array of objects, while traffic
 * counters become top-level keys.
 */
#include "clientui/status_dto.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavro::clientui {

namespace {

using Json = nlohmann::ordered_json;

Json ProfileJSON(const profileDTO& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["label"] = p.Label;
  j["server"] = p.Server;
  j["address"] = p.Address;
  j["active"] = p.Active;
  j["confirm"] = p.Confirm;
  j["insecure"] = p.Insecure;
  return j;
}

}  // namespace

std::string StatusJSON(const statusDTO& dto) {
  Json j = Json::object();
  j["status"] = dto.Status;
  j["error"] = dto.Error;
  j["server"] = dto.Server;
  j["name"] = dto.Name;
  j["address"] = dto.Address;
  // An absent DNS gives JSON null, not a missing key, so the page sees the same keys every time.
  j["dns"] = dto.DNS ? Json(*dto.DNS) : Json(nullptr);
  j["activeId"] = dto.ActiveID;
  Json profiles = Json::array();
  for (const auto& p : dto.Profiles) profiles.push_back(ProfileJSON(p));
  j["profiles"] = std::move(profiles);
  j["connectedAt"] = dto.ConnectedAt;
  j["version"] = dto.Version;
  j["notice"] = dto.Notice;
  j["detail"] = dto.Detail;
  j["bytesIn"] = dto.Traffic.BytesIn;
  j["bytesOut"] = dto.Traffic.BytesOut;
  j["packetsIn"] = dto.Traffic.PacketsIn;
  j["packetsOut"] = dto.Traffic.PacketsOut;
  // The traffic's Seconds goes out as sessionSeconds.
  j["sessionSeconds"] = dto.Traffic.Seconds;
  j["reconnect"] = dto.Reconnect;
  j["killSwitch"] = dto.KillSwitch;
  j["allowLan"] = dto.AllowLan;
  // replace: a label or server read from a file may hold bytes that are not
  // UTF-8; the page gets U+FFFD instead of an exception here.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FormatConnectedAt(long long unix_seconds) {
  std::chrono::sys_seconds t{std::chrono::seconds{unix_seconds}};
  // sys_seconds counts from the epoch in UTC, hence the literal Z: 0 gives 1970-01-01T00:00:00Z.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", t);
}

}  // namespace tavro::clientui
