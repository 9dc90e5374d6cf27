// The desktop application's own settings, per user, in settings.json beside
// profiles.json. The file is the application's alone; the profiles' file
// keeps its format.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tavro::profiles {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
  bool reconnect = false;    // "reconnect": dial again when a session ends by itself
  bool kill_switch = false;  // "killSwitch": keep the host blocked from connect until disconnect
  bool allow_lan = false;    // "allowLan": the kill switch's block lets the local network through
  bool autostart = false;         // "autostart": the log-in entry is written (autostart.h)
  bool connect_on_start = false;  // "connectOnStart": connect the active profile once started
  bool operator==(const Settings&) const = default;
};

// LoadSettings reads the file; a file that does not exist gives the
// defaults. A file that is not a settings object, or a key of the wrong
// type, is an error naming the file (the caller keeps the defaults); keys it
// does not know are ignored.
Result<Settings> LoadSettings(const std::filesystem::path& file);

// SaveSettings writes the file through a temporary file beside it, so that a
// failure leaves the old one whole; the folder is made if missing.
Status SaveSettings(const std::filesystem::path& file, const Settings& settings);

}  // namespace tavro::profiles
