// The landmarks job's rules, on a scripted fake video and a fake vision service.
#include "landmarks/landmarks_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "base/vision_helper_error.h"
#include "fakes/fake_landmarks.h"
#include "fakes/fake_media.h"
#include "fakes/fake_storage.h"
#include "fakes/named_pipe.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using fakes::FakeFrame;
using fakes::FakeLandmarkVision;
using fakes::FakeMediaService;
using fakes::FakeVideo;

using Progress = std::pair<std::int64_t, std::int64_t>;

// Gives a test its own folder, a scripted two-second clip and a fake vision service, and runs the
// job on them synchronously. Progress, call counts and the file at out carry over from one run to
// the next within a test, so loops have to clear what they check again.
class LandmarksJob : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart.
    folder =
        fs::temp_directory_path() / ("landmarks-job-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was killed may have left a folder of the same name, and a file in it
    // would be taken for the cache.
    fs::remove_all(folder);
    fs::create_directories(folder);
    out = (folder / "marks.json").string();
    media.add("clip.mp4", FakeVideo::regular(30, 60));  // 2 s, frames i / 30
  }
  void TearDown() override { fs::remove_all(folder); }

  // The smallest request that succeeds; start, end and sample rate are absent, so their defaults
  // apply unless a test sets them.
  Request request(std::string kind = "faces") {
    Request r;
    r.id = "1";
    r.op = "landmarks";
    r.out = out;
    r.kind = std::move(kind);
    r.source = "clip.mp4";
    return r;
  }

  Json run(const Request& r) {
    // The cancel callback counts its calls and says yes once the count exceeds cancelAfter: with
    // 5, the sixth check cancels.
    return runLandmarks(
        r, [this] { return ++cancelChecks > cancelAfter; },
        [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
        media, vision, uuids);
  }

  // An exception of another type is let through, so a test sees it as a failure.
  std::string errorOf(const Request& r) {
    try {
      run(r);
    } catch (const VisionHelperError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // Read in binary, so comparisons see the exact bytes.
  std::string fileText() {
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  Json file() { return Json::parse(fileText()); }

  std::vector<double> recordTimes() {
    std::vector<double> times;
    // The parsed file is kept in a variable because looping over a member of a temporary would
    // leave the loop with a dangling reference.
    Json written = file();
    for (const Json& record : written["frames"]) times.push_back(record["t"]);
    return times;
  }

  fs::path folder;
  std::string out;
  FakeMediaService media;
  FakeLandmarkVision vision;
  const fakes::CountingUuids uuids;
  int cancelChecks = 0;
  // Far more checks than a run here makes, so nothing is cancelled unless a test lowers it.
  int cancelAfter = 1 << 30;
  std::vector<Progress> progress;
};

// Each request also lacks something that is checked later, so the message shows which check came
// first. The video is opened last, after all fields are known to be there.
TEST_F(LandmarksJob, ChecksOutFirstThenCacheThenKindThenSource) {
  Request noOut = request();
  noOut.out.reset();
  noOut.kind.reset();
  noOut.source.reset();
  EXPECT_EQ(errorOf(noOut), "Missing out.");

  Request noKind = request();
  noKind.kind.reset();
  noKind.source.reset();
  EXPECT_EQ(errorOf(noKind), "Missing kind.");

  Request salient = request("salient");
  salient.source.reset();
  EXPECT_EQ(errorOf(salient), "Unknown landmark kind salient.");

  Request noSource = request();
  noSource.source.reset();
  EXPECT_EQ(errorOf(noSource), "Missing source.");

  Request unreadable = request();
  unreadable.source = "missing.mp4";
  EXPECT_EQ(errorOf(unreadable), "The file could not be read.");

  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(vision.faceCalls, 0);
}

TEST_F(LandmarksJob, ALandmarksFileAtOutIsTheCacheWhateverElseIsMissing) {
  Request bare = request();
  bare.kind.reset();
  bare.source.reset();
  // A file this job wrote, for another kind and another version.
  Request hands = request("hands");
  // Writes the genuine file whose version is then changed.
  run(hands);
  Json file = Json::parse(fileText());
  file["version"] = 2;
  // The stream is a temporary, closed at the end of this statement, so the text is complete before
  // the job reads it.
  std::ofstream(out, std::ios::trunc) << compactJson(file);
  // The request has neither kind nor source, so this answer shows that the cache is looked at
  // before either is required. A cached answer carries no frame count.
  EXPECT_EQ(run(bare), Json({{"path", out}, {"cached", true}}));
  // The one reading belongs to the first run; the cached answer opened no video.
  EXPECT_EQ(media.readings.size(), 1u);
}

// Anything else at out is someone else's: the job fails and leaves it as it is.
TEST_F(LandmarksJob, AnythingElseAtOutFailsAndIsKept) {
  Request r = request();
  // A real result serves as the pattern, so each altered copy below is wrong in a single key.
  run(r);
  const Json landmarks = Json::parse(fileText());
  fs::remove(out);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const auto write = [this](const std::string& text) {
    // Nothing is written yet: the returned function does it when its case comes up. It holds its
    // own copy of the text, since the argument is gone by then.
    return [this, text] { std::ofstream(out, std::ios::binary) << text; };
  };
  const auto without = [&](const char* key) {
    Json changed = landmarks;
    changed.erase(key);
    return compactJson(changed);
  };
  const auto with = [&](const char* key, const Json& value) {
    Json changed = landmarks;
    changed[key] = value;
    return compactJson(changed);
  };
  // Every case puts something at out that is not a landmarks file, from things that are no regular
  // file to valid JSON with one wrong member. The video's text is built with an explicit length
  // because it begins with zero bytes, where a plain C string would end.
  const Case cases[] = {
      {"a folder", [this] { fs::create_directory(out); }},
      {"a dangling link", [this] { fs::create_symlink(folder / "nowhere", out); }},
      {"a named pipe", [this] { ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0); }},
      {"a video", write(std::string("\0\0\0\x18", 4) + "ftypmp42")},
      {"an empty file", write("")},
      {"a JSON array", write("[1,2]")},
      {"an object of another form", write(R"({"frames":[]})")},
      {"no frames", write(without("frames"))},
      {"no version", write(without("version"))},
      {"frames not a list", write(with("frames", Json::object()))},
      {"width not whole", write(with("width", 64.5))},
      {"kind not text", write(with("kind", 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Looks at the entry itself and does not follow a link, so a dangling link counts as a link
    // and not as missing.
    const auto before = fs::symlink_status(out).type();
    // Text is read from regular files alone; opening the named pipe here would block the test
    // itself.
    const std::string text = fs::is_regular_file(out) ? fileText() : "";
    EXPECT_EQ(fakes::withoutWaitingOn(out, [&] { return errorOf(r); }),
              "The out file is not a landmarks file.");
    EXPECT_EQ(fs::symlink_status(out).type(), before);
    // The type alone would not show that a file was overwritten by another, so its bytes are
    // compared too.
    if (before == fs::file_type::regular) {
      EXPECT_EQ(fileText(), text);
    }
    fs::remove(out);
  }
  // Still the reading of the first run: the refusals came before the source was opened.
  EXPECT_EQ(media.readings.size(), 1u);
}

// Five per second makes slots of 0.2 s, and the first frame in a slot is sampled: frames 0, 6, 12
// and so on of the 60. The total is estimated up front as 2 s times 5 = 10.
TEST_F(LandmarksJob, SamplesFivePerSecondOverSixtyFrames) {
  Request r = request("pose");
  r.start = 0;
  r.end = 2;
  r.sampleFps = 5;
  EXPECT_EQ(run(r), Json({{"path", out}, {"cached", false}, {"frames", 10}}));

  EXPECT_EQ(recordTimes(), (std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1, 1.2, 1.4, 1.6, 1.8}));
  std::vector<Progress> expected;
  for (int done = 1; done <= 10; ++done) expected.emplace_back(done, 10);
  EXPECT_EQ(progress, expected);
  EXPECT_EQ(vision.bodyCalls, 10);
  EXPECT_EQ(cancelChecks, 60);  // every decoded frame, sampled or not

  Json written = file();
  // Taken out so that the remaining members can be compared as a whole.
  written.erase("frames");
  EXPECT_EQ(written, Json({{"version", 1},
                           {"kind", "pose"},
                           {"start", 0.0},
                           {"end", 2.0},
                           {"fps", 30.0},
                           {"sampleFps", 5.0},
                           {"width", 64},
                           {"height", 48}}));
  // A sampled frame in which nothing was found still gets a record, with an empty list under the
  // name of the kind.
  EXPECT_EQ(file()["frames"][0], Json({{"t", 0.0}, {"pose", Json::array()}}));
}

// The rate in use is the smaller of the requested one and the frame rate: 120 on a clip of 30
// gives 60 records in 2 s. A rate of 0 is valid and gives a single record.
TEST_F(LandmarksJob, SampleRateDefaultsToAndIsCappedByTheFrameRate) {
  struct Case {
    std::optional<double> sampleFps;
    std::optional<double> start;
    std::size_t records;
    double firstTime;
    double usedRate;
    std::int64_t total;
  } cases[] = {
      {std::nullopt, std::nullopt, 60, 0, 30, 60},  // every frame
      {120, std::nullopt, 60, 0, 30, 60},           // lowered, and the file says so
      {0, std::nullopt, 1, 0, 0, 1},                // one slot for the whole range
      {0, 1.0, 1, 1.0, 0, 1},                       // the first frame at or after start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampleFps ? std::to_string(*c.sampleFps) : "absent");
    // Otherwise the second case would be answered from the first one's file.
    fs::remove(out);
    progress.clear();
    Request r = request("hands");
    r.sampleFps = c.sampleFps;
    r.start = c.start;
    EXPECT_EQ(run(r)["frames"], c.records);
    EXPECT_EQ(recordTimes().size(), c.records);
    EXPECT_DOUBLE_EQ(recordTimes().front(), c.firstTime);
    EXPECT_EQ(file()["sampleFps"], c.usedRate);
    EXPECT_EQ(progress.back(), Progress(c.records, c.total));
  }
}

TEST_F(LandmarksJob, SlotsCountFramesOnABoundaryForTheLaterSlot) {
  // 0.6 and 1.2 s lie a hair below their slot boundaries in binary; the nudge still puts them in
  // slots 3 and 6. A frame just before start (within the half-frame lead) is never sampled.
  media.add("jitter.mp4",
            FakeVideo::withTimes({0.99, 1.0, 1.1, 1.2 - 1e-12, 1.3, 1.6 - 1e-9, 2.0}, 10));
  // Slots count from start, 0.2 s each. The frame a hair before 1.2 is at (0.2 - 1e-12) × 5, just
  // under 1, and the nudge makes that slot 1; without it the frame would be skipped as a second
  // one in slot 0, and 1.3 recorded instead. No frame falls in slot 2, so there is no record for
  // it.
  Request r = request("pose");
  r.source = "jitter.mp4";
  r.start = 1.0;
  r.sampleFps = 5;
  run(r);
  // The times are written rounded, which is why 1.2 - 1e-12 reads back as 1.2.
  EXPECT_EQ(recordTimes(), (std::vector<double>{1.0, 1.2, 1.6, 2.0}));
}

TEST_F(LandmarksJob, SalientRegionsOnFaceFramesWithoutFacesAtMostEveryHalfSecond) {
  media.add("five.mp4", FakeVideo::regular(5, 5));  // 0, 0.2, 0.4, 0.6, 0.8
  vision.saliency = [](const PixelBuffer&) {
    return std::vector<SaliencyObservation>{{{{{0.25, 0.3, 0.5, 0.6}}}}};
  };
  struct Case {
    std::set<std::size_t> framesWithFaces;
    std::vector<double> salientTimes;
  } cases[] = {
      {{}, {0, 0.6}},
      {{0}, {0.2, 0.8}},     // a face frame does not start the gap
      {{0, 3}, {0.2, 0.8}},  // nor reset it
      {{0, 1, 2, 3, 4}, {}},
  };
  for (const auto& c : cases) {
    fs::remove(out);
    vision.faces = [&](const PixelBuffer& frame) {
      // The fake frame carries its place in the video, which lets the script choose the frames
      // with faces.
      auto index = dynamic_cast<const FakeFrame&>(frame).index;
      if (!c.framesWithFaces.count(index)) return std::vector<FaceObservation>{};
      return std::vector<FaceObservation>{{{0.1, 0.4, 0.3, 0.4}, 0.9f, std::nullopt}};
    };
    Request r = request("faces");
    r.source = "five.mp4";
    run(r);
    std::vector<double> salientTimes;
    Json written = file();
    for (const Json& record : written["frames"]) {
      // The key is missing when regions were not asked for, which differs from an empty list.
      if (!record.contains("salient")) continue;
      salientTimes.push_back(record["t"]);
      EXPECT_EQ(record["salient"], Json::array({{0.25, 0.3, 0.5, 0.6}}));
      EXPECT_EQ(record["faces"], Json::array());
    }
    EXPECT_EQ(salientTimes, c.salientTimes);
  }
}

// The fake finds no hands or bodies here, so the rule for faces would have asked on these frames.
// The count shows that the service is not even called.
TEST_F(LandmarksJob, HandsAndPoseNeverAskForSalientRegions) {
  for (std::string kind : {"hands", "pose"}) {
    fs::remove(out);
    run(request(kind));
    Json written = file();
    for (const Json& record : written["frames"]) EXPECT_FALSE(record.contains("salient"));
  }
  EXPECT_EQ(vision.saliencyCalls, 0);
}

// Walks objects and arrays to the bottom and compares each key with the one before it. It takes
// ordered_json because that keeps the order of the file, whereas the default JSON type sorts keys
// itself and would hide a wrong order.
bool keysSortedEverywhere(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first && !(previous < key)) return false;
      if (!keysSortedEverywhere(member)) return false;
      previous = key;
      first = false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!keysSortedEverywhere(element)) return false;
    }
  }
  return true;
}

