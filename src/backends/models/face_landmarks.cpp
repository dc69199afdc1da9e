#include "backends/models/face_landmarks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <utility>

#include "backends/models/anchor_detections.h"
#include "backends/models/attention_mesh.h"
#include "backends/models/inference.h"
#include "backends/models/people_finder.h"
#include "backends/pixels/frame_pixels.h"
#include "base/settings.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

constexpr const char* kDetectorModel = "face_detection_short_range.onnx";
constexpr int kDetectorSize = 128;

// The smallest face looked for, as a fraction of the frame's width, and how many times larger
// than it the smallest tile is. Each next level of tiles is twice as large, so a face of up to
// twice the smallest is a fifth to two fifths of a first-level tile, where the detector scores
// even small, soft faces well. Neighbouring tiles overlap by a quarter (more than the smallest
// face), so a face of up to 1.25 times the smallest lies whole inside one tile; a larger face cut
// by every first-level tile is an eighth or more of a tile of the next level. Tiles of 7 times a
// face of 3 % overlapping by 0.15 (25 detector runs on a 1080p frame instead of 88) lost faces
// of 3.4-3.7 % of the width on a real group photo; tiles of 4 times (139 runs) found no more of
// the test crowd's faces than these.
constexpr double kSmallestFace = 0.025;
constexpr double kTilePerFace = 5.0;
constexpr double kTileOverlap = 0.25;

constexpr float kCandidateScore = 0.4f;
constexpr float kMergeOverlap = 0.3f;  // intersection over union of one face's detections
// A face is confirmed by the mesh's face score. The attention mesh is sure of every real face
// measured (a score above 0.99998, a logit of 11; most saturate), but it also gives 0.9 to
// 0.9998 to ears, clothing and the space between the faces of a crowd, which the 468-point mesh
// scores near 0. A candidate the attention mesh scores between the two goes through the
// 468-point mesh as well, which confirms it from 0.9.
constexpr float kFaceScore = 0.9f;
constexpr float kSureFaceScore = 0.99998f;
constexpr const char* kCheckModel = "face_landmark.onnx";
constexpr double kCropScale = 1.5;  // mesh crop side over the detector box's longer side
// A doubtful candidate is checked a second time on a crop refitted to the attention mesh's
// points: its side over the longer side of the mesh's extent (the detector's boxes are about
// 1.15 times the extent, so this is about kCropScale times such a box). Only a candidate the
// detector itself is fairly sure of is confirmed from that second look alone: on an ear beside a
// face (detector score 0.6) the refitted crop scores a face too.
constexpr double kRefitScale = 1.7;
constexpr float kRefitDetectorScore = 0.65f;
// The mesh's outer eye corners: on the picture's left in an upright face, and the other.
constexpr int kRightEyeOuter = 33;
constexpr int kLeftEyeOuter = 263;

// Per anchor the detector gives a box and six keypoints.
constexpr int kDetectorKeypoints = 6;
constexpr int kDetectorValues = 4 + 2 * kDetectorKeypoints;

// Tiles go through the detector in batches of this many (one pass each); the mesh takes its
// crops in batches of its own.
constexpr int kDetectorBatch = 8;
// The detector's tiles are shared among at most this many threads (never more than the process
// may use): a 1080p frame has eleven batches.
constexpr int kMaxDetectorThreads = 4;
// Where the picture changed is told finer than for people: a small face moving slowly over
// a background of its own tone changes few grey levels at a fifth of a 1080p frame's rows.
constexpr int kChangeHeight = 540;
constexpr int kChangeLevel = 8;

// Mesh point indices outlining each region, in the order given in the header.
const std::vector<std::pair<std::string, std::vector<int>>>& regionOutlines() {
  static const std::vector<std::pair<std::string, std::vector<int>>> outlines = {
      {"leftEye", {263, 466, 388, 387, 386, 385, 384, 398, 362, 382, 381, 380, 374, 373, 390, 249}},
      {"rightEye", {33, 246, 161, 160, 159, 158, 157, 173, 133, 155, 154, 153, 145, 144, 163, 7}},
      {"leftEyebrow", {300, 293, 334, 296, 336, 285, 295, 282, 283, 276}},
      {"rightEyebrow", {70, 63, 105, 66, 107, 55, 65, 52, 53, 46}},
      {"nose", {168, 6,  197, 195, 5,   4,   45,  220, 115, 48, 64,
                98,  97, 2,   326, 327, 294, 278, 344, 440, 275}},
      {"outerLips",
       {61, 185, 40, 39, 37, 0, 267, 269, 270, 409, 291, 375, 321, 405, 314, 17, 84, 181, 91, 146}},
      {"innerLips",
       {78, 191, 80, 81, 82, 13, 312, 311, 310, 415, 308, 324, 318, 402, 317, 14, 87, 178, 88, 95}},
      {"faceContour", {234, 93,  132, 58,  172, 136, 150, 149, 176, 148, 152,
                       377, 400, 378, 379, 365, 397, 288, 361, 323, 454}},
  };
  return outlines;
}

