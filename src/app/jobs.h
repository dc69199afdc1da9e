// The job functions that the executable serves, by op.
#pragma once

#include "server/job.h"

namespace quillet {

JobTable defaultJobs();

}  // namespace quillet
