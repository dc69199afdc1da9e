// The networks compiled for oneDNN against the same ONNX files on OpenCV's DNN module, on
// fixture pictures: in float every output within 1e-3 of OpenCV's, in bf16 (where the processor
// has it) masks that cover the same pixels as the float ones. Also which engine each network is
// given, how a network oneDNN cannot run is refused, and a batch run picture by picture.
#include "backends/onednn/engine_network.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "backends/models/inference.h"
#include "backends/onednn/onnx_graph.h"
#include "backends/text/network_reader.h"
#include "backends/text/text_lines.h"
#include "backends/text/text_recognizer.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

bool haveModel(const std::string& name) {
  return fs::exists(fs::path(QUILLET_SOURCE_DIR) / "build-models" / name);
}

#define REQUIRE_MODEL(name) \
  if (!haveModel(name)) GTEST_SKIP() << name << " is not converted yet (scripts/models)"

// A network with the picture it is tested on and that picture's preparation.
struct Network {
  std::string file;
  std::string picture;
  bool rgb;
  double scale, mean;
  float maskThreshold;   // 0: its outputs are not masks
  bool reduced = false;  // runs in bf16 where the processor has it
};

// The text detector is fed as the text recogniser feeds it: BGR, normalised per channel.
const Network TEXT_DETECTOR{"ppocr_det_960.onnx", "imageTextN.png", false, 0, 0, 0.3f};

const std::vector<Network> MOVED = {
    {"isnet-384.onnx", "messi5.jpg", true, 1.0 / 256, 128, 0.5f, true},
    {"isnet-384.onnx", "astronaut.png", true, 1.0 / 256, 128, 0.5f, true},
    {"isnet-1024.onnx", "kite.jpg", true, 1.0 / 256, 128, 0.5f, true},
    TEXT_DETECTOR,
    {"selfie_segmentation.onnx", "astronaut.png", true, 1.0 / 255, 0, 0.5f},
    {"selfie_segmentation_landscape.onnx", "two-people.png", true, 1.0 / 255, 0, 0.5f},
    {"face_landmark.onnx", "astronaut.png", true, 1.0 / 255, 0, 0},
    {"face_landmark_with_attention_landmarks.onnx", "astronaut.png", true, 1.0 / 255, 0, 0},
    {"pose_landmark_full.onnx", "person.jpg", true, 1.0 / 255, 0, 0},
    // Fully connected heads (Gemm) on the pooled vector.
    // (a right hand, so that the handedness score is not near 0)
    {"hand_landmark_full.onnx", "hand-left-palm-flop.png", true, 1.0 / 255, 0, 0},
    // The detectors' heads end in rows of values per anchor (a Transpose and a Reshape).
    {"face_detection_short_range.onnx", "astronaut.png", true, 1.0 / 127.5, 127.5, 0},
    {"face_detection_short_range.onnx", "group-faces.jpg", true, 1.0 / 127.5, 127.5, 0},
    {"palm_detection_full.onnx", "hand-left-palm.png", true, 1.0 / 255, 0, 0},
    // Zeros padded once for two heads, and DepthToSpace.
    {"pose_detection.onnx", "basketball1.png", true, 1.0 / 127.5, 127.5, 0},
    // Rows of class scores of six maps joined, the last of 1 x 1 pixels.
    {"ssdlite_mobilenet_v2_coco.onnx", "basketball1.png", true, 1.0 / 127.5, 127.5, 0},
    // Attention over the columns of a text line: matmuls, softmax, 3-D and 5-D reshapes and
    // transposes, slices (the picture squeezed to the file's 48 x 320).
    {"ppocr_rec.onnx", "imageTextN.png", false, 1.0 / 127.5, 127.5, 0},
};

// The fixture picture as the network's input blob.
cv::Mat blobFor(const Network& network, const std::vector<std::int64_t>& shape) {
  cv::Mat picture =
      cv::imread(std::string(QUILLET_FIXTURES) + "/photos/" + network.picture, cv::IMREAD_COLOR);
  if (picture.empty()) {
    ADD_FAILURE() << "fixture " << network.picture << " is missing (scripts/fixtures)";
    return {};
  }
  const cv::Size size(static_cast<int>(shape[3]), static_cast<int>(shape[2]));
  cv::resize(picture, picture, size, 0, 0, cv::INTER_AREA);
  if (network.scale != 0) return inputBlob(picture, network.rgb, network.scale, network.mean);
  picture.convertTo(picture, CV_32FC3, 1.0 / 255);
  picture -= cv::Scalar(0.485, 0.456, 0.406);
  cv::divide(picture, cv::Scalar(0.229, 0.224, 0.225), picture);
  return inputBlob(picture, false, 1.0, 0.0);
}

cv::dnn::Net openCv(const std::string& file) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX((modelsFolder() / file).string());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

EngineNetwork compiled(const std::string& file, EnginePrecision precision) {
  return EngineNetwork(readOnnxGraph(modelsFolder() / file), precision, 2);
}

// Pixels at or above the threshold in both, over pixels at or above it in either.
double iou(const float* a, const float* b, std::size_t count, float threshold) {
  std::size_t both = 0, either = 0;
  for (std::size_t i = 0; i < count; ++i) {
    both += a[i] >= threshold && b[i] >= threshold;
    either += a[i] >= threshold || b[i] >= threshold;
  }
  return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

TEST(EngineNetwork, FloatOutputsMatchOpenCv) {
  for (const Network& network : MOVED) {
    SCOPED_TRACE(network.file + " on " + network.picture);
    if (!haveModel(network.file)) continue;
    EngineNetwork engine = compiled(network.file, EnginePrecision::f32);
    const cv::Mat blob = blobFor(network, engine.inputShape());
    if (blob.empty()) continue;
    cv::dnn::Net net = openCv(network.file);
    net.setInput(blob);
    std::vector<cv::Mat> expected;
    net.forward(expected, engine.outputNames());
    engine.run(blob.ptr<float>());
    for (std::size_t o = 0; o < expected.size(); ++o) {
      SCOPED_TRACE(engine.outputNames()[o]);
      ASSERT_EQ(static_cast<std::size_t>(expected[o].total()),
                static_cast<std::size_t>(std::abs(
                    std::accumulate(engine.outputShape(o).begin(), engine.outputShape(o).end(),
                                    std::int64_t{1}, std::multiplies<>()))));
      double worst = 0, range = 0;
      const float* want = expected[o].ptr<float>();
      for (std::size_t i = 0; i < expected[o].total(); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(want[i] - engine.output(o)[i])));
        range = std::max(range, static_cast<double>(std::abs(want[i])));
      }
      // Within 1e-3, or for outputs of large values (the pose network's segmentation logits
      // reach 1600) within 1e-3 of their size: float sums in another order differ by that much.
      EXPECT_LE(worst, 1e-3 * std::max(1.0, range));
      // (The hand's world landmarks are in metres: a hand spans less than 0.1.)
      EXPECT_GT(range, 0.03) << "an output of zeros proves nothing";
    }
  }
}

TEST(EngineNetwork, NoStepIsLeftToOneDnnsReferenceImplementation) {
  // The reference implementation is a plain loop, ten to a hundred times slower than a kernel
  // for the processor: a step there costs more than the whole network on OpenCV. Without AVX-512
  // (tests/CMakeLists.txt runs these tests so too) oneDNN's kernels take fewer layouts.
  std::set<std::string> files;
  for (const Network& network : MOVED) files.insert(network.file);
  for (const std::string& file : files) {
    if (!haveModel(file)) continue;
    const std::string steps = compiled(file, EnginePrecision::f32).describe();
    std::istringstream lines(steps);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find(" ref:"), std::string::npos) << file << ": " << line;
    }
  }
}

TEST(EngineNetwork, Bf16MasksCoverTheFloatMasks) {
  if (!bf16Available()) GTEST_SKIP() << "this processor has no bf16 instructions";
  for (const Network& network : MOVED) {
    if (!network.reduced || !haveModel(network.file)) continue;
    SCOPED_TRACE(network.file + " on " + network.picture);
    EngineNetwork exact = compiled(network.file, EnginePrecision::f32);
    EngineNetwork half = compiled(network.file, EnginePrecision::bf16);
    const cv::Mat blob = blobFor(network, exact.inputShape());
    if (blob.empty()) continue;
    exact.run(blob.ptr<float>());
    half.run(blob.ptr<float>());
    const auto& dims = exact.outputShape(0);
    const auto count = static_cast<std::size_t>(
        std::accumulate(dims.begin(), dims.end(), std::int64_t{1}, std::multiplies<>()));
    const std::size_t covered = static_cast<std::size_t>(
        std::count_if(exact.output(0), exact.output(0) + count,
                      [&](float v) { return v >= network.maskThreshold; }));
    EXPECT_GT(covered, count / 200) << "the mask should cover something";
    EXPECT_GE(iou(exact.output(0), half.output(0), count, network.maskThreshold), 0.97);
  }
}

// Text drawn onto the photos of text-photos/ by scripts/fixtures: the picture and its place.
struct PlacedText {
  std::string picture;
  cv::Rect2d place;
};

std::vector<PlacedText> placedTexts() {
  std::ifstream in(std::string(QUILLET_FIXTURES) + "/text-photos/words.tsv");
  std::vector<PlacedText> texts;
  std::string row;
  std::getline(in, row);  // the column names
  while (std::getline(in, row)) {
    std::istringstream fields(row);
    PlacedText text;
    double x = 0, y = 0, w = 0, h = 0;
    std::getline(fields, text.picture, '\t');
    fields >> x >> y >> w >> h;
    text.place = cv::Rect2d(x, y, w, h);
    texts.push_back(text);
  }
  return texts;
}

// The letters and digits (any character but ASCII punctuation and spaces) of classes of the line
// recogniser: class c is line c of its character list.
std::string lettersOf(const std::vector<int>& classes) {
  static const std::vector<std::string> characters = [] {
    std::ifstream in(modelsFolder() / "ppocr_keys_v1.txt");
    std::vector<std::string> list(1);
    for (std::string line; std::getline(in, line);) list.push_back(line);
    return list;
  }();
  std::string letters;
  for (const int c : classes) {
    const std::string& character =
        static_cast<std::size_t>(c) < characters.size() ? characters[c] : std::string(" ");
    const unsigned char first = character.empty() ? ' ' : character[0];
    if (first >= 0x80 || std::isalnum(first)) letters += character;
  }
  return letters;
}

// The classes of a line's steps as the reader decodes them: the best class of each step it reads,
// repeats merged, blanks (class 0) dropped.
std::vector<int> decoded(const float* probabilities, int steps, int classes) {
  std::vector<int> read;
  int previous = 0;
  for (int step = 0; step < steps; ++step) {
    const float* row = probabilities + static_cast<std::ptrdiff_t>(step) * classes;
    const int best = static_cast<int>(std::max_element(row, row + classes) - row);
    if (best != 0 && best != previous) read.push_back(best);
    previous = best;
  }
  return read;
}

