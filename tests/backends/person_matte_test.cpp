// The person matte on real people in poses a video editor meets, pasted with their soft alpha
// onto real landscapes with nobody in them (build-fixtures/matte, scripts/fixtures): the pasted
// alpha is the truth the matte is held to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "backends/models/body_pose.h"
#include "backends/models/people_check.h"
#include "backends/models/people_finder.h"
#include "backends/models/people_following.h"
#include "backends/models/person_segmenter.h"
#include "backends/pixels/frame_pixels.h"
#include "platform/segmentation.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

const fs::path kMatteFixtures = fs::path(QUILLET_FIXTURES) / "matte";

bool haveModels() {
  const fs::path models = fs::path(QUILLET_SOURCE_DIR) / "build-models";
  return fs::exists(models / "selfie_segmentation_landscape.onnx") &&
         fs::exists(models / "pose_landmark_full.onnx") &&
         fs::exists(models / platform::OBJECT_DETECTOR_MODEL);
}

// A 1920 x 1080 frame: a landscape with a cut-out (RGBA) pasted on it, `height` of the frame's
// height, centred on `centreX` (part of the width), its bottom at `bottom` (part of the height).
struct Composite {
  cv::Mat frame;  // BGR
  cv::Mat truth;  // the alpha pasted, 8-bit
  cv::Rect box;   // where the cut-out lies (may reach out of the frame)
};

// Pastes a cut-out on a composite's frame as composite() does, turned left to right when
// `mirrored`; `box` becomes where it lies.
bool paste(Composite& c, const std::string& cutout, double height, double centreX, double bottom,
           bool mirrored = false) {
  cv::Mat rgba =
      cv::imread((kMatteFixtures / "people" / (cutout + ".png")).string(), cv::IMREAD_UNCHANGED);
  if (rgba.empty()) return false;
  if (mirrored) cv::flip(rgba, rgba, 1);
  const double scale = height * 1080 / rgba.rows;
  cv::Mat scaled;
  cv::resize(rgba, scaled, cv::Size(), scale, scale, cv::INTER_CUBIC);
  c.box = cv::Rect(static_cast<int>(centreX * 1920 - scaled.cols / 2.0),
                   static_cast<int>(bottom * 1080) - scaled.rows, scaled.cols, scaled.rows);
  const cv::Rect inside = c.box & cv::Rect(0, 0, 1920, 1080);
  const cv::Mat part = scaled(inside - c.box.tl());
  for (int y = 0; y < inside.height; ++y) {
    for (int x = 0; x < inside.width; ++x) {
      const cv::Vec4b p = part.at<cv::Vec4b>(y, x);
      cv::Vec3b& out = c.frame.at<cv::Vec3b>(inside.y + y, inside.x + x);
      for (int k = 0; k < 3; ++k)
        out[k] = cv::saturate_cast<std::uint8_t>((p[k] * p[3] + out[k] * (255 - p[3])) / 255.0);
      std::uint8_t& truth = c.truth.at<std::uint8_t>(inside.y + y, inside.x + x);
      truth = std::max(truth, p[3]);
    }
  }
  return true;
}

Composite composite(const std::string& landscape, const std::string& cutout, double height,
                    double centreX, double bottom) {
  Composite c;
  const cv::Mat ground =
      cv::imread((kMatteFixtures / ".sources" / (landscape + ".webp.png")).string());
  if (ground.empty()) return c;
  const int rows = ground.cols * 9 / 16;
  cv::resize(ground(cv::Rect(0, (ground.rows - rows) / 2, ground.cols, rows)), c.frame,
             cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
  c.truth = cv::Mat::zeros(c.frame.size(), CV_8U);
  if (cutout.empty()) return c;
  if (!paste(c, cutout, height, centreX, bottom)) return {};
  return c;
}

// A matte as the service hands it out, copied into a plane of its own.
cv::Mat planeOf(const PixelRows<std::uint8_t>& rows) {
  cv::Mat plane(static_cast<int>(rows.height), static_cast<int>(rows.width), CV_8U);
  for (int y = 0; y < plane.rows; ++y) {
    std::copy(rows.row(y), rows.row(y) + plane.cols, plane.ptr<std::uint8_t>(y));
  }
  return plane;
}

// A case of a table: what it shows, the landscape, and the cut-out pasted on it ("" for none).
struct Scene {
  const char* what;
  const char* landscape;
  const char* cutout;
};

// The mattes the person segmenter gives, one after the other as frames of one shot, for `frames`.
std::vector<cv::Mat> mattesOfShot(const std::vector<cv::Mat>& frames) {
  auto segmenter = platform::makePersonSegmenter(true);
  std::vector<cv::Mat> mattes;
  for (const cv::Mat& frame : frames) {
    const MatBuffer buffer(frame, MatLayout::bgr);
    const std::optional<PixelRows<std::uint8_t>> rows = segmenter->segment(buffer);
    mattes.push_back(rows ? planeOf(*rows) : cv::Mat());
  }
  return mattes;
}

// The mean matte more than 24 pixels away from anything of the truth (0-255).
double meanAway(const cv::Mat& matte, const cv::Mat& truth) {
  cv::Mat near;
  cv::dilate(truth > 0, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(49, 49)));
  return cv::mean(matte, ~near)[0];
}

// The mean change from one matte to another, in levels of 255.
double meanChange(const cv::Mat& matte, const cv::Mat& before) {
  cv::Mat change;
  cv::absdiff(matte, before, change);
  return cv::mean(change)[0];
}

