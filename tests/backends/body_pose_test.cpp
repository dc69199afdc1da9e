// The body-pose back end on real photos: each of several people found upright where they stand
// and read as when alone in the picture, left and right the person's own, nobody on a picture
// without people.
#include "backends/models/body_pose.h"
// The body-pose back end on real photos: each person found where they stand, left and right the
// person's own, nobody on a picture without people.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet {
namespace {

// A rectangle of the picture as fractions with the origin at the upper-left corner.
struct Area {
  double left, top, right, bottom;
  bool holds(const NormalizedPoint& p) const {
    return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom;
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

// Pictures of several people, each person's area marked by eye. The network reads people in
// one batch, so every person after the first tests how a batch's outputs are taken apart.
struct Person {
  Area area;
  // Whether the person is seen well enough that a slightly different crop reads the same
  // joints (one turned away and cut off at the thighs is not: his left and right flip).
  bool clear;
};
struct Scene {
  const char* photo;
  std::vector<Person> people;
};
const Scene kScenes[] = {
    // The player holding the ball on the left; on the right the one in the patterned shirt,
    // turned away and cut off by the bottom edge (the detector scores him weakly).
    {"basketball1.png", {{{0.03, 0.15, 0.27, 1.0}, true}, {{0.65, 0.02, 1.0, 1.0}, false}}},
    // Two whole people side by side, made from two photos: the player with the ball (a toe
    // just past the bottom edge), and the walker in blue seen from behind, her dog beside her.
    // The detector is sure of her and weak on him, so he is read second.
    {"two-people.png", {{{0.02, 0.14, 0.34, 1.05}, true}, {{0.62, 0.05, 0.88, 0.95}, true}}},
};

// The body whose sure joints all lie in `area`, or none.
const BodyObservation* bodyIn(const std::vector<BodyObservation>& bodies, const Area& area) {
  for (const BodyObservation& body : bodies) {
    const auto seen = seenJoints(body);
    if (seen.size() >= 8 && std::all_of(seen.begin(), seen.end(),
                                        [&](const NormalizedPoint& p) { return area.holds(p); })) {
      return &body;
    }
  }
  return nullptr;
}

// Height in the picture, from the top, of the mean of some joints.
double fromTop(const BodyObservation& body, std::initializer_list<const char*> names) {
  double sum = 0;
  for (const char* name : names) sum += body.joints.at(name).location.y;
  return sum / static_cast<double>(names.size());
}

TEST_F(BodyPoseTest, FindsEveryPersonUprightWhereTheyStand) {
  for (const Scene& scene : kScenes) {
    SCOPED_TRACE(scene.photo);
    const cv::Mat picture = photo(scene.photo);
    const auto bodies = detector.detectBodies(MatBuffer(picture, MatLayout::bgr));
    ASSERT_EQ(bodies.size(), scene.people.size());
    for (std::size_t i = 0; i < scene.people.size(); ++i) {
      SCOPED_TRACE("person " + std::to_string(i));
      const BodyObservation* body = bodyIn(bodies, scene.people[i].area);
      ASSERT_NE(body, nullptr) << "no body has every sure joint inside this person";
      EXPECT_EQ(body->joints.size(), 33u);
      // Everyone stands upright: head, shoulders, hips and ankles follow each other down the
      // picture (ankles below the edge included, as the network places them).
      const double head = fromTop(*body, {"nose"});
      const double shoulders = fromTop(*body, {"leftShoulder", "rightShoulder"});
      const double hips = fromTop(*body, {"leftHip", "rightHip"});
      const double ankles = fromTop(*body, {"leftAnkle", "rightAnkle"});
      EXPECT_LT(head, shoulders);
      EXPECT_LT(shoulders, hips);
      EXPECT_LT(hips, ankles);
    }
  }
}

// The picture with every person but `kept` painted over in flat grey.
cv::Mat alone(const cv::Mat& picture, const Scene& scene, std::size_t kept) {
  cv::Mat painted = picture.clone();
  for (std::size_t i = 0; i < scene.people.size(); ++i) {
    if (i == kept) continue;
    const Area& a = scene.people[i].area;
    const cv::Point topLeft(static_cast<int>(a.left * picture.cols),
                            static_cast<int>(a.top * picture.rows));
    const cv::Point bottomRight(static_cast<int>(a.right * picture.cols),
                                static_cast<int>(a.bottom * picture.rows));
    cv::rectangle(painted, cv::Rect(topLeft, bottomRight), cv::Scalar::all(128), cv::FILLED);
  }
  return painted;
}

TEST_F(BodyPoseTest, ReadsEachPersonAsWhenTheyStandAlone) {
  // A person's joints must not hang on who else is in the picture. The two reads crop the
  // person a little differently (the detector's box moves when the others are gone), which
  // moves sure joints by up to 0.02 of the picture's width or height on these pictures; a joint
  // taken from the wrong rows of the batch lands a tenth or more away.
  constexpr double kTolerance = 0.03;
  for (const Scene& scene : kScenes) {
    const cv::Mat picture = photo(scene.photo);
    const auto together = detector.detectBodies(MatBuffer(picture, MatLayout::bgr));
    for (std::size_t i = 0; i < scene.people.size(); ++i) {
      if (!scene.people[i].clear) continue;
      SCOPED_TRACE(std::string(scene.photo) + ", person " + std::to_string(i));
      const auto single =
          detector.detectBodies(MatBuffer(alone(picture, scene, i), MatLayout::bgr));
      ASSERT_EQ(single.size(), 1u);
      const BodyObservation* body = bodyIn(together, scene.people[i].area);
      ASSERT_NE(body, nullptr);
      int compared = 0;
      for (const auto& [name, point] : single[0].joints) {
        const RecognizedPoint& other = body->joints.at(name);
        if (point.confidence <= 0.5f || other.confidence <= 0.5f) continue;
        ++compared;
        const double dx = std::abs(point.location.x - other.location.x);
        const double dy = std::abs(point.location.y - other.location.y);
        EXPECT_LE(dx, kTolerance) << name;
        EXPECT_LE(dy, kTolerance) << name;
      }
      EXPECT_GE(compared, 8);
    }
  }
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
  // Origin at the upper left, y downwards: the head is above the hips.
  EXPECT_LT(joints.at("nose").location.y, joints.at("leftHip").location.y);
  EXPECT_LT(joints.at("nose").location.y, joints.at("rightHip").location.y);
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
