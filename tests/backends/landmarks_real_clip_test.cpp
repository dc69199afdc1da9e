// The landmarks job on a real clip through the FFmpeg media service and the real saliency back
// end; faces come from the fake (none in any frame), so every record is a salient candidate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backends/models/saliency.h"
#include "backends/system/uuid.h"
#include "fakes/fake_landmarks.h"
#include "landmarks/landmarks_job.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

TEST(LandmarksJobOnARealClip, SamplesNtscTimesAndAddsSalientRegions) {
  const std::string clip = std::string(QUILLET_FIXTURES) + "/video/coffee2997.mp4";
  ASSERT_TRUE(fs::exists(clip)) << "run scripts/fixtures";
  const fs::path out =
      fs::temp_directory_path() / ("landmarks-real-" + std::to_string(::getpid())) / "marks.json";

  // 60 frames at 30000/1001 fps of the coffee photo, 320 x 240.
  auto media = makeMediaService();
  fakes::FakeLandmarkVision vision;
  platform::SaliencyDetector saliency;
  vision.saliency = [&](const PixelBuffer& frame) { return saliency.attentionSaliency(frame); };

  Request request;
  request.id = "1";
  request.op = "landmarks";
  request.out = out.string();
  request.kind = "faces";
  request.source = clip;
  request.sampleFps = 5;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  Json answer = runLandmarks(
      request, [] { return false; },
      [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); }, *media,
      vision, LibuuidSource());

  EXPECT_EQ(answer["frames"], 10);
  std::ifstream in(out);
  Json file = Json::parse(in);
  fs::remove_all(out.parent_path());

  EXPECT_EQ(file["width"], 320);
  EXPECT_EQ(file["height"], 240);
  EXPECT_DOUBLE_EQ(file["fps"].get<double>(), 30000.0 / 1001.0);
  // Frame k lies at k × 1001/30000 s; the first frame of each 0.2 s slot is k = 0, 6, 12, ...
  std::vector<double> times, salientTimes;
  for (const Json& record : file["frames"]) {
    times.push_back(record["t"]);
    if (record.contains("salient")) {
      salientTimes.push_back(record["t"]);
      EXPECT_FALSE(record["salient"].empty()) << record["t"];
    }
  }
  EXPECT_EQ(times, (std::vector<double>{0, 0.2002, 0.4004, 0.6006, 0.8008, 1.001, 1.2012, 1.4014,
                                        1.6016, 1.8018}));
  EXPECT_EQ(salientTimes, (std::vector<double>{0, 0.6006, 1.2012, 1.8018}));
  // The estimate, ceil(2.002 × 5) = 11, is one more than the records the clip holds.
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{10}, std::int64_t{11}));
}

}  // namespace
}  // namespace quillet
