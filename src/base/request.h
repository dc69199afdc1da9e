// Request: the decoded request record of one input line, and the strict decoder that makes it.
// Every job reads its parameters from here; which fields an op needs is the job's business.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct Request {
  std::string id;
  std::string op;
  std::optional<std::string> source;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> kind;
  std::optional<std::vector<double>> point;
  std::optional<double> at;
  std::optional<std::string> out;
  std::optional<double> sampleFps;
  std::optional<std::string> target;
};

// Decodes one line (already valid UTF-8) holding one JSON object. Returns nullopt when the line
// is unreadable: not JSON, not an object, "id" or "op" missing or not strings, or a listed key
// present with a non-null value of the wrong JSON type. Unknown keys are ignored.
std::optional<Request> decodeRequest(const std::string& line);

}  // namespace quillet
