// The order in which people read the lines of a picture: top to bottom, and the lines of one row
// left to right.
#pragma once

#include <vector>

#include "backends/text/text_lines.h"

namespace quillet::platform {

// Sorts by the vertical centre of each line's bounds; a line whose centre lies less than half a
// line height (the smaller of the two) below the previous one's is on the same row, and each row
// is sorted by the left edge. Lines that tie keep their order.
void sortInReadingOrder(std::vector<TextLine>& lines);

}  // namespace quillet::platform
