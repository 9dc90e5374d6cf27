// Shell contacts on a Linux desktop: a desktop entry as the tavro: handler,
// the GTK file chooser (a desktop portal where one runs), the default
// handler for web pages through GIO, and the icon file in the per-user
// runtime folder.
#include "desktop/shell_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include "desktop/shell.h"

namespace tavro::desktop {

namespace fs = std::filesystem;

namespace {

template <class T>
struct GFree {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GFree<T>>;

Error GError_(std::string_view context, GError* err) {
  Error e = Error::Msg(std::string(context) + ": " + (err != nullptr ? err->message : "unknown error"));
  if (err != nullptr) g_error_free(err);
  return e;
}

fs::path DataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".local" / "share";
}

Status WriteReplacing(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  GError* err = nullptr;
  if (!g_file_set_contents(tmp.c_str(), text.data(), static_cast<gssize>(text.size()), &err)) {
    return Fail(GError_("write " + tmp.string(), err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::Errno("rename " + tmp.string(), errno));
  return {};
}

// TempBase is the user's temporary folder: the per-user runtime folder
// where the desktop has one, else the system's temporary folder.
fs::path TempBase() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

// OwnPrivateDir creates `dir` (0700) when missing and checks that it is a
// real folder of this user that nobody else can write into, so that no one
// can plant a link where the icon is written.
Status OwnPrivateDir(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::Errno("mkdir " + dir.string(), errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::Errno("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return FailMsg(dir.string() + ": not a private folder of this user");
  }
  return {};
}

// InstalledEntryHandlesLinks reports whether the program is installed with
// its own desktop entry (../share/applications beside its folder, as the
// package puts it in /usr) where the desktop reads entries (XDG_DATA_DIRS):
// that entry already makes it the handler of tavro: links.
bool InstalledEntryHandlesLinks(const fs::path& exe) {
  auto folder = [](fs::path p) {
    p = p.lexically_normal();
    return p.has_filename() ? p : p.parent_path();
  };
  const fs::path share = folder(exe.parent_path() / ".." / "share");
  std::error_code ec;
  if (!fs::exists(share / "applications" / kDesktopID, ec)) return false;
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = env != nullptr && env[0] != '\0' ? env : "/usr/local/share/:/usr/share/";
  while (!dirs.empty()) {
    size_t cut = dirs.find(':');
    std::string_view dir = dirs.substr(0, cut);
    if (!dir.empty() && folder(fs::path(dir)) == share) return true;
    dirs = cut == std::string_view::npos ? std::string_view() : dirs.substr(cut + 1);
  }
  return false;
}

}  // namespace

std::string desktopExecArg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$')) {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      // Escaped for the quoting rule, then again for the string rule.
      out += quote ? "\\\\\\\\" : "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

Result<std::string> desktopEntryText(std::string_view exe) {
  if (!g_utf8_validate(exe.data(), static_cast<gssize>(exe.size()), nullptr)) {
    return FailMsg("program path is not UTF-8");
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavro VPN\n"
         "Comment=URL:Tavro VPN\n"
         "Exec=" +
         desktopExecArg(exe) +
         " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/tavro;\n";
}

void HideConsole() {}

Status RegisterURIScheme() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return FailMsg("find program path: " + ec.message());
  if (InstalledEntryHandlesLinks(exe)) return {};
  auto text = desktopEntryText(exe.string());
  if (!text) return Fail(text.error());
  fs::path dir = DataHome() / "applications";
  fs::create_directories(dir, ec);
  if (ec) return FailMsg("create " + dir.string() + ": " + ec.message());
  fs::path file = dir / std::string(kDesktopID);
  if (auto ok = WriteReplacing(file, *text); !ok) return ok;
  GPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!info) return FailMsg("read " + file.string() + ": not a valid desktop entry");
  GError* err = nullptr;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), "x-scheme-handler/tavro", &err)) {
    return Fail(GError_("set default tavro: handler", err));
  }
  return {};
}

Result<std::string> PickCredentialFile() {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(std::string(kPickTitle).c_str(), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileFilter* config = gtk_file_filter_new();
  gtk_file_filter_set_name(config, std::string(kPickFilterName).c_str());
  for (const char* pattern : {"*.json", "*.toml", "*.txt"}) gtk_file_filter_add_pattern(config, pattern);
  gtk_file_chooser_add_filter(chooser, config);
  // "*.*" on Windows means every file; here that is "*".
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, std::string(kPickAllName).c_str());
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  gtk_file_chooser_set_filter(chooser, config);

  std::string path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      path = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return path;
}

Status openURL(std::string_view url) {
  if (url.empty()) return FailMsg("empty url");
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &err)) {
    return Fail(GError_("open " + std::string(url), err));
  }
  return {};
}

Result<fs::path> writeTempIcon(std::span<const unsigned char> bytes, std::string_view name) {
  if (bytes.empty()) return Fail(Error::Errno("write temp icon", EINVAL));
  fs::path dir = TempBase() / "tavro";
  if (auto ok = OwnPrivateDir(dir); !ok) return Fail(ok.error());
  fs::path file = dir / std::string(name);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("open " + file.string(), errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      return Fail(Error::Errno("write " + file.string(), err));
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, 0600);
  if (close(fd) != 0) return Fail(Error::Errno("close " + file.string(), errno));
  return file;
}

}  // namespace tavro::desktop
