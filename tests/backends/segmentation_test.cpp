// The real segmentation service on real photos with the real networks: person mattes are high on
// people and low elsewhere, separated objects become separate instances, and a picture without a
// foreground gives none. Boxes were marked once by looking at each picture; they are fractions of
// the picture (left, top, right, bottom) so they apply to a map of any size.
#include "platform/segmentation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "backends/pixels/frame_pixels.h"

namespace quillet {
namespace {

bool haveModel(const std::string& name) {
  return std::filesystem::exists(std::filesystem::path(QUILLET_SOURCE_DIR) / "build-models" / name);
}

#define REQUIRE_MODEL(name) \
  if (!haveModel(name)) GTEST_SKIP() << name << " is not converted yet (scripts/models)"

// A photo of the fixtures as a BGR frame, resized when a size is given; nullptr when missing.
Frame picture(const std::string& name, cv::Size size = {}) {
  cv::Mat bgr = cv::imread(std::string(QUILLET_FIXTURES) + "/photos/" + name, cv::IMREAD_COLOR);
  if (bgr.empty()) {
    ADD_FAILURE() << "fixture " << name << " is missing (scripts/fixtures)";
    return nullptr;
  }
  if (!size.empty()) cv::resize(bgr, bgr, size, 0, 0, cv::INTER_AREA);
  return std::make_shared<MatBuffer>(bgr, MatLayout::bgr);
}

struct Box {
  double left, top, right, bottom;
};

template <typename T>
double meanIn(const PixelRows<T>& map, const Box& box, int channel = 0, int channels = 1) {
  const auto x0 = static_cast<std::int64_t>(box.left * map.width);
  const auto x1 = static_cast<std::int64_t>(box.right * map.width);
  const auto y0 = static_cast<std::int64_t>(box.top * map.height);
  const auto y1 = static_cast<std::int64_t>(box.bottom * map.height);
  double sum = 0;
  for (auto y = y0; y < y1; ++y) {
    for (auto x = x0; x < x1; ++x) sum += map.row(y)[x * channels + channel];
  }
  return sum / static_cast<double>((x1 - x0) * (y1 - y0));
}

struct PersonCase {
  std::string file;
  std::int64_t matteWidth, matteHeight;
  std::vector<Box> person;
  std::vector<Box> background;
};

TEST(PersonSegmentation, MatteIsHighOnPeopleAndLowElsewhere) {
  REQUIRE_MODEL("selfie_segmentation.onnx");
  REQUIRE_MODEL("selfie_segmentation_landscape.onnx");
  const std::vector<PersonCase> cases = {
      // Square: the general network. Face and orange suit; the wall beside the head and right of
      // the model shuttle.
      {"astronaut.png",
       512,
       512,
       {{0.35, 0.12, 0.55, 0.33}, {0.12, 0.60, 0.48, 0.92}},
       {{0.61, 0.04, 0.70, 0.35}, {0.92, 0.04, 0.99, 0.40}}},
      // Square, grey: coat and head; sky and the lawn on the right.
      {"camera.png",
       512,
       512,
       {{0.33, 0.15, 0.48, 0.30}, {0.02, 0.45, 0.25, 0.85}},
       {{0.55, 0.02, 0.98, 0.20}, {0.70, 0.55, 0.98, 0.95}}},
      // Wider than 4:3: the landscape network. Shirt; the grass at the bottom left.
      {"messi5.jpg", 548, 342, {{0.34, 0.35, 0.50, 0.62}}, {{0.02, 0.82, 0.30, 0.97}}},
  };
  auto service = makeSegmentationService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Frame frame = picture(c.file);
    ASSERT_TRUE(frame);
    auto segmenter = service->personSegmenter();
    const auto matte = segmenter->segment(*frame);
    ASSERT_TRUE(matte);
    EXPECT_EQ(matte->width, c.matteWidth);
    EXPECT_EQ(matte->height, c.matteHeight);
    ASSERT_GE(matte->bytesPerRow, matte->width);
    for (const auto& box : c.person) EXPECT_GT(meanIn(*matte, box), 200);
    for (const auto& box : c.background) EXPECT_LT(meanIn(*matte, box), 30);
  }
}

TEST(PersonSegmentation, MatteOfALargeFrameKeepsItsAspectWithinTheLongSideLimit) {
  REQUIRE_MODEL("selfie_segmentation_landscape.onnx");
  Frame frame = picture("messi5.jpg", cv::Size(1920, 1080));
  ASSERT_TRUE(frame);
  const auto matte = makeSegmentationService()->personSegmenter()->segment(*frame);
  ASSERT_TRUE(matte);
  EXPECT_EQ(matte->width, 1024);
  EXPECT_EQ(matte->height, 576);
}

// Smoothing over the sequence must not leave the previous frame's person behind: after several
// frames of one photo, the first frame of another shows its own person and background.
TEST(PersonSegmentation, SequenceFollowsACutToAnotherPicture) {
  REQUIRE_MODEL("selfie_segmentation.onnx");
  Frame camera = picture("camera.png");
  Frame astronaut = picture("astronaut.png");
  ASSERT_TRUE(camera && astronaut);
  auto segmenter = makeSegmentationService()->personSegmenter();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(segmenter->segment(*camera));
  const auto matte = segmenter->segment(*astronaut);
  ASSERT_TRUE(matte);
  EXPECT_GT(meanIn(*matte, {0.35, 0.12, 0.55, 0.33}), 200);  // the astronaut's face
  EXPECT_LT(meanIn(*matte, {0.61, 0.04, 0.70, 0.35}), 30);   // wall where the camera's man stood
  EXPECT_LT(meanIn(*matte, {0.55, 0.02, 0.98, 0.20}), 60);   // the camera's sky, now wall
}

// The two players of basketball1.png: the man on the right fills more of the picture.
const Box kLeftPlayer = {0.08, 0.35, 0.17, 0.55};
const Box kRightPlayer = {0.82, 0.45, 0.95, 0.70};
const Box kWall = {0.40, 0.10, 0.65, 0.60};

TEST(ForegroundInstances, TwoSeparatedPeopleAreTwoInstancesLargestFirst) {
  REQUIRE_MODEL("isnet-1024.onnx");
  Frame frame = picture("basketball1.png");
  ASSERT_TRUE(frame);
  auto observation = makeSegmentationService()->foregroundInstances(*frame, InstanceDetail::full);
  ASSERT_TRUE(observation);
  EXPECT_EQ(observation->allInstances(), (std::vector<int>{1, 2}));
  const auto labels = observation->instanceMask();
  EXPECT_EQ(labels.width, 640);
  EXPECT_EQ(labels.height, 480);

  const auto first = observation->scaledMask(1);
  const auto second = observation->scaledMask(2);
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 480);
  EXPECT_GT(meanIn(first, kRightPlayer), 0.8);
  EXPECT_LT(meanIn(first, kLeftPlayer), 0.05);
  EXPECT_LT(meanIn(first, kWall), 0.05);
  EXPECT_GT(meanIn(second, kLeftPlayer), 0.8);
  EXPECT_LT(meanIn(second, kRightPlayer), 0.05);

