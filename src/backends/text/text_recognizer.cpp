#include "backends/text/text_recognizer.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "backends/models/inference.h"
#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

constexpr const char* DETECTOR_MODEL = "ppocr_det_960.onnx";
constexpr const char* DETECTOR_OUTPUT = "sigmoid_0.tmp_0";
constexpr int DETECTOR_SIDE = 960;
// ImageNet statistics, applied to the channels in the detector's own BGR order.
constexpr double DETECTOR_MEAN[3] = {0.485, 0.456, 0.406};
constexpr double DETECTOR_STD[3] = {0.229, 0.224, 0.225};

constexpr float BINARY_THRESHOLD = 0.3f;
constexpr double BOX_THRESHOLD = 0.6;
constexpr double UNCLIP_RATIO = 1.5;
// Rectangles with a shorter side than this (map pixels) are specks, before and after unclipping.
constexpr float MIN_SIDE = 3;
// More contours than this in one map is noise (a texture), not lines of text.
constexpr std::size_t MAX_CANDIDATES = 1000;

// Padding around a line before reading it, as a share of the line's height, on every side.
constexpr double LINE_PADDING = 0.12;
// Tesseract's line recogniser scales every line to a small fixed height: taller crops only cost
// time, shorter ones lose strokes. Crops are brought into this range of heights (pixels).
constexpr double MIN_LINE_HEIGHT = 40;
constexpr double MAX_LINE_HEIGHT = 80;

// The junk rule: short readings of low confidence are dropped.
constexpr int JUNK_MAX_CHARACTERS = 2;
constexpr float JUNK_MAX_CONFIDENCE = 0.6f;

constexpr const char* TESSDATA = "/usr/share/tesseract-ocr/5/tessdata";
constexpr const char* LANGUAGES = "eng+por+fra+deu+spa+ita";

// Tesseract's engine, loaded once per process. One line is read at a time.
class LineReader {
 public:
  LineReader() {
    setMsgSeverity(L_SEVERITY_NONE);  // Leptonica would print its warnings to standard error
    // Tesseract prints through its debug_file; set it before anything can be printed.
    api_.SetVariable("debug_file", "/dev/null");
    const std::vector<std::string> names{"debug_file"};
    const std::vector<std::string> values{"/dev/null"};
    if (api_.Init(TESSDATA, LANGUAGES, tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                  false) != 0) {
      throw VisionHelperError("The text recognition languages could not be loaded.");
    }
    api_.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  }
  ~LineReader() { api_.End(); }

  // The line's text (less its trailing line break) and its mean word confidence, 0 to 1.
  TextCandidate read(const cv::Mat& grey) {
    std::lock_guard lock(mutex_);
    TextCandidate candidate;
    std::exception_ptr failure;
    // A team with a thread limit of one: Tesseract's parallel loops then run on this thread
    // alone, and OpenCV keeps both cores for the detector.
#pragma omp teams num_teams(1) thread_limit(1)
    {
      try {
        candidate = readOnThisThread(grey);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    return candidate;
  }

 private:
  TextCandidate readOnThisThread(const cv::Mat& grey) {
    api_.SetImage(grey.data, grey.cols, grey.rows, 1, static_cast<int>(grey.step));
    if (api_.Recognize(nullptr) != 0) {
      api_.Clear();
      throw VisionHelperError("Text recognition failed.");
    }
    TextCandidate candidate;
    const std::unique_ptr<char[]> text(api_.GetUTF8Text());
    if (text) candidate.string = text.get();
    while (!candidate.string.empty() &&
           (candidate.string.back() == '\n' || candidate.string.back() == '\r')) {
      candidate.string.pop_back();
    }
    double sum = 0;
    int words = 0;
    const std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        sum += it->Confidence(tesseract::RIL_WORD);
        ++words;
      } while (it->Next(tesseract::RIL_WORD));
    }
    candidate.confidence =
        words == 0 ? 0.0f : static_cast<float>(std::clamp(sum / words / 100.0, 0.0, 1.0));
    api_.Clear();
    return candidate;
  }

  tesseract::TessBaseAPI api_;
  std::mutex mutex_;
};

