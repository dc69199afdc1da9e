// The "landmarks" job end to end: JSON lines into the real quillet-vision with the real detectors
// on real media (a hand throwing a ball, basketball players, the astronaut's face), the landmarks
// file read back the way a client reads it, the cache answering a repeated request, and the
// landmarks preview command drawing one of the files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backends/vips/picture_codec.h"
#include "base/json.h"
#include "e2e/session.h"

namespace quillet::e2e {
namespace {

const std::set<std::string> kHandJoints = {
    "wrist",    "thumbCMC", "thumbMP",   "thumbIP",   "thumbTip",  "indexMCP",  "indexPIP",
    "indexDIP", "indexTip", "middleMCP", "middlePIP", "middleDIP", "middleTip", "ringMCP",
    "ringPIP",  "ringDIP",  "ringTip",   "littleMCP", "littlePIP", "littleDIP", "littleTip"};

bool haveLandmarkModels() {
  for (const char* model :
       {"face_detection_short_range.onnx", "face_landmark.onnx",
        "face_landmark_with_attention_landmarks.onnx", "face_landmark_with_attention_regions.onnx",
        "face_landmark_with_attention.json", "palm_detection_full.onnx", "hand_landmark_full.onnx",
        "pose_detection.onnx", "pose_landmark_full.onnx"}) {
    if (!fs::exists(MODELS / model)) return false;
  }
  return fs::exists(FIXTURES / "video" / "balle-jbart.mp4");
}

// A one-second 25 fps clip of a still photo, made with the ffmpeg command line.
fs::path clipOfPhoto(const fs::path& folder, const std::string& photo) {
  const fs::path clip = folder / (photo + ".mp4");
  const std::string command = "ffmpeg -nostdin -loglevel error -y -loop 1 -i '" +
                              (FIXTURES / "photos" / photo).string() +
                              "' -t 1 -r 25 -vf 'scale=trunc(iw/2)*2:trunc(ih/2)*2' "
                              "-pix_fmt yuv420p -c:v libx264 '" +
                              clip.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return clip;
}

Json landmarksRequest(const std::string& id, const std::string& kind, const fs::path& source,
                      const fs::path& out, double start, double end) {
  return {{"id", id},
          {"op", "landmarks"},
          {"kind", kind},
          {"source", source.string()},
          {"out", out.string()},
          {"start", start},
          {"end", end},
          {"sampleFps", 5}};
}

// The landmarks file, after checking that it is compact JSON with the keys of every object in
// ascending order (nlohmann's default object keeps its keys sorted, so re-serialising a sorted
// file gives back the same bytes).
Json readLandmarks(const fs::path& path) {
  const std::string bytes = readBytes(path);
  const Json file = Json::parse(bytes, nullptr, false);
  EXPECT_TRUE(file.is_object()) << path;
  EXPECT_EQ(file.dump(), bytes) << path;
  return file;
}

// A point [x, y, confidence] inside the frame, origin upper-left.
bool insideFrame(const Json& point) {
  const double x = point.at(0).get<double>(), y = point.at(1).get<double>();
  return x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

#ifdef QUILLET_LANDMARKS_PREVIEW_EXE
// Runs the landmarks preview command; its exit status.
int preview(const fs::path& landmarks, const fs::path& source, const fs::path& png) {
  const std::string command = std::string("'") + QUILLET_LANDMARKS_PREVIEW_EXE + "' '" +
                              landmarks.string() + "' '" + source.string() + "' '" + png.string() +
                              "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

TEST(LandmarksEndToEnd, HandsBodiesAndFacesOnRealMediaWithTheirCache) {
  if (!haveLandmarkModels()) GTEST_SKIP() << "no landmark models or fixtures";
  TempFolder folder("landmarks-e2e");
  const fs::path players = clipOfPhoto(folder.path(), "basketball1.png");
  const fs::path astronaut = clipOfPhoto(folder.path(), "astronaut.png");
  const fs::path handsOut = folder.path() / "hands" / "balle.json";
  const fs::path poseOut = folder.path() / "pose.json";
  const fs::path facesOut = folder.path() / "faces.json";

  Session session;
  const std::optional<Json> hands = session.ask(
      landmarksRequest("h", "hands", FIXTURES / "video" / "balle-jbart.mp4", handsOut, 3.5, 4.5));
  const std::optional<Json> pose =
      session.ask(landmarksRequest("p", "pose", players, poseOut, 0, 0.4));
  const std::optional<Json> faces =
      session.ask(landmarksRequest("f", "faces", astronaut, facesOut, 0, 0.4));
  // Asked again with another kind and no source: the file at "out" answers.
  const std::optional<Json> again =
      session.ask({{"id", "h2"}, {"op", "landmarks"}, {"kind", "pose"}, {"out", handsOut}});
  session.finishCleanly();

  // Hands: five samples over the second around the throw; the throwing hand in most of them.
  ASSERT_TRUE(hands && hands->value("ok", false)) << (hands ? hands->dump() : "no answer");
  EXPECT_EQ(hands->at("result"),
            Json({{"path", handsOut.string()}, {"cached", false}, {"frames", 5}}));
  const Json handsFile = readLandmarks(handsOut);
  EXPECT_EQ(handsFile.at("kind"), "hands");
  EXPECT_EQ(handsFile.at("width"), 720);
  EXPECT_EQ(handsFile.at("height"), 576);
  EXPECT_EQ(handsFile.at("sampleFps"), 5.0);
  ASSERT_EQ(handsFile.at("frames").size(), 5u);
  int withHand = 0;
  double previous = 0;
  for (const Json& record : handsFile.at("frames")) {
    EXPECT_GE(record.at("t").get<double>(), 3.5);
    EXPECT_GT(record.at("t").get<double>(), previous);
    previous = record.at("t").get<double>();
    EXPECT_FALSE(record.contains("salient"));
    for (const Json& hand : record.at("hands")) {
      std::set<std::string> names;
      for (const auto& [name, point] : hand.at("joints").items()) {
        names.insert(name);
        EXPECT_TRUE(insideFrame(point)) << name << " " << point.dump();
      }
      const std::string chirality = hand.at("chirality");
      if (names == kHandJoints && (chirality == "left" || chirality == "right")) {
        ++withHand;
        // The arm comes up from the lower left.
        EXPECT_LT(hand.at("joints").at("wrist").at(0).get<double>(), 0.5);
        EXPECT_GT(hand.at("joints").at("wrist").at(1).get<double>(), 0.5);
        break;
      }
    }
  }
  EXPECT_GE(withHand, 3) << handsFile.dump();

  // Pose: the two players in every sample, one on each side of the picture (a joint may lie
  // beyond the edge, so their places are compared by the mean of their joints).
  ASSERT_TRUE(pose && pose->value("ok", false)) << (pose ? pose->dump() : "no answer");
  EXPECT_EQ(pose->at("result").at("cached"), false);
  const Json poseFile = readLandmarks(poseOut);
  ASSERT_EQ(poseFile.at("frames").size(), 2u);
  for (const Json& record : poseFile.at("frames")) {
    ASSERT_EQ(record.at("pose").size(), 2u) << record.dump();
    std::vector<double> centres;
    for (const Json& body : record.at("pose")) {
      ASSERT_GE(body.at("joints").size(), 10u);
      double sum = 0;
      for (const auto& [name, point] : body.at("joints").items()) sum += point.at(0).get<double>();
      centres.push_back(sum / static_cast<double>(body.at("joints").size()));
    }
    EXPECT_LT(std::min(centres[0], centres[1]), 0.4) << record.dump();
    EXPECT_GT(std::max(centres[0], centres[1]), 0.6) << record.dump();
    EXPECT_FALSE(record.contains("salient"));
  }

  // Faces: the astronaut's face in the upper middle of the picture, with its regions; no
  // salient regions on frames that have a face.
  ASSERT_TRUE(faces && faces->value("ok", false)) << (faces ? faces->dump() : "no answer");
  const Json facesFile = readLandmarks(facesOut);
  ASSERT_EQ(facesFile.at("frames").size(), 2u);
  for (const Json& record : facesFile.at("frames")) {
    ASSERT_EQ(record.at("faces").size(), 1u) << record.dump();
    EXPECT_FALSE(record.contains("salient"));
    const Json& face = record.at("faces")[0];
    const Json& box = face.at("box");
    const double centreX = box[0].get<double>() + box[2].get<double>() / 2;
    const double centreY = box[1].get<double>() + box[3].get<double>() / 2;
    EXPECT_GT(centreX, 0.3);
    EXPECT_LT(centreX, 0.6);
    EXPECT_GT(centreY, 0.1);
    EXPECT_LT(centreY, 0.45);
    EXPECT_TRUE(face.at("landmarks").contains("leftEye"));
    EXPECT_TRUE(face.at("landmarks").contains("outerLips"));
  }

  ASSERT_TRUE(again && again->value("ok", false)) << (again ? again->dump() : "no answer");
  EXPECT_EQ(again->at("result"), Json({{"path", handsOut.string()}, {"cached", true}}));

#ifdef QUILLET_LANDMARKS_PREVIEW_EXE
  // The preview command draws the hands file over its clip.
  const fs::path sheet = folder.path() / "hands.png";
  EXPECT_EQ(preview(handsOut, FIXTURES / "video" / "balle-jbart.mp4", sheet), 0);
  EXPECT_EQ(readBytes(sheet).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
#endif
}

#ifdef QUILLET_LANDMARKS_PREVIEW_EXE
// A hand-written file over a picture: one tile, 400 pixels square for the 512 x 512 astronaut,
// 8 pixels in from the sheet's corner, with the face box drawn where its fractions put it.
TEST(LandmarksPreview, DrawsAFaceBoxWhereTheFileSaysAndRefusesAFileWithoutFrames) {
  TempFolder folder("landmarks-preview");
  const fs::path photo = FIXTURES / "photos" / "astronaut.png";
  if (!fs::exists(photo)) GTEST_SKIP() << "no fixtures";
  const fs::path file = folder.path() / "faces.json";
  writeBytes(file, Json({{"kind", "faces"},
                         {"width", 512},
                         {"height", 512},
                         {"frames", {{{"t", 0}, {"faces", {{{"box", {0.25, 0.25, 0.5, 0.5}}}}}}}}})
                       .dump());
  const fs::path sheet = folder.path() / "sheet.png";
  ASSERT_EQ(preview(file, photo, sheet), 0);
  const Frame drawn = loadPictureUpright(sheet.string());
  ASSERT_TRUE(drawn);
  const PixelRows<std::uint8_t> rgba = pictureRgba(*drawn);
  EXPECT_EQ(rgba.width, 8 + 400 + 8);
  EXPECT_EQ(rgba.height, 8 + 400 + 16 + 8);
  const auto green = [&](std::int64_t x, std::int64_t y) {
    const std::uint8_t* p = rgba.row(y) + x * 4;
    return p[0] < 100 && p[1] > 200 && p[2] < 100;
  };
  EXPECT_TRUE(green(8 + 100, 8 + 200));   // left edge
  EXPECT_TRUE(green(8 + 300, 8 + 200));   // right edge
  EXPECT_TRUE(green(8 + 200, 8 + 100));   // top edge
  EXPECT_FALSE(green(8 + 200, 8 + 200));  // inside: the picture

  writeBytes(file, Json({{"kind", "faces"}, {"frames", Json::array()}}).dump());
  EXPECT_EQ(preview(file, photo, folder.path() / "none.png"), 1);
  EXPECT_FALSE(fs::exists(folder.path() / "none.png"));
}
#endif

}  // namespace
}  // namespace quillet::e2e