TEST_F(LandmarksJob, WritesCompactFileWithKeysSortedAtEveryDepth) {
  vision.faces = [](const PixelBuffer&) {
    return std::vector<FaceObservation>{
        {{0.1, 0.4, 0.3, 0.4},
         0.9f,
         std::map<std::string, std::vector<NormalizedPoint>>{
             {"rightEye", {{0.1, 0.9}}}, {"leftEye", {{0.9, 0.1}}}, {"nose", {{0.5, 0.5}}}}}};
  };
  Request r = request("faces");
  // Leaves the frames at 0, 1/30 and 2/30 s, enough to see the nesting.
  r.end = 0.1;
  run(r);
  std::string text = fileText();
  // No value in this file contains a space, so one found here could come just from the formatting.
  // A line feed at the end would fail as well.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  auto ordered = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(keysSortedEverywhere(ordered)) << text;
  EXPECT_EQ(ordered["frames"][0]["faces"][0]["landmarks"].size(), 3u);
}

// The estimate is 1 s times 5 = 5, but frames up to 2 s arrive and give 10 records. Progress is
// reported for each record, and from the fifth on it stays at (5, 5), so done does not exceed the
// total.
TEST_F(LandmarksJob, ProgressDoneStopsAtTheEstimatedTotal) {
  // A decoder that delivers frames past the end gives more records than the estimate.
  media.add("long.mp4", FakeVideo::regular(30, 60)).ignoreRange = true;
  Request r = request("pose");
  r.source = "long.mp4";
  r.end = 1;
  r.sampleFps = 5;
  EXPECT_EQ(run(r)["frames"], 10);
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress[4], Progress(5, 5));
  EXPECT_EQ(progress.back(), Progress(5, 5));
}

