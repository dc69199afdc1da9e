// Reading the pixels of every kind of frame: pictures held as cv::Mat in each channel order,
// decoded YUV frames and turned BGRA frames, at their own size or resized in the same pass.
#include "backends/pixels/frame_pixels.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "backends/pixels/av_frame_buffer.h"
#include "base/vision_helper_error.h"
#include "frames/frame_reader.h"

namespace quillet {
namespace {

TEST(FramePixels, MatBuffersOfEveryLayoutGiveBgrAndRgb) {
  // One pixel of blue 10, green 20, red 30 (alpha 40) in each layout.
  struct Case {
    MatLayout layout;
    cv::Mat pixel;
    cv::Vec3b bgr;
  };
  for (const Case& c : std::vector<Case>{
           {MatLayout::bgr, cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 20, 30)), {10, 20, 30}},
           {MatLayout::rgb, cv::Mat(1, 1, CV_8UC3, cv::Scalar(30, 20, 10)), {10, 20, 30}},
           {MatLayout::bgra, cv::Mat(1, 1, CV_8UC4, cv::Scalar(10, 20, 30, 40)), {10, 20, 30}},
           {MatLayout::rgba, cv::Mat(1, 1, CV_8UC4, cv::Scalar(30, 20, 10, 40)), {10, 20, 30}},
           {MatLayout::gray, cv::Mat(1, 1, CV_8UC1, cv::Scalar(77)), {77, 77, 77}},
       }) {
    cv::Mat image;
    cv::repeat(c.pixel, 6, 8, image);
    MatBuffer buffer(image, c.layout);
    for (cv::Size size : {cv::Size(), cv::Size(8, 6), cv::Size(3, 2), cv::Size(17, 11)}) {
      cv::Mat bgr = toBgr(buffer, size);
      cv::Mat rgb = toRgb(buffer, size);
      cv::Size expected = size.empty() ? cv::Size(8, 6) : size;
      ASSERT_EQ(bgr.size(), expected);
      ASSERT_EQ(bgr.type(), CV_8UC3);
      ASSERT_EQ(rgb.type(), CV_8UC3);
      EXPECT_EQ(bgr.at<cv::Vec3b>(bgr.rows - 1, bgr.cols - 1), c.bgr);
      cv::Vec3b swapped{c.bgr[2], c.bgr[1], c.bgr[0]};
      EXPECT_EQ(rgb.at<cv::Vec3b>(0, 0), swapped);
    }
    // The result is a copy: writing to it leaves the buffer alone.
    toBgr(buffer).setTo(cv::Scalar(0, 0, 0));
    EXPECT_EQ(cv::countNonZero(buffer.mat().reshape(1)),
              static_cast<int>(image.total() * image.channels()));
  }
}

TEST(FramePixels, OtherBuffersAreRefused) {
  struct Unknown : PixelBuffer {
    std::int64_t width() const override { return 4; }
    std::int64_t height() const override { return 4; }
  };
  try {
    toBgr(Unknown{});
    FAIL();
  } catch (const VisionHelperError& e) {
    EXPECT_STREQ(e.what(), "Unsupported pixel buffer.");
  }
  EXPECT_THROW(toBgr(MatBuffer(cv::Mat(4, 4, CV_32FC3), MatLayout::bgr)), VisionHelperError);
}

