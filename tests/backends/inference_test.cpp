// The inference layer's failures as the user sees them, and how a batch's outputs are taken
// apart.
#include "backends/models/inference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/dnn.hpp>
#include <vector>

#include "base/vision_helper_error.h"
// The inference layer's failures as the user sees them.

namespace quillet::platform {
namespace {

TEST(Inference, MissingModelNamesItAndTheScriptThatMakesIt) {
  try {
    loadModel("no_such_network.onnx");
    FAIL() << "a missing model loaded";
  } catch (const VisionHelperError& e) {
    EXPECT_EQ(e.description(), "The model no_such_network.onnx is missing; run scripts/models.");
  }
}

TEST(Inference, ModelsAreFoundBesideTheProgram) {
  // Test programs live in <build>/tests, like the server in <build>/bin.
  EXPECT_EQ(modelsFolder(), std::filesystem::path(QUILLET_EXE).parent_path().parent_path() /
                                "share" / "quillet-vision" / "models");
}

TEST(Inference, ModelsOfAnInstallationAreFoundFromEachOfItsProgramFolders) {
  const struct {
    const char* program;
    const char* models;
  } cases[] = {
      {"/usr/bin/quillet-vision", "/usr/share/quillet-vision/models"},
      {"/usr/lib/quillet-vision/quillet-vision", "/usr/share/quillet-vision/models"},
      {"/b/lib/quillet-vision/tool", "/b/share/quillet-vision/models"},
      {"/b/tests/tests_backends", "/b/share/quillet-vision/models"},
      // Only the private folder under lib/ is two levels down.
      {"/opt/quillet-vision/quillet-vision", "/opt/share/quillet-vision/models"},
      {"/opt/lib/other/quillet-vision", "/opt/lib/share/quillet-vision/models"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelsFolderOf(c.program), std::filesystem::path(c.models)) << c.program;
  }
}

TEST(Inference, EachPictureOfABatchOwnsItsShareOfTheOutputShape) {
  // Two crops of 39 rows of 5 floats of which 33 are read; three face meshes in a 4-D output.
  const cv::Mat pose(std::vector<int>{2, 195}, CV_32F, cv::Scalar(0));
  EXPECT_EQ(batchStride(pose, 2, 5, 33, "pose.onnx"), 195u);
  const cv::Mat mesh(std::vector<int>{3, 1, 1, 1404}, CV_32F, cv::Scalar(0));
  EXPECT_EQ(batchStride(mesh, 3, 3, 468, "mesh.onnx"), 1404u);

  // The first axis is not the batch (even where the total would divide), too few rows per
  // picture, a row cut short, another element type, an empty batch.
  const struct {
    std::vector<int> shape;
    int type;
    std::size_t batch;
  } refused[] = {{{2, 195}, CV_32F, 3}, {{1, 390}, CV_32F, 2}, {{2, 160}, CV_32F, 2},
                 {{2, 194}, CV_32F, 2}, {{2, 195}, CV_64F, 2}, {{2, 195}, CV_32F, 0}};
  for (const auto& c : refused) {
    const cv::Mat output(c.shape, c.type, cv::Scalar(0));
    try {
      batchStride(output, c.batch, 5, 33, "pose.onnx");
      ADD_FAILURE() << "accepted " << output.size << " for a batch of " << c.batch;
    } catch (const VisionHelperError& e) {
      EXPECT_EQ(e.description(), "The model pose.onnx gave an output of an unexpected shape.");
    }
  }
}

// The networks' input blobs are OpenCV's blobFromImages' to the bit, whatever the channel order,
// scale and mean: their outputs, and all that is read from them, stay as they were measured.
TEST(Inference, InputBlobsAreOpenCvsToTheBit) {
  cv::RNG random(7);
  std::vector<cv::Mat> pictures;
  for (int i = 0; i < 3; ++i) {
    cv::Mat picture(13, 17, CV_8UC3);
    random.fill(picture, cv::RNG::UNIFORM, 0, 256);
    pictures.push_back(picture);
  }
  // Every byte value in every channel.
  cv::Mat ramp(16, 16, CV_8UC3);
  for (int v = 0; v < 256; ++v) ramp.at<cv::Vec3b>(v / 16, v % 16) = cv::Vec3b(v, 255 - v, v ^ 85);
  struct Case {
    bool rgb;
    double scale, mean;
  };
  for (const Case c :
       {Case{true, 1.0 / 255, 0}, Case{false, 1.0 / 255, 0}, Case{true, 1.0 / 127.5, 127.5},
        Case{true, 2.0 / 255, 127.5}, Case{false, 1.0 / 127.5, 127.5}}) {
    SCOPED_TRACE(testing::Message()
                 << "rgb " << c.rgb << " scale " << c.scale << " mean " << c.mean);
    for (const std::vector<cv::Mat>& batch :
         {pictures, std::vector<cv::Mat>{pictures[1]}, std::vector<cv::Mat>{ramp}}) {
      const cv::Mat ours = inputBlobs(batch, c.rgb, c.scale, c.mean);
      const cv::Mat theirs = cv::dnn::blobFromImages(batch, c.scale, cv::Size(),
                                                     cv::Scalar::all(c.mean), c.rgb, false, CV_32F);
      ASSERT_EQ(ours.dims, 4);
      ASSERT_EQ(std::vector<int>(ours.size.p, ours.size.p + 4),
                std::vector<int>(theirs.size.p, theirs.size.p + 4));
      EXPECT_EQ(std::memcmp(ours.data, theirs.data, theirs.total() * sizeof(float)), 0);
    }
    const cv::Mat one = inputBlob(pictures[2], c.rgb, c.scale, c.mean);
    const cv::Mat alone = cv::dnn::blobFromImage(pictures[2], c.scale, cv::Size(),
                                                 cv::Scalar::all(c.mean), c.rgb, false, CV_32F);
    EXPECT_EQ(std::memcmp(one.data, alone.data, alone.total() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace quillet::platform
