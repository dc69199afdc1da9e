// Jobs killed with SIGKILL at chosen moments, then asked again. A killed run must never leave a
// result file half written or a temporary file under a result name, and the next run must finish
// the work: for "matte" a complete matte whose chunks each expand to their exact size, with the
// chunks the killed run completed left byte for byte as they were (the run resumes after them);
// for "still" and "landmarks" a whole result file or none.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "backends/compression/chunk_codec.h"
#include "backends/system/uuid.h"
#include "e2e/session.h"
#include "storage/matte_chunks.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;

// Every visible entry of the folder with its bytes; hidden temporary files are left out, and so
// is the lock file of a matte folder, which a killed run leaves behind.
std::map<std::string, std::string> visibleFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) {
      EXPECT_TRUE(name.ends_with(".tmp") || name == ".lock") << name;
      continue;
    }
    files[name] = readBytes(entry.path());
  }
  return files;
}

// Waits until the condition holds, checking every half millisecond. False after the limit.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(500);
  }
  return true;
}

// Reads lines until one satisfies the condition. False when output ends or the limit passes.
bool waitForLine(Session& session, const std::function<bool(const Json&)>& condition,
                 std::chrono::milliseconds limit = 60s) {
  for (;;) {
    const std::optional<Json> line = session.nextLine(limit);
    if (!line) return false;
    if (condition(*line)) return true;
  }
}

bool isProgress(const Json& line) { return line.contains("progress"); }
bool isLastProgress(const Json& line) {
  return isProgress(line) && line["progress"]["done"] == line["progress"]["total"];
}

// ---------------------------------------------------------------------------------------------
// "matte": 2.5 s of a 30 fps clip: 75 frames in chunks of 30, 30 and 15, the last written by
// the final flush.

const fs::path CLIP = FIXTURES / "video" / "marked30.mp4";

Json matteRequest(const fs::path& folder) {
  return {{"id", "m"},  {"op", "matte"}, {"kind", "person"},      {"source", CLIP.string()},
          {"start", 0}, {"end", 2.5},    {"out", folder.string()}};
}

// The planes of a finished matte folder, read the way a client reads them, after checking that
// the folder holds exactly the manifest and its chunks (and, when allowed, a leftover layout).
std::vector<std::vector<std::uint8_t>> readMatte(const fs::path& folder, bool layoutMayRemain) {
  const Json manifest = Json::parse(readBytes(folder / "manifest.json"), nullptr, false);
  EXPECT_TRUE(manifest.is_object());
  if (!manifest.is_object()) return {};
  const auto frames = manifest.at("frames").get<std::int64_t>();
  const auto chunkFrames = manifest.at("chunkFrames").get<std::int64_t>();
  EXPECT_EQ(frames, 75);
  EXPECT_EQ(chunkFrames, 30);
  // The program's own compression: the chunk files are raw DEFLATE.
  const ZlibCompression compression;
  const LibuuidSource uuids;
  const MatteChunks store(folder, manifest.at("width").get<std::int64_t>(),
                          manifest.at("height").get<std::int64_t>(), chunkFrames, compression,
                          uuids);

  std::set<std::string> names, expected{"manifest.json"};
  for (const auto& [name, bytes] : visibleFiles(folder)) names.insert(name);
  for (std::int64_t k = 0; k < (frames + chunkFrames - 1) / chunkFrames; ++k) {
    expected.insert(MatteChunks::name(k));
  }
  if (layoutMayRemain) names.erase("layout.json");
  EXPECT_EQ(names, expected);

  std::vector<std::vector<std::uint8_t>> planes;
  for (std::int64_t f = 0; f < frames; ++f) {
    try {
      planes.push_back(store.read(f, frames));  // exact size, or it throws
    } catch (const std::exception& error) {
      ADD_FAILURE() << "frame " << f << ": " << error.what();
      return {};
    }
  }
  return planes;
}

