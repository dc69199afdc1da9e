#include "matte/matte_job.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/vision_helper_error.h"
#include "frames/frame_reader.h"
#include "matte/matte_folder.h"
#include "matting/mask.h"
#include "matting/person_matting.h"
#include "matting/subject_matting.h"
#include "storage/atomic_write.h"
#include "storage/folder_lock.h"
#include "storage/matte_chunks.h"
#include "storage/result_files.h"

namespace quillet {

namespace {

namespace fs = std::filesystem;

// Frame counts and indexes beyond this are refused: every count stays exact in a double and far
// from overflowing the 64-bit arithmetic of chunks and indexes.
constexpr double MAX_FRAMES = 9007199254740992.0;  // 2^53

// The most frames a request may ask for: over 90 hours at 30 fps. A range reaching far before
// the first frame or past the end of a stream without duration would otherwise have the job
// fill the disk with copies of one plane.
constexpr std::int64_t MAX_RANGE_FRAMES = 10'000'000;

[[noreturn]] void outOfRange() { throw VisionHelperError("The video's timing is out of range."); }

// max(1, ceil(fps * (end - start))).
std::int64_t frameCount(double fps, double start, double end) {
  const double frames = std::ceil(fps * (end - start));
  if (!std::isfinite(frames) || frames > MAX_FRAMES) outOfRange();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
}

// max(1, fps rounded halves away from zero): about one second of video per chunk.
std::int64_t chunkFramesFor(double fps) {
  const double rounded = std::round(fps);
  if (!std::isfinite(rounded) || rounded > MAX_FRAMES) outOfRange();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded));
}

// round(fps * (t - start)), halves away from zero, or nullopt for a time that gives no number.
// Indexes far outside [0, 2^53] all act alike (dropped, or past the last index), so they are
// clamped before conversion.
std::optional<std::int64_t> frameIndex(double fps, double t, double start) {
  const double index = std::round(fps * (t - start));
  if (std::isnan(index)) return std::nullopt;
  return static_cast<std::int64_t>(std::clamp(index, -2 * MAX_FRAMES, 2 * MAX_FRAMES));
}

// The source as an absolute path, so a layout names one file whatever the working folder.
std::string absoluteSource(const std::string& source) {
  std::error_code error;
  const fs::path path = fs::absolute(source, error);
  return error ? source : path.lexically_normal().string();
}

// The matting the kind asks for; for "subject", made on the frame at the tapped time.
std::unique_ptr<Matting> makeMatting(const Request& request, MediaService& media,
                                     SegmentationService& segmentation, double start, double end,
                                     double fps) {
  const std::string& kind = *request.kind;
  if (kind == "person") return std::make_unique<PersonMatting>(segmentation);
  if (kind != "subject") throw VisionHelperError("Unknown matte kind " + kind + ".");

  if (!request.point) throw VisionHelperError("Missing point.");
  if (request.point->size() != 2) throw VisionHelperError("point is [x, y].");
  // Half a frame before the end, so the reference reader still has a frame to give.
  const double at = std::min(std::max(request.at.value_or(start), start), end - 0.5 / fps);
  std::optional<TimedFrame> reference;
  {
    FrameReader reader(media, *request.source, at, end);
    reference = reader.next();
  }
  if (!reference) throw VisionHelperError("No frame at the tapped time.");
  return std::make_unique<SubjectMatting>(segmentation, reference->frame, (*request.point)[0],
                                          (*request.point)[1]);
}

// What fixes the planes of a run, known before a frame is matted.
struct MattePlan {
  double start = 0;
  double end = 0;
  double fps = 0;
  std::int64_t frames = 0;  // F, the frame indexes of the range
  std::int64_t chunkFrames = 0;
  Json manifest;  // the manifest to write, less the plane size
  Json planes;    // the layout file's members: the manifest's and the source
};

MattePlan planMatte(const Request& request, const FrameReader& reader, double start) {
  MattePlan plan;
  plan.start = start;
  plan.fps = reader.fps();
  plan.end = reader.end();
  plan.frames = frameCount(plan.fps, start, plan.end);
  plan.chunkFrames = chunkFramesFor(plan.fps);
  if (plan.frames > MAX_RANGE_FRAMES) throw VisionHelperError("The range is too long.");
  plan.manifest = {
      {"version", MATTE_VERSION},
      {"kind", *request.kind},
      {"start", start},
      {"end", plan.end},
      {"fps", plan.fps},
      {"frames", plan.frames},
      {"chunkFrames", plan.chunkFrames},
      {"sourceWidth", reader.width()},
      {"sourceHeight", reader.height()},
  };
  if (request.point) plan.manifest["point"] = *request.point;
  if (request.at) plan.manifest["at"] = *request.at;
  plan.planes = plan.manifest;
  addLayoutSource(plan.planes, absoluteSource(*request.source));
  return plan;
}

