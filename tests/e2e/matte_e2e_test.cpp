// The "matte" job end to end: JSON lines into the real quillet-vision, real models on a real clip
// of people walking, the folder read back the way a client reads it (manifest, then every plane
// through MatteChunks::read), and the preview command run on the result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backends/compression/chunk_codec.h"
#include "backends/system/uuid.h"
#include "base/json.h"
#include "fakes/process.h"
#include "storage/matte_chunks.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using fakes::ChildProcess;

const fs::path kClip = fs::path(QUILLET_FIXTURES) / "video" / "vtest.avi";
const fs::path kModels =
    fs::path(QUILLET_EXE).parent_path().parent_path() / "share" / "quillet-vision" / "models";

// Three people apart in the first frame of the clip, as fractions of the frame: a man standing on
// the grass on the left, a man walking down the road in the middle, and a woman walking on the
// right. (The person segmentation, made for close-ups, misses the man on the left in that frame:
// he is small and dark against the grass.)
constexpr double kLeftPersonX = 0.349, kLeftPersonY = 0.46;
constexpr double kMiddlePersonX = 0.67, kMiddlePersonY = 0.34;
constexpr double kRightPersonX = 0.863, kRightPersonY = 0.486;
// Plain grass, far from anyone.
constexpr double kGrassX = 0.12, kGrassY = 0.70;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path freshFolder(const std::string& name) {
  // The process id in the name: another run of these tests (another build's) may be at work on
  // the same machine, and must not have its folder removed under it.
  const fs::path folder =
      fs::temp_directory_path() / ("quillet-e2e-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  return folder;
}

// Sends the requests, then returns each one's final reply in order (progress lines skipped),
// after checking that the process ended cleanly and said nothing on standard error.
std::vector<Json> run(const std::vector<Json>& requests,
                      std::chrono::milliseconds limit = std::chrono::minutes(10)) {
  ChildProcess child(QUILLET_EXE);
  for (const Json& request : requests) EXPECT_TRUE(child.writeLine(request.dump()));
  child.closeInput();
  std::vector<Json> replies;
  while (replies.size() < requests.size()) {
    const std::optional<std::string> line = child.readLine(limit);
    if (!line) break;
    Json reply = Json::parse(*line, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << *line;
    if (reply.is_object() && reply.contains("ok")) replies.push_back(std::move(reply));
  }
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.errorOutput(), "");
  EXPECT_EQ(replies.size(), requests.size());
  return replies;
}

// The largest matte value in a box of +-dx, +-dy (fractions) around (x, y).
int peak(const std::vector<std::uint8_t>& plane, std::int64_t width, std::int64_t height, double x,
         double y, double dx, double dy) {
  int best = 0;
  const auto px = [&](double f) { return std::clamp<std::int64_t>(f * width, 0, width - 1); };
  const auto py = [&](double f) { return std::clamp<std::int64_t>(f * height, 0, height - 1); };
  for (std::int64_t row = py(y - dy); row <= py(y + dy); ++row) {
    for (std::int64_t col = px(x - dx); col <= px(x + dx); ++col) {
      best = std::max<int>(best, plane[static_cast<std::size_t>(row * width + col)]);
    }
  }
  return best;
}

// Checks the folder of a finished matte against the result the job replied with, and returns
// every plane read back through MatteChunks::read.
std::vector<std::vector<std::uint8_t>> checkFolder(const fs::path& folder, const Json& result) {
  const std::string text = readText(folder / "manifest.json");
  const Json manifest = Json::parse(text, nullptr, false);
  EXPECT_TRUE(manifest.is_object()) << text;
  EXPECT_EQ(compactJson(manifest), text) << "compact, keys sorted";
  Json expected = result;
  for (const char* key : {"cached", "seconds", "framesWorked"}) expected.erase(key);
  EXPECT_EQ(manifest, expected);
  EXPECT_FALSE(fs::exists(folder / "layout.json"));

  const auto frames = manifest.at("frames").get<std::int64_t>();
  const auto chunkFrames = manifest.at("chunkFrames").get<std::int64_t>();
  // The program's own compression: the chunk files are raw DEFLATE.
  const ZlibCompression compression;
  const LibuuidSource uuids;
  const MatteChunks store(folder, manifest.at("width").get<std::int64_t>(),
                          manifest.at("height").get<std::int64_t>(), chunkFrames, compression,
                          uuids);
  const std::int64_t chunks = (frames + chunkFrames - 1) / chunkFrames;
  std::set<std::string> names, expectedNames{"manifest.json"};
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  for (std::int64_t k = 0; k < chunks; ++k) expectedNames.insert(MatteChunks::name(k));
  EXPECT_EQ(names, expectedNames);

  std::vector<std::vector<std::uint8_t>> planes;
  for (std::int64_t f = 0; f < frames; ++f) {
    planes.push_back(store.read(f, frames));
    EXPECT_EQ(static_cast<std::int64_t>(planes.back().size()), store.width() * store.height());
  }
  return planes;
}

// PNG width and height from the IHDR chunk, which always comes first.
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& path) {
  const std::string bytes = readText(path);
  EXPECT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  const auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

class MatteEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kClip)) GTEST_SKIP() << "no fixtures; run scripts/fixtures";
    if (!fs::exists(kModels / "selfie_segmentation_landscape.onnx") ||
        !fs::exists(kModels / "isnet-384.onnx")) {
      GTEST_SKIP() << "models not converted; run scripts/models";
    }
  }
};

