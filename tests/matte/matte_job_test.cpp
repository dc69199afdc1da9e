#include "matte/matte_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/vision_helper_error.h"
#include "fakes/fake_media.h"
#include "fakes/fake_segmentation.h"
#include "fakes/fake_storage.h"
#include "fakes/named_pipe.h"
#include "storage/matte_chunks.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using fakes::FakeFrame;
using fakes::FakeVideo;
using Progress = std::pair<std::int64_t, std::int64_t>;

constexpr std::int64_t W = 3;  // person mattes are 3 x 2
constexpr std::int64_t H = 2;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class MatteJob : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("matte-job-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    folder = root / "out" / "m";
    // Every frame's matte is filled with its position in the file plus 1, with padded rows.
    vision.person = [this](const PixelBuffer& frame) {
      const auto& fake = dynamic_cast<const FakeFrame&>(frame);
      mattedFrames.push_back(fake.index);
      return fakes::paddedRows(W, H, std::vector<std::uint8_t>(W * H, plane(fake.index)));
    };
  }
  void TearDown() override { fs::remove_all(root); }

  static std::uint8_t plane(std::size_t index) { return static_cast<std::uint8_t>(index + 1); }

  Request request(std::string kind = "person") {
    Request r;
    r.id = "r1";
    r.op = "matte";
    r.source = "clip.mp4";
    r.out = folder.string();
    r.kind = std::move(kind);
    return r;
  }

  Json run(const Request& r) {
    progress.clear();
    cancelChecks = 0;
    return runMatte(
        r,
        [this] {
          ++cancelChecks;
          return cancelAfter >= 0 && cancelChecks > cancelAfter;
        },
        [this](std::int64_t done, std::int64_t total) {
          progress.emplace_back(done, total);
          if (onProgress) onProgress(done, total);
        },
        media, vision, storage, clock);
  }

  std::string failure(const Request& r) {
    try {
      run(r);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The first byte of every stored plane, by frame index, checking each plane is uniform.
  std::vector<int> storedPlanes(std::int64_t frames, std::int64_t chunkFrames, std::int64_t w = W,
                                std::int64_t h = H) {
    MatteChunks chunks(folder, w, h, chunkFrames, compression, uuids);
    std::vector<int> out;
    for (std::int64_t i = 0; i < frames; ++i) {
      const std::vector<std::uint8_t> bytes = chunks.read(i, frames);
      EXPECT_EQ(bytes, std::vector<std::uint8_t>(bytes.size(), bytes[0])) << "frame " << i;
      out.push_back(bytes[0]);
    }
    return out;
  }

  // The layout file that a run of r leaves when it is cancelled after its first matted frame.
  // The folder is left with that file alone.
  Json leftLayout(const Request& r) {
    fs::remove_all(folder);
    cancelAfter = 1;
    EXPECT_EQ(failure(r), "Cancelled.");
    cancelAfter = -1;
    const Json layout = Json::parse(readText(folder / "layout.json"));
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeText(folder / "layout.json", compactJson(layout));
    return layout;
  }

  // Leaves r's layout file in the folder, its planes said to be w x h.
  void writeLayout(const Request& r, std::int64_t w = W, std::int64_t h = H) {
    Json layout = leftLayout(r);
    layout["width"] = w;
    layout["height"] = h;
    writeText(folder / "layout.json", compactJson(layout));
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path root;
  fs::path folder;
  fakes::FakeMediaService media;
  fakes::FakeSegmentationService vision;
  const fakes::RunLengthCompression compression;
  const fakes::CountingUuids uuids;
  const fakes::NearestPlaneScaler scaler;
  const MatteStorage storage{compression, uuids, scaler};
  std::vector<std::size_t> mattedFrames;
  std::vector<Progress> progress;
  std::function<void(std::int64_t, std::int64_t)> onProgress;
  int cancelChecks = 0;
  int cancelAfter = -1;
  Clock clock = std::chrono::steady_clock::now;
};

TEST_F(MatteJob, NumbersFramesByTimeFillingGapsAndDroppingRepeats) {
  struct Case {
    const char* name;
    std::vector<double> times;  // at 10 fps, range [0, 0.5): F = 5 unless `end` says otherwise
    double end;
    std::vector<int> planes;  // stored plane per index: 1 + the file position of its frame
    int framesWorked;
    int cancelChecks;  // once per delivered frame, dropped ones too, and once per filled index
  };
  const Case cases[] = {
      {"index 2 missing", {0, 0.1, 0.3, 0.4}, 0.5, {1, 2, 2, 3, 4}, 4, 5},
      {"first frame at index 2", {0.2, 0.3, 0.4}, 0.5, {1, 1, 1, 2, 3}, 3, 5},
      {"repeated index", {0, 0.1, 0.12, 0.2, 0.3, 0.4}, 0.5, {1, 2, 4, 5, 6}, 5, 6},
      {"ends early: tail takes the last plane",
       {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7},
       1.0,
       {1, 2, 3, 4, 5, 6, 7, 8, 8, 8},
       8,
       10},
      // 0.46 s is index round(4.6) = 5 = F: matted and counted, the gap takes the previous plane.
      {"index of F", {0, 0.1, 0.46}, 0.5, {1, 2, 2, 2, 2}, 3, 6},
      {"index of F first", {0.46}, 0.5, {1, 1, 1, 1, 1}, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    FakeVideo video = FakeVideo::withTimes(c.times, 10);
    video.track.duration = 10;
    media.add("clip.mp4", video);
    Request r = request();
    r.end = c.end;
    const Json result = run(r);
    const auto frames = result["frames"].get<std::int64_t>();
    EXPECT_EQ(storedPlanes(frames, 10), c.planes);
    // Every index is reported once as it is stored, filled ones too, up to (F, F).
    std::vector<Progress> expected;
    for (std::int64_t done = 1; done <= frames; ++done) expected.emplace_back(done, frames);
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(result["framesWorked"], c.framesWorked);
    EXPECT_EQ(cancelChecks, c.cancelChecks);
  }
}

// A range reaching far before the first frame or past the last of a stream without duration
// fills thousands of indexes with copies: cancel stops that too, and the progress shows it.
TEST_F(MatteJob, FillingBeforeTheFirstOrAfterTheLastFrameListensToCancel) {
  struct Case {
    const char* name;
    double start;
    double end;
    Progress lastProgress;  // indexes 0 to done - 1 stored when cancel came
  };
  // Frames 0 to 0.4 s at 10 fps. Cancel answers true at its 26th check.
  const Case cases[] = {
      // F = 10005; the first frame is index 10000: one check for it, then one per filled index.
      {"before the first frame", -1000, 0.5, {24, 10005}},
      // F = 10000; five checks for the frames, then one per filled index from 5 on.
      {"after the last frame", 0, 1000, {25, 10000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    FakeVideo video = FakeVideo::regular(10, 5);
    video.track.duration = std::numeric_limits<double>::infinity();
    media.add("clip.mp4", video);
    Request r = request();
    r.start = c.start;
    r.end = c.end;
    cancelAfter = 25;
    EXPECT_EQ(failure(r), "Cancelled.");
    EXPECT_EQ(progress.back(), c.lastProgress);
    EXPECT_EQ(MatteChunks(folder, W, H, 10, compression, uuids).firstMissing(1000),
              2);  // chunks 0 and 1 only
    EXPECT_FALSE(fs::exists(folder / "manifest.json"));
  }
}

TEST_F(MatteJob, RefusesARangeOfMoreThanTenMillionFrames) {
  FakeVideo video = FakeVideo::regular(10, 5);
  video.track.duration = std::numeric_limits<double>::infinity();
  media.add("clip.mp4", video);
  struct Case {
    double start;
    double end;
    std::string message;
  };
  const Case cases[] = {
      {0, 1e6, "Unknown matte kind Person."},  // F = 10 million: accepted, then the kind fails
      {0, 1e6 + 0.01, "The range is too long."},
      {-1e6, 0.5, "The range is too long."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Request r = request("Person");
    r.start = c.start;
    r.end = c.end;
    EXPECT_EQ(failure(r), c.message);
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(MatteJob, FrameCountAndChunkSizeFollowTheRate) {
  struct Case {
    double fps;
    double end;
    std::int64_t frames;
    std::int64_t chunkFrames;
  };
  const Case cases[] = {
      {29.97, 10, 300, 30},                     // 299.7 rounded up
      {23.976, 1, 24, 24},  {12.5, 1, 13, 13},  // halves away from zero
      {0.4, 10, 4, 1},      {30, 0.01, 1, 30},  // shorter than one frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    fs::remove_all(folder);
    media.add("clip.mp4", FakeVideo::regular(c.fps, 400));
    Request r = request();
    r.end = c.end;
    const Json result = run(r);
    EXPECT_EQ(result["frames"], c.frames);
    EXPECT_EQ(result["chunkFrames"], c.chunkFrames);
    EXPECT_EQ(MatteChunks(folder, W, H, c.chunkFrames, compression, uuids)
                  .firstMissing((c.frames + c.chunkFrames - 1) / c.chunkFrames + 1),
              (c.frames + c.chunkFrames - 1) / c.chunkFrames);
  }
}

TEST_F(MatteJob, WritesEachChunkWhenItsLastFrameArrivesAndTheRestAtTheEnd) {
  media.add("clip.mp4", FakeVideo::regular(30, 90));
  Request r = request();
  r.end = 2.16;  // F = ceil(64.8) = 65, chunkFrames 30
  std::vector<std::pair<std::int64_t, std::int64_t>> chunksSeen;  // (done, chunk files present)
  onProgress = [&](std::int64_t done, std::int64_t) {
    chunksSeen.emplace_back(done,
                            MatteChunks(folder, W, H, 30, compression, uuids).firstMissing(3));
  };
  const Json result = run(r);
  EXPECT_EQ(result["frames"], 65);
  for (const auto& [done, present] : chunksSeen) {
    EXPECT_EQ(present, done >= 60 ? 2 : done >= 30 ? 1 : 0) << "after index " << done - 1;
  }
  const std::string last = readText(folder / "chunk-00002.bin");
  EXPECT_EQ(
      compression
          .expand(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()), 1000)
          .size(),
      static_cast<std::size_t>(5 * W * H));
}

TEST_F(MatteJob, WritesTheManifestSortedAndCompactAndReturnsTheResult) {
  media.add("clip.mp4", FakeVideo::regular(10, 20));
  std::vector<std::chrono::steady_clock::time_point> ticks = {
      std::chrono::steady_clock::time_point{},
      std::chrono::steady_clock::time_point{} + std::chrono::microseconds(1234550)};
  clock = [&ticks, i = std::size_t{0}]() mutable { return ticks.at(i++); };
  Request r = request();
  r.start = 0.5;
  r.end = 1;
  r.point = std::vector<double>{0.25, 0.75};  // recorded whatever the kind
  r.at = 99;                                  // unchanged, not clamped
  const Json result = run(r);

  EXPECT_EQ(readText(folder / "manifest.json"),
            R"({"at":99.0,"chunkFrames":10,"end":1.0,"fps":10.0,"frames":5,"height":2,)"
            R"("kind":"person","point":[0.25,0.75],"sourceHeight":48,"sourceWidth":64,)"
            R"("start":0.5,"version":1,"width":3})");
  Json expected = Json::parse(readText(folder / "manifest.json"));
  expected["cached"] = false;
  expected["seconds"] = 1.2346;  // 1.23455 s, halves away from zero
  expected["framesWorked"] = 5;
  EXPECT_EQ(result, expected);
  EXPECT_FALSE(fs::exists(folder / "layout.json"));
  EXPECT_EQ(storedPlanes(5, 10), (std::vector<int>{6, 7, 8, 9, 10}));
  EXPECT_EQ(vision.segmentersMade, 1);
}

TEST_F(MatteJob, ChecksTheRequestInOrder) {
  media.add("clip.mp4", FakeVideo::regular(30, 30));
  FakeVideo still = FakeVideo::withTimes({0}, 30);
  still.track.duration = 10;  // one frame at 0 s in a 10 s track
  media.add("still.mp4", still);
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"nothing but out missing",
       [](Request& r) {
         Request bare;
         bare.id = "r1";
         bare.op = "matte";
         r = bare;
       },
       "Missing out."},
      {"empty out", [](Request& r) { r.out = ""; }, "Missing out."},
      {"no source", [](Request& r) { r.source.reset(); }, "Missing source."},
      {"no kind", [](Request& r) { r.kind.reset(); }, "Missing kind."},
      {"kind is case-sensitive", [](Request& r) { r.kind = "Person"; },
       "Unknown matte kind Person."},
      {"reader opens before the kind is looked at",
       [](Request& r) {
         r.kind = "Person";
         r.source = "missing.mp4";
       },
       "The file could not be read."},
      {"subject without point", [](Request& r) { r.kind = "subject"; }, "Missing point."},
      {"point of one number",
       [](Request& r) {
         r.kind = "subject";
         r.point = std::vector<double>{0.5};
       },
       "point is [x, y]."},
      {"no frame at the tapped time",
       [](Request& r) {
         r.kind = "subject";
         r.source = "still.mp4";
         r.point = std::vector<double>{0.5, 0.5};
         r.at = 5;
       },
       "No frame at the tapped time."},
  };
  for (const Case& c : cases) {
    Request r = request();
    c.change(r);
    EXPECT_EQ(failure(r), c.message) << c.name;
    EXPECT_FALSE(fs::exists(folder)) << c.name;
  }
}

TEST_F(MatteJob, RefusesTimingThatOverflowsTheFrameCount) {
  // The highest rate a reader accepts over an absurd duration.
  FakeVideo video = FakeVideo::regular(1000, 3);
  video.track.duration = 1e13;
  media.add("clip.mp4", video);
  EXPECT_EQ(failure(request()), "The video's timing is out of range.");
}

TEST_F(MatteJob, AnswersFromAnyManifestObject) {
  fs::create_directories(folder);
  writeText(folder / "manifest.json", R"({"frames":3,"cached":false})");
  Request bare;  // nothing but out: the manifest answers before source and kind are looked at
  bare.out = folder.string();
  EXPECT_EQ(run(bare), Json({{"frames", 3}, {"cached", true}}));

  writeText(folder / "manifest.json", "{}");
  EXPECT_EQ(run(bare), Json({{"cached", true}}));
  EXPECT_EQ(vision.personCalls, 0);
}

TEST_F(MatteJob, IgnoresAManifestThatIsNoObject) {
  media.add("clip.mp4", FakeVideo::regular(10, 5));
  for (const char* stored : {"[1, 2]", "not json", "\"text\""}) {
    fs::create_directories(folder);
    writeText(folder / "manifest.json", stored);
    const Json result = run(request());
    EXPECT_EQ(result["cached"], false) << stored;
    EXPECT_EQ(Json::parse(readText(folder / "manifest.json"))["frames"], 5) << stored;
  }
}

TEST_F(MatteJob, ResumesAfterACancelWithTheSameChunksAsAnUninterruptedRun) {
  media.add("clip.mp4", FakeVideo::regular(30, 90));
  Request r = request();
  r.end = 2.16;  // F = 65, chunkFrames 30
  run(r);
  std::vector<std::string> whole;
  for (int k = 0; k < 3; ++k) whole.push_back(readText(folder / MatteChunks::name(k)));
  fs::remove_all(folder);

  cancelAfter = 45;  // inside chunk 1
  EXPECT_EQ(failure(r), "Cancelled.");
  EXPECT_TRUE(fs::exists(folder / "layout.json"));
  EXPECT_TRUE(fs::exists(folder / "chunk-00000.bin"));
  EXPECT_FALSE(fs::exists(folder / "chunk-00001.bin"));
  EXPECT_FALSE(fs::exists(folder / "manifest.json"));

  cancelAfter = -1;
  media.readings.clear();
  mattedFrames.clear();
  const Json result = run(r);
  EXPECT_EQ(result["framesWorked"], 35);
  ASSERT_EQ(media.readings.size(), 2u);  // the first reader, then one from frame 30
  EXPECT_DOUBLE_EQ(media.readings[1].from, 30.0 / 30 - 0.5 / 30);
  EXPECT_EQ(mattedFrames.front(), 30u);
  EXPECT_EQ(progress.front(), Progress(31, 65));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(readText(folder / MatteChunks::name(k)), whole[k]) << k;
  EXPECT_FALSE(fs::exists(folder / "layout.json"));
}

TEST_F(MatteJob, TakesOverOnlyALayoutOfExactlyThisRequest) {
  media.add("clip.mp4", FakeVideo::regular(10, 50));
  const Json layout = leftLayout(request());
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool takenOver;
    const char* text = nullptr;  // the file's content instead of the changed layout
  };
  const Case cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"another chunkFrames", [](Json& l) { l["chunkFrames"] = 24; }, false},
      {"width as text", [](Json& l) { l["width"] = "3"; }, false},
      {"height not whole", [](Json& l) { l["height"] = 2.0; }, false},
      {"missing member", [](Json& l) { l.erase("width"); }, false},
      {"negative size", [](Json& l) { l["height"] = -2; }, false},
      {"an array",
       [](Json& l) {
         l = Json::array({10, 2, 3});
       },
       false},
      {"not JSON", [](Json&) {}, false, "chunkFrames=10"},
      // What fixes the planes must all be this request's.
      {"another source", [](Json& l) { l["source"] = "/elsewhere/clip.mp4"; }, false},
      {"another kind", [](Json& l) { l["kind"] = "subject"; }, false},
      {"another start", [](Json& l) { l["start"] = 0.1; }, false},
      {"another end", [](Json& l) { l["end"] = 4.0; }, false},
      {"another rate", [](Json& l) { l["fps"] = 25.0; }, false},
      {"another frame count", [](Json& l) { l["frames"] = 40; }, false},
      {"another source size", [](Json& l) { l["sourceWidth"] = 32; }, false},
      {"a tapped time", [](Json& l) { l["at"] = 1.0; }, false},
      {"a tapped point",
       [](Json& l) {
         l["point"] = {0.5, 0.5};
       },
       false},
      {"a member more", [](Json& l) { l["note"] = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json changed = layout;
    c.change(changed);
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeText(folder / "layout.json", c.text ? c.text : compactJson(changed));
    // Chunks 0, 1 and 3 of 5 present (3 holds junk), and a stray chunk 7: a taken-over run starts
    // at chunk 2; a fresh one starts at 0 and leaves no chunk of the old files behind.
    MatteChunks seed(folder, W, H, 10, compression, uuids);
    for (int f = 0; f < 20; ++f) seed.add(f, std::vector<std::uint8_t>(W * H, 200));
    for (int k : {3, 7}) writeText(folder / MatteChunks::name(k), "junk");
    mattedFrames.clear();
    const Json result = run(request());
    ASSERT_FALSE(mattedFrames.empty());
    EXPECT_EQ(mattedFrames.front(), c.takenOver ? 20u : 0u);
    EXPECT_EQ(result["framesWorked"], c.takenOver ? 30 : 50);
    std::vector<int> expected;
    for (int f = 0; f < 50; ++f) expected.push_back(c.takenOver && f < 20 ? 200 : f + 1);
    EXPECT_EQ(storedPlanes(50, 10), expected);  // chunk 3 rewritten either way
    if (!c.takenOver) {
      EXPECT_FALSE(fs::exists(folder / MatteChunks::name(7)));
    }
  }
}

// A relative source in a working folder whose name is no UTF-8 text (Latin-1 "café"): the path
// of the video that the layout file records must read back as that very path, so the same
// request resumes and a request for another file does not.
TEST_F(MatteJob, TakesOverALayoutByTheSourcesExactPathWhateverItsBytes) {
  media.add("clip.mp4", FakeVideo::regular(10, 50));
  struct Case {
    const char* name;
    std::string first, second;  // the working folders of the cancelled run and of the rerun
    bool takenOver;
  };
  const Case cases[] = {
      {"UTF-8", "caf\xc3\xa9", "caf\xc3\xa9", true},
      {"not UTF-8", "caf\xe9", "caf\xe9", true},
      {"another folder, not UTF-8 either", "caf\xe9", "caf\xe8", false},
      {"the same name in UTF-8 and in Latin-1", "caf\xe9", "caf\xc3\xa9", false},
  };
  struct WorkingFolder {
    const fs::path before = fs::current_path();
    ~WorkingFolder() { fs::current_path(before); }
  } restored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(root / c.first);
    fs::create_directories(root / c.second);
    fs::current_path(root / c.first);
    cancelAfter = 25;  // chunks 0 and 1 are written
    EXPECT_EQ(failure(request()), "Cancelled.");
    cancelAfter = -1;
    if (isUtf8(c.first)) {  // recorded as it always was, so earlier layout files still match
      EXPECT_EQ(Json::parse(readText(folder / "layout.json"))["source"],
                (root / c.first / "clip.mp4").string());
    }
    fs::current_path(root / c.second);
    mattedFrames.clear();
    const Json result = run(request());
    ASSERT_FALSE(mattedFrames.empty());
    EXPECT_EQ(mattedFrames.front(), c.takenOver ? 20u : 0u);
    EXPECT_EQ(result["framesWorked"], c.takenOver ? 30 : 50);
  }
}

// A cancelled matte, then a request for another range into the same folder: the second must not
// take the first one's chunks for its own.
TEST_F(MatteJob, ARequestForAnotherRangeOrVideoStartsTheFolderAfresh) {
  media.add("clip.mp4", FakeVideo::regular(10, 100));
  Request first = request();
  first.end = 5;  // 50 frames, chunks 0 to 4
  cancelAfter = 35;
  EXPECT_EQ(failure(first), "Cancelled.");
  EXPECT_TRUE(fs::exists(folder / MatteChunks::name(2)));

  cancelAfter = -1;
  Request second = request();
  second.start = 5;
  second.end = 7;  // 20 frames, chunks 0 and 1
  const Json result = run(second);
  EXPECT_EQ(result["framesWorked"], 20);
  std::vector<int> expected;
  for (int f = 0; f < 20; ++f) expected.push_back(51 + f);  // frames 50 to 69 of the file
  EXPECT_EQ(storedPlanes(20, 10), expected);
  EXPECT_EQ(entries(),
            (std::set<std::string>{"manifest.json", MatteChunks::name(0), MatteChunks::name(1)}));

  // An unfinished matte of another video, whose mattes were 8 x 8.
  fs::remove_all(folder);
  media.add("big.mp4", FakeVideo::regular(10, 100, 640, 480));
  const auto person = vision.person;
  vision.person = [](const PixelBuffer&) {
    return fakes::paddedRows(8, 8, std::vector<std::uint8_t>(64, 9));
  };
  Request big = request();
  big.source = "big.mp4";
  big.end = 5;
  cancelAfter = 35;
  EXPECT_EQ(failure(big), "Cancelled.");
  vision.person = person;
  cancelAfter = -1;
  EXPECT_EQ(failure(second), "");
  EXPECT_EQ(storedPlanes(20, 10), expected);
}

TEST_F(MatteJob, AFolderLockedByAnotherProcessIsRefused) {
  media.add("clip.mp4", FakeVideo::regular(10, 20));
  fs::create_directories(folder);
  const int held = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(failure(request()), "The output folder is in use by another job.");
  EXPECT_EQ(entries(), std::set<std::string>{".lock"});
  ::close(held);

  EXPECT_EQ(failure(request()), "");
  EXPECT_FALSE(fs::exists(folder / ".lock"));
}

TEST_F(MatteJob, ResultFilesThatAreNoRegularFilesCountAsAbsent) {
  media.add("clip.mp4", FakeVideo::regular(10, 5));
  struct Case {
    const char* name;
    bool pipe;  // a named pipe, else a folder
    std::string failure;
  };
  const Case cases[] = {
      {"manifest.json", true, ""},
      {"layout.json", true, ""},
      {"layout.json", false, ""},
      // The run does the work and cannot put its manifest in the folder's place.
      {"manifest.json", false, "Could not write manifest.json."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.pipe ? " as a pipe" : " as a folder"));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / c.name;
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    } else {
      fs::create_directories(path);
    }
    EXPECT_EQ(fakes::withoutWaitingOn(path, [&] { return failure(request()); }), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(Json::parse(readText(folder / "manifest.json"))["frames"], 5);
    }
  }
}

TEST_F(MatteJob, AllChunksPresentGivesTheManifestWithoutMatting) {
  media.add("clip.mp4", FakeVideo::regular(10, 25));
  writeLayout(request(), 4, 4);
  mattedFrames.clear();
  vision.personCalls = 0;
  for (int k = 0; k < 3; ++k) writeText(folder / MatteChunks::name(k), "");
  const Json result = run(request());
  EXPECT_EQ(result["framesWorked"], 0);
  EXPECT_EQ(result["width"], 4);  // the layout's size
  EXPECT_EQ(result["frames"], 25);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(vision.personCalls, 0);
  EXPECT_EQ(cancelChecks, 0);
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
  EXPECT_FALSE(fs::exists(folder / "layout.json"));
}

TEST_F(MatteJob, AResumedRunWithoutFramesFillsZeroPlanes) {
  FakeVideo video = FakeVideo::regular(10, 10);  // frames only in the first second
  video.track.duration = 2;
  media.add("clip.mp4", video);
  writeLayout(request());
  MatteChunks seed(folder, W, H, 10, compression, uuids);
  for (int f = 0; f < 10; ++f) seed.add(f, std::vector<std::uint8_t>(W * H, 7));
  const Json result = run(request());
  EXPECT_EQ(result["framesWorked"], 0);
  std::vector<int> expected(20, 0);
  std::fill(expected.begin(), expected.begin() + 10, 7);
  EXPECT_EQ(storedPlanes(20, 10), expected);
}

TEST_F(MatteJob, ARangeWithoutFramesFails) {
  FakeVideo video = FakeVideo::withTimes({5}, 10);
  media.add("clip.mp4", video);
  Request r = request();
  r.end = 1;
  EXPECT_EQ(failure(r), "The range decoded no frames.");
  EXPECT_FALSE(fs::exists(folder / "manifest.json"));
}

// The mattes of a stream whose frames change size follow the frame; the run keeps the size it
// started with (its first matte's, or the layout's it took over) and scales the others to it.
TEST_F(MatteJob, ScalesEveryMatteToTheSizeTheRunStartedWith) {
  media.add("clip.mp4", FakeVideo::regular(10, 20));
  // Opaque on the left, half on the middle, clear on the right: 3 x 2 for the first second,
  // then the same picture at 6 x 4.
  vision.person = [](const PixelBuffer& frame) {
    if (dynamic_cast<const FakeFrame&>(frame).time < 1) {
      return fakes::paddedRows(3, 2, {255, 128, 0, 255, 128, 0});
    }
    std::vector<std::uint8_t> big;
    for (int y = 0; y < 4; ++y) big.insert(big.end(), {255, 255, 128, 128, 0, 0});
    return fakes::paddedRows(6, 4, big);
  };
  const Json result = run(request());
  EXPECT_EQ(result["width"], 3);
  EXPECT_EQ(result["height"], 2);
  MatteChunks chunks(folder, 3, 2, 10, compression, uuids);
  for (std::int64_t f = 0; f < 20; ++f) {
    EXPECT_EQ(chunks.read(f, 20), (std::vector<std::uint8_t>{255, 128, 0, 255, 128, 0}))
        << "frame " << f;
  }

  // A run that takes over a layout of 8 x 8 planes keeps them 8 x 8.
  fs::remove_all(folder);
  vision.person = [](const PixelBuffer& frame) {
    const auto index = dynamic_cast<const FakeFrame&>(frame).index;
    return fakes::paddedRows(W, H, std::vector<std::uint8_t>(W * H, plane(index)));
  };
  writeLayout(request(), 8, 8);  // an unfinished run; chunk 0 is missing
  EXPECT_EQ(run(request())["width"], 8);
  std::vector<int> expected;
  for (int f = 0; f < 20; ++f) expected.push_back(f + 1);
  EXPECT_EQ(storedPlanes(20, 10, 8, 8), expected);
}

TEST_F(MatteJob, MattesATappedSubjectFromTheClampedReferenceTime) {
  media.add("clip.mp4", FakeVideo::regular(30, 150));
  // Label maps of 4 x 1: the subject (label 1) sits at column 0 up to 3 s, then at columns 0-1.
  vision.instances = [](const PixelBuffer& frame) {
    const double t = dynamic_cast<const FakeFrame&>(frame).time;
    return fakes::paddedRows(
        4, 1,
        t < 3 ? std::vector<std::uint8_t>{1, 0, 2, 2} : std::vector<std::uint8_t>{1, 1, 0, 2});
  };
  struct Case {
    std::optional<double> at;
    double referenceFrom;  // where the reference reader starts: t - 0.5 / fps
  };
  for (const Case& c :
       {Case{std::nullopt, 2 - 1.0 / 60}, Case{10, 4 - 1.0 / 30}, Case{1, 2 - 1.0 / 60}}) {
    fs::remove_all(folder);
    media.readings.clear();
    Request r = request("subject");
    r.start = 2;
    r.end = 4;
    r.point = std::vector<double>{0.1, 0.5};
    r.at = c.at;
    const Json result = run(r);
    ASSERT_GE(media.readings.size(), 2u);
    EXPECT_NEAR(media.readings[1].from, c.referenceFrom, 1e-9);
    EXPECT_EQ(result["width"], 4);
    EXPECT_EQ(result["height"], 1);
    EXPECT_EQ(result.contains("at"), c.at.has_value());
    MatteChunks chunks(folder, 4, 1, 30, compression, uuids);
    EXPECT_EQ(chunks.read(0, 60), (std::vector<std::uint8_t>{255, 0, 0, 0}));
    EXPECT_EQ(chunks.read(59, 60), (std::vector<std::uint8_t>{255, 255, 0, 0}));
  }
}

}  // namespace
}  // namespace quillet
