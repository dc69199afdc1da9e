// The attention face mesh as the program runs it (two converted networks in OpenCV with the C++
// operators between them) against the NumPy evaluation of the whole original TFLite graph
// (tools/models/mesh_reference.py), on real faces of two people in one batch: every output
// within a hundredth of a pixel.
#include "backends/models/attention_mesh.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = fs::path(QUILLET_SOURCE_DIR) / "build-models";
// scripts/models leaves the original network, taken from its package, in its work folder.
const fs::path kOriginal = kModels / ".work" / "face_landmark_with_attention.tflite";

std::string output(const std::string& command, int& status) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return text;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}

// A face of a photo as the mesh takes it (RGB, size x size): a square of `side` pixels around
// `centre`, about 1.8 times the face's width, turned by `degrees` (counter-clockwise as seen),
// mirrored when asked.
cv::Mat faceCrop(const std::string& photo, cv::Point2f centre, double side, int size,
                 double degrees = 0, bool mirrored = false) {
  cv::Mat bgr = cv::imread(std::string(QUILLET_FIXTURES) + "/photos/" + photo);
  if (bgr.empty()) return {};
  cv::Mat turn = cv::getRotationMatrix2D(centre, degrees, size / side);
  turn.at<double>(0, 2) += size / 2.0 - centre.x;
  turn.at<double>(1, 2) += size / 2.0 - centre.y;
  cv::Mat face, rgb;
  cv::warpAffine(bgr, face, turn, cv::Size(size, size), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  if (mirrored) cv::flip(face, face, 1);
  cv::cvtColor(face, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

TEST(AttentionMesh, AgreesWithTheWholeOriginalNetworkOnRealFaces) {
  if (!fs::exists(kModels / "face_landmark_with_attention.json") || !fs::exists(kOriginal)) {
    GTEST_SKIP() << "the attention mesh is not converted yet (scripts/models)";
  }
  AttentionMesh mesh;
  const int size = mesh.inputSize();
  // The astronaut upright, turned and mirrored, and a second person with glasses.
  const cv::Point2f astronaut(225, 128);
  const std::vector<cv::Mat> crops = {faceCrop("astronaut.png", astronaut, 170, size),
                                      faceCrop("astronaut.png", astronaut, 170, size, 25),
                                      faceCrop("astronaut.png", astronaut, 170, size, 0, true),
                                      faceCrop("grace_hopper.jpg", {262, 233}, 340, size)};
  for (const cv::Mat& crop : crops) ASSERT_FALSE(crop.empty()) << "a photo is missing";

  std::random_device seed;
  const fs::path folder = fs::temp_directory_path() / ("quillet-mesh-" + std::to_string(seed()));
  fs::create_directories(folder);
  std::string command = "/usr/bin/python3 '" + std::string(QUILLET_SOURCE_DIR) +
                        "/tools/models/mesh_reference.py' '" + kOriginal.string() + "'";
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const fs::path path = folder / ("face" + std::to_string(i) + ".png");
    cv::Mat bgr;
    cv::cvtColor(crops[i], bgr, cv::COLOR_RGB2BGR);
    ASSERT_TRUE(cv::imwrite(path.string(), bgr));
    command += " '" + path.string() + "'";
  }
  int status = 0;
  const std::string text = output(command + " 2>/dev/null", status);
  fs::remove_all(folder);
  ASSERT_EQ(status, 0) << command;
  const Json reference = Json::parse(text);
  ASSERT_EQ(reference.size(), crops.size());

  const MeshPass pass = mesh.landmarks(crops);
  const std::vector<RegionPoints> regions = mesh.regions(pass, {0, 1, 2, 3});
  ASSERT_EQ(pass.meshes.size(), crops.size());
  ASSERT_EQ(regions.size(), crops.size());

  // The converted names are the person's sides; the original's, the picture's.
  const std::pair<const char*, const char*> names[] = {{"lips", "output_lips"},
                                                       {"right_eye", "output_left_eye"},
                                                       {"left_eye", "output_right_eye"},
                                                       {"right_iris", "output_left_iris"},
                                                       {"left_iris", "output_right_iris"}};
  double largest = 0;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const Json& want = reference[i];
    const auto meshWant = want.at("output_mesh_identity").get<std::vector<double>>();
    ASSERT_EQ(meshWant.size(), 3 * pass.meshes[i].size());
    for (std::size_t k = 0; k < pass.meshes[i].size(); ++k) {
      largest = std::max({largest, std::abs(pass.meshes[i][k].x - meshWant[3 * k]),
                          std::abs(pass.meshes[i][k].y - meshWant[3 * k + 1])});
    }
    const double flag = want.at("conv_faceflag").at(0).get<double>();
    EXPECT_NEAR(pass.faceScores[i], 1 / (1 + std::exp(-flag)), 1e-4) << i;
    EXPECT_GT(pass.faceScores[i], 0.9f) << i;
    for (const auto& [name, original] : names) {
      const auto points = want.at(original).get<std::vector<double>>();
      const std::vector<cv::Point2f>& got = regions[i].at(name);
      ASSERT_EQ(points.size(), 2 * got.size()) << name;
      for (std::size_t k = 0; k < got.size(); ++k) {
        largest = std::max(
            {largest, std::abs(got[k].x - points[2 * k]), std::abs(got[k].y - points[2 * k + 1])});
      }
    }
  }
  RecordProperty("largest_difference_pixels", std::to_string(largest));
  EXPECT_LT(largest, 0.01) << "largest difference " << largest << " pixels of " << size;
}

}  // namespace
}  // namespace quillet::platform