LineReader& lineReader() {
  static std::mutex mutex;
  static std::unique_ptr<LineReader> reader;
  std::lock_guard lock(mutex);
  if (!reader) reader = std::make_unique<LineReader>();  // a failure is retried on the next call
  return *reader;
}

// A detected line in picture pixels: the centre, the direction along the text (pointing right),
// the length along it and the height across it.
struct Line {
  cv::Point2d centre;
  cv::Point2d along;
  double length = 0;
  double height = 0;
  cv::Rect2d bounds;  // axis-aligned, clipped to the picture
};

// The detector's probability map of the picture: the map (960 x 960) and the part of it that
// covers the picture.
cv::Mat probabilityMap(const cv::Mat& bgr, cv::Size& covered) {
  const double scale = static_cast<double>(DETECTOR_SIDE) / std::max(bgr.cols, bgr.rows);
  covered = cv::Size(std::clamp(static_cast<int>(std::lround(bgr.cols * scale)), 1, DETECTOR_SIDE),
                     std::clamp(static_cast<int>(std::lround(bgr.rows * scale)), 1, DETECTOR_SIDE));
  cv::Mat square(DETECTOR_SIDE, DETECTOR_SIDE, CV_32FC3, cv::Scalar::all(0));
  cv::Mat scaled;
  cv::resize(bgr, scaled, covered, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  scaled.convertTo(square(cv::Rect(cv::Point(), covered)), CV_32FC3, 1.0 / 255);
  // Normalise the whole square: the padding gets the value of black, as in training.
  square -= cv::Scalar(DETECTOR_MEAN[0], DETECTOR_MEAN[1], DETECTOR_MEAN[2]);
  cv::divide(square, cv::Scalar(DETECTOR_STD[0], DETECTOR_STD[1], DETECTOR_STD[2]), square);
  const cv::Mat blob = inputBlob(square, false, 1.0, 0.0);
  const cv::Mat output = loadModel(DETECTOR_MODEL)->run(blob, DETECTOR_OUTPUT);
  if (output.total() != static_cast<std::size_t>(DETECTOR_SIDE) * DETECTOR_SIDE) {
    throw VisionHelperError("The text detector gave a map of an unexpected size.");
  }
  return cv::Mat(DETECTOR_SIDE, DETECTOR_SIDE, CV_32F, const_cast<float*>(output.ptr<float>()))
      .clone();
}

// Mean probability inside the contour itself: a slightly curved line leaves empty corners in its
// rectangle, which would drag a rectangle's mean under the threshold.
double contourScore(const cv::Mat& map, const std::vector<cv::Point>& contour) {
  const cv::Rect bounds = cv::boundingRect(contour) & cv::Rect(0, 0, map.cols, map.rows);
  if (bounds.empty()) return 0;
  cv::Mat mask(bounds.size(), CV_8U, cv::Scalar(0));
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{contour}, cv::Scalar(1), cv::LINE_8, 0,
               -bounds.tl());
  return cv::mean(map(bounds), mask)[0];
}

