/*
 * Turns square face crops into mesh points and, for chosen faces, refined region points in the
 * same pixels. The constructor reads a JSON description into crop and region tables that the later
 * calls index by position. landmarks() must run before regions(), because its MeshPass carries the
 * points and feature views that the second pass looks up by face. regions() derives a matrix from
 * each face's mesh for every crop, samples the features with it, and reuses it to map the
 * network's points back. refined() runs no network; it only writes those points into a mesh.
 */
#include "backends/models/attention_mesh.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/dnn.hpp>
#include <utility>

#include "backends/models/anchor_detections.h"
#include "backends/models/inference.h"
#include "base/json.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

constexpr const char* kDescription = "face_landmark_with_attention.json";

// The description is damaged or was written for another network.
VisionHelperError unreadableDescription() { return unloadableModel(kDescription); }

Json readDescription() {
  std::ifstream in(modelFile(kDescription));
  // Parsing with exceptions off turns malformed text, and also an empty or unopened stream, into a
  // discarded value, so one test covers them all.
  Json description = Json::parse(in, nullptr, false);
  if (description.is_discarded()) throw unreadableDescription();
  return description;
}

// The floats of picture `i` of a batched output, which must hold `values` floats per picture.
const float* pictureRows(const cv::Mat& output, std::size_t batch, std::size_t i,
                         std::size_t values, const std::string& model) {
  // The stride counts floats: at 1404 per picture (468 points of three), picture 2 starts at float
  // 2808. The returned pointer is valid only while the output's memory lives.
  const std::size_t stride = batchStride(output, batch, values, 1, model);
  return output.ptr<float>() + i * stride;
}

}  // namespace

AttentionMesh::AttentionMesh() {
  try {
    const Json description = readDescription();
    const Json& landmarks = description.at("landmarks");
    inputSize_ = landmarks.at("height").get<int>();
    // Only one side is stored, so a description with unequal sides has to be refused here.
    if (landmarks.at("width").get<int>() != inputSize_ || inputSize_ <= 0) {
      throw unreadableDescription();
    }
    meshPoints_ = landmarks.at("points").get<std::size_t>();
    meshOutput_ = landmarks.at("mesh").get<std::string>();
    flagOutput_ = landmarks.at("face_flag").get<std::string>();
    featureOutput_ = landmarks.at("features").get<std::string>();
    for (const Json& entry : description.at("crops")) {
      Crop crop;
      crop.name = entry.at("name").get<std::string>();
      crop.landmarkScale = entry.at("landmark_scale").get<float>();
      const Json& matrix = entry.at("Landmarks2TransformMatrix");
      crop.matrix.subset = matrix.at("subset_idxs").get<std::vector<int>>();
      crop.matrix.leftPoint = matrix.at("left_rotation_idx").get<int>();
      crop.matrix.rightPoint = matrix.at("right_rotation_idx").get<int>();
      // This is the one matrix option that may be absent; it then counts as no rotation.
      crop.matrix.targetRotation = matrix.value("target_rotation_radians", 0.0f);
      crop.matrix.outputWidth = matrix.at("output_width").get<int>();
      crop.matrix.outputHeight = matrix.at("output_height").get<int>();
      crop.matrix.scaleX = matrix.at("scale_x").get<float>();
      crop.matrix.scaleY = matrix.at("scale_y").get<float>();
      const Json& bilinear = entry.at("TransformTensorBilinear");
      crop.height = bilinear.at("output_height").get<int>();
      crop.width = bilinear.at("output_width").get<int>();
      // regions() sizes its blobs from these numbers without testing them again.
      if (crop.height <= 0 || crop.width <= 0 || crop.matrix.outputWidth <= 0 ||
          crop.matrix.outputHeight <= 0) {
        throw unreadableDescription();
      }
      crops_.push_back(std::move(crop));
    }
    for (const Json& entry : description.at("regions")) {
      Region region;
      region.name = entry.at("name").get<std::string>();
      const std::string crop = entry.at("crop").get<std::string>();
      const auto found =
          std::find_if(crops_.begin(), crops_.end(), [&](const Crop& c) { return c.name == crop; });
      // For an unknown crop name this is crops_.size(), an invalid index; the check below rejects
      // the region before it is stored.
      region.crop = static_cast<std::size_t>(found - crops_.begin());
      region.points = entry.at("points").get<std::size_t>();
      const auto factor = entry.at("matrix_factor").get<std::vector<std::vector<float>>>();
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) region.factor(r, c) = factor.at(r).at(c);
      }
      // The key must be present, but null is allowed and leaves the list empty, which makes
      // refined() skip the region.
      if (!entry.at("mesh_indices").is_null()) {
        region.meshIndices = entry.at("mesh_indices").get<std::vector<int>>();
      }
      const bool indicesFit = std::all_of(
          region.meshIndices.begin(), region.meshIndices.end(),
          [&](int index) { return index >= 0 && static_cast<std::size_t>(index) < meshPoints_; });
      // Index k of the list is paired with point k of the network's output, so a non-empty list
      // must be exactly as long as the region.
      if (found == crops_.end() || !indicesFit ||
          (!region.meshIndices.empty() && region.meshIndices.size() != region.points)) {
        throw unreadableDescription();
      }
      regions_.push_back(std::move(region));
    }
    landmarkNetwork_ = loadModel(landmarks.at("network").get<std::string>());
    regionNetwork_ = loadModel(description.at("regions_network").get<std::string>());
  } catch (const Json::exception&) {
    throw unreadableDescription();
  }
}

