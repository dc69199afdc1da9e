/*
 * Checks maskExtent, which finds the box and area of a mask, and cutOutObjects, which turns the
 * instances found in a picture into PNG files and JSON records. Most tests paint a small label
 * map, hand it to the fake segmentation through observe() and run cutOutObjects into a temporary
 * folder. They then compare the records, the file names and what the fakes noted, such as the
 * order of requests and the encoded pixels. Each test gets a fresh fixture, so an observation set
 * in one does not reach the next.
 */
#include "still/cutouts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "fakes/fake_pictures.h"
#include "fakes/fake_storage.h"
#include "still/temp_folder.h"

namespace quillet {
namespace {

using ::testing::ElementsAre;

// Float rows from tightly packed values, each row padded with `padding` floats of value 1.
PixelRows<float> floatRows(std::int64_t width, std::int64_t height,
                           const std::vector<float>& values, std::int64_t padding = 1) {
  // The row length includes the padding: width 4 with one padding float gives 20 bytes. Code that
  // took the rows as tightly packed would read shifted values.
  PixelRows<float> rows{width, height, (width + padding) * 4, {}};
  rows.data.resize(static_cast<std::size_t>(height * rows.bytesPerRow));
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width + padding; ++x) {
      float v = x < width ? values[static_cast<std::size_t>(y * width + x)] : 1.f;
      // The data is a byte buffer addressed through bytesPerRow, so each float is copied in as
      // four bytes.
      std::memcpy(rows.data.data() + y * rows.bytesPerRow + x * 4, &v, 4);
    }
  }
  return rows;
}

// A label map of the given size in which each rectangle {label, left, top, width, height} is
// painted in order.
struct Paint {
  std::uint8_t label;
  std::int64_t left, top, width, height;
};
std::vector<std::uint8_t> labels(std::int64_t width, std::int64_t height,
                                 const std::vector<Paint>& paints) {
  // Label 0 means no instance. Where rectangles overlap, the one painted later wins.
  std::vector<std::uint8_t> map(static_cast<std::size_t>(width * height), 0);
  for (const Paint& p : paints) {
    // Each rectangle must lie inside the map, as its coordinates are used directly as indexes.
    for (std::int64_t y = p.top; y < p.top + p.height; ++y)
      for (std::int64_t x = p.left; x < p.left + p.width; ++x)
        map[static_cast<std::size_t>(y * width + x)] = p.label;
  }
  return map;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MaskExtent, BoxAndAreaOfPixelsAboveOneHalf) {
  // Every ordered comparison with NaN is false, so such a pixel is not above one half.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 4 x 3, the padding column (value 1) must not count.
  auto mask = floatRows(4, 3,
                        {0.0f, 0.5f, nan, 0.0f,    //
                         0.0f, 0.51f, 0.0f, 0.0f,  //
                         0.0f, 0.0f, 0.0f, 0.9f});
  // Only 0.51 at column 1, row 1 and 0.9 at column 3, row 2 count. The box therefore spans columns
  // 1 to 3 and rows 1 to 2, and the area is 2, not the 6 pixels of the box.
  std::optional<Extent> extent = maskExtent(mask);
  ASSERT_TRUE(extent);
  EXPECT_EQ(extent->left, 1);
  EXPECT_EQ(extent->top, 1);
  EXPECT_EQ(extent->width, 3);
  EXPECT_EQ(extent->height, 2);
  EXPECT_EQ(extent->area, 2);
}

TEST(MaskExtent, AbsentWhenNothingCountsOrTheRowsCannotBeRead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(maskExtent(floatRows(2, 2, {0.5f, nan, 0.f, -1.f})));
  EXPECT_FALSE(maskExtent(PixelRows<float>{}));
  EXPECT_FALSE(maskExtent(PixelRows<float>{3, 0, 12, {}}));
  auto shortData = floatRows(2, 2, {1.f, 1.f, 1.f, 1.f});
  // Each row takes (2 + 1) * 4 = 12 bytes, 24 in all. Of the 16 left, the last row has 4, enough
  // for one of its two pixels.
  shortData.data.resize(shortData.data.size() - 8);  // the last row is cut short
  EXPECT_FALSE(maskExtent(shortData));
  auto narrowRows = floatRows(2, 2, {1.f, 1.f, 1.f, 1.f});
  // Two floats need 8 bytes, so rows of 4 would overlap.
  narrowRows.bytesPerRow = 4;  // rows claimed shorter than their width
  EXPECT_FALSE(maskExtent(narrowRows));
}

