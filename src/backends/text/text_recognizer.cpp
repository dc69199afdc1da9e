#include "backends/text/text_recognizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "backends/pixels/frame_pixels.h"
#include "backends/text/network_reader.h"
#include "backends/text/reading_order.h"
#include "backends/text/tesseract_reader.h"
#include "backends/text/text_lines.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

// Padding around a line before reading it, as a share of the line's height, on every side.
constexpr double LINE_PADDING = 0.12;
// Tesseract's line recogniser scales every line to a small fixed height: taller crops only cost
// time, shorter ones lose strokes. Crops are brought into this range of heights (pixels).
constexpr double MIN_LINE_HEIGHT = 40;
constexpr double MAX_LINE_HEIGHT = 80;

// Lines Tesseract reads with a confidence under this are read by the network too.
constexpr float SECOND_READING_BELOW = 0.9f;

// The junk rule: short readings of low confidence are dropped.
constexpr int JUNK_MAX_CHARACTERS = 2;
constexpr float JUNK_MAX_CONFIDENCE = 0.6f;

}  // namespace

cv::Mat straightenLine(const cv::Mat& bgr, const TextLine& line) {
  const double padding = LINE_PADDING * line.height;
  const double length = line.length + 2 * padding;
  const double height = line.height + 2 * padding;
  const double scale = std::clamp(height, MIN_LINE_HEIGHT, MAX_LINE_HEIGHT) / height;
  // Warp at full size when shrinking, so the final resize can average the pixels away.
  const double warpScale = std::max(scale, 1.0);
  const cv::Size size(std::max(1, static_cast<int>(std::lround(length * warpScale))),
                      std::max(1, static_cast<int>(std::lround(height * warpScale))));
  const cv::Point2d across(-line.along.y, line.along.x);  // downwards for a level line
  const cv::Point2d origin = line.centre - line.along * (length / 2) - across * (height / 2);
  // Output pixel (u, v) samples the picture at origin + (along * u + across * v) / warpScale.
  const cv::Matx23d toPicture(line.along.x / warpScale, across.x / warpScale, origin.x,
                              line.along.y / warpScale, across.y / warpScale, origin.y);
  cv::Mat warped;
  cv::warpAffine(bgr, warped, cv::Mat(toPicture), size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  if (scale < 1) {
    cv::resize(warped, warped,
               cv::Size(std::max(1, static_cast<int>(std::lround(length * scale))),
                        std::max(1, static_cast<int>(std::lround(height * scale)))),
               0, 0, cv::INTER_AREA);
  }
  return warped;
}

namespace {

// The picture as it shows. Transparent pixels keep whatever colour they were stored with (often
// black, like most text), so a picture with transparency is laid on a plain ground that
// contrasts with its visible pixels: white under dark content, black under light content.
cv::Mat visibleBgr(const PixelBuffer& picture) {
  const auto* buffer = dynamic_cast<const MatBuffer*>(&picture);
  if (buffer == nullptr ||
      (buffer->layout() != MatLayout::rgba && buffer->layout() != MatLayout::bgra)) {
    return toBgr(picture);
  }
  cv::Mat bgra;
  if (buffer->layout() == MatLayout::rgba) {
    cv::cvtColor(buffer->mat(), bgra, cv::COLOR_RGBA2BGRA);
  } else {
    bgra = buffer->mat();
  }
  double weighted = 0, opacity = 0;
  for (int y = 0; y < bgra.rows; ++y) {
    const cv::Vec4b* row = bgra.ptr<cv::Vec4b>(y);
    for (int x = 0; x < bgra.cols; ++x) {
      const double a = row[x][3] / 255.0;
      weighted += a * (0.114 * row[x][0] + 0.587 * row[x][1] + 0.299 * row[x][2]);
      opacity += a;
    }
  }
  const double ground = opacity > 0 && weighted / opacity > 127.5 ? 0.0 : 255.0;
  cv::Mat bgr(bgra.size(), CV_8UC3);
  for (int y = 0; y < bgra.rows; ++y) {
    const cv::Vec4b* from = bgra.ptr<cv::Vec4b>(y);
    cv::Vec3b* to = bgr.ptr<cv::Vec3b>(y);
    for (int x = 0; x < bgra.cols; ++x) {
      const double a = from[x][3] / 255.0;
      for (int c = 0; c < 3; ++c) {
        to[x][c] = cv::saturate_cast<std::uint8_t>(a * from[x][c] + (1 - a) * ground);
      }
    }
  }
  return bgr;
}

int visibleCharacters(const std::string& text) {
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // UTF-8 continuation byte
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') continue;
    ++count;
  }
  return count;
}

}  // namespace

std::vector<TextObservation> TextRecognizer::recognize(const PixelBuffer& picture) {
  if (picture.width() <= 0 || picture.height() <= 0) {
    throw VisionHelperError("Unsupported pixel buffer.");
  }
  const cv::Mat bgr = visibleBgr(picture);
  std::vector<TextLine> lines;
  try {
    lines = detectTextLines(bgr);
  } catch (const cv::Exception&) {
    throw VisionHelperError("Text recognition failed.");
  }
  sortInReadingOrder(lines);
  if (lines.empty()) return {};

  const double width = bgr.cols, height = bgr.rows;
  std::vector<TextObservation> observations;
  for (const TextLine& line : lines) {
    cv::Mat colour, grey;
    try {
      colour = straightenLine(bgr, line);
      cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    } catch (const cv::Exception&) {
      throw VisionHelperError("Text recognition failed.");
    }
    std::vector<double> wordGaps;
    TextCandidate reading = readTextLine(grey, &wordGaps);
    // Tesseract is sure of clean print, and only it has the accented letters. A line it reads
    // with less confidence (thin or light type, a busy ground) is read again by the network,
    // whose reading is kept when it is surer of it.
    if (reading.confidence < SECOND_READING_BELOW) {
      TextCandidate second = readLineWithNetwork(colour, wordGaps);
      if (second.confidence > reading.confidence) reading = std::move(second);
    }
    if (visibleCharacters(reading.string) == 0) continue;
    if (visibleCharacters(reading.string) <= JUNK_MAX_CHARACTERS &&
        reading.confidence < JUNK_MAX_CONFIDENCE) {
      continue;
    }
    TextObservation observation;
    observation.boundingBox =
        NormalizedRect{line.bounds.x / width, line.bounds.y / height, line.bounds.width / width,
                       line.bounds.height / height};
    observation.best = std::move(reading);
    observations.push_back(std::move(observation));
  }
  return observations;
}

}  // namespace quillet::platform
