// quillet-landmarks-preview LANDMARKS.json SOURCE FILE.png
//
// Draws a landmarks file made by the "landmarks" job over its source, so a person can see what
// was found without writing code. SOURCE is the video the job read (each record's frame is
// decoded through the frame reader at the record's "t") or a picture (every record is drawn over
// it). What is drawn, in the file's own coordinates (normalised, origin upper-left):
//   faces    green box, yellow region polylines (eyes, brows, lips closed; nose, contour open),
//            pupils as dots: cyan for the person's left, orange for the right
//   hands    bones and joints, cyan for a left hand, orange for a right, white when unknown
//   pose     bones and joints in red (the person's left side lighter)
//   salient  magenta boxes
//
// Sheet layout: up to 12 records sampled evenly from the first to the last, 3 to a row (fewer
// when there are fewer); tiles 400 pixels wide and as high as the file's aspect gives, each with
// its time in seconds printed underneath; 8 pixels between and around tiles, 16 of label.
//
// Exit status 0 when the PNG was written; otherwise 1 with one line on standard error (2 for a
// wrong command line).
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backends/pixels/frame_thumbnail.h"
#include "backends/vips/picture_codec.h"
#include "base/json.h"
#include "contact_sheet.h"
#include "platform/segmentation.h"
#include "platform/video.h"
#include "storage/result_files.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using preview::Colour;
using preview::fail;
using preview::Sheet;
using preview::SheetLayout;

constexpr std::int64_t kColumns = 3;
constexpr std::int64_t kTileWidth = 400;

constexpr Colour kFaceBox{60, 220, 60};
constexpr Colour kFaceRegion{250, 230, 40};
constexpr Colour kLeftPupil{40, 220, 240};
constexpr Colour kRightPupil{255, 150, 30};
constexpr Colour kLeftHand{40, 220, 240};
constexpr Colour kRightHand{255, 150, 30};
constexpr Colour kUnknownHand{240, 240, 240};
constexpr Colour kBodyLeft{255, 120, 120};
constexpr Colour kBodyRight{210, 30, 30};
constexpr Colour kSalient{230, 60, 230};

using Bone = std::pair<const char*, const char*>;

constexpr std::array<Bone, 21> kHandBones = {{
    {"wrist", "thumbCMC"},      {"thumbCMC", "thumbMP"},    {"thumbMP", "thumbIP"},
    {"thumbIP", "thumbTip"},    {"wrist", "indexMCP"},      {"indexMCP", "indexPIP"},
    {"indexPIP", "indexDIP"},   {"indexDIP", "indexTip"},   {"middleMCP", "middlePIP"},
    {"middlePIP", "middleDIP"}, {"middleDIP", "middleTip"}, {"ringMCP", "ringPIP"},
    {"ringPIP", "ringDIP"},     {"ringDIP", "ringTip"},     {"wrist", "littleMCP"},
    {"littleMCP", "littlePIP"}, {"littlePIP", "littleDIP"}, {"littleDIP", "littleTip"},
    {"indexMCP", "middleMCP"},  {"middleMCP", "ringMCP"},   {"ringMCP", "littleMCP"},
}};

constexpr std::array<Bone, 33> kBodyBones = {{
    {"nose", "leftEyeInner"},         {"leftEyeInner", "leftEye"},
    {"leftEye", "leftEyeOuter"},      {"leftEyeOuter", "leftEar"},
    {"nose", "rightEyeInner"},        {"rightEyeInner", "rightEye"},
    {"rightEye", "rightEyeOuter"},    {"rightEyeOuter", "rightEar"},
    {"mouthLeft", "mouthRight"},      {"leftShoulder", "rightShoulder"},
    {"leftShoulder", "leftElbow"},    {"leftElbow", "leftWrist"},
    {"leftWrist", "leftPinky"},       {"leftWrist", "leftIndex"},
    {"leftWrist", "leftThumb"},       {"rightShoulder", "rightElbow"},
    {"rightElbow", "rightWrist"},     {"rightWrist", "rightPinky"},
    {"rightWrist", "rightIndex"},     {"rightWrist", "rightThumb"},
    {"leftShoulder", "leftHip"},      {"rightShoulder", "rightHip"},
    {"leftHip", "rightHip"},          {"leftHip", "leftKnee"},
    {"leftKnee", "leftAnkle"},        {"leftAnkle", "leftHeel"},
    {"leftHeel", "leftFootIndex"},    {"rightHip", "rightKnee"},
    {"rightKnee", "rightAnkle"},      {"rightAnkle", "rightHeel"},
    {"rightHeel", "rightFootIndex"},  {"leftAnkle", "leftFootIndex"},
    {"rightAnkle", "rightFootIndex"},
}};

