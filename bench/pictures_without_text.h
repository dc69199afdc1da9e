// The picture service of the still job for benchmarks of its cut-outs: real picture files and PNG
// encoding, no text recognition (timed on its own elsewhere).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/vips/picture_codec.h"
#include "platform/pictures.h"

namespace bench {

class PictureFilesWithoutText : public quillet::PictureService {
 public:
  quillet::Frame loadUpright(const std::string& path) override {
    return quillet::loadPictureUpright(path);
  }
  std::vector<quillet::TextObservation> recognizeText(const quillet::PixelBuffer&) override {
    return {};
  }
  std::optional<std::vector<std::uint8_t>> encodePng(
      const quillet::PixelRows<std::uint8_t>& rgba) override {
    return quillet::encodeRgbaPng(rgba);
  }
};

}  // namespace bench
