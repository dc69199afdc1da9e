#include "backends/system/load_time_settings.h"

#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <string>

namespace quillet {

void restartWithLoadTimeSettings(char** argv) {
  // A program started with raised privileges has GLIBC_TUNABLES stripped by the loader: starting
  // again would never see it and would loop.
  if (getauxval(AT_SECURE) != 0) return;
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
