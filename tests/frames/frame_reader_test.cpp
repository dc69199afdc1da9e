// The frame reader's rules, on a scripted fake media service.
#include "frames/frame_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/vision_helper_error.h"
#include "fakes/fake_media.h"

namespace quillet {
namespace {

using fakes::FakeFrame;
using fakes::FakeMediaService;
using fakes::FakeVideo;

// Stands both for a video that reports no finite duration and for an absurd frame rate.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Besides being a bad input, NaN marks the rows of EffectiveEnd where the constructor must refuse
// the range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives the message of a VisionHelperError, or "(no error)" when f returns, so one comparison
// covers success and failure. An exception of another type is not caught here and fails the test.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const VisionHelperError& e) {
    return e.what();
  }
  return "(no error)";
}

// Drains the reader: next() hands out frames until it returns nullopt, so the reader is exhausted
// afterwards.
std::vector<double> times(FrameReader& reader) {
  std::vector<double> out;
  while (auto frame = reader.next()) out.push_back(frame->time);
  return out;
}

// The components are rounded before they are compared with the three turns, and what matches none
// of them counts as up. For example (0.4999, 0.5, -0.5, -0.4999) becomes (0, 1, -1, 0), a right
// turn, while (0.5, 1, -1, 0) becomes (1, 1, -1, 0), which is no turn.
TEST(Orientation, RoundsEachComponentAndTreatsMirrorsAsUp) {
  struct Case {
    double a, b, c, d;
    Orientation expected;
  };
  for (const Case& c : std::vector<Case>{
           {0, 1, -1, 0, Orientation::right},
           {0, -1, 1, 0, Orientation::left},
           {-1, 0, 0, -1, Orientation::down},
           {1, 0, 0, 1, Orientation::up},
           {0.4999, 0.5, -0.5, -0.4999, Orientation::right},  // halves away from zero
           {0.5, 1, -1, 0, Orientation::up},                  // 0.5 rounds to 1, not 0
           {-0.5, 0.49, -0.49, -1.5, Orientation::up},        // -0.5 to -1, but -1.5 to -2
           {-0.5, 0.49, -0.49, -1.49, Orientation::down},
           {-1, 0, 0, 1, Orientation::up},  // horizontal mirror
           {1, 0, 0, -1, Orientation::up},  // vertical mirror
           {0, 1, 1, 0, Orientation::up},   // transpose (mirror + turn)
           {0, 2, -2, 0, Orientation::up},  // scaled, not a pure turn
           {kNaN, 1, -1, 0, Orientation::up},
       }) {
    EXPECT_EQ(orientation(c.a, c.b, c.c, c.d), c.expected)
        << c.a << " " << c.b << " " << c.c << " " << c.d;
  }
}

TEST(FrameReader, FpsFallsBackTo30AndLeadIsHalfAFrame) {
  struct Case {
    double nominal;
    double fps;
  };
  for (const Case& c : std::vector<Case>{{25, 25}, {29.97, 29.97}, {0, 30}, {-5, 30}, {kNaN, 30}}) {
    FakeMediaService media;
    FakeVideo video = FakeVideo::regular(25, 50);
    video.track.nominalFrameRate = c.nominal;
    media.add("v", video);
    FrameReader reader(media, "v", 1.0, 1.5);
    EXPECT_DOUBLE_EQ(reader.fps(), c.fps);
    // The reading is already there although next() was not called: the constructor opens it.
    ASSERT_EQ(media.readings.size(), 1u);
    EXPECT_DOUBLE_EQ(media.readings[0].from, 1.0 - 0.5 / c.fps);
    EXPECT_DOUBLE_EQ(media.readings[0].to, 1.5);
  }
}

// The limit itself is allowed: 1000.0 passes and 1000.001 fails.
TEST(FrameReader, RatesAbove1000FramesPerSecondAreRefused) {
  for (double nominal : {1000.0, 1000.001, 1018.2, 1e12, kInf}) {
    FakeMediaService media;
    FakeVideo video = FakeVideo::regular(30, 30);
    video.track.nominalFrameRate = nominal;
    media.add("v", video);
    const std::string error = messageOf([&] { FrameReader(media, "v", 0, std::nullopt); });
    EXPECT_EQ(error, nominal > 1000 ? "The video's frame rate is out of range." : "(no error)")
        << nominal;
    // A refused rate must be caught before the reading starts, so no reading is recorded for it.
    EXPECT_EQ(media.readings.size(), nominal > 1000 ? 0u : 1u);
  }
}

// The half-frame lead would push these starts below zero: 0.01 - 1/60 is about -0.0067. The lower
// bound is applied after the lead is taken off, and a negative start ends up at 0 too.
TEST(FrameReader, RangeNeverStartsBeforeZero) {
  for (double start : {0.0, 0.01, -3.0}) {
    FakeMediaService media;
    media.add("v", FakeVideo::regular(30, 30));
    FrameReader reader(media, "v", start, std::nullopt);
    EXPECT_EQ(media.readings.at(0).from, 0.0) << start;
  }
}

