// A library that fails or talks must not speak for the process. The executable runs from a copy
// beside a models folder in which every network is another, valid one, so each job's first model
// loads and then fails inside OpenCV; OpenCV would log that failure and put its own multi-line
// text in the exception. The answers must be the system's own sentences, every output line JSON,
// and standard error empty, also when OpenCV's environment asks it for every message it has or
// for each error it raises. (Other libraries told to print: the next test.)
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/session.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::ChildOptions;
using fakes::ChildProcess;

// A prefix with bin/quillet-vision (the launcher), lib/quillet-vision/quillet-vision (the program)
// and share/quillet-vision/models, where the person segmentation networks hold the pose detector
// and every other network the person segmentation; the face mesh's description (not a network)
// is the real one.
class SwappedModels {
 public:
  SwappedModels() : folder_("swapped-models") {
    fs::create_directories(folder_.path() / "bin");
    fs::create_directories(folder_.path() / "lib" / "quillet-vision");
    fs::copy_file(QUILLET_EXE, exe());
    fs::copy_file(QUILLET_PROGRAM, folder_.path() / "lib" / "quillet-vision" / "quillet-vision");
    const fs::path models = folder_.path() / "share" / "quillet-vision" / "models";
    fs::create_directories(models);
    for (const auto& entry : fs::directory_iterator(MODELS)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".json")) fs::copy_file(entry.path(), models / name);
      if (!name.ends_with(".onnx")) continue;
      const bool segmentation = name.starts_with("selfie_segmentation");
      fs::copy_file(MODELS / (segmentation ? "pose_detection.onnx" : "selfie_segmentation.onnx"),
                    models / name);
    }
  }

  std::string exe() const { return (folder_.path() / "bin" / "quillet-vision").string(); }
  const fs::path& work() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

TEST(LibraryFailure, IsAnsweredInASentenceOfOurOwnAndNothingIsLogged) {
  if (!haveMedia() || !fs::exists(MODELS / "pose_detection.onnx") ||
      !fs::exists(MODELS / "selfie_segmentation.onnx")) {
    GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  }
  SwappedModels prefix;
  const std::string clip = (FIXTURES / "video" / "marked30.mp4").string();
  const std::vector<Json> requests = {
      {{"id", "matte"},
       {"op", "matte"},
       {"kind", "person"},
       {"source", clip},
       {"end", 1.0},
       {"out", (prefix.work() / "matte").string()}},
      {{"id", "landmarks"},
       {"op", "landmarks"},
       {"kind", "faces"},
       {"source", clip},
       {"end", 1.0},
       {"sampleFps", 5},
       {"out", (prefix.work() / "landmarks.json").string()}},
      {{"id", "still"},
       {"op", "still"},
       {"source", (FIXTURES / "photos" / "person.jpg").string()},
       {"out", (prefix.work() / "still").string()}},
  };
  // "The model NAME.onnx failed.", NAME of lower-case letters, digits and _.- only.
  const auto ownSentence = [](const std::string& error) {
    const std::string head = "The model ", tail = ".onnx failed.";
    if (error.size() <= head.size() + tail.size() || error.rfind(head, 0) != 0 ||
        error.compare(error.size() - tail.size(), tail.size(), tail) != 0) {
      return false;
    }
    const std::string name = error.substr(head.size(), error.size() - head.size() - tail.size());
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.-") == std::string::npos;
  };
  for (const char* environment :
       {"OPENCV_LOG_LEVEL=WARNING", "OPENCV_LOG_LEVEL=VERBOSE", "OPENCV_DUMP_ERRORS=1"}) {
    SCOPED_TRACE(environment);
    ChildProcess child(prefix.exe(), {},
                       ChildOptions{.environment = {environment}, .nonBlockingInput = false});
    for (const Json& request : requests) ASSERT_TRUE(child.writeLine(request.dump()));
    EXPECT_EQ(child.finish(std::chrono::milliseconds(300s)), 0);
    std::vector<std::string> answered;
    for (const std::string& line : child.readAllLines()) {
      const Json reply = Json::parse(line, nullptr, false);
      EXPECT_TRUE(reply.is_object()) << line;
      if (!reply.is_object() || !reply.contains("ok")) continue;
      answered.push_back(reply.value("id", ""));
      const std::string error = reply.value("error", "");
      EXPECT_TRUE(ownSentence(error)) << reply.dump();
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"matte", "landmarks", "still"}));
    EXPECT_EQ(child.errorOutput(), "");
  }
}

