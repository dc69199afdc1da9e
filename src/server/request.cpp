/*
 * Turns one line of JSON into a Request, or into nullopt when the line cannot be used. Only the id
 * and the op are required. The optional keys go through helpers that tell "absent" from "wrong
 * type", and one wrongly typed key rejects the whole line. Unknown keys are ignored.
 */
#include "server/request.h"

#include "server/json.h"

namespace quillet {

namespace {

// Reads an optional key; false when it is present with a value of the wrong type.
bool optionalString(const Json& object, const char* key, std::optional<std::string>& field) {
  auto it = object.find(key);
  // An explicit null counts as absent: the field stays empty and the request is still accepted.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get<std::string>();
  return true;
}

bool optionalNumber(const Json& object, const char* key, std::optional<double>& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  field = it->get<double>();
  return true;
}

bool optionalNumbers(const Json& object, const char* key,
                     std::optional<std::vector<double>>& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<double> numbers;
  numbers.reserve(it->size());
  for (const Json& element : *it) {
    if (!element.is_number()) return false;
    numbers.push_back(element.get<double>());
  }
  // Assigned only after every element proved to be a number, so [1, "x"] leaves the field empty
  // and returns false. The length is not checked here; [] gives an empty vector, not an absent
  // one.
  field = std::move(numbers);
  return true;
}

}  // namespace

std::optional<Request> decodeRequest(const std::string& line) {
  // The false turns exceptions off: malformed text gives a discarded value, which the next line
  // tests.
  Json object = Json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;

  Request request;
  auto id = object.find("id");
  auto op = object.find("op");
  if (id == object.end() || !id->is_string() || op == object.end() || !op->is_string()) {
    return std::nullopt;
  }
  request.id = id->get<std::string>();
  request.op = op->get<std::string>();

  const bool typed = optionalString(object, "source", request.source) &&
                     optionalNumber(object, "start", request.start) &&
                     optionalNumber(object, "end", request.end) &&
                     optionalString(object, "kind", request.kind) &&
                     optionalNumbers(object, "point", request.point) &&
                     optionalNumber(object, "at", request.at) &&
                     optionalString(object, "out", request.out) &&
                     optionalNumber(object, "sampleFps", request.sampleFps) &&
                     optionalString(object, "target", request.target);
  if (!typed) return std::nullopt;
  return request;
}

}  // namespace quillet
