// The guided filter of He, Sun and Tang ("Guided Image Filtering", 2013) with a colour guide: a
// map filtered so that it keeps the edges of a picture. Within each window of (2 r + 1)^2 pixels
// the output is a linear function of the guide's three colours fitted to the map by least squares
// (eps adds to the colours' covariance and so damps weak edges); each pixel averages the fits of
// the windows that cover it. Built on OpenCV's box filter rather than taken from OpenCV contrib,
// whose guided filter brings some sixty libraries into the process (its image codecs with GDAL,
// GDCM and their own dependencies), loaded at every start.
#pragma once

#include <opencv2/core.hpp>

namespace quillet {

// `guide`: 8-bit BGR; `map`: 32-bit float, one channel, the guide's size; radius >= 1; eps in
// the guide's units squared (0 to 255). Returns the filtered map (32-bit float). Windows reaching
// past the picture's edges see it mirrored (OpenCV's BORDER_REFLECT).
cv::Mat guidedFilter(const cv::Mat& guide, const cv::Mat& map, int radius, double eps);

}  // namespace quillet
