// AppVersion: the program version that the desktop application reports in
// its status snapshot. The entry sets it once at start, before any other
// thread exists; readers may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavro::app {

// AppVersion returns the version set by SetAppVersion, or "0.2.0-dev".
std::string AppVersion();

// SetAppVersion replaces the version for every later AppVersion call.
void SetAppVersion(std::string_view version);

}  // namespace tavro::app
