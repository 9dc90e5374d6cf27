// The status snapshot that every page action answers with, and its JSON
// text. The page parses the text as it comes, so the keys keep the order
// given here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::app {

// profileDTO is one stored profile as the page sees it.
struct profileDTO {
  std::string ID;       // "id"
  std::string Label;    // "label"
  std::string Server;   // "server"
  std::string Address;  // "address"
  bool Active = false;  // "active": ID equals the store's ActiveID
  // Past the profile's first five keys:
  bool Confirm = false;   // "confirm": came by a link and was not connected yet; ask first
  bool Insecure = false;  // "insecure": its server's certificate is not checked
};

// TrafficDTO is what the live tunnel has carried: "in" from the server,
// "out" to it, in IP packets and their bytes, and the seconds since it came
// up. All zero while no tunnel is up.
struct TrafficDTO {
  uint64_t BytesIn = 0;     // "bytesIn"
  uint64_t BytesOut = 0;    // "bytesOut"
  uint64_t PacketsIn = 0;   // "packetsIn"
  uint64_t PacketsOut = 0;  // "packetsOut"
  int64_t Seconds = 0;      // "sessionSeconds"
};

// statusDTO is the whole state the page draws from.
struct statusDTO {
  std::string Status;                             // "status": the engine's status text
  std::string Error;                              // "error": user wording, or ""
  std::string Server;                             // "server": of the engine's bundle
  std::string Name;                               // "name"
  std::string Address;                            // "address"
  std::optional<std::vector<std::string>> DNS;    // "dns": null without a list
  std::string ActiveID;                           // "activeId"
  std::vector<profileDTO> Profiles;               // "profiles": [] when empty
  std::string ConnectedAt;                        // "connectedAt": RFC 3339 UTC or ""
  std::string Version;                            // "version"
  // Past the snapshot's first ten keys, which the page has always had:
  std::string Notice;  // "notice": what the last import added or updated, until the next action; or ""
  std::string Detail;  // "detail": the unworded text behind "error" when it came from an error; or ""
  TrafficDTO Traffic;  // its five keys, in its order
  bool Reconnect = false;   // "reconnect": the setting "Переподключаться автоматически"
  bool KillSwitch = false;  // "killSwitch": the setting "Блокировать трафик без VPN"
  bool Autostart = false;       // "autostart": the setting "Запускать при входе в систему"
  bool ConnectOnStart = false;  // "connectOnStart": the setting "Подключаться при запуске"
  // "askSwitch": the profile the tray's menu chose while a tunnel was up,
  // for the page to ask about; given once, by the poll; or "".
  std::string AskSwitch;
  bool AllowLan = false;    // "allowLan": the setting "Разрешить локальную сеть"
  // The start-up notice: missing rights and what a crash left on the host.
  std::string StartNotice;    // "startNotice": its lines, or ""
  bool RestartAdmin = false;  // "restartAdmin": offer "Перезапустить от имени администратора"
};

// StatusJSON returns the snapshot as compact JSON with the keys in the order
// above. Text that is not valid UTF-8 is written with U+FFFD in its place;
// never fails.
std::string StatusJSON(const statusDTO& dto);

// FormatConnectedAt returns seconds since the Unix epoch as
// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string FormatConnectedAt(long long unix_seconds);

}  // namespace tavro::app