// Two seconds of people walking at 10 fps: 20 frames in two chunks. Then the same request again,
// and the preview command on the folder.
TEST_F(MatteEndToEnd, PersonMatteOfPeopleWalkingReadsBackAndIsCached) {
  const fs::path folder = freshFolder("person");
  const Json request = {
      {"id", "p"},  {"op", "matte"}, {"source", kClip.string()}, {"kind", "person"},
      {"start", 0}, {"end", 2},      {"out", folder.string()}};
  const std::vector<Json> replies = run({request, request});
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_EQ(replies[0].value("ok", false), true) << replies[0].dump();
  const Json& result = replies[0].at("result");

  std::set<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.insert(key);
  EXPECT_EQ(keys,
            (std::set<std::string>{"cached", "chunkFrames", "end", "fps", "frames", "framesWorked",
                                   "height", "kind", "seconds", "sourceHeight", "sourceWidth",
                                   "start", "version", "width"}));
  EXPECT_EQ(result.at("cached"), false);
  EXPECT_EQ(result.at("kind"), "person");
  EXPECT_EQ(result.at("version"), 1);
  EXPECT_EQ(result.at("fps"), 10.0);
  EXPECT_EQ(result.at("frames"), 20);
  EXPECT_EQ(result.at("chunkFrames"), 10);
  EXPECT_EQ(result.at("framesWorked"), 20);
  EXPECT_EQ(result.at("sourceWidth"), 768);
  EXPECT_EQ(result.at("sourceHeight"), 576);

  const std::vector<std::vector<std::uint8_t>> planes = checkFolder(folder, result);
  ASSERT_EQ(planes.size(), 20u);
  const auto width = result.at("width").get<std::int64_t>();
  const auto height = result.at("height").get<std::int64_t>();
  for (std::size_t f = 0; f < planes.size(); ++f) {
    const auto& plane = planes[f];
    // Someone is in every frame; most of the frame is grass and road.
    const auto opaque = std::count_if(plane.begin(), plane.end(), [](auto v) { return v > 128; });
    EXPECT_GT(opaque, 0) << "frame " << f;
    EXPECT_LT(opaque, static_cast<std::int64_t>(plane.size()) / 10) << "frame " << f;
    EXPECT_LT(peak(plane, width, height, kGrassX, kGrassY, 0.04, 0.04), 64) << "frame " << f;
  }
  EXPECT_GT(peak(planes[0], width, height, kMiddlePersonX, kMiddlePersonY, 0.03, 0.06), 128);
  EXPECT_GT(peak(planes[0], width, height, kRightPersonX, kRightPersonY, 0.03, 0.06), 128);

  // The second request finds the manifest and answers from it.
  ASSERT_EQ(replies[1].value("ok", false), true) << replies[1].dump();
  Json cached = replies[1].at("result");
  EXPECT_EQ(cached.at("cached"), true);
  cached.erase("cached");
  EXPECT_EQ(cached, Json::parse(readText(folder / "manifest.json")));

  // Preview: 20 frames give 12 tiles in 3 rows of 4; tiles 240 x 180 for a 4:3 source, 16
  // pixels of label under each, 8 between and around.
  for (const bool withSource : {false, true}) {
    const fs::path png = folder.parent_path() / "quillet-e2e-person-sheet.png";
    fs::remove(png);
    std::vector<std::string> arguments{folder.string(), png.string()};
    if (withSource) arguments.push_back(kClip.string());
    ChildProcess preview(QUILLET_PREVIEW_EXE, arguments);
    EXPECT_EQ(preview.finish(std::chrono::minutes(2)), 0) << preview.errorOutput();
    EXPECT_EQ(pngSize(png), (std::pair<std::uint32_t, std::uint32_t>{1000, 620}));
  }
  fs::remove_all(folder);
}

