// Random UUIDs in their 36-character textual form, for the names of temporary files. Declared here
// so storage needs no UUID library: each program links the one definition (backends/system).
#pragma once

#include <string>

namespace quillet::platform {

std::string randomUuid();

}  // namespace quillet::platform
