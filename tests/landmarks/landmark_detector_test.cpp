/*
 * Checks how observations of a vision service become the JSON of a landmarks record. The helpers
 * that round numbers, boxes and joints come first, since the detector's expected values rest on
 * them. In the detector tests a fake service is scripted with a function per kind of observation;
 * the detector is handed a dummy frame, and its JSON is compared whole, so an extra key or entry
 * fails as well. The fake also counts its calls, which shows that a detector asks just for what
 * its kind needs.
 */
#include "landmarks/landmark_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "base/box.h"
#include "base/vision_helper_error.h"
#include "fakes/fake_landmarks.h"

namespace quillet {
namespace {

using fakes::FakeLandmarkVision;
using fakes::TaggedBuffer;

TEST(Round4, TakesExactHalvesAwayFromZero) {
  // k + 0.5 for k = 0 and 2 tells halves-away from halves-to-even; k = 12 is an ordinary one.
  for (int k : {0, 2, 12}) {
    double value = (k + 0.5) / 10000.0;
    // Dividing by 10000 is inexact in binary, so the product is checked first: were it not exactly
    // k + 0.5, the case would say nothing about halves.
    ASSERT_EQ(value * 10000.0, k + 0.5) << "not an exact half: " << k;
    // For k = 2 the value 0.00025 must give 0.0003; rounding halves to even would give 0.0002.
    EXPECT_EQ(round4(value), (k + 1) / 10000.0) << k;
    EXPECT_EQ(round4(-value), -(k + 1) / 10000.0) << k;
  }
}

// The value -0.00004 may come out as negative zero, which compares equal to 0.0, so the sign of a
// zero is not fixed here.
TEST(Round4, RoundsOtherValuesToNearest) {
  struct Case {
    double value, rounded;
  } cases[] = {{0.00004, 0.0},       {-0.00004, 0.0},  {0.123449, 0.1234},
               {-0.123451, -0.1235}, {1.0 - 0.6, 0.4}, {7.0, 7.0}};
  for (const auto& c : cases) EXPECT_EQ(round4(c.value), c.rounded) << c.value;
  // NaN passes through as NaN; an equality check would fail on it even when the result is right.
  EXPECT_TRUE(std::isnan(round4(NAN)));
}

// A negative size means the rectangle extends the other way from its origin, so the origin is
// moved first: 0.4 - 0.3 = 0.1 and 0.8 - 0.4 = 0.4, with sizes 0.3 and 0.4. Coordinates outside 0
// to 1 are kept, as the row with x = -0.05 shows.
TEST(Box, RoundsTheStandardFormWithoutClamping) {
  struct Case {
    NormalizedRect rect;
    std::array<double, 4> expected;
  } cases[] = {
      {{0.1, 0.4, 0.3, 0.4}, {0.1, 0.4, 0.3, 0.4}},
      {{0.123456, 0.30004, 0.49996, 0.6}, {0.1235, 0.3, 0.5, 0.6}},
      {{-0.05, 0.7, 0.3, 0.4}, {-0.05, 0.7, 0.3, 0.4}},  // past the left and bottom edges
      {{0.4, 0.8, -0.3, -0.4}, {0.1, 0.4, 0.3, 0.4}},    // standard form first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(box(c.rect), c.expected) << c.rect.x << "," << c.rect.y;
  }
}

// The threshold is the float 0.1f, about 0.1000000015 when widened, and a confidence must exceed
// it. Compared with the double 0.1 instead, "atTenth" would slip through. The confidence of
// "justAbove" is still written as 0.1, because rounding comes after the comparison.
TEST(Joints, KeepsOnlyConfidencesAboveTheSinglePrecisionTenth) {
  float above = std::nextafter(0.1f, 1.0f);
  std::map<std::string, RecognizedPoint> points = {
      {"atTenth", {{0.5, 0.5}, 0.1f}},
      {"justAbove", {{0.25, 1.0}, above}},  // bottom edge
      {"top", {{0.123456, 0.0}, 0.87654f}},
      {"low", {{0.5, 0.5}, 0.05f}},
  };
  Json expected = {{"joints", {{"justAbove", {0.25, 1.0, 0.1}}, {"top", {0.1235, 0.0, 0.8765}}}}};
  EXPECT_EQ(joints(points), expected);
  // With no joint left the key stays and holds an empty object, so readers of the JSON can rely on
  // it.
  EXPECT_EQ(joints({{"a", {{0.5, 0.5}, 0.1f}}}), Json({{"joints", Json::object()}}));
}

// The match is exact in case and spacing. Salient regions have a method of their own and are no
// kind, so "salient" is refused as well.
TEST(LandmarkDetector, RejectsKindsOutsideTheListExactly) {
  FakeLandmarkVision vision;
  for (std::string kind : {"faces", "hands", "pose"}) {
    EXPECT_EQ(LandmarkDetector(vision, kind).kind(), kind);
  }
  for (std::string kind : {"salient", "Faces", "POSE", "", "hands "}) {
    try {
      LandmarkDetector detector(vision, kind);
      // Reached just when the constructor accepted a kind it should have refused.
      ADD_FAILURE() << "accepted " << kind;
    } catch (const VisionHelperError& error) {
      EXPECT_EQ(error.description(), "Unknown landmark kind " + kind + ".");
    }
  }
}

TEST(LandmarkDetector, FacesMapRegionPointsThroughTheUnroundedBox) {
  FakeLandmarkVision vision;
  // Without landmarks the record has no "landmarks" key at all.
  FaceObservation bare{{0.1, 0.4, 0.3, 0.4}, 0.98765f, std::nullopt};
  // Region points are relative to the face box: (0, 0) lands on the corner of the box that its x
  // and y give. A region without points stays as an empty list, while one outside the output set
  // is dropped.
  FaceObservation marked{{0.200001, 0.2, 0.4, 0.5},
                         0.5f,
                         std::map<std::string, std::vector<NormalizedPoint>>{
                             {"nose", {{0.5, 0.5}, {0.0, 0.0}}},
                             {"leftEye", {}},
                             {"medianLine", {{0.5, 0.5}}},  // not an output region
                         }};
  vision.faces = [&](const PixelBuffer&) { return std::vector{bare, marked}; };
  LandmarkDetector detector(vision, "faces");

  Json expected = Json::array(
      {// 0.98765f widens to 0.98764997…, so it rounds down.
       {{"box", {0.1, 0.4, 0.3, 0.4}}, {"confidence", 0.9876}},
       {{"box", {0.2, 0.2, 0.4, 0.5}},
        {"confidence", 0.5},
        // x = 0.200001 + 0.5 × 0.4 rounds to 0.4; y = 0.2 + 0.5 × 0.5 = 0.45; top-left corner.
        {"landmarks", {{"leftEye", Json::array()}, {"nose", {{0.4, 0.45}, {0.2, 0.2}}}}}}});
  EXPECT_EQ(detector.detect(TaggedBuffer()), expected);

  // With no script the fake reports no faces; the answer is an empty array and not null.
  vision.faces = nullptr;
  EXPECT_EQ(detector.detect(TaggedBuffer()), Json::array());
  EXPECT_EQ(vision.faceCalls, 2);
  EXPECT_EQ(vision.handCalls + vision.bodyCalls + vision.saliencyCalls, 0);
}

// Five hands are scripted and four come out, in their order. The faint one keeps its place with
// empty joints, so it uses up one of the four.
TEST(LandmarkDetector, HandsAskForFourAndNameTheirChirality) {
  FakeLandmarkVision vision;
  std::map<std::string, RecognizedPoint> wrist = {{"wrist", {{0.5, 0.75}, 0.9f}}};
  std::map<std::string, RecognizedPoint> faint = {{"wrist", {{0.5, 0.75}, 0.1f}}};
  vision.hands = [&](const PixelBuffer&) {
    return std::vector<HandObservation>{{wrist, Chirality::left},
                                        {faint, Chirality::right},
                                        {wrist, Chirality::unknown},
                                        {wrist, Chirality::right},
                                        {wrist, Chirality::left}};
  };
  LandmarkDetector detector(vision, "hands");
  Json joint = {{"wrist", {0.5, 0.75, 0.9}}};
  Json expected = Json::array({{{"joints", joint}, {"chirality", "left"}},
                               {{"joints", Json::object()}, {"chirality", "right"}},
                               {{"joints", joint}, {"chirality", "unknown"}},
                               {{"joints", joint}, {"chirality", "right"}}});
  EXPECT_EQ(detector.detect(TaggedBuffer()), expected);
  EXPECT_EQ(vision.maximumHandCounts, std::vector<int>{4});
}

// The ankle's confidence of 0.05 is under the threshold, which leaves the nose.
TEST(LandmarkDetector, PoseGivesOnlyJoints) {
  FakeLandmarkVision vision;
  vision.bodies = [](const PixelBuffer&) {
    return std::vector<BodyObservation>{
        {{{"nose", {{0.5, 0.1}, 0.8f}}, {"leftAnkle", {{0.4, 0.9}, 0.05f}}}}};
  };
  LandmarkDetector detector(vision, "pose");
  EXPECT_EQ(detector.detect(TaggedBuffer()),
            Json::array({{{"joints", {{"nose", {0.5, 0.1, 0.8}}}}}}));
  EXPECT_EQ(vision.bodyCalls, 1);
}

TEST(LandmarkDetector, ServiceFailuresPassThroughUnchanged) {
  FakeLandmarkVision vision;
  // The return type is spelled out because a body that just throws would otherwise be deduced as
  // void.
  vision.bodies = [](const PixelBuffer&) -> std::vector<BodyObservation> {
    throw std::runtime_error("pose network failed");
  };
  LandmarkDetector detector(vision, "pose");
  // The matcher checks type and text, so wrapping the error in another exception would fail here.
  EXPECT_THAT([&] { detector.detect(TaggedBuffer()); },
              testing::ThrowsMessage<std::runtime_error>("pose network failed"));
}

TEST(LandmarkDetector, SalientUsesTheFirstObservationOnly) {
  FakeLandmarkVision vision;
  // A detector for hands serves here to show that salient() works whatever the kind.
  LandmarkDetector detector(vision, "hands");                  // independent of the kind
  EXPECT_EQ(detector.salient(TaggedBuffer()), Json::array());  // no observation

  // The second observation has a box, but an empty first one is not a reason to look further.
  vision.saliency = [](const PixelBuffer&) {
    return std::vector<SaliencyObservation>{{std::nullopt}, {{{{0.1, 0.7, 0.2, 0.2}}}}};
  };
  EXPECT_EQ(detector.salient(TaggedBuffer()), Json::array());  // first has no objects

  // Both boxes of the first observation are kept in order, and the box of the second is ignored.
  vision.saliency = [](const PixelBuffer&) {
    return std::vector<SaliencyObservation>{{{{{0.25, 0.3, 0.5, 0.6}, {0.0, 0.9, 0.1, 0.1}}}},
                                            {{{{0.9, 0.0, 0.1, 0.1}}}}};
  };
  EXPECT_EQ(detector.salient(TaggedBuffer()),
            Json::array({{0.25, 0.3, 0.5, 0.6}, {0.0, 0.9, 0.1, 0.1}}));
  EXPECT_EQ(vision.handCalls, 0);
}

}  // namespace
}  // namespace quillet
