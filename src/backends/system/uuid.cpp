#include "backends/system/uuid.h"

#include <uuid/uuid.h>

namespace quillet {

std::string LibuuidSource::randomUuid() const {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace quillet
