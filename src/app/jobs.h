// The job functions that the executable serves, by op.
#pragma once

#include "base/job.h"

namespace quillet {

JobTable defaultJobs();

}  // namespace quillet
