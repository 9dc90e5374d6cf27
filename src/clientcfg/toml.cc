// The TOML credentials file. toml++ throws; its errors stop here and come
// back as "toml credentials: <cause>".
#include <toml++/toml.h>

#include "clientcfg/bundle.h"

namespace tavro::clientcfg {

namespace {

// fileTOML mirrors the keys of a TOML credentials file.
struct fileTOML {
  std::string Server;
  std::string ServerPublicKey;
  // Read from the key "private_key", not the JSON form's "client_private_key"; the struct has no
  // version, so ParseTOML leaves Bundle's Version at its default.
  crypto::SecretText PrivateKey;
  std::string ClientPublicKey;
  std::string Address;
  std::vector<std::string> DNS;
  std::string Name;
  bool TLSInsecure = false;
};

Error TypeError(std::string_view key, const toml::node& node, std::string_view want) {
  const auto& where = node.source().begin;
  return Error::Msg("line " + std::to_string(where.line) + ", column " + std::to_string(where.column) +
                    ": key \"" + std::string(key) + "\" must be " + std::string(want));
}

Status ReadString(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* node = t.get(key);
  // An absent key leaves `out` at its default.
  if (node == nullptr) return {};
  const auto* value = node->as_string();
  if (value == nullptr) return Fail(TypeError(key, *node, "a string"));
  out = value->get();
  return {};
}

// ReadSecret takes the text of `key` and wipes it in the table.
Status ReadSecret(toml::table& t, std::string_view key, crypto::SecretText& out) {
  toml::node* node = t.get(key);
  if (node == nullptr) return {};
  auto* value = node->as_string();
  if (value == nullptr) return Fail(TypeError(key, *node, "a string"));
  // The table is taken non-const so the string can be moved out of the parsed tree instead of
  // copied from it.
  out = std::move(value->get());
  return {};
}

Status ReadBool(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_boolean();
  if (value == nullptr) return Fail(TypeError(key, *node, "a boolean"));
  out = value->get();
  return {};
}

Status ReadStrings(const toml::table& t, std::string_view key, std::vector<std::string>& out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return {};
  const auto* array = node->as_array();
  if (array == nullptr) return Fail(TypeError(key, *node, "an array of strings"));
  for (const toml::node& item : *array) {
    const auto* value = item.as_string();
    if (value == nullptr) return Fail(TypeError(key, item, "an array of strings"));
    out.push_back(value->get());
  }
  return {};
}

Result<fileTOML> Decode(toml::table& t) {
  fileTOML f;
  // Only top-level keys are looked up and unknown ones are ignored; the first failing key stops
  // the rest of the reads.
  Status st = ReadString(t, "server", f.Server);
  if (st) st = ReadString(t, "server_public_key", f.ServerPublicKey);
  if (st) st = ReadSecret(t, "private_key", f.PrivateKey);
  if (st) st = ReadString(t, "client_public_key", f.ClientPublicKey);
  if (st) st = ReadString(t, "address", f.Address);
  if (st) st = ReadStrings(t, "dns", f.DNS);
  if (st) st = ReadString(t, "name", f.Name);
  if (st) st = ReadBool(t, "tls_insecure", f.TLSInsecure);
  if (!st) return Fail(st.error());
  return f;
}

Result<toml::table> ReadTable(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return FailMsg("line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " +
                   std::string(e.description()));
  } catch (const std::exception& e) {
    return FailMsg(e.what());
  }
}

}  // namespace

Result<Bundle> ParseTOML(std::string_view text) {
  auto table = ReadTable(text);
  // Both stages prefix their cause with "toml credentials", matching the missing-fields message
  // below.
  if (!table) return Fail(table.error().Wrap("toml credentials"));
  auto file = Decode(*table);
  if (!file) return Fail(file.error().Wrap("toml credentials"));
  Bundle b;
  b.Server = std::move(file->Server);
  b.ServerPublicKey = std::move(file->ServerPublicKey);
  b.ClientPrivateKey = std::move(file->PrivateKey);
  b.ClientPublicKey = std::move(file->ClientPublicKey);
  b.Address = std::move(file->Address);
  b.DNS = std::move(file->DNS);
  b.Name = std::move(file->Name);
  b.TLSInsecure = file->TLSInsecure;
  // The same three fields are required as in ParseJSON, with an empty string counting as missing.
  if (b.Server.empty() || b.ServerPublicKey.empty() || b.ClientPrivateKey.empty()) {
    return FailMsg("toml credentials missing required fields");
  }
  return b;
}

}  // namespace tavro::clientcfg
