#include "backends/system/idle_threads.h"

#include <stdlib.h>
#include <unistd.h>

namespace quillet {

void restartWithIdleThreadsSleeping(char** argv) {
  if (getenv("OMP_WAIT_POLICY") != nullptr) return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace quillet
