/*
 * Splits a URI reference into views of its scheme, authority, host, path, query and fragment,
 * checking each part on the way, and decodes form-style queries into a map. SplitURI calls the
 * helpers in a fixed order: control bytes first, then the fragment at the first "#", the scheme,
 * the query at the first "?", the authority when "//" follows, and the path last. Every view
 * points into the caller's text, so that text must outlive the URIParts.
 */
#include "clientcfg/uri.h"

#include <optional>

#include "base/format.h"

namespace tavro::clientcfg {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ValidEscapeAt reports whether s[i] == '%' starts a well-formed "%XX".
bool ValidEscapeAt(std::string_view s, size_t i) {
  // The "i + 2 < size" test keeps both reads inside the view: "%41" at i=0 in a 3-byte view
  // passes, and a trailing "%4" fails.
  return i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]);
}

Status CheckEscapes(std::string_view part, std::string_view what) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%' && !ValidEscapeAt(part, i)) {
      return FailMsg("uri: invalid escape " + Quote(part.substr(i, 3)) + " in " + std::string(what));
    }
  }
  return {};
}

Status CheckScheme(std::string_view scheme) {
  // The first character must be a letter. The loop then checks every character, and "ok &&" keeps
  // an earlier failure.
  bool ok = !scheme.empty() && IsAlpha(scheme[0]);
  for (char c : scheme) ok = ok && (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.');
  if (!ok) return FailMsg("uri: invalid scheme " + Quote(scheme));
  return {};
}

// CheckRegName accepts unreserved, sub-delims, escapes and, as browsers do
// for internationalised names, bytes above ASCII.
Status CheckRegName(std::string_view host, std::string_view what) {
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (!ValidEscapeAt(host, i)) return FailMsg("uri: invalid escape " + Quote(host.substr(i, 3)) + " in " + std::string(what));
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    // Only userinfo may hold ":", as in "user:pass". A host's colon has already been split off as
    // the port.
    if (c == ':' && what == "userinfo") continue;
    return FailMsg("uri: invalid character " + Quote(std::string_view(&host[i], 1)) + " in " + std::string(what));
  }
  return {};
}

// CheckIPLiteral checks "[...]": an IPv6 address (hex digits, ":" and "."
// for an embedded IPv4 tail) with an optional "%25" zone.
Status CheckIPLiteral(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  std::string_view zone;
  if (size_t pct = inner.find('%'); pct != std::string_view::npos) {
    zone = inner.substr(pct);
    inner = inner.substr(0, pct);
    // The zone must be "%25" followed by at least one character: for "[fe80::1%25eth0]" the zone
    // is "%25eth0", and "eth0" is checked as a name.
    if (!zone.starts_with("%25") || zone.size() == 3) return FailMsg("uri: invalid IPv6 zone in host");
    if (auto st = CheckRegName(zone.substr(3), "host"); !st) return st;
  }
  bool ok = inner.find(':') != std::string_view::npos;
  for (char c : inner) ok = ok && (IsHex(c) || c == ':' || c == '.');
  if (!ok) return FailMsg("uri: invalid IPv6 address in host");
  return {};
}

Status CheckPort(std::string_view port) {
  // Only digits are checked, and an empty port passes, so "host:" and "[::1]:" are accepted.
  for (char c : port) {
    if (!IsDigit(c)) return FailMsg("uri: invalid port " + Quote(port));
  }
  return {};
}

// SplitHostPort checks "host[:port]" and returns the host.
Result<std::string_view> SplitHostPort(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return FailMsg("uri: missing \"]\" in host");
    host = hostport.substr(0, close + 1);
    if (auto st = CheckIPLiteral(host); !st) return Fail(st.error());
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && after[0] != ':') return FailMsg("uri: invalid text " + Quote(after) + " after host");
    port = after.empty() ? after : after.substr(1);
  } else if (size_t colon = hostport.find(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (auto st = CheckRegName(host, "host"); !st) return Fail(st.error());
  } else if (auto st = CheckRegName(host, "host"); !st) {
    return Fail(st.error());
  }
  if (auto st = CheckPort(port); !st) return Fail(st.error());
  return host;
}

Result<std::string_view> CheckAuthority(std::string_view authority) {
  std::string_view hostport = authority;
  // The split is at the last "@", so the host part never holds one. An "@" left in the userinfo
  // then fails CheckRegName.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto st = CheckRegName(authority.substr(0, at), "userinfo"); !st) return Fail(st.error());
    hostport = authority.substr(at + 1);
  }
  return SplitHostPort(hostport);
}

// SplitScheme takes "scheme:" off the front when the text has one. A colon
// before any "/", "?" or "#" marks a scheme, which must then be valid.
Result<std::string_view> SplitScheme(std::string_view& rest) {
  const size_t end = rest.find_first_of(":/?#");
  // Having no scheme is not an error: an empty view comes back and rest is untouched. In "a/b:c"
  // the "/" comes first, so the colon belongs to the path.
  if (end == std::string_view::npos || rest[end] != ':') return std::string_view();
  if (end == 0) return FailMsg("uri: missing scheme");
  std::string_view scheme = rest.substr(0, end);
  if (auto st = CheckScheme(scheme); !st) return Fail(st.error());
  rest.remove_prefix(end + 1);
  return scheme;
}

// Returns what follows the first sep and shrinks text to what precedes it. With no sep, text stays
// whole and the tail is empty, just as for a trailing sep.
std::string_view CutAfter(std::string_view& text, char sep) {
  const size_t pos = text.find(sep);
  if (pos == std::string_view::npos) return {};
  std::string_view tail = text.substr(pos + 1);
  text = text.substr(0, pos);
  return tail;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "+" becomes a space only when written bare, so "%2B" still decodes to a literal "+".
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (ValidEscapeAt(s, i)) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      // One bad escape voids the whole string, and ParseQuery then skips that pair.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

Result<URIParts> SplitURI(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return FailMsg("uri: invalid control character in URI");
  }
  URIParts parts;
  std::string_view rest = text;
  // The fragment is cut before anything else, so "?" and "#" after the first "#" stay in it:
  // "a?b#c?d" gives query "b" and fragment "c?d".
  parts.fragment = CutAfter(rest, '#');
  if (auto st = CheckEscapes(parts.fragment, "fragment"); !st) return Fail(st.error());
  auto scheme = SplitScheme(rest);
  if (!scheme) return Fail(scheme.error());
  parts.scheme = *scheme;
  parts.query = CutAfter(rest, '?');
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    parts.has_authority = true;
    parts.authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    auto host = CheckAuthority(parts.authority);
    if (!host) return Fail(host.error());
    parts.host = *host;
  }
  if (auto st = CheckEscapes(rest, "path"); !st) return Fail(st.error());
  parts.path = rest;
  return parts;
}

std::map<std::string, std::string, std::less<>> ParseQuery(std::string_view query) {
  std::map<std::string, std::string, std::less<>> values;
  while (!query.empty()) {
    std::string_view pair = query;
    query = CutAfter(pair, '&');
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view raw_key = pair;
    // A pair with no "=" gets an empty value, so "c" maps to "".
    std::string_view raw_value = CutAfter(raw_key, '=');
    auto key = QueryUnescape(raw_key);
    auto value = QueryUnescape(raw_value);
    if (!key || !value) continue;
    // try_emplace leaves an existing key alone, so the first value of a repeated key stays:
    // "a=1&a=2" maps "a" to "1".
    values.try_emplace(std::move(*key), std::move(*value));
  }
  return values;
}

}  // namespace tavro::clientcfg
