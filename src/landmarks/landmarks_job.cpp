#include "landmarks/landmarks_job.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "base/box.h"
#include "base/vision_helper_error.h"
#include "frames/frame_reader.h"
#include "landmarks/landmark_detector.h"
#include "storage/atomic_write.h"
#include "storage/result_files.h"

namespace quillet {
namespace {

constexpr double SALIENT_GAP = 0.5;  // seconds of video time between salient frames
constexpr double SLOT_NUDGE = 0.000001;

// floor/ceil results as 64-bit integers. A damaged file can give rates or times whose products
// are infinite, NaN or beyond the integer range; converting those is undefined, so the job fails.
std::int64_t toInt64(double whole) {
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  if (!(whole >= -LIMIT && whole < LIMIT)) {
    throw VisionHelperError("The video's timing is out of range.");
  }
  return static_cast<std::int64_t>(whole);
}

bool existsAnything(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status, so a dangling link counts as something at the path.
  auto status = std::filesystem::symlink_status(path, error);
  return std::filesystem::exists(status);
}

// A file of the form this job writes: an object with every member the job always writes, each of
// its kind. The values are not compared with the request: the file at "out" is the cache.
bool isLandmarksFile(const std::filesystem::path& path) {
  const std::optional<Json> file = readJsonObject(path, JsonDepth::members);
  if (!file) return false;
  const auto has = [&](const char* key, bool (Json::*kind)() const noexcept) {
    const auto it = file->find(key);
    return it != file->end() && ((*it).*kind)();
  };
  return has("version", &Json::is_number_integer) && has("kind", &Json::is_string) &&
         has("start", &Json::is_number) && has("end", &Json::is_number) &&
         has("fps", &Json::is_number) && has("sampleFps", &Json::is_number) &&
         has("width", &Json::is_number_integer) && has("height", &Json::is_number_integer) &&
         has("frames", &Json::is_array);
}

}  // namespace

std::filesystem::path resolveOutputPath(const std::string& out) {
  if (out.empty()) throw VisionHelperError("Missing out.");
  std::filesystem::path path = std::filesystem::absolute(out).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

Json runLandmarks(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
                  MediaService& media, LandmarkVision& vision, const UuidSource& uuids) {
  if (!request.out) throw VisionHelperError("Missing out.");
  const std::filesystem::path out = resolveOutputPath(*request.out);
  if (existsAnything(out)) {
    // Only a landmarks file is this job's; anything else there is someone else's and stays.
    if (!isLandmarksFile(out)) throw VisionHelperError("The out file is not a landmarks file.");
    return Json{{"path", out.string()}, {"cached", true}};
  }

  if (!request.kind) throw VisionHelperError("Missing kind.");
  LandmarkDetector detector(vision, *request.kind);
  if (!request.source) throw VisionHelperError("Missing source.");

  const double start = request.start.value_or(0.0);
  FrameReader reader(media, *request.source, start, request.end);
  const double fps = reader.fps();

  // A rate above the video's own would only sample the same frames again.
  double rate = request.sampleFps.value_or(fps);
  if (fps < rate) rate = fps;
  const std::int64_t total =
      std::max<std::int64_t>(1, toInt64(std::ceil((reader.end() - start) * rate)));

  const double threshold = start - 0.5 / fps;
  std::int64_t lastIndex = -1;
  double lastSalient = -std::numeric_limits<double>::infinity();
  Json records = Json::array();
  std::int64_t recordCount = 0;

  for (std::optional<TimedFrame> frame = reader.next(); frame; frame = reader.next()) {
    if (cancelled()) throw VisionHelperError("Cancelled.");
    const double t = frame->time;
    // Slots of 1/rate seconds from start; the first frame of each slot is sampled. The nudge
    // puts a frame on a slot boundary, up to rounding error, into the later slot.
    const std::int64_t index = toInt64(std::floor(rate * (t - start) + SLOT_NUDGE));
    if (!(index > lastIndex && t >= threshold)) continue;

    Json detections = detector.detect(*frame->frame);
    Json record{{"t", round4(t)}};
    if (detector.kind() == "faces" && detections.empty() && t - lastSalient >= SALIENT_GAP) {
      record["salient"] = detector.salient(*frame->frame);
      lastSalient = t;
    }
    record[detector.kind()] = std::move(detections);
    records.push_back(std::move(record));
    ++recordCount;
    progress(std::min(recordCount, total), total);
    lastIndex = index;
  }

  createFolder(out.parent_path());
  Json file{{"version", 1},
            {"kind", detector.kind()},
            {"start", start},
            {"end", reader.end()},
            {"fps", fps},
            {"sampleFps", rate},
            {"width", reader.width()},
            {"height", reader.height()},
            {"frames", std::move(records)}};
  writeAtomically(compactJson(file), out, uuids);
  return Json{{"path", out.string()}, {"cached", false}, {"frames", recordCount}};
}

namespace {

// Services made on first use, so a request answered before any frame is read (a missing "out",
// the cache, a missing kind) neither pays for loading networks nor fails on a missing model.
class LazyMedia : public MediaService {
 public:
  explicit LazyMedia(const std::function<std::unique_ptr<MediaService>()>& make) : make_(make) {}
  std::unique_ptr<VideoAsset> openVideo(const std::string& path) override {
    if (!made_) made_ = make_();
    return made_->openVideo(path);
  }

 private:
  const std::function<std::unique_ptr<MediaService>()>& make_;
  std::unique_ptr<MediaService> made_;
};

class LazyVision : public LandmarkVision {
 public:
  explicit LazyVision(const std::function<std::unique_ptr<LandmarkVision>()>& make) : make_(make) {}
  std::vector<FaceObservation> detectFaces(const PixelBuffer& frame) override {
    return vision().detectFaces(frame);
  }
  std::vector<HandObservation> detectHands(const PixelBuffer& frame,
                                           int maximumHandCount) override {
    return vision().detectHands(frame, maximumHandCount);
  }
  std::vector<BodyObservation> detectBodies(const PixelBuffer& frame) override {
    return vision().detectBodies(frame);
  }
  std::vector<SaliencyObservation> attentionSaliency(const PixelBuffer& frame) override {
    return vision().attentionSaliency(frame);
  }

 private:
  LandmarkVision& vision() {
    if (!made_) made_ = make_();
    return *made_;
  }
  const std::function<std::unique_ptr<LandmarkVision>()>& make_;
  std::unique_ptr<LandmarkVision> made_;
};

}  // namespace

JobFunction landmarksJob(std::function<std::unique_ptr<MediaService>()> makeMedia,
                         std::function<std::unique_ptr<LandmarkVision>()> makeVision,
                         const UuidSource& uuids) {
  return [makeMedia = std::move(makeMedia), makeVision = std::move(makeVision), &uuids](
             const Request& request, const CancelCheck& cancelled, const ProgressFn& progress) {
    LazyMedia media(makeMedia);
    LazyVision vision(makeVision);
    return runLandmarks(request, cancelled, progress, media, vision, uuids);
  };
}

}  // namespace quillet
