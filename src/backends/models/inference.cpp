#include "backends/models/inference.h"

#include <map>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <system_error>
#include <utility>

#include "base/settings.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {

namespace {

// OpenCV logs warnings and errors to standard error and, when its environment asks for them,
// information and debug lines to standard output, where they would break the reply stream. It is
// silenced as the program starts, before any back end calls into it.
[[maybe_unused]] const bool OPENCV_SILENCED = [] {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  return true;
}();

}  // namespace

std::filesystem::path modelsFolder() {
  if (const auto& chosen = processSettings().modelsFolder) return *chosen;
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "../share/quillet-vision/models";
  return exe.parent_path().parent_path() / "share" / "quillet-vision" / "models";
}

Model::Model(std::string fileName, cv::dnn::Net net)
    : fileName_(std::move(fileName)), net_(std::move(net)) {}

cv::Mat Model::run(const cv::Mat& blob, const std::string& output) {
  std::lock_guard lock(mutex_);
  try {
    net_.setInput(blob);
    // forward() hands out a view of the network's own blob, overwritten by the next run.
    return (output.empty() ? net_.forward() : net_.forward(output)).clone();
  } catch (const cv::Exception&) {
    throw VisionHelperError("The model " + fileName_ + " failed.");
  }
}

std::vector<cv::Mat> Model::run(const cv::Mat& blob, const std::vector<std::string>& outputs) {
  std::lock_guard lock(mutex_);
  try {
    net_.setInput(blob);
    std::vector<cv::Mat> results;
    net_.forward(results, outputs);
    for (cv::Mat& result : results) result = result.clone();
    return results;
  } catch (const cv::Exception&) {
    throw VisionHelperError("The model " + fileName_ + " failed.");
  }
}

std::vector<cv::Mat> Model::run(const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                                const std::vector<std::string>& outputs) {
  std::lock_guard lock(mutex_);
  try {
    for (const auto& [name, blob] : inputs) net_.setInput(blob, name);
    std::vector<cv::Mat> results;
    net_.forward(results, outputs);
    for (cv::Mat& result : results) result = result.clone();
    return results;
  } catch (const cv::Exception&) {
    throw VisionHelperError("The model " + fileName_ + " failed.");
  }
}

std::filesystem::path modelFile(const std::string& fileName) {
  const std::filesystem::path path = modelsFolder() / fileName;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    // The ISNet models are packaged apart from the program, under their own licence.
    if (fileName.rfind("isnet-", 0) == 0) {
      throw VisionHelperError("The model " + fileName +
                              " is missing; install quillet-vision-isnet or run scripts/models.");
    }
    throw VisionHelperError("The model " + fileName + " is missing; run scripts/models.");
  }
  return path;
}

VisionHelperError unloadableModel(const std::string& fileName) {
  return VisionHelperError("The model " + fileName + " could not be loaded.");
}

std::shared_ptr<Model> loadModel(const std::string& fileName) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Model>> cache;
  std::lock_guard lock(mutex);
  if (auto found = cache.find(fileName); found != cache.end()) return found->second;

  const std::filesystem::path path = modelFile(fileName);
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(path.string());
  } catch (const cv::Exception&) {
    throw unloadableModel(fileName);
  }
  if (net.empty()) throw unloadableModel(fileName);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  // One thread per core unless the host asked for fewer: OpenCV's own default may leave some idle.
  cv::setNumThreads(processSettings().threads);
  auto model = std::make_shared<Model>(fileName, std::move(net));
  cache.emplace(fileName, model);
  return model;
}

std::size_t batchStride(const cv::Mat& output, std::size_t batch, std::size_t rowValues,
                        std::size_t minimumRows, const std::string& model) {
  const bool batched = batch > 0 && rowValues > 0 && output.dims >= 1 && output.isContinuous() &&
                       output.depth() == CV_32F && output.channels() == 1 &&
                       static_cast<std::size_t>(output.size[0]) == batch;
  const std::size_t stride = batched ? output.total() / batch : 0;
  if (!batched || stride % rowValues != 0 || stride / rowValues < minimumRows) {
    throw VisionHelperError("The model " + model + " gave an output of an unexpected shape.");
  }
  return stride;
}

cv::Mat inputBlob(const cv::Mat& bgr, bool rgb, double scale, double mean) {
  return cv::dnn::blobFromImage(bgr, scale, cv::Size(), cv::Scalar::all(mean), rgb, false, CV_32F);
}

}  // namespace quillet::platform