// Closed regions are drawn as loops; the others as open lines.
bool closedRegion(const std::string& name) {
  return name == "leftEye" || name == "rightEye" || name == "outerLips" || name == "innerLips";
}

struct Landmarks {
  std::string kind;
  double fps = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  Json frames;
};

Landmarks readLandmarks(const fs::path& path) {
  const std::optional<Json> read = readJsonObject(path);
  if (!read) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) fail("Cannot read " + path.string() + ".");
    fail("The landmarks file is not a JSON object.");
  }
  const Json& json = *read;
  Landmarks landmarks;
  const auto kind = json.find("kind");
  if (kind == json.end() || !kind->is_string()) fail("The landmarks file has no \"kind\".");
  landmarks.kind = kind->get<std::string>();
  const auto frames = json.find("frames");
  if (frames == json.end() || !frames->is_array()) fail("The landmarks file has no \"frames\".");
  landmarks.frames = *frames;
  const auto integer = [&](const char* key) -> std::int64_t {
    const auto it = json.find(key);
    return it != json.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  landmarks.width = integer("width");
  landmarks.height = integer("height");
  const auto fps = json.find("fps");
  if (fps != json.end() && fps->is_number()) landmarks.fps = fps->get<double>();
  return landmarks;
}

// Draws one record's detections into the tile at (left, top) of size width x height.
class TilePainter {
 public:
  TilePainter(Sheet& sheet, std::int64_t left, std::int64_t top, std::int64_t width,
              std::int64_t height)
      : sheet_(sheet), left_(left), top_(top), width_(width), height_(height) {}

  void record(const Json& record) {
    if (const auto salient = record.find("salient"); salient != record.end()) {
      for (const Json& box : arrayOrEmpty(*salient)) rectangle(box, kSalient);
    }
    if (const auto faces = record.find("faces"); faces != record.end()) {
      for (const Json& face : arrayOrEmpty(*faces)) this->face(face);
    }
    if (const auto hands = record.find("hands"); hands != record.end()) {
      for (const Json& hand : arrayOrEmpty(*hands)) {
        const std::string chirality = hand.is_object() ? hand.value("chirality", "") : "";
        const Colour colour = chirality == "left"    ? kLeftHand
                              : chirality == "right" ? kRightHand
                                                     : kUnknownHand;
        skeleton(hand, kHandBones, [&](const std::string&) { return colour; });
      }
    }
    if (const auto bodies = record.find("pose"); bodies != record.end()) {
      for (const Json& body : arrayOrEmpty(*bodies)) {
        skeleton(body, kBodyBones, [](const std::string& name) {
          return name.rfind("left", 0) == 0 ? kBodyLeft : kBodyRight;
        });
      }
    }
  }

 private:
  static const Json& arrayOrEmpty(const Json& value) {
    static const Json empty = Json::array();
    return value.is_array() ? value : empty;
  }

  // Tile pixel coordinates of a point [x, y, ...]; nullopt when it is not one.
  std::optional<std::pair<double, double>> point(const Json& value) const {
    if (!value.is_array() || value.size() < 2 || !value[0].is_number() || !value[1].is_number()) {
      return std::nullopt;
    }
    return std::pair{static_cast<double>(left_) + value[0].get<double>() * width_,
                     static_cast<double>(top_) + value[1].get<double>() * height_};
  }

  void rectangle(const Json& box, Colour colour) {
    if (!box.is_array() || box.size() != 4) return;
    for (const Json& v : box) {
      if (!v.is_number()) return;
    }
    const double x0 = left_ + box[0].get<double>() * width_;
    const double y0 = top_ + box[1].get<double>() * height_;
    const double x1 = x0 + box[2].get<double>() * width_;
    const double y1 = y0 + box[3].get<double>() * height_;
    sheet_.line(x0, y0, x1, y0, colour);
    sheet_.line(x1, y0, x1, y1, colour);
    sheet_.line(x1, y1, x0, y1, colour);
    sheet_.line(x0, y1, x0, y0, colour);
  }