struct KillPoint {
  const char* name;
  // Returns once the moment has come; false when it never did.
  std::function<bool(Session&, const fs::path&)> reach;
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

const KillPoint MATTE_POINTS[] = {
    // The first progress line follows the first matted frame (and the layout file); the first
    // chunk needs 30.
    {"BeforeFirstChunk", [](Session& s, const fs::path&) { return waitForLine(s, isProgress); }},
    // The first chunk file appears by rename; the second needs 30 more frames.
    {"BetweenChunks",
     [](Session&, const fs::path& folder) {
       return waitFor([&] { return fs::exists(folder / MatteChunks::name(0)); });
     }},
    // Progress 75 of 75 is sent after the last frame's planes are added and before the final
    // flush writes the short last chunk and the manifest.
    {"DuringFinalFlush",
     [](Session& s, const fs::path&) { return waitForLine(s, isLastProgress); }},
    // The manifest appears by rename; the layout file is removed after it.
    {"RightAfterManifest",
     [](Session&, const fs::path& folder) {
       return waitFor([&] { return fs::exists(folder / "manifest.json"); });
     }},
};

class KilledMatte : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  }
};

TEST_P(KilledMatte, RerunCompletesTheMatteAndKeepsFinishedChunks) {
  TempFolder work(std::string("killed-matte-") + GetParam().name);
  const fs::path reference = work.path() / "reference";
  const fs::path folder = work.path() / "killed";
  {
    Session session;
    const std::optional<Json> answer = session.ask(matteRequest(reference));
    ASSERT_TRUE(answer && answer->value("ok", false))
        << (answer ? answer->dump() : session.noAnswer());
    session.finishCleanly();
  }
  const std::vector<std::vector<std::uint8_t>> expected = readMatte(reference, false);
  ASSERT_EQ(expected.size(), 75u);

  std::map<std::string, std::string> left;
  {
    Session session;
    session.send(matteRequest(folder));
    ASSERT_TRUE(GetParam().reach(session, folder)) << "the kill point never came";
    session.child().signal(SIGKILL);
    EXPECT_EQ(session.child().finish(), -1);
    EXPECT_EQ(session.child().errorOutput(), "");
    left = visibleFiles(folder);
  }
  for (const auto& [name, bytes] : left) {
    const bool known = name == "layout.json" || name == "manifest.json" ||
                       (name.starts_with("chunk-") && name.ends_with(".bin"));
    EXPECT_TRUE(known) << "unexpected file " << name;
    if (name.ends_with(".json")) {
      EXPECT_TRUE(Json::parse(bytes, nullptr, false).is_object()) << name << " is half written";
    }
  }
  const bool manifestWritten = left.contains("manifest.json");

  Session session;
  const std::optional<Json> answer = session.ask(matteRequest(folder));
  ASSERT_TRUE(answer && answer->value("ok", false))
      << (answer ? answer->dump() : session.noAnswer());
  EXPECT_EQ(answer->at("result").at("cached"), manifestWritten);
  session.finishCleanly();

  // The killed run's manifest is only answered from, never rewritten, so its layout file may
  // remain when the kill came between the two.
  const std::vector<std::vector<std::uint8_t>> planes = readMatte(folder, manifestWritten);
  ASSERT_EQ(planes.size(), expected.size());
  // The segmenter smooths each matte with the previous frame's, so the first planes after the
  // resume point differ a little from an unbroken run's; a plane of another frame, or a blank
  // one, differs by far more.
  for (std::size_t f = 0; f < planes.size(); ++f) {
    std::int64_t difference = 0;
    for (std::size_t i = 0; i < planes[f].size(); ++i) {
      difference += std::abs(int{planes[f][i]} - int{expected[f][i]});
    }
    EXPECT_LT(difference, 16 * static_cast<std::int64_t>(planes[f].size())) << "frame " << f;
  }
  // The chunks the killed run completed stay as they were, and they are an unbroken run's.
  const std::map<std::string, std::string> after = visibleFiles(folder);
  for (const auto& [name, bytes] : left) {
    if (!name.starts_with("chunk-")) continue;
    ASSERT_TRUE(after.contains(name)) << name;
    EXPECT_TRUE(after.at(name) == bytes) << name << " was rewritten";
    EXPECT_TRUE(readBytes(reference / name) == bytes) << name << " is not an unbroken run's";
  }
}

