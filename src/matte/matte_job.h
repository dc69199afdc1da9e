// runMatte: the "matte" job. Mattes every frame index of a video range (the people in it, or one
// tapped subject followed from frame to frame) and stores the mattes in the output folder "out"
// as chunk files (storage/matte_chunks.h) described by "manifest.json".
//
// Output folder:
// - "manifest.json": written last; its existence is the job's cache. Compact JSON, keys sorted:
//   {"at"?, "chunkFrames", "end", "fps", "frames", "height", "kind", "point"?, "sourceHeight",
//    "sourceWidth", "start", "version": 1, "width"}; "point" and "at" are the request's, present
//   whenever the request gives them.
// - "layout.json" (matte/matte_folder.h): everything that fixes the planes, present from the
//   first matted frame of a run until the manifest is written. A later run that would write the
//   very same planes takes it over and resumes at the first missing chunk file; any other run
//   removes it and every chunk file and starts afresh.
// - ".lock" (storage/folder_lock.h) while a run works in the folder: a second process asked for
//   the same folder meanwhile is refused.
// - "chunk-NNNNN.bin": one per chunkFrames frames, each written whole when complete.
//
// Frame numbering: a frame at time t has the index round(fps * (t - start)) (halves away from
// zero). There are F = max(1, ceil(fps * (end - start))) indexes; every one gets exactly one
// plane: the first frame of each index is matted, later ones of the same index are dropped, gaps
// take the previous matted plane (the first matted plane before it), and indexes past the last
// frame take the last plane (zeros when the run matted nothing). Every plane has the size of the
// run's first matte (or of the layout it took over): a matte of another size, from a stream whose
// frames change size, is scaled to it. Cancel is checked for every frame read and every index
// filled, and progress reports every index stored, up to F of F.
#pragma once

#include <functional>
#include <memory>

#include "base/job.h"
#include "matte/matte_folder.h"
#include "platform/compression.h"
#include "platform/plane_scaling.h"
#include "platform/segmentation.h"
#include "platform/uuid.h"
#include "platform/video.h"

namespace quillet {

// What a matte is stored with besides the folder: the compression of its chunk files, the UUIDs
// that name temporary files, and the scaling of a matte of another size. Shared by every job;
// the program's are chosen in src/app.
struct MatteStorage {
  const Compression& compression;
  const UuidSource& uuids;
  const PlaneScaler& scaler;
};

// Result: the manifest plus "cached": false, "seconds" (4 decimals) and "framesWorked", or a
// readable earlier manifest (any JSON object) with "cached": true. Throws VisionHelperError
// ("Missing out.", "Missing source.", "Missing kind.", "Missing point.", "point is [x, y].",
// "No frame at the tapped time.", "Unknown matte kind K.", "The range is too long." (more than
// ten million frames), "The output folder is in use by another job.", "Could not lock the output
// folder: REASON.", "Cancelled.", "The range decoded no frames.", "The video's timing is out of
// range.", "The mattes changed size." (a matting gave a mask that is not width x height bytes),
// "Could not create the folder P: REASON.") or the failures of the frame reader, the mattings and
// the storage. The clock measures "seconds".
Json runMatte(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
              MediaService& media, SegmentationService& segmentation, const MatteStorage& storage,
              const Clock& clock = std::chrono::steady_clock::now);

// The job function for the job table: each job gets its own services from the factories,
// dropped when the job ends. The storage's services must outlive the job function.
JobFunction matteJob(std::function<std::unique_ptr<MediaService>()> makeMedia,
                     std::function<std::unique_ptr<SegmentationService>()> makeSegmentation,
                     MatteStorage storage);

}  // namespace quillet
