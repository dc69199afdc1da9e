/*
 * Checks how PersonMatting turns the rows a segmentation service returns into a Mask, and what it
 * does when the service finds nothing, throws or returns too few bytes. Each test gives the fake
 * service a `person` callback in place of a model, builds the matting over that fake, and passes
 * frames from frameOf to matte. The fake is declared before the matting in each test, so it
 * outlives it.
 */
#include "matting/person_matting.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/vision_helper_error.h"
#include "fakes/fake_media.h"
#include "fakes/fake_segmentation.h"

namespace quillet {
namespace {

using fakes::FakeFrame;
using fakes::FakeSegmentationService;
using fakes::paddedRows;

Frame frameOf(std::int64_t w, std::int64_t h, double t = 0) {
  return std::make_shared<FakeFrame>(w, h, t, 0);
}

TEST(PersonMatting, CopiesTheServiceMatteWithoutRowPaddingAtItsOwnSize) {
  FakeSegmentationService vision;
  vision.person = [](const PixelBuffer&) {
    // With 3 values and 5 padding bytes per row, copying six bytes in one run would put padding
    // where 128, 1, 0 belong.
    return paddedRows(3, 2, {0, 7, 255, 128, 1, 0}, /*padding=*/5);
  };
  PersonMatting matting(vision);
  const Mask mask = matting.matte(frameOf(64, 48));  // frame larger than the matte
  EXPECT_EQ(mask.width, 3);
  EXPECT_EQ(mask.height, 2);
  EXPECT_EQ(mask.bytes, (std::vector<std::uint8_t>{0, 7, 255, 128, 1, 0}));
}

TEST(PersonMatting, OneSegmenterServesEveryFrameOfThePass) {
  FakeSegmentationService vision;
  vision.person = [](const PixelBuffer&) { return paddedRows(1, 1, {9}); };
  PersonMatting matting(vision);
  for (int i = 0; i < 3; ++i) matting.matte(frameOf(4, 4, i));
  EXPECT_EQ(vision.segmentersMade, 1);
  EXPECT_EQ(vision.personCalls, 3);
}

TEST(PersonMatting, NoObservationFailsAndLeavesTheMattingUsable) {
  FakeSegmentationService vision;
  int call = 0;
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  vision.person = [&call](const PixelBuffer&) -> FakeSegmentationService::Rows {
    if (call++ == 0) return std::nullopt;
    return paddedRows(1, 1, {0});  // an all-background matte is still a matte
  };
  PersonMatting matting(vision);
  try {
    matting.matte(frameOf(4, 4));
    // FAIL returns from the test instead of throwing, so the handler below cannot hide it.
    FAIL() << "expected a failure";
  } catch (const VisionHelperError& e) {
    EXPECT_STREQ(e.what(), "Vision returned no person matte.");
  }
  EXPECT_EQ(matting.matte(frameOf(4, 4)).bytes, std::vector<std::uint8_t>{0});
}

TEST(PersonMatting, FailuresOfTheServicePassOnUnchanged) {
  FakeSegmentationService vision;
  vision.person = [](const PixelBuffer&) -> FakeSegmentationService::Rows {
    throw std::runtime_error("model exploded");
  };
  PersonMatting matting(vision);
  // EXPECT_THROW checks only the type, so the inner handler compares the text and rethrows.
  EXPECT_THROW(
      {
        try {
          matting.matte(frameOf(4, 4));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "model exploded");
          throw;
        }
      },
      std::runtime_error);
}

TEST(PersonMatting, RowsThatCannotHoldTheirSizeAreRefusedNotOverread) {
  FakeSegmentationService vision;
  vision.person = [](const PixelBuffer&) {
    auto rows = paddedRows(4, 4, std::vector<std::uint8_t>(16, 1));
    // Width and height still claim 4 x 4; only the data is shorter.
    rows.data.resize(rows.data.size() - 4);  // last row cut short
    return rows;
  };
  PersonMatting matting(vision);
  EXPECT_THROW(matting.matte(frameOf(4, 4)), VisionHelperError);
}

}  // namespace
}  // namespace quillet