// The range from 0 to 1 is valid in itself, so the reader accepts it, and no frame happens to lie
// in it. That is a result and not an error: the file is written and can serve as the cache.
TEST_F(LandmarksJob, RangeWithoutFramesWritesAnEmptyList) {
  media.add("late.mp4", FakeVideo::withTimes({1.5, 1.6}));
  Request r = request("faces");
  r.source = "late.mp4";
  r.end = 1;
  EXPECT_EQ(run(r)["frames"], 0);
  EXPECT_EQ(file()["frames"], Json::array());
  EXPECT_TRUE(progress.empty());
}

// Frame 0 is sampled and the next ones are skipped. Were cancelling checked on sampled frames
// alone, a low rate would delay it by many decoded frames.
TEST_F(LandmarksJob, CancelWhileSkippingFramesWritesNothing) {
  Request r = request("pose");
  r.sampleFps = 1;
  cancelAfter = 5;  // the 6th decoded frame, one the 1-per-second rate skips
  EXPECT_EQ(errorOf(r), "Cancelled.");
  EXPECT_EQ(vision.bodyCalls, 1);
  // The folder itself must be empty, so a temporary file left behind fails the test too.
  EXPECT_EQ(fs::directory_iterator(folder), fs::directory_iterator());
  EXPECT_EQ(media.openDecoders, 0);
}