TEST(EngineNetwork, TheLineRecogniserReadsRealLinesAsOnOpenCv) {
  // Lines the text detector finds on real pictures, each fed as the reader feeds it: padded to a
  // multiple of 64 columns, the widths the engine compiles the recogniser for. On the same input
  // the engine gives OpenCV's probabilities and the same best class at every step the reader
  // reads; and the padded line gives the letters and digits OpenCV read on it at its own width.
  REQUIRE_MODEL("ppocr_rec.onnx");
  REQUIRE_MODEL("ppocr_det_960.onnx");
  const std::string fixtures = std::string(QUILLET_FIXTURES);
  const std::vector<std::string> pictures = {"photos/imageTextN.png",
                                             "photos/imageTextR.png",
                                             "photos/page.png",
                                             "text-photos/sign-street.jpg",
                                             "text-photos/screen-notice.jpg",
                                             "text-photos/caption-fruits.jpg",
                                             "text-photos/edges-leuven.jpg",
                                             "text-photos/screen-dark.png"};
  const OnnxGraph file = readOnnxGraph(modelsFolder() / "ppocr_rec.onnx");
  cv::dnn::Net net = openCv("ppocr_rec.onnx");
  std::map<int, std::unique_ptr<EngineNetwork>> byWidth;
  const std::vector<PlacedText> placed = placedTexts();
  std::size_t lines = 0, longest = 0;
  for (const std::string& name : pictures) {
    const cv::Mat bgr = cv::imread(fixtures + "/" + name, cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << name << " is missing (scripts/fixtures)";
    for (const TextLine& line : detectTextLines(bgr)) {
      const cv::Mat colour = straightenLine(bgr, line);
      if (colour.empty()) continue;
      int used = 0;
      const cv::Mat blob = networkLineBlob(colour, 64, used);
      const int width = blob.size[3];
      ASSERT_EQ(width % 64, 0);
      SCOPED_TRACE(name + ", a line " + std::to_string(used) + " columns wide");
      auto& engine = byWidth[width];
      if (!engine) {
        OnnxGraph graph = file;
        graph.inputs.at(0).second.at(3) = width;
        engine = std::make_unique<EngineNetwork>(graph, EnginePrecision::f32, 2);
      }
      net.setInput(blob);
      const cv::Mat expected = net.forward().clone();
      engine->run(blob.ptr<float>());
      const auto& shape = engine->outputShape(0);
      ASSERT_EQ(static_cast<std::size_t>(shape.at(1) * shape.at(2)), expected.total());
      const int classes = static_cast<int>(shape[2]);
      const int steps = std::min(static_cast<int>(shape[1]), (used + 7) / 8 + 1);
      const float* want = expected.ptr<float>();
      const float* got = engine->output(0);
      double worst = 0;
      for (std::size_t i = 0; i < expected.total(); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(want[i] - got[i])));
      }
      EXPECT_LE(worst, 1e-3);
      for (int step = 0; step < steps; ++step) {
        const float* a = want + static_cast<std::ptrdiff_t>(step) * classes;
        const float* b = got + static_cast<std::ptrdiff_t>(step) * classes;
        EXPECT_EQ(std::max_element(a, a + classes) - a, std::max_element(b, b + classes) - b)
            << "step " << step;
      }
      // The line at its own width, as the reader fed OpenCV before: the same letters and digits
      // (punctuation and spaces may fall otherwise: two commas are read that were not), but on
      // illegible markings of the circuit board in screen-notice.jpg, where the padding, which
      // the squeeze-excitation blocks average over, changes what is guessed.
      int ownUsed = 0;
      net.setInput(networkLineBlob(colour, 1, ownUsed));
      const cv::Mat own = net.forward();
      const int ownSteps = std::min(own.size[1], (ownUsed + 7) / 8 + 1);
      const std::string before = lettersOf(decoded(own.ptr<float>(), ownSteps, classes));
      const std::string after = lettersOf(decoded(got, steps, classes));
      const bool placedThere = std::any_of(placed.begin(), placed.end(), [&](const PlacedText& t) {
        return name == "text-photos/" + t.picture && (t.place & line.bounds).area() > 0;
      });
      if (before != after) {
        EXPECT_TRUE(name == "text-photos/screen-notice.jpg" && !placedThere)
            << "read '" << before << "' at the line's own width, '" << after << "' padded";
      }
      ++lines;
      longest = std::max(longest, static_cast<std::size_t>(used));
    }
  }
  EXPECT_GE(lines, 60u);
  EXPECT_GE(longest, 640u) << "a long line should be among them";
}

TEST(EngineNetwork, TheMeasuredNetworksRunOnOneDnnAndTheOthersOnOpenCv) {
  struct Case {
    std::string file;
    std::string engine;
  };
  const std::string reduced = bf16Available() ? "oneDNN bf16" : "oneDNN f32";
  const Case cases[] = {
      {"isnet-384.onnx", reduced},
      {"ppocr_det_960.onnx", "oneDNN f32"},
      {"selfie_segmentation.onnx", "oneDNN f32"},
      {"face_landmark.onnx", "oneDNN f32"},
      {"face_landmark_with_attention_landmarks.onnx", "oneDNN f32"},
      {"face_landmark_with_attention_regions.onnx", "oneDNN f32"},
      {"pose_landmark_full.onnx", "oneDNN f32"},
      {"face_detection_short_range.onnx", reduced},
      {"palm_detection_full.onnx", "oneDNN f32"},
      {"pose_detection.onnx", "oneDNN f32"},
      {"hand_landmark_full.onnx", "oneDNN f32"},
      {"ssdlite_mobilenet_v2_coco.onnx", "oneDNN f32"},
      {"ppocr_rec.onnx", "oneDNN f32"},
  };
  for (const Case& c : cases) {
    if (!haveModel(c.file)) continue;
    EXPECT_EQ(loadModel(c.file)->engineName(), c.engine) << c.file;
  }
}

TEST(EngineNetwork, RefusesAtLoadANodeItCannotRun) {
  // A small graph with a node outside what the compiler takes.
  OnnxGraph graph;
  graph.inputs = {{"x", {1, 4, 8, 8}}};
  graph.outputs = {"y"};
  OnnxNode relu{"Relu", "first", {"x"}, {"r"}, {}};
  OnnxNode hardmax{"Hardmax", "the_hardmax", {"r"}, {"y"}, {}};
  graph.nodes = {relu, hardmax};
  try {
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    ADD_FAILURE() << "a graph with Hardmax compiled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the node the_hardmax (Hardmax) has no counterpart here");
  }
}

// A float constant of the given shape for a hand-made graph.
OnnxConstant floatConstant(std::vector<std::int64_t> dims, const std::vector<float>& values) {
  OnnxConstant constant;
  constant.dims = std::move(dims);
  constant.isFloat = true;
  constant.bytes.assign(reinterpret_cast<const char*>(values.data()),
                        values.size() * sizeof(float));
  return constant;
}

TEST(EngineNetwork, ActivationsFusedAfterAConvolutionKeepTheirOwnParameters) {
  // A 1x1 convolution (4 channels from 2) followed by a chain of activations; oneDNN 2.6 computes
  // two fused activations of one kind with different parameters wrongly.
  struct Step {
    std::string op;
    float a = 0, b = 0;  // Mul: factor; Clip: min, max; LeakyRelu: slope
    float apply(float x) const {
      if (op == "Relu") return std::max(x, 0.0f);
      if (op == "Sigmoid") return 1.0f / (1.0f + std::exp(-x));
      if (op == "Mul") return x * a;
      if (op == "Clip") return std::clamp(x, a, b);
      return x < 0 ? a * x : x;  // LeakyRelu
    }
  };
  const std::vector<std::vector<Step>> chains = {
      {{"Relu"}, {"Mul", 2}, {"Sigmoid"}, {"Mul", 3}},
      {{"Clip", -1, 1}, {"Clip", 0, 0.5f}},
      {{"LeakyRelu", 0.1f}, {"Mul", 1.5f}, {"LeakyRelu", 0.3f}},
  };
  const std::vector<float> weights{0.5f, -1.0f, 1.0f, 0.25f, -0.75f, 2.0f, 1.5f, 0.5f};
  const std::vector<float> bias{0.1f, -0.2f, 0.3f, 0.0f};
  std::vector<float> input(2 * 5 * 5);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.7f * i) * 2.0f;
  for (const auto& chain : chains) {
    OnnxGraph graph;
    graph.inputs = {{"x", {1, 2, 5, 5}}};
    graph.constants["w"] = floatConstant({4, 2, 1, 1}, weights);
    graph.constants["b"] = floatConstant({4}, bias);
    graph.nodes.push_back({"Conv", "conv", {"x", "w", "b"}, {"t0"}, {}});
    std::string trace;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const Step& step = chain[i];
      trace += step.op + " ";
      OnnxNode node{step.op,
                    "n" + std::to_string(i),
                    {"t" + std::to_string(i)},
                    {"t" + std::to_string(i + 1)},
                    {}};
      if (step.op == "Mul") {
        graph.constants["k" + std::to_string(i)] = floatConstant({}, {step.a});
        node.inputs.push_back("k" + std::to_string(i));
      } else if (step.op == "Clip") {
        node.attributes["min"].real = step.a;
        node.attributes["max"].real = step.b;
      } else if (step.op == "LeakyRelu") {
        node.attributes["alpha"].real = step.a;
      }
      graph.nodes.push_back(node);
    }
    graph.outputs = {"t" + std::to_string(chain.size())};
    SCOPED_TRACE(trace);
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    network.run(input.data());
    double worst = 0;
    for (int o = 0; o < 4; ++o) {
      for (int p = 0; p < 25; ++p) {
        float value = bias[o] + weights[o * 2] * input[p] + weights[o * 2 + 1] * input[25 + p];
        for (const Step& step : chain) value = step.apply(value);
        worst =
            std::max(worst, static_cast<double>(std::abs(network.output(0)[o * 25 + p] - value)));
      }
    }
    EXPECT_LE(worst, 1e-5);
  }
}

