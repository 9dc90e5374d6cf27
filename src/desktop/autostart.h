// Starting the desktop application when the user logs in: a per-user entry
// that runs this program as `gui --autostart`, which opens straight into
// the tray. On Windows a value under HKCU's Run key, on Linux an XDG
// autostart entry. Nothing here needs administrator rights, and the program
// started that way has none either.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::desktop {

// kAutostartArg is the option that makes `gui` start hidden in the tray.
inline constexpr std::string_view kAutostartArg = "--autostart";

// SetAutostart writes (on) or removes (off) the log-in entry for this
// program at its current path. Removing takes away exactly the entry that
// writing makes, and a missing one is no error.
Status SetAutostart(bool on);

#ifdef _WIN32
// kRunKey and kRunValue name the registry value (under HKEY_CURRENT_USER).
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValue = L"Tavro";
// autostartCommand is the value's text: the program's path in double
// quotes, then the arguments.
std::wstring autostartCommand(std::wstring_view exe);
// setAutostartUnder is SetAutostart with the registry root (an HKEY) and
// the program path given; tests point it at a key of their own.
Status setAutostartUnder(void* root, bool on, const std::wstring& exe);
#else
// autostartFile is tavro-client.desktop in the folder "autostart" under
// $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute.
std::filesystem::path autostartFile();
// autostartEntryText is the whole entry for the program at `exe`. Fails
// when the path is not UTF-8, which the format cannot hold.
Result<std::string> autostartEntryText(std::string_view exe);
// setAutostartAt is SetAutostart with the entry's file and the program
// path given.
Status setAutostartAt(const std::filesystem::path& file, bool on, std::string_view exe);
#endif

}  // namespace tavro::desktop
