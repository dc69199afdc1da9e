// The hand-pose back end on a real decoded video frame: the hand found where it is with its
// joints named, found again at the mirrored place in a mirrored frame, the hand count capped, no
// hand where there is none; and the handedness rule.
#include "backends/models/hand_pose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"
#include "platform/video.h"

namespace quillet {
namespace {

const std::string kFixtures = QUILLET_FIXTURES;

// A frame of the ball-throw clip as the decoder hands it out (a YUV frame): a hand holding a
// ball at the lower left, just before the throw.
Frame balleFrame() {
  auto media = makeMediaService();
  auto asset = media->openVideo(kFixtures + "/video/balle-jbart.mp4");
  auto decoder = asset->startReading(4.0, 4.1);
  auto first = decoder->next();
  if (!first) throw std::runtime_error("no frame in balle-jbart.mp4");
  return first->frame;
}

// The hand with the ball, marked by eye, as fractions from the upper-left corner.
struct Area {
  double left, top, right, bottom;
  bool holds(const NormalizedPoint& p) const {
    const double y = 1.0 - p.y;
    return p.x >= left && p.x <= right && y >= top && y <= bottom;
  }
};
constexpr Area kHand{0.03, 0.52, 0.25, 0.82};

class HandPoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (cv::imread(kFixtures + "/photos/coffee.png").empty()) {
      GTEST_SKIP() << "no fixtures; run scripts/fixtures";
    }
  }
  platform::HandPoseDetector detector;
};

TEST_F(HandPoseTest, FindsTheThrowingHandOnADecodedFrame) {
  Frame frame = balleFrame();
  auto hands = detector.detectHands(*frame, 4);
  ASSERT_EQ(hands.size(), 1u);
  const HandObservation& hand = hands[0];

  std::set<std::string> names;
  for (const auto& [name, point] : hand.joints) names.insert(name);
  const std::set<std::string> expected = {
      "wrist",    "thumbCMC", "thumbMP",   "thumbIP",   "thumbTip",  "indexMCP",  "indexPIP",
      "indexDIP", "indexTip", "middleMCP", "middlePIP", "middleDIP", "middleTip", "ringMCP",
      "ringPIP",  "ringDIP",  "ringTip",   "littleMCP", "littlePIP", "littleDIP", "littleTip"};
  EXPECT_EQ(names, expected);
  for (const auto& [name, point] : hand.joints) {
    // One presence score for the whole hand; every joint of this hand is inside the frame.
    EXPECT_GT(point.confidence, 0.5f) << name;
    EXPECT_EQ(point.confidence, hand.joints.at("wrist").confidence) << name;
    EXPECT_TRUE(kHand.holds(point.location))
        << name << " at " << point.location.x << ", " << 1 - point.location.y;
  }
  EXPECT_NE(hand.chirality, Chirality::unknown);
  // The arm comes up from the bottom of the frame: the wrist is below the finger tips.
  EXPECT_LT(hand.joints.at("wrist").location.y, hand.joints.at("middleTip").location.y);
}

TEST_F(HandPoseTest, AMirroredFrameShowsTheHandAtTheMirroredPlace) {
  const cv::Mat bgr = toBgr(*balleFrame());
  cv::Mat mirrored;
  cv::flip(bgr, mirrored, 1);
  auto plain = detector.detectHands(MatBuffer(bgr, MatLayout::bgr), 4);
  auto flipped = detector.detectHands(MatBuffer(mirrored, MatLayout::bgr), 4);
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(flipped.size(), 1u);
  for (const auto& [name, point] : plain[0].joints) {
    const NormalizedPoint& other = flipped[0].joints.at(name).location;
    EXPECT_NEAR(other.x, 1.0 - point.location.x, 0.02) << name;
    EXPECT_NEAR(other.y, point.location.y, 0.02) << name;
  }
}

TEST_F(HandPoseTest, KeepsAtMostTheAskedNumberOfHands) {
  // Four copies of the hand with the ball, two by two.
  const cv::Mat bgr = toBgr(*balleFrame());
  const cv::Rect around(30, 330, 110, 120);
  ASSERT_EQ(bgr.size(), cv::Size(720, 576));
  cv::Mat row, grid;
  cv::hconcat(bgr(around), bgr(around), row);
  cv::vconcat(row, row, grid);
  MatBuffer picture(grid, MatLayout::bgr);
  for (int count : {4, 3, 1, 0, -1}) {
    EXPECT_EQ(detector.detectHands(picture, count).size(),
              static_cast<std::size_t>(std::max(count, 0)))
        << count;
  }
}

TEST_F(HandPoseTest, FindsNoHandWhereThereIsNone) {
  // The cat's fur draws a weak palm candidate that the landmark network's presence score turns
  // down.
  for (const char* name : {"coffee.png", "chelsea.png"}) {
    cv::Mat picture = cv::imread(kFixtures + "/photos/" + name);
    EXPECT_TRUE(detector.detectHands(MatBuffer(picture, MatLayout::bgr), 4).empty()) << name;
  }
}

TEST_F(HandPoseTest, RefusesAnEmptyFrameAndFindsNoHandOnATinyOne) {
  try {
    detector.detectHands(MatBuffer(cv::Mat(), MatLayout::bgr), 4);
    ADD_FAILURE() << "an empty frame was read";
  } catch (const VisionHelperError& e) {
    EXPECT_STREQ(e.what(), "Unsupported pixel buffer.");
  }
  EXPECT_TRUE(
      detector
          .detectHands(MatBuffer(cv::Mat(3, 1, CV_8UC3, cv::Scalar::all(128)), MatLayout::bgr), 4)
          .empty());
}

TEST(OwnChirality, SwapsTheMirroredLabelAndLeavesCloseCallsUnknown) {
  const struct {
    float score;
    Chirality expected;
  } cases[] = {{0.95f, Chirality::left},    {0.71f, Chirality::left},
               {0.05f, Chirality::right},   {0.29f, Chirality::right},
               {0.5f, Chirality::unknown},  {0.69f, Chirality::unknown},
               {0.31f, Chirality::unknown}, {std::nanf(""), Chirality::unknown}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ownChirality(c.score), c.expected) << c.score;
  }
}

}  // namespace
}  // namespace quillet