// Variables a host may have in its environment for its own reasons, each of which makes a library
// the process loads print: oneDNN a line per primitive on standard output, libgomp its settings,
// each thread's placement and its complaint about a malformed value, oneTBB and OpenBLAS their
// versions, libvips each picture's progress on standard output. A person matte, a pose (oneDNN on
// several threads) and a still (libvips, oneDNN, Tesseract, OpenCV's parallel loops) must still
// give JSON lines alone and nothing on standard error.
TEST(LibraryFailure, NothingALibraryIsToldToPrintReachesTheStreams) {
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  TempFolder work("chatter");
  const std::string clip = (FIXTURES / "video" / "marked30.mp4").string();
  const std::vector<Json> requests = {
      {{"id", "matte"},
       {"op", "matte"},
       {"kind", "person"},
       {"source", clip},
       {"end", 0.3},
       {"out", (work.path() / "matte").string()}},
      {{"id", "pose"},
       {"op", "landmarks"},
       {"kind", "pose"},
       {"source", clip},
       {"end", 0.3},
       {"out", (work.path() / "pose.json").string()}},
      {{"id", "still"},
       {"op", "still"},
       {"source", (FIXTURES / "photos" / "person.jpg").string()},
       {"out", (work.path() / "still").string()}},
  };
  ChildProcess child(
      QUILLET_EXE, {},
      ChildOptions{.environment = {"ONEDNN_VERBOSE=2", "DNNL_VERBOSE=2", "OMP_DISPLAY_ENV=VERBOSE",
                                   "OMP_DISPLAY_AFFINITY=TRUE", "OMP_NUM_THREADS=x",
                                   "TBB_VERSION=1", "OPENBLAS_VERBOSE=2", "VIPS_PROGRESS=1"},
                   .nonBlockingInput = false});
  for (const Json& request : requests) ASSERT_TRUE(child.writeLine(request.dump()));
  EXPECT_EQ(child.finish(std::chrono::milliseconds(300s)), 0);
  std::vector<std::string> answered;
  int others = 0;
  for (const std::string& line : child.readAllLines()) {
    const Json reply = Json::parse(line, nullptr, false);
    if (!reply.is_object()) {
      if (++others <= 3) ADD_FAILURE() << "not a reply: " << line;
      continue;
    }
    if (reply.contains("ok")) {
      EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
      answered.push_back(reply.value("id", ""));
    }
  }
  EXPECT_EQ(others, 0);
  EXPECT_EQ(answered, (std::vector<std::string>{"matte", "pose", "still"}));
  EXPECT_EQ(child.errorOutput().substr(0, 2000), "");
}

// The attention face mesh reads a description of the steps between its two networks: one that
// is damaged, or that names mesh points the network does not give, fails the faces job with a
// sentence of our own (and the process goes on).
TEST(LibraryFailure, ABadFaceMeshDescriptionIsAnsweredInASentenceOfOurOwn) {
  const fs::path description = MODELS / "face_landmark_with_attention.json";
  if (!haveMedia() || !fs::exists(description)) GTEST_SKIP() << "run scripts/models";
  const Json real = Json::parse(std::ifstream(description));
  Json outside = real;
  outside["crops"][0]["Landmarks2TransformMatrix"]["subset_idxs"][0] = 999;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {real.dump().substr(0, 200),
       "The model face_landmark_with_attention.json could not be loaded."},
      {outside.dump(), "The face mesh description names a point the mesh does not have."},
  };
  for (const auto& c : cases) {
    TempFolder folder("bad-description");
    // Every model as it is but the description.
    for (const auto& entry : fs::directory_iterator(MODELS)) {
      if (entry.path() != description) {
        fs::create_symlink(entry.path(), folder.path() / entry.path().filename());
      }
    }
    std::ofstream(folder.path() / description.filename()) << c.text;
    ChildProcess child(QUILLET_EXE, {},
                       ChildOptions{.environment = {"QUILLET_MODELS=" + folder.path().string()},
                                    .nonBlockingInput = false});
    const Json request = {
        {"id", "faces"},   {"op", "landmarks"},
        {"kind", "faces"}, {"source", (FIXTURES / "video" / "marked30.mp4").string()},
        {"end", 0.5},      {"out", (folder.path() / "faces.json").string()}};
    ASSERT_TRUE(child.writeLine(request.dump()));
    EXPECT_EQ(child.finish(std::chrono::milliseconds(120s)), 0);
    std::string error;
    for (const std::string& line : child.readAllLines()) {
      const Json reply = Json::parse(line, nullptr, false);
      if (reply.is_object() && reply.contains("ok")) error = reply.value("error", "");
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(child.errorOutput(), "");
  }
}

}  // namespace
}  // namespace quillet::e2e
