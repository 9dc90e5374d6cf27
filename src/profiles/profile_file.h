// The document of profiles.json: decoding (lenient) and encoding (exact
// bytes). Used by the profile store only. In this form a profile's
// Bundle.ClientPrivateKey holds the key text as stored, sealed or not; the
// store seals and unseals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "profiles/profile_store.h"

namespace tavro::profiles {

struct ProfileFile {
  std::string active_id;          // "active_id"
  std::vector<Profile> profiles;  // "profiles"
};

// DecodeProfileFile reads the document. Unknown keys are ignored, keys match
// in any letter case (the last of equal keys wins), missing keys and null
// leave fields empty. Fails on malformed JSON or a value of the wrong type.
Result<ProfileFile> DecodeProfileFile(std::string_view text);

// EncodeProfileFile writes {"version": 1, "active_id", "profiles"} in that
// key order, indented by two spaces, without a final newline. Fails only on
// a timestamp whose year has no four-digit form.
Result<std::string> EncodeProfileFile(const ProfileFile& file);

// WriteIndentedJSON appends `value` indented by two spaces per level, with
// "<", ">", "&", U+2028 and U+2029 in strings escaped as \uXXXX and each byte
// that is not valid UTF-8 written as \ufffd, so the text is safe to embed in
// HTML and never invalid UTF-8.
void WriteIndentedJSON(const nlohmann::ordered_json& value, std::string& out, int depth = 0);

}  // namespace tavro::profiles