  // Only the instance shows in its cut-out: alpha follows its mask, its colour is kept.
  const auto cutOut = observation->maskedImage(2);
  EXPECT_EQ(cutOut.width, 640);
  EXPECT_EQ(cutOut.height, 480);
  EXPECT_GE(cutOut.bytesPerRow, 4 * 640);
  EXPECT_GT(meanIn(cutOut, kLeftPlayer, 3, 4), 200);
  EXPECT_GT(meanIn(cutOut, kLeftPlayer, 0, 4), 10);
  EXPECT_LT(meanIn(cutOut, kRightPlayer, 3, 4), 15);
  EXPECT_LT(meanIn(cutOut, kWall, 3, 4), 15);
}

// The fast network is softer: on the same picture it is sure only of the sharper player.
TEST(ForegroundInstances, FastDetailFindsTheClearSubjectAtThePicturesAspect) {
  REQUIRE_MODEL("isnet-384.onnx");
  Frame frame = picture("basketball1.png");
  ASSERT_TRUE(frame);
  auto observation = makeSegmentationService()->foregroundInstances(*frame, InstanceDetail::fast);
  ASSERT_TRUE(observation);
  const auto labels = observation->instanceMask();
  EXPECT_EQ(labels.width, 640);
  EXPECT_EQ(labels.height, 480);
  EXPECT_GT(meanIn(observation->scaledMask(1), kLeftPlayer), 0.8);
  EXPECT_LT(meanIn(observation->scaledMask(1), kWall), 0.05);
}

TEST(ForegroundInstances, PictureWithNothingStandingOutHasNone) {
  REQUIRE_MODEL("isnet-1024.onnx");
  Frame frame = picture("page.png");
  ASSERT_TRUE(frame);
  EXPECT_EQ(makeSegmentationService()->foregroundInstances(*frame, InstanceDetail::full), nullptr);
}

}  // namespace
}  // namespace quillet
