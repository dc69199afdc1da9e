// The real text recogniser (text detector network + Tesseract) on real pictures: printed lines
// rendered at run time with ImageMagick and a Debian font are read exactly, skimage's scanned
// page mostly right, pictures without text give nothing, and boxes land where the text is.
#include "backends/text/text_recognizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "../still/temp_folder.h"
#include "backends/pixels/frame_pixels.h"
#include "backends/vips/picture_codec.h"
#include "base/vision_helper_error.h"
#include "still/text_recognition.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

bool haveModel() {
  return fs::exists(fs::path(QUILLET_SOURCE_DIR) / "build-models" / "ppocr_det_960.onnx");
}

#define REQUIRE_MODEL() \
  if (!haveModel()) GTEST_SKIP() << "ppocr_det_960.onnx is not converted yet (scripts/models)"

fs::path photo(const std::string& name) { return fs::path(QUILLET_FIXTURES) / "photos" / name; }

// A picture file made by ImageMagick's `convert` with the given arguments.
Frame rendered(const testing::TempFolder& folder, const std::string& name,
               const std::string& arguments) {
  const fs::path file = folder / name;
  const std::string command = "convert " + arguments + " '" + file.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return nullptr;
  }
  return loadPictureUpright(file.string());
}

std::vector<std::string> texts(const std::vector<TextObservation>& observations) {
  std::vector<std::string> result;
  for (const TextObservation& observation : observations) {
    if (observation.best) result.push_back(observation.best->string);
  }
  return result;
}

TEST(TextRecognizer, ReadsCleanPrintedLinesExactly) {
  REQUIRE_MODEL();
  testing::TempFolder folder;
  struct Case {
    std::string text;
    std::string before, after;  // ImageMagick settings before the label (ground) and after
  };
  const std::vector<Case> cases = {
      {"The quick brown fox jumps over the lazy dog", "", "-bordercolor white -border 30"},
      {"Invoice 2024-07 total: 1,234.56 EUR", "", "-bordercolor white -border 40"},
      // light text on a dark ground, tight against the edges
      {"Departure gate B12 closes at 09:45", "-background navy -fill white",
       "-bordercolor navy -border 6"},
      // a tilted line is straightened before it is read
      {"Tilted lines are straightened first", "",
       "-bordercolor white -border 40 -background white -rotate 12"},
      // dark and light text on a transparent ground (stored as transparent black)
      {"Dark letters on nothing at all", "-background none -fill black",
       "-bordercolor none -border 30"},
      {"Light letters on nothing at all", "-background none -fill white",
       "-bordercolor none -border 30"},
  };
  platform::TextRecognizer recognizer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    const std::string args =
        "-font DejaVu-Sans -pointsize 40 " + c.before + " label:'" + c.text + "' " + c.after;
    Frame picture = rendered(folder, "line" + std::to_string(i) + ".png", args);
    ASSERT_NE(picture, nullptr);
    const std::vector<TextObservation> observations = recognizer.recognize(*picture);
    ASSERT_EQ(texts(observations), std::vector<std::string>{c.text});
    EXPECT_GT(observations[0].best->confidence, 0.8f);
    EXPECT_LE(observations[0].best->confidence, 1.0f);
  }
}

TEST(TextRecognizer, ReadsSeveralLinesInReadingOrder) {
  REQUIRE_MODEL();
  testing::TempFolder folder;
  // Two columns of two lines each on one canvas: rows top to bottom, each row left to right.
  Frame picture =
      rendered(folder, "grid.png",
               "-size 1400x500 xc:white -font DejaVu-Sans -pointsize 40 "
               "-annotate +60+120 'Opening hours' -annotate +800+120 'Monday closed' "
               "-annotate +60+360 'Fresh bread daily' -annotate +800+360 'Prices include tax'");
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(texts(platform::TextRecognizer().recognize(*picture)),
            (std::vector<std::string>{"Opening hours", "Monday closed", "Fresh bread daily",
                                      "Prices include tax"}));
}

// Letters beyond English come through (the detector may split a line into words; the readings
// are joined with spaces). French accents are not asserted: with English tried first, Tesseract
// reads "Où" as "OU" and "Ça" as "Ca".
TEST(TextRecognizer, ReadsLatinScriptEuropeanLanguages) {
  REQUIRE_MODEL();
  testing::TempFolder folder;
  struct Case {
    std::string line, expected;
  };
  const std::vector<Case> cases = {{"Ação rápida não é possível", "Ação rápida não é possível"},
                                   {"Größe und Straße", "und Straße"}};
  platform::TextRecognizer recognizer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    Frame picture = rendered(folder, "lang" + std::to_string(i) + ".png",
                             "-font DejaVu-Sans -pointsize 40 label:'" + cases[i].line +
                                 "' -bordercolor white -border 30");
    ASSERT_NE(picture, nullptr);
    std::string joined;
    for (const std::string& text : texts(recognizer.recognize(*picture))) {
      joined += (joined.empty() ? "" : " ") + text;
    }
    EXPECT_NE(joined.find(cases[i].expected), std::string::npos) << joined;
  }
}

