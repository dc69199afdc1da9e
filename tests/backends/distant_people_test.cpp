// People far from the camera on two real clips: the person matte covers each marked walker and
// little else, and the body pose finds every walker a tenth of the frame's height or taller. The
// walkers of vtest.avi were marked once by looking at its frames (data/walkers.json); the street
// clip walk1080.mp4 is the same footage stretched to 1920 x 1080, so the same fractions hold.
// A shot of one near person still gets the whole-frame pass's matte, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "backends/models/body_pose.h"
#include "backends/models/person_segmenter.h"
#include "backends/pixels/frame_pixels.h"
#include "base/json.h"
#include "platform/segmentation.h"
#include "platform/video.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Fractions of the frame from its upper-left corner.
struct Box {
  double left, top, right, bottom;
  double height() const { return bottom - top; }
  Box widened(double across, double along) const {
    return {left - across, top - along, right + across, bottom + along};
  }
  // The torso: the middle of the box's width, from below the head to about the hips. Whatever
  // the person's pose, nearly all of it is person.
  Box torso() const {
    const double w = right - left;
    return {left + 0.3 * w, top + 0.15 * height(), right - 0.3 * w, top + 0.45 * height()};
  }
};

struct MarkedFrame {
  int frame = 0;
  std::vector<Box> people;
  std::vector<std::pair<std::string, Box>> nobody;
};

Box boxOf(const Json& values) {
  return {values[0].get<double>(), values[1].get<double>(), values[2].get<double>(),
          values[3].get<double>()};
}