// A finished matte's manifest in the folder, as the answer from cache.
std::optional<Json> cachedAnswer(const fs::path& folder) {
  std::optional<Json> manifest = readMatteManifest(folder);
  if (manifest) (*manifest)["cached"] = true;
  return manifest;
}

// A matte that is not width x height bytes cannot be stored as a plane.
Mask checked(Mask mask) {
  if (static_cast<std::int64_t>(mask.bytes.size()) != mask.width * mask.height || mask.width <= 0 ||
      mask.height <= 0) {
    throw VisionHelperError("The mattes changed size.");
  }
  return mask;
}

// Stores exactly one plane for every frame index of a run, in order, from the index where the
// run starts: the first matte of an index is stored there, gaps and the tail are filled, and
// every index stored is reported as progress.
class PlaneWriter {
 public:
  PlaneWriter(fs::path folder, const MattePlan& plan, const MatteStorage& storage,
              const CancelCheck& cancelled, const ProgressFn& progress)
      : folder_(std::move(folder)),
        plan_(plan),
        storage_(storage),
        cancelled_(cancelled),
        progress_(progress) {}

  // Takes over the chunk files of an earlier run that would write the very same planes, resuming
  // at its first missing chunk; otherwise clears the folder and starts at index 0.
  void resumeOrClear() {
    if (const std::optional<PlaneSize> size = readMatteLayout(folder_, plan_.planes)) {
      store_.emplace(folder_, size->width, size->height, plan_.chunkFrames, storage_.compression,
                     storage_.uuids);
      const std::int64_t chunks = (plan_.frames + plan_.chunkFrames - 1) / plan_.chunkFrames;
      next_ = store_->firstMissing(chunks) * plan_.chunkFrames;
      reported_ = next_;
    } else {
      clearMatteFolder(folder_);
    }
  }

  // The first index not stored yet.
  std::int64_t next() const { return next_; }

  // Stores the matte of a frame at `index` (at least next()), after filling the indexes before
  // it. The run's first matte fixes the plane size and writes the layout file; later mattes of
  // another size (a stream whose frames change size midway) are scaled to it.
  void add(std::int64_t index, Mask mask) {
    if (!store_) {
      store_.emplace(folder_, mask.width, mask.height, plan_.chunkFrames, storage_.compression,
                     storage_.uuids);
      writeMatteLayout(folder_, plan_.planes, {mask.width, mask.height}, storage_.uuids);
    }
    if (mask.width != store_->width() || mask.height != store_->height()) {
      mask.bytes = storage_.scaler.scale(mask.bytes, mask.width, mask.height, store_->width(),
                                         store_->height());
    }
    fill(std::min(plan_.frames, index), matted_ ? lastPlane_ : mask.bytes);
    if (index < plan_.frames) {
      store_->add(index, mask.bytes);
      next_ = index + 1;
    }
    report();
    lastPlane_ = std::move(mask.bytes);
    matted_ = true;
  }

  // Fills the indexes after the last matte with its plane (zeros when this run matted none) and
  // writes the last chunk; returns the plane size.
  PlaneSize finish() {
    if (!store_) throw VisionHelperError("The range decoded no frames.");
    if (!matted_)
      lastPlane_.assign(static_cast<std::size_t>(store_->width() * store_->height()), 0);
    fill(plan_.frames, lastPlane_);
    store_->flush();
    return {store_->width(), store_->height()};
  }

 private:
  // Stores copies of plane up to index until - 1. A range may reach far before the first frame
  // or past the last one, so this listens to cancel as the frame loop does.
  void fill(std::int64_t until, std::span<const std::uint8_t> plane) {
    while (next_ < until) {
      if (cancelled_()) throw VisionHelperError("Cancelled.");
      store_->add(next_, plane);
      ++next_;
      report();
    }
  }

  // Every index is reported as it is stored, filled ones too, so progress reaches F of F.
  void report() {
    if (next_ == reported_) return;
    reported_ = next_;
    progress_(next_, plan_.frames);
  }

