// The numbering every instance map of the salient-object network keeps. Internal to the back
// ends.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace quillet::platform {

// Labels of 1 to 255 from `ids` (32-bit, 0 background; ids index `area`, their pixel counts):
// the ids of at least `minArea` pixels, largest first (equal areas keep the order of their ids),
// the rest 0. Returns how many labels there are.
int numberByArea(const cv::Mat& ids, const std::vector<int>& area, double minArea, cv::Mat& labels);

}  // namespace quillet::platform
