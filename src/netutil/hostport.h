// Splitting and joining "host:port" texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::netutil {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // may be empty ("host:")
};

// SplitHostPort splits "host:port", "[v6host]:port" or "[v6host%zone]:port".
// Fails with "address <text>: missing port in address", "... too many colons
// in address" and the like, when the text is not of that shape.
Result<HostPort> SplitHostPort(std::string_view address);

// JoinHostPort returns "host:port", with brackets around a host that
// contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tavro::netutil
