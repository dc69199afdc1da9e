// Object cut-outs of a still picture: maskExtent measures one object's soft mask, cutOutObjects
// finds the picture's foreground objects, keeps those of a useful size, largest first, and writes
// at most eight of them as transparent PNGs cropped to their boxes. Relies on the segmentation
// service for the objects and the picture service for PNG encoding; files go through
// writeAtomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "platform/pictures.h"
#include "platform/segmentation.h"
#include "platform/uuid.h"

namespace quillet {

inline constexpr int MAX_CUTOUTS = 8;
inline constexpr double MIN_CUTOUT_SHARE = 0.005;  // of the picture's pixels

// Bounding box, in pixels from the upper-left corner, and pixel count of one object's mask.
struct Extent {
  std::int64_t left = 0, top = 0, width = 0, height = 0, area = 0;
};

// The extent of the pixels whose value is greater than 0.5 (NaN never is), or nullopt when there
// is none or the rows cannot be read (no data, or less data than the rows claim).
std::optional<Extent> maskExtent(const PixelRows<float>& mask);

// Writes "cutout-0.png", "cutout-1.png", ... into `folder` (which must exist) and returns their
// records {"file", "box": [left, top, width, height], "share": area / picture pixels, four-decimal
// rounded}, in file order. Fails with the services' errors, "A cut-out could not be written."
// when a PNG cannot be made, or the message of writeAtomically; files written before a failure
// stay, and no file is ever removed.
Json cutOutObjects(SegmentationService& segmentation, PictureService& pictures,
                   const PixelBuffer& picture, const std::filesystem::path& folder,
                   const UuidSource& uuids);

}  // namespace quillet
