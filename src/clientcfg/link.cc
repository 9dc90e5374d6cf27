// The tavro:// deep link.
#include "base/format.h"
#include "clientcfg/bundle.h"
#include "clientcfg/uri.h"

namespace tavro::clientcfg {

namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A–Z change and other bytes pass through, so "TAVRO" and "Tavro" both match the scheme
    // check.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// SplitDNS splits at every ","; items keep their blanks and empty items stay.
std::vector<std::string> SplitDNS(std::string_view value) {
  std::vector<std::string> items;
  if (value.empty()) return items;
  for (;;) {
    const size_t comma = value.find(',');
    items.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<Bundle> ParseURI(std::string_view text) {
  auto uri = SplitURI(text);
  if (!uri) return Fail(uri.error());
  if (AsciiLower(uri->scheme) != "tavro") return FailMsg("unexpected scheme " + Quote(uri->scheme));
  auto query = ParseQuery(uri->query);
  auto get = [&query](std::string_view key) -> std::string {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  Bundle b;
  // Fields are not checked for presence here; a missing query key becomes an empty string.
  b.Version = 1;
  b.Server = get("server");
  b.ServerPublicKey = get("skey");
  // ckey is moved out of the query map rather than read through `get`, which returns a plain
  // string.
  if (auto it = query.find("ckey"); it != query.end()) b.ClientPrivateKey = std::move(it->second);
  b.Address = get("addr");
  b.DNS = SplitDNS(get("dns"));
  b.Name = get("name");
  // Only the exact value "1" turns it on; "true" or "yes" leave it off.
  b.TLSInsecure = get("insecure") == "1";
  return b;
}

}  // namespace tavro::clientcfg
