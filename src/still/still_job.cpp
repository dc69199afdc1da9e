#include "still/still_job.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "base/vision_helper_error.h"
#include "still/cutouts.h"
#include "still/text_recognition.h"
#include "still/upright_image.h"
#include "storage/atomic_write.h"

namespace quillet {
namespace {

// The stored record when the file reads and parses as a JSON object; anything else is no cache.
std::optional<Json> readCache(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  Json record = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  return record;
}

}  // namespace

std::optional<Json> readStillRecord(const std::filesystem::path& file) { return readCache(file); }

Json runStill(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
              PictureService& pictures, SegmentationService& segmentation) {
  if (!request.out) throw VisionHelperError("Missing out.");
  const std::filesystem::path folder(*request.out);
  const std::filesystem::path recordFile = folder / STILL_FILE;

  if (std::optional<Json> cached = readCache(recordFile)) {
    (*cached)["cached"] = true;
    return *cached;
  }

  if (!request.source) throw VisionHelperError("Missing source.");
  Frame picture = uprightImage(pictures, *request.source);

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw VisionHelperError("The output folder could not be created: " + error.message() + ".");
  }
  progress(0, 2);

  Json texts = recognizeText(pictures, *picture);
  if (cancelled()) throw VisionHelperError("Cancelled.");
  progress(1, 2);

  Json cutouts = cutOutObjects(segmentation, pictures, *picture, folder);
  progress(2, 2);

  Json record = {{"version", STILL_VERSION},
                 {"width", picture->width()},
                 {"height", picture->height()},
                 {"texts", std::move(texts)},
                 {"cutouts", std::move(cutouts)}};
  writeAtomically(compactJson(record), recordFile);
  record["cached"] = false;
  return record;
}

}  // namespace quillet