// The lines of the map, in picture pixels.
std::vector<Line> findLines(const cv::Mat& map, cv::Size covered, cv::Size picture) {
  const cv::Mat binary = map(cv::Rect(cv::Point(), covered)) > BINARY_THRESHOLD;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  if (contours.size() > MAX_CANDIDATES) contours.resize(MAX_CANDIDATES);

  const double sx = static_cast<double>(picture.width) / covered.width;
  const double sy = static_cast<double>(picture.height) / covered.height;
  std::vector<Line> lines;
  for (const std::vector<cv::Point>& contour : contours) {
    const cv::RotatedRect core = cv::minAreaRect(contour);
    if (std::min(core.size.width, core.size.height) < MIN_SIDE) continue;
    if (contourScore(map, contour) < BOX_THRESHOLD) continue;
    // Grow the core by its area * ratio / perimeter on every side.
    const double w = core.size.width, h = core.size.height;
    const double grow = w * h * UNCLIP_RATIO / (2 * (w + h));
    const cv::RotatedRect box(
        core.center, cv::Size2f(static_cast<float>(w + 2 * grow), static_cast<float>(h + 2 * grow)),
        core.angle);
    if (std::min(box.size.width, box.size.height) < MIN_SIDE + 2) continue;

    cv::Point2f corners[4];
    box.points(corners);
    cv::Point2d p[4];
    for (int i = 0; i < 4; ++i) p[i] = cv::Point2d(corners[i].x * sx, corners[i].y * sy);
    // Sides p0-p1 and p1-p2; the longer one runs along the text.
    cv::Point2d a = p[1] - p[0], b = p[2] - p[1];
    if (cv::norm(a) < cv::norm(b)) std::swap(a, b);
    Line line;
    line.length = cv::norm(a);
    line.height = cv::norm(b);
    if (line.length <= 0 || line.height <= 0) continue;
    line.along = a / line.length;
    if (line.along.x < 0 || (line.along.x == 0 && line.along.y > 0)) line.along = -line.along;
    line.centre = (p[0] + p[2]) * 0.5;
    double left = p[0].x, right = p[0].x, top = p[0].y, bottom = p[0].y;
    for (const cv::Point2d& q : p) {
      left = std::min(left, q.x);
      right = std::max(right, q.x);
      top = std::min(top, q.y);
      bottom = std::max(bottom, q.y);
    }
    left = std::clamp(left, 0.0, static_cast<double>(picture.width));
    right = std::clamp(right, 0.0, static_cast<double>(picture.width));
    top = std::clamp(top, 0.0, static_cast<double>(picture.height));
    bottom = std::clamp(bottom, 0.0, static_cast<double>(picture.height));
    if (right <= left || bottom <= top) continue;
    line.bounds = cv::Rect2d(left, top, right - left, bottom - top);
    lines.push_back(line);
  }
  return lines;
}

// Top to bottom; a line whose vertical centre lies within half a line height of the previous
// one's is on the same row, and a row reads left to right.
void sortInReadingOrder(std::vector<Line>& lines) {
  auto centreY = [](const Line& l) { return l.bounds.y + l.bounds.height / 2; };
  std::stable_sort(lines.begin(), lines.end(),
                   [&](const Line& a, const Line& b) { return centreY(a) < centreY(b); });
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
                     [](const Line& a, const Line& b) { return a.bounds.x < b.bounds.x; });
    start = end;
  }
}

// The line warped upright, padded, in grey, at a height Tesseract reads well.
cv::Mat straighten(const cv::Mat& bgr, const Line& line) {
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
  cv::Mat grey;
  cv::cvtColor(warped, grey, cv::COLOR_BGR2GRAY);
  if (scale < 1) {
    cv::resize(grey, grey,
               cv::Size(std::max(1, static_cast<int>(std::lround(length * scale))),
                        std::max(1, static_cast<int>(std::lround(height * scale)))),
               0, 0, cv::INTER_AREA);
  }
  return grey;
}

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
  std::vector<Line> lines;
  try {
    cv::Size covered;
    const cv::Mat map = probabilityMap(bgr, covered);
    lines = findLines(map, covered, bgr.size());
  } catch (const cv::Exception&) {
    throw VisionHelperError("Text recognition failed.");
  }
  sortInReadingOrder(lines);
  if (lines.empty()) return {};

  LineReader& reader = lineReader();
  const double width = bgr.cols, height = bgr.rows;
  std::vector<TextObservation> observations;
  for (const Line& line : lines) {
    cv::Mat grey;
    try {
      grey = straighten(bgr, line);
    } catch (const cv::Exception&) {
      throw VisionHelperError("Text recognition failed.");
    }
    TextCandidate reading = reader.read(grey);
    if (visibleCharacters(reading.string) == 0) continue;
    if (visibleCharacters(reading.string) <= JUNK_MAX_CHARACTERS &&
        reading.confidence < JUNK_MAX_CONFIDENCE) {
      continue;
    }
    TextObservation observation;
    observation.boundingBox =
        NormalizedRect{line.bounds.x / width, 1.0 - (line.bounds.y + line.bounds.height) / height,
                       line.bounds.width / width, line.bounds.height / height};
    observation.best = std::move(reading);
    observations.push_back(std::move(observation));
  }
  return observations;
}

}  // namespace quillet::platform