TEST(FramePixels, DecodedAndTurnedFramesResizeInOnePass) {
  const std::string video = std::string(QUILLET_FIXTURES) + "/video/";
  if (!std::filesystem::exists(video + "rotate270.mp4")) GTEST_SKIP() << "no fixtures";
  auto media = makeMediaService();
  for (const char* name : {"marked30.mp4", "rotate270.mp4"}) {
    SCOPED_TRACE(name);
    FrameReader reader(*media, video + name, 1.0, 1.1);
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    cv::Mat full = toBgr(*frame->frame);
    ASSERT_EQ(full.cols, reader.width());
    ASSERT_EQ(full.rows, reader.height());
    for (cv::Size size : {cv::Size(161, 97), cv::Size(64, 64), cv::Size(500, 301)}) {
      cv::Mat direct = toBgr(*frame->frame, size);
      ASSERT_EQ(direct.size(), size);
      cv::Mat reference;
      cv::resize(full, reference, size, 0, 0, cv::INTER_AREA);
      cv::Mat diff;
      cv::absdiff(direct, reference, diff);
      EXPECT_LT(cv::mean(diff)[0], 6.0) << size;
      cv::Mat rgb = toRgb(*frame->frame, size), swapped;
      cv::cvtColor(rgb, swapped, cv::COLOR_RGB2BGR);
      cv::absdiff(direct, swapped, diff);
      EXPECT_LT(cv::mean(diff)[0], 2.0);  // the two sws paths round differently
    }
  }
}

// The decoding thread converts each frame ahead at the size its user keeps asking for: the
// picture handed out must be the one the user's own conversion gives, to the byte, at the size
// asked even when that changes while frames converted at the old size wait in the queue, and
// each call must give a picture of its own (the user may draw on it).
TEST(FramePixels, FramesConvertedAheadAreTheUsersOwnConversion) {
  const std::string video = std::string(QUILLET_FIXTURES) + "/video/marked30.mp4";
  if (!std::filesystem::exists(video)) GTEST_SKIP() << "no fixtures";
  auto media = makeMediaService();
  FrameReader reader(*media, video, 0, 2.0);
  const cv::Size first(320, 180), second(161, 97);
  int frames = 0;
  while (auto frame = reader.next()) {
    SCOPED_TRACE(frames);
    // Frames 0 to 9 at one size, then the other: the frames decoded ahead of the change were
    // converted at the first.
    const cv::Size size = frames < 10 ? first : second;
    cv::Mat given = toBgr(*frame->frame, size);
    ASSERT_EQ(given.size(), size);
    const cv::Mat kept = given.clone();
    given.setTo(cv::Scalar::all(0));
    const cv::Mat again = toBgr(*frame->frame, size);
    ASSERT_EQ(again.size(), size);
    EXPECT_EQ(cv::norm(kept, again, cv::NORM_INF), 0);
    ++frames;
  }
  EXPECT_GE(frames, 40);
}

// Conversion ahead pays only for a user that converts every frame at one size: one that samples
// a few frames of those decoded (a landmarks pass) or changes sizes gets none after a few frames,
// and one that converts them all keeps it for good.
TEST(FramePixels, FramesAreConvertedAheadOnlyForAUserWhoTakesThem) {
  struct Case {
    const char* name;
    int every;        // the user converts one frame in this many
    bool otherSizes;  // at two sizes in turn
    bool kept;        // still converted ahead at the end
  };
  const Case cases[] = {
      {"every frame", 1, false, true},
      {"every sixth frame", 6, false, false},
      {"every frame at two sizes", 1, true, false},
  };
  const cv::Size size(320, 180), other(160, 90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionAhead ahead;
    // Frames decoded up to 3 ahead of the one the user holds, each with the size it was
    // converted at ahead (empty: none).
    std::deque<cv::Size> inFlight;
    int converted = 0;
    for (int frame = 0; frame < 600; ++frame) {
      const cv::Size wanted = ahead.wanted();
      if (!wanted.empty()) {
        ahead.converted();
        ++converted;
      }
      inFlight.push_back(wanted);
      if (inFlight.size() <= 3) continue;
      const cv::Size held = inFlight.front();
      inFlight.pop_front();
      const int handed = frame - 3;
      if (handed % c.every != 0) continue;
      const cv::Size asked = c.otherSizes && handed % 2 ? other : size;
      ahead.asked(asked, held == asked);
    }
    EXPECT_EQ(!ahead.wanted().empty(), c.kept);
    if (!c.kept) {
      EXPECT_LE(converted, ConversionAhead::MOST_UNTAKEN + 4);
    }
  }
}

}  // namespace
}  // namespace quillet