// The end in use is the smaller of the requested end and a finite duration. With neither to go by
// it counts as 0, which is why a start of -1 still has a range and a start of 0 has none. The
// start must lie strictly before the end, and a NaN on either side fails that test.
TEST(FrameReader, EffectiveEnd) {
  struct Case {
    double duration;
    std::optional<double> end;
    double start;
    double expected;  // NaN: "The range holds no frames."
  };
  for (const Case& c : std::vector<Case>{
           {3, 2, 0, 2},             // within the duration
           {3, 10, 0, 3},            // past the duration: cut
           {3, std::nullopt, 0, 3},  // absent: the duration
           {kInf, 5, 1, 5},          // no finite duration: taken unchanged
           {kNaN, 5, 1, 5},
           {kInf, 1e9, 0, 1e9},
           {kInf, std::nullopt, 0, kNaN},  // nothing to go by
           {kNaN, std::nullopt, 0, kNaN},
           {kInf, std::nullopt, 2, kNaN},
           {kInf, std::nullopt, -1, 0},   // a negative start still has a range
           {3, 3, 3, kNaN},               // start equal to the end
           {3, std::nullopt, 3.5, kNaN},  // start after the end
           {3, 1, 2, kNaN},
           {3, kNaN, 0, kNaN},  // a NaN end or start never makes a range
           {3, 2, kNaN, kNaN},
       }) {
    FakeMediaService media;
    FakeVideo video = FakeVideo::regular(30, 90);
    video.track.duration = c.duration;
    media.add("v", video);
    // -99 stands for an absent end in the trace.
    SCOPED_TRACE(::testing::Message()
                 << c.duration << " " << (c.end ? *c.end : -99) << " " << c.start);
    // NaN is unequal even to itself, so the marker has to be found with isnan.
    if (std::isnan(c.expected)) {
      EXPECT_EQ(messageOf([&] { FrameReader(media, "v", c.start, c.end); }),
                "The range holds no frames.");
      // An empty range is refused before a reading is opened.
      EXPECT_TRUE(media.readings.empty());
    } else {
      FrameReader reader(media, "v", c.start, c.end);
      EXPECT_DOUBLE_EQ(reader.end(), c.expected);
      EXPECT_DOUBLE_EQ(media.readings.at(0).to, c.expected);
    }
  }
}

// Width and height are rounded to whole pixels and trade places for a quarter turn: 1920.5 by
// 1080.5 becomes 1081 by 1921. A half turn or a mirror keeps them in place.
TEST(FrameReader, UprightSizeSwapsForQuarterTurnsAndRoundsHalvesAway) {
  struct Case {
    double a, b, c, d;
    double w, h;
    std::int64_t width, height;
  };
  for (const Case& c : std::vector<Case>{
           {1, 0, 0, 1, 640.5, 359.4, 641, 359},
           {-1, 0, 0, -1, 640, 360, 640, 360},
           {0, 1, -1, 0, 1920.5, 1080.5, 1081, 1921},
           {0, -1, 1, 0, 1920, 1080, 1080, 1920},
           {-1, 0, 0, 1, 100.49, 50.5, 100, 51},
       }) {
    FakeMediaService media;
    FakeVideo video = FakeVideo::regular(30, 3, c.w, c.h);
    video.track.a = c.a, video.track.b = c.b, video.track.c = c.c, video.track.d = c.d;
    media.add("v", video);
    FrameReader reader(media, "v", 0, std::nullopt);
    EXPECT_EQ(reader.width(), c.width);
    EXPECT_EQ(reader.height(), c.height);
  }
}

// A mirrored video counts as up, so its frames are handed out still mirrored.
TEST(FrameReader, UprightFramesPassThroughUnturned) {
  for (double a : {1.0, -1.0}) {  // plain, and a horizontal mirror
    FakeMediaService media;
    FakeVideo video = FakeVideo::regular(30, 5, 64, 48);
    video.track.a = a;
    media.add("v", video);
    FrameReader reader(media, "v", 0, std::nullopt);
    EXPECT_EQ(reader.orientation(), Orientation::up);
    int count = 0;
    while (auto f = reader.next()) {
      // The cast reaches the fake's own fields, which tell whether a frame came straight from the
      // decoder (no source) or was made from another one.
      auto* frame = dynamic_cast<const FakeFrame*>(f->frame.get());
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->turned, Orientation::up);
      EXPECT_EQ(frame->source, nullptr);
      ++count;
    }
    EXPECT_EQ(count, 5);
    // Upright video must not pay for a turner at all.
    EXPECT_TRUE(media.turners.empty());
  }
}

