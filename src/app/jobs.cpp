#include "app/jobs.h"

#include "backends/compression/chunk_codec.h"
#include "backends/pixels/plane_scaling.h"
#include "backends/system/process_memory.h"
#include "backends/system/uuid.h"
#include "landmarks/landmarks_job.h"
#include "matte/matte_job.h"
#include "platform/landmark_vision.h"
#include "platform/pictures.h"
#include "platform/segmentation.h"
#include "platform/video.h"
#include "still/still_job.h"

namespace quillet {

// Add one line per job function: table["matte"] = runMatte; and so on. An op without an entry is
// answered with "This op is not available.".
JobTable defaultJobs() {
  // Stateless and safe on any thread: one of each serves every job for the life of the process.
  static const ZlibCompression compression;
  static const LibuuidSource uuids;
  static const OpenCvPlaneScaler scaler;

  JobTable table;
  table["matte"] =
      matteJob(makeMediaService, makeSegmentationService, {compression, uuids, scaler});
  table["landmarks"] = landmarksJob(makeMediaService, makeLandmarkVision, uuids);
  // Each still job makes its own services; the networks and Tesseract behind them load on first
  // use and stay loaded, so building the table costs nothing.
  table["still"] = [](const Request& request, const CancelCheck& cancelled,
                      const ProgressFn& progress) {
    const std::unique_ptr<PictureService> pictures = makePictureService();
    const std::unique_ptr<SegmentationService> segmentation = makeSegmentationService();
    return runStill(request, cancelled, progress, *pictures, *segmentation, uuids);
  };
  // Each job grows the heap as the address space allows at its start.
  for (auto& [op, job] : table) {
    job = [job = std::move(job)](const Request& request, const CancelCheck& cancelled,
                                 const ProgressFn& progress) {
      fitHeapGrowthToAddressSpace();
      return job(request, cancelled, progress);
    };
  }
  return table;
}

}  // namespace quillet