TEST(EngineNetwork, AResidualAddedAfterAnActivationIsAddedByAConvolutionsOwnKernel) {
  // y = Clip(Conv(x), 0, 6) + x, the inverted residual block of the detectors. Without AVX-512
  // (the engine tests also run so: tests/CMakeLists.txt) oneDNN leaves such a convolution to its
  // reference implementation when the residual is written onto after the activation.
  const std::int64_t channels = 16, side = 6;
  std::vector<float> weights(channels * channels);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(0.37f * i) * 0.5f;
  const std::vector<float> bias(channels, 0.25f);
  std::vector<float> input(channels * side * side);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.61f * i) * 3.0f;
  OnnxGraph graph;
  graph.inputs = {{"x", {1, channels, side, side}}};
  graph.constants["w"] = floatConstant({channels, channels, 1, 1}, weights);
  graph.constants["b"] = floatConstant({channels}, bias);
  OnnxNode clip{"Clip", "clip", {"c"}, {"r"}, {}};
  clip.attributes["min"].real = 0;
  clip.attributes["max"].real = 6;
  graph.nodes = {{"Conv", "conv", {"x", "w", "b"}, {"c"}, {}},
                 clip,
                 {"Add", "residual", {"r", "x"}, {"y"}, {}}};
  graph.outputs = {"y"};
  EngineNetwork network(graph, EnginePrecision::f32, 1);
  const std::string steps = network.describe();
  EXPECT_EQ(steps.find("ref:"), std::string::npos) << steps;
  network.run(input.data());
  double worst = 0;
  const std::int64_t pixels = side * side;
  for (std::int64_t o = 0; o < channels; ++o) {
    for (std::int64_t p = 0; p < pixels; ++p) {
      float sum = bias[o];
      for (std::int64_t i = 0; i < channels; ++i)
        sum += weights[o * channels + i] * input[i * pixels + p];
      const float want = std::clamp(sum, 0.0f, 6.0f) + input[o * pixels + p];
      worst =
          std::max(worst, static_cast<double>(std::abs(network.output(0)[o * pixels + p] - want)));
    }
  }
  EXPECT_LE(worst, 1e-5);
}

TEST(EngineNetwork, AFullyConnectedLayerOnAPooledVectorIsComputedAsOnnxDefinesIt) {
  // Pooled to 3 values, flattened, then A x B' * alpha + C * beta with B' = B or its transpose.
  struct Case {
    const char* name;
    bool transposed;
    std::vector<float> bias;  // empty: no C
    float alpha, beta;
  };
  const Case cases[] = {
      {"B as stored [K, M], C per output", false, {0.5f, -1.0f}, 2.0f, 0.5f},
      {"B transposed [M, K], one C for all", true, {0.25f}, 1.0f, 3.0f},
      {"no C", true, {}, 1.0f, 1.0f},
  };
  const std::vector<float> input{1, 2, 3, 4, -1, -2, -3, -4, 0.5f, 0.5f, 1.5f, 1.5f};
  const std::vector<float> pooled{2.5f, -2.5f, 1.0f};
  const std::vector<float> matrix{0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -0.75f};  // M = 2 rows of K = 3
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxGraph graph;
    graph.inputs = {{"x", {1, 3, 2, 2}}};
    std::vector<float> stored = matrix;
    if (!c.transposed) {
      for (int k = 0; k < 3; ++k) {
        for (int m = 0; m < 2; ++m) stored[k * 2 + m] = matrix[m * 3 + k];
      }
    }
    graph.constants["b"] = floatConstant(
        c.transposed ? std::vector<std::int64_t>{2, 3} : std::vector<std::int64_t>{3, 2}, stored);
    OnnxNode gemm{"Gemm", "the_gemm", {"flat", "b"}, {"y"}, {}};
    if (!c.bias.empty()) {
      graph.constants["c"] = floatConstant({static_cast<std::int64_t>(c.bias.size())}, c.bias);
      gemm.inputs.push_back("c");
    }
    gemm.attributes["transB"].integer = c.transposed ? 1 : 0;
    gemm.attributes["alpha"].real = c.alpha;
    gemm.attributes["beta"].real = c.beta;
    graph.nodes = {{"GlobalAveragePool", "pool", {"x"}, {"p"}, {}},
                   {"Flatten", "flatten", {"p"}, {"flat"}, {}},
                   gemm};
    graph.outputs = {"y"};
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    network.run(input.data());
    for (int m = 0; m < 2; ++m) {
      float want = c.bias.empty() ? 0.0f : c.beta * c.bias[c.bias.size() == 1 ? 0 : m];
      for (int k = 0; k < 3; ++k) want += c.alpha * pooled[k] * matrix[m * 3 + k];
      EXPECT_NEAR(network.output(0)[m], want, 1e-5) << "output " << m;
    }
  }
  // A Gemm on anything but a vector is refused by name.
  OnnxGraph graph;
  graph.inputs = {{"x", {1, 3, 2, 2}}};
  graph.constants["b"] = floatConstant({2, 3}, matrix);
  OnnxNode gemm{"Gemm", "the_gemm", {"p", "b"}, {"y"}, {}};
  gemm.attributes["transA"].integer = 1;
  graph.nodes = {{"GlobalAveragePool", "pool", {"x"}, {"p"}, {}}, gemm};
  graph.outputs = {"y"};
  try {
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    ADD_FAILURE() << "a Gemm with its first operand transposed compiled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the node the_gemm multiplies more than a vector");
  }
}

TEST(EngineNetwork, ZerosPaddedAroundAPictureBeforeAConvolutionArePartOfIt) {
  // Pad (one row on top, two columns on the right) then a 3x3 sum over one channel, as the pose
  // network pads before its strided depthwise convolutions; a pad read by anything else is
  // refused.
  std::vector<float> input(4 * 4);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 7) - 2.5f;
  auto padded = [](const std::string& reader) {
    OnnxGraph graph;
    graph.inputs = {{"x", {1, 1, 4, 4}}};
    graph.constants["w"] = floatConstant({1, 1, 3, 3}, std::vector<float>(9, 1.0f));
    OnnxNode pad{"Pad", "the_pad", {"x"}, {"p"}, {}};
    pad.attributes["pads"].integers = {0, 0, 1, 0, 0, 0, 0, 2};
    graph.nodes.push_back(pad);
    graph.nodes.push_back(
        {reader,
         "reader",
         reader == "Conv" ? std::vector<std::string>{"p", "w"} : std::vector<std::string>{"p"},
         {"y"},
         {}});
    graph.outputs = {"y"};
    return graph;
  };
  EngineNetwork network(padded("Conv"), EnginePrecision::f32, 1);
  // The padded picture is 5 x 6; the valid 3x3 sums give 3 x 4.
  ASSERT_EQ(network.outputShape(0), (std::vector<std::int64_t>{1, 1, 3, 4}));
  network.run(input.data());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      float sum = 0;
      for (int dy = 0; dy < 3; ++dy) {
        for (int dx = 0; dx < 3; ++dx) {
          const int row = y + dy - 1, column = x + dx;  // in the unpadded picture
          if (row >= 0 && row < 4 && column < 4) sum += input[row * 4 + column];
        }
      }
      EXPECT_NEAR(network.output(0)[y * 4 + x], sum, 1e-5) << y << "," << x;
    }
  }
  try {
    EngineNetwork refused(padded("Relu"), EnginePrecision::f32, 1);
    ADD_FAILURE() << "a pad read by a Relu compiled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the node the_pad pads other axes than channels");
  }
}

// An integer constant (pads, axes) for a hand-made graph.
OnnxConstant integerConstant(std::vector<std::int64_t> values) {
  OnnxConstant constant;
  constant.dims = {static_cast<std::int64_t>(values.size())};
  constant.integers = std::move(values);
  return constant;
}

// The largest difference between an output and the expected values.
double worstDifference(const float* output, const std::vector<double>& expected) {
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(output[i]) - expected[i]));
  }
  return worst;
}

TEST(EngineNetwork, APadIsTakenInOnlyWhenItPadsWithZerosWhereItSays) {
  // Pad then a 3x3 sum, the pad given in each opset's way. Only zero padding is a convolution's
  // own; a value or an order of axes that is not read is refused, naming the node.
  struct Case {
    const char* name;
    std::function<void(OnnxNode&, OnnxGraph&)> give;
    float value;                   // what ONNX pads with
    int top, left, bottom, right;  // where ONNX pads
    std::string refusal;           // empty: computed
  };
  const std::string notZeros = "the node the_pad pads other than with zeros on 4 axes";
  const Case cases[] = {
      {"value attribute 0 (before opset 11)",
       [](OnnxNode& pad, OnnxGraph&) {
         pad.attributes["pads"].integers = {0, 0, 1, 0, 0, 0, 0, 2};
         pad.attributes["value"].real = 0;
       },
       0, 1, 0, 0, 2, ""},
      {"value attribute 1.5 (before opset 11)",
       [](OnnxNode& pad, OnnxGraph&) {
         pad.attributes["pads"].integers = {0, 0, 1, 0, 0, 0, 0, 2};
         pad.attributes["value"].real = 1.5f;
       },
       1.5f, 1, 0, 0, 2, notZeros},
      {"pads and constant_value 0 as inputs",
       [](OnnxNode& pad, OnnxGraph& graph) {
         graph.constants["pads"] = integerConstant({0, 0, 1, 0, 0, 0, 0, 2});
         graph.constants["value"] = floatConstant({}, {0});
         pad.inputs = {"x", "pads", "value"};
       },
       0, 1, 0, 0, 2, ""},
      {"constant_value 1.5 as an input",
       [](OnnxNode& pad, OnnxGraph& graph) {
         graph.constants["pads"] = integerConstant({0, 0, 1, 0, 0, 0, 0, 2});
         graph.constants["value"] = floatConstant({}, {1.5f});
         pad.inputs = {"x", "pads", "value"};
       },
       1.5f, 1, 0, 0, 2, notZeros},
      {"axes in another order (opset 18)",  // the pads are width's before height's
       [](OnnxNode& pad, OnnxGraph& graph) {
         graph.constants["pads"] = integerConstant({0, 0, 1, 0, 0, 0, 0, 2});
         graph.constants["axes"] = integerConstant({0, 1, 3, 2});
         pad.inputs = {"x", "pads", "", "axes"};
       },
       0, 0, 1, 2, 0, "the node the_pad pads chosen axes"},
  };
  std::vector<float> input(4 * 4);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 7) - 2.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxGraph graph;
    graph.inputs = {{"x", {1, 1, 4, 4}}};
    graph.constants["w"] = floatConstant({1, 1, 3, 3}, std::vector<float>(9, 1.0f));
    OnnxNode pad{"Pad", "the_pad", {"x"}, {"p"}, {}};
    c.give(pad, graph);
    graph.nodes = {pad, {"Conv", "sum", {"p", "w"}, {"y"}, {}}};
    graph.outputs = {"y"};
    const int rows = 4 + c.top + c.bottom - 2, columns = 4 + c.left + c.right - 2;
    std::vector<double> expected;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x) {
        double sum = 0;
        for (int dy = 0; dy < 3; ++dy) {
          for (int dx = 0; dx < 3; ++dx) {
            const int row = y + dy - c.top, column = x + dx - c.left;  // in the unpadded picture
            sum += row >= 0 && row < 4 && column >= 0 && column < 4 ? input[row * 4 + column]
                                                                    : c.value;
          }
        }
        expected.push_back(sum);
      }
    }
    std::unique_ptr<EngineNetwork> network;
    try {
      network = std::make_unique<EngineNetwork>(graph, EnginePrecision::f32, 1);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
      continue;
    }
    const std::vector<std::int64_t> shape = network->outputShape(0);
    network->run(input.data());
    const double worst = shape == std::vector<std::int64_t>{1, 1, rows, columns}
                             ? worstDifference(network->output(0), expected)
                             : INFINITY;
    if (c.refusal.empty()) {
      EXPECT_LE(worst, 1e-5);
    } else {
      ADD_FAILURE() << "compiled, " << shape[2] << " x " << shape[3] << " (ONNX: " << rows << " x "
                    << columns << "), at most " << worst << " from ONNX's values";
    }
  }
}