// One detector input: a 128 x 128 window of a scaled copy of the frame, and where it lies: input
// pixel = frame pixel * scale + offset (the offset is minus the window's origin in the copy).
struct Tile {
  cv::Mat pixels;
  Letterbox placement;
};

// Evenly spaced window starts covering `length` with windows of `window` overlapping by at least
// kTileOverlap.
std::vector<int> windowStarts(int length, int window) {
  if (length <= window) return {0};
  const double step = window * (1.0 - kTileOverlap);
  const int count = static_cast<int>(std::ceil((length - window) / step)) + 1;
  std::vector<int> starts;
  for (int i = 0; i < count; ++i) {
    starts.push_back(static_cast<int>(std::lround(double(i) * (length - window) / (count - 1))));
  }
  return starts;
}

// The tile pyramid of an RGB frame: tiles of kTilePerFace times the smallest face, doubling
// while a tile still fits inside the frame, then the whole frame (padded to a square).
std::vector<Tile> tilePyramid(const cv::Mat& rgb) {
  const int width = rgb.cols, height = rgb.rows;
  std::vector<Tile> tiles;
  cv::Mat previous = rgb;
  double side = std::max<double>(kDetectorSize, kTilePerFace * kSmallestFace * width);
  for (; side < std::min(width, height); side *= 2) {
    const double factor = kDetectorSize / side;
    const cv::Size size(std::max(kDetectorSize, static_cast<int>(std::lround(width * factor))),
                        std::max(kDetectorSize, static_cast<int>(std::lround(height * factor))));
    const cv::Mat level = shrunk(previous, size);
    previous = level;
    // The copy's two axes scale alike but for the rounding of its size (under a pixel).
    const float scale = static_cast<float>(size.width) / static_cast<float>(width);
    for (int y : windowStarts(size.height, kDetectorSize)) {
      for (int x : windowStarts(size.width, kDetectorSize)) {
        tiles.push_back({level(cv::Rect(x, y, kDetectorSize, kDetectorSize)),
                         {cv::Mat(), scale, cv::Point2f(-float(x), -float(y))}});
      }
    }
  }
  const double factor = double(kDetectorSize) / std::max(width, height);
  const cv::Size size(std::clamp(static_cast<int>(std::lround(width * factor)), 1, kDetectorSize),
                      std::clamp(static_cast<int>(std::lround(height * factor)), 1, kDetectorSize));
  cv::Mat whole = shrunk(previous, size);
  cv::copyMakeBorder(whole, whole, 0, kDetectorSize - size.height, 0, kDetectorSize - size.width,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
  tiles.push_back({whole, {cv::Mat(), static_cast<float>(factor), cv::Point2f(0, 0)}});
  return tiles;
}

// The candidates from kCandidateScore on of the tiles `which[begin]` to `which[end - 1]`, each
// into its own list of `found`.
void tileCandidates(Model& detector, const std::vector<Tile>& tiles,
                    const std::vector<std::size_t>& which, std::size_t begin, std::size_t end,
                    std::vector<std::vector<AnchorDetection>>& found) {
  // Stride 8 (16 x 16 cells, 2 anchors each), then stride 16 (8 x 8 cells, 6 anchors each).
  static const std::vector<cv::Point2f> anchors = anchorCentres(kDetectorSize, {{8, 2}, {16, 6}});
  const int anchorCount = static_cast<int>(anchors.size());
  for (std::size_t first = begin; first < end; first += kDetectorBatch) {
    const std::size_t last = std::min(end, first + kDetectorBatch);
    std::vector<cv::Mat> inputs;
    for (std::size_t i = first; i < last; ++i) inputs.push_back(tiles[which[i]].pixels);
    // RGB in [-1, 1]; the tiles are RGB already.
    const cv::Mat blob = cv::dnn::blobFromImages(inputs, 1.0 / 127.5, cv::Size(),
                                                 cv::Scalar::all(127.5), false, false, CV_32F);
    const std::vector<cv::Mat> outputs =
        detector.run(blob, std::vector<std::string>{"regressors", "classificators"});
    if (outputs[0].total() != (last - first) * anchorCount * kDetectorValues ||
        outputs[1].total() != (last - first) * anchorCount) {
      throw VisionHelperError("The detector's outputs do not have the expected size.");
    }
    for (std::size_t t = first; t < last; ++t) {
      // This tile's rows of the batch's outputs.
      const std::size_t offset = (t - first) * anchorCount;
      const cv::Mat regressors(
          anchorCount, kDetectorValues, CV_32F,
          const_cast<float*>(outputs[0].ptr<float>()) + offset * kDetectorValues);
      const cv::Mat scores(anchorCount, 1, CV_32F,
                           const_cast<float*>(outputs[1].ptr<float>()) + offset);
      found[which[t]] =
          decodeDetections(regressors, scores, anchors, kDetectorSize, kDetectorKeypoints,
                           kCandidateScore, tiles[which[t]].placement);
    }
  }
}

// Runs the detector over the tiles `which` and puts each one's candidates from kCandidateScore on
// into its list of `found`. The tiles are most of a frame's work, each runs on one thread, and
// they do not depend on one another: with several detectors, each takes an even share of whole
// batches on a thread of its own, the first on the calling thread.
void detectCandidates(const std::vector<std::shared_ptr<Model>>& detectors,
                      const std::vector<Tile>& tiles, const std::vector<std::size_t>& which,
                      std::vector<std::vector<AnchorDetection>>& found) {
  const std::size_t batches = (which.size() + kDetectorBatch - 1) / kDetectorBatch;
  const std::size_t parts = std::max<std::size_t>(1, std::min(detectors.size(), batches));
  std::vector<std::size_t> bounds;
  for (std::size_t part = 0; part <= parts; ++part) {
    bounds.push_back(std::min(which.size(), batches * part / parts * kDetectorBatch));
  }
  std::vector<std::future<void>> others;
  for (std::size_t part = 1; part < parts; ++part) {
    others.push_back(std::async(std::launch::async, tileCandidates, std::ref(*detectors[part]),
                                std::cref(tiles), std::cref(which), bounds[part], bounds[part + 1],
                                std::ref(found)));
  }
  std::exception_ptr failure;
  try {
    tileCandidates(*detectors[0], tiles, which, bounds[0], bounds[1], found);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every other part is waited for, also after a failure: they read the tiles.
  for (auto& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The part of the frame a tile shows, in frame pixels, rounded outwards.
cv::Rect tileExtent(const Tile& tile) {
  const double scale = tile.placement.scale;
  const double left = -tile.placement.offset.x / scale, top = -tile.placement.offset.y / scale;
  const double side = kDetectorSize / scale;
  return cv::Rect(
      cv::Point(static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top))),
      cv::Point(static_cast<int>(std::ceil(left + side)), static_cast<int>(std::ceil(top + side))));
}

// A square crop of the frame turned so the face's eye line is level: frame point (continuous
// coordinates) = origin + (u * along + v * across) * pixel for crop point (u, v) in 0..size.
struct FaceCrop {
  cv::Point2d origin, along, across;
  double pixel = 1;

  cv::Point2d toFrame(double u, double v) const {
    return origin + (u * along + v * across) * pixel;
  }
};

// The detector's keypoints: the eye on the picture's left in an upright face, the other eye, nose
// tip, mouth centre, and the two ear points.
FaceCrop cropFor(const AnchorDetection& detection, int size) {
  const cv::Point2d eyes =
      cv::Point2d(detection.keypoints[1]) - cv::Point2d(detection.keypoints[0]);
  const double length = std::hypot(eyes.x, eyes.y);
  const cv::Point2d along = length > 1e-6 ? eyes / length : cv::Point2d(1, 0);
  const cv::Point2d across(-along.y, along.x);  // from the eyes towards the mouth
  const double side = kCropScale * std::max(detection.box.width, detection.box.height);
  const cv::Point2d centre(detection.box.x + detection.box.width / 2.0,
                           detection.box.y + detection.box.height / 2.0);
  return {centre - (along + across) * (side / 2), along, across, side / size};
}

// The crop's pixels (RGB, size x size). A crop much larger than the network's input is taken
// from a shrunk copy of its surroundings so that small detail does not alias.
cv::Mat cropPixels(const cv::Mat& rgb, const FaceCrop& crop, int size) {
  cv::Mat source = rgb;
  cv::Point2d shift(0, 0), shrink(1, 1);
  if (crop.pixel > 2) {
    const double side = crop.pixel * size;
    const cv::Point2d centre = crop.toFrame(size / 2.0, size / 2.0);
    const cv::Rect2d around(centre.x - side * 0.75, centre.y - side * 0.75, side * 1.5, side * 1.5);
    const cv::Rect inside = cv::Rect(around) & cv::Rect(0, 0, rgb.cols, rgb.rows);
    if (!inside.empty()) {
      const double factor = std::floor(crop.pixel);
      source = shrunk(rgb(inside), cv::Size(std::max(1, static_cast<int>(inside.width / factor)),
                                            std::max(1, static_cast<int>(inside.height / factor))));
      shift = cv::Point2d(inside.x, inside.y);
      shrink = cv::Point2d(double(inside.width) / source.cols, double(inside.height) / source.rows);
    }
  }
  // Sampling position in `source` (pixel index, centres at whole numbers) of crop pixel (u, v).
  const cv::Point2d start = crop.toFrame(0.5, 0.5) - shift;
  const cv::Matx23d map(crop.along.x * crop.pixel / shrink.x, crop.across.x * crop.pixel / shrink.x,
                        start.x / shrink.x - 0.5, crop.along.y * crop.pixel / shrink.y,
                        crop.across.y * crop.pixel / shrink.y, start.y / shrink.y - 0.5);
  cv::Mat pixels;
  cv::warpAffine(source, pixels, cv::Mat(map), cv::Size(size, size),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return pixels;
}

struct Face {
  float score = 0;
  std::size_t reading = 0;  // the face's crop in the mesh pass
  FaceCrop crop;
  std::vector<cv::Point2d> mesh;  // frame pixels, continuous coordinates
  cv::Rect2d extent;
  std::map<std::string, cv::Point2d> pupils;  // region name -> frame pixels, when visible
};

std::vector<cv::Point2d> toFrame(const FaceCrop& crop, const std::vector<cv::Point2f>& points) {
  std::vector<cv::Point2d> mapped;
  mapped.reserve(points.size());
  for (const cv::Point2f& p : points) mapped.push_back(crop.toFrame(p.x, p.y));
  return mapped;
}

// A crop fitted to a mesh read on `crop`: centred on the mesh's extent, turned by its eye line
// (outer eye corners), as large for that extent as the detector's crops are for its boxes.
FaceCrop refittedCrop(const FaceCrop& crop, const std::vector<cv::Point2f>& mesh, int size) {
  const std::vector<cv::Point2d> points = toFrame(crop, mesh);
  const cv::Rect2d extent = extentOf(points);
  const cv::Point2d eyes = points[kLeftEyeOuter] - points[kRightEyeOuter];
  const double length = std::hypot(eyes.x, eyes.y);
  const cv::Point2d along = length > 1e-6 ? eyes / length : cv::Point2d(1, 0);
  const cv::Point2d across(-along.y, along.x);
  const double side = kRefitScale * std::max(extent.width, extent.height);
  const cv::Point2d centre(extent.x + extent.width / 2, extent.y + extent.height / 2);
  return {centre - (along + across) * (side / 2), along, across, side / size};
}

// Which crops hold a face: sure from the attention mesh's score alone, or, for the doubtful
// ones, confirmed by the 468-point mesh in one batched pass over two crops of each: the
// detector's, and one refitted to the attention mesh's points. The check's score falls steeply
// when a small face sits off-centre or too loose in its crop, as the detector's boxes of faces
// of 2.5-4 % of the frame often do; either crop scoring a face confirms it.
std::vector<bool> confirmedFaces(const MeshPass& pass, const std::vector<cv::Mat>& pixels,
                                 const std::vector<FaceCrop>& crops,
                                 const std::vector<AnchorDetection>& candidates,
                                 const cv::Mat& rgb) {
  std::vector<bool> confirmed(pixels.size(), false);
  std::vector<std::size_t> doubtful;
  std::vector<cv::Mat> inputs;
  const int size = pixels.empty() ? 0 : pixels.front().cols;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (pass.faceScores[i] >= kSureFaceScore) {
      confirmed[i] = true;
    } else if (pass.faceScores[i] >= kFaceScore) {
      doubtful.push_back(i);
      inputs.push_back(pixels[i]);
      inputs.push_back(cropPixels(rgb, refittedCrop(crops[i], pass.meshes[i], size), size));
    }
  }
  if (doubtful.empty()) return confirmed;
  const std::shared_ptr<Model> check = loadModel(kCheckModel);
  const std::vector<cv::Mat> outputs = check->run(
      cv::dnn::blobFromImages(inputs, 1.0 / 255, cv::Size(), cv::Scalar(), false, false, CV_32F),
      std::vector<std::string>{"face_flag"});
  const std::size_t stride = batchStride(outputs[0], inputs.size(), 1, 1, check->fileName());
  for (std::size_t k = 0; k < doubtful.size(); ++k) {
    const float own = sigmoid(outputs[0].ptr<float>()[2 * k * stride]);
    const float refitted = sigmoid(outputs[0].ptr<float>()[(2 * k + 1) * stride]);
    confirmed[doubtful[k]] =
        own >= kFaceScore ||
        (refitted >= kFaceScore && candidates[doubtful[k]].score >= kRefitDetectorScore);
  }
  return confirmed;
}

// The confirmed faces, with their unrefined meshes.
std::vector<Face> meshFaces(const MeshPass& pass, const std::vector<bool>& confirmed,
                            const std::vector<FaceCrop>& crops,
                            const std::vector<AnchorDetection>& candidates) {
  std::vector<Face> faces;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!confirmed[i]) continue;
    Face face;
    face.score = candidates[i].score;
    face.reading = i;
    face.crop = crops[i];
    face.mesh = toFrame(crops[i], pass.meshes[i]);
    face.extent = extentOf(face.mesh);
    faces.push_back(std::move(face));
  }
  return faces;
}

