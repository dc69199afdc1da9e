#include "matte/matte_job.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/vision_helper_error.h"
#include "frames/frame_reader.h"
#include "matting/mask.h"
#include "matting/person_matting.h"
#include "matting/subject_matting.h"
#include "storage/atomic_write.h"
#include "storage/matte_chunks.h"

namespace quillet {

namespace {

namespace fs = std::filesystem;

constexpr const char* LAYOUT = "layout.json";

// Frame counts and indexes beyond this are refused: every count stays exact in a double and far
// from overflowing the 64-bit arithmetic of chunks and indexes.
constexpr double MAX_FRAMES = 9007199254740992.0;  // 2^53

// A matte plane larger than this in a layout file cannot be one this job wrote.
constexpr std::int64_t MAX_PLANE = std::int64_t{1} << 30;

[[noreturn]] void outOfRange() { throw VisionHelperError("The video's timing is out of range."); }

// The whole file as a JSON value, or nullopt when it is missing, unreadable or not JSON.
std::optional<Json> readJson(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    Json value = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;  // an earlier output that cannot be read never fails the job
  }
}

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

struct Layout {
  std::int64_t width;
  std::int64_t height;
};

// The layout file of an unfinished run, when it is an object with integer "width", "height" and
// "chunkFrames", its chunkFrames is this run's, and its size is one a matte can have.
std::optional<Layout> takeOverLayout(const fs::path& folder, std::int64_t chunkFrames) {
  const std::optional<Json> layout = readJson(folder / LAYOUT);
  if (!layout || !layout->is_object()) return std::nullopt;
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = layout->find(key);
    if (it == layout->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto width = integer("width");
  const auto height = integer("height");
  const auto frames = integer("chunkFrames");
  if (!width || !height || !frames || *frames != chunkFrames) return std::nullopt;
  // A size no matte has would make the zero planes of the tail impossible to allocate.
  if (*width <= 0 || *height <= 0 || *width > MAX_PLANE / *height) return std::nullopt;
  return Layout{*width, *height};
}

void createFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw VisionHelperError("Could not create the folder " + folder.string() + ": " +
                            error.message() + ".");
  }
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

std::optional<Json> readMatteManifest(const fs::path& folder) {
  std::optional<Json> manifest = readJson(folder / MANIFEST);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  return manifest;
}

std::optional<std::pair<std::int64_t, std::int64_t>> readMatteLayout(const fs::path& folder,
                                                                     std::int64_t chunkFrames) {
  const std::optional<Layout> layout = takeOverLayout(folder, chunkFrames);
  if (!layout) return std::nullopt;
  return std::pair{layout->width, layout->height};
}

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
  const std::int64_t sourceWidth = firstReader->width();
  const std::int64_t sourceHeight = firstReader->height();
  const std::int64_t frames = frameCount(fps, start, end);
  const std::int64_t chunkFrames = chunkFramesFor(fps);

  const std::unique_ptr<Matting> matting =
      makeMatting(request, media, segmentation, start, end, fps);

  createFolder(folder);
  std::optional<MatteChunks> store;
  std::int64_t resume = 0;
  if (const std::optional<Layout> layout = takeOverLayout(folder, chunkFrames)) {
    store.emplace(folder, layout->width, layout->height, chunkFrames);
    resume = store->firstMissing((frames + chunkFrames - 1) / chunkFrames) * chunkFrames;
  }

  std::int64_t next = resume;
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
      if (!store) {
        store.emplace(folder, mask.width, mask.height, chunkFrames);
        const Json layout = {
            {"chunkFrames", chunkFrames}, {"height", mask.height}, {"width", mask.width}};
        writeAtomically(compactJson(layout), folder / LAYOUT);
      }
      // Planes of another size would leave chunks that do not expand to what the manifest says.
      if (mask.width != store->width() || mask.height != store->height() ||
          static_cast<std::int64_t>(mask.bytes.size()) != mask.width * mask.height) {
        throw VisionHelperError("The mattes changed size.");
      }

      const std::int64_t reached = std::min(frames, *index);
      const std::vector<std::uint8_t>& fill = matted ? lastPlane : mask.bytes;
      for (std::int64_t g = next; g < reached; ++g) store->add(g, fill);
      next = std::max(next, reached);
      if (*index < frames) {
        store->add(*index, mask.bytes);
        next = *index + 1;
      }
      ++framesWorked;
      progress(next, frames);
      lastPlane = std::move(mask.bytes);
      matted = true;
      if (next >= frames) break;
    }
  }

  if (!store) throw VisionHelperError("The range decoded no frames.");
  if (!matted) lastPlane.assign(static_cast<std::size_t>(store->width() * store->height()), 0);
  for (std::int64_t g = next; g < frames; ++g) store->add(g, lastPlane);
  store->flush();
  const double elapsed = std::chrono::duration<double>(clock() - began).count();

  Json manifest = {
      {"version", MATTE_VERSION},
      {"kind", *request.kind},
      {"start", start},
      {"end", end},
      {"fps", fps},
      {"frames", frames},
      {"chunkFrames", chunkFrames},
      {"width", store->width()},
      {"height", store->height()},
      {"sourceWidth", sourceWidth},
      {"sourceHeight", sourceHeight},
  };
  if (request.point) manifest["point"] = *request.point;
  if (request.at) manifest["at"] = *request.at;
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
