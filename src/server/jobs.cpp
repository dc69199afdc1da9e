#include "server/jobs.h"

#include "matte/matte_job.h"
#include "platform/segmentation.h"
#include "platform/video.h"

namespace quillet {

// Add one line per job function: table["matte"] = runMatte; and so on. An op without an entry is
// answered with "This op is not available.".
JobTable defaultJobs() {
  JobTable table;
  table["matte"] = matteJob(makeMediaService, makeSegmentationService);
  return table;
}

}  // namespace quillet
