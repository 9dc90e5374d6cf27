#include "app/status_dto.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace tavro::app {

namespace {

using Json = nlohmann::ordered_json;

// SafeLines is SafeText for each line of a text whose line breaks are
// meant (a notice with a warning under it).
std::string SafeLines(std::string_view text) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    out += SafeText(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    out += '\n';
    at = end + 1;
  }
}

Json SafeList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(SafeText(item));
  return list;
}

Json ProfileJSON(const profileDTO& p) {
  Json j = Json::object();
  j["id"] = SafeText(p.ID);
  j["label"] = SafeText(p.Label);
  j["server"] = SafeText(p.Server);
  j["address"] = SafeText(p.Address);
  j["active"] = p.Active;
  j["confirm"] = p.Confirm;
  j["insecure"] = p.Insecure;
  return j;
}

}  // namespace

// Every text that may come from a credentials file, a link or a server
// (names, addresses, error texts) goes to the page through SafeText: no
// control character or escape sequence reaches it.
std::string StatusJSON(const statusDTO& dto) {
  Json j = Json::object();
  j["status"] = dto.Status;
  j["error"] = SafeLines(dto.Error);
  j["server"] = SafeText(dto.Server);
  j["name"] = SafeText(dto.Name);
  j["address"] = SafeText(dto.Address);
  j["dns"] = dto.DNS ? SafeList(*dto.DNS) : Json(nullptr);
  j["activeId"] = SafeText(dto.ActiveID);
  Json profiles = Json::array();
  for (const auto& p : dto.Profiles) profiles.push_back(ProfileJSON(p));
  j["profiles"] = std::move(profiles);
  j["connectedAt"] = dto.ConnectedAt;
  j["version"] = dto.Version;
  j["notice"] = SafeLines(dto.Notice);
  j["detail"] = SafeLines(dto.Detail);
  j["bytesIn"] = dto.Traffic.BytesIn;
  j["bytesOut"] = dto.Traffic.BytesOut;
  j["packetsIn"] = dto.Traffic.PacketsIn;
  j["packetsOut"] = dto.Traffic.PacketsOut;
  j["sessionSeconds"] = dto.Traffic.Seconds;
  j["reconnect"] = dto.Reconnect;
  j["killSwitch"] = dto.KillSwitch;
  j["allowLan"] = dto.AllowLan;
  j["autostart"] = dto.Autostart;
  j["connectOnStart"] = dto.ConnectOnStart;
  j["askSwitch"] = SafeText(dto.AskSwitch);
  j["startNotice"] = SafeLines(dto.StartNotice);
  j["restartAdmin"] = dto.RestartAdmin;
  // replace: the status and version are the program's own, and SafeText
  // made the rest valid UTF-8; this only keeps an exception out for good.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FormatConnectedAt(long long unix_seconds) {
  std::chrono::sys_seconds t{std::chrono::seconds{unix_seconds}};
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", t);
}

}  // namespace tavro::app
