// The log-in entry on Windows: a value under the per-user Run key. The
// shell starts it without elevation, like any program the user starts.
#include <windows.h>

#include <filesystem>

#include "desktop/autostart.h"

namespace tavro::desktop {

namespace {

// Registry calls return their status code instead of setting GetLastError, so the code is passed
// in.
Error WinError(std::string_view context, LONG code) {
  return Error::Msg(std::string(context) + ": Windows error " + std::to_string(code));
}

Result<std::wstring> ProgramFile() {
  // 32768 wide characters covers the longest path Windows supports.
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A return equal to the buffer size means the name was cut off, so it counts as a failure, like
  // 0.
  if (n == 0 || n >= buf.size()) return Fail(WinError("find program path", static_cast<LONG>(GetLastError())));
  buf.resize(n);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(buf), ec);
  if (ec) return FailMsg("find program path: " + ec.message());
  return abs.wstring();
}

}  // namespace

std::wstring autostartCommand(std::wstring_view exe) {
  std::wstring out = L"\"";
  out += exe;
  out += L"\" gui ";
  // The option is ASCII, so widening each char leaves it unchanged.
  for (char c : kAutostartArg) out += static_cast<wchar_t>(c);
  return out;
}

Status setAutostartUnder(void* root, bool on, const std::wstring& exe) {
  HKEY key = nullptr;
  if (!on) {
    LONG rc = RegOpenKeyExW(static_cast<HKEY>(root), kRunKey, 0, KEY_SET_VALUE, &key);
    // With no Run key there is no value to remove, and turning autostart off creates nothing.
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return Fail(WinError("registry open Run key", rc));
    rc = RegDeleteValueW(key, kRunValue);
    // The key is closed before rc is checked, so it is released on both outcomes.
    RegCloseKey(key);
    // A missing value is success, so removing twice is harmless.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(WinError("registry delete Run value", rc));
    return {};
  }
  // Opens the key when it already exists, leaving other programs' values under Run untouched.
  LONG rc = RegCreateKeyExW(static_cast<HKEY>(root), kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(WinError("registry create Run key", rc));
  const std::wstring value = autostartCommand(exe);
  // The size is in bytes and includes the terminating null; for example, 40 characters write 82
  // bytes.
  rc = RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail(WinError("registry set Run value", rc));
  return {};
}

Status SetAutostart(bool on) {
  auto exe = ProgramFile();
  if (!exe) return Fail(exe.error());
  return setAutostartUnder(HKEY_CURRENT_USER, on, *exe);
}

}  // namespace tavro::desktop
