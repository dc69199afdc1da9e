// The image services of still pictures: decoding a picture file upright, text recognition and
// PNG encoding. An interface so the still job can be tested with fakes; the real one is libvips
// (backends/vips/picture_codec.h: loadPictureUpright, encodeRgbaPng), a text detector network and
// Tesseract (makePictureService, defined together with the recogniser).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "platform/pixel_buffer.h"
#include "platform/segmentation.h"

namespace quillet {

struct TextCandidate {
  std::string string;
  float confidence = 0;
};

struct TextObservation {
  NormalizedRect boundingBox;         // origin upper-left, normalised to the picture
  std::optional<TextCandidate> best;  // absent when the recogniser has no reading
};

class PictureService {
 public:
  virtual ~PictureService() = default;
  // The picture with its orientation tag applied, or nullptr when it cannot be decoded. A picture
  // too large to decode safely fails with its own VisionHelperError ("The picture is too
  // large.") before any pixel is decoded.
  virtual Frame loadUpright(const std::string& path) = 0;
  // Accurate text recognition with language correction. Throws on a failure of the service.
  virtual std::vector<TextObservation> recognizeText(const PixelBuffer& picture) = 0;
  // An 8-bit RGBA PNG in sRGB of the given rows; nullopt when encoding gives no data.
  virtual std::optional<std::vector<std::uint8_t>> encodePng(
      const PixelRows<std::uint8_t>& rgba) = 0;
};

std::unique_ptr<PictureService> makePictureService();

}  // namespace quillet