TEST(EngineNetwork, ChannelsPaddedWithZerosAreZerosWhateverTheBufferHeldBefore) {
  // w = conv(x) (8 channels) dies when s = conv(w) (3 channels) is made, so the padded tensor p
  // (8 channels again) may take w's buffer; y = conv(p) weighs each channel of p differently.
  struct Case {
    std::int64_t before, after;
  };
  const Case cases[] = {{2, 3}, {0, 5}, {5, 0}};
  constexpr int kSide = 5, kPixels = kSide * kSide;
  std::vector<float> input(3 * kPixels);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.9f * i) * 3.0f;
  // 1 x 1 convolution weights [out][in] of simple distinct values.
  const auto weights = [](int out, int in, float step) {
    std::vector<float> w(static_cast<std::size_t>(out * in));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = step * static_cast<float>(i % 7) - 1.0f;
    return w;
  };
  const auto apply = [](const std::vector<double>& x, const std::vector<float>& w, int out) {
    const int in = static_cast<int>(w.size()) / out;
    std::vector<double> y(static_cast<std::size_t>(out * kPixels), 0.0);
    for (int o = 0; o < out; ++o) {
      for (int i = 0; i < in; ++i) {
        for (int p = 0; p < kPixels; ++p) y[o * kPixels + p] += w[o * in + i] * x[i * kPixels + p];
      }
    }
    return y;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " before, " + std::to_string(c.after) + " after");
    const int padded = static_cast<int>(3 + c.before + c.after);
    ASSERT_EQ(padded, 8);
    OnnxGraph graph;
    graph.inputs = {{"x", {1, 3, kSide, kSide}}};
    graph.constants["a"] = floatConstant({8, 3, 1, 1}, weights(8, 3, 0.5f));
    graph.constants["b"] = floatConstant({3, 8, 1, 1}, weights(3, 8, 0.25f));
    graph.constants["c"] = floatConstant({2, 8, 1, 1}, weights(2, 8, 0.75f));
    graph.constants["pads"] = integerConstant({0, c.before, 0, 0, 0, c.after, 0, 0});
    graph.nodes = {{"Conv", "wide", {"x", "a"}, {"w"}, {}},
                   {"Conv", "narrow", {"w", "b"}, {"s"}, {}},
                   {"Pad", "the_pad", {"s", "pads"}, {"p"}, {}},
                   {"Conv", "weigh", {"p", "c"}, {"y"}, {}}};
    graph.outputs = {"y"};
    const std::vector<double> x(input.begin(), input.end());
    const std::vector<double> narrow =
        apply(apply(x, weights(8, 3, 0.5f), 8), weights(3, 8, 0.25f), 3);
    std::vector<double> pad(static_cast<std::size_t>(8 * kPixels), 0.0);
    std::copy(narrow.begin(), narrow.end(), pad.begin() + c.before * kPixels);
    const std::vector<double> expected = apply(pad, weights(2, 8, 0.75f), 2);
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    for (int run = 0; run < 2; ++run) {
      network.run(input.data());
      EXPECT_LE(worstDifference(network.output(0), expected), 1e-4) << "run " << run;
    }
  }
}

// ONNX's Resize of a C x size x size tensor by `scale` on both axes (output size floor(size *
// scale)): linear on half_pixel coordinates, or nearest on asymmetric ones rounded down. The
// output pixel o samples the input at (o + 0.5) / scale - 0.5, or floor(o / scale): by the scale
// as given, not by the ratio of the sizes.
std::vector<double> onnxResize(const std::vector<float>& in, int channels, int size, float scale,
                               bool linear) {
  const int out = static_cast<int>(std::floor(static_cast<float>(size) * scale));
  // The two input pixels an output pixel reads along one axis and the weight of the second.
  struct Taps {
    int first, second;
    double weight;
  };
  std::vector<Taps> taps;
  for (int o = 0; o < out; ++o) {
    if (!linear) {
      const int i =
          std::min(size - 1, static_cast<int>(std::floor(o / static_cast<double>(scale))));
      taps.push_back({i, i, 0});
      continue;
    }
    const double x = std::clamp((o + 0.5) / scale - 0.5, 0.0, size - 1.0);
    const int first = static_cast<int>(std::floor(x));
    taps.push_back({first, std::min(first + 1, size - 1), x - first});
  }
  std::vector<double> result;
  for (int c = 0; c < channels; ++c) {
    const float* plane = in.data() + c * size * size;
    for (const Taps& row : taps) {
      for (const Taps& column : taps) {
        const auto at = [&](int r, int k) { return static_cast<double>(plane[r * size + k]); };
        const double top = at(row.first, column.first) * (1 - column.weight) +
                           at(row.first, column.second) * column.weight;
        const double bottom = at(row.second, column.first) * (1 - column.weight) +
                              at(row.second, column.second) * column.weight;
        result.push_back(top * (1 - row.weight) + bottom * row.weight);
      }
    }
  }
  return result;
}

TEST(EngineNetwork, AResizeIsComputedAsOnnxDefinesItOrRefused) {
  struct Case {
    const char* name;
    bool linear;
    int size;
    float scale;  // 0: none given (an Upsample with its scales in an attribute, opset 7)
    std::string refusal;
    bool antialias = false;
  };
  const std::string notWhole = "the node the_resize resizes by a scale that gives no whole size";
  const Case cases[] = {
      {"linear, 4 x 2", true, 4, 2.0f, ""},
      {"linear, 4 x 1.5", true, 4, 1.5f, ""},
      {"linear, 4 x 0.5", true, 4, 0.5f, ""},
      {"linear, 5 x 1.5 = 7.5", true, 5, 1.5f, notWhole},
      {"linear, 5 x 0.5 = 2.5", true, 5, 0.5f, notWhole},
      {"linear, 4 x 0.5 antialiased (opset 18)", true, 4, 0.5f,
       "the node the_resize resizes with antialias, axes or keep_aspect_ratio_policy", true},
      {"nearest, 3 x 2", false, 3, 2.0f, ""},
      {"nearest, 2 x 2.4 = 4.8", false, 2, 2.4f, notWhole},
      {"Upsample without a scales input", false, 3, 0,
       "the node the_resize has no constant output size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int out = static_cast<int>(std::floor(static_cast<float>(c.size) * c.scale));
    std::vector<float> input(2 * c.size * c.size);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 3 * std::sin(1.3f * i) + i % 5;
    OnnxGraph graph;
    graph.inputs = {{"x", {1, 2, c.size, c.size}}};
    graph.outputs = {"y"};
    OnnxNode resize{"Resize", "the_resize", {"x", "", "scales"}, {"y"}, {}};
    if (c.scale == 0) {
      resize.op = "Upsample";
      resize.inputs = {"x"};
    } else {
      graph.constants["scales"] = floatConstant({4}, {1, 1, c.scale, c.scale});
    }
    resize.attributes["mode"].text = c.linear ? "linear" : "nearest";
    if (!c.linear) {
      resize.attributes["coordinate_transformation_mode"].text = "asymmetric";
      resize.attributes["nearest_mode"].text = "floor";
    }
    if (c.antialias) resize.attributes["antialias"].integer = 1;
    graph.nodes = {resize};
    std::unique_ptr<EngineNetwork> network;
    try {
      network = std::make_unique<EngineNetwork>(graph, EnginePrecision::f32, 1);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
      continue;
    }
    if (c.antialias) {  // its filter is not in onnxResize
      ADD_FAILURE() << "compiled";
      continue;
    }
    const std::vector<std::int64_t> shape = network->outputShape(0);
    network->run(input.data());
    const double worst =
        shape == std::vector<std::int64_t>{1, 2, out, out}
            ? worstDifference(network->output(0), onnxResize(input, 2, c.size, c.scale, c.linear))
            : INFINITY;
    if (c.refusal.empty()) {
      EXPECT_LE(worst, 1e-5);
    } else {
      ADD_FAILURE() << "compiled, at most " << worst << " from ONNX's values";
    }
  }
}

TEST(EngineNetwork, AConvolutionReadingAnEnlargedPictureGivesOnnxsValuesWhereverItRuns) {
  // Relu, Resize, a 1 x 1 convolution, Clip and a residual added. Where the convolution narrows
  // the channels of an enlarged picture it runs before the resampling, which then takes the
  // activation and the residual: the values stay those of ONNX's order.
  struct Case {
    const char* name;
    bool linear;
    float scale;
    int in, out;  // channels
    bool before;  // the convolution runs before the resampling
  };
  const Case cases[] = {
      {"linear x 2, 8 channels to 3", true, 2.0f, 8, 3, true},
      {"linear x 1.5, 8 channels to 3", true, 1.5f, 8, 3, true},
      {"nearest x 2, 8 channels to 3", false, 2.0f, 8, 3, true},
      {"linear x 0.5, 8 channels to 3 (less work after)", true, 0.5f, 8, 3, false},
      {"linear x 2, 3 channels to 8", true, 2.0f, 3, 8, true},
  };
  const int size = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int out = static_cast<int>(std::floor(static_cast<float>(size) * c.scale));
    std::vector<float> input(c.in * size * size), residual(c.out * out * out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 3 * std::sin(1.3f * i) + i % 5 - 1;
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = std::cos(0.9f * i);
    std::vector<float> weights(c.out * c.in), bias(c.out);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(0.61f * i + 0.3f);
    for (std::size_t o = 0; o < bias.size(); ++o) bias[o] = 0.5f * o - 1.4f;
    OnnxGraph graph;
    graph.inputs = {{"x", {1, c.in, size, size}}, {"r", {1, c.out, out, out}}};
    graph.outputs = {"y"};
    graph.constants["scales"] = floatConstant({4}, {1, 1, c.scale, c.scale});
    graph.constants["w"] = floatConstant({c.out, c.in, 1, 1}, weights);
    graph.constants["b"] = floatConstant({c.out}, bias);
    OnnxNode resize{"Resize", "resize", {"relu", "", "scales"}, {"large"}, {}};
    resize.attributes["mode"].text = c.linear ? "linear" : "nearest";
    if (!c.linear) {
      resize.attributes["coordinate_transformation_mode"].text = "asymmetric";
      resize.attributes["nearest_mode"].text = "floor";
    }
    OnnxNode clip{"Clip", "clip", {"conv"}, {"clipped"}, {}};
    clip.attributes["min"].real = -0.5f;
    clip.attributes["max"].real = 1.5f;
    graph.nodes = {{"Relu", "relu", {"x"}, {"relu"}, {}},
                   resize,
                   {"Conv", "conv", {"large", "w", "b"}, {"conv"}, {}},
                   clip,
                   {"Add", "add", {"clipped", "r"}, {"y"}, {}}};
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    EXPECT_EQ(network.describe().find("(before resampling)") != std::string::npos, c.before)
        << network.describe();
    network.run(std::vector<const float*>{input.data(), residual.data()});

    std::vector<float> positive(input);
    for (float& value : positive) value = std::max(value, 0.0f);
    const std::vector<double> large = onnxResize(positive, c.in, size, c.scale, c.linear);
    std::vector<double> expected(residual.size());
    double lowest = INFINITY, highest = -INFINITY;
    const int pixels = out * out;
    for (int o = 0; o < c.out; ++o) {
      for (int p = 0; p < pixels; ++p) {
        double sum = bias[o];
        for (int i = 0; i < c.in; ++i) sum += weights[o * c.in + i] * large[i * pixels + p];
        lowest = std::min(lowest, sum);
        highest = std::max(highest, sum);
        expected[o * pixels + p] = std::clamp(sum, -0.5, 1.5) + residual[o * pixels + p];
      }
    }
    EXPECT_LT(lowest, -0.5) << "the clip cuts below";
    EXPECT_GT(highest, 1.5) << "the clip cuts above";
    EXPECT_LE(worstDifference(network.output(0), expected), 1e-5);
  }
}

TEST(EngineNetwork, AConvolutionOfAFewChannelsIntoOneGivesOnnxsValues) {
  // Run as a convolution of each channel and a sum of them (up to 16 channels): the activation
  // after it applies to the sum, not to each channel's part, and the padding, stride and
  // dilation are the convolution's own.
  struct Case {
    const char* name;
    int channels, kernel, pad, stride, dilation;
    bool split;
  };
  const Case cases[] = {
      {"8 channels, 3 x 3", 8, 3, 1, 1, 1, true},
      {"16 channels, 3 x 3, stride 2", 16, 3, 1, 2, 1, true},
      {"3 channels, 5 x 5, dilation 2", 3, 5, 4, 1, 2, true},
      {"24 channels, 3 x 3 (one step)", 24, 3, 1, 1, 1, false},
  };
  const int size = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> input(c.channels * size * size);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 2 * std::sin(0.7f * i) + i % 3 - 1;
    std::vector<float> weights(c.channels * c.kernel * c.kernel);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.1f * i + 0.2f);
    const float bias = -0.3f;
    OnnxGraph graph;
    graph.inputs = {{"x", {1, c.channels, size, size}}};
    graph.outputs = {"y"};
    graph.constants["w"] = floatConstant({1, c.channels, c.kernel, c.kernel}, weights);
    graph.constants["b"] = floatConstant({1}, {bias});
    OnnxNode conv{"Conv", "conv", {"x", "w", "b"}, {"conv"}, {}};
    conv.attributes["pads"].integers = {c.pad, c.pad, c.pad, c.pad};
    conv.attributes["strides"].integers = {c.stride, c.stride};
    conv.attributes["dilations"].integers = {c.dilation, c.dilation};
    graph.nodes = {conv, {"Relu", "relu", {"conv"}, {"y"}, {}}};
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    EXPECT_EQ(network.describe().find("conv#each") != std::string::npos, c.split)
        << network.describe();
    network.run(input.data());

    const int span = c.dilation * (c.kernel - 1) + 1;
    const int out = (size + 2 * c.pad - span) / c.stride + 1;
    std::vector<double> expected(out * out);
    int negative = 0;
    for (int y = 0; y < out; ++y) {
      for (int x = 0; x < out; ++x) {
        double sum = bias;
        for (int ch = 0; ch < c.channels; ++ch) {
          for (int ky = 0; ky < c.kernel; ++ky) {
            for (int kx = 0; kx < c.kernel; ++kx) {
              const int iy = y * c.stride - c.pad + ky * c.dilation;
              const int ix = x * c.stride - c.pad + kx * c.dilation;
              if (iy < 0 || ix < 0 || iy >= size || ix >= size) continue;
              sum += weights[(ch * c.kernel + ky) * c.kernel + kx] *
                     input[(ch * size + iy) * size + ix];
            }
          }
        }
        negative += sum < 0;
        expected[y * out + x] = std::max(sum, 0.0);
      }
    }
    EXPECT_GT(negative, 0) << "the activation cuts some sums";
    EXPECT_LE(worstDifference(network.output(0), expected), 1e-4);
  }
}