TEST_F(LandmarksJob, FailuresLeaveNothingAtOut) {
  vision.bodies = [](const PixelBuffer& frame) -> std::vector<BodyObservation> {
    // The frame at 1 s: 30 frames have been handled by then, and their records must not reach out.
    if (dynamic_cast<const FakeFrame&>(frame).index == 30) {
      throw VisionHelperError("Pose detection failed.");
    }
    return {};
  };
  EXPECT_EQ(errorOf(request("pose")), "Pose detection failed.");
  EXPECT_FALSE(fs::exists(out));

  media.add("broken.mp4", FakeVideo::regular(30, 60)).failAfter = 3;
  Request broken = request("hands");
  broken.source = "broken.mp4";
  EXPECT_EQ(errorOf(broken), "Decoding failed.");
  EXPECT_FALSE(fs::exists(out));

  // A regular file stands where the job needs a folder.
  std::ofstream(folder / "file") << "x";
  Request blocked = request("hands");
  blocked.out = (folder / "file" / "marks.json").string();
  // Just the start of the message is compared, because what follows the colon may differ between
  // systems.
  EXPECT_EQ(
      errorOf(blocked).rfind("Could not create the folder " + (folder / "file").string() + ": ", 0),
      0u);
}

TEST_F(LandmarksJob, TimingOutsideTheIntegerRangeFailsInAnOrderlyWay) {
  // A damaged header with an absurd duration, at the highest rate a reader accepts, makes the
  // total overflow.
  FakeVideo& absurd = media.add("absurd.mp4", FakeVideo::regular(1000, 60));
  // 1e17 s times 1000 per second is 1e20, above the 64-bit limit of about 9.2e18. Converting such
  // a double to an integer is undefined in C++, so the range has to be checked first.
  absurd.track.duration = 1e17;
  Request r = request("pose");
  r.source = "absurd.mp4";
  EXPECT_EQ(errorOf(r), "The video's timing is out of range.");

  // A frame time far past the start makes the slot index overflow.
  media.add("far.mp4", FakeVideo::withTimes({0, 1e300}, 30)).ignoreRange = true;
  // The end of 1 s keeps the total small, so this run gets past that check and fails at its second
  // frame, whose slot would be about 3e301.
  Request far = request("pose");
  far.source = "far.mp4";
  far.end = 1;
  EXPECT_EQ(errorOf(far), "The video's timing is out of range.");
  EXPECT_FALSE(fs::exists(out));
}

