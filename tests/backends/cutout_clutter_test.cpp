// The main object of a cluttered still life comes out whole, as a cut-out of its own: on real
// objects with an exact alpha pasted onto real cluttered photos (build-fixtures/cutouts), its
// cut-out put back at its box covers the object and little else, with the real network and the
// real PNG files. Where it is also the largest object it is cutout-0.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "backends/system/uuid.h"
#include "backends/vips/picture_codec.h"
#include "platform/segmentation.h"
#include "still/cutouts.h"
#include "still/temp_folder.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

class PngFiles : public PictureService {
 public:
  Frame loadUpright(const std::string& path) override { return loadPictureUpright(path); }
  std::vector<TextObservation> recognizeText(const PixelBuffer&) override { return {}; }
  std::optional<std::vector<std::uint8_t>> encodePng(const PixelRows<std::uint8_t>& rgba) override {
    return encodeRgbaPng(rgba);
  }
};

struct ClutterCase {
  std::string picture;
  double minimumIou;  // of the object's cut-out with its alpha, both at one half
  std::size_t minimumCutOuts;
  double maximumHaze;  // faint alpha of its cut-out outside the object, as a share of the object's
  std::size_t position = 0;  // of the object's cut-out: by area, largest first
};

void PrintTo(const ClutterCase& c, std::ostream* os) { *os << c.picture; }

// A cut-out's alpha put back at its box in a picture of `size` (0 elsewhere), or nullopt when its
// file is not an RGBA picture.
std::optional<cv::Mat> cutOutAlpha(const Json& records, std::size_t position,
                                   const fs::path& folder, cv::Size size) {
  if (position >= records.size()) return std::nullopt;
  const cv::Mat png = cv::imread(
      (folder / records.at(position).at("file").get<std::string>()).string(), cv::IMREAD_UNCHANGED);
  if (png.empty() || png.channels() != 4) return std::nullopt;
  cv::Mat alpha;
  cv::extractChannel(png, alpha, 3);
  const Json& box = records.at(position).at("box");
  cv::Mat placed = cv::Mat::zeros(size, CV_8U);
  alpha.copyTo(
      placed(cv::Rect(box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>())));
  return placed;
}

// Intersection over union of a cut-out's opaque pixels, at its box in the picture, with the known
// alpha.
double cutOutIou(const Json& records, std::size_t position, const fs::path& folder,
                 const cv::Mat& truth) {
  const std::optional<cv::Mat> placed = cutOutAlpha(records, position, folder, truth.size());
  if (!placed) return 0.0;
  const cv::Mat cut = *placed > 127;
  const cv::Mat known = truth > 127;
  return static_cast<double>(cv::countNonZero(cut & known)) /
         static_cast<double>(cv::countNonZero(cut | known));
}

// The faint alpha (below one half) that a cut-out, at its box in the picture, holds where the
// object is not (its known alpha below one half), summed and divided by the object's summed
// alpha: a haze of neighbouring things around the object that the cut-out should not carry.
double cutOutHaze(const Json& records, std::size_t position, const fs::path& folder,
                  const cv::Mat& truth) {
  const std::optional<cv::Mat> placed = cutOutAlpha(records, position, folder, truth.size());
  if (!placed) return 1.0;
  const cv::Mat& cut = *placed;
  cv::Mat haze = cv::Mat::zeros(truth.size(), CV_8U);
  cut.copyTo(haze, (cut < 128) & (truth < 128));
  return cv::sum(haze)[0] / cv::sum(truth)[0];
}

class ClutterCutOut : public ::testing::TestWithParam<ClutterCase> {};

TEST_P(ClutterCutOut, TheMainObjectIsCutOutWhole) {
  if (!fs::exists(fs::path(QUILLET_SOURCE_DIR) / "build-models" / "isnet-1024.onnx"))
    GTEST_SKIP() << "isnet-1024.onnx is not converted yet (scripts/models)";
  const fs::path folder = fs::path(QUILLET_FIXTURES) / "cutouts";
  const fs::path picturePath = folder / (GetParam().picture + ".png");
  const cv::Mat truth =
      cv::imread((folder / (GetParam().picture + "-alpha.png")).string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(truth.empty()) << picturePath << " is missing (scripts/fixtures)";

  PngFiles pictures;
  Frame picture = pictures.loadUpright(picturePath.string());
  ASSERT_TRUE(picture);
  testing::TempFolder out;
  const Json records =
      cutOutObjects(*makeSegmentationService(), pictures, *picture, out.path(), LibuuidSource());
  ASSERT_FALSE(records.empty());
  EXPECT_GE(records.size(), GetParam().minimumCutOuts);
  const std::size_t at = GetParam().position;
  EXPECT_GE(cutOutIou(records, at, out.path(), truth), GetParam().minimumIou);
  EXPECT_LE(cutOutHaze(records, at, out.path(), truth), GetParam().maximumHaze);
}

// The network marks each of these objects together with what it touches: the rambutans with a
// toy wheel and a foam letter below them, the mixer with the aloe's pot. The neighbours must come
// out as cut-outs of their own, not be dropped. The same shelf at a phone photo's size reaches
// the network through another resampling; the foam letter, half hidden, is where its map is
// least sure, so its bound is a little lower. The thyme bush is ragged and the rambutans fuzzy,
// each with several sure patches, and each must stay one object; the anemone stands free and
// stays as whole as it was. The cherimoya lies on a slice of orange and the doll stands on
// scattered playing cards, both marked with the object in the whole picture: each comes out
// whole as a cut-out of its own, after the larger lemon beside the cherimoya, and what it lies on
// as another.
// Each cut-out carries the network's soft edge but no haze of faint neighbours around it (bits of
// aloe leaf beside the mixer): faint alpha outside the object stays under 1.2 % of the object. The
// thyme's known alpha is ragged, with the cloth behind it showing between its stems where the
// network sees one bush, so its bound is wider.
INSTANTIATE_TEST_SUITE_P(Pictures, ClutterCutOut,
                         ::testing::Values(ClutterCase{"shelf-rambutan", 0.9, 2, 0.012},
                                           ClutterCase{"shelf-rambutan-12mp", 0.88, 2, 0.012},
                                           ClutterCase{"pot-mixer", 0.85, 2, 0.012},
                                           ClutterCase{"shelf-thyme", 0.87, 1, 0.02},
                                           ClutterCase{"desk-anemone", 0.97, 1, 0.012},
                                           ClutterCase{"fruit-cherimoya", 0.97, 2, 0.012, 1},
                                           ClutterCase{"cards-doll", 0.88, 2, 0.012}),
                         [](const auto& info) {
                           std::string name = info.param.picture;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quillet
