// What `version --verbose` says about the system the program runs on.
#pragma once

#include <string>

namespace tavro::cmd {

// SystemText names the operating system, its version and the machine:
// "Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045 x64".
std::string SystemText();

}  // namespace tavro::cmd
