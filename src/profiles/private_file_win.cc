// Windows files for the profile store. Files and folders are created under
// the user's roaming application-data folder, whose inherited access list
// already limits them to the user (plus SYSTEM and administrators), so no
// explicit security descriptor is set here.
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/win_error.h"
#include "base/win_util.h"
#include "profiles/private_file.h"

namespace tavro::profiles {

namespace {

// PathText is the path in UTF-8; path::string() would throw for a user name
// that the ANSI code page cannot spell.
std::string PathText(const std::filesystem::path& path) {
  // u8string yields UTF-8 as char8_t; the bytes are copied unchanged into a std::string so error
  // texts can carry any path.
  const std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

Error PathError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  std::string text = std::string(op) + " " + PathText(path) + ": " + WindowsErrorText(code);
  // A missing folder on the path counts as a missing file as well, both carrying kFileNotFound.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::Wrapped(std::move(text), Error::From(kFileNotFound));
  }
  return Error::Msg(std::move(text));
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // FILE_SHARE_DELETE lets a rename or delete of this path proceed while it is open for reading.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail(PathError("open", path, GetLastError()));
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof(buf), &n, nullptr)) return Fail(PathError("read", path, GetLastError()));
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Status MakePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // An existing path that is not a folder fails with ERROR_DIRECTORY, which does not carry
    // kFileNotFound.
    return Fail(PathError("mkdir", dir, ERROR_DIRECTORY));
  }
  const std::filesystem::path parent = dir.parent_path();
  // Recursion stops at the root, so the drive root is never created.
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    if (auto st = MakePrivateDirs(parent); !st) return st;
  }
  // With no security attributes the new folder takes the access list inherited from its parent; a
  // folder made by someone else in the meantime counts as success.
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(PathError("mkdir", dir, GetLastError()));
  }
  return {};
}

Status WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // CREATE_ALWAYS overwrites any file already at the path; share mode 0 keeps other opens out
  // while writing.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file.valid()) return Fail(PathError("open", path, GetLastError()));
  while (!data.empty()) {
    DWORD n = 0;
    // At most 1 MiB goes to each call so the size fits a DWORD; 3 MiB takes three calls, and a
    // short write loops with the rest.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!WriteFile(file.get(), data.data(), chunk, &n, nullptr)) {
      return Fail(PathError("write", path, GetLastError()));
    }
    data.remove_prefix(n);
  }
  // The bytes reach the disk before RenameOver can expose the file under its final name.
  if (!FlushFileBuffers(file.get())) return Fail(PathError("sync", path, GetLastError()));
  return {};
}

Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // WRITE_THROUGH makes the call return only once the move is on the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The target is passed as the path, so a missing target folder also carries kFileNotFound.
    return Fail(PathError("rename " + PathText(from), to, GetLastError()));
  }
  return {};
}

Result<std::filesystem::path> UserConfigDir() {
  const wchar_t* app_data = _wgetenv(L"AppData");
  // An unset or empty variable fails; no other source is tried.
  if (app_data == nullptr || app_data[0] == L'\0') return FailMsg("%AppData% is not defined");
  return std::filesystem::path(app_data);
}

}  // namespace tavro::profiles