AttentionMesh::~AttentionMesh() = default;

MeshPass AttentionMesh::landmarks(const std::vector<cv::Mat>& crops) {
  MeshPass pass;
  const std::string& model = landmarkNetwork_->fileName();
  // 70 crops run as batches of 32, 32 and 6; no crops means no pass and an empty result.
  for (std::size_t first = 0; first < crops.size(); first += kBatch) {
    const std::size_t last = std::min(crops.size(), first + kBatch);
    const std::size_t count = last - first;
    const std::vector<cv::Mat> batch(crops.begin() + static_cast<std::ptrdiff_t>(first),
                                     crops.begin() + static_cast<std::ptrdiff_t>(last));
    // Bytes 0 to 255 become 0 to 1, and the channel order is kept. No size is requested, so the
    // caller must supply crops that already measure inputSize().
    const cv::Mat blob =
        cv::dnn::blobFromImages(batch, 1.0 / 255, cv::Size(), cv::Scalar(), false, false, CV_32F);
    // The order of these names fixes what outputs[0], [1] and [2] mean below.
    const std::vector<cv::Mat> outputs = landmarkNetwork_->run(
        blob, std::vector<std::string>{meshOutput_, flagOutput_, featureOutput_});
    const cv::Mat& features = outputs[2];
    if (features.dims != 4) {
      throw VisionHelperError("The model " + model + " gave an output of an unexpected shape.");
    }
    // Called for its check alone; the stride is not needed.
    batchStride(features, count, 1, 1, model);
    for (std::size_t i = 0; i < count; ++i) {
      // Each point takes three floats, of which the third is dropped: point 1 is read from floats
      // 3 and 4.
      const float* mesh = pictureRows(outputs[0], count, i, 3 * meshPoints_, model);
      std::vector<cv::Point2f> points;
      points.reserve(meshPoints_);
      for (std::size_t k = 0; k < meshPoints_; ++k)
        points.emplace_back(mesh[3 * k], mesh[3 * k + 1]);
      pass.meshes.push_back(std::move(points));
      pass.faceScores.push_back(sigmoid(*pictureRows(outputs[1], count, i, 1, model)));
      // A view of this picture's share of the batch (it keeps the batch's memory alive).
      const std::vector<cv::Range> share = {cv::Range(static_cast<int>(i), static_cast<int>(i) + 1),
                                            cv::Range::all(), cv::Range::all(), cv::Range::all()};
      // Only the outermost dimension is narrowed, so the view stays continuous, as regions()
      // requires.
      pass.features.push_back(features(share));
    }
  }
  return pass;
}

