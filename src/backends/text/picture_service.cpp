// The real picture service: picture files on libvips, text through the detector and Tesseract.
#include "backends/text/text_recognizer.h"
#include "backends/vips/picture_codec.h"
#include "platform/pictures.h"

namespace quillet {
namespace {

class RealPictureService : public PictureService {
 public:
  Frame loadUpright(const std::string& path) override { return loadPictureUpright(path); }

  std::vector<TextObservation> recognizeText(const PixelBuffer& picture) override {
    return recognizer_.recognize(picture);
  }

  std::optional<std::vector<std::uint8_t>> encodePng(const PixelRows<std::uint8_t>& rgba) override {
    return encodeRgbaPng(rgba);
  }

 private:
  platform::TextRecognizer recognizer_;
};

}  // namespace

// Cheap: the detector network and Tesseract load on the first recognition and stay loaded.
std::unique_ptr<PictureService> makePictureService() {
  return std::make_unique<RealPictureService>();
}

}  // namespace quillet
