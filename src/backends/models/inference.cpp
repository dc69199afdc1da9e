#include "backends/models/inference.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "backends/onednn/engine_network.h"
#include "backends/onednn/onnx_graph.h"
#include "backends/system/load_time_settings.h"
#include "base/settings.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {

namespace {

// The networks that run on oneDNN, each measured at least 1.5 times faster there than on OpenCV
// (bench/inference_engines); whether they run in bf16 where the processor has it; and whether
// they run on the process's threads or on the calling one alone.
//
// bf16: ISNet, whose masks stay within tolerance (tests/backends/engine_network_test.cpp) at
// about half the time of float, and the face detector, which runs over some ninety tiles of a
// 1080p frame: 0.8 ms a tile instead of 1.3, and it finds the same faces of the test crowd
// (tests/backends/face_landmarks_test.cpp). The pose detector would take 3.9-4.2 ms instead of
// 6.3-6.8 on two threads (ONNX Runtime 5.5-5.7 on the same two), and on photos and on tiles of the
// street clip it finds every person the float network finds, keypoints within 0.03 of the body's
// height and scores within 0.02 (tests/backends/engine_bf16_test.cpp); but the people found
// near its threshold change: on the street clip body pose lost 8 people and found 6 others on
// 13 of 50 samples. It stays in float. The hand landmark network would
// take 2.9-3.1 ms instead of 4.8-5.1, but it does not keep its hands: on the mirrored frame of the
// hand holding a ball its joints moved by a tenth of the hand and its handedness score from 0.37
// (unknown) to 0.21 (the wrong hand); it stays in float. The text detector's map also stays close
// in bf16, but it is cut at a threshold into lines and boxes that then split or appear
// differently; the other small networks gain nothing from bf16. They stay in float. So does the
// text line recogniser: in bf16 it takes about half the time, but on 68 real lines its best class
// changed at 35 of 5,699 steps and the characters read on 3 of the lines.
//
// One thread: the selfie segmenters, the face meshes and the face detector take about a
// millisecond or less. With idle threads asleep at once a second thread had to be woken for each
// of their fifty to a hundred steps; on a busy machine that waiting cost more than the second
// thread gained (a person matte frame took 38 ms instead of 21; a face detector tile 2.0 ms
// instead of 1.2). Threads now spin a moment before they sleep and catch the next step, but on
// two threads these networks gain nothing or lose (the selfie segmenter 1.2-1.3 ms either way,
// the landscape one 0.7 on one and 0.9 on two, the face mesh 0.6 and 1.2; ONNX Runtime takes
// 1.9, 1.1 and 1.2-1.8 on two). The hand landmark network gains: 3.4-3.9 ms on one thread,
// 2.0-2.6 on two (ONNX Runtime 1.8-2.9 on two; bench/onnxruntime_side_by_side).
//
// Batches: only the attention mesh's region network (three 16 x 16 crops of a face, some 160
// small steps) is also compiled for batches of eight faces: 0.18 ms a face instead of 0.25 (its
// steps' fixed costs are most of its time). The face detector's tiles and the meshes' crops gain
// nothing from it on this machine (in bf16 a detector tile took 0.70-0.76 ms of processor time in
// batches of 4 to 16, 0.54 alone; the attention mesh's landmark network 1.25 ms in batches of 8,
// 1.11 alone): a batch's tensors no longer fit the caches, which costs more than the steps save.
//
// Side by side: the pose landmark networks and the square selfie segmenter also have a copy
// compiled for one thread for each of the process's threads (up to MOST_LANES). A run of several
// pictures (the people of a frame read, or matted from their crops) puts one picture on each
// copy at once, each on a thread of the networks' own team, rather than splitting every step of
// one picture between the threads, which wait for each other at the end of each step. Two
// pictures on two cores, interleaved in one process: the pose landmark network with its
// segmentation 9.3 ms of wall time and 17 of processor time on two threads, 6.8 and 13.3 side by
// side; without it 5.9 and 10.1, 4.4 and 9.6; the selfie segmenter 2.6 and 3.6 one after the
// other on one thread, 1.5 and 2.2 side by side. The outputs are the same. A single picture, and
// what is left over once each copy has as many as the others, still runs on all the threads
// (4.7 ms of wall time for the pose landmark network with its segmentation, 6.2 on one).
//
// Outputs: where the back ends read only some of a network's outputs, only those are compiled,
// and the heads that lead to nothing else do not run. The pose landmark network's segmentation
// and heatmap heads would run on every person read.
// The ONNX file of a model name: a name may add "#" and a variant (the outputs it computes), and
// then "@" and the number of a copy.
std::string onnxFileOf(const std::string& name) { return name.substr(0, name.find_first_of("#@")); }

// The name a copy is made as: the copy's number taken off.
std::string originalOf(const std::string& name) { return name.substr(0, name.find('@')); }

// The text line recogniser: 4.5-5.0 ms a line 320 columns wide in float on two threads, 15 at
// 1,280, where OpenCV took 33 and 93-113 and ONNX Runtime 8.7-9.4 and 22-34
// (bench/onnxruntime_side_by_side; without AVX-512 7.3 and 26). Lines of different widths widen its
// input by this many columns at a time, the widths the reader pads lines to: the first is compiled
// in 0.2 to 0.5 s, each other in about 0.1 s, as they share their packed weights.
constexpr int TEXT_LINE_WIDTH_STEP = 64;
// The widths compiled at once: beside the shared weights (some 12 MB) each holds its buffers and
// code, 5 to 11 MB up to 640 columns, 40 MB at 2,432.
constexpr std::size_t COMPILED_WIDTHS = 8;

// Lanes of a network run side by side: a frame reads a few people at a time, so more would sit
// compiled and idle.
constexpr int MOST_LANES = 4;

struct EngineChoice {
  const char* fileName;
  bool bf16;
  bool oneThread;
  std::vector<std::string> outputs;  // empty: all of them
  int batch = 1;                     // pictures of a batched run; 1: one at a time
  int widthStep = 0;        // inputs of any width, a multiple of this: compiled for each width
  bool sideBySide = false;  // several pictures of a run side by side, one thread each
};
const EngineChoice ENGINE_NETWORKS[] = {
    {"isnet-384.onnx", true, false, {}},
    {"isnet-1024.onnx", true, false, {}},
    {"ppocr_det_960.onnx", false, false, {}},
    {"selfie_segmentation.onnx", false, true, {}, 1, 0, true},
    {"selfie_segmentation_landscape.onnx", false, true, {}},
    {"face_landmark.onnx", false, true, {}},
    {"pose_landmark_full.onnx", false, false, {"landmarks", "pose_flag"}, 1, 0, true},
    {POSE_WITH_SEGMENTATION, false, false, {"landmarks", "pose_flag", "segmentation"}, 1, 0, true},
    {"face_detection_short_range.onnx", true, true, {}},
    {"face_landmark_with_attention_landmarks.onnx", false, true, {}},
    {"face_landmark_with_attention_regions.onnx", false, true, {}, 8},
    {"palm_detection_full.onnx", false, false, {}},
    {"pose_detection.onnx", false, false, {}},
    {"hand_landmark_full.onnx", false, false, {"landmarks", "hand_flag", "handedness"}},
    {"ppocr_rec.onnx", false, false, {}, 1, TEXT_LINE_WIDTH_STEP},
    {"ssdlite_mobilenet_v2_coco.onnx", false, false, {}},
};

// The network compiled for oneDNN, or nullptr when it is not one of those or oneDNN cannot take
// one of its nodes (it then stays on OpenCV; the reason is of no use to the host). Running out of
// memory is not a reason to fall back: the network would stay on OpenCV for good.
std::shared_ptr<Model> onEngine(const std::string& name, const std::filesystem::path& path) {
  const std::string fileName = onnxFileOf(name);
  for (const EngineChoice& choice : ENGINE_NETWORKS) {
    if (originalOf(name) != choice.fileName) continue;
    try {
      const bool half = choice.bf16 && bf16Available();
      OnnxGraph graph = readOnnxGraph(path);
      if (!choice.outputs.empty()) graph.outputs = choice.outputs;
      const EnginePrecision precision = half ? EnginePrecision::bf16 : EnginePrecision::f32;
      const int threads = choice.oneThread ? 1 : processSettings().threads;
      // A network compiled for each width packs its weights once for all of them, and so do a
      // network's copies run side by side.
      auto weights = choice.widthStep > 0 || choice.sideBySide ? sharedEngineWeights() : nullptr;
      auto engine = std::make_unique<EngineNetwork>(graph, precision, threads, 1, weights);
      auto batched = choice.batch > 1
                         ? std::make_unique<EngineNetwork>(graph, precision, threads, choice.batch)
                         : nullptr;
      auto model = std::make_shared<Model>(fileName, std::move(engine),
                                           half ? "oneDNN bf16" : "oneDNN f32", std::move(batched));
      const int lanesWanted = std::min(processSettings().threads, MOST_LANES);
      if (choice.sideBySide && lanesWanted > 1) {
        std::vector<std::unique_ptr<EngineNetwork>> lanes;
        for (int lane = 0; lane < lanesWanted; ++lane) {
          lanes.push_back(std::make_unique<EngineNetwork>(graph, precision, 1, 1, weights));
        }
        model->runSideBySide(std::move(lanes));
      }
      if (choice.widthStep > 0) {
        model->compileEachWidth(std::make_unique<OnnxGraph>(std::move(graph)), choice.widthStep,
                                half, threads, std::move(weights));
      }
      return model;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return nullptr;
}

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
  const std::optional<std::filesystem::path> program = programFile();
  if (!program) return "../share/quillet-vision/models";
  return modelsFolderOf(*program);
}

std::filesystem::path modelsFolderOf(const std::filesystem::path& program) {
  std::filesystem::path prefix = program.parent_path().parent_path();
  if (program.parent_path().filename() == "quillet-vision" && prefix.filename() == "lib") {
    prefix = prefix.parent_path();
  }
  return prefix / "share" / "quillet-vision" / "models";
}

Model::Model(std::string fileName, cv::dnn::Net net)
    : fileName_(std::move(fileName)), net_(std::move(net)), engineName_("OpenCV") {}

Model::Model(std::string fileName, std::unique_ptr<EngineNetwork> engine, std::string engineName,
             std::unique_ptr<EngineNetwork> batched)
    : fileName_(std::move(fileName)),
      engine_(std::move(engine)),
      batched_(std::move(batched)),
      batchSize_(batched_ ? static_cast<int>(batched_->inputShape().at(0)) : 1),
      engineName_(std::move(engineName)) {}

Model::~Model() = default;

void Model::runSideBySide(std::vector<std::unique_ptr<EngineNetwork>> lanes) {
  lanes_ = std::move(lanes);
}

void Model::compileEachWidth(std::unique_ptr<OnnxGraph> graph, int widthStep, bool bf16,
                             int threads, std::shared_ptr<EngineWeights> weights) {
  graph_ = std::move(graph);
  weights_ = std::move(weights);
  widthStep_ = std::max(1, widthStep);
  bf16_ = bf16;
  threads_ = threads;
}

EngineNetwork* Model::engineFor(int width) {
  if (width == engine_->inputShape().at(3)) return engine_.get();
  if (!graph_ || width <= 0 || width % widthStep_ != 0) return nullptr;
  for (auto it = widths_.begin(); it != widths_.end(); ++it) {
    if (it->first != width) continue;
    std::rotate(widths_.begin(), it, it + 1);
    return widths_.front().second.get();
  }
  // The file's own input shape, but for its width.
  graph_->inputs.at(0).second.at(3) = width;
  auto compiled = std::make_unique<EngineNetwork>(
      *graph_, bf16_ ? EnginePrecision::bf16 : EnginePrecision::f32, threads_, 1, weights_);
  if (widths_.size() >= COMPILED_WIDTHS) widths_.pop_back();
  widths_.emplace(widths_.begin(), width, std::move(compiled));
  return widths_.front().second.get();
}

std::vector<cv::Mat> Model::runEngine(const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                                      const std::vector<std::string>& outputs) {
  // Each of the network's inputs from the blob of its name (an empty name: the first input), all
  // of one batch.
  // A network of any width is compiled for the blob's (one input).
  EngineNetwork* single = engine_.get();
  if (graph_ && inputs.size() == 1 && inputs.front().second.dims == 4) {
    try {
      single = engineFor(inputs.front().second.size[3]);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      single = nullptr;
    }
    if (!single) throw VisionHelperError("The model " + fileName_ + " failed.");
  }
  const std::vector<std::string>& inputNames = single->inputNames();
  std::vector<const cv::Mat*> blobs(inputNames.size(), nullptr);
  int batch = 0;
  for (const auto& [name, blob] : inputs) {
    const auto found =
        name.empty() ? inputNames.begin() : std::find(inputNames.begin(), inputNames.end(), name);
    if (found == inputNames.end()) throw VisionHelperError("The model " + fileName_ + " failed.");
    const std::size_t input = static_cast<std::size_t>(found - inputNames.begin());
    const std::vector<std::int64_t>& shape = single->inputShape(input);
    const bool fits = blob.dims == 4 && blob.type() == CV_32F && blob.isContinuous() &&
                      blob.size[0] >= 1 && blob.size[1] == shape[1] && blob.size[2] == shape[2] &&
                      blob.size[3] == shape[3] && (batch == 0 || blob.size[0] == batch);
    if (!fits || blobs[input]) throw VisionHelperError("The model " + fileName_ + " failed.");
    blobs[input] = &blob;
    batch = blob.size[0];
  }
  if (std::count(blobs.begin(), blobs.end(), nullptr) > 0) {
    throw VisionHelperError("The model " + fileName_ + " failed.");
  }
  const std::vector<std::string>& names = single->outputNames();
  std::vector<std::size_t> chosen;
  std::vector<cv::Mat> results;
  for (const std::string& output : outputs) {
    const auto found =
        output.empty() ? names.begin() : std::find(names.begin(), names.end(), output);
    if (found == names.end()) throw VisionHelperError("The model " + fileName_ + " failed.");
    chosen.push_back(static_cast<std::size_t>(found - names.begin()));
    const std::vector<std::int64_t>& dims = single->outputShape(chosen.back());
    if (dims.empty() || (batch > 1 && dims[0] != 1)) {
      throw VisionHelperError("The model " + fileName_ + " failed.");
    }
    std::vector<int> sizes(dims.begin(), dims.end());
    sizes[0] *= batch;
    results.emplace_back(sizes, CV_32F);
  }
  // `count` pictures from `first` on an engine compiled for that many.
  const auto runAt = [&](EngineNetwork& engine, int first, int count) {
    std::vector<const float*> starts;
    for (const cv::Mat* blob : blobs) {
      starts.push_back(blob->ptr<float>() + first * (blob->total() / batch));
    }
    engine.run(starts);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const std::size_t values = results[i].total() / static_cast<std::size_t>(batch);
      std::copy_n(engine.output(chosen[i]), values * count,
                  results[i].ptr<float>() + first * values);
    }
  };
  // Pictures [first, end) one after another on one engine of one picture.
  const auto runPictures = [&](EngineNetwork& engine, int first, int end) {
    for (int picture = first; picture < end; ++picture) runAt(engine, picture, 1);
  };
  if (lanes_.size() > 1 && batch > 1 && single == engine_.get()) {
    // Each lane takes as many pictures as the others, the first lane on this thread; what is
    // left over, fewer than the lanes, then runs on all the threads, one picture after another.
    const int parts = std::min(batch, static_cast<int>(lanes_.size()));
    const int each = batch / parts;
    std::vector<std::function<void()>> jobs;
    for (int part = 0; part < parts; ++part) {
      jobs.emplace_back([&, part] { runPictures(*lanes_[part], each * part, each * (part + 1)); });
    }
    platform::runSideBySide(jobs, processSettings().threads);
    runPictures(*single, each * parts, batch);
    return results;
  }
  // Whole batches on the network compiled for several pictures, the rest one after another.
  int picture = 0;
  while (picture < batch) {
    EngineNetwork& engine = batched_ && batch - picture >= batchSize_ ? *batched_ : *single;
    const int count = &engine == single ? 1 : batchSize_;
    runAt(engine, picture, count);
    picture += count;
  }
  return results;
}

cv::Mat Model::run(const cv::Mat& blob, const std::string& output) {
  std::lock_guard lock(mutex_);
  if (engine_) return runEngine({{std::string(), blob}}, {output}).front();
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
  if (engine_) return runEngine({{std::string(), blob}}, outputs);
  // An empty name sets the network's first input.
  return forwardOpenCv({{std::string(), blob}}, outputs);
}

std::vector<cv::Mat> Model::run(const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                                const std::vector<std::string>& outputs) {
  std::lock_guard lock(mutex_);
  if (engine_) return runEngine(inputs, outputs);
  return forwardOpenCv(inputs, outputs);
}

std::vector<cv::Mat> Model::forwardOpenCv(
    const std::vector<std::pair<std::string, cv::Mat>>& inputs,
    const std::vector<std::string>& outputs) {
  try {
    for (const auto& [name, blob] : inputs) net_.setInput(blob, name);
    std::vector<cv::Mat> results;
    net_.forward(results, outputs);
    // forward() hands out views of the network's own blobs, overwritten by the next run.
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

  const std::filesystem::path path = modelFile(onnxFileOf(fileName));
  if (auto model = onEngine(fileName, path)) {
    cache.emplace(fileName, model);
    return model;
  }
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(path.string());
  } catch (const cv::Exception&) {
    throw unloadableModel(onnxFileOf(fileName));
  }
  if (net.empty()) throw unloadableModel(onnxFileOf(fileName));
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  // One thread per core unless the host asked for fewer: OpenCV's own default may leave some idle.
  cv::setNumThreads(processSettings().threads);
  auto model = std::make_shared<Model>(onnxFileOf(fileName), std::move(net));
  cache.emplace(fileName, model);
  return model;
}

std::shared_ptr<Model> loadModelCopy(const std::string& fileName, int copy) {
  return copy <= 0 ? loadModel(fileName) : loadModel(fileName + "@" + std::to_string(copy));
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

cv::Mat outputPlane(const cv::Mat& output, const std::string& model) {
  if (output.dims == 4 && output.size[0] == 1) {
    if (output.size[1] == 1) return cv::Mat(output.size[2], output.size[3], CV_32F, output.data);
    if (output.size[3] == 1) return cv::Mat(output.size[1], output.size[2], CV_32F, output.data);
  }
  if (output.dims == 3 && output.size[0] == 1) {
    return cv::Mat(output.size[1], output.size[2], CV_32F, output.data);
  }
  throw VisionHelperError("The model " + model + " gave an output of an unexpected shape.");
}

cv::Mat inputBlob(const cv::Mat& bgr, bool rgb, double scale, double mean) {
  return inputBlobs({bgr}, rgb, scale, mean);
}

cv::Mat inputBlobs(const std::vector<cv::Mat>& pictures, bool rgb, double scale, double mean) {
  const bool plain =
      !pictures.empty() && std::all_of(pictures.begin(), pictures.end(), [&](const cv::Mat& p) {
        return p.type() == CV_8UC3 && p.size() == pictures.front().size();
      });
  if (!plain) {
    return cv::dnn::blobFromImages(pictures, scale, cv::Size(), cv::Scalar::all(mean), rgb, false,
                                   CV_32F);
  }
  const int rows = pictures.front().rows, cols = pictures.front().cols;
  const int count = static_cast<int>(pictures.size());
  cv::Mat blob(std::vector<int>{count, 3, rows, cols}, CV_32F);
  // OpenCV's own arithmetic: the byte as a float, less the mean as a float, times the scale as a
  // float (its scaling of a float picture).
  const float less = static_cast<float>(mean), times = static_cast<float>(scale);
  for (int i = 0; i < count; ++i) {
    const cv::Mat& picture = pictures[static_cast<std::size_t>(i)];
    float* planes[3];
    for (int c = 0; c < 3; ++c) planes[c] = blob.ptr<float>(i, c);
    if (rgb) std::swap(planes[0], planes[2]);
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* pixel = picture.ptr<std::uint8_t>(y);
      const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(cols);
      float* b = planes[0] + row;
      float* g = planes[1] + row;
      float* r = planes[2] + row;
      for (int x = 0; x < cols; ++x, pixel += 3) {
        b[x] = (static_cast<float>(pixel[0]) - less) * times;
        g[x] = (static_cast<float>(pixel[1]) - less) * times;
        r[x] = (static_cast<float>(pixel[2]) - less) * times;
      }
    }
  }
  return blob;
}

}  // namespace quillet::platform
