/*
 * Checks how recognizeText turns the lines a picture service finds into a JSON array, and which
 * strings isBlank takes for white space. The recognition tests seed a fake service and compare
 * text, confidence and box; the last test feeds isBlank directly, malformed UTF-8 included.
 */
#include "still/text_recognition.h"

#include <gtest/gtest.h>

#include "fakes/fake_pictures.h"

namespace quillet {
namespace {

TEST(RecognizeText, KeepsReadableLinesInOrderWithTopLeftBoxes) {
  fakes::FakePictureService pictures;
  // Of these five lines only the first and the last survive. The first also shows that spaces
  // around readable text are kept: blankness decides whether a line stays, but the text is not
  // trimmed.
  pictures.texts = {
      {{0.01, 0.01, 0.2, 0.08}, TextCandidate{" Hi there ", 0.3f}},       // top-left corner
      {{0.5, 0.5, 0.1, 0.1}, std::nullopt},                               // no reading
      {{0.5, 0.5, 0.1, 0.1}, TextCandidate{" \t\r\n", 0.9f}},             // blank
      {{0.5, 0.5, 0.1, 0.1}, TextCandidate{"\u00A0\u3000\u2028", 0.9f}},  // blank, not ASCII
      {{0.25, 0.7, 0.5, 0.2}, TextCandidate{"EXIT", 1.0f}},
  };
  fakes::FakePicture picture(300, 100, "p.png");

  Json texts = recognizeText(pictures, picture);

  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["text"], " Hi there ");
  // EXPECT_EQ compares doubles exactly, so a confidence merely cast from float would fail here.
  EXPECT_EQ(texts[0]["confidence"].get<double>(), 0.3);  // 0.3f widens to 0.30000001192...
  EXPECT_EQ(texts[0]["box"], Json({0.01, 0.01, 0.2, 0.08}));
  EXPECT_EQ(texts[1]["text"], "EXIT");
  EXPECT_EQ(texts[1]["confidence"].get<double>(), 1.0);
  EXPECT_EQ(texts[1]["box"], Json({0.25, 0.7, 0.5, 0.2}));
}

TEST(RecognizeText, NoTextIsAnEmptyArrayAndFailuresPassUnchanged) {
  fakes::FakePictureService pictures;
  fakes::FakePicture picture(10, 10, "p.png");
  Json texts = recognizeText(pictures, picture);
  EXPECT_TRUE(texts.is_array());
  EXPECT_TRUE(texts.empty());

  // The same service now throws, and the caller must see its message without anything added.
  pictures.textError = "The recogniser failed.";
  try {
    recognizeText(pictures, picture);
    FAIL() << "no failure";
  } catch (const VisionHelperError& e) {
    EXPECT_STREQ(e.what(), "The recogniser failed.");
  }
}

TEST(RecognizeText, BlankMeansOnlyWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  // One visible character makes a string readable, whatever surrounds it. Bytes that are not valid
  // UTF-8 count as readable too, while the empty string is blank.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {" \t\n\v\f\r", true},
                                         {"\u0085\u1680\u2003\u202F\u205F", true},
                                         {" a ", false},
                                         {"\u00A0\u00E9", false},
                                         {"\xC2", false},      // cut-off sequence
                                         {"\x80 ", false}}) {  // stray continuation byte
    EXPECT_EQ(isBlank(c.text), c.blank) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quillet
