#include "server/jobs.h"

namespace quillet {

// Add one line per job function: table["matte"] = runMatte; and so on. An op without an entry is
// answered with "This op is not available.".
JobTable defaultJobs() {
  JobTable table;
  return table;
}

}  // namespace quillet
