// Neural inference for the vision back ends on the CPU. Owns finding the converted models beside
// the program, loading each network once per process and running it on the process's threads.
// Internal to the back ends: the logic above never sees a network or a tensor.
//
// The networks that dominate our time (ISNet, the text detector, the selfie segmenters, the face
// meshes and the attention mesh's region network, the pose landmark network, the face, palm and
// pose detectors, the text line recogniser) run compiled for oneDNN (backends/onednn), several
// times faster than on OpenCV's DNN module; ISNet and the face detector in bf16 where the
// processor has the instructions for it. A network that oneDNN cannot take, and every other
// network, runs on OpenCV's DNN module.
//
// Models live in ../share/quillet-vision/models relative to the running executable's folder
// (bin/, tests/ or bench/ of a build tree, or bin/ of an install prefix); nothing is fetched at
// run time. A loaded network stays cached for the life of the process: it is the service's own
// state, its size does not depend on the jobs, so memory stays flat from job to job.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/vision_helper_error.h"

namespace quillet::platform {

// The folder holding the converted models: QUILLET_MODELS when set, else found from the program's
// own file (also when the program was started through the dynamic loader).
std::filesystem::path modelsFolder();
// The models folder of an installation or build tree that holds `program`: share/quillet-vision/
// models beside the program's folder (bin/, or tests/ and bench/ of a build tree), or beside lib/
// for the program in its private folder lib/quillet-vision/.
std::filesystem::path modelsFolderOf(const std::filesystem::path& program);

class EngineNetwork;
struct EngineWeights;
struct OnnxGraph;

// One loaded network. Runs are serialised: either engine keeps its working buffers inside and
// is not safe to run from two threads at once.
class Model {
 public:
  Model(std::string fileName, cv::dnn::Net net);
  // On oneDNN: `engine` compiled for one picture, and optionally `batched`, the same network
  // compiled for a batch of several; a run of several pictures takes whole batches of those on
  // `batched` and the rest one after another on `engine`.
  Model(std::string fileName, std::unique_ptr<EngineNetwork> engine, std::string engineName,
        std::unique_ptr<EngineNetwork> batched = nullptr);
  ~Model();
  // On oneDNN: the same network compiled once more for each of several threads, one thread each.
  // A run of several pictures then runs them side by side, each lane on a thread of its own
  // taking its share one after another, instead of splitting each of a picture's steps between
  // the threads (see ENGINE_NETWORKS in inference.cpp).
  void runSideBySide(std::vector<std::unique_ptr<EngineNetwork>> lanes);
  // On oneDNN, a network of inputs of any width (a text line): `graph` is kept so that the
  // network is compiled again for each width it is run at, a multiple of `widthStep` columns.
  // The most recently used widths stay compiled, sharing their packed weights.
  void compileEachWidth(std::unique_ptr<OnnxGraph> graph, int widthStep, bool bf16, int threads,
                        std::shared_ptr<EngineWeights> weights);
  // What a blob's width must be a multiple of: 1 but for a network compiled for each width.
  int widthStep() const { return widthStep_; }
  const std::string& fileName() const { return fileName_; }
  // What runs the network: "OpenCV", "oneDNN f32" or "oneDNN bf16".
  const std::string& engineName() const { return engineName_; }

  // Runs the network on one NCHW float blob and returns a copy of the named output (the first
  // output when `output` is empty). Throws VisionHelperError "The model NAME failed." when OpenCV
  // fails.
  cv::Mat run(const cv::Mat& blob, const std::string& output = {});

  // The same for several named outputs from one forward pass, in the order asked.
  std::vector<cv::Mat> run(const cv::Mat& blob, const std::vector<std::string>& outputs);

  // The same for a network of several named inputs, one blob each.
  std::vector<cv::Mat> run(const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                           const std::vector<std::string>& outputs);

 private:
  std::vector<cv::Mat> runEngine(const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                                 const std::vector<std::string>& outputs);
  // The named outputs of one OpenCV pass; the caller holds the lock.
  std::vector<cv::Mat> forwardOpenCv(const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                                     const std::vector<std::string>& outputs);

