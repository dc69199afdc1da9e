// The spectral-residual saliency back end on a real photo and on drawn pictures: the regions
// found surround what stands out, and a flat picture has none.
#include "backends/models/saliency.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>

#include "backends/pixels/frame_pixels.h"

namespace quillet {
namespace {

// A rectangle of the picture as fractions with the origin at the upper-left corner.
struct Area {
  double left, top, right, bottom;
};

Area upperLeft(const NormalizedRect& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

bool containsCentreOf(const Area& outer, const Area& inner) {
  double x = (inner.left + inner.right) / 2, y = (inner.top + inner.bottom) / 2;
  return x > outer.left && x < outer.right && y > outer.top && y < outer.bottom;
}

std::vector<NormalizedRect> salientObjects(const PixelBuffer& frame) {
  platform::SaliencyDetector detector;
  auto observations = detector.attentionSaliency(frame);
  EXPECT_EQ(observations.size(), 1u);
  if (observations.empty() || !observations[0].salientObjects) return {};
  return *observations[0].salientObjects;
}

// A grey picture with an optional bright square.
Frame drawnPicture(int width, int height, int background,
                   std::optional<Area> square = std::nullopt) {
  cv::Mat bgr(height, width, CV_8UC3, cv::Scalar::all(background));
  if (square) {
    cv::rectangle(bgr,
                  cv::Rect(cv::Point(static_cast<int>(square->left * width),
                                     static_cast<int>(square->top * height)),
                           cv::Point(static_cast<int>(square->right * width),
                                     static_cast<int>(square->bottom * height))),
                  cv::Scalar::all(250), cv::FILLED);
  }
  return std::make_shared<MatBuffer>(bgr, MatLayout::bgr);
}

TEST(SaliencyDetector, FindsTheCupOnCoffee) {
  cv::Mat coffee = cv::imread(std::string(QUILLET_FIXTURES) + "/photos/coffee.png");
  ASSERT_FALSE(coffee.empty()) << "coffee.png is missing (scripts/fixtures)";
  auto objects = salientObjects(MatBuffer(coffee, MatLayout::bgr));
  ASSERT_FALSE(objects.empty());
  // The cup with its handle, marked by eye on the photo.
  const Area cup{0.28, 0.03, 0.70, 0.72};
  Area largest = upperLeft(objects.front());
  EXPECT_TRUE(containsCentreOf(largest, cup) && containsCentreOf(cup, largest))
      << largest.left << " " << largest.top << " " << largest.right << " " << largest.bottom;
  for (const NormalizedRect& object : objects) {
    EXPECT_GE(object.x, 0);
    EXPECT_GE(object.y, 0);
    EXPECT_LE(object.x + object.width, 1.0 + 1e-9);
    EXPECT_LE(object.y + object.height, 1.0 + 1e-9);
  }
}

TEST(SaliencyDetector, FindsABrightSquareOnAPlainGround) {
  const Area square{0.55, 0.2, 0.7, 0.4};
  Frame frame = drawnPicture(320, 240, 60, square);
  auto objects = salientObjects(*frame);
  ASSERT_FALSE(objects.empty());
  EXPECT_TRUE(containsCentreOf(upperLeft(objects.front()), square));
}

TEST(SaliencyDetector, AFlatPictureHasNothingSalient) {
  for (int level : {0, 128, 255}) {
    EXPECT_TRUE(salientObjects(*drawnPicture(320, 240, level)).empty()) << level;
  }
}

}  // namespace
}  // namespace quillet