std::vector<RegionPoints> AttentionMesh::regions(const MeshPass& pass,
                                                 const std::vector<std::size_t>& which) {
  std::vector<RegionPoints> result;
  const std::string& model = regionNetwork_->fileName();
  for (std::size_t first = 0; first < which.size(); first += kBatch) {
    const std::size_t last = std::min(which.size(), first + kBatch);
    const std::size_t count = last - first;
    // Each crop's blob for the batch, and each face's matrices.
    std::vector<std::pair<std::string, cv::Mat>> inputs;
    // matrices[i] is filled in the order of crops_, so a region's crop index also finds its
    // matrix.
    std::vector<std::vector<cv::Matx44f>> matrices(count);
    for (const Crop& crop : crops_) {
      // The batch's first face sets the shape that the others must match. An index outside the
      // pass throws from at().
      const cv::Mat& any = pass.features.at(which[first]);
      const int channels = any.size[1], height = any.size[2], width = any.size[3];
      const int sizes[] = {static_cast<int>(count), channels, crop.height, crop.width};
      // Each crop needs a new blob: inputs keeps a header sharing this memory, so a reused one
      // would be overwritten.
      cv::Mat blob(4, sizes, CV_32F);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t face = which[first + i];
        const cv::Mat& features = pass.features.at(face);
        if (features.size[1] != channels || features.size[2] != height ||
            features.size[3] != width || !features.isContinuous()) {
          throw VisionHelperError("The model " + landmarkNetwork_->fileName() +
                                  " gave an output of an unexpected shape.");
        }
        // A copy, so that each crop scales the original points and the pass stays unchanged.
        std::vector<cv::Point2f> scaled = pass.meshes.at(face);
        for (cv::Point2f& p : scaled) p *= crop.landmarkScale;
        matrices[i].push_back(landmarksToTransformMatrix(scaled, crop.matrix));
        // Each face fills an equal share of the blob: for two faces with 4 channels of 8 by 8, the
        // total is 512 and face 1 starts at float 256.
        transformTensorBilinear(features.ptr<float>(), channels, height, width, matrices[i].back(),
                                crop.height, crop.width,
                                blob.ptr<float>() + i * blob.total() / count);
      }
      inputs.emplace_back(crop.name, blob);
    }
    std::vector<std::string> names;
    // Asking for outputs in the order of regions_ lets outputs[r] be read with regions_[r].
    for (const Region& region : regions_) names.push_back(region.name);
    const std::vector<cv::Mat> outputs = regionNetwork_->run(inputs, names);
    for (std::size_t i = 0; i < count; ++i) {
      RegionPoints points;
      for (std::size_t r = 0; r < regions_.size(); ++r) {
        const Region& region = regions_[r];
        const float* xy = pictureRows(outputs[r], count, i, 2 * region.points, model);
        // mul() works entry by entry and is not a matrix product: an entry of 8 with factor 0.25
        // becomes 2.
        points[region.name] =
            transformLandmarks(xy, region.points, matrices[i][region.crop].mul(region.factor));
      }
      result.push_back(std::move(points));
    }
  }
  return result;
}

std::vector<cv::Point2f> AttentionMesh::refined(std::vector<cv::Point2f> mesh,
                                                const RegionPoints& regions) const {
  // Where two regions list the same mesh point, the later one in the description wins.
  for (const Region& region : regions_) {
    const auto found = regions.find(region.name);
    if (found == regions.end() || region.meshIndices.empty()) continue;
    for (std::size_t k = 0; k < region.meshIndices.size() && k < found->second.size(); ++k) {
      const auto index = static_cast<std::size_t>(region.meshIndices[k]);
      // The constructor checked indices against the described mesh size, but the mesh passed in
      // may be shorter; points beyond its end are skipped.
      if (index < mesh.size()) mesh[index] = found->second[k];
    }
  }
  return mesh;
}

}  // namespace quillet::platform
