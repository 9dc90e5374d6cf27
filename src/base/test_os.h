// What tests need from the operating system, the same on Linux and Windows:
// a fresh temporary folder, environment variables, the process id and file
// modes. Tests include this instead of POSIX or Win32 headers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <time.h>

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavro::testos {

// ProcessId returns this process's id.
inline unsigned long ProcessId() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// MakeTempDir creates a new, empty folder "<prefix><random>" in the system's
// temporary folder and returns its path (empty when that fails). The caller
// removes it.
inline std::filesystem::path MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    const std::filesystem::path dir =
        base / (std::string(prefix) + std::to_string(ProcessId()) + "-" + std::to_string(rd() % 1000000));
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  return {};
}

// SetEnv sets an environment variable of this process; UnsetEnv removes it.
inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}
inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  unsetenv(name.c_str());
#endif
}

// GetEnv returns an environment variable's value, if set.
inline std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// UseUTC makes local time UTC for this process.
inline void UseUTC() {
  SetEnv("TZ", "UTC");
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

// kWindows says whether the tests run on Windows, for the few expectations
// that differ (a different key-protection scheme, no file modes).
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// HasMode reports whether a file's permission bits (mode & 0777) are
// `mode`. Windows has no such bits (access there is the file's ACL, which
// its own tests check), so there it only reports whether the file exists.
inline bool HasMode(const std::filesystem::path& path, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  return std::filesystem::exists(path);
#else
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == mode;
#endif
}

// OpenHandles returns how many files and sockets this process has open:
// its file descriptors, or on Windows its handles.
inline size_t OpenHandles() {
#ifdef _WIN32
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
#else
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
#endif
}

}  // namespace tavro::testos
