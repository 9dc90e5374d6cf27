// The log-in entry on Linux: an XDG autostart desktop entry in the user's
// configuration folder, which the session starts as the user.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "desktop/autostart.h"
#include "profiles/private_file.h"
#include "wording/utf8_text.h"

namespace tavro::desktop {

namespace fs = std::filesystem;

namespace {

// ExecQuoted writes `arg` for an Exec line in double quotes, escaped first
// by the quoting rule (" ` $ \) and then by the string rule (\), with "%"
// doubled as the field-code rule asks.
std::string ExecQuoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (c == '"' || c == '`' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool ValidUTF8(std::string_view text) {
  char32_t rune = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = wording::DecodeRune(text, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

fs::path autostartFile() {
  auto config = profiles::UserConfigDir();
  return (config ? *config : fs::path(".config")) / "autostart" / "tavro-client.desktop";
}

Result<std::string> autostartEntryText(std::string_view exe) {
  if (!ValidUTF8(exe) || exe.find_first_of("\n\r") != std::string_view::npos) {
    return FailMsg("program path is not a UTF-8 line");
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavro VPN\n"
         "Comment=Start Tavro VPN in the tray at log-in\n"
         "Exec=" +
         ExecQuoted(exe) + " gui " + std::string(kAutostartArg) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status setAutostartAt(const fs::path& file, bool on, std::string_view exe) {
  if (!on) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(Error::Errno("remove " + file.string(), errno));
    return {};
  }
  auto text = autostartEntryText(exe);
  if (!text) return Fail(text.error());
  if (auto ok = profiles::MakePrivateDirs(file.parent_path()); !ok) return ok;
  fs::path tmp = file;
  tmp += ".tmp";
  if (auto ok = profiles::WritePrivateFile(tmp, *text); !ok) return ok;
  return profiles::RenameOver(tmp, file);
}

Status SetAutostart(bool on) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return FailMsg("find program path: " + ec.message());
  return setAutostartAt(autostartFile(), on, exe.string());
}

}  // namespace tavro::desktop
