/*
 * Turns the text of profiles.json into a ProfileFile and back. Decoding parses with nlohmann
 * ordered_json, then walks the tree by hand: every key lookup goes through Member, which ignores
 * letter case and lets the last equal key win, and small typed readers fill each Profile field.
 * The bundle object has its keys respelt before the credential reader sees it. Encoding builds an
 * ordered_json in a fixed key order and prints it with WriteIndentedJSON, which escapes strings
 * itself, so the output bytes follow from the values alone.
 */
#include "profiles/profile_file.h"

#include <cstdint>
#include <limits>

#include "clientcfg/bundle_json.h"
#include "wording/utf8_text.h"

namespace tavro::profiles {

namespace {

using Json = nlohmann::ordered_json;

// Exact spellings handed to the bundle reader; a bundle key that folds to anything else is
// dropped. Since folded keys are compared to these, every entry must already be lower case.
constexpr std::string_view kBundleKeys[] = {"v",       "server", "server_public_key", "client_private_key",
                                             "client_public_key", "address", "dns", "name", "tls_insecure"};

// FoldKey lower-cases a key the way names are compared without regard to
// case; "ſ" (long s) folds to "s" as well.
std::string FoldKey(std::string_view key) {
  std::string lower = wording::LowerText(key);
  // U+017F takes two bytes in UTF-8, so two bytes are replaced by one; for example "ſerver"
  // becomes "server".
  for (size_t at; (at = lower.find("\u017F")) != std::string::npos;) lower.replace(at, 2, "s");
  return lower;
}

// Member returns the last member of `obj` whose key folds to `key`, or null.
const Json* Member(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The folded member key is compared with `key` unfolded, so callers pass lower case. Every
    // member is scanned, so for {"ID":"a","id":"b"} the result is "b".
    if (FoldKey(it.key()) == key) found = &it.value();
  }
  // A null member counts as absent, even when an earlier equal key held a value, so the field
  // keeps what it had.
  return found != nullptr && found->is_null() ? nullptr : found;
}

Error TypeError(std::string_view key, const Json& value, std::string_view want) {
  return Error::Msg("json: cannot read " + std::string(value.type_name()) + " into \"" + std::string(key) +
                    "\" (want " + std::string(want) + ")");
}

Status ReadText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(key, *v, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

// Absent or null leaves `out` unchanged; anything else must be a string that ParseRFC3339 accepts.
Status ReadTime(const Json& obj, std::string_view key, Timestamp& out) {
  if (Member(obj, key) == nullptr) return {};
  std::string text;
  if (auto st = ReadText(obj, key, text); !st) return st;
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

// ReadBundle renames the bundle's keys to their exact spelling and hands the
// object to the credential reader, which knows the field types.
Status ReadBundle(const Json& obj, clientcfg::Bundle& out) {
  const Json* v = Member(obj, "bundle");
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(TypeError("bundle", *v, "object"));
  Json exact = Json::object();
  for (auto it = v->begin(); it != v->end(); ++it) {
    const std::string folded = FoldKey(it.key());
    for (std::string_view key : kBundleKeys) {
      // Assignment overwrites, so of two bundle keys that fold alike the later one is kept here
      // too.
      if (folded == key) exact[std::string(key)] = it.value();
    }
  }
  auto bundle = clientcfg::BundleFromJSONValue(exact);
  if (!bundle) return Fail(bundle.error());
  out = std::move(*bundle);
  return {};
}

Result<Profile> ReadProfile(const Json& v) {
  Profile p;
  // A null element of the profiles array yields an empty Profile rather than an error.
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail(TypeError("profiles", v, "object"));
  // Each read runs only while the previous ones succeeded, so the first failing field is the one
  // reported.
  Status st = ReadText(v, "id", p.ID);
  if (st) st = ReadText(v, "label", p.Label);
  if (st) st = ReadTime(v, "created_at", p.CreatedAt);
  if (st) st = ReadTime(v, "updated_at", p.UpdatedAt);
  if (st) st = ReadBundle(v, p.Bundle);
  if (!st) return Fail(st.error());
  return p;
}

// ReadVersion only checks the type: the version is written, never used.
Status ReadVersion(const Json& doc) {
  const Json* v = Member(doc, "version");
  // The library counts both signed and unsigned values as integers, so any integer passes; floats,
  // strings and other types fail.
  if (v == nullptr || v->is_number_integer()) return {};
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) return {};
  return Fail(TypeError("version", *v, "integer"));
}

Result<ProfileFile> ReadDocument(const Json& doc) {
  ProfileFile file;
  // The document null decodes to an empty store.
  if (doc.is_null()) return file;
  if (!doc.is_object()) return Fail(TypeError("profile store", doc, "object"));
  if (auto st = ReadVersion(doc); !st) return Fail(st.error());
  if (auto st = ReadText(doc, "active_id", file.active_id); !st) return Fail(st.error());
  const Json* list = Member(doc, "profiles");
  if (list == nullptr) return file;
  if (!list->is_array()) return Fail(TypeError("profiles", *list, "array"));
  for (const Json& item : *list) {
    auto p = ReadProfile(item);
    if (!p) return Fail(p.error());
    file.profiles.push_back(std::move(*p));
  }
  return file;
}

void WriteString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t rune = 0;
    const size_t len = wording::DecodeRune(s, i, &rune);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // `c` is the first byte of the rune; bytes of multi-byte runes are at least 0x80 and fall
    // through to the rune checks.
    if (c == '"' || c == '\\') {
      (out += '\\') += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      out += '\\';
      out += c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c == '\b' ? 'b' : 'f';
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      (out += "\\u00") += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (rune == 0x2028 || rune == 0x2029) {
      // These two code points are valid in JSON but end lines in JavaScript source.
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Every other rune is copied as its original `len` bytes.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void Indent(std::string& out, int depth) {
  out += '\n';
  // Two spaces per level; depth 2 gives a newline and four spaces.
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void WriteScalar(const Json& value, std::string& out) {
  if (value.is_string()) {
    WriteString(value.get_ref<const std::string&>(), out);
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_number_unsigned()) {
    // Checked before the signed case because the signed test also holds for unsigned values.
    out += std::to_string(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    out += std::to_string(value.get<int64_t>());
  } else if (value.is_number_float()) {
    // Floats are the only numbers printed by the library's own dump.
    out += value.dump();
  } else {
    // Null and any other kind print as null.
    out += "null";
  }
}

// ordered_json keeps insertion order, so these assignments fix the key order in the file.
Json ProfileValue(const Profile& p, std::string created, std::string updated) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["label"] = p.Label;
  j["created_at"] = std::move(created);
  j["updated_at"] = std::move(updated);
  j["bundle"] = clientcfg::BundleToJSONValue(p.Bundle);
  return j;
}

}  // namespace

Result<ProfileFile> DecodeProfileFile(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // If no "] " follows, npos + 2 wraps to 1 and only the '[' is dropped.
    if (what.starts_with('[')) what.remove_prefix(std::min(what.size(), what.find("] ") + 2));
    return FailMsg("json: " + std::string(what));
  }
  return ReadDocument(doc);
}

Result<std::string> EncodeProfileFile(const ProfileFile& file) {
  Json doc = Json::object();
  // Always written as 1; decoding only checks its type.
  doc["version"] = 1;
  doc["active_id"] = file.active_id;
  doc["profiles"] = Json::array();
  for (const Profile& p : file.profiles) {
    // The first timestamp that cannot be formatted aborts the whole encoding.
    auto created = FormatRFC3339Nano(p.CreatedAt);
    if (!created) return Fail(created.error());
    auto updated = FormatRFC3339Nano(p.UpdatedAt);
    if (!updated) return Fail(updated.error());
    doc["profiles"].push_back(ProfileValue(p, std::move(*created), std::move(*updated)));
  }
  std::string out;
  // No newline is added after the closing brace.
  WriteIndentedJSON(doc, out);
  return out;
}

void WriteIndentedJSON(const Json& value, std::string& out, int depth) {
  if (!value.is_structured()) return WriteScalar(value, out);
  const bool object = value.is_object();
  // Empty containers stay on one line, with no newline inside.
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    Indent(out, depth + 1);
    if (object) {
      // Keys pass through WriteString too, so they get the same escaping as values.
      WriteString(it.key(), out);
      out += ": ";
    }
    WriteIndentedJSON(it.value(), out, depth + 1);
  }
  // The closing bracket goes on its own line at the parent's depth; {"a":1} at depth 0 prints as
  // {, newline, two spaces, "a": 1, newline, }.
  Indent(out, depth);
  out += object ? '}' : ']';
}

}  // namespace tavro::profiles
