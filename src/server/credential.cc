/*
 * Renders a client bundle as a deep link with percent-encoded query values and as TOML lines with
 * quoted, escaped strings. Required fields are always written. In the link, DNS, name and the
 * insecure flag appear only when set. The TOML always writes dns, even as an empty array, and also
 * includes the client public key, which the link leaves out.
 */
#include "server/credential.h"

#include <fmt/format.h>

namespace tavro::server {

namespace {

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits and - _ . ~ pass through. Every other byte, including each byte of a
    // multibyte character, becomes %XX in upper-case hex: a space gives %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    // The separator goes only between items, so an empty list gives "".
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace

std::string CredentialLink(const clientcfg::Bundle& b) {
  std::string link = fmt::format("tavro://connect?server={}&skey={}&ckey={}&addr={}", Escape(b.Server),
                                 Escape(b.ServerPublicKey), Escape(b.ClientPrivateKey.view()), Escape(b.Address));
  // The servers are joined before escaping, so the commas are encoded too: {"a","b"} gives a%2Cb.
  if (!b.DNS.empty()) link += "&dns=" + Escape(Join(b.DNS, ","));
  if (!b.Name.empty()) link += "&name=" + Escape(b.Name);
  // Only a true flag adds the parameter. False is shown by its absence.
  if (b.TLSInsecure) link += "&insecure=1";
  return link;
}

std::string CredentialTOML(const clientcfg::Bundle& b) {
  std::string out;
  out += fmt::format("server = {}\n", TomlString(b.Server));
  out += fmt::format("server_public_key = {}\n", TomlString(b.ServerPublicKey));
  out += fmt::format("private_key = {}\n", TomlString(b.ClientPrivateKey.view()));
  out += fmt::format("client_public_key = {}\n", TomlString(b.ClientPublicKey));
  out += fmt::format("address = {}\n", TomlString(b.Address));
  std::vector<std::string> dns;
  for (const auto& d : b.DNS) dns.push_back(TomlString(d));
  // Entries are quoted before joining, so each list item is a separate TOML string.
  out += fmt::format("dns = [{}]\n", Join(dns, ", "));
  if (!b.Name.empty()) out += fmt::format("name = {}\n", TomlString(b.Name));
  out += fmt::format("tls_insecure = {}\n", b.TLSInsecure ? "true" : "false");
  return out;
}

}  // namespace tavro::server
