// The still job on real pictures with the real picture files back end and the real foreground
// segmentation: a sideways-tagged photo gives the turned size and transparent RGBA cut-outs, a
// second request is answered from "still.json" without the picture, and a picture with nothing
// in it still gets its record. Text recognition is not part of this (its engine has its own
// tests): the service here reads no text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "backends/system/uuid.h"
#include "backends/vips/picture_codec.h"
#include "platform/segmentation.h"
#include "still/still_job.h"
#include "still/temp_folder.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

class PictureFilesWithoutText : public PictureService {
 public:
  Frame loadUpright(const std::string& path) override { return loadPictureUpright(path); }
  std::vector<TextObservation> recognizeText(const PixelBuffer&) override { return {}; }
  std::optional<std::vector<std::uint8_t>> encodePng(const PixelRows<std::uint8_t>& rgba) override {
    return encodeRgbaPng(rgba);
  }
};

class StillMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(QUILLET_SOURCE_DIR) / "build-models" / "isnet-1024.onnx"))
      GTEST_SKIP() << "isnet-1024.onnx is not converted yet (scripts/models)";
    if (!fs::exists(photo)) GTEST_SKIP() << photo << " is missing (scripts/fixtures)";
  }
  Json run(const std::optional<std::string>& source, const fs::path& out) {
    Request request{"1", "still", source, {}, {}, {}, {}, {}, out.string(), {}, {}};
    return runStill(
        request, [] { return false; },
        [this](std::int64_t done, std::int64_t total) { steps.push_back(done * 10 + total); },
        pictures, *segmentation, LibuuidSource());
  }
  static bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  static std::string text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  const fs::path photo = fs::path(QUILLET_FIXTURES) / "photos" / "chelsea.png";  // a cat, 451 x 300
  PictureFilesWithoutText pictures;
  std::unique_ptr<SegmentationService> segmentation = makeSegmentationService();
  testing::TempFolder root;
  std::vector<std::int64_t> steps;
};

TEST_F(StillMediaTest, SidewaysPhotoGivesTurnedSizeAndTransparentCutOutsThenTheCache) {
  const fs::path sideways = root / "sideways.jpg";
  ASSERT_TRUE(shell("convert " + photo.string() + " -rotate 270 -quality 95 " + sideways.string() +
                    " && exiftool -q -q -overwrite_original -n -Orientation=6 " +
                    sideways.string()));
  const fs::path out = root / "nested" / "out";

  Json answer = run(sideways.string(), out);

  EXPECT_EQ(answer["width"], 451);
  EXPECT_EQ(answer["height"], 300);
  EXPECT_EQ(answer["cached"], false);
  EXPECT_EQ(answer["texts"], Json::array());
  EXPECT_EQ(steps, (std::vector<std::int64_t>{2, 12, 22}));
  ASSERT_FALSE(answer["cutouts"].empty());
  const Json& first = answer["cutouts"][0];
  EXPECT_EQ(first["file"], "cutout-0.png");
  EXPECT_GE(first["share"].get<double>(), 0.05);  // the cat fills much of the picture
  Frame png = loadPictureUpright((out / "cutout-0.png").string());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width(), first["box"][2]);
  EXPECT_EQ(png->height(), first["box"][3]);
  PixelRows<std::uint8_t> rgba = pictureRgba(*png);
  int clear = 0, solid = 0;
  for (std::size_t i = 3; i < rgba.data.size(); i += 4) {
    clear += rgba.data[i] == 0;
    solid += rgba.data[i] == 255;
  }
  EXPECT_GT(solid, 0);
  EXPECT_GT(clear, 0);  // transparent around the object
  std::string stored = text(out / "still.json");
  EXPECT_EQ(stored.rfind("{\"cutouts\":", 0), 0u);
  EXPECT_EQ(stored.find("cached"), std::string::npos);

  // Asked again with another picture named, the folder answers without reading it.
  steps.clear();
  Json again = run((root / "no-such-picture.jpg").string(), out);
  answer["cached"] = true;
  EXPECT_EQ(again, answer);
  EXPECT_TRUE(steps.empty());
}

TEST_F(StillMediaTest, APictureWithNothingInItStillGetsItsRecord) {
  const fs::path plain = root / "plain.png";
  ASSERT_TRUE(shell("convert -size 320x200 xc:#808080 " + plain.string()));
  Json answer = run(plain.string(), root / "out");
  EXPECT_EQ(answer["cutouts"], Json::array());
  EXPECT_EQ(answer["texts"], Json::array());
  EXPECT_EQ(text(root / "out" / "still.json"),
            R"({"cutouts":[],"height":200,"texts":[],"version":1,"width":320})");
}

}  // namespace
}  // namespace quillet
