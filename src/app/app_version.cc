#include "app/app_version.h"
#include "base/mutex.h"

#include <mutex>

namespace tavro::app {

namespace {

// The lock is cheap insurance: the entry writes once at start, while the
// window reads on its UI thread.
Mutex& VersionMutex() {
  static Mutex mu;
  return mu;
}

std::string& VersionText() {
  static std::string* version = new std::string("0.2.0-dev");
  return *version;
}

}  // namespace

std::string AppVersion() {
  MutexLock lock(VersionMutex());
  return VersionText();
}

void SetAppVersion(std::string_view version) {
  MutexLock lock(VersionMutex());
  VersionText() = version;
}

}  // namespace tavro::app