// The dots and the closing slash are resolved before folders are made, and the answer names the
// resolved path, not the text of the request.
TEST_F(LandmarksJob, CreatesTheContainingFoldersAndAnswersTheResolvedPath) {
  Request r = request("pose");
  r.out = (folder / "a" / "." / "b" / ".." / "c" / "marks.json/").string();
  r.end = 0.1;
  Json answer = run(r);
  fs::path expected = folder / "a" / "c" / "marks.json";
  EXPECT_EQ(answer["path"], expected.string());
  EXPECT_TRUE(fs::is_regular_file(expected));
}

// Relative paths start at the current folder, and "x/.." cancels out by its text, without a folder
// x having to exist. An empty path is refused, since it would otherwise name the current folder.
TEST(ResolveOutputPath, MakesPathsAbsoluteAndNormal) {
  fs::path here = fs::current_path();
  EXPECT_EQ(resolveOutputPath("x/../marks.json"), here / "marks.json");
  EXPECT_EQ(resolveOutputPath("./a//b/"), here / "a" / "b");
  EXPECT_EQ(resolveOutputPath("/tmp/m.json"), fs::path("/tmp/m.json"));
  EXPECT_THROW(resolveOutputPath(""), VisionHelperError);
}

// Four requests make two of each service. The one without out fails first and the cached one
// returns first, so neither needs them; the two that do the work each get new ones.
TEST_F(LandmarksJob, JobFunctionMakesItsServicesPerJobOnlyWhenNeeded) {
  int mediaMade = 0, visionMade = 0;
  JobFunction job = landmarksJob(
      [&] {
        ++mediaMade;
        auto fresh = std::make_unique<FakeMediaService>();
        // Three frames instead of the fixture's 60, so the count in the answer shows that the job
        // used the service made here.
        fresh->add("clip.mp4", FakeVideo::regular(30, 3));
        return fresh;
      },
      [&] {
        ++visionMade;
        return std::make_unique<FakeLandmarkVision>();
      },
      uuids);
  auto run = [&](const Request& r) {
    return job(
        r, [] { return false; }, [](std::int64_t, std::int64_t) {});
  };
  Request noOut = request("pose");
  noOut.out.reset();
  EXPECT_THROW(run(noOut), VisionHelperError);
  EXPECT_EQ(run(request("pose"))["frames"], 3);
  EXPECT_EQ(run(request("pose"))["cached"], true);
  // With the pose file still there, the request for hands would be answered from it.
  fs::remove(out);
  EXPECT_EQ(run(request("hands"))["frames"], 3);
  EXPECT_EQ(mediaMade, 2);
  EXPECT_EQ(visionMade, 2);
}

}  // namespace
}  // namespace quillet
