#include "backends/text/reading_order.h"

#include <algorithm>
#include <cstddef>

namespace quillet::platform {

void sortInReadingOrder(std::vector<TextLine>& lines) {
  auto centreY = [](const TextLine& l) { return l.bounds.y + l.bounds.height / 2; };
  std::stable_sort(lines.begin(), lines.end(),
                   [&](const TextLine& a, const TextLine& b) { return centreY(a) < centreY(b); });
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = start + 1;
    while (end < lines.size() &&
           centreY(lines[end]) - centreY(lines[end - 1]) <
               std::min(lines[end].bounds.height, lines[end - 1].bounds.height) / 2) {
      ++end;
    }
    std::stable_sort(lines.begin() + static_cast<std::ptrdiff_t>(start),
                     lines.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const TextLine& a, const TextLine& b) { return a.bounds.x < b.bounds.x; });
    start = end;
  }
}

}  // namespace quillet::platform
