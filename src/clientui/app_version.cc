#include "clientui/app_version.h"

#include <mutex>

namespace tavro::clientui {

namespace {

// The lock is cheap insurance: the entry writes once at start, while the
// window reads on its UI thread.
std::mutex& VersionMutex() {
  static std::mutex mu;
  return mu;
}

std::string& VersionText() {
  static std::string* version = new std::string("0.2.0-dev");
  return *version;
}

}  // namespace

std::string AppVersion() {
  std::lock_guard lock(VersionMutex());
  return VersionText();
}

void SetAppVersion(std::string_view version) {
  std::lock_guard lock(VersionMutex());
  VersionText() = version;
}

}  // namespace tavro::clientui
