// The body-pose back end on real photos: each person found where they stand, left and right the
// person's own, nobody on a picture without people.
#include "backends/models/body_pose.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet {
namespace {

// A rectangle of the picture as fractions with the origin at the upper-left corner.
struct Area {
  double left, top, right, bottom;
  bool holds(const NormalizedPoint& p) const {
    const double y = 1.0 - p.y;
    return p.x >= left && p.x <= right && y >= top && y <= bottom;
  }
};

cv::Mat photo(const std::string& name) {
  return cv::imread(std::string(QUILLET_FIXTURES) + "/photos/" + name, cv::IMREAD_COLOR);
}

// Joints the network is sure of.
std::vector<NormalizedPoint> seenJoints(const BodyObservation& body) {
  std::vector<NormalizedPoint> seen;
  for (const auto& [name, point] : body.joints) {
    if (point.confidence > 0.5f) seen.push_back(point.location);
  }
  return seen;
}

class BodyPoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (photo("coffee.png").empty()) GTEST_SKIP() << "no fixtures; run scripts/fixtures";
  }
  platform::BodyPoseDetector detector;
};

TEST_F(BodyPoseTest, FindsBothPlayersOnBasketball) {
  const cv::Mat picture = photo("basketball1.png");
  auto bodies = detector.detectBodies(MatBuffer(picture, MatLayout::bgr));
  ASSERT_EQ(bodies.size(), 2u);
  // The two people, marked by eye: the one holding the ball on the left, the one in the
  // patterned shirt on the right, turned away and cut off by the bottom edge (the detector
  // scores him weakly).
  const std::vector<Area> people = {{0.03, 0.15, 0.27, 1.0}, {0.65, 0.02, 1.0, 1.0}};
  std::set<std::size_t> matched;
  for (const BodyObservation& body : bodies) {
    EXPECT_EQ(body.joints.size(), 33u);
    const auto seen = seenJoints(body);
    ASSERT_GE(seen.size(), 8u);
    for (std::size_t i = 0; i < people.size(); ++i) {
      std::size_t inside = 0;
      for (const NormalizedPoint& p : seen) inside += people[i].holds(p);
      if (inside == seen.size()) matched.insert(i);
    }
  }
  EXPECT_EQ(matched.size(), 2u) << "each person should own one body with every sure joint";
}

TEST_F(BodyPoseTest, ReadsOnePlayerUprightWithHisOwnLeftAndRight) {
  const cv::Mat picture = photo("messi5.jpg");
  auto bodies = detector.detectBodies(MatBuffer(picture, MatLayout::bgr));
  ASSERT_EQ(bodies.size(), 1u);
  const auto& joints = bodies[0].joints;
  for (const char* name : {"nose", "leftShoulder", "rightShoulder", "leftHip", "rightHip"}) {
    ASSERT_TRUE(joints.count(name)) << name;
    EXPECT_GT(joints.at(name).confidence, 0.5f) << name;
  }
  // Origin at the lower left: the head is above the hips.
  EXPECT_GT(joints.at("nose").location.y, joints.at("leftHip").location.y);
  EXPECT_GT(joints.at("nose").location.y, joints.at("rightHip").location.y);
  // He faces the camera, so his own left shoulder shows on the right of the picture.
  EXPECT_GT(joints.at("leftShoulder").location.x, joints.at("rightShoulder").location.x);
  // His right arm is stretched out to the left edge, the ball lies at his feet on the right.
  EXPECT_LT(joints.at("rightWrist").location.x, 0.3);
  const Area player{0.08, 0.15, 0.85, 1.0};
  for (const NormalizedPoint& p : seenJoints(bodies[0])) EXPECT_TRUE(player.holds(p));
}

TEST_F(BodyPoseTest, FindsNobodyWhereThereIsNone) {
  // The cat draws a weak detection whose landmarks do not add up to a body.
  for (const char* name : {"coffee.png", "chelsea.png"}) {
    EXPECT_TRUE(detector.detectBodies(MatBuffer(photo(name), MatLayout::bgr)).empty()) << name;
  }
}

TEST_F(BodyPoseTest, RefusesAnEmptyFrameAndFindsNobodyOnATinyOne) {
  try {
    detector.detectBodies(MatBuffer(cv::Mat(), MatLayout::bgr));
    ADD_FAILURE() << "an empty frame was read";
  } catch (const VisionHelperError& e) {
    EXPECT_STREQ(e.what(), "Unsupported pixel buffer.");
  }
  EXPECT_TRUE(
      detector.detectBodies(MatBuffer(cv::Mat(1, 3, CV_8UC3, cv::Scalar::all(128)), MatLayout::bgr))
          .empty());
}

}  // namespace
}  // namespace quillet
