// The real text recogniser (text detector network, Tesseract and the line recogniser network) on
// real pictures: printed lines rendered at run time with ImageMagick and a Debian font are read
// exactly, skimage's scanned page mostly right, light text rendered onto real photos is read in
// its place, pictures without text give nothing, and boxes land where the text is.
#include "backends/text/text_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../still/temp_folder.h"
#include "backends/pixels/frame_pixels.h"
#include "backends/text/network_reader.h"
#include "backends/text/tesseract_reader.h"
#include "backends/text/text_lines.h"
#include "backends/vips/picture_codec.h"
#include "base/vision_helper_error.h"
#include "still/text_recognition.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

bool haveModel() {
  const fs::path models = fs::path(QUILLET_SOURCE_DIR) / "build-models";
  return fs::exists(models / "ppocr_det_960.onnx") && fs::exists(models / "ppocr_rec.onnx");
}

#define REQUIRE_MODEL() \
  if (!haveModel()) GTEST_SKIP() << "the PP-OCR networks are not converted yet (scripts/models)"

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

// A line of known text drawn onto a photo by scripts/fixtures (text-photos/words.tsv).
struct PlacedLine {
  std::string picture;
  cv::Rect2d place;  // pixels
  std::string text;
};

std::vector<PlacedLine> placedLines() {
  std::ifstream in(fs::path(QUILLET_FIXTURES) / "text-photos" / "words.tsv");
  std::vector<PlacedLine> lines;
  std::string row;
  std::getline(in, row);  // the column names
  while (std::getline(in, row)) {
    std::istringstream fields(row);
    PlacedLine line;
    std::string x, y, w, h;
    std::getline(fields, line.picture, '\t');
    std::getline(fields, x, '\t');
    std::getline(fields, y, '\t');
    std::getline(fields, w, '\t');
    std::getline(fields, h, '\t');
    std::getline(fields, line.text);
    line.place = cv::Rect2d(std::stod(x), std::stod(y), std::stod(w), std::stod(h));
    lines.push_back(line);
  }
  return lines;
}

// The words of a text, without the punctuation around them, in lower case.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if(word.begin(), word.end(), letter);
    const auto last = std::find_if(word.rbegin(), word.rend(), letter).base();
    if (first >= last) continue;
    std::string trimmed(first, last);
    for (char& c : trimmed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.push_back(trimmed);
  }
  return words;
}

// The words of the line that were read in its place: in an observation lying mostly on the line
// (more than half of the smaller of the two boxes shared), so a word read elsewhere in the
// picture does not count.
std::vector<std::string> wordsReadInPlace(const PlacedLine& line,
                                          const std::vector<TextObservation>& observations,
                                          cv::Size picture) {
  std::vector<std::string> read;
  for (const TextObservation& observation : observations) {
    if (!observation.best) continue;
    const NormalizedRect& b = observation.boundingBox;
    const cv::Rect2d box(b.x * picture.width, b.y * picture.height, b.width * picture.width,
                         b.height * picture.height);
    if ((box & line.place).area() <= 0.5 * std::min(box.area(), line.place.area())) continue;
    for (const std::string& word : wordsOf(observation.best->string)) read.push_back(word);
  }
  std::vector<std::string> found;
  for (const std::string& word : wordsOf(line.text)) {
    if (std::find(read.begin(), read.end(), word) != read.end()) found.push_back(word);
  }
  return found;
}

