// The hand-pose back end on a real decoded video frame: the hand found where it is with its
// joints named, found again at the mirrored place in a mirrored frame, the hand count capped, no
// hand where there is none; the person's own left and right told apart on hands of known side
// and swapped on their mirror images; and the handedness rule.
#include "backends/models/hand_pose.h"
// hand where there is none; and the handedness rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"
#include "platform/video.h"

namespace quillet {

// Failures name the side rather than print its bytes.
void PrintTo(Chirality side, std::ostream* out) {
  *out << (side == Chirality::left ? "left" : side == Chirality::right ? "right" : "unknown");
}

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
    return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom;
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
        << name << " at " << point.location.x << ", " << point.location.y;
  }
  EXPECT_NE(hand.chirality, Chirality::unknown);
  // The arm comes up from the bottom of the frame: the wrist is below the finger tips.
  EXPECT_GT(hand.joints.at("wrist").location.y, hand.joints.at("middleTip").location.y);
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

TEST_F(HandPoseTest, TellsARightHandFromALeftOneAndAMirrorSwapsThem) {
  // Single hands whose side was confirmed by eye, each with its mirror image (the same picture
  // flopped), which shows the other hand. The rule used: a right hand held with its fingers up
  // and its palm to the camera has its thumb on the picture's right, so with the fingers pointing
  // right its thumb is at the bottom; a left hand, or a right hand showing its back, the other
  // way round.
  const struct {
    const char* picture;
    const char* mirror;
    Chirality side;
  } cases[] = {
      // Photos from a children's left-or-right game, which names each by its side; fingers to
      // the right in all four, and the anatomy agrees with every name.
      // Palm to the camera (creases, no nails), thumb at the top: left.
      {"hand-left-palm.png", "hand-left-palm-flop.png", Chirality::left},
      // Palm to the camera, thumb at the bottom: right.
      {"hand-right-palm.png", "hand-right-palm-flop.png", Chirality::right},
      // Back to the camera (nails, wrinkled knuckles), thumb at the bottom: left.
      {"hand-left-back.png", "hand-left-back-flop.png", Chirality::left},
      // Back to the camera, thumb at the top: right.
      {"hand-right-back.png", "hand-right-back-flop.png", Chirality::right},
      // A webcam picture of a man facing the camera with a clock held up before his face: the
      // clock's figures read the right way round, so the picture is not mirrored. The hand
      // grips the clock's right side, fingers over it and thumb under it, and its forearm comes
      // in from the lower right corner: his left side (he faces the camera, his collar in
      // front), where a right arm would have had to cross his chest from the other side. Left.
      {"hand-clock.jpg", "hand-clock-flop.png", Chirality::left},
  };
  const auto other = [](Chirality side) {
    return side == Chirality::left ? Chirality::right : Chirality::left;
  };
  for (const auto& c : cases) {
    for (const auto& [name, side] : {std::pair{c.picture, c.side}, {c.mirror, other(c.side)}}) {
      const cv::Mat picture = cv::imread(kFixtures + "/photos/" + name);
      ASSERT_FALSE(picture.empty()) << name << "; run scripts/fixtures";
      const auto hands = detector.detectHands(MatBuffer(picture, MatLayout::bgr), 4);
      ASSERT_EQ(hands.size(), 1u) << name;
      EXPECT_EQ(hands[0].chirality, side) << name;
    }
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

TEST(OwnChirality, TakesTheScoreAsTheRightHandsChanceAndLeavesCloseCallsUnknown) {
  const struct {
    float score;
    Chirality expected;
  } cases[] = {{0.95f, Chirality::right},   {0.71f, Chirality::right},
               {0.05f, Chirality::left},    {0.29f, Chirality::left},
               {0.5f, Chirality::unknown},  {0.69f, Chirality::unknown},
               {0.31f, Chirality::unknown}, {std::nanf(""), Chirality::unknown}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ownChirality(c.score), c.expected) << c.score;
  }
}

}  // namespace
}  // namespace quillet