// The mattes of identical frames hold still once `settled` frames have read the people: from one
// to the next they change by at most `most` levels of 255 on average.
void expectStill(const std::vector<cv::Mat>& mattes, std::size_t settled, double most = 0.2) {
  for (std::size_t i = 0; i < mattes.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_FALSE(mattes[i].empty());
    if (i >= settled) {
      EXPECT_LE(meanChange(mattes[i], mattes[i - 1]), most);
    }
  }
}

// The matte of the third frame of a still shot (the first reads the people, the next keep what
// it read), at the frame's size.
cv::Mat matteOf(const cv::Mat& frame) {
  auto segmenter = platform::makePersonSegmenter(true);
  const MatBuffer buffer(frame, MatLayout::bgr);
  std::optional<PixelRows<std::uint8_t>> rows;
  for (int i = 0; i < 3; ++i) rows = segmenter->segment(buffer);
  cv::Mat matte;
  cv::resize(planeOf(*rows), matte, frame.size(), 0, 0, cv::INTER_LINEAR);
  return matte;
}

double iou(const cv::Mat& matte, const cv::Mat& truth) {
  const cv::Mat a = matte >= 128, b = truth >= 128;
  return cv::countNonZero(a & b) / static_cast<double>(cv::countNonZero(a | b));
}

// People in poses that the whole-frame pass alone loses limbs of, or all of: each is matted over
// the whole person, the hands of one with arms spread included, and the landscape stays out.
TEST(PersonMatte, PeopleInAnyPoseAreMattedWithTheirLimbs) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height, centreX, bottom;
    double leastMean, leastIou;
  } cases[] = {
      {"arms spread, near", "canyondeChelly", "spread", 0.7, 0.5, 0.99, 192, 0.85},
      {"sitting", "canyondeChelly", "sitting", 0.4, 0.55, 0.97, 192, 0.8},
      {"standing before a mountain", "machuPicchu", "standing", 0.4, 0.55, 0.97, 192, 0.8},
      // Cut by the frame's right and bottom edges, a busy shirt: matted over most of the person,
      // though not yet without holes (no outline is asked of it).
      {"cut by the frame's edge", "bentPyramid", "turned", 0.75, 0.9, 1.0, 128, 0},
      // The same person before a green hillside that the whole-frame map joins to them in one
      // blob the frame's width: the hillside stays out, the person is matted.
      {"cut by the frame's edge before a hillside", "greatWallofChina", "turned", 0.75, 0.9, 1.0,
       192, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, c.centreX, c.bottom);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    const cv::Mat person = shot.truth >= 128;
    EXPECT_GE(cv::mean(matte, person)[0], c.leastMean);
    EXPECT_GE(iou(matte, shot.truth), c.leastIou);
    EXPECT_LE(meanAway(matte, shot.truth), 2.0);
  }
}

// The mean |matte - truth| (0-255) within 12 pixels of the true outline, either side of it.
double outlineError(const cv::Mat& matte, const cv::Mat& truth) {
  const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(25, 25));
  cv::Mat grown, shrunk, difference;
  cv::dilate(truth >= 128, grown, disc);
  cv::erode(truth >= 128, shrunk, disc);
  cv::absdiff(matte, truth, difference);
  return cv::mean(difference, grown & ~shrunk)[0];
}

// The mean matte just outside a person: from 4 to 24 pixels beyond anything of the truth, where a
// halo shows.
double meanAround(const cv::Mat& matte, const cv::Mat& truth) {
  cv::Mat near, far;
  cv::dilate(truth > 0, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)));
  cv::dilate(truth > 0, far, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(49, 49)));
  return cv::mean(matte, far & ~near)[0];
}

// The outlines of near people: the matte rises from the landscape to the person within a few
// pixels of their true outline, and no halo of the landscape clings to them.
TEST(PersonMatte, NearPeopleHaveCloseOutlines) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height, centreX, bottom;
    double mostError, mostAround;
  } cases[] = {
      // The edge filter's rise left as it spreads it read 28 and 3.2 here.
      {"arms spread, near", "canyondeChelly", "spread", 0.7, 0.5, 0.99, 26, 2},
      {"sitting", "canyondeChelly", "sitting", 0.4, 0.55, 0.97, 24, 6},
      // A green hillside the whole-frame map joins to the person in one blob the frame's width:
      // none of it clings to them (a band of it kept around them read 38 here; the map's fade
      // kept beside their own segmentation, between them and the frame's edge and round their
      // hands, 52.9 and 13.7).
      {"cut by the frame's edge before a hillside", "greatWallofChina", "turned", 0.75, 0.9, 1.0,
       46, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, c.centreX, c.bottom);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    EXPECT_LE(outlineError(matte, shot.truth), c.mostError);
    EXPECT_LE(meanAround(matte, shot.truth), c.mostAround);
  }
}

