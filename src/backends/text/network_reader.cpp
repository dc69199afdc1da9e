#include "backends/text/network_reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "backends/models/inference.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

constexpr const char* MODEL = "ppocr_rec.onnx";
constexpr const char* CHARACTERS = "ppocr_keys_v1.txt";
constexpr const char* OUTPUT = "softmax_11.tmp_0";
constexpr int HEIGHT = 48;
// The network sees the line at its own width (padding short lines to the 320 columns of its
// training batches read fewer words of thin type over a busy ground, no more elsewhere), at least
// a square (the rest padded) and at most MAX_WIDTH: a longer line is squeezed to it.
constexpr int MIN_WIDTH = HEIGHT;
constexpr int MAX_WIDTH = 2400;
constexpr int STRIDE = 8;  // input columns per output step

// The classes of the network's output: a blank, the character list's lines, a space.
const std::vector<std::string>& classes() {
  static std::mutex mutex;
  static std::unique_ptr<std::vector<std::string>> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) {
    std::ifstream in(modelFile(CHARACTERS));
    auto list = std::make_unique<std::vector<std::string>>(1, std::string());
    for (std::string line; std::getline(in, line);) list->push_back(line);
    if (!in.eof() || list->size() < 2) throw unloadableModel(MODEL);
    list->push_back(" ");
    loaded = std::move(list);
  }
  return *loaded;
}

}  // namespace

cv::Mat networkLineBlob(const cv::Mat& bgr, int widthStep, int& used) {
  const double scaledWidth = static_cast<double>(bgr.cols) * HEIGHT / bgr.rows;
  used = std::clamp(static_cast<int>(std::ceil(scaledWidth)), 1, MAX_WIDTH);
  cv::Mat scaled;
  cv::resize(bgr, scaled, cv::Size(used, HEIGHT), 0, 0,
             bgr.rows > HEIGHT ? cv::INTER_AREA : cv::INTER_LINEAR);
  const int step = std::max(1, widthStep);
  const int width = (std::max(used, MIN_WIDTH) + step - 1) / step * step;
  cv::Mat padded(HEIGHT, width, CV_32FC3, cv::Scalar::all(0));
  scaled.convertTo(padded(cv::Rect(0, 0, used, HEIGHT)), CV_32FC3, 1.0 / 127.5, -1.0);
  return inputBlob(padded, false, 1.0, 0.0);
}

TextCandidate readLineWithNetwork(const cv::Mat& bgr, const std::vector<double>& spacesAt) {
  TextCandidate candidate;
  if (bgr.empty()) return candidate;
  const std::vector<std::string>& names = classes();
  const std::shared_ptr<Model> model = loadModel(MODEL);
  int used = 0;
  cv::Mat blob;
  try {
    blob = networkLineBlob(bgr, model->widthStep(), used);
  } catch (const cv::Exception&) {
    throw VisionHelperError("Text recognition failed.");
  }
  const cv::Mat output = model->run(blob, OUTPUT);
  // One row of class probabilities per step; steps past the line (its padding) are not read.
  const int count = static_cast<int>(names.size());
  const std::size_t rows =
      batchStride(output, 1, names.size(), 1, MODEL) / static_cast<std::size_t>(count);
  const int steps = std::min(static_cast<int>(rows), (used + STRIDE - 1) / STRIDE + 1);
  const float* probabilities = output.ptr<float>();

  // The best class of each step; a character is the first step of a run of the same class.
  struct Character {
    int cls;
    int step;
    float probability;
  };
  std::vector<Character> characters;
  int previous = 0;
  for (int step = 0; step < steps; ++step) {
    const float* row = probabilities + static_cast<std::ptrdiff_t>(step) * count;
    const int best = static_cast<int>(std::max_element(row, row + count) - row);
    if (best != 0 && best != previous) characters.push_back({best, step, row[best]});
    previous = best;
  }
  // No spaces at the ends.
  const int space = count - 1;
  while (!characters.empty() && characters.back().cls == space) characters.pop_back();
  while (!characters.empty() && characters.front().cls == space) {
    characters.erase(characters.begin());
  }
  // The column of the line picture at the middle of a step's eight input columns.
  const double columnsPerInput = static_cast<double>(bgr.cols) / used;
  auto column = [&](int step) { return (step * STRIDE + STRIDE / 2.0) * columnsPerInput; };
  double sum = 0;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const Character& c = characters[i];
    sum += c.probability;
    if (i > 0 && c.cls != space && characters[i - 1].cls != space) {
      const double from = column(characters[i - 1].step), to = column(c.step);
      if (std::any_of(spacesAt.begin(), spacesAt.end(),
                      [&](double gap) { return gap > from && gap < to; })) {
        candidate.string += ' ';
      }
    }
    candidate.string += names[static_cast<std::size_t>(c.cls)];
  }
  candidate.confidence =
      characters.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(characters.size()));
  return candidate;
}

}  // namespace quillet::platform
