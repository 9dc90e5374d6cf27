// Credentials for one tunnel server and the four forms in which they arrive:
// the tavro:// deep link, the JSON document, the compact token (that JSON
// document in base64) and the TOML file. Parsers return a whole Bundle or an
// error, never a partial bundle; nothing here logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/secret.h"

namespace tavro::clientcfg {

// Bundle is a plain value; callers copy it freely. The client private key
// is a SecretText, so every copy wipes its key when it goes. The field names
// follow the credential record the service issues, and the JSON keys are
// given beside each field.
struct Bundle {
  int64_t Version = 0;                  // "v": 1 for a link, the document's value for JSON, 0 for TOML
  std::string Server;                   // "server": host or IP, optionally ":port"
  std::string ServerPublicKey;          // "server_public_key": base64 X25519 key
  crypto::SecretText ClientPrivateKey;  // "client_private_key": base64 X25519 key
  std::string ClientPublicKey;          // "client_public_key": as issued; carried only
  std::string Address;                  // "address": tunnel address "a.b.c.d/len"
  std::vector<std::string> DNS;         // "dns": omitted from JSON when empty
  std::string Name;                     // "name": omitted from JSON when empty
  bool TLSInsecure = false;             // "tls_insecure": omitted from JSON when false

  bool operator==(const Bundle&) const = default;
};

// ParseURI reads a deep link (scheme "tavro" in any letter case). A text
// that is not a well-formed URI fails with the URI reader's error; another
// scheme fails with "unexpected scheme %q". Missing query keys are not an
// error here (Validate checks them). Version is 1.
Result<Bundle> ParseURI(std::string_view text);

// ParseJSON reads one JSON document by the keys above; unknown keys are
// ignored. Malformed JSON or a value of the wrong type fails with the JSON
// reader's error; an empty server, server key or client private key fails
// with "json credentials missing required fields".
Result<Bundle> ParseJSON(std::string_view text);

// ParseTOML reads a TOML credentials file; note that its private key is
// "private_key". A reader error fails with "toml credentials: <cause>" (the
// cause stays attached); missing required fields fail with
// "toml credentials missing required fields". Version is 0.
Result<Bundle> ParseTOML(std::string_view text);

// ParseAuto trims the text and picks the form: "tavro://" (exact case) is a
// link, "{" is JSON, a text that decodes as base64 (URL-safe unpadded, then
// standard padded) to bytes starting with "{" is a compact token, and
// anything else is handed to the TOML reader. The chosen parser's result is
// returned unchanged; an empty text fails with "empty credentials".
Result<Bundle> ParseAuto(std::string_view text);

// StripBOM drops one leading UTF-8 byte-order mark, which editors such as
// Notepad write at the start of a file saved as "UTF-8 with BOM". Files are
// read through it; pasted text is not (ParseAuto keeps the mark).
inline std::string_view StripBOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// LoadFile reads a whole file and returns ParseAuto of its contents after
// StripBOM. A read error ("open <path>: ...", "read <path>: ...") is
// returned as is; a file larger than kMaxCredentialFileLen fails without
// being read to its end.
Result<Bundle> LoadFile(const std::filesystem::path& path);
inline constexpr size_t kMaxCredentialFileLen = 1 << 20;

// PathFromUTF8 makes a path from UTF-8 text such as a command-line argument
// (a plain std::string would be taken in the ANSI code page on Windows).
inline std::filesystem::path PathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
// PathToUTF8 is the path as UTF-8 text, for messages (path::string() may
// throw on Windows for a name outside the ANSI code page).
inline std::string PathToUTF8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Validate reports the first empty required field: "server is required",
// "server_public_key is required", "client private key is required",
// "address is required". Only emptiness is checked.
Status Validate(const Bundle& bundle);

// BundleToJSON writes the bundle as compact JSON with the keys in the order
// above; "dns", "name" and "tls_insecure" are left out when empty or false.
// Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string BundleToJSON(const Bundle& bundle);

// TrimSpace removes white space (ASCII and Unicode spaces, not the byte
// order mark) at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace tavro::clientcfg
