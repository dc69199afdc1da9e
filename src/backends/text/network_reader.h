// The PP-OCRv4 line recogniser (ppocr_rec.onnx): a convolutional and attention network that reads
// a whole line at once and emits one character class per eight input columns, decoded greedily
// (CTC: the most likely class of each step, repeats merged, blanks dropped). Its characters are
// those of ppocr_keys_v1.txt (Chinese, ASCII letters, digits and punctuation; no accented Latin
// letters) and a space.
//
// It reads thin, light or low-contrast type on photos that Tesseract misses or misreads, but it
// often runs English words together: a caller that knows where the words of the line are apart
// (Tesseract finds the gaps between words even where it misreads their letters) has spaces put
// there.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "platform/pictures.h"

namespace quillet::platform {

// The text of an 8-bit BGR line picture (straightened, any height) and the mean probability of
// its characters, 0 to 1 (0 for no characters). A space is put between two characters that lie
// either side of one of the columns in spacesAt (pixels of the line picture from the left). Throws
// VisionHelperError "The model ppocr_rec.onnx is missing; run scripts/models.", "The model
// ppocr_rec.onnx could not be loaded." (also for a missing or wrong character list) or "The model
// ppocr_rec.onnx failed.".
TextCandidate readLineWithNetwork(const cv::Mat& bgr, const std::vector<double>& spacesAt = {});

// The network's input for a line: the line scaled to the network's height, its channels scaled
// to [-1, 1] in the network's own BGR order, right-padded with zeros to at least a square and to a
// multiple of `widthStep` columns (the widths the network is compiled for on oneDNN); `used` is
// the width the line itself takes. Throws cv::Exception when OpenCV fails.
cv::Mat networkLineBlob(const cv::Mat& bgr, int widthStep, int& used);

}  // namespace quillet::platform
