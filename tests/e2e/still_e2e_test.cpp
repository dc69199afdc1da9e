// The "still" job end to end: JSON lines into the real quillet-vision with the real picture and
// segmentation services on a real photo (the skimage astronaut, 512 x 512, a woman in a space
// suit filling most of the picture, a flag and a model shuttle behind her).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/process.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using fakes::ChildProcess;

const fs::path kPhoto = fs::path(QUILLET_FIXTURES) / "photos" / "astronaut.png";
const fs::path kModels =
    fs::path(QUILLET_EXE).parent_path().parent_path() / "share" / "quillet-vision" / "models";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends the requests and returns all reply lines, progress included, after checking that the
// process ended cleanly and said nothing on standard error.
std::vector<Json> run(const std::vector<Json>& requests) {
  ChildProcess child(QUILLET_EXE);
  for (const Json& request : requests) EXPECT_TRUE(child.writeLine(request.dump()));
  child.closeInput();
  std::vector<Json> lines;
  std::size_t finals = 0;
  while (finals < requests.size()) {
    const std::optional<std::string> line = child.readLine(std::chrono::minutes(5));
    if (!line) break;
    Json reply = Json::parse(*line, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << *line;
    if (reply.is_object() && reply.contains("ok")) ++finals;
    lines.push_back(std::move(reply));
  }
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.errorOutput(), "");
  EXPECT_EQ(finals, requests.size());
  return lines;
}

TEST(StillEndToEnd, AstronautCutOutTextsAndCache) {
  for (const char* model : {"isnet-1024.onnx", "ppocr_det_960.onnx"}) {
    if (!fs::exists(kModels / model)) GTEST_SKIP() << model << " is not converted yet";
  }
  // Of this process alone: another build's run of this test may be at work on the same machine.
  const fs::path out =
      fs::temp_directory_path() / ("quillet-e2e-still-" + std::to_string(::getpid()));
  fs::remove_all(out);

  // The second request names no picture: only the cache can answer it.
  const std::vector<Json> lines =
      run({{{"id", "a"}, {"op", "still"}, {"source", kPhoto.string()}, {"out", out.string()}},
           {{"id", "b"}, {"op", "still"}, {"out", out.string()}}});
  std::vector<Json> finals;
  for (const Json& line : lines) {
    if (line.contains("ok")) finals.push_back(line);
  }
  ASSERT_EQ(finals.size(), 2u);

  ASSERT_EQ(finals[0].value("ok", false), true) << finals[0].dump();
  const Json& fresh = finals[0].at("result");
  EXPECT_EQ(fresh.at("cached"), false);
  EXPECT_EQ(fresh.at("width"), 512);
  EXPECT_EQ(fresh.at("height"), 512);
  ASSERT_TRUE(fresh.at("texts").is_array());
  for (const Json& text : fresh.at("texts")) {
    EXPECT_TRUE(text.at("text").is_string());
    EXPECT_EQ(text.at("box").size(), 4u);
  }
  // The astronaut is the largest object; her box spans most of the picture's height and width.
  const Json& cutouts = fresh.at("cutouts");
  ASSERT_GE(cutouts.size(), 1u) << fresh.dump();
  EXPECT_EQ(cutouts[0].at("file"), "cutout-0.png");
  const Json& box = cutouts[0].at("box");
  EXPECT_LT(box[0].get<double>(), 120);  // left
  EXPECT_LT(box[1].get<double>(), 80);   // top: her helmet reaches near the top
  EXPECT_GT(box[2].get<double>(), 250);  // width
  EXPECT_GT(box[3].get<double>(), 400);  // height: down to the bottom edge
  EXPECT_GT(cutouts[0].at("share").get<double>(), 0.25);
  EXPECT_TRUE(fs::is_regular_file(out / "cutout-0.png"));

  // The record on disk is the answer without "cached"; the second answer is that record.
  Json record = fresh;
  record.erase("cached");
  EXPECT_EQ(Json::parse(readText(out / "still.json")), record);
  ASSERT_EQ(finals[1].value("ok", false), true) << finals[1].dump();
  Json cached = finals[1].at("result");
  EXPECT_EQ(cached.at("cached"), true);
  cached.erase("cached");
  EXPECT_EQ(cached, record);
  fs::remove_all(out);
}

}  // namespace
}  // namespace quillet
