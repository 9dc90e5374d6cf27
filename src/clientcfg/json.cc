// The JSON form of a bundle: reading (ParseJSON, BundleFromJSONValue) and
// writing (BundleToJSON, BundleToJSONValue). nlohmann::json throws; every
// exception stops at this file's boundary and becomes an error value.
#include <cstdint>
#include <limits>
#include <string>

#include "clientcfg/bundle.h"
#include "clientcfg/bundle_json.h"

namespace tavro::clientcfg {

namespace {

// Builds the message for a key whose JSON type is wrong, using the type name the value reports,
// e.g. "json: cannot read number into \"server\" (want string)".
template <class Json>
Error TypeError(std::string_view key, const Json& value, std::string_view want) {
  return Error::Msg("json: cannot read " + std::string(value.type_name()) + " into \"" + std::string(key) +
                    "\" (want " + std::string(want) + ")");
}

template <class Json>
Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  // A missing key and an explicit null both leave `out` untouched, so the Bundle's default stays;
  // only a present value of another type is an error.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(key, *it, "string"));
  out = it->template get_ref<const std::string&>();
  return {};
}

template <class Json>
Status ReadSecret(const Json& obj, std::string_view key, crypto::SecretText& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(key, *it, "string"));
  // The text is taken into SecretText through a view, so the document still holds its own copy
  // until ParseJSON calls WipePrivateKey.
  out = std::string_view(it->template get_ref<const std::string&>());
  return {};
}

// WipePrivateKey wipes the private key's text in a parsed document, whose
// copy has been taken into the bundle.
void WipePrivateKey(nlohmann::json& doc) {
  // ParseJSON calls this even when FromValue failed, e.g. on an array document, so a non-object
  // must be skipped rather than searched.
  if (!doc.is_object()) return;
  auto it = doc.find("client_private_key");
  if (it != doc.end() && it->is_string()) crypto::WipeString(it->get_ref<std::string&>());
}

template <class Json>
Status ReadVersion(const Json& obj, int64_t& out) {
  auto it = obj.find("v");
  if (it == obj.end() || it->is_null()) return {};
  // Non-negative JSON integers are held as unsigned, so this branch sees every v ≥ 0;
  // 9223372036854775808 is one past INT64_MAX and fails here instead of wrapping.
  if (it->is_number_unsigned()) {
    const auto v = it->template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return FailMsg("json: number " + std::to_string(v) + " overflows \"v\"");
    }
    out = static_cast<int64_t>(v);
    return {};
  }
  // Negative integers reach this check; a float such as 1.5 fails it.
  if (!it->is_number_integer()) return Fail(TypeError("v", *it, "integer"));
  out = it->template get<int64_t>();
  return {};
}

template <class Json>
Status ReadDNS(const Json& obj, std::vector<std::string>& out) {
  auto it = obj.find("dns");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(TypeError("dns", *it, "array of strings"));
  // A present array replaces any earlier contents, and an empty array leaves DNS empty.
  out.clear();
  for (const auto& item : *it) {
    if (!item.is_string()) return Fail(TypeError("dns", item, "array of strings"));
    out.push_back(item.template get<std::string>());
  }
  return {};
}

template <class Json>
Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(TypeError(key, *it, "boolean"));
  out = it->template get<bool>();
  return {};
}

template <class Json>
Result<Bundle> FromValue(const Json& value) {
  if (!value.is_object()) return Fail(TypeError("bundle", value, "object"));
  Bundle b;
  // Fields are read in a fixed order and the first failure skips the rest; unknown keys are
  // ignored and no field is required here, so BundleFromJSONValue can return a bundle with empty
  // server or keys.
  Status st = ReadVersion(value, b.Version);
  if (st) st = ReadString(value, "server", b.Server);
  if (st) st = ReadString(value, "server_public_key", b.ServerPublicKey);
  if (st) st = ReadSecret(value, "client_private_key", b.ClientPrivateKey);
  if (st) st = ReadString(value, "client_public_key", b.ClientPublicKey);
  if (st) st = ReadString(value, "address", b.Address);
  if (st) st = ReadDNS(value, b.DNS);
  if (st) st = ReadString(value, "name", b.Name);
  if (st) st = ReadBool(value, "tls_insecure", b.TLSInsecure);
  if (!st) return Fail(st.error());
  return b;
}

// ReaderError turns an nlohmann exception into "json: <what went wrong>".
// The reader's "last read: '...'" tail is dropped: it echoes the text being
// parsed, which may be a private key, and these errors reach the log.
Error ReaderError(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (size_t tail = what.find("; last read:"); tail != std::string_view::npos) what = what.substr(0, tail);
  return Error::Msg("json: " + std::string(what));
}

}  // namespace

Result<Bundle> BundleFromJSONValue(const nlohmann::json& value) { return FromValue(value); }
Result<Bundle> BundleFromJSONValue(const nlohmann::ordered_json& value) { return FromValue(value); }

Result<Bundle> ParseJSON(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ReaderError(e));
  }
  auto bundle = FromValue(doc);
  // Wiping comes before the checks below so the key text in `doc` is cleared on the error paths as
  // well.
  WipePrivateKey(doc);
  if (!bundle) return bundle;
  // These three fields are required; an empty string counts as missing.
  if (bundle->Server.empty() || bundle->ServerPublicKey.empty() || bundle->ClientPrivateKey.empty()) {
    return FailMsg("json credentials missing required fields");
  }
  return bundle;
}

nlohmann::ordered_json BundleToJSONValue(const Bundle& b) {
  // ordered_json keeps insertion order, so keys come out as v, server, server_public_key, and so
  // on.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["v"] = b.Version;
  j["server"] = b.Server;
  j["server_public_key"] = b.ServerPublicKey;
  j["client_private_key"] = b.ClientPrivateKey.view();
  j["client_public_key"] = b.ClientPublicKey;
  j["address"] = b.Address;
  // Empty DNS, empty name and a false tls_insecure are left out; reading treats an absent key as
  // its default, so the bundle reads back the same.
  if (!b.DNS.empty()) j["dns"] = b.DNS;
  if (!b.Name.empty()) j["name"] = b.Name;
  if (b.TLSInsecure) j["tls_insecure"] = true;
  return j;
}

std::string BundleToJSON(const Bundle& b) {
  // Link and TOML texts may carry bytes that are not UTF-8; replacing them
  // keeps dump() from throwing.
  return BundleToJSONValue(b).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavro::clientcfg
