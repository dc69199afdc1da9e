// Random UUIDs in their 36-character textual form, for the names of temporary files. An interface
// so storage links no UUID library; the program's come from libuuid (backends/system/uuid.h).
#pragma once

#include <string>

namespace quillet {

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  // A fresh UUID, lower-case hexadecimal in groups of 8-4-4-4-12; safe to call from any thread.
  virtual std::string randomUuid() const = 0;
};

}  // namespace quillet
