// AttentionMesh: the attention face mesh, run on square face crops. Internal to the back ends.
//
// The network was converted in two pieces (tools/models/README.md): the landmark network gives
// the 468-point mesh, a face score and a feature map; between the passes three crops of that
// map are cut around the lips and each eye (mesh_operators.h); the region network reads them
// and gives refined points for the lips and eyes and five points for each iris, which are mapped
// back to the face crop. face_landmark_with_attention.json, beside the networks, says how: every
// option and index below comes from it.
//
// Crops go through each network in batches: one pass of each network for up to kBatch faces
// (a whole crowd in one frame).
// The region pass runs only for the faces the caller keeps, so a crop that holds no face costs
// only the landmark pass.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "backends/models/mesh_operators.h"

namespace quillet::platform {

class Model;

// The landmark pass over a batch of face crops.
struct MeshPass {
  std::vector<float> faceScores;                 // per crop, 0 to 1
  std::vector<std::vector<cv::Point2f>> meshes;  // per crop, 468 points in crop pixels
  std::vector<cv::Mat> features;                 // per crop, the feature map (one picture's blob)
};

// A face's refined regions, in crop pixels: "lips", "right_eye", "left_eye" (refining the mesh
// points of AttentionMesh::meshIndices), "right_iris", "left_iris" (centre, then four points
// on the rim). Sides are the person's own.
using RegionPoints = std::map<std::string, std::vector<cv::Point2f>>;

class AttentionMesh {
 public:
  // Loads the description and both networks; throws VisionHelperError when one is missing or
  // cannot be read.
  AttentionMesh();
  ~AttentionMesh();
  AttentionMesh(const AttentionMesh&) = delete;
  AttentionMesh& operator=(const AttentionMesh&) = delete;

  // The side of the square crops the networks take.
  int inputSize() const { return inputSize_; }

  // The landmark network on `crops` (8-bit RGB, inputSize square each).
  MeshPass landmarks(const std::vector<cv::Mat>& crops);

  // The region network on the crops of `pass` listed in `which`, in that order.
  std::vector<RegionPoints> regions(const MeshPass& pass, const std::vector<std::size_t>& which);

  // `mesh` with the points that `regions` refine replaced by the refined ones.
  std::vector<cv::Point2f> refined(std::vector<cv::Point2f> mesh,
                                   const RegionPoints& regions) const;

  // Crops per network pass.
  static constexpr std::size_t kBatch = 32;

 private:
  struct Crop {
    std::string name;  // the region network's input
    float landmarkScale = 1;
    CropMatrixOptions matrix;
    int height = 0, width = 0;
  };
  struct Region {
    std::string name;  // the region network's output
    std::size_t crop = 0;
    std::size_t points = 0;
    cv::Matx44f factor;
    std::vector<int> meshIndices;  // empty for the irises
  };

  std::shared_ptr<Model> landmarkNetwork_;
  std::shared_ptr<Model> regionNetwork_;
  int inputSize_ = 0;
  std::size_t meshPoints_ = 0;
  std::string meshOutput_, flagOutput_, featureOutput_;
  std::vector<Crop> crops_;
  std::vector<Region> regions_;
};

}  // namespace quillet::platform
