#include "matting/instances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fakes/fake_media.h"
#include "fakes/fake_segmentation.h"

namespace quillet {
namespace {

using fakes::FakeFrame;
using fakes::FakeSegmentationService;
using fakes::paddedRows;

Instances blank(std::int64_t w, std::int64_t h) {
  return Instances{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), 0)};
}

void put(Instances& map, std::int64_t x, std::int64_t y, std::uint8_t l) {
  map.labels[static_cast<std::size_t>(y * map.width + x)] = l;
}

// Centre of cell (x, y) as the fractions a tap would give.
double fx(const Instances& map, double x) { return (x + 0.5) / static_cast<double>(map.width); }
double fy(const Instances& map, double y) { return (y + 0.5) / static_cast<double>(map.height); }

TEST(ForegroundInstances, CopiesTheLabelMapWithoutRowPaddingAtFastDetail) {
  FakeSegmentationService vision;
  vision.instanceMaps = {paddedRows(2, 2, {0, 1, 2, 0}, 6)};
  FakeFrame frame(8, 8, 0, 0);
  const auto instances = foregroundInstances(vision, frame);
  ASSERT_TRUE(instances);
  EXPECT_EQ(instances->width, 2);
  EXPECT_EQ(instances->height, 2);
  EXPECT_EQ(instances->labels, (std::vector<std::uint8_t>{0, 1, 2, 0}));
  EXPECT_EQ(vision.details, std::vector<InstanceDetail>{InstanceDetail::fast});

  EXPECT_FALSE(foregroundInstances(vision, frame));  // no observation: absent, no failure
}

TEST(Label, ADirectHitNeedsNoVote) {
  Instances map = blank(5, 5);
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) put(map, x, y, 2);
  put(map, 2, 2, 1);  // one pixel of 1 inside a sea of 2
  EXPECT_EQ(label(fx(map, 2), fy(map, 2), map), 1);
}

TEST(Label, TheVoteReachesExactlyRadiusR) {
  // 1920 x 1080: r = floor(0.04 * 1920) = 76. One pixel of 1 at distance 76 is inside the square;
  // two pixels of 2 at distance 77 are outside it.
  Instances map = blank(1920, 1080);
  put(map, 960 + 76, 540, 1);
  put(map, 960 + 77, 540, 2);
  put(map, 960 + 77, 541, 2);
  put(map, 960, 540 - 77, 2);
  EXPECT_EQ(label(0.5, 0.5, map), 1);

  // Only pixels beyond r: nothing found.
  put(map, 960 + 76, 540, 0);
  EXPECT_EQ(label(0.5, 0.5, map), 0);
}

TEST(Label, SmallMapsVoteOverAtLeastThreeByThree) {
  struct Case {
    std::int64_t side;
    std::int64_t distance;  // of the only instance pixel from the tapped cell
    std::uint8_t expected;
  };
  // side < 50: r = 1; side 50: r = 2.
  for (const Case& c :
       {Case{10, 1, 7}, Case{49, 1, 7}, Case{49, 2, 0}, Case{50, 2, 7}, Case{50, 3, 0}}) {
    Instances map = blank(c.side, c.side);
    const std::int64_t at = c.side / 2;
    put(map, at + c.distance, at - c.distance, 7);  // a corner of the square
    EXPECT_EQ(label(fx(map, at), fy(map, at), map), c.expected)
        << "side " << c.side << " distance " << c.distance;
  }
}

TEST(Label, PointsOnTheEdgeOrOutsideStillVote) {
  Instances map = blank(100, 100);
  put(map, 99, 50, 3);                           // touches the right edge
  put(map, 0, 50, 4);                            // touches the left edge
  EXPECT_EQ(label(1.0, fy(map, 50), map), 3);    // px = 100, just outside
  EXPECT_EQ(label(-0.03, fy(map, 50), map), 4);  // px = -3, square reaches column 0 (r = 4)
  EXPECT_EQ(label(-0.05, fy(map, 50), map), 0);  // px = -5, square ends at column -1
}

TEST(Label, PointsThatAreNotFiniteOrHugeFindNothing) {
  Instances map = blank(20, 20);
  std::fill(map.labels.begin(), map.labels.end(), 1);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double v : {nan, inf, -inf, 1e300, -1e300, 4e18}) {
    EXPECT_EQ(label(v, 0.5, map), 0) << v;
    EXPECT_EQ(label(0.5, v, map), 0) << v;
  }
  EXPECT_EQ(label(0.5, 0.5, map), 1);
}

TEST(Label, EqualCountsGoToTheLowerLabel) {
  Instances map = blank(10, 10);
  put(map, 4, 4, 5);  // met first in row order
  put(map, 6, 6, 2);
  EXPECT_EQ(label(fx(map, 5), fy(map, 5), map), 2);
  put(map, 4, 5, 5);  // now 5 has more
  EXPECT_EQ(label(fx(map, 5), fy(map, 5), map), 5);
}

std::vector<std::uint8_t> bytes(const std::string& digits) {
  std::vector<std::uint8_t> out;
  for (char c : digits) out.push_back(static_cast<std::uint8_t>(c == 'X' ? 255 : c - '0'));
  return out;
}

Instances row(const std::string& digits) {
  return Instances{static_cast<std::int64_t>(digits.size()), 1, bytes(digits)};
}

TEST(Follow, PicksTheHighestIntersectionOverUnion) {
  struct Case {
    const char* name;
    std::string previous;  // X subject, 0 not
    std::string labels;
    std::string expected;  // X the followed instance
    bool found;
  };
  const Case cases[] = {
      {"exact cover scores 1", "0XX000", "211333", "0XX000", true},
      // label 1 shares three pixels but is large (3/13); label 2 shares one (1/4).
      {"union counts, not overlap", "XXXX000000000", "1112111111111", "000X000000000", true},
      {"equal scores: lower label", "XX00", "3200", "0X00", true},
      {"nothing overlaps", "XX0000", "003344", "000000", false},
      {"empty previous mask", "000000", "112233", "000000", false},
  };
  for (const Case& c : cases) {
    const Followed result = follow(bytes(c.previous), row(c.labels));
    EXPECT_EQ(result.found, c.found) << c.name;
    EXPECT_EQ(result.mask, bytes(c.expected)) << c.name;
  }
}

TEST(Follow, AnyNonzeroPreviousByteCountsAsSubject) {
  const Followed result = follow({0, 1, 0, 0}, row("0220"));
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.mask, bytes("0XX0"));
}

}  // namespace
}  // namespace quillet
