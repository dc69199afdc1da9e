#include "matting/subject_matting.h"

#include <gtest/gtest.h>

#include <string>

#include "base/vision_helper_error.h"
#include "fakes/fake_media.h"
#include "fakes/fake_segmentation.h"

namespace quillet {
namespace {

using fakes::FakeFrame;
using fakes::FakeSegmentationService;
using fakes::paddedRows;

// A label map of one row per string, digits as labels.
PixelRows<std::uint8_t> labels(std::vector<std::string> rows) {
  std::vector<std::uint8_t> values;
  for (const auto& r : rows)
    for (char c : r) values.push_back(static_cast<std::uint8_t>(c - '0'));
  return paddedRows(static_cast<std::int64_t>(rows[0].size()),
                    static_cast<std::int64_t>(rows.size()), values);
}

// Expected matte: X for 255.
std::vector<std::uint8_t> matte(const std::string& pattern) {
  std::vector<std::uint8_t> out;
  for (char c : pattern) out.push_back(c == 'X' ? 255 : 0);
  return out;
}

Frame frame() { return std::make_shared<FakeFrame>(64, 48, 0, 0); }

std::string failureOf(FakeSegmentationService& vision, double x, double y) {
  try {
    SubjectMatting matting(vision, frame(), x, y);
  } catch (const VisionHelperError& e) {
    return e.what();
  }
  return "";
}

TEST(SubjectMatting, RefusesAReferenceWithoutASubjectThere) {
  FakeSegmentationService vision;
  vision.instanceMaps = {std::nullopt};
  EXPECT_EQ(failureOf(vision, 0.5, 0.5), "No subject stands out in that frame.");

  // 12 x 1: r = 1. An object at columns 0-1; a tap at column 10 is well away from it.
  vision.instanceMaps = {labels({"110000000000"})};
  EXPECT_EQ(failureOf(vision, 10.5 / 12, 0.5), "No subject at that point.");

  vision.instanceMaps = {labels({"110000000000"})};  // column 2 is just beside it
  EXPECT_EQ(failureOf(vision, 2.5 / 12, 0.5), "");
}

TEST(SubjectMatting, FollowsTheSubjectFromTheLastFrameItWasFoundIn) {
  FakeSegmentationService vision;
  vision.instanceMaps = {
      labels({"110022"}),  // reference: tap on instance 1
      labels({"011002"}),  // moved right: followed
      std::nullopt,        // gone: zeros, mask kept
      labels({"000033"}),  // elsewhere, no overlap with the last found mask: still lost
      labels({"300055"}),  // overlaps the original place only: not the last found one
      labels({"004400"}),  // overlaps the last found mask (column 2): back
  };
  SubjectMatting matting(vision, frame(), 0.05, 0.5);
  const char* expected[] = {"0XX000", "000000", "000000", "000000", "00XX00"};
  for (const char* e : expected) {
    const Mask mask = matting.matte(frame());
    EXPECT_EQ(mask.width, 6);
    EXPECT_EQ(mask.height, 1);
    EXPECT_EQ(mask.bytes, matte(e)) << e;
  }
  for (InstanceDetail d : vision.details) EXPECT_EQ(d, InstanceDetail::fast);
}

TEST(SubjectMatting, AMapOfAnotherSizeGetsZerosOfTheReferenceSize) {
  FakeSegmentationService vision;
  vision.instanceMaps = {
      labels({"1100", "0000"}),    // reference 4 x 2
      labels({"11", "11", "11"}),  // 2 x 3: another size
      labels({"0220", "0000"}),    // followed from the reference mask
  };
  SubjectMatting matting(vision, frame(), 0.1, 0.1);
  Mask other = matting.matte(frame());
  EXPECT_EQ(other.width, 4);
  EXPECT_EQ(other.height, 2);
  EXPECT_EQ(other.bytes, matte("00000000"));
  EXPECT_EQ(matting.matte(frame()).bytes, matte("0XX00000"));
}

TEST(SubjectMatting, TwoOverlappingInstancesGoToTheBetterOverlap) {
  FakeSegmentationService vision;
  vision.instanceMaps = {
      labels({"111100"}), labels({"222133"}),  // 2: 3/4, 1: 1/4
  };
  SubjectMatting matting(vision, frame(), 0.1, 0.5);
  EXPECT_EQ(matting.matte(frame()).bytes, matte("XXX000"));
}

}  // namespace
}  // namespace quillet
