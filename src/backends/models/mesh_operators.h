// The three steps of the attention face mesh that run between its two network passes: an
// affine matrix from a subset of the mesh's points, a bilinear crop of a feature map through
// that matrix, and points of the crop mapped back through it. Internal to the back ends; the
// converter's description of the network (face_landmark_with_attention.json, see
// tools/models/README.md) gives each step's options.
//
// A crop matrix M is 4 x 4, as the network passes it: it maps a point (x, y) of the crop to
// (M(0,0) x + M(0,1) y + M(0,3), M(1,0) x + M(1,1) y + M(1,3)) of the map it is cut from. Its
// third row and column only carry z through unchanged.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

namespace quillet::platform {

struct CropMatrixOptions {
  std::vector<int> subset;  // the points whose extent the crop covers
  int leftPoint = 0;        // the crop is turned so the line from this point to the next
  int rightPoint = 0;       // lies at targetRotation radians (0: level)
  float targetRotation = 0;
  int outputWidth = 1;  // the crop's size in pixels
  int outputHeight = 1;
  float scaleX = 1;  // how many times the subset's extent the crop covers
  float scaleY = 1;
};

// The matrix of a crop around `options.subset` of `points`: with r the angle of the line from
// point leftPoint to point rightPoint less targetRotation, the subset turned by -r spans
// w x h around a centre c (turned back by r); the crop, outputWidth x outputHeight pixels,
// covers scaleX * w by scaleY * h around c, turned by r. Throws VisionHelperError when an index
// lies outside `points`.
cv::Matx44f landmarksToTransformMatrix(const std::vector<cv::Point2f>& points,
                                       const CropMatrixOptions& options);

// Samples one picture's feature map `input` (planar: channels x height x width floats) into
// `output` (channels x outputHeight x outputWidth): crop pixel (i, j) reads the map at M applied
// to the pixel's centre (j + 0.5, i + 0.5), less half a pixel on both axes, bilinearly; a
// sample point outside [0, width - 1] x [0, height - 1] gives 0.
void transformTensorBilinear(const float* input, int channels, int height, int width,
                             const cv::Matx44f& matrix, int outputHeight, int outputWidth,
                             float* output);

// `count` points given as (x, y) pairs mapped through `matrix`.
std::vector<cv::Point2f> transformLandmarks(const float* xy, std::size_t count,
                                            const cv::Matx44f& matrix);

}  // namespace quillet::platform