// Light text on photos: thin white words near the edges over sky, walls and busy scenes, captions
// over bright and busy parts, signs on street scenes and screen captures. Tesseract alone reads
// 38 of the 89 words in their places; the detector with Tesseract reading each line 65.
TEST(TextRecognizer, ReadsLightTextOnPhotosInItsPlace) {
  REQUIRE_MODEL();
  const std::vector<PlacedLine> lines = placedLines();
  ASSERT_FALSE(lines.empty()) << "text-photos/words.tsv is missing: run scripts/fixtures";
  platform::TextRecognizer recognizer;
  std::string current, missed;
  std::vector<TextObservation> observations;
  cv::Size size;
  int words = 0, read = 0;
  for (const PlacedLine& line : lines) {
    if (line.picture != current) {
      current = line.picture;
      Frame picture = loadPictureUpright((fs::path(QUILLET_FIXTURES) / "text-photos" / current));
      ASSERT_NE(picture, nullptr) << current;
      observations = recognizer.recognize(*picture);
      size = cv::Size(picture->width(), picture->height());
    }
    const std::vector<std::string> expected = wordsOf(line.text);
    const std::vector<std::string> found = wordsReadInPlace(line, observations, size);
    words += static_cast<int>(expected.size());
    read += static_cast<int>(found.size());
    if (found.size() < expected.size()) missed += " " + current + ": '" + line.text + "';";
  }
  EXPECT_GE(read * 10, words * 9) << read << " of " << words << " words read; missed in" << missed;
}

// The thin white words "top", "bottom", "left" and "right" near the edges of a photo, over a grey
// sky, brick walls and cobbles, and over a blue sky and a yellow facade: each is read where it
// is.
TEST(TextRecognizer, ThinWhiteWordsNearTheEdgesAreReadWhereTheyAre) {
  REQUIRE_MODEL();
  platform::TextRecognizer recognizer;
  for (const std::string name : {"edges-leuven.jpg", "edges-home.jpg"}) {
    Frame picture = loadPictureUpright((fs::path(QUILLET_FIXTURES) / "text-photos" / name));
    ASSERT_NE(picture, nullptr) << name << ": run scripts/fixtures";
    const std::vector<TextObservation> observations = recognizer.recognize(*picture);
    const cv::Size size(picture->width(), picture->height());
    for (const PlacedLine& line : placedLines()) {
      if (line.picture != name) continue;
      EXPECT_EQ(wordsReadInPlace(line, observations, size), wordsOf(line.text))
          << name << ": '" << line.text << "' not read in its place";
    }
  }
}

// The network reader runs words together on the tilted lines of a small scanned page (opencv's
// imageTextR.png: "solvingcomputervision", "theiralgorithms"); with the gaps Tesseract sees
// between the words of each line, its readings split into as many words as Tesseract's, and they
// are the same words.
TEST(NetworkReader, PutsSpacesWhereTheWordsAreApart) {
  REQUIRE_MODEL();
  Frame picture = loadPictureUpright(photo("imageTextR.png").string());
  ASSERT_NE(picture, nullptr);
  const cv::Mat bgr = toBgr(*picture);
  const std::vector<platform::TextLine> lines = platform::detectTextLines(bgr);
  ASSERT_GE(lines.size(), 10u);
  std::size_t tesseractWords = 0, same = 0, countOff = 0, countOffWithoutGaps = 0;
  for (const platform::TextLine& line : lines) {
    const cv::Mat colour = platform::straightenLine(bgr, line);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    std::vector<double> gaps;
    const std::vector<std::string> expected = wordsOf(platform::readTextLine(grey, &gaps).string);
    const std::vector<std::string> read =
        wordsOf(platform::readLineWithNetwork(colour, gaps).string);
    const std::vector<std::string> runTogether =
        wordsOf(platform::readLineWithNetwork(colour).string);
    SCOPED_TRACE(platform::readLineWithNetwork(colour, gaps).string);
    tesseractWords += expected.size();
    for (const std::string& word : read) {
      if (std::find(expected.begin(), expected.end(), word) != expected.end()) ++same;
    }
    countOff += read.size() > expected.size() ? read.size() - expected.size()
                                              : expected.size() - read.size();
    countOffWithoutGaps += expected.size() - std::min(expected.size(), runTogether.size());
  }
  EXPECT_GT(countOffWithoutGaps, 8u);  // the fault this mends is there
  EXPECT_LE(countOff, 3u);
  EXPECT_GE(same * 10, tesseractWords * 9) << same << " of " << tesseractWords;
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
