// A small RFC 3986 reader: splits a URI reference into its five parts and
// checks what this program relies on (scheme and authority strictly, path
// and fragment escapes), plus form-style query decoding. Internal to
// clientcfg; the parts are views into the text given.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::clientcfg {

struct URIParts {
  std::string_view scheme;     // "" for a relative reference; case as written
  bool has_authority = false;  // the text had "//" after the scheme
  std::string_view authority;  // userinfo@host:port, unchecked text
  std::string_view host;       // brackets of an IPv6 literal included
  std::string_view path;
  std::string_view query;      // after "?", raw
  std::string_view fragment;   // after "#", raw
};

// SplitURI fails with "uri: <what is wrong>" for control characters, a bad
// scheme, userinfo, host or port, or a malformed "%" escape in the path or
// fragment. The message never repeats the whole text, which may hold keys.
Result<URIParts> SplitURI(std::string_view text);

// ParseQuery decodes "k=v&k=v" by form rules: "+" is a space and "%XX" a
// byte; a pair that holds ";" or a bad escape is skipped, and the first
// value of a repeated key counts.
std::map<std::string, std::string, std::less<>> ParseQuery(std::string_view query);

}  // namespace tavro::clientcfg