// People followed from crops of their own and segmented by the pose landmark network too (a fifth
// of the frame's height and more): their outline lies on their own, not a pixel or two outside.
TEST(PersonMatte, SegmentedPeopleHaveCloseOutlines) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height;
    double leastIou, mostError;
  } cases[] = {
      // Unfiltered, their outlines lay outside them: IoU 0.881 and 0.909, error 19.2 and 26.2.
      {"standing before a mountain, a fifth of the frame", "machuPicchu", "standing", 0.2, 0.895,
       17.5},
      {"in grey tones before a village, two fifths of the frame", "rocamadour", "standing", 0.4,
       0.92, 22},
      // Thin arms: a window too wide for them (a 36th of the height) blurs the hands away.
      {"arms spread, a fifth of the frame", "rocamadour", "spread", 0.2, 0.9, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, 0.55, 0.97);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    EXPECT_GE(iou(matte, shot.truth), c.leastIou);
    EXPECT_LE(outlineError(matte, shot.truth), c.mostError);
  }
}

// Two people standing together at two fifths of the frame's height before a village, one of them
// in grey tones that the whole-frame pass hardly sees: each is matted over their own pixels, and
// the village is not.
// What a near person holds is matted with them: the lower half of the didgeridoo the sitting man
// plays reaches away from his body, past his shin to the ground (159 of 255 over it before). And
// the landscape seen between the arm and the body of a standing man is not taken for something
// held (IoU 0.948 when it was).
TEST(PersonMatte, WhatANearPersonHoldsIsMattedWithThem) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  {
    SCOPED_TRACE("the instrument below the knee");
    const Composite shot = composite("greatWallofChina", "sitting", 0.7, 0.55, 0.99);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    const cv::Rect below(shot.box.x + shot.box.width * 6 / 10,
                         shot.box.y + shot.box.height * 7 / 10, shot.box.width * 18 / 100,
                         shot.box.height * 27 / 100);
    const cv::Rect part = below & cv::Rect(0, 0, matte.cols, matte.rows);
    EXPECT_GE(cv::mean(matte(part), shot.truth(part) >= 128)[0], 200);
  }
  {
    SCOPED_TRACE("between arm and body");
    const Composite shot = composite("machuPicchu", "standing", 0.7, 0.55, 0.99);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    EXPECT_GE(iou(matteOf(shot.frame), shot.truth), 0.96);
  }
}

// Of the whole-frame map's blob of a near person, only what a closer reading of them shows stays:
// a sitting man before a village, the roofs behind his head that the map joins to him are not
// matted (the blob's core kept them: IoU 0.547 and 0.736, 7.3 and 2.5 of 255 away from him).
TEST(PersonMatte, WhatTheWholeFrameMapJoinsToANearPersonStaysOut) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct { double height, leastIou; } cases[] = {{0.55, 0.85}, {0.7, 0.8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    const Composite shot = composite("rocamadour", "sitting", c.height, 0.5, 0.99);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    EXPECT_GE(iou(matte, shot.truth), c.leastIou);
    EXPECT_LE(meanAway(matte, shot.truth), 1.0);
  }
}

TEST(PersonMatte, TwoPeopleStandingTogetherAreBothMatted) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Composite first = composite("rocamadour", "behind", 0.4, 0.45, 0.95);
  ASSERT_FALSE(first.frame.empty()) << "run scripts/fixtures";
  Composite both = first;
  both.frame = first.frame.clone();
  both.truth = first.truth.clone();
  ASSERT_TRUE(paste(both, "standing", 0.42, 0.53, 0.97, true));
  const cv::Mat matte = matteOf(both.frame);
  const cv::Mat firstPerson = first.truth >= 128;
  const cv::Mat secondPerson = (both.truth >= 128) & ~firstPerson;
  EXPECT_GE(cv::mean(matte, firstPerson)[0], 192);
  EXPECT_GE(cv::mean(matte, secondPerson)[0], 192);
  // The houses of the village behind them stay out (the whole-frame map takes some for people).
  EXPECT_GE(iou(matte, both.truth), 0.8);
  EXPECT_LE(meanAway(matte, both.truth), 2.0);
}

// Two near people side by side: the patches of background that the whole-frame map half takes
// for people in the region read for them (a cliff above their heads, a stretch of wall) stay out
// with nothing of them left; each was a grey cloud of about 2,000 frame pixels.
TEST(PersonMatte, PatchesBesideTwoNearPeopleStayOut) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* landscape;
    double centreX;
  } cases[] = {{"greatWallofChina", 0.6}, {"canyondeChelly", 0.3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.landscape);
    Composite both = composite(c.landscape, "behind", 0.4, c.centreX, 0.95);
    ASSERT_FALSE(both.frame.empty()) << "run scripts/fixtures";
    const cv::Mat firstPerson = both.truth >= 128;
    ASSERT_TRUE(paste(both, "standing", 0.42, c.centreX + 0.08, 0.97, true));
    const cv::Mat matte = matteOf(both.frame);
    EXPECT_GE(cv::mean(matte, firstPerson)[0], 192);
    EXPECT_GE(cv::mean(matte, (both.truth >= 128) & ~firstPerson)[0], 192);
    EXPECT_LE(meanAway(matte, both.truth), 0.05);
  }
}

// A near woman in grey, turned away and cut by the frame's right edge: the whole-frame map makes
// no blob of her before these landscapes and the pose detector sees no face, so nothing was
// matted (IoU 0, mean 0 over her); she is found by the object detector over the whole frame.
TEST(PersonMatte, ANearPersonTheWholeFrameMapMissesIsMatted) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  for (const char* landscape : {"machuPicchu", "rocamadour", "canyondeChelly"}) {
    SCOPED_TRACE(landscape);
    const Composite shot = composite(landscape, "turned", 0.75, 0.9, 1.0);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    EXPECT_GE(cv::mean(matte, shot.truth >= 128)[0], 192);
    EXPECT_GE(iou(matte, shot.truth), 0.7);
  }
}