// The points of a region's outline (regionOutlines) in frame pixels.
std::vector<cv::Point2f> outline(const Face& face, const std::string& region) {
  std::vector<cv::Point2f> points;
  for (const auto& [name, indices] : regionOutlines()) {
    if (name != region) continue;
    for (int index : indices) points.emplace_back(face.mesh[index]);
  }
  return points;
}

// The region pass over the kept faces: lips, eyes and eyebrows refined, and the extent taken
// again over the refined points. A pupil is the centre of its iris, kept only when it lies
// between the eyelids: the model has no visibility output, but where an eye is closed, or hidden
// by the nose or by something in front of it, it draws the lids together and leaves the iris
// centre outside them, and no pupil is seen there.
void refineFaces(AttentionMesh& mesh, const MeshPass& pass, std::vector<Face>& faces) {
  std::vector<std::size_t> readings;
  for (const Face& face : faces) readings.push_back(face.reading);
  const std::vector<RegionPoints> regions = mesh.regions(pass, readings);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    Face& face = faces[i];
    face.mesh = toFrame(face.crop, mesh.refined(pass.meshes[face.reading], regions[i]));
    face.extent = extentOf(face.mesh);
    const std::tuple<const char*, const char*, const char*> sides[] = {
        {"right_iris", "rightEye", "rightPupil"}, {"left_iris", "leftEye", "leftPupil"}};
    for (const auto& [iris, eye, pupil] : sides) {
      const cv::Point2f& centre = regions[i].at(iris).at(0);
      const cv::Point2d at = face.crop.toFrame(centre.x, centre.y);
      if (cv::pointPolygonTest(outline(face, eye), cv::Point2f(at), false) > 0) {
        face.pupils[pupil] = at;
      }
    }
  }
}

