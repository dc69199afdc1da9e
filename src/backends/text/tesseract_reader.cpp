#include "backends/text/tesseract_reader.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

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
  TextCandidate read(const cv::Mat& grey, std::vector<double>* wordGaps) {
    std::lock_guard lock(mutex_);
    TextCandidate candidate;
    std::exception_ptr failure;
    // A team with a thread limit of one: Tesseract's parallel loops then run on this thread
    // alone, and OpenCV keeps both cores for the detector.
#pragma omp teams num_teams(1) thread_limit(1)
    {
      try {
        candidate = readOnThisThread(grey, wordGaps);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    return candidate;
  }

 private:
  TextCandidate readOnThisThread(const cv::Mat& grey, std::vector<double>* wordGaps) {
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
    int previousRight = -1;
    if (wordGaps) wordGaps->clear();
    const std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        sum += it->Confidence(tesseract::RIL_WORD);
        ++words;
        int left = 0, top = 0, right = 0, bottom = 0;
        if (wordGaps && it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
          if (previousRight >= 0 && left > previousRight) {
            wordGaps->push_back((previousRight + left) / 2.0);
          }
          previousRight = right;
        }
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

}  // namespace

TextCandidate readTextLine(const cv::Mat& grey, std::vector<double>* wordGaps) {
  return lineReader().read(grey, wordGaps);
}

}  // namespace quillet::platform