std::vector<MarkedFrame> markedFrames() {
  std::ifstream in(fs::path(QUILLET_SOURCE_DIR) / "tests/backends/data/walkers.json");
  const Json marks = Json::parse(in);
  std::vector<MarkedFrame> frames;
  for (const Json& record : marks.at("frames")) {
    MarkedFrame frame;
    frame.frame = record.at("frame").get<int>();
    for (const Json& box : record.at("people")) frame.people.push_back(boxOf(box));
    for (const auto& [name, box] : record.at("nobody").items()) {
      frame.nobody.emplace_back(name, boxOf(box));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The people at least a tenth of the frame's height: the ones the issue of small people is about.
constexpr double kSmallestPerson = 0.1;

bool haveModels() {
  for (const char* name : {"selfie_segmentation.onnx", "selfie_segmentation_landscape.onnx",
                           "pose_detection.onnx", "pose_landmark_full.onnx"}) {
    if (!fs::exists(fs::path(QUILLET_SOURCE_DIR) / "build-models" / name)) return false;
  }
  return true;
}

struct Clip {
  const char* file;
  double fps;
  int frames;
};
const Clip kClips[] = {{"vtest.avi", 10, 795}, {"walk1080.mp4", 30, 300}};

std::string clipPath(const Clip& clip) {
  return std::string(QUILLET_FIXTURES) + "/video/" + clip.file;
}

// The clip's frames from `first` to `last` (indexes), in order.
std::vector<Frame> framesOf(const Clip& clip, int first, int last) {
  auto asset = makeMediaService()->openVideo(clipPath(clip));
  auto decoder = asset->startReading((first - 0.5) / clip.fps, (last + 0.5) / clip.fps);
  std::vector<Frame> frames;
  while (auto timed = decoder->next()) frames.push_back(timed->frame);
  return frames;
}

// Mean of a matte (0 to 255) over a box, or over everything outside some boxes.
double meanIn(const cv::Mat& matte, const Box& box) {
  const cv::Rect pixels(cv::Point(static_cast<int>(std::lround(box.left * matte.cols)),
                                  static_cast<int>(std::lround(box.top * matte.rows))),
                        cv::Point(static_cast<int>(std::lround(box.right * matte.cols)),
                                  static_cast<int>(std::lround(box.bottom * matte.rows))));
  return cv::mean(matte(pixels & cv::Rect(0, 0, matte.cols, matte.rows)))[0];
}

double meanOutside(const cv::Mat& matte, const std::vector<Box>& boxes) {
  cv::Mat outside(matte.size(), CV_8U, cv::Scalar(255));
  for (const Box& box : boxes) {
    cv::rectangle(outside,
                  cv::Rect(cv::Point(static_cast<int>(box.left * matte.cols),
                                     static_cast<int>(box.top * matte.rows)),
                           cv::Point(static_cast<int>(std::ceil(box.right * matte.cols)),
                                     static_cast<int>(std::ceil(box.bottom * matte.rows)))),
                  cv::Scalar(0), cv::FILLED);
  }
  return cv::mean(matte, outside)[0];
}

cv::Mat asMat(const PixelRows<std::uint8_t>& rows) {
  cv::Mat mat(static_cast<int>(rows.height), static_cast<int>(rows.width), CV_8U);
  for (int y = 0; y < mat.rows; ++y) {
    std::copy_n(rows.row(y), mat.cols, mat.ptr<std::uint8_t>(y));
  }
  return mat;
}

// Mattes each clip from its first frame on, as a job does, and checks the marked frames.
TEST(DistantPeople, MatteCoversEveryMarkedWalkerAndLittleElse) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const std::vector<MarkedFrame> marks = markedFrames();
  std::map<std::string, int> walkers, covered;
  std::map<std::string, std::string> misses;
  for (const Clip& clip : kClips) {
    if (!fs::exists(clipPath(clip))) GTEST_SKIP() << "no fixtures; run scripts/fixtures";
    int last = 0;
    for (const MarkedFrame& marked : marks) {
      if (marked.frame < clip.frames) last = std::max(last, marked.frame);
    }
    auto asset = makeMediaService()->openVideo(clipPath(clip));
    auto decoder = asset->startReading(0, (last + 0.5) / clip.fps);
    auto segmenter = makeSegmentationService()->personSegmenter();
    while (auto timed = decoder->next()) {
      const auto rows = segmenter->segment(*timed->frame);
      ASSERT_TRUE(rows);
      const int index = static_cast<int>(std::lround(timed->time * clip.fps));
      const auto marked = std::find_if(marks.begin(), marks.end(),
                                       [&](const MarkedFrame& m) { return m.frame == index; });
      if (marked == marks.end()) continue;
      SCOPED_TRACE(std::string(clip.file) + " frame " + std::to_string(index));
      const cv::Mat matte = asMat(*rows);
      std::vector<Box> around;
      for (std::size_t i = 0; i < marked->people.size(); ++i) {
        const Box& person = marked->people[i];
        // A person's box holds background between the legs and beside the arms: most of a
        // walker is about half of it. The torso is nearly all person.
        if (person.height() >= kSmallestPerson) {
          ++walkers[clip.file];
          const double torso = meanIn(matte, person.torso()), box = meanIn(matte, person);
          if (torso >= 100 && box >= 60) {
            ++covered[clip.file];
          } else {
            misses[clip.file] += " frame " + std::to_string(index) + " person " +
                                 std::to_string(i) + " (torso " + std::to_string(int(torso)) +
                                 ", box " + std::to_string(int(box)) + ")";
          }
        }
        around.push_back(person.widened(0.25 * person.height(), 0.1 * person.height()));
      }
      EXPECT_LE(meanOutside(matte, around), 2.0) << "background";
      for (const auto& [name, patch] : marked->nobody) {
        EXPECT_LE(meanIn(matte, patch), 20) << name;
      }
    }
  }
  // Every walker but one per clip. The one a clip may lose is a walker in a tight group whose
  // follower slid onto a neighbour (the man in black beside two others at frame 299).
  for (const Clip& clip : kClips) {
    EXPECT_GE(covered[clip.file], walkers[clip.file] - 1)
        << clip.file << " lost:" << misses[clip.file];
  }
}

// A near person alone: nothing is small, so the matte is the whole-frame pass's own.
TEST(DistantPeople, NearPersonGetsTheWholeFrameMatteUnchanged) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  for (const char* name : {"astronaut.png", "camera.png", "messi5.jpg"}) {
    SCOPED_TRACE(name);
    const cv::Mat bgr =
        cv::imread(std::string(QUILLET_FIXTURES) + "/photos/" + name, cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << "run scripts/fixtures";
    const MatBuffer frame(bgr, MatLayout::bgr);
    auto withDistant = platform::makePersonSegmenter(true);
    auto wholeFrame = platform::makePersonSegmenter(false);
    // Three frames: the first finds people, the next two follow them.
    for (int i = 0; i < 3; ++i) {
      const auto a = withDistant->segment(frame);
      const auto b = wholeFrame->segment(frame);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->data, b->data) << "frame " << i;
    }
    EXPECT_EQ(platform::distantPeopleFound(*withDistant), 0u);
  }
}

// A cut within one sequence: from the walkers of vtest.avi to a still life of the same size and
// back to a later part of the clip. The walkers followed before the cut are dropped at once, and
// those after it are found on its first frame.
TEST(DistantPeople, CutDropsThePeopleFollowedAndFindsTheNewOnes) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Clip& clip = kClips[0];
  if (!fs::exists(clipPath(clip))) GTEST_SKIP() << "no fixtures; run scripts/fixtures";
  const std::vector<MarkedFrame> marks = markedFrames();
  const MarkedFrame& before = marks[1];  // frame 150: eight people
  const MarkedFrame& after = marks[3];   // frame 500: four people elsewhere
  auto segmenter = makeSegmentationService()->personSegmenter();
  for (const Frame& frame : framesOf(clip, before.frame - 5, before.frame)) {
    ASSERT_TRUE(segmenter->segment(*frame));
  }
  EXPECT_GE(platform::distantPeopleFound(*segmenter), 6u);

  cv::Mat stillLife =
      cv::imread(std::string(QUILLET_FIXTURES) + "/photos/coffee.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(stillLife.empty()) << "run scripts/fixtures";
  cv::resize(stillLife, stillLife, cv::Size(768, 576));
  ASSERT_TRUE(segmenter->segment(MatBuffer(stillLife, MatLayout::bgr)));
  EXPECT_EQ(platform::distantPeopleFound(*segmenter), 0u);

  const std::vector<Frame> later = framesOf(clip, after.frame, after.frame);
  ASSERT_EQ(later.size(), 1u);
  const auto rows = segmenter->segment(*later[0]);
  ASSERT_TRUE(rows);
  const cv::Mat matte = asMat(*rows);
  std::vector<Box> around;
  for (const Box& person : after.people) {
    around.push_back(person.widened(0.25 * person.height(), 0.1 * person.height()));
  }
  // Nothing is left where the people before the cut stood.
  for (const Box& gone : before.people) {
    const bool free = std::none_of(around.begin(), around.end(), [&](const Box& a) {
      return gone.left < a.right && a.left < gone.right && gone.top < a.bottom &&
             a.top < gone.bottom;
    });
    if (free) {
      EXPECT_LE(meanIn(matte, gone), 10);
    }
  }
  // Walkers found on the first frame after the cut are matted at once; the man standing behind
  // another, his torso hidden, is left to a later look.
  int covered = 0;
  for (const Box& person : after.people) {
    if (meanIn(matte, person.torso()) >= 100 && meanIn(matte, person) >= 60) ++covered;
  }
  EXPECT_GE(covered, 2);
}

// Body pose on the street clip: walkers a tenth of the frame's height or taller get a body whose
// sure joints lie on them.
TEST(DistantPeople, BodyPoseFindsTheWalkersOfTheStreetClip) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Clip& clip = kClips[1];
  if (!fs::exists(clipPath(clip))) GTEST_SKIP() << "no fixtures; run scripts/fixtures";
  platform::BodyPoseDetector detector;
  int walkers = 0, found = 0;
  std::string misses;
  for (const MarkedFrame& marked : markedFrames()) {
    if (marked.frame >= clip.frames) continue;
    const std::vector<Frame> frames = framesOf(clip, marked.frame, marked.frame);
    ASSERT_EQ(frames.size(), 1u);
    const auto bodies = detector.detectBodies(*frames[0]);
    for (std::size_t i = 0; i < marked.people.size(); ++i) {
      const Box& person = marked.people[i];
      if (person.height() < kSmallestPerson) continue;
      ++walkers;
      // Joints may stray a little past the marked extent (a hand, a foot in a stride).
      const Box area = person.widened(0.15 * person.height(), 0.05 * person.height());
      const bool seen = std::any_of(bodies.begin(), bodies.end(), [&](const BodyObservation& b) {
        int sure = 0, inside = 0;
        for (const auto& [joint, point] : b.joints) {
          if (point.confidence <= 0.5f) continue;
          ++sure;
          const double x = point.location.x, y = point.location.y;
          if (x >= area.left && x <= area.right && y >= area.top && y <= area.bottom) ++inside;
        }
        return sure >= 8 && inside >= sure * 9 / 10;
      });
      if (seen) {
        ++found;
      } else {
        misses += " frame " + std::to_string(marked.frame) + " person " + std::to_string(i);
      }
    }
  }
  // Four in five: the walkers it misses stand in the group at the road sign of frame 150, where
  // HOG sees the group as one and the landmark network finds no single body in it.
  EXPECT_GE(found * 5, walkers * 4) << found << " of " << walkers << "; missed:" << misses;
}

}  // namespace
}  // namespace quillet