INSTANTIATE_TEST_SUITE_P(Points, KilledMatte, ::testing::ValuesIn(MATTE_POINTS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// "still" and "landmarks": one result file, written last. Killed at every stage, a run leaves
// either no result file or a whole one; the rerun then answers with a whole one.

const fs::path PHOTO = FIXTURES / "photos" / "person.jpg";

// A still record as the job writes it: compact, keys sorted, every cut-out it names on disk.
void expectWholeStill(const fs::path& folder) {
  const std::string text = readBytes(folder / "still.json");
  const Json record = Json::parse(text, nullptr, false);
  ASSERT_TRUE(record.is_object()) << text;
  EXPECT_EQ(compactJson(record), text);
  for (const char* key : {"cutouts", "height", "texts", "version", "width"}) {
    EXPECT_TRUE(record.contains(key)) << key;
  }
  for (const Json& cutout : record.value("cutouts", Json::array())) {
    EXPECT_TRUE(fs::exists(folder / cutout.value("file", "?"))) << cutout.dump();
  }
}

const KillPoint STILL_POINTS[] = {
    // Progress 0 of 2 is sent once the picture is loaded; text recognition follows.
    {"DuringTextRecognition",
     [](Session& s, const fs::path&) { return waitForLine(s, isProgress); }},
    // Cut-outs are written one by one before the record.
    {"DuringCutOuts",
     [](Session&, const fs::path& folder) {
       return waitFor([&] { return fs::exists(folder / "cutout-0.png"); });
     }},
    {"RightAfterRecord",
     [](Session&, const fs::path& folder) {
       return waitFor([&] { return fs::exists(folder / "still.json"); });
     }},
};

class KilledStill : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    if (!fs::exists(PHOTO) || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and models";
  }
};

TEST_P(KilledStill, LeavesNoPartialRecordAndTheRerunFinishes) {
  TempFolder work(std::string("killed-still-") + GetParam().name);
  const fs::path folder = work.path() / "still";
  const Json request = {
      {"id", "s"}, {"op", "still"}, {"source", PHOTO.string()}, {"out", folder.string()}};
  {
    Session session;
    session.send(request);
    ASSERT_TRUE(GetParam().reach(session, folder)) << "the kill point never came";
    session.child().signal(SIGKILL);
    EXPECT_EQ(session.child().finish(), -1);
  }
  for (const auto& [name, bytes] : visibleFiles(folder)) {
    EXPECT_TRUE(name == "still.json" || (name.starts_with("cutout-") && name.ends_with(".png")))
        << "unexpected file " << name;
  }
  if (fs::exists(folder / "still.json")) expectWholeStill(folder);

  Session session;
  const std::optional<Json> answer = session.ask(request);
  ASSERT_TRUE(answer && answer->value("ok", false))
      << (answer ? answer->dump() : session.noAnswer());
  session.finishCleanly();
  expectWholeStill(folder);
}

INSTANTIATE_TEST_SUITE_P(Points, KilledStill, ::testing::ValuesIn(STILL_POINTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KilledLandmarks, LeavesNoPartialFileAndTheRerunFinishes) {
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  TempFolder work("killed-landmarks");
  const fs::path out = work.path() / "faces" / "landmarks.json";
  const Json request = {
      {"id", "l"},  {"op", "landmarks"}, {"kind", "faces"},    {"source", CLIP.string()},
      {"end", 2.5}, {"sampleFps", 10},   {"out", out.string()}};
  // Killed while frames are sampled (after the first progress line), and again at the moment
  // the file appears.
  for (const bool atTheFile : {false, true}) {
    SCOPED_TRACE(atTheFile ? "killed as the file appears" : "killed while sampling");
    {
      Session session;
      session.send(request);
      const bool reached =
          atTheFile ? waitFor([&] { return fs::exists(out); }) : waitForLine(session, isProgress);
      ASSERT_TRUE(reached) << "the kill point never came";
      session.child().signal(SIGKILL);
      EXPECT_EQ(session.child().finish(), -1);
    }
    if (fs::exists(out)) {
      EXPECT_TRUE(Json::parse(readBytes(out), nullptr, false).is_object()) << "half written";
    }
    for (const auto& [name, bytes] : visibleFiles(out.parent_path())) {
      EXPECT_EQ(name, "landmarks.json");
    }
    Session session;
    const std::optional<Json> answer = session.ask(request);
    ASSERT_TRUE(answer && answer->value("ok", false))
        << (answer ? answer->dump() : session.noAnswer());
    session.finishCleanly();
    const Json file = Json::parse(readBytes(out), nullptr, false);
    ASSERT_TRUE(file.is_object());
    EXPECT_TRUE(file.contains("frames"));
    fs::remove(out);
  }
}

}  // namespace
}  // namespace quillet::e2e
