// The pose detector compiled in bf16 against the same network in float on real pictures, read as
// the back end reads it: every person it finds in float is found again in bf16 at the same place
// with about the same score. (The back ends keep it in float all the same: the people near its
// threshold change in a video.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "backends/models/anchor_detections.h"
#include "backends/models/inference.h"
#include "backends/models/people_finder.h"
#include "backends/onednn/engine_network.h"
#include "backends/onednn/onnx_graph.h"
#include "backends/pixels/frame_pixels.h"
#include "platform/video.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = QUILLET_FIXTURES;

bool haveModel(const std::string& name) {
  return fs::exists(fs::path(QUILLET_SOURCE_DIR) / "build-models" / name);
}

std::shared_ptr<Model> compiled(const std::string& file, EnginePrecision precision) {
  auto engine = std::make_unique<EngineNetwork>(readOnnxGraph(modelsFolder() / file), precision, 1);
  return std::make_shared<Model>(file, std::move(engine), "oneDNN");
}

cv::Mat photo(const std::string& name) {
  cv::Mat picture = cv::imread(kFixtures + "/photos/" + name, cv::IMREAD_COLOR);
  if (picture.empty()) ADD_FAILURE() << "fixture " << name << " is missing (scripts/fixtures)";
  return picture;
}

// The pictures the pose detector reads: whole photos, and the square tiles (a third of the
// height) it slides over a frame of the street clip, where walkers are small.
std::vector<cv::Mat> posePictures() {
  std::vector<cv::Mat> pictures;
  for (const char* name : {"basketball1.png", "basketball2.png", "two-people.png", "person.jpg",
                           "messi5.jpg", "kite.jpg", "group-faces.jpg", "astronaut.png"}) {
    const cv::Mat picture = photo(name);
    if (!picture.empty()) pictures.push_back(picture);
  }
  auto asset = makeMediaService()->openVideo(kFixtures + "/video/walk1080.mp4");
  for (double at : {1.0, 5.0, 9.0}) {
    auto decoder = asset->startReading(at, at + 0.02);
    auto first = decoder->next();
    if (!first) continue;
    const cv::Mat frame = workingPicture(*first->frame, 1920);
    const int side = frame.rows / 3, step = side * 3 / 4;
    for (int top = 0; top + side <= frame.rows; top += step) {
      for (int left = 0; left + side <= frame.cols; left += step) {
        pictures.push_back(frame(cv::Rect(left, top, side, side)).clone());
      }
    }
  }
  return pictures;
}

double overlap(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float both = (a & b).area();
  return both / (a.area() + b.area() - both);
}

TEST(Bf16Networks, PoseDetectorFindsEveryPersonTheFloatOneFindsAtTheSamePlace) {
  if (!bf16Available()) GTEST_SKIP() << "this processor has no bf16 instructions";
  if (!haveModel(POSE_DETECTOR_MODEL)) GTEST_SKIP() << "models are not converted yet";
  auto exact = compiled(POSE_DETECTOR_MODEL, EnginePrecision::f32);
  auto half = compiled(POSE_DETECTOR_MODEL, EnginePrecision::bf16);
  const std::vector<cv::Mat> pictures = posePictures();
  int people = 0;
  double worstShift = 0, worstScore = 0;
  for (std::size_t p = 0; p < pictures.size(); ++p) {
    SCOPED_TRACE("picture " + std::to_string(p));
    // Taken from the back end's score, 0.5, in float; in bf16 from a little under it, so that a
    // person the float network scores just over it is still found, and its score compared.
    const auto want = weightedNonMaxSuppression(poseDetections(*exact, pictures[p], 0.5f), 0.3f);
    const auto got = weightedNonMaxSuppression(poseDetections(*half, pictures[p], 0.4f), 0.3f);
    for (const AnchorDetection& person : want) {
      ++people;
      const auto match =
          std::max_element(got.begin(), got.end(), [&](const auto& a, const auto& b) {
            return overlap(a.box, person.box) < overlap(b.box, person.box);
          });
      ASSERT_NE(match, got.end()) << "a person found in float is lost in bf16";
      EXPECT_GE(overlap(match->box, person.box), 0.8);
      worstScore = std::max(worstScore, std::abs(double(match->score - person.score)));
      // The back end places the body by the hips and the circle round it: the keypoints' moves
      // against the body's height (the circle's diameter).
      const cv::Point2f reach =
          person.keypoints[BODY_CIRCLE_KEYPOINT] - person.keypoints[HIP_CENTRE_KEYPOINT];
      const double height = 2.0 * std::hypot(reach.x, reach.y);
      for (std::size_t k = 0; k < person.keypoints.size(); ++k) {
        const cv::Point2f d = match->keypoints[k] - person.keypoints[k];
        worstShift = std::max(worstShift, std::hypot(d.x, d.y) / height);
      }
    }
  }
  // Measured: 28 people in 62 pictures, scores moved at most 0.021. Keypoints moved at most 0.029
  // of the body's height on the clip as earlier FFmpeg releases made it, 0.111 as 5.1.9 does: a
  // body 41 pixels tall in a street tile, whose upper-body keypoint moved 4.5 pixels. A lowering
  // gone wrong moves them by far more; the back ends keep the network in float for such moves.
  EXPECT_GE(people, 20) << "too few people to tell anything";
  EXPECT_LE(worstShift, 0.15);
  EXPECT_LE(worstScore, 0.05);
}

}  // namespace
}  // namespace quillet::platform