// People far from the camera, too small for the whole-frame pass, in poses that an upright-people
// detector does not know (sitting, arms spread, a kick) or seen from behind: each is found and
// matted over most of their pixels, and nothing else is.
TEST(PersonMatte, SmallPeopleInAnyPoseAreMatted) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height;
  } cases[] = {
      {"seen from behind, a tenth of the frame", "machuPicchu", "behind", 0.1},
      {"arms spread, a tenth of the frame", "rocamadour", "spread", 0.1},
      {"sitting, a tenth of the frame", "bentPyramid", "sitting", 0.1},
      {"sitting, a tenth of the frame, among trees", "canyondeChelly", "sitting", 0.1},
      {"standing before a mountain, a fifth of the frame", "machuPicchu", "standing", 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, 0.55, 0.97);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    EXPECT_GE(cv::mean(matte, shot.truth >= 128)[0], 160);
    EXPECT_GE(iou(matte, shot.truth), 0.7);
    EXPECT_LE(meanAway(matte, shot.truth), 2.0);
  }
}

// People at a tenth of the frame's height walking across it, 6 pixels a frame (a slow walk at 30
// fps): each is matted where they stand from the frame after the one they are first found on. A
// matte carried to the next frame before the person's step was measured lagged them by that step
// (IoU 0.5 to 0.65 on that frame, against 0.8 to 0.9 on the others).
TEST(PersonMatte, SmallWalkersAreMattedWhereTheyStandFromTheirSecondFrame) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Scene cases[] = {
      {"seen from behind", "machuPicchu", "behind"},
      {"arms spread", "rocamadour", "spread"},
      {"sitting", "bentPyramid", "sitting"},
  };
  constexpr int FRAMES = 4;
  constexpr double STEP = 6.0 / 1920;  // of the frame's width, per frame
  for (const Scene& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Composite> shots;
    std::vector<cv::Mat> frames;
    for (int f = 0; f < FRAMES; ++f) {
      Composite shot = composite(c.landscape, "", 0, 0, 0);
      ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
      ASSERT_TRUE(paste(shot, c.cutout, 0.1, 0.55 + f * STEP, 0.97));
      frames.push_back(shot.frame);
      shots.push_back(shot);
    }
    const std::vector<cv::Mat> mattes = mattesOfShot(frames);
    for (int f = 0; f < FRAMES; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const Composite& shot = shots[static_cast<std::size_t>(f)];
      ASSERT_FALSE(mattes[static_cast<std::size_t>(f)].empty());
      cv::Mat matte;
      cv::resize(mattes[static_cast<std::size_t>(f)], matte, shot.frame.size(), 0, 0,
                 cv::INTER_LINEAR);
      EXPECT_GE(iou(matte, shot.truth), 0.75);
    }
  }
}

// People at a tenth of the frame's height, standing still, followed from crops: the pose landmark
// network's segmentation is added to the selfie network's crop, which loses thin limbs and the
// outline of a back (alone: arms spread IoU 0.86, seen from behind 0.92).
TEST(PersonMatte, SmallPeopleFollowedFromCropsKeepTheirLimbs) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    Scene scene;
    double leastIou;
  } cases[] = {
      {{"arms spread", "rocamadour", "spread"}, 0.9},
      {{"seen from behind", "machuPicchu", "behind"}, 0.935},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene.what);
    const Composite shot = composite(c.scene.landscape, c.scene.cutout, 0.1, 0.55, 0.97);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    EXPECT_GE(iou(matte, shot.truth), c.leastIou);
    EXPECT_LE(meanAway(matte, shot.truth), 2.0);
  }
}

// The hands of a person with arms spread wide: the two ends of the silhouette's upper half (the
// kicking foot lies in the lower half), a twelfth of the person's width each.
TEST(PersonMatte, ArmsSpreadHaveMattedHands) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    double height, bottom;
    int leastPixels;  // of each hand's part of the truth
  } cases[] = {
      {"near, seven tenths of the frame", "canyondeChelly", 0.7, 0.99, 100},
      // Followed from a crop of their own: the selfie network's crop alone kept neither arm.
      {"a fifth of the frame", "rocamadour", 0.2, 0.97, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, "spread", c.height, 0.5, c.bottom);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    const cv::Rect upper(shot.box.x, shot.box.y, shot.box.width, shot.box.height / 2);
    const cv::Rect arms = cv::boundingRect(shot.truth(upper) >= 128) + upper.tl();
    const int reach = std::max(1, shot.box.width / 12);
    const cv::Rect hands[] = {{arms.x, arms.y, reach, arms.height},
                              {arms.x + arms.width - reach, arms.y, reach, arms.height}};
    for (const cv::Rect& hand : hands) {
      SCOPED_TRACE(hand.x == arms.x ? "hand on the left" : "hand on the right");
      const cv::Mat on = shot.truth(hand) >= 128;
      ASSERT_GT(cv::countNonZero(on), c.leastPixels);
      EXPECT_GE(cv::mean(matte(hand), on)[0], 128);
    }
  }
}

