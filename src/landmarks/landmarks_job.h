// runLandmarks: the "landmarks" job. Samples the frames of one video range at a requested rate,
// runs a LandmarkDetector on each sampled frame (adding salient regions to face frames without
// faces, at most every 0.5 s of video time) and writes every frame record as one JSON file, the
// landmarks file, at "out". A landmarks file already at "out" is the job's cache; anything else
// there is never overwritten: the job fails.
//
// Landmarks file (compact JSON, every key sorted at every depth):
//   {"end", "fps", "frames": [{"t", KIND: [...], "salient"?: [[x, y, w, h], ...]}, ...],
//    "height", "kind", "sampleFps", "start", "version": 1, "width"}
//
// Paths: "out" is made absolute against the current folder and lexically normalised ("." and
// ".." folded); a trailing separator is dropped, so "a/b/" names the file "a/b". The answer's
// "path" is that resolved path.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/job.h"
#include "platform/landmark_vision.h"
#include "platform/uuid.h"
#include "platform/video.h"

namespace quillet {

// "out" as the job resolves it (see above). Throws VisionHelperError "Missing out." for an empty
// path, which names no file.
std::filesystem::path resolveOutputPath(const std::string& out);

// Result: {"path", "cached": false, "frames": records} after writing the file, or
// {"path", "cached": true} when a landmarks file exists at "out": a regular file holding a JSON
// object with the members above, each of its kind ("version", "width", "height" integers, "kind"
// a string, "start", "end", "fps", "sampleFps" numbers, "frames" an array); their values are not
// compared with the request. Throws VisionHelperError ("Missing out.", "The out file is not a
// landmarks file." when anything else is at "out", "Missing kind.", "Unknown landmark kind K.",
// "Missing source.", "Cancelled.", "The video's timing is out of range.", "Could not create the
// folder PATH: REASON.") or the error
// of the frame reader, the vision service or writeAtomically. Nothing is written to "out" unless
// the whole job succeeds. uuids name the temporary file of writeAtomically.
Json runLandmarks(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
                  MediaService& media, LandmarkVision& vision, const UuidSource& uuids);

// The job function for the job table: each job gets its own media and vision services from the
// factories, made when the job first needs them (not for a cached answer or a request that fails
// its checks) and dropped when the job ends. The UUIDs are shared by every job and must outlive
// the job function.
JobFunction landmarksJob(std::function<std::unique_ptr<MediaService>()> makeMedia,
                         std::function<std::unique_ptr<LandmarkVision>()> makeVision,
                         const UuidSource& uuids);

}  // namespace quillet
