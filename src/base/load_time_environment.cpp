#include "base/load_time_environment.h"

namespace quillet {

std::vector<std::pair<std::string, std::string>> missingLoadTimeSettings(
    const std::function<const char*(const char*)>& environment) {
  std::vector<std::pair<std::string, std::string>> missing;
  if (environment("OMP_WAIT_POLICY") == nullptr) {
    missing.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
    // A host's own spin count stands with the passive policy: libgomp reads it whatever the
    // policy says.
    if (environment("GOMP_SPINCOUNT") == nullptr) missing.emplace_back("GOMP_SPINCOUNT", "1000");
  }
  const char* given = environment("GLIBC_TUNABLES");
  const std::string tunables = given != nullptr ? given : "";
  if (tunables.find("glibc.malloc.hugetlb=") == std::string::npos) {
    missing.emplace_back("GLIBC_TUNABLES",
                         tunables + (tunables.empty() ? "" : ":") + "glibc.malloc.hugetlb=1");
  }
  return missing;
}

}  // namespace quillet