class CutOutObjectsTest : public ::testing::Test {
 protected:
  // Installs the observation for the next cutOutObjects call and also returns it, so a test can
  // still change it or read what was asked of it.
  std::shared_ptr<fakes::PositionedInstances> observe(std::int64_t width, std::int64_t height,
                                                      const std::vector<Paint>& paints) {
    auto observation =
        std::make_shared<fakes::PositionedInstances>(width, height, labels(width, height, paints));
    segmentation.observation = observation;
    return observation;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fakes::FakePictureService pictures;
  fakes::FakeStillSegmentation segmentation;
  const fakes::CountingUuids uuids;
  testing::TempFolder folder;
};

TEST_F(CutOutObjectsTest, NothingStandingOutWritesNothing) {
  std::ofstream(folder / "cutout-3.png") << "earlier run";
  fakes::FakePicture picture(40, 30, "p.png");
  Json records = cutOutObjects(segmentation, pictures, picture, folder.path(), uuids);
  EXPECT_EQ(records, Json::array());
  // The segmentation is asked once, at full detail, even when it finds nothing.
  EXPECT_THAT(segmentation.details, ElementsAre(InstanceDetail::full));
  EXPECT_THAT(files(), ElementsAre("cutout-3.png"));  // never removed
}

TEST_F(CutOutObjectsTest, ShareThresholdAndRounding) {
  // 300 x 100 = 30000 pixels: 150 is exactly 0.5 %, 149 is less, 200 has share 0.00666...
  observe(300, 100, {{1, 0, 0, 150, 1}, {2, 0, 10, 149, 1}, {3, 0, 20, 100, 2}, {4, 0, 50, 10, 3}});
  fakes::FakePicture picture(300, 100, "p.png");
  Json records = cutOutObjects(segmentation, pictures, picture, folder.path(), uuids);
  // Instances 2 and 4, with 149 and 30 pixels, are left out. Files are numbered by falling area,
  // so instance 3 with 200 pixels becomes cutout-0. Shares are rounded to four decimals: 200 /
  // 30000 gives 0.0067.
  EXPECT_EQ(records, Json::parse(R"([
      {"file": "cutout-0.png", "box": [0, 20, 100, 2], "share": 0.0067},
      {"file": "cutout-1.png", "box": [0, 0, 150, 1], "share": 0.005}])"));
  EXPECT_THAT(files(), ElementsAre("cutout-0.png", "cutout-1.png"));
  // The fake encoder writes the size in place of image data, which shows that the crop was encoded
  // and not the whole picture.
  EXPECT_EQ(fileText(folder / "cutout-0.png"), "PNG 100x2");
}

TEST_F(CutOutObjectsTest, AtMostEightLargestFirstEqualAreasInInstanceOrder) {
  // Ten objects of 100 x 100 = 10000 pixels; areas (in rows of 100): instance k has area
  // 100 * rowsOf[k]. Instances 2, 5 and 9 tie, as do 7 and 8.
  const std::vector<std::int64_t> rowsOf = {0, 1, 4, 2, 9, 4, 3, 5, 5, 4, 6};
  std::vector<Paint> paints;
  std::int64_t top = 0;
  for (std::uint8_t k = 1; k <= 10; ++k) {
    // The smallest object has 100 of 10000 pixels, a share of 1 %. All ten pass the share
    // threshold, so only the limit of eight leaves any out.
    paints.push_back({k, 0, top, 100, rowsOf[k]});
    top += rowsOf[k];
  }
  auto observation = observe(100, 100, paints);
  fakes::FakePicture picture(100, 100, "p.png");

  Json records = cutOutObjects(segmentation, pictures, picture, folder.path(), uuids);

  // The objects share their left edge and width and do not overlap, so the top of a box is enough
  // to identify its instance.
  std::vector<int> tops;
  for (const Json& record : records) tops.push_back(record["box"][1]);
  // By area: 4 (9 rows), 10 (6), 7 and 8 (5), 2, 5, 9 (4), 6 (3); 3 (2) and 1 (1) are left out.
  auto topOf = [&](int k) { return static_cast<int>(paints[static_cast<std::size_t>(k - 1)].top); };
  EXPECT_THAT(tops, ElementsAre(topOf(4), topOf(10), topOf(7), topOf(8), topOf(2), topOf(5),
                                topOf(9), topOf(6)));
  EXPECT_EQ(records[7]["file"], "cutout-7.png");
  EXPECT_EQ(files().size(), 8u);
  // Every mask is measured before the first masked image is asked for, and only the written
  // instances are rendered.
  EXPECT_THAT(observation->asked,
              ElementsAre("mask 1", "mask 2", "mask 3", "mask 4", "mask 5", "mask 6", "mask 7",
                          "mask 8", "mask 9", "mask 10", "image 4", "image 10", "image 7",
                          "image 8", "image 2", "image 5", "image 9", "image 6"));
}

TEST_F(CutOutObjectsTest, CropsTheMaskedPictureToTheBoxFromTheTop) {
  // Instance 1: an L inside the box [10, 20, 30, 40] of a 100 x 100 picture; instance 2 touches
  // the top edge.
  observe(100, 100, {{1, 10, 20, 30, 10}, {1, 10, 30, 5, 30}, {2, 60, 0, 20, 30}});
  fakes::FakePicture picture(100, 100, "p.png");

  Json records = cutOutObjects(segmentation, pictures, picture, folder.path(), uuids);

  ASSERT_EQ(records.size(), 2u);
  // Instance 2 has 20 * 30 = 600 pixels and the L has 30 * 10 + 5 * 30 = 450, so instance 2 comes
  // first although its label is higher.
  EXPECT_EQ(records[0]["box"], Json({60, 0, 20, 30}));
  EXPECT_EQ(records[1]["box"], Json({10, 20, 30, 40}));
  ASSERT_EQ(pictures.encoded.size(), 2u);
  // The fake's pixels hold their column and row in the picture, then the label and alpha, so a
  // value tells where it was copied from.
  auto pixel = [](const PixelRows<std::uint8_t>& rows, int x, int y) {
    const std::uint8_t* p = rows.row(y) + x * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const PixelRows<std::uint8_t>& top = pictures.encoded[0];
  EXPECT_EQ(top.bytesPerRow, 20 * 4);
  EXPECT_EQ(pixel(top, 0, 0), (std::vector<int>{60, 0, 2, 255}));  // the picture's first row
  const PixelRows<std::uint8_t>& ell = pictures.encoded[1];
  EXPECT_EQ(ell.width, 30);
  EXPECT_EQ(ell.height, 40);
  EXPECT_EQ(pixel(ell, 0, 0), (std::vector<int>{10, 20, 1, 255}));   // rows 20 ...
  // Crop position (4, 39) plus the corner (10, 20) gives picture position (14, 59), the last row
  // of the L.
  EXPECT_EQ(pixel(ell, 4, 39), (std::vector<int>{14, 59, 1, 255}));  // ... to 59
  EXPECT_EQ(pixel(ell, 29, 39), (std::vector<int>{39, 59, 0, 0}));   // transparent outside
}

TEST_F(CutOutObjectsTest, NanOutsideTheObjectDoesNotCount) {
  auto observation = observe(100, 100, {{1, 5, 5, 10, 10}});
  // The segmentation holds the same object, so the change takes effect although it is made after
  // observe().
  observation->nanOutside = true;
  fakes::FakePicture picture(100, 100, "p.png");
  Json records = cutOutObjects(segmentation, pictures, picture, folder.path(), uuids);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["box"], Json({5, 5, 10, 10}));
  EXPECT_EQ(records[0]["share"], 0.01);
}

TEST_F(CutOutObjectsTest, Failures) {
  fakes::FakePicture picture(100, 100, "p.png");
  // Gives the message or "no failure", so one comparison checks both that the call threw and what
  // it said. Other exception types pass through and fail the test.
  auto messageOf = [&](const std::filesystem::path& into) {
    try {
      cutOutObjects(segmentation, pictures, picture, into, uuids);
    } catch (const VisionHelperError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };

  segmentation.error = "The segmentation failed.";
  EXPECT_EQ(messageOf(folder.path()), "The segmentation failed.");
  // Without this reset the segmentation error would hide the write failures tested next.
  segmentation.error.reset();

  observe(100, 100, {{1, 0, 0, 50, 50}, {2, 0, 60, 10, 10}});
  // The missing folder is not created. Instance 1 has the larger area, so cutout-0.png is the
  // first file tried.
  EXPECT_THAT(messageOf(folder / "missing"), ::testing::StartsWith("Could not write cutout-0.png"));

  pictures.pngFails = true;
  EXPECT_EQ(messageOf(folder.path()), "A cut-out could not be written.");
  // The encoder failure must not leave an empty or partial file behind.
  EXPECT_TRUE(files().empty());
}

TEST_F(CutOutObjectsTest, AMaskedPictureSmallerThanTheBoxIsNotWritten) {
  // The service's masked picture must cover the box; if it does not, nothing is read past it.
  struct Short : fakes::PositionedInstances {
    using PositionedInstances::PositionedInstances;
    PixelRows<std::uint8_t> maskedImage(int instance) override {
      auto rows = PositionedInstances::maskedImage(instance);
      // The data is shortened together with the height, so the rows agree with themselves. Only a
      // comparison with the box, 10 rows high, shows that one is missing.
      rows.height -= 1;
      rows.data.resize(static_cast<std::size_t>(rows.height * rows.bytesPerRow));
      return rows;
    }
  };
  segmentation.observation = std::make_shared<Short>(10, 10, labels(10, 10, {{1, 0, 0, 10, 10}}));
  fakes::FakePicture picture(10, 10, "p.png");
  EXPECT_THROW(
      {
        try {
          cutOutObjects(segmentation, pictures, picture, folder.path(), uuids);
        } catch (const VisionHelperError& e) {
          EXPECT_STREQ(e.what(), "A cut-out could not be written.");
          // EXPECT_THROW needs the exception to leave the block, so it is passed on once its
          // message has been checked.
          throw;
        }
      },
      VisionHelperError);
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace quillet