// One face can reach the mesh twice: from detections of it that did not overlap enough to merge
// (a tile that saw only part of it). Keeps the better scored of two meshes that mostly cover
// each other.
std::vector<Face> distinctFaces(std::vector<Face> faces) {
  std::sort(faces.begin(), faces.end(),
            [](const Face& a, const Face& b) { return a.score > b.score; });
  std::vector<Face> kept;
  for (Face& face : faces) {
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const Face& other) {
      const double overlap = (face.extent & other.extent).area();
      return overlap > 0.5 * std::min(face.extent.area(), other.extent.area());
    });
    if (!repeated) kept.push_back(std::move(face));
  }
  return kept;
}

FaceObservation observation(const Face& face, int width, int height) {
  FaceObservation result;
  const cv::Rect2d& extent = face.extent;
  result.boundingBox = {extent.x / width, extent.y / height, extent.width / width,
                        extent.height / height};
  result.confidence = face.score;
  const auto inBox = [&](const cv::Point2d& p) -> NormalizedPoint {
    return {extent.width > 0 ? (p.x - extent.x) / extent.width : 0,
            extent.height > 0 ? (p.y - extent.y) / extent.height : 0};
  };
  std::map<std::string, std::vector<NormalizedPoint>> regions;
  for (const auto& [name, indices] : regionOutlines()) {
    std::vector<NormalizedPoint>& points = regions[name];
    for (int index : indices) points.push_back(inBox(face.mesh[index]));
  }
  for (const auto& [name, at] : face.pupils) regions[name] = {inBox(at)};
  result.landmarks = std::move(regions);
  return result;
}

}  // namespace

