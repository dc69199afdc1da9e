#include "backends/system/load_time_settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace quillet {

void restartWithLoadTimeSettings(char** argv) {
  bool changed = false;
  if (getenv("OMP_WAIT_POLICY") == nullptr) {
    if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
    changed = true;
  }
  const char* given = getenv("GLIBC_TUNABLES");
  std::string tunables = given != nullptr ? given : "";
  if (tunables.find("glibc.malloc.hugetlb=") == std::string::npos) {
    tunables += (tunables.empty() ? "" : ":") + std::string("glibc.malloc.hugetlb=1");
    if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    changed = true;
  }
  if (changed) execv("/proc/self/exe", argv);
}

}  // namespace quillet
