// Shell contacts on Windows: the console, the per-user tavro: registration,
// the open-file dialog, opening a URL, the window's chrome and icons, and
// the icon file in the temporary folder. Every function outside the
// registry is looked up by name in its DLL from the system folder.
#include "desktop/shell_win.h"

#include <windows.h>
#include <commdlg.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/win_text.h"
#include "desktop/assets.h"
#include "desktop/shell.h"

namespace tavro::desktop {

namespace fs = std::filesystem;

// Loading is restricted to the system folder (LOAD_LIBRARY_SEARCH_SYSTEM32), so a same-named DLL
// beside the program or in the current folder is never picked. The module is never freed, so a
// returned pointer stays usable. A missing DLL and a missing export both give null.
void* SystemProc(const wchar_t* dll, const char* name) {
  HMODULE mod = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return mod == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(mod, name));
}

namespace {

// Proc casts the raw address to the function type the caller names. That type must match the
// export's real signature and calling convention. A null address stays null for the caller to
// check.
template <class Fn>
Fn Proc(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn>(SystemProc(dll, name));
}

// The message is the context followed by the numeric code, e.g. "registry create
// Software\Classes\tavro: Windows error 5" for access denied, which the tests compare verbatim.
Error WinError(std::string_view context, DWORD code) {
  return Error::Msg(std::string(context) + ": Windows error " + std::to_string(code));
}

// Key is an open registry key, closed on every way out.
class Key {
 public:
  // Create goes through the injected creator so that tests can refuse chosen paths, and the error
  // names the path as UTF-8. The handle constructor is private, so every Key comes from a
  // successful Create.
  static Result<Key> Create(const RegistryKeyCreator& create, HKEY root, const wchar_t* path) {
    void* h = nullptr;
    const long rc = create(root, path, &h);
    if (rc != ERROR_SUCCESS) return Fail(WinError("registry create " + Utf8(path), static_cast<DWORD>(rc)));
    return Key(static_cast<HKEY>(h));
  }
  // Moving nulls the source, so only one Key ever closes the handle; Result<Key> needs the move to
  // return it.
  Key(Key&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  // The byte count covers the terminating NUL, so a 13-character value is written as (13+1)*2 = 28
  // bytes. An empty value still writes 2 bytes, an empty string rather than no data.
  Status Set(const wchar_t* name, const std::wstring& value) {
    LONG rc = RegSetValueExW(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return Fail(WinError("registry set value", rc));
    return {};
  }

 private:
  explicit Key(HKEY h) : h_(h) {}
  HKEY h_;
};

// DefaultText reads the default value of `path` under `root` as text; empty
// when the key or the value is missing or not text.
std::wstring DefaultText(HKEY root, const wchar_t* path) {
  // The first call only asks for the size, in bytes and including the terminating NUL; a zero size
  // counts as missing.
  DWORD size = 0;
  if (RegGetValueW(root, path, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) {
    return {};
  }
  // size/2 characters hold the text and its NUL. If the value changes size between the two calls,
  // the second read fails and the result is empty.
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, path, nullptr, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) return {};
  // This trims the terminator and anything after a first embedded NUL, so the string compares by
  // its visible text alone.
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

Result<std::wstring> ProgramPath() {
  // The buffer takes 32768 characters. An n equal to the buffer size means the name was cut off,
  // which is reported as a failure.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return Fail(WinError("find program path", GetLastError()));
  buf.resize(n);
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  fs::path abs = fs::absolute(fs::path(buf), ec);
  if (ec) return FailMsg("find program path: " + ec.message());
  return abs.wstring();
}

}  // namespace

Result<std::wstring> Widen(std::string_view text) {
  // Empty input returns at once, because MultiByteToWideChar returns 0 for zero length and that
  // would read as failure.
  if (text.empty()) return std::wstring();
  // The first pass only measures the result. MB_ERR_INVALID_CHARS makes any invalid byte return 0
  // instead of producing a replacement character. Embedded NULs pass through, since the length is
  // given explicitly.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return FailMsg("text is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Each of the three functions is optional. Hiding needs both the console window and ShowWindow,
// and detaching still runs when hiding could not.
void HideConsole() {
  auto get_console = Proc<HWND(WINAPI*)()>(L"kernel32.dll", "GetConsoleWindow");
  auto free_console = Proc<BOOL(WINAPI*)()>(L"kernel32.dll", "FreeConsole");
  auto show = Proc<BOOL(WINAPI*)(HWND, int)>(L"user32.dll", "ShowWindow");
  HWND console = get_console != nullptr ? get_console() : nullptr;
  if (console != nullptr && show != nullptr) show(console, SW_HIDE);
  if (free_console != nullptr) free_console();
}

// The key opens with only KEY_SET_VALUE, which is all Key::Set needs. *key is written even on
// failure, and is then null.
long CreateRegistryKey(void* root, const wchar_t* path, void** key) {
  HKEY h = nullptr;
  const LONG rc = RegCreateKeyExW(static_cast<HKEY>(root), path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
  *key = h;
  return rc;
}

Status registerURISchemeUnder(void* user_root, void* machine_root, const std::wstring& exe,
                              const RegistryKeyCreator& create_key) {
  const HKEY user = static_cast<HKEY>(user_root);
  // Both the program path and %1 are quoted so that spaces survive, e.g.
  // "C:\Tools\tavro-client.exe" "%1".
  const std::wstring command = L"\"" + exe + L"\" \"%1\"";
  // Installed for every user (the installer's keys name this very program):
  // the per-user registration would only shadow them.
  const std::wstring machine =
      DefaultText(static_cast<HKEY>(machine_root), L"Software\\Classes\\tavro\\shell\\open\\command");
  // The comparison is ordinal but case-insensitive (TRUE), so c:\PROGRAM FILES\... matches
  // C:\Program Files\.... An unquoted or otherwise different machine command does not match, and
  // the per-user entry is then written.
  if (!machine.empty() &&
      CompareStringOrdinal(machine.c_str(), static_cast<int>(machine.size()), command.c_str(),
                           static_cast<int>(command.size()), TRUE) == CSTR_EQUAL) {
    return {};
  }
  // The scheme key comes first, so if it cannot be made nothing is written at all. Any later Set
  // failure returns at once and keeps what was already written.
  auto root = Key::Create(create_key, user, L"Software\\Classes\\tavro");
  if (!root) return Fail(root.error());
  if (auto ok = root->Set(nullptr, L"URL:Tavro VPN"); !ok) return ok;
  if (auto ok = root->Set(L"URL Protocol", L""); !ok) return ok;
  // The icon is cosmetic: without it, links still open the program.
  if (auto icon = Key::Create(create_key, user, L"Software\\Classes\\tavro\\DefaultIcon")) {
    (void)icon->Set(nullptr, exe + L",0");
  }
  // The command key is made last, so refusing it leaves the scheme and icon values in place.
  auto open = Key::Create(create_key, user, L"Software\\Classes\\tavro\\shell\\open\\command");
  if (!open) return Fail(open.error());
  return open->Set(nullptr, command);
}

Status RegisterURIScheme() {
  // This uses the live per-user and machine-wide hives with the real key creator.
  auto exe = ProgramPath();
  if (!exe) return Fail(exe.error());
  return registerURISchemeUnder(HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, *exe);
}

Result<std::string> PickCredentialFile() {
  // The filter is pairs of display name and pattern, each ended by NUL, with an extra NUL ending
  // the list. std::string keeps the NULs because each one is appended as a char.
  std::string filter = std::string(kPickFilterName) + '\0' + std::string(kPickFilterPatterns) + '\0' +
                       std::string(kPickAllName) + '\0' + "*.*" + '\0' + '\0';
  auto wfilter = Widen(filter);
  auto wtitle = Widen(kPickTitle);
  if (!wfilter || !wtitle) return FailMsg("file dialog: text is not UTF-8");
  // Looked up by name like every other shell function: the program imports
  // no comdlg32.
  auto open_file = Proc<BOOL(WINAPI*)(OPENFILENAMEW*)>(L"comdlg32.dll", "GetOpenFileNameW");
  // A missing dialog function is treated like a cancel and gives an empty path, not an error.
  if (open_file == nullptr) return std::string();
  // The buffer bounds the chosen path at 2048 characters. OFN_FILEMUSTEXIST and OFN_PATHMUSTEXIST
  // make the dialog itself reject names that do not exist.
  std::wstring buf(2048, L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.lpstrFilter = wfilter->c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buf.data();
  ofn.nMaxFile = static_cast<DWORD>(buf.size());
  ofn.lpstrTitle = wtitle->c_str();
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  // A false result covers both a cancel and a dialog failure, so both give an empty path. Utf8 of
  // c_str stops at the first NUL, which drops the buffer's unused tail.
  if (!open_file(&ofn)) return std::string();
  return Utf8(buf.c_str());
}

Status openURL(std::string_view url) {
  if (url.empty()) return FailMsg("empty url");
  auto wurl = Widen(url);
  if (!wurl) return Fail(wurl.error());
  auto exec = Proc<HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT)>(L"shell32.dll",
                                                                                      "ShellExecuteW");
  if (exec == nullptr) return FailMsg("open url: ShellExecuteW is missing");
  // ShellExecuteW's result counts as success only above 32; a value of 32 or less is reported as
  // the error code.
  auto rc = reinterpret_cast<intptr_t>(exec(nullptr, L"open", wurl->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return Fail(WinError("open url", static_cast<DWORD>(rc)));
  return {};
}

void focusWindow(void* hwnd) {
  if (hwnd == nullptr) return;
  auto show = Proc<BOOL(WINAPI*)(HWND, int)>(L"user32.dll", "ShowWindow");
  auto front = Proc<BOOL(WINAPI*)(HWND)>(L"user32.dll", "SetForegroundWindow");
  // Restoring first brings a minimized window back, so that raising it shows something.
  if (show != nullptr) show(static_cast<HWND>(hwnd), SW_RESTORE);
  if (front != nullptr) front(static_cast<HWND>(hwnd));
}

void applyWindowChrome(void* hwnd) {
  if (hwnd == nullptr) return;
  auto set = Proc<HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD)>(L"dwmapi.dll", "DwmSetWindowAttribute");
  // Each attribute is set on its own and its result ignored, so a system that lacks one still gets
  // the others. The icons are applied even when dwmapi has no such function.
  if (set != nullptr) {
    // DWMWINDOWATTRIBUTE values of Windows 11's SDK, newer than MinGW's
    // dwmapi.h; the colours are COLORREFs (0x00BBGGRR).
    constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
    constexpr DWORD kWindowCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
    constexpr DWORD kBorderColor = 34;             // DWMWA_BORDER_COLOR
    constexpr DWORD kCaptionColor = 35;            // DWMWA_CAPTION_COLOR
    constexpr DWORD kTextColor = 36;               // DWMWA_TEXT_COLOR
    constexpr DWORD kRound = 2;                    // DWMWCP_ROUND
    const std::pair<DWORD, DWORD> attrs[] = {
        {kUseImmersiveDarkMode, TRUE}, {kWindowCornerPreference, kRound}, {kCaptionColor, RGB(0x0B, 0x0F, 0x13)},
        {kBorderColor, RGB(0x24, 0x30, 0x40)},  {kTextColor, RGB(0xE7, 0xEE, 0xF5)},
    };
    for (const auto& [attr, value] : attrs) set(static_cast<HWND>(hwnd), attr, &value, sizeof(value));
  }
  setWindowIcons(hwnd);
}

void setWindowIcons(void* hwnd) {
  // The icon goes through a file because LoadImageW with LR_LOADFROMFILE reads from a path. Any
  // failure here returns early and leaves the class icon in place.
  auto path = writeTempIcon(appIcon(), "tavro_app.ico");
  if (!path || path->empty()) return;
  auto load = Proc<HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT)>(L"user32.dll", "LoadImageW");
  auto send = Proc<LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>(L"user32.dll", "SendMessageW");
  if (load == nullptr || send == nullptr) return;
  std::wstring file = path->wstring();
  // Not "small": the Windows SDK's rpcndr.h defines it as a macro.
  HANDLE big_icon = load(nullptr, file.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
  HANDLE small_icon = load(nullptr, file.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE);
  if (big_icon != nullptr) send(static_cast<HWND>(hwnd), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
  if (small_icon != nullptr) {
    send(static_cast<HWND>(hwnd), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  }
}

Result<fs::path> writeTempIcon(std::span<const unsigned char> bytes, std::string_view name) {
  // Empty bytes are refused before the temporary folder is touched.
  if (bytes.empty()) return Fail(Error::Errno("write temp icon", EINVAL));
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / "tavro";
  if (ec) return FailMsg("temp folder: " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) return FailMsg("mkdir " + dir.string() + ": " + ec.message());
  // u8path reads the name as UTF-8, so a non-ASCII name keeps its characters in the wide-character
  // path.
  fs::path file = dir / fs::u8path(std::string(name));
  // trunc replaces any earlier icon of the same name, so a shorter icon leaves no stale tail
  // behind.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked after close, so a failure to open, write or flush all show up as the
  // same error.
  out.close();
  if (!out) return FailMsg("write " + file.string() + ": failed");
  return file;
}

}  // namespace tavro::desktop