FaceLandmarker::FaceLandmarker() {
  // The detector first: a missing models folder is reported by the first network's name.
  const int threads = std::clamp(processSettings().threads, 1, kMaxDetectorThreads);
  for (int copy = 0; copy < threads; ++copy) {
    detectors_.push_back(loadModelCopy(kDetectorModel, copy));
  }
  mesh_ = std::make_unique<AttentionMesh>();
  // The second opinion is loaded when a first face needs it (most frames have none), but a
  // missing file is reported at once.
  modelFile(kCheckModel);
}

FaceLandmarker::~FaceLandmarker() = default;

std::vector<AnchorDetection> FaceLandmarker::searchChanges(const cv::Mat& rgb) {
  const std::vector<Tile> tiles = tilePyramid(rgb);
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  const cv::Mat small = changeView(grey, kChangeHeight);
  const bool known = tileFinds_.size() == tiles.size() && searchedSize_ == rgb.size();
  const std::vector<cv::Rect> changed =
      known ? changedAreas(searchedGrey_, small, kChangeHeight, kChangeLevel)
            : std::vector<cv::Rect>{{0, 0, small.cols, small.rows}};
  if (!known) {
    tileFinds_.assign(tiles.size(), {});
    searchedSize_ = rgb.size();
  }
  // The changed places in frame pixels; the reference takes the new picture there only, so a slow
  // change (light coming up) adds up against it until the place counts as changed.
  std::vector<cv::Rect> places;
  const double back = static_cast<double>(rgb.cols) / small.cols;
  for (const cv::Rect& area : changed) {
    places.emplace_back(cv::Point(static_cast<int>(std::floor(area.x * back)),
                                  static_cast<int>(std::floor(area.y * back))),
                        cv::Point(static_cast<int>(std::ceil(area.br().x * back)),
                                  static_cast<int>(std::ceil(area.br().y * back))));
  }
  std::vector<std::size_t> which;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const cv::Rect extent = tileExtent(tiles[t]);
    if (std::any_of(places.begin(), places.end(),
                    [&](const cv::Rect& place) { return (place & extent).area() > 0; })) {
      which.push_back(t);
    }
  }
  try {
    detectCandidates(detectors_, tiles, which, tileFinds_);
  } catch (...) {
    // Some tiles may hold this frame's candidates and some older ones: the next frame searches
    // all of them.
    tileFinds_.clear();
    throw;
  }
  if (!known) {
    searchedGrey_ = small.clone();
  } else {
    for (const cv::Rect& area : changed) small(area).copyTo(searchedGrey_(area));
  }
  std::vector<AnchorDetection> candidates;
  for (const auto& found : tileFinds_)
    candidates.insert(candidates.end(), found.begin(), found.end());
  return candidates;
}

std::vector<FaceObservation> FaceLandmarker::detectFaces(const PixelBuffer& frame) {
  if (frame.width() <= 0 || frame.height() <= 0) return {};
  const cv::Mat rgb = toRgb(frame);
  const std::vector<AnchorDetection> candidates =
      weightedNonMaxSuppression(searchChanges(rgb), kMergeOverlap);
  const int size = mesh_->inputSize();
  std::vector<FaceCrop> crops;
  std::vector<cv::Mat> pixels;
  for (const AnchorDetection& candidate : candidates) {
    crops.push_back(cropFor(candidate, size));
    pixels.push_back(cropPixels(rgb, crops.back(), size));
  }
  // One landmark pass over every candidate, one region pass over the faces kept.
  const MeshPass pass = mesh_->landmarks(pixels);
  std::vector<Face> faces = distinctFaces(
      meshFaces(pass, confirmedFaces(pass, pixels, crops, candidates, rgb), crops, candidates));
  if (!faces.empty()) refineFaces(*mesh_, pass, faces);
  std::vector<FaceObservation> observations;
  for (const Face& face : faces) observations.push_back(observation(face, rgb.cols, rgb.rows));
  return observations;
}

}  // namespace quillet::platform
