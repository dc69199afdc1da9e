// The JSON value type used for requests, result objects and result files. Its objects keep their
// keys in ascending order, so a serialised result file has every key sorted at every depth.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quillet {

using Json = nlohmann::json;

// Compact serialisation that never fails: invalid UTF-8 in strings is replaced by U+FFFD.
inline std::string compactJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether text is valid UTF-8: the only text that a JSON string holds unchanged. compactJson
// replaces anything else, and the file then reads back as another string.
inline bool isUtf8(const std::string& text) {
  try {
    (void)Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

}  // namespace quillet
