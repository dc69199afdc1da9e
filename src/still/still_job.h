// runStill: the job of the op "still". Loads one picture upright, reads its text, writes its
// foreground objects as PNG cut-outs and records everything in "still.json" in the folder that
// "out" names. That file is also the job's cache: when the folder holds one that parses as a JSON
// object, the job answers from it at once and touches nothing else.
//
// "still.json": compact JSON, keys sorted at every depth:
//   {"cutouts": [...], "height": H, "texts": [...], "version": 1, "width": W}
// never with "cached"; the answer is that record plus "cached" (false when the work was done now,
// true when read back).
#pragma once

#include <filesystem>
#include <optional>

#include "base/job.h"
#include "base/json.h"
#include "base/request.h"
#include "platform/pictures.h"
#include "platform/segmentation.h"
#include "platform/uuid.h"

namespace quillet {

inline constexpr const char* STILL_FILE = "still.json";
inline constexpr int STILL_VERSION = 1;

// How the job reads "still.json" at file as its cache (exposed for the fuzz target): the record
// when the file reads and parses as a JSON object, else nullopt. Never fails.
std::optional<Json> readStillRecord(const std::filesystem::path& file);

// Order of work: "Missing out.", the cache, "Missing source.", the picture (the folder is created
// only once it has loaded), progress 0/2, texts, the one cancellation check ("Cancelled."),
// progress 1/2, cut-outs, progress 2/2, then "still.json" is written last.
// The job table's entry makes the two services for this one job and drops them when it ends;
// uuids name the temporary files of writeAtomically.
Json runStill(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
              PictureService& pictures, SegmentationService& segmentation, const UuidSource& uuids);

}  // namespace quillet
