// runMatte: the "matte" job. Mattes every frame index of a video range (the people in it, or one
// tapped subject followed from frame to frame) and stores the mattes in the output folder "out"
// as chunk files (storage/matte_chunks.h) described by "manifest.json".
//
// Output folder:
// - "manifest.json": written last; its existence is the job's cache. Compact JSON, keys sorted:
//   {"at"?, "chunkFrames", "end", "fps", "frames", "height", "kind", "point"?, "sourceHeight",
//    "sourceWidth", "start", "version": 1, "width"}; "point" and "at" are the request's, present
//   whenever the request gives them.
// - "layout.json": {"chunkFrames", "height", "width"}, present from the first matted frame of a
//   run until the manifest is written. A later run with the same chunkFrames takes it over and
//   resumes at the first missing chunk file; nothing else of the request is compared, so a folder
//   belongs to one matte request.
// - "chunk-NNNNN.bin": one per chunkFrames frames, each written whole when complete.
//
// Frame numbering: a frame at time t has the index round(fps * (t - start)) (halves away from
// zero). There are F = max(1, ceil(fps * (end - start))) indexes; every one gets exactly one
// plane: the first frame of each index is matted, later ones of the same index are dropped, gaps
// take the previous matted plane (the first matted plane before it), and indexes past the last
// frame take the last plane (zeros when the run matted nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/job.h"
#include "platform/segmentation.h"
#include "platform/video.h"

namespace quillet {

inline constexpr const char* MANIFEST = "manifest.json";
inline constexpr int MATTE_VERSION = 1;

// Result: the manifest plus "cached": false, "seconds" (4 decimals) and "framesWorked", or a
// readable earlier manifest (any JSON object) with "cached": true. Throws VisionHelperError
// ("Missing out.", "Missing source.", "Missing kind.", "Missing point.", "point is [x, y].",
// "No frame at the tapped time.", "Unknown matte kind K.", "Cancelled.", "The range decoded no
// frames.", "The video's timing is out of range.", "The mattes changed size.", "Could not create
// the folder P: REASON.") or the failures of the frame reader, the mattings and the storage. The
// clock measures "seconds".
Json runMatte(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
              MediaService& media, SegmentationService& segmentation,
              const Clock& clock = std::chrono::steady_clock::now);

// How a run reads an earlier run's files in folder (exposed for the fuzz target): the manifest when
// it reads and parses as a JSON object, and the layout file's width and height when a run of
// chunkFrames frames per chunk would take it over. Neither ever fails.
std::optional<Json> readMatteManifest(const std::filesystem::path& folder);
std::optional<std::pair<std::int64_t, std::int64_t>> readMatteLayout(
    const std::filesystem::path& folder, std::int64_t chunkFrames);

// The job function for the job table: each job gets its own services from the factories,
// dropped when the job ends.
JobFunction matteJob(std::function<std::unique_ptr<MediaService>()> makeMedia,
                     std::function<std::unique_ptr<SegmentationService>()> makeSegmentation);

}  // namespace quillet
