// Picking the form of a credential text, reading credential files, and the
// required-field check.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>

#include "base/base64.h"
#include "clientcfg/bundle.h"
#include "clientcfg/credential_file.h"
#include "crypto/wipe.h"

namespace tavro::clientcfg {

namespace {

// DecodeToken returns the decoded compact token when `text` is base64 in
// the given encoding and decodes to something that starts with "{".
std::optional<std::string> DecodeToken(base64::Encoding enc, std::string_view text) {
  auto bytes = base64::Decode(enc, text);
  if (!bytes) return std::nullopt;
  crypto::SecretWiper wipe({*bytes});
  if (bytes->empty() || (*bytes)[0] != '{') return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// ParseWiped parses a text made here from the credentials and wipes it.
Result<Bundle> ParseWiped(std::string& text, Result<Bundle> (*parse)(std::string_view)) {
  auto bundle = parse(text);
  crypto::WipeString(text);
  return bundle;
}

// UTF8SpaceLen returns the length of the Unicode white space character at
// the start of s, or 0 (the byte order mark is not white space).
size_t LeadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;  // NEL, NBSP
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
  return 0;
}

// TrailingSpaceLen is LeadingSpaceLen for the end of s.
size_t TrailingSpaceLen(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (LeadingSpaceLen(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  auto data = ReadCredentialFile(path, kMaxCredentialFileLen);
  // A credentials file is a few hundred bytes; the cap keeps a device or a
  // runaway file from eating memory.
  if (!data && data.error().Is(kFileTooLarge)) {
    return FailMsg("read " + PathToUTF8(path) + ": credentials file too large");
  }
  return data;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpaceLen(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpaceLen(text)) text.remove_suffix(n);
  return text;
}

Result<Bundle> ParseAuto(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return FailMsg("empty credentials");
  if (text.starts_with("tavro://")) return ParseURI(text);
  if (text.front() == '{') return ParseJSON(text);
  if (auto doc = DecodeToken(base64::kRawURL, text)) return ParseWiped(*doc, ParseJSON);
  if (auto doc = DecodeToken(base64::kStd, text)) return ParseWiped(*doc, ParseJSON);
  return ParseTOML(text);
}

Result<Bundle> LoadFile(const std::filesystem::path& path) {
  auto data = ReadWholeFile(path);
  if (!data) return Fail(data.error());
  return ParseWiped(*data, [](std::string_view text) { return ParseAuto(StripBOM(text)); });
}

Status Validate(const Bundle& b) {
  if (b.Server.empty()) return FailMsg("server is required");
  if (b.ServerPublicKey.empty()) return FailMsg("server_public_key is required");
  if (b.ClientPrivateKey.empty()) return FailMsg("client private key is required");
  if (b.Address.empty()) return FailMsg("address is required");
  return {};
}

}  // namespace tavro::clientcfg