  // The network compiled for a blob of that width (engine_ when it is that width's); nullptr
  // when the width is not a multiple of widthStep_.
  EngineNetwork* engineFor(int width);

  std::string fileName_;
  cv::dnn::Net net_;
  std::unique_ptr<OnnxGraph> graph_;
  int widthStep_ = 1;
  bool bf16_ = false;
  int threads_ = 1;
  std::shared_ptr<EngineWeights> weights_;  // packed once for every width
  std::vector<std::pair<int, std::unique_ptr<EngineNetwork>>> widths_;  // most recent first
  std::unique_ptr<EngineNetwork> engine_;
  std::unique_ptr<EngineNetwork> batched_;
  int batchSize_ = 1;
  std::vector<std::unique_ptr<EngineNetwork>> lanes_;
  std::string engineName_;
  std::mutex mutex_;
};

// The path of a file of the models folder. Throws VisionHelperError "The model NAME is missing;
// run scripts/models." when it is not there (for an ISNet model: "... is missing; install
// quillet-vision-isnet or run scripts/models.").
std::filesystem::path modelFile(const std::string& fileName);

// The error for a model file that is there but cannot be used: "The model NAME could not be
// loaded."
VisionHelperError unloadableModel(const std::string& fileName);

// The model of that file name (e.g. "selfie_segmentation.onnx"), loaded on first use and cached,
// on oneDNN when it is one of the networks measured faster there and oneDNN takes every node of
// it, else on OpenCV.
// Throws VisionHelperError "The model NAME is missing; run scripts/models." when the file is not
// there, and "The model NAME could not be loaded." when OpenCV rejects it.
// A name may add "#" and a variant to the file name: the same network, compiled with other outputs
// (on OpenCV every output is there anyway).
std::shared_ptr<Model> loadModel(const std::string& fileName);

// Copy `copy` (1 and up; 0 is loadModel's own) of that model: loaded and cached apart, so that it
// can run on another thread while the others run, as one Model's runs are serialised.
std::shared_ptr<Model> loadModelCopy(const std::string& fileName, int copy);

// The pose landmark network with its person segmentation computed too (a [1, 256, 256, 1] map of
// logits over the crop it reads), which costs a little more on each reading.
inline constexpr const char* POSE_WITH_SEGMENTATION = "pose_landmark_full.onnx#segmentation";

// How many floats each picture of a batch owns in one of a network's outputs, read from the
// output's own shape: its first axis must count the `batch` pictures, and each picture's share
// must be whole rows of `rowValues` floats, at least `minimumRows` of them (a network may append
// rows of its own after those the caller reads). Picture i's row r starts at
// output.ptr<float>() + i * stride + r * rowValues. Throws VisionHelperError "The model MODEL gave
// an output of an unexpected shape." when the output does not have that form.
std::size_t batchStride(const cv::Mat& output, std::size_t batch, std::size_t rowValues,
                        std::size_t minimumRows, const std::string& model);

// A network's single-channel output as an H x W float matrix over the output's own data, whether
// it is laid out [1, 1, H, W], [1, H, W, 1] or [1, H, W]. Throws VisionHelperError "The model
// MODEL gave an output of an unexpected shape." for any other shape.
cv::Mat outputPlane(const cv::Mat& output, const std::string& model);

// An NCHW float blob of one picture for a network: `bgr` (8-bit, 3 channels, already at the
// network's input size) turned to RGB when `rgb`, then (x - mean) * scale per channel.
cv::Mat inputBlob(const cv::Mat& bgr, bool rgb, double scale, double mean);

// The same for a batch of pictures of one size, one after another along the first axis. The
// values are OpenCV's blobFromImages' to the bit, in one pass over the pictures' bytes (it converts
// each picture to floats, subtracts, scales and splits it in four, with a picture's worth of
// floats allocated for each).
cv::Mat inputBlobs(const std::vector<cv::Mat>& pictures, bool rgb, double scale, double mean);

}  // namespace quillet::platform
