// The lines of text in a picture as the text detector network finds them: PP-OCRv4's detector
// (ppocr_det_960.onnx) on the picture scaled so its long side is 960 and padded to the square.
// Its probability map is thresholded at 0.3; each contour of the thresholded map becomes a
// rotated rectangle, kept when the mean probability inside the contour is at least 0.6, then
// grown by area * 1.5 / perimeter on every side (text detectors of this family predict a
// shrunken core of each line). Specks and a map of more than a thousand contours (a texture) are
// dropped. A picture shrunk to less than 0.75 of its size has a second look, with each pixel the
// brightest of its neighbourhood, for thin light type the shrinking would average away.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace quillet::platform {

// A detected line in picture pixels: the centre, the direction along the text (pointing right),
// the length along it and the height across it.
struct TextLine {
  cv::Point2d centre;
  cv::Point2d along;
  double length = 0;
  double height = 0;
  cv::Rect2d bounds;  // axis-aligned, clipped to the picture
};

// The lines of an 8-bit BGR picture, in no particular order. Throws VisionHelperError when the
// model cannot be loaded or gives a map of another size, and cv::Exception when OpenCV fails.
std::vector<TextLine> detectTextLines(const cv::Mat& bgr);

}  // namespace quillet::platform
