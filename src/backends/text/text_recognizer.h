// Text recognition for still pictures: a text detector network finds the lines, each line is
// straightened and read by Tesseract's LSTM engine as a single line.
//
// Detection: PP-OCRv4's detector (ppocr_det_960.onnx) on the picture scaled so its long side is
// 960 and padded to the square. Its probability map is thresholded at 0.3; each contour of the
// thresholded map becomes a rotated rectangle, kept when the mean probability inside the contour
// is at least 0.6, then grown by area * 1.5 / perimeter on every side (text detectors of this
// family predict a shrunken core of each line).
//
// Reading: the line's rectangle, padded by 0.12 of its height on every side, is warped upright
// from the full-size picture, brought to a height Tesseract reads well, and read in single-line
// mode with English, Portuguese, French, German, Spanish and Italian (Tesseract's word lists do
// the language correction; it picks the language per word). The text is Tesseract's, less its
// trailing line break; the confidence is the mean of its word confidences, 0 to 1.
//
// Pictures with transparency are read as laid on a ground that contrasts with what is visible.
//
// Junk: a reading with fewer than three non-space characters and a confidence under 0.6 is
// noise from a texture or a fragment of a logo and is left out; so is a line that reads as
// nothing. Lines come top to bottom; lines on the same row left to right.
//
// The network and the Tesseract engine are loaded on first use and kept for the life of the
// process (their size does not depend on the pictures). Tesseract runs on one thread: its own
// OpenMP threads would only fight OpenCV's for the cores.
#pragma once

#include <vector>

#include "platform/pictures.h"
#include "platform/pixel_buffer.h"

namespace quillet::platform {

class TextRecognizer {
 public:
  // The lines of text in the picture, boxes normalised with the origin at the lower left. Throws
  // VisionHelperError when the model or the languages cannot be loaded or inference fails, and
  // "Unsupported pixel buffer." for a buffer that holds no pixels.
  std::vector<TextObservation> recognize(const PixelBuffer& picture);
};

}  // namespace quillet::platform