  const fs::path folder_;
  const MattePlan& plan_;
  const MatteStorage& storage_;
  const CancelCheck& cancelled_;
  const ProgressFn& progress_;
  std::optional<MatteChunks> store_;
  std::int64_t next_ = 0;
  std::int64_t reported_ = 0;
  std::vector<std::uint8_t> lastPlane_;
  bool matted_ = false;
};

// Mattes the frames of the reader whose index is still to be stored, the first of each index
// only, until the range or the indexes are exhausted; returns how many frames it matted.
std::int64_t matteFrames(FrameReader& reader, Matting& matting, PlaneWriter& writer,
                         const MattePlan& plan, const CancelCheck& cancelled) {
  std::int64_t framesWorked = 0;
  while (std::optional<TimedFrame> frame = reader.next()) {
    if (cancelled()) throw VisionHelperError("Cancelled.");
    const std::optional<std::int64_t> index = frameIndex(plan.fps, frame->time, plan.start);
    if (!index || *index < writer.next()) continue;
    writer.add(*index, checked(matting.matte(frame->frame)));
    ++framesWorked;
    if (writer.next() >= plan.frames) break;
  }
  return framesWorked;
}

// Writes the manifest, which makes the matte finished, and drops the layout file; returns the
// answer.
Json writeManifest(const fs::path& folder, Json manifest, PlaneSize size, double seconds,
                   std::int64_t framesWorked, const UuidSource& uuids) {
  manifest["width"] = size.width;
  manifest["height"] = size.height;
  writeAtomically(compactJson(manifest), folder / MANIFEST, uuids);
  std::error_code ignored;
  fs::remove(folder / LAYOUT, ignored);

  manifest["cached"] = false;
  manifest["seconds"] = std::round(seconds * 10000) / 10000;
  manifest["framesWorked"] = framesWorked;
  return manifest;
}

}  // namespace

Json runMatte(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
              MediaService& media, SegmentationService& segmentation, const MatteStorage& storage,
              const Clock& clock) {
  // An empty path would name the current folder; it names no output.
  if (!request.out || request.out->empty()) throw VisionHelperError("Missing out.");
  const fs::path folder(*request.out);
  if (std::optional<Json> cached = cachedAnswer(folder)) return *std::move(cached);

  if (!request.source) throw VisionHelperError("Missing source.");
  if (!request.kind) throw VisionHelperError("Missing kind.");
  const double start = request.start.value_or(0);
  const auto began = clock();
  auto reader = std::make_unique<FrameReader>(media, *request.source, start, request.end);
  const MattePlan plan = planMatte(request, *reader, start);
  const std::unique_ptr<Matting> matting =
      makeMatting(request, media, segmentation, plan.start, plan.end, plan.fps);

  createFolder(folder);
  const FolderLock lock(folder);
  // Another process may have finished this matte while this one got ready.
  if (std::optional<Json> cached = cachedAnswer(folder)) return *std::move(cached);

  PlaneWriter writer(folder, plan, storage, cancelled, progress);
  writer.resumeOrClear();
  std::int64_t framesWorked = 0;
  if (writer.next() < plan.frames) {
    if (writer.next() > 0) {
      reader.reset();
      reader = std::make_unique<FrameReader>(
          media, *request.source, start + static_cast<double>(writer.next()) / plan.fps, plan.end);
    }
    framesWorked = matteFrames(*reader, *matting, writer, plan, cancelled);
  }
  const PlaneSize size = writer.finish();
  const double seconds = std::chrono::duration<double>(clock() - began).count();
  return writeManifest(folder, plan.manifest, size, seconds, framesWorked, storage.uuids);
}

JobFunction matteJob(std::function<std::unique_ptr<MediaService>()> makeMedia,
                     std::function<std::unique_ptr<SegmentationService>()> makeSegmentation,
                     MatteStorage storage) {
  return
      [makeMedia = std::move(makeMedia), makeSegmentation = std::move(makeSegmentation), storage](
          const Request& request, const CancelCheck& cancelled, const ProgressFn& progress) {
        const std::unique_ptr<MediaService> media = makeMedia();
        const std::unique_ptr<SegmentationService> segmentation = makeSegmentation();
        return runMatte(request, cancelled, progress, *media, *segmentation, storage);
      };
}

}  // namespace quillet
