/*
 * Answers a request from the folder's earlier record, or builds a new one by passing a single
 * upright picture to text recognition and then to the cut-outs. The record is written after the
 * PNGs, so a run that fails or is cancelled leaves no new record and the next request does the
 * work again.
 */
#include "still/still_job.h"

#include <filesystem>
#include <optional>
#include <string>

#include "base/vision_helper_error.h"
#include "still/cutouts.h"
#include "still/text_recognition.h"
#include "still/upright_image.h"
#include "storage/atomic_write.h"
#include "storage/result_files.h"

namespace quillet {
std::optional<Json> readStillRecord(const std::filesystem::path& file) {
  return readJsonObject(file);
}

Json runStill(const Request& request, const CancelCheck& cancelled, const ProgressFn& progress,
              PictureService& pictures, SegmentationService& segmentation,
              const UuidSource& uuids) {
  if (!request.out) throw VisionHelperError("Missing out.");
  const std::filesystem::path folder(*request.out);
  const std::filesystem::path recordFile = folder / STILL_FILE;

  // A request without a source still succeeds here when the folder already holds a record.
  if (std::optional<Json> cached = readStillRecord(recordFile)) {
    (*cached)["cached"] = true;
    return *cached;
  }

  if (!request.source) throw VisionHelperError("Missing source.");
  Frame picture = uprightImage(pictures, *request.source);

  createFolder(folder);
  progress(0, 2);

  Json texts = recognizeText(pictures, *picture);
  if (cancelled()) throw VisionHelperError("Cancelled.");
  progress(1, 2);

  Json cutouts = cutOutObjects(segmentation, pictures, *picture, folder, uuids);
  progress(2, 2);

  Json record = {{"version", STILL_VERSION},
                 {"width", picture->width()},
                 {"height", picture->height()},
                 {"texts", std::move(texts)},
                 {"cutouts", std::move(cutouts)}};
  writeAtomically(compactJson(record), recordFile, uuids);
  // Set after the write, so the flag reaches the caller but not the file.
  record["cached"] = false;
  return record;
}

}  // namespace quillet
