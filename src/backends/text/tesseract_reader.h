// Tesseract's LSTM engine reading one straightened line at a time, in single-line mode with
// English, Portuguese, French, German, Spanish and Italian (Tesseract's word lists do the
// language correction; it picks the language per word). The engine is loaded on first use and
// kept for the life of the process; it runs on one thread, since its own OpenMP threads would
// only fight OpenCV's for the cores. Neither Tesseract nor Leptonica prints anything.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "platform/pictures.h"

namespace quillet::platform {

// The text of an 8-bit grey line image, less its trailing line break, and the mean of its word
// confidences, 0 to 1 (0 without words). Lines are read one at a time, from any thread. Throws
// VisionHelperError "The text recognition languages could not be loaded." (tried again on the
// next call) or "Text recognition failed.".
// When wordGaps is given it receives, for each pair of neighbouring words, the column of the image
// halfway between them (pixels from the left).
TextCandidate readTextLine(const cv::Mat& grey, std::vector<double>* wordGaps = nullptr);

}  // namespace quillet::platform
