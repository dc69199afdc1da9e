#include "base/load_time_environment.h"

namespace quillet {

std::vector<std::pair<std::string, std::string>> missingLoadTimeSettings(
    const std::function<const char*(const char*)>& environment) {
  std::vector<std::pair<std::string, std::string>> missing;
  if (environment("OMP_WAIT_POLICY") == nullptr) missing.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
  const char* given = environment("GLIBC_TUNABLES");
  const std::string tunables = given != nullptr ? given : "";
  if (tunables.find("glibc.malloc.hugetlb=") == std::string::npos) {
    missing.emplace_back("GLIBC_TUNABLES",
                         tunables + (tunables.empty() ? "" : ":") + "glibc.malloc.hugetlb=1");
  }
  return missing;
}

}  // namespace quillet
