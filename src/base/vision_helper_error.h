// VisionHelperError: the system's one error type. Every failure the system detects itself is
// thrown as one, carrying a short user-facing sentence that ends with a full stop; the job runner
// sends that sentence unchanged as the reply's "error" text.
#pragma once

#include <stdexcept>
#include <string>

namespace quillet {

class VisionHelperError : public std::runtime_error {
 public:
  explicit VisionHelperError(const std::string& message) : std::runtime_error(message) {}
  std::string description() const { return what(); }
};

}  // namespace quillet