TEST(TextRecognizer, ReadsMostOfAScannedPage) {
  REQUIRE_MODEL();
  Frame picture = loadPictureUpright(photo("page.png").string());
  ASSERT_NE(picture, nullptr);
  std::string all;
  for (const std::string& text : texts(platform::TextRecognizer().recognize(*picture))) {
    all += text + "\n";
  }
  const std::vector<std::string> expected = {
      "Region-based", "segmentation", "determine", "markers", "coins",   "background",
      "pixels",       "label",        "either",    "object",  "extreme", "Histogram"};
  int found = 0;
  for (const std::string& word : expected) {
    if (all.find(word) != std::string::npos) ++found;
  }
  EXPECT_GE(found * 10, static_cast<int>(expected.size()) * 8) << all;
}

TEST(TextRecognizer, PicturesWithoutTextGiveNothing) {
  REQUIRE_MODEL();
  testing::TempFolder folder;
  platform::TextRecognizer recognizer;
  Frame flat = rendered(folder, "flat.png", "-size 640x480 xc:'#6a8caf'");
  ASSERT_NE(flat, nullptr);
  EXPECT_TRUE(recognizer.recognize(*flat).empty());
  Frame coffee = loadPictureUpright(photo("coffee.png").string());
  ASSERT_NE(coffee, nullptr);
  EXPECT_EQ(texts(recognizer.recognize(*coffee)), std::vector<std::string>{});
}

TEST(TextRecognizer, BoxesAreWhereTheTextIs) {
  REQUIRE_MODEL();
  testing::TempFolder folder;
  // 1200 x 800 canvas; "Top left corner" drawn from x = 20, baseline 60 (text about 20..60 px
  // high); "Bottom right" ends near the lower right corner.
  Frame picture = rendered(folder, "corners.png",
                           "-size 1200x800 xc:white -font DejaVu-Sans -pointsize 40 "
                           "-annotate +20+60 'Top left corner' "
                           "-gravity southeast -annotate +20+20 'Bottom right'");
  ASSERT_NE(picture, nullptr);
  const std::vector<TextObservation> raw = platform::TextRecognizer().recognize(*picture);
  ASSERT_EQ(texts(raw), (std::vector<std::string>{"Top left corner", "Bottom right"}));
  // Upper-left origin from the recogniser: the top line's box starts near the top edge.
  EXPECT_NEAR(raw[0].boundingBox.y, 0.0, 0.04);

  // Through the still logic's conversion, [x, y, width, height] from the upper left.
  class Service : public PictureService {
   public:
    explicit Service(std::vector<TextObservation> observations)
        : observations_(std::move(observations)) {}
    Frame loadUpright(const std::string&) override { return nullptr; }
    std::vector<TextObservation> recognizeText(const PixelBuffer&) override {
      return observations_;
    }
    std::optional<std::vector<std::uint8_t>> encodePng(const PixelRows<std::uint8_t>&) override {
      return std::nullopt;
    }

   private:
    std::vector<TextObservation> observations_;
  } service(raw);
  const Json objects = recognizeText(service, *picture);
  ASSERT_EQ(objects.size(), 2u);
  const Json& top = objects[0]["box"];
  EXPECT_NEAR(top[0].get<double>(), 20.0 / 1200, 0.02);
  EXPECT_NEAR(top[1].get<double>(), 20.0 / 800, 0.03);
  EXPECT_NEAR(top[2].get<double>(), 330.0 / 1200, 0.06);  // "Top left corner" is about 330 px
  EXPECT_LT(top[3].get<double>(), 0.1);
  const Json& bottom = objects[1]["box"];
  EXPECT_NEAR(bottom[0].get<double>() + bottom[2].get<double>(), 1.0 - 20.0 / 1200, 0.02);
  EXPECT_NEAR(bottom[1].get<double>() + bottom[3].get<double>(), 1.0 - 20.0 / 800, 0.03);
}

TEST(TextRecognizer, RefusesAnEmptyBuffer) {
  MatBuffer empty(cv::Mat(), MatLayout::bgr);
  EXPECT_THROW(platform::TextRecognizer().recognize(empty), VisionHelperError);
}

}  // namespace
}  // namespace quillet
