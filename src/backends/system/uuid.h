// Random (version 4) UUIDs from libuuid.
#pragma once

#include "platform/uuid.h"

namespace quillet {

class LibuuidSource final : public UuidSource {
 public:
  std::string randomUuid() const override;
};

}  // namespace quillet
