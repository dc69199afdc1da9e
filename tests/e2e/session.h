// Helpers for the reliability tests that drive the real quillet-vision: a session that sends one
// request and waits for its final answer, the fixture paths and fresh temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/process.h"

namespace quillet::e2e {

namespace fs = std::filesystem;

inline const fs::path FIXTURES(QUILLET_FIXTURES);
inline const fs::path MODELS =
    fs::path(QUILLET_EXE).parent_path().parent_path() / "share" / "quillet-vision" / "models";
inline constexpr const char* NOT_AVAILABLE = "This op is not available.";

inline std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An empty folder of its own under the temporary directory, removed again when dropped.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name)
      : path_(fs::temp_directory_path() /
              ("quillet-reliability-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One running quillet-vision.
class Session {
 public:
  Session() : child_(QUILLET_EXE) {}

  fakes::ChildProcess& child() { return child_; }

  void send(const Json& request) { EXPECT_TRUE(child_.writeLine(request.dump())); }

  // The next line as JSON; nullopt when none came within the limit.
  std::optional<Json> nextLine(std::chrono::milliseconds limit) {
    const std::optional<std::string> line = child_.readLine(limit);
    if (!line) return std::nullopt;
    Json value = Json::parse(*line, nullptr, false);
    EXPECT_TRUE(value.is_object()) << *line;
    return value;
  }

  // Sends the request and returns its final answer (progress lines skipped), or nullopt when
  // none came within the limit.
  std::optional<Json> ask(const Json& request,
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    send(request);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<Json> line = nextLine(left);
      if (!line) return std::nullopt;
      if (line->contains("ok")) return line;
    }
  }

  // The message for an answer that did not come: how the process stands or how it ended.
  std::string noAnswer() { return "no answer in time: the process " + child_.describe(); }

  // Ends the input and expects a clean exit with nothing on standard error.
  void finishCleanly() {
    EXPECT_EQ(child_.finish(), 0);
    EXPECT_EQ(child_.errorOutput(), "");
  }

 private:
  fakes::ChildProcess child_;
};

// True when the answer is final: a result object, or an error that is one sentence ending in a
// full stop. "This op is not available." never is: every job op is served.
inline ::testing::AssertionResult isFinalAnswer(const Json& answer, const std::string& op) {
  if (!answer.is_object() || !answer.contains("ok")) {
    return ::testing::AssertionFailure() << "not an answer: " << answer.dump();
  }
  if (answer.value("ok", false)) {
    if (answer.contains("result") && answer["result"].is_object()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no result object: " << answer.dump();
  }
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_string()) {
    return ::testing::AssertionFailure() << "no error text: " << answer.dump();
  }
  const std::string text = error->get<std::string>();
  if (text == NOT_AVAILABLE) {
    return ::testing::AssertionFailure() << op << " is missing from the job table: " << text;
  }
  if (text.size() < 2 || text.back() != '.') {
    return ::testing::AssertionFailure() << "not a sentence: " << answer.dump();
  }
  return ::testing::AssertionSuccess();
}

inline bool haveMedia() { return fs::exists(FIXTURES / "video" / "marked30.mp4"); }
inline bool haveModels() {
  return fs::exists(MODELS / "selfie_segmentation_landscape.onnx") &&
         fs::exists(MODELS / "isnet-512.onnx");
}

}  // namespace quillet::e2e
