// The JSON form of a Bundle as an nlohmann value, for files that nest a
// bundle inside a larger document (the profile store).
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clientcfg/bundle.h"

namespace tavro::clientcfg {

// BundleToJSONValue returns the bundle as an ordered object with the keys in
// their defined order; "dns", "name" and "tls_insecure" are left out when
// empty or false. BundleToJSON(b) equals dumping this value compactly.
nlohmann::ordered_json BundleToJSONValue(const Bundle& bundle);

// BundleFromJSONValue reads a bundle from a JSON object by the exact keys
// (unknown keys ignored, null counts as absent). It fails when `value` is not
// an object or a known key holds a value of the wrong type; it does not
// check for required fields.
Result<Bundle> BundleFromJSONValue(const nlohmann::json& value);
Result<Bundle> BundleFromJSONValue(const nlohmann::ordered_json& value);

}  // namespace tavro::clientcfg
