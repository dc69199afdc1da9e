// Random UUIDs in their 36-character textual form.
#pragma once

#include <string>

namespace quillet::platform {

std::string randomUuid();

}  // namespace quillet::platform