  void face(const Json& face) {
    if (!face.is_object()) return;
    if (const auto box = face.find("box"); box != face.end()) rectangle(*box, kFaceBox);
    const auto regions = face.find("landmarks");
    if (regions == face.end() || !regions->is_object()) return;
    for (const auto& [name, points] : regions->items()) {
      std::vector<std::pair<double, double>> line;
      for (const Json& p : arrayOrEmpty(points)) {
        if (auto at = point(p)) line.push_back(*at);
      }
      if (name == "leftPupil" || name == "rightPupil") {
        for (const auto& [x, y] : line) {
          sheet_.dot(x, y, 2.5, name == "leftPupil" ? kLeftPupil : kRightPupil);
        }
        continue;
      }
      if (line.size() == 1) sheet_.dot(line[0].first, line[0].second, 2, kFaceRegion);
      for (std::size_t i = 1; i < line.size(); ++i) {
        sheet_.line(line[i - 1].first, line[i - 1].second, line[i].first, line[i].second,
                    kFaceRegion);
      }
      if (closedRegion(name) && line.size() > 2) {
        sheet_.line(line.back().first, line.back().second, line[0].first, line[0].second,
                    kFaceRegion);
      }
    }
  }

  template <std::size_t N, typename ColourOf>
  void skeleton(const Json& object, const std::array<Bone, N>& bones, ColourOf colourOf) {
    if (!object.is_object()) return;
    const auto joints = object.find("joints");
    if (joints == object.end() || !joints->is_object()) return;
    for (const auto& [from, to] : bones) {
      const auto a = joints->find(from);
      const auto b = joints->find(to);
      if (a == joints->end() || b == joints->end()) continue;
      const auto pa = point(*a);
      const auto pb = point(*b);
      if (pa && pb) sheet_.line(pa->first, pa->second, pb->first, pb->second, colourOf(to));
    }
    for (const auto& [name, value] : joints->items()) {
      if (const auto at = point(value)) sheet_.dot(at->first, at->second, 3, colourOf(name));
    }
  }

  Sheet& sheet_;
  std::int64_t left_, top_, width_, height_;
};

std::string seconds(double t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fs", t);
  return text;
}

void run(const fs::path& file, const std::string& source, const fs::path& png) {
  const Landmarks landmarks = readLandmarks(file);
  if (landmarks.frames.empty()) fail("The landmarks file has no frame records.");

  // A picture is drawn under every record; anything else is read as the job's video.
  const Frame picture = loadPictureUpright(source);
  std::unique_ptr<MediaService> media = picture ? nullptr : makeMediaService();

  std::int64_t width = landmarks.width, height = landmarks.height;
  if (picture) {
    const PixelRows<std::uint8_t> rgba = pictureRgba(*picture);
    width = rgba.width;
    height = rgba.height;
  }
  const double aspect =
      width > 0 && height > 0 ? static_cast<double>(height) / static_cast<double>(width) : 0.5625;
  const std::int64_t tileHeight = preview::tileHeightFor(kTileWidth, aspect);
  std::optional<PixelRows<std::uint8_t>> pictureTile;
  if (picture) pictureTile = frameThumbnail(*picture, kTileWidth, tileHeight);

  const std::vector<std::int64_t> picked =
      preview::sampledIndexes(static_cast<std::int64_t>(landmarks.frames.size()));
  const auto count = static_cast<std::int64_t>(picked.size());
  const SheetLayout layout(count, kColumns, kTileWidth, tileHeight);
  Sheet sheet(layout);
  // Each record's frame is the first one from its time to a frame period later.
  const double period = landmarks.fps > 0 ? 1 / landmarks.fps : 1.0 / 30;

  for (std::int64_t i = 0; i < count; ++i) {
    const Json& record =
        landmarks.frames[static_cast<std::size_t>(picked[static_cast<std::size_t>(i)])];
    if (!record.is_object()) fail("A frame record is not a JSON object.");
    const auto t = record.find("t");
    if (t == record.end() || !t->is_number()) fail("A frame record has no \"t\".");
    const std::int64_t left = layout.left(i);
    const std::int64_t top = layout.top(i);
    std::optional<PixelRows<std::uint8_t>> tile = pictureTile;
    if (media) {
      const double start = t->get<double>();
      tile = preview::videoTile(*media, source, start, start + period, kTileWidth, tileHeight);
    }
    if (tile) sheet.paste(*tile, left, top);
    TilePainter(sheet, left, top, kTileWidth, tileHeight).record(record);
    sheet.text(left + 1, top + tileHeight + 3, seconds(t->get<double>()));
  }

  sheet.save(png);
}

}  // namespace
}  // namespace quillet

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: quillet-landmarks-preview LANDMARKS.json SOURCE FILE.png\n";
    return 2;
  }
  try {
    quillet::run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::cerr << "quillet-landmarks-preview: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