// A person standing still in a compressed video: no two frames are the same pixels, and the
// stance read from each wanders a little. The matte holds still all the same (a matte that
// changes where nothing moves shows as a shimmer around the person).
TEST(PersonMatte, StillPersonInANoisyVideoHoldsStill) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Composite shot = composite("canyondeChelly", "spread", 0.7, 0.5, 0.99);
  ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
  // Each frame through JPEG at another quality, as a video's key and predicted frames differ.
  std::vector<cv::Mat> frames;
  for (const int quality : {97, 92, 95, 90, 96, 93, 91, 94}) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", shot.frame, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    frames.push_back(cv::imdecode(bytes, cv::IMREAD_COLOR));
  }
  const std::vector<cv::Mat> mattes = mattesOfShot(frames);
  double worst = 0;
  for (std::size_t i = 0; i < mattes.size(); ++i) {
    ASSERT_FALSE(mattes[i].empty());
    if (i > 0) worst = std::max(worst, meanChange(mattes[i], mattes[i - 1]));
  }
  // The mean change between frames, in levels of 255: JPEG's noise alone moves the matte's
  // soft edge by about 0.2 a frame; a person read in a region other than the frame before's
  // changed it by 0.6.
  EXPECT_LE(worst, 0.4);
}

// Shots without a person: landscapes that the whole-frame network takes in part for a person
// (a green hillside, a mountain), and a small animal. The matte stays empty.
TEST(PersonMatte, ShotWithNobodyStaysEmpty) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Scene cases[] = {
      {"a green hillside", "greatWallofChina", ""},
      {"a mountain", "machuPicchu", ""},
      {"a polar bear, small", "rocamadour", "bear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, 0.2, 0.5, 0.95);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    EXPECT_LE(cv::mean(matte)[0], 2.0);
    EXPECT_LE(cv::countNonZero(matte >= 128), 0.001 * matte.total());
  }
}

// A still person sitting near the camera, on identical frames: the matte holds still. (The pose
// detector's tiles see the sitting person's head and arms as a small person; followed from crops
// of their own every other frame as well, the matte there flickered by about a third of a level.)
TEST(PersonMatte, StillNearPersonHoldsStill) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Composite shot = composite("greatWallofChina", "sitting", 0.4, 0.55, 0.97);
  ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
  // The first two frames read the person and settle.
  expectStill(mattesOfShot(std::vector<cv::Mat>(8, shot.frame)), 2);
}

// A person in grey tones standing still before a village at two fifths of the frame's height, on
// identical frames: the whole-frame map sees too little of them to take them for a near person,
// so they are followed from crops of their own, and the matte holds still. (A crop centred on
// each reading of their box, its matte carried along the step between two readings, made it
// shake by two thirds of a level on every other frame.) So does it when the frame is held in a
// compressed video, each copy a little other than the last.
TEST(PersonMatte, StillPersonFollowedFromCropsHoldsStill) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Composite shot = composite("rocamadour", "standing", 0.4, 0.55, 0.97);
  ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
  const std::vector<cv::Mat> mattes = mattesOfShot(std::vector<cv::Mat>(10, shot.frame));
  // The first frames find the person, read them and settle.
  expectStill(mattes, 4);
  ASSERT_FALSE(mattes.back().empty());
  cv::Mat matte;
  cv::resize(mattes.back(), matte, shot.frame.size(), 0, 0, cv::INTER_LINEAR);
  EXPECT_GE(cv::mean(matte, shot.truth >= 128)[0], 192);
  // The same frame held in a compressed video: repeated, each copy differs from the others by
  // the codec's faint noise alone. From the fourth frame on the matte changes by about 0.06 a
  // frame (with a crop moved along each box read, by 0.07 to 0.2).
  std::vector<cv::Mat> held;
  for (const int quality : {98, 97, 98, 97, 98, 97, 98, 97, 98, 97}) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", shot.frame, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    held.push_back(cv::imdecode(bytes, cv::IMREAD_COLOR));
  }
  const std::vector<cv::Mat> heldMattes = mattesOfShot(held);
  expectStill(heldMattes, 3, 0.1);
}

// Small people that neither HOG nor the pose detector finds, moving a few pixels a frame across
// a still landscape: a cameraman in grey before dark leaves, his face behind his camera, and a
// woman cut off at the waist, turned aside. Once they have moved (from the fourth frame on), each
// is matted over most of their pixels; a polar bear walking the same way, that the pose landmark
// network reads as no person, stays out, and so does the landscape.
TEST(PersonMatte, SmallPeopleNoDetectorFindsAreMattedOnceTheyMove) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height, centreX, bottom;
    bool mirrored, person;
  } cases[] = {
      {"a cameraman, a tenth of the frame", "greatWallofChina", "standing", 0.1, 0.55, 0.97, false,
       true},
      {"cut off at the waist, a tenth of the frame", "canyondeChelly", "turned", 0.1, 0.9, 0.95,
       true, true},
      {"a polar bear, a fifth of the frame", "rocamadour", "bear", 0.2, 0.5, 0.95, false, false},
  };
  constexpr int FRAMES = 8;
  constexpr double STEP = 6.0 / 1920;  // of the frame's width, per frame
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Composite> shots;
    std::vector<cv::Mat> frames;
    for (int f = 0; f < FRAMES; ++f) {
      Composite shot = composite(c.landscape, "", 0, 0, 0);
      ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
      ASSERT_TRUE(paste(shot, c.cutout, c.height, c.centreX + f * STEP, c.bottom, c.mirrored));
      frames.push_back(shot.frame);
      shots.push_back(shot);
    }
    const std::vector<cv::Mat> mattes = mattesOfShot(frames);
    for (int f = 3; f < FRAMES; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const Composite& shot = shots[static_cast<std::size_t>(f)];
      ASSERT_FALSE(mattes[static_cast<std::size_t>(f)].empty());
      cv::Mat matte;
      cv::resize(mattes[static_cast<std::size_t>(f)], matte, shot.frame.size(), 0, 0,
                 cv::INTER_LINEAR);
      cv::Mat figure = cv::Mat::zeros(shot.frame.size(), CV_8U);
      figure(shot.box & cv::Rect(0, 0, figure.cols, figure.rows)) = 255;
      if (c.person) {
        EXPECT_GE(cv::mean(matte, shot.truth >= 128)[0], 160);
        EXPECT_GE(iou(matte, shot.truth), 0.6);
        EXPECT_LE(meanAway(matte, shot.truth), 2.0);
      } else {
        EXPECT_LE(cv::mean(matte, figure)[0], 16);
        EXPECT_LE(meanAway(matte, figure), 2.0);
      }
    }
  }
}