TEST(FrameReader, TurnedFramesComeFromOneTurnerOfTheUprightSize) {
  FakeMediaService media;
  FakeVideo video = FakeVideo::regular(30, 6, 64, 48);
  video.track.a = 0, video.track.b = 1, video.track.c = -1, video.track.d = 0;
  media.add("v", video);
  FrameReader reader(media, "v", 0.11, std::nullopt);
  EXPECT_EQ(reader.orientation(), Orientation::right);
  EXPECT_TRUE(media.turners.empty());  // made with the first frame, not before
  std::vector<double> seen;
  while (auto f = reader.next()) {
    auto* frame = dynamic_cast<const FakeFrame*>(f->frame.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->turned, Orientation::right);
    EXPECT_EQ(frame->width(), 48);
    EXPECT_EQ(frame->height(), 64);
    ASSERT_NE(frame->source, nullptr);
    EXPECT_EQ(frame->source->width(), 64);
    seen.push_back(f->time);
  }
  // One turner serves the whole reading; a second entry would mean it is made anew for later
  // frames.
  ASSERT_EQ(media.turners.size(), 1u);
  EXPECT_EQ(media.turners[0].orientation, Orientation::right);
  EXPECT_EQ(media.turners[0].width, 48);
  EXPECT_EQ(media.turners[0].height, 64);
  // Equal to the number of frames handed out, so no work went into the three before the range.
  EXPECT_EQ(media.framesTurned, 3);
  // From 0.11 - 1/60: the frame at 0.1 is delivered although it lies before the start.
  EXPECT_EQ(seen, (std::vector<double>{3.0 / 30, 4.0 / 30, 5.0 / 30}));
}

// The gaps between these times are uneven, yet the lead is half of 1/30 s: it follows the nominal
// rate and not the neighbouring frames.
TEST(FrameReader, HandsOutFramesOfTheRangeWithTheirTimes) {
  FakeMediaService media;
  media.add("v", FakeVideo::withTimes({0, 0.04, 0.1, 0.1333, 0.2, 0.25, 0.3}, 30));
  FrameReader reader(media, "v", 0.12, 0.25);
  // The range runs from 0.12 - 1/60 = 0.1033 to 0.25 (end excluded).
  EXPECT_EQ(times(reader), (std::vector<double>{0.1333, 0.2}));
  EXPECT_EQ(reader.next(), std::nullopt);  // stays exhausted
}

// All three failures come from the constructor, so a caller that holds a reader knows the file
// opened and has video.
TEST(FrameReader, Failures) {
  FakeMediaService media;
  FakeVideo audio;
  audio.hasVideo = false;
  media.add("audio", audio);
  FakeVideo broken = FakeVideo::regular(30, 10);
  broken.startError = "Invalid data found when processing input.";
  media.add("broken", broken);
  EXPECT_EQ(messageOf([&] { FrameReader(media, "missing", 0, 1); }), "The file could not be read.");
  EXPECT_EQ(messageOf([&] { FrameReader(media, "audio", 0, 1); }), "The file has no video.");
  EXPECT_EQ(messageOf([&] { FrameReader(media, "broken", 0, 1); }),
            "Invalid data found when processing input.");
  // The broken video fails while it starts; that must not leave a decoder open.
  EXPECT_EQ(media.openDecoders, 0);
}

// The frames before the damage are still delivered, and the fourth call throws. Returning nullopt
// there would make a damaged video look like one that simply ended.
TEST(FrameReader, DecodingFailureAfterSomeFramesFailsNext) {
  FakeMediaService media;
  FakeVideo video = FakeVideo::regular(30, 10);
  video.failAfter = 3;
  media.add("v", video);
  FrameReader reader(media, "v", 0, std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.next().has_value());
  EXPECT_EQ(messageOf([&] { reader.next(); }), "Decoding failed.");
}

TEST(FrameReader, TurningFailureFailsNext) {
  FakeMediaService media;
  FakeVideo video = FakeVideo::regular(30, 10);
  // A half turn, so that a turner is needed; on an upright video the scripted error would not come
  // up.
  video.track.a = -1, video.track.d = -1;
  video.turnError = "Out of memory turning a frame upright.";
  media.add("v", video);
  FrameReader reader(media, "v", 0, std::nullopt);
  // Turning happens inside next(), so the constructor succeeds and the error appears with the
  // first frame.
  EXPECT_EQ(messageOf([&] { reader.next(); }), "Out of memory turning a frame upright.");
}

// The reader goes out of scope with nine of its ten frames unread, as in a job that stops early.
// The count of 1 inside the scope shows that the 0 after it comes from the destructor.
TEST(FrameReader, ReleasingTheReaderStopsTheDecoder) {
  FakeMediaService media;
  media.add("v", FakeVideo::regular(30, 10));
  {
    FrameReader reader(media, "v", 0, std::nullopt);
    reader.next();
    EXPECT_EQ(media.openDecoders, 1);
  }
  EXPECT_EQ(media.openDecoders, 0);
}

}  // namespace
}  // namespace quillet
