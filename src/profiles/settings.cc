/*
 * Reads and writes Settings as one JSON object of boolean keys. Loading turns a missing file into
 * the defaults, rejects bad JSON or a wrongly typed key with an error naming the file, and leaves
 * absent keys at their defaults. Saving writes every key that loading reads, so a saved file loads
 * back equal.
 */
#include "profiles/settings.h"

#include <nlohmann/json.hpp>

#include "profiles/private_file.h"

namespace tavro::profiles {

Result<Settings> LoadSettings(const std::filesystem::path& file) {
  auto text = ReadWholeFile(file);
  if (!text) {
    // Only a missing file becomes the defaults. Any other read error is returned.
    if (text.error().Is(kFileNotFound)) return Settings{};
    return Fail(text.error());
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and fails the
  // next check.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return FailMsg("settings " + file.string() + ": not a JSON object");
  Settings s;
  if (auto it = doc.find("reconnect"); it != doc.end()) {
    if (!it->is_boolean()) return FailMsg("settings " + file.string() + ": reconnect is not true or false");
    s.reconnect = it->get<bool>();
  }
  if (auto it = doc.find("killSwitch"); it != doc.end()) {
    if (!it->is_boolean()) return FailMsg("settings " + file.string() + ": killSwitch is not true or false");
    s.kill_switch = it->get<bool>();
  }
  // Member pointers let one loop apply the same absent, wrong-type and set handling to three keys.
  for (auto [key, field] : {std::pair{"autostart", &Settings::autostart},
                            std::pair{"connectOnStart", &Settings::connect_on_start},
                            std::pair{"allowLan", &Settings::allow_lan}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_boolean()) return FailMsg("settings " + file.string() + ": " + key + " is not true or false");
    s.*field = it->get<bool>();
  }
  return s;
}

Status SaveSettings(const std::filesystem::path& file, const Settings& settings) {
  // The folder must exist before the temporary file can be written beside the target.
  if (auto ok = MakePrivateDirs(file.parent_path()); !ok) return ok;
  nlohmann::json doc = nlohmann::json::object();
  doc["reconnect"] = settings.reconnect;
  doc["killSwitch"] = settings.kill_switch;
  doc["autostart"] = settings.autostart;
  doc["connectOnStart"] = settings.connect_on_start;
  doc["allowLan"] = settings.allow_lan;
  std::filesystem::path tmp = file;
  // The temporary name sits in the same folder, so RenameOver replaces the target in one step. A
  // failed write leaves the old file untouched.
  tmp += ".tmp";
  if (auto ok = WritePrivateFile(tmp, doc.dump(2) + "\n"); !ok) return ok;
  return RenameOver(tmp, file);
}

}  // namespace tavro::profiles