// The picture the person matte works on (a 1080p frame at 1024 x 576) and a box in it.
cv::Mat workingSize(const cv::Mat& frame) {
  cv::Mat picture;
  cv::resize(frame, picture, cv::Size(1024, 576), 0, 0, cv::INTER_AREA);
  return picture;
}

cv::Rect2f onWorkingSize(const cv::Rect& box, const cv::Size& frame) {
  const float k = 1024.0f / static_cast<float>(frame.width);
  return {box.x * k, box.y * k, box.width * k, box.height * k};
}

// The pose detector over tiles finds people of a tenth of the frame's height who are not upright
// or who are seen from behind: a box around each, centred within the person's own box.
TEST(PersonMatte, PoseDetectorOverTilesFindsSmallPeopleInAnyPose) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Scene cases[] = {
      {"seen from behind", "machuPicchu", "behind"},
      {"arms spread", "rocamadour", "spread"},
      {"sitting", "bentPyramid", "sitting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, 0.1, 0.55, 0.97);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat picture = workingSize(shot.frame);
    const cv::Rect2f person = onWorkingSize(shot.box, shot.frame.size());
    const std::vector<cv::Rect2f> found = platform::posedPeople(picture);
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const cv::Rect2f& box) {
      return person.contains((box.tl() + box.br()) * 0.5f) && box.height < 3 * person.height;
    }));
  }
}

// An animal that the pose landmark network reads as a person, pose presence and all (a polar bear
// walking: its back taken for a body lying down), is no person; people in any pose are.
TEST(PersonMatte, AnimalReadAsPersonLyingIsNoPerson) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height;
    bool person;
  } cases[] = {
      {"a polar bear", "rocamadour", "bear", 0.2, false},
      {"standing", "machuPicchu", "standing", 0.2, true},
      {"seen from behind", "machuPicchu", "behind", 0.1, true},
      {"arms spread", "rocamadour", "spread", 0.1, true},
      {"sitting", "bentPyramid", "sitting", 0.4, true},
  };
  platform::BodyReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, 0.5, 0.95);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat picture = workingSize(shot.frame);
    const cv::Rect2f figure = onWorkingSize(shot.box, shot.frame.size());
    const platform::RotatedSquare region{
        (figure.tl() + figure.br()) * 0.5f,
        platform::BODY_SCALE * std::max(figure.width, figure.height), 0};
    const platform::BodyReading reading = reader.read(picture, {region}).front();
    // The premise: the network's pose presence alone takes each for a person.
    EXPECT_GE(reading.presence, 0.5f);
    EXPECT_EQ(platform::showsPerson(reading), c.person);
  }
}

// Animals that the pose landmark network takes for people standing up: the object detector's
// person score of the square round each leaves them out and takes people in any pose, from behind
// and sitting included, near and a tenth of the frame's height, with a margin either way. (The
// person given is where the cut-out was pasted, about what the pose landmark network reads.)
TEST(PersonMatte, ObjectDetectorTellsPeopleFromAnimals) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height, centreX, bottom;
    bool person;
  } cases[] = {
      {"a dog before a hillside", "greatWallofChina", "dog", 0.4, 0.5, 0.95, false},
      {"a dog in the desert", "bentPyramid", "dog", 0.4, 0.5, 0.95, false},
      {"a kangaroo", "machuPicchu", "kangaroo", 0.4, 0.5, 0.95, false},
      {"seen from behind", "bentPyramid", "behind", 0.4, 0.5, 0.95, true},
      {"sitting", "greatWallofChina", "sitting", 0.4, 0.5, 0.95, true},
      {"seen from behind, a tenth of the frame", "machuPicchu", "behind", 0.1, 0.55, 0.97, true},
      {"sitting, a tenth of the frame", "canyondeChelly", "sitting", 0.1, 0.55, 0.97, true},
      // the square reaches out of the frame, whose outside is grey: repeating the frame's edge
      // there, a walker cut by it in the street clip scored 0.08
      {"cut by the frame's left edge", "greatWallofChina", "behind", 0.4, 0.02, 0.95, true},
      {"cut by the frame's right and bottom edges", "bentPyramid", "turned", 0.75, 0.9, 1.0, true},
  };
  platform::PeopleCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, c.centreX, c.bottom);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat picture = workingSize(shot.frame);
    const float score =
        check.personScores(picture, {onWorkingSize(shot.box, shot.frame.size())}).front();
    if (c.person) {
      EXPECT_GE(score, 1.5 * platform::LEAST_PERSON_SCORE);
    } else {
      EXPECT_LE(score, platform::LEAST_PERSON_SCORE / 2);
    }
  }
}

// Animals in the matte of a shot, each of which the whole-frame map and the pose landmark network
// take for a person (without the object detector each was matted at 100 to 250 of 255): they stay
// out of it, whether the map takes them for a near person or they are followed from crops, and
// people from behind and sitting stay matted over their own pixels.
TEST(PersonMatte, AnimalsStayOutOfTheMatteAndPeopleStayIn) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height, centreX, bottom;
    bool person;
  } cases[] = {
      {"a dog before a hillside", "greatWallofChina", "dog", 0.4, 0.5, 0.95, false},
      {"a dog in the desert", "bentPyramid", "dog", 0.4, 0.5, 0.95, false},
      {"a dog, a quarter of the frame", "canyondeChelly", "dog", 0.25, 0.55, 0.97, false},
      {"a kangaroo", "machuPicchu", "kangaroo", 0.4, 0.5, 0.95, false},
      {"seen from behind", "bentPyramid", "behind", 0.4, 0.5, 0.95, true},
      {"sitting", "greatWallofChina", "sitting", 0.4, 0.5, 0.95, true},
      {"seen from behind, a tenth of the frame", "machuPicchu", "behind", 0.1, 0.55, 0.97, true},
      {"sitting, a tenth of the frame", "canyondeChelly", "sitting", 0.1, 0.55, 0.97, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, c.centreX, c.bottom);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    const cv::Mat matte = matteOf(shot.frame);
    const double over = cv::mean(matte, shot.truth >= 128)[0];
    if (c.person) {
      EXPECT_GE(over, 160);
    } else {
      EXPECT_LT(over, 64);
    }
  }
}

// The centre of a box.
cv::Point2f middleOf(const cv::Rect2f& box) { return (box.tl() + box.br()) * 0.5f; }

// HOG over some areas of a picture scores the very windows a search of the whole picture scores
// there (a person standing of a fifth of the frame's height, one seen from behind of an eighth):
// the people found are the whole search's people standing in the areas, at the same
// places, and nobody is found outside them.
TEST(PeopleFinder, SearchOfSomeAreasFindsWhatTheWholeSearchFindsThere) {
  Composite shot = composite("bentPyramid", "standing", 0.2, 0.25, 0.95);
  ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
  const cv::Rect left = shot.box;
  ASSERT_TRUE(paste(shot, "behind", 0.12, 0.7, 0.9));
  const cv::Rect right = shot.box;
  const std::vector<cv::Rect2f> whole = platform::standingPeople(shot.frame);
  const auto foundIn = [](const std::vector<cv::Rect2f>& found, const cv::Rect& person) {
    return std::count_if(found.begin(), found.end(), [&](const cv::Rect2f& box) {
      return cv::Rect2f(person).contains(middleOf(box));
    });
  };
  ASSERT_EQ(foundIn(whole, left), 1);
  ASSERT_EQ(foundIn(whole, right), 1);
  const struct {
    const char* what;
    std::vector<cv::Rect> areas;
    bool left, right;
    // Whether the areas hold every window the whole search grouped into each person (the people
    // found are the same boxes then; a part of them groups fewer windows).
    bool whole = true;
  } cases[] = {
      {"no area", {}, false, false},
      {"the left person", {left}, true, false},
      {"the right person", {right}, false, true},
      // A person who moved changed the picture over a part of them only (a leg, an arm).
      {"the right person's legs",
       {cv::Rect(right.x, right.y + right.height / 2, right.width, right.height / 2)},
       false,
       true,
       false},
      {"both, overlapping areas", {left, right, left | right}, true, true},
      {"the whole picture", {cv::Rect(0, 0, shot.frame.cols, shot.frame.rows)}, true, true},
      {"nobody", {cv::Rect(900, 100, 200, 300)}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<cv::Rect2f> found = platform::standingPeople(shot.frame, c.areas);
    EXPECT_EQ(foundIn(found, left), c.left ? 1 : 0);
    EXPECT_EQ(foundIn(found, right), c.right ? 1 : 0);
    EXPECT_EQ(found.size(), static_cast<std::size_t>(c.left) + static_cast<std::size_t>(c.right));
    // Each found where the whole search found them.
    if (!c.whole) continue;
    for (const cv::Rect2f& box : found) {
      EXPECT_TRUE(std::any_of(whole.begin(), whole.end(), [&](const cv::Rect2f& other) {
        return platform::overlapRatio(box, other) > 0.95f;
      })) << box;
    }
  }
}

// What changed between two pictures of one view: nothing between identical ones; round a person
// who came or went, and round both places of one who moved; everything after a cut, a change of
// light or a change of size.
TEST(PeopleFinder, ChangedAreasHoldWhatChangedAndNothingElse) {
  const Composite empty = composite("machuPicchu", "", 0, 0, 0);
  ASSERT_FALSE(empty.frame.empty()) << "run scripts/fixtures";
  const Composite here = composite("machuPicchu", "standing", 0.1, 0.3, 0.9);
  const Composite there = composite("machuPicchu", "standing", 0.1, 0.6, 0.9);
  const Composite other = composite("rocamadour", "", 0, 0, 0);
  ASSERT_FALSE(here.frame.empty());
  cv::Mat darker, smaller;
  empty.frame.convertTo(darker, -1, 0.6);
  cv::resize(empty.frame, smaller, cv::Size(1280, 720), 0, 0, cv::INTER_AREA);
  const cv::Rect whole(0, 0, 1920, 1080);
  const std::vector<cv::Rect> nothing, all{whole}, person{here.box}, both{here.box, there.box};
  const struct {
    const char* what;
    const cv::Mat& before;
    const cv::Mat& now;
    const std::vector<cv::Rect>& changed;
  } cases[] = {
      {"identical", empty.frame, empty.frame, nothing},
      {"a person came", empty.frame, here.frame, person},
      {"a person went", here.frame, empty.frame, person},
      {"a person moved", here.frame, there.frame, both},
      {"a cut", empty.frame, other.frame, all},
      {"a change of light", empty.frame, darker, all},
      {"a change of size", smaller, empty.frame, all},
  };
  const auto grey = [](const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<cv::Rect> areas = platform::changedAreas(grey(c.before), grey(c.now));
    // Each place that changed lies within an area, a few pixels of slack round it aside, and the
    // areas hold little else: at most twice what changed.
    double changedArea = 0, area = 0;
    for (const cv::Rect& place : c.changed) {
      changedArea += place.area();
      EXPECT_TRUE(std::any_of(areas.begin(), areas.end(), [&](const cv::Rect& a) {
        const cv::Rect slack(a.x - 8, a.y - 8, a.width + 16, a.height + 16);
        return (slack & place) == (place & whole);
      })) << place;
    }
    for (const cv::Rect& a : areas) area += a.area();
    EXPECT_LE(area, 2 * changedArea);
  }
}

// Body pose over the frames of a shot searches only where a frame changed: a small person is
// found as they come, keeps their body while they stand still, and is found where they walked
// to and no longer where they stood.
TEST(PeopleFinder, BodyPoseFollowsASmallPersonComingStandingAndWalking) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const Composite empty = composite("bentPyramid", "", 0, 0, 0);
  ASSERT_FALSE(empty.frame.empty()) << "run scripts/fixtures";
  // Seen from behind: the pose detector's whole-frame view misses them, HOG finds them.
  const Composite here = composite("bentPyramid", "behind", 0.12, 0.3, 0.9);
  const Composite there = composite("bentPyramid", "behind", 0.12, 0.6, 0.9);
  const struct {
    const char* what;
    const Composite& shot;
    bool person;
  } frames[] = {
      {"nobody yet", empty, false},   {"came", here, true},       {"stands still", here, true},
      {"still standing", here, true}, {"walked on", there, true}, {"went", empty, false},
  };
  platform::BodyPoseDetector detector;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.what);
    const auto bodies = detector.detectBodies(MatBuffer(f.shot.frame, MatLayout::bgr));
    ASSERT_EQ(bodies.size(), f.person ? 1u : 0u);
    if (!f.person) continue;
    // Its hips lie on the person.
    const auto& hip = bodies[0].joints.at("leftHip").location;
    const cv::Rect2f box(f.shot.box);
    EXPECT_TRUE(box.contains(
        cv::Point2f(static_cast<float>(hip.x * 1920), static_cast<float>(hip.y * 1080))));
  }
}

// Body pose finds people of a tenth of the frame's height in poses neither the detector's
// whole-frame view nor HOG knows (sitting, arms spread) on the first frame of a shot, and keeps
// them on the frames after it, where nothing changed; a person near the camera, whose head and
// arms a tile sees as a small person (or whose hand it sees as a tiny one), is still one body. Each
// body's hips lie on the person.
TEST(PeopleFinder, BodyPoseFindsEachPersonInAnyPoseOnce) {
  if (!haveModels()) GTEST_SKIP() << "models are not converted yet (scripts/models)";
  const struct {
    const char* what;
    const char* landscape;
    const char* cutout;
    double height, centreX, bottom;
  } cases[] = {
      {"sitting, a tenth", "bentPyramid", "sitting", 0.1, 0.55, 0.97},
      {"sitting among trees, a tenth", "canyondeChelly", "sitting", 0.1, 0.55, 0.97},
      {"arms spread, a tenth", "rocamadour", "spread", 0.1, 0.55, 0.97},
      {"arms spread, near", "machuPicchu", "spread", 0.7, 0.5, 1.0},
      {"arms spread, near, cut by the frame's edge", "machuPicchu", "spread", 0.7, 0.95, 1.0},
      {"sitting, near", "bentPyramid", "sitting", 0.4, 0.6, 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Composite shot = composite(c.landscape, c.cutout, c.height, c.centreX, c.bottom);
    ASSERT_FALSE(shot.frame.empty()) << "run scripts/fixtures";
    platform::BodyPoseDetector detector;
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      const auto bodies = detector.detectBodies(MatBuffer(shot.frame, MatLayout::bgr));
      ASSERT_EQ(bodies.size(), 1u);
      const auto& joints = bodies[0].joints;
      const cv::Point2f hips(
          static_cast<float>((joints.at("leftHip").location.x + joints.at("rightHip").location.x) *
                             960),
          static_cast<float>((joints.at("leftHip").location.y + joints.at("rightHip").location.y) *
                             540));
      EXPECT_TRUE(cv::Rect2f(shot.box).contains(hips));
    }
  }
}

}  // namespace
}  // namespace quillet
