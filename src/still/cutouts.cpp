/*
 * Writes the largest foreground objects of a picture as separate PNG files and returns one JSON
 * record for each. Every instance's soft mask is first reduced to a bounding box and a pixel
 * count; small ones are dropped and the rest ranked by area. Only the winners are then rendered,
 * cropped to their box, encoded and written. Masks and rendered images must share the picture's
 * size, because a box measured on one is cut from the other.
 */
#include "still/cutouts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/box.h"
#include "base/vision_helper_error.h"
#include "storage/atomic_write.h"

namespace quillet {
namespace {

struct Candidate {
  int instance = 0;
  Extent extent;
};

// The box of a candidate cut out of an RGBA image at the picture's size, rows tightly packed.
// nullopt when the image does not cover the box.
std::optional<PixelRows<std::uint8_t>> crop(const PixelRows<std::uint8_t>& rgba,
                                            const Extent& box) {
  // Checked in full up front, because the copy below reads raw memory without further tests.
  if (box.left < 0 || box.top < 0 || box.left + box.width > rgba.width ||
      box.top + box.height > rgba.height || rgba.bytesPerRow < rgba.width * 4 ||
      static_cast<std::int64_t>(rgba.data.size()) < rgba.height * rgba.bytesPerRow) {
    return std::nullopt;
  }
  PixelRows<std::uint8_t> out;
  out.width = box.width;
  out.height = box.height;
  out.bytesPerRow = box.width * 4;
  out.data.resize(static_cast<std::size_t>(out.height * out.bytesPerRow));
  for (std::int64_t y = 0; y < box.height; ++y) {
    // Four bytes per pixel: a box starting at column 10 is read from byte 40 of its row.
    std::memcpy(out.data.data() + y * out.bytesPerRow, rgba.row(box.top + y) + box.left * 4,
                static_cast<std::size_t>(out.bytesPerRow));
  }
  return out;
}

}  // namespace

std::optional<Extent> maskExtent(const PixelRows<float>& mask) {
  if (mask.data.empty() || mask.height <= 0 || mask.width <= 0) return std::nullopt;
  const auto rowBytes = mask.width * static_cast<std::int64_t>(sizeof(float));
  // The last row may come without its padding: a mask 3 wide and 2 high with 16 bytes per row
  // needs 16 + 12 = 28 bytes, not 32.
  if (mask.bytesPerRow < rowBytes || static_cast<std::int64_t>(mask.data.size()) <
                                         (mask.height - 1) * mask.bytesPerRow + rowBytes) {
    return std::nullopt;
  }
  std::int64_t minX = mask.width, maxX = -1, minY = mask.height, maxY = -1, count = 0;
  for (std::int64_t y = 0; y < mask.height; ++y) {
    const std::uint8_t* row = mask.data.data() + y * mask.bytesPerRow;
    for (std::int64_t x = 0; x < mask.width; ++x) {
      float value;
      // Copied out byte by byte because a row need not be aligned for float.
      std::memcpy(&value, row + x * static_cast<std::int64_t>(sizeof(float)), sizeof value);
      if (!(value > 0.5f)) continue;  // NaN compares false
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  // Both ends are inclusive, hence the + 1: columns 4 to 9 give a width of 6. The area is the
  // number of pixels above 0.5, not width times height.
  return Extent{minX, minY, maxX - minX + 1, maxY - minY + 1, count};
}

Json cutOutObjects(SegmentationService& segmentation, PictureService& pictures,
                   const PixelBuffer& picture, const std::filesystem::path& folder,
                   const UuidSource& uuids) {
  Json records = Json::array();
  std::unique_ptr<InstanceObservation> observation =
      segmentation.foregroundInstances(picture, InstanceDetail::full);
  if (!observation) return records;
  const double pixels =
      static_cast<double>(picture.width()) * static_cast<double>(picture.height());

  std::vector<int> instances = observation->allInstances();
  std::sort(instances.begin(), instances.end());
  // Every mask is measured before any file is written.
  std::vector<Candidate> candidates;
  // Each full-size mask is released after measuring; only its box and area are kept.
  for (int instance : instances) {
    std::optional<Extent> extent = maskExtent(observation->scaledMask(instance));
    if (!extent) continue;
    if (static_cast<double>(extent->area) / pixels >= MIN_CUTOUT_SHARE) {
      candidates.push_back({instance, *extent});
    }
  }
  // Stable, so instances of equal area keep their ascending number order and the file names come
  // out the same each time.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.extent.area > b.extent.area; });

  const std::size_t count = std::min<std::size_t>(candidates.size(), MAX_CUTOUTS);
  for (std::size_t position = 0; position < count; ++position) {
    const Candidate& c = candidates[position];
    std::optional<PixelRows<std::uint8_t>> rows =
        crop(observation->maskedImage(c.instance), c.extent);
    std::optional<std::vector<std::uint8_t>> png;
    if (rows) png = pictures.encodePng(*rows);
    // One failed crop or encoding ends the whole call, so a returned list has no gaps in its
    // numbering.
    if (!png || png->empty()) throw VisionHelperError("A cut-out could not be written.");
    const std::string name = "cutout-" + std::to_string(position) + ".png";
    writeAtomically(*png, folder / name, uuids);
    records.push_back({{"file", name},
                       {"box", {c.extent.left, c.extent.top, c.extent.width, c.extent.height}},
                       {"share", round4(static_cast<double>(c.extent.area) / pixels)}});
  }
  return records;
}

}  // namespace quillet