// A subject tapped on the man on the left, followed over three frames (ISNet is slow).
TEST_F(MatteEndToEnd, SubjectMatteTappedOnOnePersonFollowsOnlyThatPerson) {
  const fs::path folder = freshFolder("subject");
  const Json request = {{"id", "s"},
                        {"op", "matte"},
                        {"source", kClip.string()},
                        {"kind", "subject"},
                        {"point", {kLeftPersonX, kLeftPersonY}},
                        {"at", 0.1},
                        {"start", 0},
                        {"end", 0.3},
                        {"out", folder.string()}};
  const std::vector<Json> replies = run({request});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].value("ok", false), true) << replies[0].dump();
  const Json& result = replies[0].at("result");
  EXPECT_EQ(result.at("kind"), "subject");
  EXPECT_EQ(result.at("frames"), 3);
  EXPECT_EQ(result.at("framesWorked"), 3);
  EXPECT_EQ(result.at("point"), Json::array({kLeftPersonX, kLeftPersonY}));
  EXPECT_EQ(result.at("at"), 0.1);

  const std::vector<std::vector<std::uint8_t>> planes = checkFolder(folder, result);
  const auto width = result.at("width").get<std::int64_t>();
  const auto height = result.at("height").get<std::int64_t>();
  for (std::size_t f = 0; f < planes.size(); ++f) {
    const auto& plane = planes[f];
    EXPECT_EQ(peak(plane, width, height, kLeftPersonX, kLeftPersonY, 0.02, 0.04), 255)
        << "frame " << f;
    EXPECT_EQ(peak(plane, width, height, kMiddlePersonX, kMiddlePersonY, 0.02, 0.04), 0)
        << "frame " << f << ": the others are not the subject";
    EXPECT_EQ(peak(plane, width, height, kRightPersonX, kRightPersonY, 0.02, 0.04), 0)
        << "frame " << f << ": the others are not the subject";
    const auto opaque = std::count(plane.begin(), plane.end(), std::uint8_t{255});
    EXPECT_LT(opaque, static_cast<std::int64_t>(plane.size()) / 20) << "frame " << f;
  }
  fs::remove_all(folder);
}