TEST(EngineNetwork, ChannelsMovedIntoPixelsGoWhereOnnxPutsThem) {
  // DepthToSpace (DCR) of the network's plain input and of a convolution's result (channels-last
  // where the processor has the kernels for it): output pixel (y * 2 + i, x * 2 + j) of channel c
  // is input pixel (y, x) of channel (i * 2 + j) * 3 + c.
  const int channels = 12, side = 3, block = 2, outChannels = channels / (block * block);
  std::vector<float> input(channels * side * side);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 4 + i % 3;
  std::vector<float> weights(channels * channels), bias(channels);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(0.53f * i);
  for (int o = 0; o < channels; ++o) bias[o] = 0.1f * o;
  for (const bool convolved : {false, true}) {
    SCOPED_TRACE(convolved ? "after a convolution" : "of the input");
    OnnxGraph graph;
    graph.inputs = {{"x", {1, channels, side, side}}};
    graph.outputs = {"y"};
    graph.constants["w"] = floatConstant({channels, channels, 1, 1}, weights);
    graph.constants["b"] = floatConstant({channels}, bias);
    OnnxNode move{"DepthToSpace", "move", {convolved ? "c" : "x"}, {"y"}, {}};
    move.attributes["blocksize"].integer = block;
    if (convolved) graph.nodes.push_back({"Conv", "conv", {"x", "w", "b"}, {"c"}, {}});
    graph.nodes.push_back(move);
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    ASSERT_EQ(network.outputShape(0),
              (std::vector<std::int64_t>{1, outChannels, side * block, side * block}));
    network.run(input.data());
    std::vector<double> moved(input.size());
    for (int c = 0; c < channels; ++c) {
      for (int p = 0; p < side * side; ++p) {
        double value = input[c * side * side + p];
        if (convolved) {
          value = bias[c];
          for (int k = 0; k < channels; ++k) {
            value += weights[c * channels + k] * input[k * side * side + p];
          }
        }
        const int i = c / outChannels / block, j = c / outChannels % block, y = p / side,
                  x = p % side;
        const int row = y * block + i, column = x * block + j;
        moved[((c % outChannels) * side * block + row) * side * block + column] = value;
      }
    }
    EXPECT_LE(worstDifference(network.output(0), moved), 1e-5);
  }
}

TEST(EngineNetwork, RowsOfValuesPerAnchorJoinInTheirOrder) {
  // A detector's heads: on each feature map a 1 x 1 convolution gives 2 anchors of 3 values a
  // pixel, turned to channels-last and read as rows of 3 (Transpose, Reshape), the rows of the
  // maps joined one after another (Concat). Row (pixel * 2 + anchor) of a map holds that anchor's
  // values.
  const int values = 3, anchors = 2, channels = values * anchors, in = 4;
  const std::vector<int> sides = {4, 2, 3};
  std::vector<float> weights(channels * in), bias(channels);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(0.7f * i + 0.2f);
  for (int o = 0; o < channels; ++o) bias[o] = 0.25f * o;
  OnnxGraph graph;
  graph.constants["w"] = floatConstant({channels, in, 1, 1}, weights);
  graph.constants["b"] = floatConstant({channels}, bias);
  std::vector<std::vector<float>> maps;
  std::vector<double> expected;
  OnnxNode join{"Concat", "join", {}, {"rows"}, {}};
  join.attributes["axis"].integer = 1;
  for (std::size_t m = 0; m < sides.size(); ++m) {
    const std::string k = std::to_string(m);
    const int side = sides[m], pixels = side * side;
    graph.inputs.push_back({"x" + k, {1, in, side, side}});
    graph.constants["shape" + k] = integerConstant({1, pixels * anchors, values});
    OnnxNode turn{"Transpose", "turn" + k, {"c" + k}, {"t" + k}, {}};
    turn.attributes["perm"].integers = {0, 2, 3, 1};
    graph.nodes.push_back({"Conv", "conv" + k, {"x" + k, "w", "b"}, {"c" + k}, {}});
    graph.nodes.push_back(turn);
    graph.nodes.push_back({"Reshape", "rows" + k, {"t" + k, "shape" + k}, {"r" + k}, {}});
    join.inputs.push_back("r" + k);
    std::vector<float> map(in * pixels);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = std::cos(0.3f * i + m);
    for (int p = 0; p < pixels; ++p) {
      for (int o = 0; o < channels; ++o) {
        double sum = bias[o];
        for (int i = 0; i < in; ++i) sum += weights[o * in + i] * map[i * pixels + p];
        expected.push_back(sum);
      }
    }
    maps.push_back(std::move(map));
  }
  graph.nodes.push_back(join);
  graph.outputs = {"rows"};
  EngineNetwork network(graph, EnginePrecision::f32, 1);
  ASSERT_EQ(
      network.outputShape(0),
      (std::vector<std::int64_t>{1, static_cast<std::int64_t>(expected.size()) / values, values}));
  network.run(std::vector<const float*>{maps[0].data(), maps[1].data(), maps[2].data()});
  EXPECT_LE(worstDifference(network.output(0), expected), 1e-5);
}

TEST(EngineNetwork, TwoPointwiseConvolutionsInARowGiveOnnxsValuesAsOne) {
  // A 1 x 1 convolution narrowing the channels, then one widening them and a Relu. They run as
  // one convolution of the product of their weights when that is little more arithmetic and
  // nothing else reads the narrow tensor.
  struct Case {
    const char* name;
    int middle;
    bool middleIsAnOutput;
    int convolutions;  // steps of the network
  };
  const Case cases[] = {
      {"6 to 4 to 8: one convolution", 4, false, 1},
      {"6 to 2 to 8: more arithmetic as one", 2, false, 2},
      {"the narrow tensor is an output too", 4, true, 2},
  };
  const int in = 6, out = 8, pixels = 9;
  std::vector<float> input(in * pixels);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.9f * i) * 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> narrow(c.middle * in), wide(out * c.middle), narrowBias(c.middle),
        wideBias(out);
    for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = std::cos(0.77f * i);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(0.41f * i + 1);
    for (int m = 0; m < c.middle; ++m) narrowBias[m] = 0.3f * m - 0.5f;
    for (int o = 0; o < out; ++o) wideBias[o] = 0.2f - 0.1f * o;
    OnnxGraph graph;
    graph.inputs = {{"x", {1, in, 3, 3}}};
    graph.constants["n"] = floatConstant({c.middle, in, 1, 1}, narrow);
    graph.constants["nb"] = floatConstant({c.middle}, narrowBias);
    graph.constants["w"] = floatConstant({out, c.middle, 1, 1}, wide);
    graph.constants["wb"] = floatConstant({out}, wideBias);
    graph.nodes = {{"Conv", "narrow", {"x", "n", "nb"}, {"m"}, {}},
                   {"Conv", "wide", {"m", "w", "wb"}, {"v"}, {}},
                   {"Relu", "relu", {"v"}, {"y"}, {}}};
    graph.outputs = {"y"};
    if (c.middleIsAnOutput) graph.outputs.push_back("m");
    EngineNetwork network(graph, EnginePrecision::f32, 1);
    const std::string steps = network.describe();
    int convolutions = 0;
    for (std::size_t at = steps.find("convolution"); at != std::string::npos;
         at = steps.find("convolution", at + 1)) {
      ++convolutions;
    }
    EXPECT_EQ(convolutions, c.convolutions) << steps;
    network.run(input.data());
    std::vector<double> middle(c.middle * pixels), expected(out * pixels);
    for (int m = 0; m < c.middle; ++m) {
      for (int p = 0; p < pixels; ++p) {
        double sum = narrowBias[m];
        for (int i = 0; i < in; ++i) sum += narrow[m * in + i] * input[i * pixels + p];
        middle[m * pixels + p] = sum;
      }
    }
    int negative = 0;
    for (int o = 0; o < out; ++o) {
      for (int p = 0; p < pixels; ++p) {
        double sum = wideBias[o];
        for (int m = 0; m < c.middle; ++m) sum += wide[o * c.middle + m] * middle[m * pixels + p];
        negative += sum < 0;
        expected[o * pixels + p] = std::max(sum, 0.0);
      }
    }
    EXPECT_GT(negative, 0) << "the Relu cuts";
    EXPECT_LE(worstDifference(network.output(0), expected), 1e-5);
    if (c.middleIsAnOutput) {
      EXPECT_LE(worstDifference(network.output(1), middle), 1e-5);
    }
  }
}

TEST(EngineNetwork, ABatchGivesEachPictureItsOwnOutputs) {
  REQUIRE_MODEL("face_landmark.onnx");
  auto model = loadModel("face_landmark.onnx");
  ASSERT_NE(model->engineName(), "OpenCV");
  std::vector<cv::Mat> pictures;
  for (const char* name : {"astronaut.png", "messi5.jpg"}) {
    cv::Mat picture = cv::imread(std::string(QUILLET_FIXTURES) + "/photos/" + name);
    ASSERT_FALSE(picture.empty()) << name;
    cv::resize(picture, picture, cv::Size(192, 192), 0, 0, cv::INTER_AREA);
    pictures.push_back(picture);
  }
  const cv::Mat batch =
      cv::dnn::blobFromImages(pictures, 1.0 / 255, cv::Size(), cv::Scalar(), true, false, CV_32F);
  const std::vector<std::string> outputs{"landmarks", "face_flag"};
  const std::vector<cv::Mat> together = model->run(batch, outputs);
  for (int i = 0; i < 2; ++i) {
    const std::vector<cv::Mat> alone =
        model->run(inputBlob(pictures[i], true, 1.0 / 255, 0), outputs);
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      ASSERT_EQ(together[o].size[0], 2);
      const std::size_t count = alone[o].total();
      ASSERT_EQ(together[o].total(), 2 * count);
      EXPECT_TRUE(std::equal(alone[o].ptr<float>(), alone[o].ptr<float>() + count,
                             together[o].ptr<float>() + i * count))
          << outputs[o] << " of picture " << i;
    }
  }
  // The two pictures do give different landmarks.
  EXPECT_FALSE(std::equal(together[0].ptr<float>(), together[0].ptr<float>() + 1404,
                          together[0].ptr<float>() + 1404));
}

// The three 16 x 16 crops the attention mesh's region network reads, cut from the feature map its
// landmark network gives for the astronaut's face: around the lips and each eye.
std::vector<std::pair<std::string, cv::Mat>> regionInputs() {
  cv::Mat face = cv::imread(std::string(QUILLET_FIXTURES) + "/photos/astronaut.png");
  if (face.empty()) return {};
  cv::resize(face(cv::Rect(150, 55, 150, 150)), face, cv::Size(192, 192), 0, 0, cv::INTER_AREA);
  cv::dnn::Net landmarks = openCv("face_landmark_with_attention_landmarks.onnx");
  landmarks.setInput(inputBlob(face, true, 1.0 / 255, 0));
  const cv::Mat features = landmarks.forward("features").clone();  // [1, 32, 48, 48]
  std::vector<std::pair<std::string, cv::Mat>> inputs;
  for (const auto& [name, x, y] :
       {std::tuple{"lips_crop", 16, 30}, std::tuple{"right_eye_crop", 8, 14},
        std::tuple{"left_eye_crop", 24, 14}}) {
    cv::Mat crop(std::vector<int>{1, 32, 16, 16}, CV_32F);
    for (int c = 0; c < 32; ++c) {
      const cv::Mat plane(48, 48, CV_32F, const_cast<float*>(features.ptr<float>(0, c)));
      plane(cv::Rect(x, y, 16, 16)).copyTo(cv::Mat(16, 16, CV_32F, crop.ptr<float>(0, c)));
    }
    inputs.emplace_back(name, crop);
  }
  return inputs;
}

TEST(EngineNetwork, ANetworkOfSeveralInputsGivesOpenCvsOutputs) {
  REQUIRE_MODEL("face_landmark_with_attention_regions.onnx");
  const std::string file = "face_landmark_with_attention_regions.onnx";
  const auto inputs = regionInputs();
  ASSERT_EQ(inputs.size(), 3u) << "astronaut.png is missing (scripts/fixtures)";
  EngineNetwork engine = compiled(file, EnginePrecision::f32);
  // The engine's own order of inputs, whatever order they are named in.
  std::vector<const float*> buffers;
  for (const std::string& name : engine.inputNames()) {
    const auto found = std::find_if(inputs.begin(), inputs.end(),
                                    [&](const auto& input) { return input.first == name; });
    ASSERT_NE(found, inputs.end()) << name;
    buffers.push_back(found->second.ptr<float>());
  }
  engine.run(buffers);
  cv::dnn::Net net = openCv(file);
  for (const auto& [name, blob] : inputs) net.setInput(blob, name);
  std::vector<cv::Mat> expected;
  net.forward(expected, engine.outputNames());
  // Through the model too, the inputs given in another order.
  const std::vector<cv::Mat> modelled =
      loadModel(file)->run({inputs[2], inputs[0], inputs[1]}, engine.outputNames());
  for (std::size_t o = 0; o < expected.size(); ++o) {
    SCOPED_TRACE(engine.outputNames()[o]);
    ASSERT_EQ(expected[o].total(), modelled[o].total());
    double worst = 0, range = 0;
    for (std::size_t i = 0; i < expected[o].total(); ++i) {
      const float want = expected[o].ptr<float>()[i];
      worst = std::max({worst, static_cast<double>(std::abs(want - engine.output(o)[i])),
                        static_cast<double>(std::abs(want - modelled[o].ptr<float>()[i]))});
      range = std::max(range, static_cast<double>(std::abs(want)));
    }
    EXPECT_LE(worst, 1e-3 * std::max(1.0, range));
    EXPECT_GT(range, 1.0) << "points in a 16 x 16 crop, not zeros";
  }
}

// The same network compiled for several pictures a run gives each picture what the network
// compiled for one gives it: networks whose outputs are regrouped rows (the detectors),
// channels moved into pixels (DepthToSpace), transposed convolutions (the segmenters), and
// several inputs.
TEST(EngineNetwork, ABatchedNetworkGivesEachPictureWhatItGivesAlone) {
  struct Case {
    std::string file;
    EnginePrecision precision;
  };
  const EnginePrecision reduced = bf16Available() ? EnginePrecision::bf16 : EnginePrecision::f32;
  const Case cases[] = {{"face_detection_short_range.onnx", EnginePrecision::f32},
                        {"face_detection_short_range.onnx", reduced},
                        {"pose_detection.onnx", EnginePrecision::f32},
                        {"selfie_segmentation_landscape.onnx", EnginePrecision::f32},
                        {"face_landmark_with_attention_regions.onnx", EnginePrecision::f32}};
  constexpr int kBatch = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.precision == EnginePrecision::bf16 ? " bf16" : " f32"));
    if (!haveModel(c.file)) continue;
    const OnnxGraph graph = readOnnxGraph(modelsFolder() / c.file);
    EngineNetwork single(graph, c.precision, 1);
    EngineNetwork batched(graph, c.precision, 1, kBatch);
    // Each picture of each input different: a ramp shifted by picture and input.
    std::vector<std::vector<float>> inputs;
    for (std::size_t k = 0; k < single.inputNames().size(); ++k) {
      const auto& shape = batched.inputShape(k);
      ASSERT_EQ(shape[0], kBatch);
      ASSERT_EQ(shape[1], single.inputShape(k)[1]);
      std::vector<float> values(static_cast<std::size_t>(
          std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>())));
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = std::sin(0.01f * static_cast<float>(i) + static_cast<float>(k));
      }
      inputs.push_back(std::move(values));
    }
    std::vector<const float*> all;
    for (const auto& values : inputs) all.push_back(values.data());
    batched.run(all);
    for (int picture = 0; picture < kBatch; ++picture) {
      std::vector<const float*> one;
      for (const auto& values : inputs)
        one.push_back(values.data() + picture * values.size() / kBatch);
      single.run(one);
      for (std::size_t o = 0; o < single.outputNames().size(); ++o) {
        const auto& shape = single.outputShape(o);
        const auto count = static_cast<std::size_t>(
            std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>()));
        std::vector<std::int64_t> all(shape);
        all[0] *= kBatch;
        ASSERT_EQ(batched.outputShape(o), all);
        double worst = 0;
        for (std::size_t i = 0; i < count; ++i) {
          worst = std::max(
              worst, static_cast<double>(
                         std::abs(single.output(o)[i] - batched.output(o)[picture * count + i])));
        }
        EXPECT_LE(worst, 1e-4) << single.outputNames()[o] << " of picture " << picture;
      }
    }
  }
}

// A model with a batched network runs whole batches on it and the rest picture by picture; every
// picture's outputs are its own.
TEST(EngineNetwork, AModelTakesWholeBatchesAndThenSinglePictures) {
  REQUIRE_MODEL("face_landmark_with_attention_regions.onnx");
  const std::string file = "face_landmark_with_attention_regions.onnx";
  const auto crops = regionInputs();
  ASSERT_EQ(crops.size(), 3u) << "astronaut.png is missing (scripts/fixtures)";
  // Eleven faces (more than one batch, not a whole number of them), each crop scaled otherwise.
  constexpr int kFaces = 11;
  std::vector<std::pair<std::string, cv::Mat>> inputs;
  for (const auto& [name, crop] : crops) {
    cv::Mat blob(std::vector<int>{kFaces, 32, 16, 16}, CV_32F);
    for (int f = 0; f < kFaces; ++f) {
      const cv::Mat face(1, static_cast<int>(crop.total()), CV_32F, blob.ptr<float>(f));
      cv::Mat(1, static_cast<int>(crop.total()), CV_32F, const_cast<float*>(crop.ptr<float>()))
          .convertTo(face, CV_32F, 0.6 + 0.08 * f);
    }
    inputs.emplace_back(name, blob);
  }
  const auto model = loadModel(file);
  const std::vector<std::string> outputs{"lips", "left_iris"};
  const std::vector<cv::Mat> together = model->run(inputs, outputs);
  for (int f = 0; f < kFaces; ++f) {
    std::vector<std::pair<std::string, cv::Mat>> alone;
    for (const auto& [name, blob] : inputs) {
      alone.emplace_back(name, blob(std::vector<cv::Range>{cv::Range(f, f + 1), cv::Range::all(),
                                                           cv::Range::all(), cv::Range::all()})
                                   .clone());
    }
    const std::vector<cv::Mat> own = model->run(alone, outputs);
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      ASSERT_EQ(together[o].size[0], kFaces);
      const std::size_t count = own[o].total();
      double worst = 0;
      for (std::size_t i = 0; i < count; ++i) {
        worst =
            std::max(worst, static_cast<double>(std::abs(own[o].ptr<float>()[i] -
                                                         together[o].ptr<float>()[f * count + i])));
      }
      EXPECT_LE(worst, 1e-4) << outputs[o] << " of face " << f;
    }
  }
  // The faces do get different points.
  EXPECT_NE(together[0].ptr<float>()[0], together[0].ptr<float>()[together[0].total() / kFaces]);
}

// The networks run side by side (the pose landmark networks, the square selfie segmenter) put
// the pictures of a run on copies compiled for one thread each, at once, and what is left over
// on all the threads: every picture's outputs are those it gives alone, in its own place. Five
// pictures leave one over on two copies (a pair each) as on four (one each); two fill two
// copies and leave the others of four idle.
TEST(EngineNetwork, PicturesRunSideBySideGetWhatEachGetsAlone) {
  REQUIRE_MODEL("pose_landmark_full.onnx");
  REQUIRE_MODEL("selfie_segmentation.onnx");
  const cv::Mat group = cv::imread(std::string(QUILLET_FIXTURES) + "/photos/group-faces.jpg");
  ASSERT_FALSE(group.empty()) << "group-faces.jpg is missing (scripts/fixtures)";
  constexpr int kPictures = 5;
  std::vector<cv::Mat> pictures;
  for (int p = 0; p < kPictures; ++p) {
    const int side = std::min(group.cols, group.rows) * (5 + p) / 10;
    const cv::Rect square((group.cols - side) * p / (kPictures - 1), (group.rows - side) / 2, side,
                          side);
    cv::Mat picture;
    cv::resize(group(square), picture, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
    pictures.push_back(picture);
  }
  const cv::Mat blob =
      cv::dnn::blobFromImages(pictures, 1.0 / 255, cv::Size(), cv::Scalar(), true, false, CV_32F);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {POSE_WITH_SEGMENTATION, {"landmarks", "pose_flag", "segmentation"}},
      {"pose_landmark_full.onnx", {"landmarks", "pose_flag"}},
      {"selfie_segmentation.onnx", {""}},
  };
  for (const auto& [name, outputs] : cases) {
    const auto model = loadModel(name);
    ASSERT_NE(model->engineName(), "OpenCV") << name;
    for (int count : {kPictures, 2}) {
      const cv::Mat some = blob(std::vector<cv::Range>{cv::Range(0, count), cv::Range::all(),
                                                       cv::Range::all(), cv::Range::all()})
                               .clone();
      const std::vector<cv::Mat> together = model->run(some, outputs);
      for (int p = 0; p < count; ++p) {
        const std::vector<cv::Mat> alone = model->run(
            inputBlob(pictures[static_cast<std::size_t>(p)], true, 1.0 / 255, 0), outputs);
        for (std::size_t o = 0; o < outputs.size(); ++o) {
          ASSERT_EQ(together[o].size[0], count) << name << " " << outputs[o];
          const std::size_t values = alone[o].total();
          ASSERT_EQ(together[o].total(), values * static_cast<std::size_t>(count));
          double worst = 0;
          for (std::size_t i = 0; i < values; ++i) {
            worst = std::max(
                worst, static_cast<double>(std::abs(alone[o].ptr<float>()[i] -
                                                    together[o].ptr<float>()[p * values + i])));
          }
          EXPECT_LE(worst, 1e-4) << name << " " << outputs[o] << " of picture " << p << " of "
                                 << count;
        }
      }
      // The pictures do give different outputs.
      const std::size_t values = together[0].total() / static_cast<std::size_t>(count);
      EXPECT_FALSE(std::equal(together[0].ptr<float>(), together[0].ptr<float>() + values,
                              together[0].ptr<float>() + (count - 1) * values))
          << name;
    }
  }
}

