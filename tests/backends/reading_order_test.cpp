// The reading order of detected text lines, on lines placed by hand: rows top to bottom, a row
// left to right, and what counts as one row.
#include "backends/text/reading_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::platform {
namespace {

struct Placed {
  std::string name;
  double x, y, width, height;
};

std::vector<std::string> order(const std::vector<Placed>& placed) {
  std::vector<TextLine> lines;
  for (const Placed& p : placed) {
    TextLine line;
    line.bounds = cv::Rect2d(p.x, p.y, p.width, p.height);
    // The name travels in the length, which the order never looks at.
    line.length = static_cast<double>(lines.size());
    lines.push_back(line);
  }
  sortInReadingOrder(lines);
  std::vector<std::string> names;
  for (const TextLine& line : lines) names.push_back(placed[static_cast<int>(line.length)].name);
  return names;
}

TEST(ReadingOrder, RowsTopToBottomEachLeftToRight) {
  struct Case {
    const char* what;
    std::vector<Placed> lines;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two rows of two, given out of order",
       {{"d", 500, 300, 200, 40},
        {"a", 10, 100, 200, 40},
        {"c", 10, 300, 200, 40},
        {"b", 500, 100, 200, 40}},
       {"a", "b", "c", "d"}},
      // Centres 15 apart, under half of the height 40: one row, so left comes first.
      {"a slightly lower line on the left",
       {{"right", 500, 100, 200, 40}, {"left", 10, 115, 200, 40}},
       {"left", "right"}},
      // Centres 25 apart, over half of 40: the lower line starts the next row.
      {"a line half a height lower",
       {{"right", 500, 100, 200, 40}, {"left", 10, 125, 200, 40}},
       {"right", "left"}},
      // The smaller height decides: centres 8 apart, over half of the small line's 10.
      {"a small line beside a tall one",
       {{"tall", 500, 100, 200, 60}, {"small", 10, 133, 50, 10}},
       {"tall", "small"}},
      // Three lines each a little lower than the one before form one row through the chain.
      {"a gently falling row",
       {{"c", 600, 130, 100, 40}, {"a", 10, 100, 100, 40}, {"b", 300, 115, 100, 40}},
       {"a", "b", "c"}},
      {"no lines", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(order(c.lines), c.expected);
  }
}

}  // namespace
}  // namespace quillet::platform