// Two elementary streams of one photo, 320 x 240 and then 480 x 360, in one file: the mattes of
// the second part are kept at the size of the first and show the same person.
TEST_F(MatteEndToEnd, AStreamThatChangesSizeGivesPlanesOfOneSize) {
  const fs::path clip = fs::path(QUILLET_FIXTURES) / "video" / "sizechange.h264";
  if (!fs::exists(clip)) GTEST_SKIP() << "no fixture; run scripts/fixtures";
  const fs::path folder = freshFolder("sizechange");
  const Json request = {{"id", "g"},        {"op", "matte"}, {"source", clip.string()},
                        {"kind", "person"}, {"end", 2},      {"out", folder.string()}};
  const std::vector<Json> replies = run({request});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].value("ok", false), true) << replies[0].dump();
  const Json& result = replies[0].at("result");
  EXPECT_EQ(result.at("frames"), 20);
  EXPECT_EQ(result.at("width"), 320);
  EXPECT_EQ(result.at("height"), 240);
  const std::vector<std::vector<std::uint8_t>> planes = checkFolder(folder, result);
  ASSERT_EQ(planes.size(), 20u);
  // The astronaut fills much of the picture in both parts; the same picture at another size gives
  // nearly the same matte once scaled back.
  for (const std::size_t f : {std::size_t{5}, std::size_t{15}}) {
    const auto opaque =
        std::count_if(planes[f].begin(), planes[f].end(), [](auto v) { return v > 128; });
    EXPECT_GT(opaque, static_cast<std::int64_t>(planes[f].size()) / 5) << "frame " << f;
  }
  double difference = 0;
  for (std::size_t i = 0; i < planes[5].size(); ++i) {
    difference += std::abs(int{planes[5][i]} - int{planes[15][i]});
  }
  EXPECT_LT(difference / static_cast<double>(planes[5].size()), 8.0);
  fs::remove_all(folder);
}

// Two processes asked for one folder at once: the second refuses while the first works, and the
// first is left to finish its matte undisturbed.
TEST_F(MatteEndToEnd, ASecondProcessOnTheSameFolderIsRefused) {
  const fs::path clip = fs::path(QUILLET_FIXTURES) / "video" / "walk1080.mp4";
  if (!fs::exists(clip)) GTEST_SKIP() << "no fixture; run scripts/fixtures";
  const fs::path folder = freshFolder("twoprocesses");
  const Json request = {{"id", "w"},        {"op", "matte"}, {"source", clip.string()},
                        {"kind", "person"}, {"end", 3},      {"out", folder.string()}};
  ChildProcess first(QUILLET_EXE);
  ASSERT_TRUE(first.writeLine(request.dump()));
  // The first progress line follows the first matted frame: the folder is taken by then.
  const std::optional<std::string> line = first.readLine(std::chrono::minutes(2));
  ASSERT_TRUE(line);
  ASSERT_TRUE(Json::parse(*line).contains("progress")) << *line;

  ChildProcess second(QUILLET_EXE);
  ASSERT_TRUE(second.writeLine(request.dump()));
  second.closeInput();
  std::optional<std::string> answer;
  while ((answer = second.readLine(std::chrono::minutes(2))) &&
         !Json::parse(*answer).contains("ok")) {
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer).value("error", ""), "The output folder is in use by another job.")
      << *answer;
  EXPECT_EQ(second.finish(), 0);

  first.closeInput();
  Json reply;
  while (const std::optional<std::string> next = first.readLine(std::chrono::minutes(5))) {
    reply = Json::parse(*next);
    if (reply.contains("ok")) break;
  }
  EXPECT_EQ(first.finish(), 0);
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply.at("result").at("framesWorked"), 90);
  checkFolder(folder, reply.at("result"));
  fs::remove_all(folder);
}

TEST(MattePreview, RefusesAFolderWithoutManifest) {
  const fs::path folder = freshFolder("empty");
  fs::create_directories(folder);
  ChildProcess preview(QUILLET_PREVIEW_EXE, {folder.string(), (folder / "sheet.png").string()});
  EXPECT_EQ(preview.finish(), 1);
  EXPECT_NE(preview.errorOutput().find("No manifest.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "sheet.png"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillet
