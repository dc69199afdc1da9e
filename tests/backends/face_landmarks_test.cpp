// The real face landmarker on real photos with the real networks: the astronaut's face with its
// regions in the right places (also when the picture is turned and in every pixel layout), each
// pupil inside its own eye on frontal and turned faces of several people, no face on a picture
// without one, groups of small faces down to 3% of a 1920-wide frame, a crowd of real faces of
// 2.5-4% of its width in a real scene, and the same faces found while following a changing view.
#include "backends/models/face_landmarks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backends/pixels/frame_pixels.h"
#include "platform/video.h"

namespace quillet {
namespace {

bool haveModels() {
  const std::filesystem::path models = std::filesystem::path(QUILLET_SOURCE_DIR) / "build-models";
  return std::filesystem::exists(models / "face_detection_short_range.onnx") &&
         std::filesystem::exists(models / "face_landmark.onnx") &&
         std::filesystem::exists(models / "face_landmark_with_attention.json");
}

#define REQUIRE_MODELS() \
  if (!haveModels()) GTEST_SKIP() << "the face models are not converted yet (scripts/models)"

cv::Mat photo(const std::string& name) {
  cv::Mat bgr = cv::imread(std::string(QUILLET_FIXTURES) + "/photos/" + name, cv::IMREAD_COLOR);
  if (bgr.empty()) ADD_FAILURE() << "fixture " << name << " is missing (scripts/fixtures)";
  return bgr;
}

std::vector<FaceObservation> facesOf(const cv::Mat& picture, MatLayout layout = MatLayout::bgr) {
  static platform::FaceLandmarker landmarker;
  return landmarker.detectFaces(MatBuffer(picture, layout));
}

// A point of a region in picture fractions with the origin at the upper left.
cv::Point2d onPicture(const FaceObservation& face, const NormalizedPoint& p) {
  const NormalizedRect& box = face.boundingBox;
  return {box.x + p.x * box.width, box.y + p.y * box.height};
}

cv::Point2d regionCentre(const FaceObservation& face, const std::string& region) {
  cv::Point2d sum(0, 0);
  const auto& points = face.landmarks->at(region);
  for (const NormalizedPoint& p : points) sum += onPicture(face, p);
  return sum / static_cast<double>(points.size());
}

// The pupils named in `required` are there; every pupil given is one point inside its own eye's
// contour and outside the other eye's, so the pupils are neither misplaced nor swapped.
void expectPupilsInTheirEyes(const FaceObservation& face, const std::string& what,
                             const std::vector<std::string>& required = {"left", "right"}) {
  ASSERT_TRUE(face.landmarks) << what;
  const auto contour = [&](const std::string& region) {
    std::vector<cv::Point2f> points;
    for (const NormalizedPoint& p : face.landmarks->at(region)) points.emplace_back(p.x, p.y);
    return points;
  };
  for (const std::string& side : required) {
    EXPECT_TRUE(face.landmarks->count(side + "Pupil")) << what << ": no " << side << "Pupil";
  }
  for (const auto& [own, other] : {std::pair{"left", "right"}, std::pair{"right", "left"}}) {
    const std::string pupil = std::string(own) + "Pupil";
    if (!face.landmarks->count(pupil)) continue;
    const std::vector<NormalizedPoint>& points = face.landmarks->at(pupil);
    ASSERT_EQ(points.size(), 1u) << what << " " << pupil;
    const cv::Point2f at(points[0].x, points[0].y);
    EXPECT_GT(cv::pointPolygonTest(contour(std::string(own) + "Eye"), at, false), 0)
        << what << ": " << pupil << " outside its eye";
    EXPECT_LT(cv::pointPolygonTest(contour(std::string(other) + "Eye"), at, false), 0)
        << what << ": " << pupil << " inside the other eye";
  }
}

cv::Point2d boxCentre(const FaceObservation& face) {
  const NormalizedRect& box = face.boundingBox;
  return {box.x + box.width / 2, box.y + box.height / 2};
}

// The astronaut's face, marked by eye: centre and width as fractions of the 512 x 512 photo.
constexpr double kFaceX = 0.44, kFaceY = 0.25;

void expectAstronautFace(const FaceObservation& face) {
  EXPECT_GT(face.confidence, 0.5f);
  EXPECT_LE(face.confidence, 1.0f);
  const cv::Point2d centre = boxCentre(face);
  EXPECT_NEAR(centre.x, kFaceX, 0.05);
  EXPECT_NEAR(centre.y, kFaceY, 0.06);
  EXPECT_GT(face.boundingBox.width, 0.12);
  EXPECT_LT(face.boundingBox.width, 0.35);
  ASSERT_TRUE(face.landmarks);
  for (const char* region : {"leftEye", "rightEye", "leftEyebrow", "rightEyebrow", "nose",
                             "outerLips", "innerLips", "faceContour", "leftPupil", "rightPupil"}) {
    ASSERT_TRUE(face.landmarks->count(region)) << region;
    for (const NormalizedPoint& p : face.landmarks->at(region)) {
      EXPECT_TRUE(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1)
          << region << " " << p.x << " " << p.y;
    }
  }
  EXPECT_EQ(face.landmarks->size(), 10u);
  expectPupilsInTheirEyes(face, "astronaut");
}

TEST(FaceLandmarker, FindsTheAstronautsFaceWithItsRegionsInPlace) {
  REQUIRE_MODELS();
  const cv::Mat astronaut = photo("astronaut.png");
  ASSERT_FALSE(astronaut.empty());
  const auto faces = facesOf(astronaut);
  ASSERT_EQ(faces.size(), 1u);
  const FaceObservation& face = faces[0];
  expectAstronautFace(face);
  if (!face.landmarks) return;

  // Region points are relative to the face box with the origin at the upper left, y downwards:
  // eyes and eyebrows higher than the nose, the nose higher than the lips, the jaw lowest.
  auto meanY = [&](const std::string& region) {
    double sum = 0;
    for (const NormalizedPoint& p : face.landmarks->at(region)) sum += p.y;
    return sum / face.landmarks->at(region).size();
  };
  EXPECT_LT(meanY("leftEyebrow"), meanY("leftEye"));
  EXPECT_LT(meanY("rightEyebrow"), meanY("rightEye"));
  EXPECT_LT(meanY("leftEye"), meanY("nose"));
  EXPECT_LT(meanY("rightEye"), meanY("nose"));
  EXPECT_LT(meanY("nose"), meanY("outerLips"));
  EXPECT_LT(meanY("outerLips"), meanY("faceContour"));

  // The person's own left eye shows on the picture's right; her eyes sit about 0.05 of the
  // picture apart.
  const cv::Point2d left = regionCentre(face, "leftEye"), right = regionCentre(face, "rightEye");
  EXPECT_GT(left.x - right.x, 0.04);
  EXPECT_LT(left.x - right.x, 0.15);
  // Inner lips lie inside the outer lips.
  EXPECT_NEAR(regionCentre(face, "innerLips").x, regionCentre(face, "outerLips").x, 0.02);
}

TEST(FaceLandmarker, ReadsEveryPixelLayoutAlike) {
  REQUIRE_MODELS();
  const cv::Mat bgr = photo("astronaut.png");
  ASSERT_FALSE(bgr.empty());
  cv::Mat rgb, bgra, rgba;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  const auto reference = facesOf(bgr);
  ASSERT_EQ(reference.size(), 1u);
  const struct {
    cv::Mat pixels;
    MatLayout layout;
  } cases[] = {{rgb, MatLayout::rgb}, {bgra, MatLayout::bgra}, {rgba, MatLayout::rgba}};
  for (const auto& c : cases) {
    const auto faces = facesOf(c.pixels, c.layout);
    ASSERT_EQ(faces.size(), 1u) << static_cast<int>(c.layout);
    EXPECT_NEAR(faces[0].boundingBox.x, reference[0].boundingBox.x, 1e-3);
    EXPECT_NEAR(faces[0].boundingBox.y, reference[0].boundingBox.y, 1e-3);
    EXPECT_NEAR(faces[0].boundingBox.width, reference[0].boundingBox.width, 1e-3);
  }
}

// A frame as the decoder hands it over, in its own YUV layout (the astronaut clip, 320 x 240).
TEST(FaceLandmarker, FindsTheFaceOnADecodedFrame) {
  REQUIRE_MODELS();
  const std::string path = std::string(QUILLET_FIXTURES) + "/video/marked30.mp4";
  ASSERT_TRUE(std::filesystem::exists(path)) << "marked30.mp4 is missing (scripts/fixtures)";
  auto media = makeMediaService();
  auto asset = media->openVideo(path);  // the decoder reads through the asset: keep it
  auto decoder = asset->startReading(1.0, 1.1);
  auto timed = decoder->next();
  ASSERT_TRUE(timed);
  const auto faces = platform::FaceLandmarker().detectFaces(*timed->frame);
  ASSERT_EQ(faces.size(), 1u);
  ASSERT_TRUE(faces[0].landmarks);
  const cv::Point2d left = regionCentre(faces[0], "leftEye"),
                    right = regionCentre(faces[0], "rightEye");
  EXPECT_GT(left.x - right.x, 0.05);
  EXPECT_LT(std::max(left.y, right.y), regionCentre(faces[0], "outerLips").y);
  expectPupilsInTheirEyes(faces[0], "decoded frame");
}

// The mesh runs on a crop turned by the eye line: on a turned picture the eyes still come out in
// place, their line turned with the picture.
TEST(FaceLandmarker, FollowsATiltedFace) {
  REQUIRE_MODELS();
  const cv::Mat astronaut = photo("astronaut.png");
  ASSERT_FALSE(astronaut.empty());
  for (double degrees : {-30.0, 25.0}) {
    // Positive angles turn the picture counter-clockwise as seen.
    const cv::Point2f centre(kFaceX * astronaut.cols, kFaceY * astronaut.rows);
    cv::Mat tilted;
    cv::warpAffine(astronaut, tilted, cv::getRotationMatrix2D(centre, degrees, 1.0),
                   astronaut.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    const auto faces = facesOf(tilted);
    ASSERT_EQ(faces.size(), 1u) << degrees;
    expectPupilsInTheirEyes(faces[0], "turned by " + std::to_string(degrees));
    const cv::Point2d left = regionCentre(faces[0], "leftEye"),
                      right = regionCentre(faces[0], "rightEye");
    // Upper-left origin: a counter-clockwise turn lifts the eye on the picture's right.
    const double eyeLine =
        std::atan2(-(left.y - right.y), left.x - right.x) * 180 / std::numbers::pi;
    EXPECT_NEAR(eyeLine, degrees, 8) << degrees;
    const cv::Point2d mouth = regionCentre(faces[0], "outerLips");
    const cv::Point2d eyes = (left + right) / 2;
    // The mouth lies below the eyes along the turned face's own downward direction.
    const double radians = degrees * std::numbers::pi / 180;
    const double down =
        (mouth.x - eyes.x) * std::sin(radians) + (mouth.y - eyes.y) * std::cos(radians);
    EXPECT_GT(down, 0.03) << degrees;
  }
}

// A face filling most of the frame's height: its crop for the mesh is taken from a shrunk copy.
TEST(FaceLandmarker, FindsAFaceFillingTheFrame) {
  REQUIRE_MODELS();
  const cv::Mat astronaut = photo("astronaut.png");
  ASSERT_FALSE(astronaut.empty());
  cv::Mat face;
  cv::resize(astronaut(cv::Rect(150, 55, 150, 150)), face, cv::Size(660, 660), 0, 0,
             cv::INTER_CUBIC);
  cv::Mat canvas(720, 1280, CV_8UC3, cv::Scalar(120, 128, 136));
  face.copyTo(canvas(cv::Rect(500, 30, 660, 660)));
  const auto faces = facesOf(canvas);
  ASSERT_EQ(faces.size(), 1u);
  // The face is about 94 / 150 of the pasted square, centred a little left of it.
  const cv::Point2d centre = boxCentre(faces[0]);
  EXPECT_NEAR(centre.x, (500 + 660 * (kFaceX * 512 - 150) / 150) / 1280, 0.03);
  EXPECT_NEAR(centre.y, (30 + 660 * (kFaceY * 512 - 55) / 150) / 720, 0.06);
  EXPECT_NEAR(faces[0].boundingBox.width, 660 * 94.0 / 150 / 1280, 0.1);
  const cv::Point2d left = regionCentre(faces[0], "leftEye"),
                    right = regionCentre(faces[0], "rightEye");
  EXPECT_GT(left.x, right.x);
  EXPECT_NEAR(left.y, right.y, 0.05);
  expectPupilsInTheirEyes(faces[0], "filling the frame");
}

TEST(FaceLandmarker, FindsNoFaceWhereThereIsNone) {
  REQUIRE_MODELS();
  const cv::Mat coffee = photo("coffee.png");
  ASSERT_FALSE(coffee.empty());
  EXPECT_TRUE(facesOf(coffee).empty());
  EXPECT_TRUE(facesOf(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(128))).empty());
  EXPECT_TRUE(facesOf(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0))).empty());
}

// A group picture: 12 copies of the astronaut's face, each 3% of the width of a 1920 x 1080 frame
// (about 58 pixels), on a grey ground, some against the frame's edges.
TEST(FaceLandmarker, FindsEverySmallFaceOfAGroup) {
  REQUIRE_MODELS();
  const cv::Mat astronaut = photo("astronaut.png");
  ASSERT_FALSE(astronaut.empty());
  // A square around the face, about 1.6 times the face's width.
  const cv::Rect around(150, 55, 150, 150);
  const double faceWidth = 94;  // pixels of the photo, measured once
  cv::Mat face;
  cv::resize(astronaut(around), face, cv::Size(), 0.03 * 1920 / faceWidth, 0.03 * 1920 / faceWidth,
             cv::INTER_AREA);
  cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar(120, 128, 136));
  const std::vector<cv::Point> places = {
      {0, 0},      {300, 120},  {610, 40},
      {930, 210},  {1240, 90},  {1920 - face.cols, 0},
      {60, 700},   {420, 560},  {800, 760},
      {1150, 600}, {1500, 820}, {1920 - face.cols, 1080 - face.rows}};
  for (const cv::Point& place : places) face.copyTo(canvas(cv::Rect(place, face.size())));

  const auto faces = facesOf(canvas);
  EXPECT_EQ(faces.size(), places.size());
  for (const cv::Point& place : places) {
    const cv::Point2d expected((place.x + face.cols * 0.5) / 1920,
                               (place.y + face.rows * 0.5) / 1080);
    const bool found = std::any_of(faces.begin(), faces.end(), [&](const FaceObservation& f) {
      const cv::Point2d centre = boxCentre(f);
      return std::abs(centre.x - expected.x) < 0.015 && std::abs(centre.y - expected.y) < 0.03 &&
             f.boundingBox.width > 0.02 && f.boundingBox.width < 0.06;
    });
    EXPECT_TRUE(found) << "no face at " << place.x << "," << place.y;
  }
  for (const FaceObservation& face : faces) expectPupilsInTheirEyes(face, "group");
}

// Other people, frontal and turned partly away: a portrait with glasses, a player in
// three-quarter view looking up at a ball, a cameraman in near profile whose far eye is hidden
// behind his camera (no pupil can be seen there), a footballer turned and looking down with his
// eyelids low (which pupils show is not asserted). Each pupil given lies in its own eye, and the
// person's left eye shows on the picture's right.
const struct RealFace {
  const char* photo;
  cv::Point2d centre;               // of the face, as fractions of the picture, marked by eye
  std::vector<std::string> pupils;  // those that must be found
} kRealFaces[] = {{"grace_hopper.jpg", {0.5, 0.4}, {"left", "right"}},
                  {"basketball1.png", {0.14, 0.2}, {"left", "right"}},
                  {"camera.png", {0.44, 0.31}, {"right"}},
                  {"messi5.jpg", {0.45, 0.38}, {}}};

TEST(FaceLandmarker, PutsThePupilsInTheirEyesOnFrontalAndTurnedFaces) {
  REQUIRE_MODELS();
  for (const RealFace& real : kRealFaces) {
    const cv::Mat picture = photo(real.photo);
    ASSERT_FALSE(picture.empty());
    const auto faces = facesOf(picture);
    ASSERT_EQ(faces.size(), 1u) << real.photo;
    const cv::Point2d centre = boxCentre(faces[0]);
    EXPECT_NEAR(centre.x, real.centre.x, 0.05) << real.photo;
    EXPECT_NEAR(centre.y, real.centre.y, 0.05) << real.photo;
    EXPECT_GT(regionCentre(faces[0], "leftEye").x, regionCentre(faces[0], "rightEye").x)
        << real.photo;
    expectPupilsInTheirEyes(faces[0], real.photo, real.pupils);
  }
  // The hidden eye of the cameraman has no pupil.
  const auto cameraman = facesOf(photo("camera.png"));
  ASSERT_EQ(cameraman.size(), 1u);
  EXPECT_FALSE(cameraman[0].landmarks->count("leftPupil"));
}

// A group of different people (no real group photo is at hand): each of the faces above and the
// astronaut's, cut out with some of its surroundings and pasted three times into a 1920 x 1080
// frame, from 3% to 8% of its width. Every face is found once, with its pupils in its eyes.
TEST(FaceLandmarker, FindsEachPersonOfAGroupOfDifferentPeople) {
  REQUIRE_MODELS();
  std::vector<cv::Mat> people;  // each face with a margin, square
  std::vector<RealFace> sources(std::begin(kRealFaces), std::end(kRealFaces));
  sources.push_back({"astronaut.png", {kFaceX, kFaceY}, {"left", "right"}});
  for (const RealFace& real : sources) {
    const cv::Mat picture = photo(real.photo);
    ASSERT_FALSE(picture.empty());
    const auto faces = facesOf(picture);
    ASSERT_EQ(faces.size(), 1u) << real.photo;
    // A square of twice the face's width around it, within the picture.
    const NormalizedRect& box = faces[0].boundingBox;
    const cv::Point2d centre = boxCentre(faces[0]);
    int side = static_cast<int>(2 * box.width * picture.cols);
    side = std::min({side, picture.cols, picture.rows});
    const int x =
        std::clamp(static_cast<int>(centre.x * picture.cols) - side / 2, 0, picture.cols - side);
    const int y =
        std::clamp(static_cast<int>(centre.y * picture.rows) - side / 2, 0, picture.rows - side);
    people.push_back(picture(cv::Rect(x, y, side, side)).clone());
  }
  // Each person in a column, at face widths of 3%, 5% and 8% of the frame's width (the square
  // is twice the face), one size to a row.
  cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar(120, 128, 136));
  const struct {
    double width;
    int top;
  } rows[] = {{0.03, 60}, {0.05, 280}, {0.08, 560}};
  std::vector<cv::Rect> placed;
  for (std::size_t i = 0; i < people.size(); ++i) {
    for (const auto& row : rows) {
      const int side = static_cast<int>(2 * row.width * 1920);
      cv::Mat scaled;
      cv::resize(people[i], scaled, cv::Size(side, side), 0, 0, cv::INTER_AREA);
      const cv::Rect where(40 + static_cast<int>(i) * 375, row.top, side, side);
      scaled.copyTo(canvas(where));
      placed.push_back(where);
    }
  }

  const auto faces = facesOf(canvas);
  EXPECT_EQ(faces.size(), placed.size());
  for (const cv::Rect& where : placed) {
    const cv::Point2d expected((where.x + where.width * 0.5) / 1920,
                               (where.y + where.height * 0.5) / 1080);
    const auto found = std::count_if(faces.begin(), faces.end(), [&](const FaceObservation& f) {
      const cv::Point2d centre = boxCentre(f);
      return std::abs(centre.x - expected.x) < where.width * 0.25 / 1920 &&
             std::abs(centre.y - expected.y) < where.height * 0.25 / 1080;
    });
    EXPECT_EQ(found, 1) << "at " << where.x << "," << where.y << " size " << where.width;
  }
  for (const FaceObservation& face : faces) expectPupilsInTheirEyes(face, "group of people", {});
}

// A crowd of real faces in a real scene (scripts/fixtures): ten people's faces pasted into a
// beach photo, 50 faces of 2.5 to 4% of its 1352-pixel width about 1.2 face widths apart, softened
// and noisy as a photo taken from a distance is; each face's box is listed beside it. At least 95%
// of the faces are found, at least 98% of the faces given are real ones, and each face given is
// one face: its box overlaps that face's by half (intersection over union), its centre lies in no
// neighbour's box, and its pupils lie inside its own face. Pupils show on at least 85% of them.
// The faces of the crowd picture group-faces.jpg, in its pixels (listed in group-faces.txt).
std::vector<cv::Rect2d> groupFaceBoxes() {
  std::ifstream list(std::string(QUILLET_FIXTURES) + "/photos/group-faces.txt");
  std::vector<cv::Rect2d> truth;
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    cv::Rect2d box;
    fields >> box.x >> box.y >> box.width >> box.height;
    if (!fields) ADD_FAILURE() << "group-faces.txt: " << line;
    truth.push_back(box);
  }
  return truth;
}

TEST(FaceLandmarker, FindsTheSmallFacesOfACrowdEachInItsOwnBox) {
  REQUIRE_MODELS();
  const cv::Mat picture = photo("group-faces.jpg");
  ASSERT_FALSE(picture.empty());
  const std::vector<cv::Rect2d> truth = groupFaceBoxes();
  ASSERT_EQ(truth.size(), 50u) << "group-faces.txt (scripts/fixtures)";

  const auto faces = facesOf(picture);
  const cv::Size2d size(picture.cols, picture.rows);
  const auto overlap = [](const cv::Rect2d& a, const cv::Rect2d& b) {
    const double common = (a & b).area();
    return common / (a.area() + b.area() - common);
  };
  std::vector<int> foundTimes(truth.size(), 0);
  std::size_t real = 0, withPupils = 0;
  for (const FaceObservation& face : faces) {
    const NormalizedRect& b = face.boundingBox;
    const cv::Rect2d box(b.x * size.width, b.y * size.height, b.width * size.width,
                         b.height * size.height);
    std::size_t best = 0;
    for (std::size_t i = 1; i < truth.size(); ++i) {
      if (overlap(box, truth[i]) > overlap(box, truth[best])) best = i;
    }
    const std::string what = "face given at " + std::to_string(int(box.x)) + "," +
                             std::to_string(int(box.y)) + " " + std::to_string(int(box.width)) +
                             "x" + std::to_string(int(box.height));
    if (overlap(box, truth[best]) < 0.5 || ++foundTimes[best] > 1) {
      std::printf("%s is %s\n", what.c_str(),
                  foundTimes[best] > 1 ? "a second reading of one face" : "no face of the list");
      continue;
    }
    ++real;
    const cv::Point2d centre(box.x + box.width / 2, box.y + box.height / 2);
    for (std::size_t i = 0; i < truth.size(); ++i) {
      if (i == best) continue;
      EXPECT_FALSE(truth[i].contains(centre)) << what << " lies on a neighbour";
    }
    bool pupils = false;
    for (const char* pupil : {"leftPupil", "rightPupil"}) {
      if (!face.landmarks || !face.landmarks->count(pupil)) continue;
      pupils = true;
      const cv::Point2d at = onPicture(face, face.landmarks->at(pupil).front());
      EXPECT_TRUE(truth[best].contains({at.x * size.width, at.y * size.height}))
          << what << ": " << pupil << " outside the face";
    }
    withPupils += pupils ? 1 : 0;
  }
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (!foundTimes[i]) {
      std::printf("missed the face at %.0f,%.0f, %.1f%% of the width\n", truth[i].x, truth[i].y,
                  100 * truth[i].width / size.width);
    }
  }
  const double recall = double(real) / truth.size();
  const double precision = faces.empty() ? 0 : double(real) / faces.size();
  std::printf("recall %.3f (%zu of %zu), precision %.3f, pupils on %zu of %zu found\n", recall,
              real, truth.size(), precision, withPupils, real);
  EXPECT_GE(recall, 0.95);
  EXPECT_GE(precision, 0.98);
  EXPECT_GE(withPupils, 0.85 * real);
}

// The faces a search of the whole frame finds (`expected`) are found, each at the same place and
// size to within half a percent of the frame.
void expectTheSameFaces(const std::vector<FaceObservation>& found,
                        const std::vector<FaceObservation>& expected, const std::string& what) {
  EXPECT_EQ(found.size(), expected.size()) << what;
  for (const FaceObservation& face : expected) {
    const cv::Point2d centre = boxCentre(face);
    const bool same = std::any_of(found.begin(), found.end(), [&](const FaceObservation& f) {
      return std::abs(boxCentre(f).x - centre.x) < 0.005 &&
             std::abs(boxCentre(f).y - centre.y) < 0.005 &&
             std::abs(f.boundingBox.width - face.boundingBox.width) < 0.005;
    });
    EXPECT_TRUE(same) << what << ": the face at " << centre.x << "," << centre.y << " is missed";
  }
}

// A landmarker following a view searches the frame again only where the picture changed, and
// finds what a search of the whole frame finds: when nothing changed, when faces are covered and
// uncovered, and when part of the view comes up out of the dark a little at a time (each frame
// too little brighter than the one before to count as a change on its own).
TEST(FaceLandmarker, FollowingAViewFindsWhatASearchOfTheWholeFrameFinds) {
  REQUIRE_MODELS();
  const cv::Mat picture = photo("group-faces.jpg");
  ASSERT_FALSE(picture.empty());
  const std::vector<cv::Rect2d> truth = groupFaceBoxes();
  ASSERT_GE(truth.size(), 30u);

  std::vector<std::pair<std::string, cv::Mat>> frames = {{"first", picture},
                                                         {"unchanged", picture}};
  cv::Mat covered = picture.clone();
  for (std::size_t i : {3u, 17u, 29u}) {
    covered(cv::Rect(truth[i]) & cv::Rect(0, 0, picture.cols, picture.rows))
        .setTo(cv::Scalar(110, 120, 130));
  }
  frames.push_back({"three faces covered", covered});
  frames.push_back({"uncovered", picture});
  // The left third, from nearly black to as it is in steps of 3 % (at most 7.5 grey levels).
  const cv::Rect left(0, 0, picture.cols / 3, picture.rows);
  constexpr int kSteps = 33;
  for (int step = 0; step <= kSteps; ++step) {
    cv::Mat frame = picture.clone();
    frame(left).convertTo(frame(left), -1, static_cast<double>(step + 1) / (kSteps + 1));
    frames.push_back({"coming up " + std::to_string(step), frame});
  }

  platform::FaceLandmarker following;
  for (const auto& [what, frame] : frames) {
    const auto found = following.detectFaces(MatBuffer(frame, MatLayout::bgr));
    const bool compared =
        what.rfind("coming up", 0) != 0 || what == "coming up " + std::to_string(kSteps);
    if (!compared) continue;
    platform::FaceLandmarker fresh;
    const auto expected = fresh.detectFaces(MatBuffer(frame, MatLayout::bgr));
    expectTheSameFaces(found, expected, what);
  }
}

// The same on a real video: a small face walking slowly through a grainy surveillance clip is
// found on each sample, in the place a search of the whole frame finds it, by a landmarker that
// followed the clip from a few seconds before.
TEST(FaceLandmarker, FollowingAVideoFindsWhatASearchOfTheWholeFrameFinds) {
  REQUIRE_MODELS();
  const std::string path = std::string(QUILLET_FIXTURES) + "/video/vtest.avi";
  ASSERT_TRUE(std::filesystem::exists(path)) << "vtest.avi is missing (scripts/fixtures)";
  auto media = makeMediaService();
  auto asset = media->openVideo(path);  // the decoder reads through the asset: keep it
  auto decoder = asset->startReading(18.0, 22.5);
  platform::FaceLandmarker following;
  std::size_t samples = 0, faces = 0;
  double next = 18.0;
  while (auto timed = decoder->next()) {
    if (timed->time + 1e-6 < next) continue;
    next += 0.2;  // five samples a second, as a landmarks job takes them
    ++samples;
    const auto found = following.detectFaces(*timed->frame);
    const auto expected = platform::FaceLandmarker().detectFaces(*timed->frame);
    faces += expected.size();
    expectTheSameFaces(found, expected, "at " + std::to_string(timed->time) + " s");
  }
  EXPECT_GE(samples, 22u);
  EXPECT_GE(faces, 10u) << "the walker's face is on most of these samples";
}

}  // namespace
}  // namespace quillet
