/*
 * Builds a table from old ids to new labels out of the regions' areas, then passes every pixel
 * through it.
 */
#include "backends/models/instance_labels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quillet::platform {

int numberByArea(const cv::Mat& ids, const std::vector<int>& area, double minArea,
                 cv::Mat& labels) {
  std::vector<int> kept;
  for (std::size_t id = 1; id < area.size(); ++id) {
    if (area[id] >= minArea) kept.push_back(static_cast<int>(id));
  }
  std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
    return area[static_cast<std::size_t>(a)] > area[static_cast<std::size_t>(b)];
  });
  // Labels must fit 8 bits beside the background's 0; after the sort, this drops the smallest.
  if (kept.size() > 255) kept.resize(255);
  // Ids not kept stay 0: areas {900, 40, 70, 5} with minArea 10 give {0, 2, 1, 0}.
  std::vector<std::uint8_t> relabel(area.size(), 0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    relabel[static_cast<std::size_t>(kept[i])] = static_cast<std::uint8_t>(i + 1);
  }
  labels.create(ids.size(), CV_8U);
  for (int y = 0; y < labels.rows; ++y) {
    const int* from = ids.ptr<int>(y);
    std::uint8_t* to = labels.ptr<std::uint8_t>(y);
    // Each id must lie below area.size(), as it indexes the table directly.
    for (int x = 0; x < labels.cols; ++x) to[x] = relabel[static_cast<std::size_t>(from[x])];
  }
  return static_cast<int>(kept.size());
}

}  // namespace quillet::platform
