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
#include "platform/plane_scaling.h"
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

}  // namespace

Json runMatte(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
              MediaService& media, SegmentationService& segmentation, const Clock& clock) {
  // An empty path would name the current folder; it names no output.
  if (!request.out || request.out->empty()) throw VisionHelperError("Missing out.");
  const fs::path folder(*request.out);

  if (std::optional<Json> manifest = readMatteManifest(folder)) {
    (*manifest)["cached"] = true;
    return *std::move(manifest);
  }

  if (!request.source) throw VisionHelperError("Missing source.");
  if (!request.kind) throw VisionHelperError("Missing kind.");
  const double start = request.start.value_or(0);
  const auto began = clock();

  auto firstReader = std::make_unique<FrameReader>(media, *request.source, start, request.end);
  const double fps = firstReader->fps();
  const double end = firstReader->end();
  const std::int64_t frames = frameCount(fps, start, end);
  const std::int64_t chunkFrames = chunkFramesFor(fps);
  if (frames > MAX_RANGE_FRAMES) throw VisionHelperError("The range is too long.");

  // Everything that fixes the planes, known before a frame is matted: the manifest without the
  // plane size, and in the layout file the source too.
  Json manifest = {
      {"version", MATTE_VERSION},
      {"kind", *request.kind},
      {"start", start},
      {"end", end},
      {"fps", fps},
      {"frames", frames},
      {"chunkFrames", chunkFrames},
      {"sourceWidth", firstReader->width()},
      {"sourceHeight", firstReader->height()},
  };
  if (request.point) manifest["point"] = *request.point;
  if (request.at) manifest["at"] = *request.at;
  Json planes = manifest;
  planes["source"] = absoluteSource(*request.source);

  const std::unique_ptr<Matting> matting =
      makeMatting(request, media, segmentation, start, end, fps);

  createFolder(folder);
  const FolderLock lock(folder);
  // Another process may have finished this matte while this one got ready.
  if (std::optional<Json> finished = readMatteManifest(folder)) {
    (*finished)["cached"] = true;
    return *std::move(finished);
  }
  std::optional<MatteChunks> store;
  std::int64_t resume = 0;
  if (const std::optional<PlaneSize> size = readMatteLayout(folder, planes)) {
    store.emplace(folder, size->width, size->height, chunkFrames);
    resume = store->firstMissing((frames + chunkFrames - 1) / chunkFrames) * chunkFrames;
  } else {
    clearMatteFolder(folder);
  }

  std::int64_t next = resume;
  std::int64_t reported = resume;
  // Every index is reported as it is stored, filled ones too, so progress reaches F of F.
  const auto report = [&] {
    if (next == reported) return;
    reported = next;
    progress(next, frames);
  };
  // Stores copies of plane up to index until - 1. A range may reach far before the first frame
  // or past the last one, so this listens to cancel as the frame loop does.
  const auto fill = [&](std::int64_t until, std::span<const std::uint8_t> plane) {
    while (next < until) {
      if (cancelled()) throw VisionHelperError("Cancelled.");
      store->add(next, plane);
      ++next;
      report();
    }
  };

  std::vector<std::uint8_t> lastPlane;
  bool matted = false;
  std::int64_t framesWorked = 0;
  if (resume < frames) {
    std::unique_ptr<FrameReader> reader = std::move(firstReader);
    if (resume > 0) {
      reader.reset();
      reader = std::make_unique<FrameReader>(media, *request.source,
                                             start + static_cast<double>(resume) / fps, end);
    }
    while (std::optional<TimedFrame> frame = reader->next()) {
      if (cancelled()) throw VisionHelperError("Cancelled.");
      const std::optional<std::int64_t> index = frameIndex(fps, frame->time, start);
      if (!index || *index < next) continue;

      Mask mask = matting->matte(frame->frame);
      if (static_cast<std::int64_t>(mask.bytes.size()) != mask.width * mask.height ||
          mask.width <= 0 || mask.height <= 0) {
        throw VisionHelperError("The mattes changed size.");
      }
      if (!store) {
        store.emplace(folder, mask.width, mask.height, chunkFrames);
        writeMatteLayout(folder, planes, {mask.width, mask.height});
      }
      // The frames of a stream may change size midway, and its mattes with them; the planes of
      // one matte keep the size it started with.
      if (mask.width != store->width() || mask.height != store->height()) {
        mask.bytes =
            scalePlane(mask.bytes, mask.width, mask.height, store->width(), store->height());
      }

      fill(std::min(frames, *index), matted ? lastPlane : mask.bytes);
      if (*index < frames) {
        store->add(*index, mask.bytes);
        next = *index + 1;
      }
      ++framesWorked;
      report();
      lastPlane = std::move(mask.bytes);
      matted = true;
      if (next >= frames) break;
    }
  }

  if (!store) throw VisionHelperError("The range decoded no frames.");
  if (!matted) lastPlane.assign(static_cast<std::size_t>(store->width() * store->height()), 0);
  fill(frames, lastPlane);
  store->flush();
  const double elapsed = std::chrono::duration<double>(clock() - began).count();

  manifest["width"] = store->width();
  manifest["height"] = store->height();
  writeAtomically(compactJson(manifest), folder / MANIFEST);
  std::error_code ignored;
  fs::remove(folder / LAYOUT, ignored);

  Json result = std::move(manifest);
  result["cached"] = false;
  result["seconds"] = std::round(elapsed * 10000) / 10000;
  result["framesWorked"] = framesWorked;
  return result;
}

JobFunction matteJob(std::function<std::unique_ptr<MediaService>()> makeMedia,
                     std::function<std::unique_ptr<SegmentationService>()> makeSegmentation) {
  return [makeMedia = std::move(makeMedia), makeSegmentation = std::move(makeSegmentation)](
             const Request& request, const CancelCheck& cancelled, const ProgressFn& progress) {
    const std::unique_ptr<MediaService> media = makeMedia();
    const std::unique_ptr<SegmentationService> segmentation = makeSegmentation();
    return runMatte(request, cancelled, progress, *media, *segmentation);
  };
}

}  // namespace quillet
