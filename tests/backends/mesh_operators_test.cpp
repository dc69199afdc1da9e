// The attention mesh's three steps between its network passes on small cases worked out by hand:
// a crop matrix around a level and a turned set of points, bilinear sampling of a feature map
// (inside, at the last row and column, outside), and points mapped back.
#include "backends/models/mesh_operators.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

// Where the matrix takes crop point (x, y).
cv::Point2f mapped(const cv::Matx44f& m, float x, float y) {
  const float xy[] = {x, y};
  return transformLandmarks(xy, 1, m)[0];
}

TEST(MeshOperators, CropMatrixCoversTheSubsetAroundItsCentre) {
  // A level line from point 0 to point 1; the subset spans x 0..2 and y -1..1 (centre (1, 0)).
  const std::vector<cv::Point2f> points = {{0, 0}, {2, 0}, {1, -1}, {1, 1}, {50, 50}};
  CropMatrixOptions options;
  options.subset = {0, 1, 2, 3};
  options.leftPoint = 0;
  options.rightPoint = 1;
  options.outputWidth = 4;
  options.outputHeight = 4;
  options.scaleX = options.scaleY = 1.5f;
  const cv::Matx44f m = landmarksToTransformMatrix(points, options);
  // Each crop pixel spans 1.5 * 2 / 4 = 0.75; the crop's centre (2, 2) is the subset's centre.
  const float want[4][4] = {{0.75f, 0, 0, -0.5f}, {0, 0.75f, 0, -1.5f}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(m(r, c), want[r][c], 1e-6) << r << "," << c;
  }
  EXPECT_NEAR(mapped(m, 2, 2).x, 1, 1e-6);
  EXPECT_NEAR(mapped(m, 2, 2).y, 0, 1e-6);
}

TEST(MeshOperators, CropMatrixTurnsWithTheLineBetweenItsTwoPoints) {
  // The line from point 0 to point 1 points down the map (+y): the crop's x axis follows it.
  // Turned level, the subset spans 2 x 2 around (0, 1).
  const std::vector<cv::Point2f> points = {{0, 0}, {0, 2}, {-1, 1}, {1, 1}};
  CropMatrixOptions options;
  options.subset = {0, 1, 2, 3};
  options.leftPoint = 0;
  options.rightPoint = 1;
  options.outputWidth = 2;
  options.outputHeight = 2;
  const cv::Matx44f m = landmarksToTransformMatrix(points, options);
  const struct {
    cv::Point2f crop, map;
  } cases[] = {
      {{1, 1}, {0, 1}},   // the centre
      {{2, 1}, {0, 2}},   // one crop pixel along x: one map pixel along the line, to point 1
      {{0, 1}, {0, 0}},   // and back to point 0
      {{1, 2}, {-1, 1}},  // one crop pixel down: across the line, to its left on the map
  };
  for (const auto& c : cases) {
    const cv::Point2f p = mapped(m, c.crop.x, c.crop.y);
    EXPECT_NEAR(p.x, c.map.x, 1e-5) << c.crop;
    EXPECT_NEAR(p.y, c.map.y, 1e-5) << c.crop;
  }
  // A target angle of a quarter turn makes the same crop level again.
  options.targetRotation = static_cast<float>(CV_PI / 2);
  const cv::Point2f level = mapped(landmarksToTransformMatrix(points, options), 2, 1);
  EXPECT_NEAR(level.x, 1, 1e-5);
  EXPECT_NEAR(level.y, 1, 1e-5);
}

TEST(MeshOperators, CropMatrixRefusesAPointTheMeshDoesNotHave) {
  const std::vector<cv::Point2f> points = {{0, 0}, {1, 0}};
  CropMatrixOptions options;
  options.subset = {0, 2};
  options.rightPoint = 1;
  EXPECT_THROW(landmarksToTransformMatrix(points, options), VisionHelperError);
  options.subset = {0, 1};
  options.rightPoint = -1;
  EXPECT_THROW(landmarksToTransformMatrix(points, options), VisionHelperError);
}

TEST(MeshOperators, BilinearCropSamplesAtPixelCentres) {
  // Two planes of 3 x 4 (height x width): 10 y + x and its negative, so bilinear sampling is
  // exact and each output can be worked out from its sample point.
  const int height = 3, width = 4;
  std::vector<float> map(2 * height * width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      map[y * width + x] = 10.0f * y + x;
      map[height * width + y * width + x] = -(10.0f * y + x);
    }
  }
  // Half a map pixel per crop pixel, shifted by a quarter: crop pixel (i, j) samples the map at
  // (0.5 (j + 0.5) + 0.75 - 0.5, 0.5 (i + 0.5) + 0.5 - 0.5) = (0.5 j + 0.5, 0.5 i + 0.25).
  const cv::Matx44f m(0.5f, 0, 0, 0.75f, 0, 0.5f, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, 1);
  const int outHeight = 2, outWidth = 7;
  std::vector<float> out(2 * outHeight * outWidth, -1);
  transformTensorBilinear(map.data(), 2, height, width, m, outHeight, outWidth, out.data());
  for (int i = 0; i < outHeight; ++i) {
    for (int j = 0; j < outWidth; ++j) {
      const float x = 0.5f * j + 0.5f, y = 0.5f * i + 0.25f;
      // x runs to 3 (the last column, still read) and then 3.5 (outside: 0).
      const float want = x <= width - 1 ? 10 * y + x : 0;
      EXPECT_NEAR(out[i * outWidth + j], want, 1e-5) << i << "," << j;
      EXPECT_NEAR(out[outHeight * outWidth + i * outWidth + j], -want, 1e-5) << i << "," << j;
    }
  }
}

TEST(MeshOperators, BilinearCropGivesZeroOutsideTheMap) {
  const std::vector<float> map(4, 7.0f);  // 2 x 2, one plane
  // Crop pixel (0, 0) samples at (-0.5 + 0.5 - 0.5, ...) = (-0.5, -0.5): outside; (0, 1) at
  // (0.5, -0.5): still outside (above); (1, 1) at (0.5, 0.5): inside.
  const cv::Matx44f m(1, 0, 0, -0.5f, 0, 1, 0, -0.5f, 0, 0, 1, 0, 0, 0, 0, 1);
  std::vector<float> out(4, -1);
  transformTensorBilinear(map.data(), 1, 2, 2, m, 2, 2, out.data());
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 7}));
}

TEST(MeshOperators, LandmarksGoBackThroughTheMatrix) {
  // A quarter turn, twice the size, moved by (10, 20); z (third row and column) plays no part.
  const cv::Matx44f m(0, -2, 5, 10, 2, 0, 5, 20, 9, 9, 9, 9, 0, 0, 0, 1);
  const float xy[] = {0, 0, 1, 0, 0, 1, -1.5f, 2};
  const std::vector<cv::Point2f> points = transformLandmarks(xy, 4, m);
  const std::vector<cv::Point2f> want = {{10, 20}, {10, 22}, {8, 20}, {6, 17}};
  ASSERT_EQ(points.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_NEAR(points[k].x, want[k].x, 1e-6) << k;
    EXPECT_NEAR(points[k].y, want[k].y, 1e-6) << k;
  }
}

}  // namespace
}  // namespace quillet::platform