TEST(EngineNetwork, TheLineRecogniserIsCompiledForEachWidthItIsRunAt) {
  // A line of text at nine widths, one more than the widths kept compiled, then the first again
  // (compiled anew): each gives one row of classes per 8 columns, the same as a network compiled
  // for that width alone; a width that is not a multiple of 64 is a failure of the model.
  REQUIRE_MODEL("ppocr_rec.onnx");
  const auto model = loadModel("ppocr_rec.onnx");
  ASSERT_EQ(model->engineName(), "oneDNN f32");
  ASSERT_EQ(model->widthStep(), 64);
  const cv::Mat text =
      cv::imread(std::string(QUILLET_FIXTURES) + "/photos/imageTextN.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(text.empty()) << "imageTextN.png is missing (scripts/fixtures)";
  const OnnxGraph file = readOnnxGraph(modelsFolder() / "ppocr_rec.onnx");
  auto blobOf = [&](int width) {
    cv::Mat line;
    cv::resize(text(cv::Rect(0, 0, text.cols, text.rows / 4)), line, cv::Size(width, 48), 0, 0,
               cv::INTER_AREA);
    return inputBlob(line, false, 1.0 / 127.5, 127.5);
  };
  const std::vector<int> widths = {64, 128, 192, 256, 384, 448, 512, 576, 640, 64, 320};
  for (const int width : widths) {
    SCOPED_TRACE(std::to_string(width) + " columns");
    const cv::Mat blob = blobOf(width);
    const cv::Mat output = model->run(blob, "softmax_11.tmp_0");
    ASSERT_EQ(output.dims, 3);
    EXPECT_EQ(output.size[1], width / 8);
    OnnxGraph graph = file;
    graph.inputs.at(0).second.at(3) = width;
    EngineNetwork alone(graph, EnginePrecision::f32, 1);
    alone.run(blob.ptr<float>());
    ASSERT_EQ(output.total(), static_cast<std::size_t>(width / 8 * 6625));
    double worst = 0;
    for (std::size_t i = 0; i < output.total(); ++i) {
      worst = std::max(worst,
                       static_cast<double>(std::abs(output.ptr<float>()[i] - alone.output(0)[i])));
    }
    EXPECT_LE(worst, 1e-5);
  }
  try {
    model->run(blobOf(100), "softmax_11.tmp_0");
    ADD_FAILURE() << "ran on a line 100 columns wide";
  } catch (const VisionHelperError& e) {
    EXPECT_EQ(e.description(), "The model ppocr_rec.onnx failed.");
  }
}

TEST(EngineNetwork, AnOutputItDoesNotHaveIsAFailureOfTheModel) {
  REQUIRE_MODEL("selfie_segmentation.onnx");
  auto model = loadModel("selfie_segmentation.onnx");
  const cv::Mat blob(std::vector<int>{1, 3, 256, 256}, CV_32F, cv::Scalar(0.5));
  EXPECT_EQ(model->run(blob).total(), 256u * 256u);
  const cv::Mat wrongSize(std::vector<int>{1, 3, 128, 128}, CV_32F, cv::Scalar(0.5));
  for (const auto& [input, output] :
       {std::pair{blob, std::string("no_such_output")}, std::pair{wrongSize, std::string()}}) {
    try {
      model->run(input, output);
      ADD_FAILURE() << "ran with output '" << output << "'";
    } catch (const VisionHelperError& e) {
      EXPECT_EQ(e.description(), "The model selfie_segmentation.onnx failed.");
    }
  }
}

// A small ONNX model written with libonnx's classes, read by the engine from the file as any model
// is, and run by OpenCV's DNN module on the same file.
class SmallModel {
 public:
  using Attribute = std::variant<std::int64_t, std::vector<std::int64_t>>;

  SmallModel(std::int64_t opset, const std::vector<std::int64_t>& input) {
    model_.set_ir_version(7);
    onnx::OperatorSetIdProto* set = model_.add_opset_import();
    set->set_domain("");
    set->set_version(opset);
    declare(model_.mutable_graph()->add_input(), "x", input);
  }

  // A node of one output, named after it.
  void node(const std::string& op, const std::vector<std::string>& inputs,
            const std::string& output, const std::map<std::string, Attribute>& attributes = {}) {
    onnx::NodeProto* node = model_.mutable_graph()->add_node();
    node->set_op_type(op);
    node->set_name(output);
    for (const std::string& input : inputs) node->add_input(input);
    node->add_output(output);
    for (const auto& [name, value] : attributes) {
      onnx::AttributeProto* attribute = node->add_attribute();
      attribute->set_name(name);
      if (const auto* one = std::get_if<std::int64_t>(&value)) {
        attribute->set_type(onnx::AttributeProto::INT);
        attribute->set_i(*one);
      } else {
        attribute->set_type(onnx::AttributeProto::INTS);
        for (const std::int64_t v : std::get<std::vector<std::int64_t>>(value)) {
          attribute->add_ints(v);
        }
      }
    }
  }

  // Constants: the name each is given.
  std::string floats(const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    onnx::TensorProto* tensor = constant(dims);
    tensor->set_data_type(onnx::TensorProto::FLOAT);
    for (const float v : values) tensor->add_float_data(v);
    return tensor->name();
  }
  std::string integers(const std::vector<std::int64_t>& values) {
    onnx::TensorProto* tensor = constant({static_cast<std::int64_t>(values.size())});
    tensor->set_data_type(onnx::TensorProto::INT64);
    for (const std::int64_t v : values) tensor->add_int64_data(v);
    return tensor->name();
  }

  // Written with `output` as the graph's output.
  fs::path write(const std::string& output, const std::vector<std::int64_t>& dims) {
    declare(model_.mutable_graph()->add_output(), output, dims);
    const fs::path path =
        fs::temp_directory_path() / ("quillet-small-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(written_++) + ".onnx");
    std::ofstream out(path, std::ios::binary);
    model_.SerializeToOstream(&out);
    return path;
  }

 private:
  static void declare(onnx::ValueInfoProto* value, const std::string& name,
                      const std::vector<std::int64_t>& dims) {
    value->set_name(name);
    onnx::TypeProto_Tensor* type = value->mutable_type()->mutable_tensor_type();
    type->set_elem_type(onnx::TensorProto::FLOAT);
    for (const std::int64_t dim : dims) type->mutable_shape()->add_dim()->set_dim_value(dim);
  }
  onnx::TensorProto* constant(const std::vector<std::int64_t>& dims) {
    onnx::TensorProto* tensor = model_.mutable_graph()->add_initializer();
    tensor->set_name("c" + std::to_string(model_.graph().initializer_size()));
    for (const std::int64_t dim : dims) tensor->add_dims(dim);
    return tensor;
  }

  onnx::ModelProto model_;
  int written_ = 0;
};

// Values of a smooth pattern, different from one position to the next.
std::vector<float> pattern(std::size_t count, float frequency, float size) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = size * std::sin(frequency * (i + 1));
  return values;
}

TEST(EngineNetwork, AnAttentionBlockOverTheColumnsOfAFeatureMapGivesOpenCvsOutputs) {
  // The line recogniser's mixing block in small: the columns of an 8-channel map as tokens,
  // query, key and value in one product split into 2 heads (a 5-D reshape, a transpose of 5 axes
  // and slices), softmax(q k^T) v, the residual, a layer normalisation written out in products
  // with constant matrices, back to a map for a convolution, and a head: products per column and
  // a softmax over the classes. Before opset 10 the slices' ranges are attributes.
  for (const std::int64_t opset : {9, 11}) {
    SCOPED_TRACE("opset " + std::to_string(opset));
    SmallModel m(opset, {1, 8, 1, 6});
    m.node("Reshape", {"x", m.integers({1, 8, -1})}, "t");
    m.node("Transpose", {"t"}, "tokens", {{"perm", std::vector<std::int64_t>{0, 2, 1}}});
    m.node("MatMul", {"tokens", m.floats({8, 24}, pattern(8 * 24, 0.37f, 0.5f))}, "qkv0");
    m.node("Add", {"qkv0", m.floats({24}, pattern(24, 0.9f, 0.2f))}, "qkv");
    m.node("Reshape", {"qkv", m.integers({0, -1, 3, 2, 4})}, "split");
    m.node("Transpose", {"split"}, "heads", {{"perm", std::vector<std::int64_t>{2, 0, 3, 1, 4}}});
    for (std::int64_t part = 0; part < 3; ++part) {
      const std::string name = std::string(1, "qkv"[part]);
      if (opset < 10) {
        m.node("Slice", {"heads"}, name + "5",
               {{"axes", std::vector<std::int64_t>{0}},
                {"starts", std::vector<std::int64_t>{part}},
                {"ends", std::vector<std::int64_t>{part + 1}}});
      } else {
        m.node("Slice", {"heads", m.integers({part}), m.integers({part + 1}), m.integers({0})},
               name + "5");
      }
      m.node("Reshape", {name + "5", m.integers({1, 2, -1, 4})}, name);
    }
    m.node("Mul", {"q", m.floats({}, {0.5f})}, "scaled");
    m.node("Transpose", {"k"}, "kT", {{"perm", std::vector<std::int64_t>{0, 1, 3, 2}}});
    m.node("MatMul", {"scaled", "kT"}, "scores");
    m.node("Softmax", {"scores"}, "weights", {{"axis", std::int64_t{3}}});
    m.node("MatMul", {"weights", "v"}, "mixed");
    m.node("Transpose", {"mixed"}, "mixedT", {{"perm", std::vector<std::int64_t>{0, 2, 1, 3}}});
    m.node("Reshape", {"mixedT", m.integers({0, -1, 8})}, "joined");
    m.node("Add", {"tokens", "joined"}, "residual");
    std::vector<float> centre(64), mean(64, 1.0f / 8), scale(64, 0.0f);
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) centre[i * 8 + j] = (i == j) - 1.0f / 8;
      scale[i * 8 + i] = 0.5f + 0.1f * i;
    }
    m.node("MatMul", {"residual", m.floats({8, 8}, centre)}, "centred");
    m.node("Mul", {"centred", "centred"}, "squared");
    m.node("MatMul", {"squared", m.floats({8, 8}, mean)}, "variance");
    m.node("Add", {"variance", m.floats({}, {1e-5f})}, "padded");
    m.node("Sqrt", {"padded"}, "deviation");
    m.node("Div", {"centred", "deviation"}, "normal");
    m.node("MatMul", {"normal", m.floats({8, 8}, scale)}, "scaledNormal");
    m.node("Add", {"scaledNormal", m.floats({8}, pattern(8, 1.3f, 0.1f))}, "normalised");
    m.node("Reshape", {"normalised", m.integers({0, 1, -1, 8})}, "rows");
    m.node("Transpose", {"rows"}, "map", {{"perm", std::vector<std::int64_t>{0, 3, 1, 2}}});
    m.node("Conv", {"map", m.floats({4, 8, 1, 1}, pattern(32, 0.71f, 0.6f))}, "features",
           {{"kernel_shape", std::vector<std::int64_t>{1, 1}}});
    m.node("Reshape", {"features", m.integers({1, 4, -1})}, "columns");
    m.node("Transpose", {"columns"}, "steps", {{"perm", std::vector<std::int64_t>{0, 2, 1}}});
    m.node("MatMul", {"steps", m.floats({4, 5}, pattern(20, 0.53f, 1.5f))}, "logits");
    m.node("Softmax", {"logits"}, "y", {{"axis", std::int64_t{2}}});
    const fs::path file = m.write("y", {1, 6, 5});

    const std::vector<float> input = pattern(8 * 6, 0.29f, 2.0f);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(file.string());
    const int dims[] = {1, 8, 1, 6};
    net.setInput(cv::Mat(4, dims, CV_32F, const_cast<float*>(input.data())));
    const cv::Mat expected = net.forward();
    for (const int threads : {1, 2}) {
      EngineNetwork engine(readOnnxGraph(file), EnginePrecision::f32, threads);
      ASSERT_EQ(engine.outputShape(0), (std::vector<std::int64_t>{1, 6, 5}));
      engine.run(input.data());
      ASSERT_EQ(expected.total(), 30u);
      double worst = 0, range = 0;
      for (std::size_t i = 0; i < 30; ++i) {
        worst = std::max(
            worst, std::abs(static_cast<double>(engine.output(0)[i]) - expected.ptr<float>()[i]));
        range = std::max(range, static_cast<double>(expected.ptr<float>()[i]));
      }
      EXPECT_LE(worst, 1e-5) << threads << " threads";
      EXPECT_GT(range, 0.3) << "a uniform softmax (0.2 each) proves little";
    }
    fs::remove(file);
  }
}

TEST(EngineNetwork, ALayerNormalisationAsTheExporterWritesItAndAnOldSoftmaxAreOnnxs) {
  // Layer normalisation over the last axis written out (ReduceMean, Sub, Pow 2, ReduceMean, Add,
  // Sqrt, Div), then a softmax of opset 11 along axis 1 of the [1, 6, 4] tokens: before opset 13
  // it normalises over the axes from 1 on as one (all 24 values), not along axis 1 alone; and
  // a mean whose axis is dropped (keepdims 0). OpenCV 4.6 cannot reduce over the last axis of a
  // 3-D tensor: the values are computed here.
  SmallModel m(11, {1, 2, 3, 4});
  m.node("Reshape", {"x", m.integers({1, 6, 4})}, "tokens");
  m.node("ReduceMean", {"tokens"}, "mean", {{"axes", std::vector<std::int64_t>{-1}}});
  m.node("Sub", {"tokens", "mean"}, "centred");
  m.node("Pow", {"centred", m.floats({}, {2.0f})}, "squared");
  m.node("ReduceMean", {"squared"}, "variance", {{"axes", std::vector<std::int64_t>{-1}}});
  m.node("Add", {"variance", m.floats({}, {1e-5f})}, "padded");
  m.node("Sqrt", {"padded"}, "deviation");
  m.node("Div", {"centred", "deviation"}, "normal");
  m.node("Softmax", {"normal"}, "y", {{"axis", std::int64_t{1}}});
  const fs::path file = m.write("y", {1, 6, 4});
  const std::vector<float> input = pattern(24, 0.83f, 3.0f);
  std::vector<double> expected(24);
  double total = 0;
  for (int token = 0; token < 6; ++token) {
    const float* row = input.data() + token * 4;
    double mean = 0, variance = 0;
    for (int i = 0; i < 4; ++i) mean += row[i] / 4.0;
    for (int i = 0; i < 4; ++i) variance += (row[i] - mean) * (row[i] - mean) / 4.0;
    for (int i = 0; i < 4; ++i) {
      expected[token * 4 + i] = std::exp((row[i] - mean) / std::sqrt(variance + 1e-5));
      total += expected[token * 4 + i];
    }
  }
  for (double& value : expected) value /= total;
  EngineNetwork engine(readOnnxGraph(file), EnginePrecision::f32, 1);
  ASSERT_EQ(engine.outputShape(0), (std::vector<std::int64_t>{1, 6, 4}));
  engine.run(input.data());
  EXPECT_LE(worstDifference(engine.output(0), expected), 1e-6);
  fs::remove(file);

  // The mean of each token, its axis dropped: [1, 6].
  SmallModel dropped(13, {1, 2, 3, 4});
  dropped.node("Reshape", {"x", dropped.integers({1, 6, 4})}, "tokens");
  dropped.node("ReduceMean", {"tokens"}, "y",
               {{"axes", std::vector<std::int64_t>{2}}, {"keepdims", std::int64_t{0}}});
  const fs::path second = dropped.write("y", {1, 6});
  EngineNetwork means(readOnnxGraph(second), EnginePrecision::f32, 1);
  ASSERT_EQ(means.outputShape(0), (std::vector<std::int64_t>{1, 6}));
  means.run(input.data());
  std::vector<double> meanOf(6);
  for (int token = 0; token < 6; ++token) {
    for (int i = 0; i < 4; ++i) meanOf[token] += input[token * 4 + i] / 4.0;
  }
  EXPECT_LE(worstDifference(means.output(0), meanOf), 1e-6);
  fs::remove(second);
}

}  // namespace
}  // namespace quillet::platform
