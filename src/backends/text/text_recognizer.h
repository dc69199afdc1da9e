// Text recognition for still pictures: a text detector network finds the lines (text_lines.h),
// they are put in reading order (reading_order.h), and each line is straightened and read by
// Tesseract as a single line (tesseract_reader.h) and, when Tesseract is unsure, by the PP-OCR
// line recogniser network too (network_reader.h).
//
// Reading: the line's rectangle, padded by 0.12 of its height on every side, is warped upright
// from the full-size picture and brought to a height Tesseract reads well. Tesseract reads it in
// grey: its text, less its trailing line break, with the mean of its word confidences, 0 to 1.
// Under 0.9 (thin or light type over a photo, a busy ground) the network reads the colour line,
// with spaces where Tesseract saw gaps between words, and its reading (confidence: the mean
// probability of its characters) is kept when it is the surer one. Clean print stays
// Tesseract's, with its accented letters, which the network does not have.
//
// Pictures with transparency are read as laid on a ground that contrasts with what is visible.
//
// Junk: a reading with fewer than three non-space characters and a confidence under 0.6 is
// noise from a texture or a fragment of a logo and is left out; so is a line that reads as
// nothing. Lines come top to bottom; lines on the same row left to right.
//
// The networks and the Tesseract engine are loaded on first use and kept for the life of the
// process (their size does not depend on the pictures).
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "backends/text/text_lines.h"
#include "platform/pictures.h"
#include "platform/pixel_buffer.h"

namespace quillet::platform {

// The line warped upright from the full-size 8-bit BGR picture, padded by 0.12 of its height on
// every side, in colour, at a height Tesseract reads well (40 to 80 pixels).
cv::Mat straightenLine(const cv::Mat& bgr, const TextLine& line);

class TextRecognizer {
 public:
  // The lines of text in the picture, boxes normalised with the origin at the upper left. Throws
  // VisionHelperError when the model or the languages cannot be loaded or inference fails, and
  // "Unsupported pixel buffer." for a buffer that holds no pixels.
  std::vector<TextObservation> recognize(const PixelBuffer& picture);
};

}  // namespace quillet::platform
