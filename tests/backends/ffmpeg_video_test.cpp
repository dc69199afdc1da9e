// The frame reader on the real FFmpeg media service, over clips made by scripts/fixtures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "backends/pixels/av_frame_buffer.h"
#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"
#include "frames/frame_reader.h"

namespace quillet {
namespace {

const std::string kVideo = std::string(QUILLET_FIXTURES) + "/video/";

// A pass ends as expected. A clip whose data stops short fails with FFmpeg's own word for it where
// FFmpeg gives one (its MP4 reader, from 5.1.9 on, reports a partial file as invalid data), else
// with "Decoding failed.".
MATCHER_P(EndsAs, expected, "ends with \"" + std::string(expected) + "\"") {
  return arg == expected || (std::string(expected) == "Decoding failed." &&
                             arg == "Invalid data found when processing input.");
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kVideo + "marked30.mp4")) {
      GTEST_SKIP() << "no fixtures; run scripts/fixtures";
    }
  }
  std::unique_ptr<MediaService> media = makeMediaService();
};

struct Pass {
  std::vector<double> times;
  std::vector<Frame> frames;
  std::string error;  // empty when the pass ended normally
};

Pass readAll(MediaService& media, const std::string& file, double start,
             std::optional<double> end = std::nullopt, bool keepFrames = false) {
  Pass pass;
  FrameReader reader(media, kVideo + file, start, end);
  try {
    while (auto frame = reader.next()) {
      pass.times.push_back(frame->time);
      if (keepFrames) pass.frames.push_back(frame->frame);
    }
  } catch (const VisionHelperError& e) {
    pass.error = e.what();
  }
  return pass;
}

std::string openError(MediaService& media, const std::string& path) {
  try {
    FrameReader reader(media, path, 0, std::nullopt);
  } catch (const VisionHelperError& e) {
    return e.what();
  }
  return "(opened)";
}

bool increasing(const std::vector<double>& times) {
  return std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) == times.end();
}

// Mean absolute difference of two BGR images of one size, per channel value.
double difference(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.size() != b.size()) return 255;
  cv::Scalar mean = cv::mean(cv::abs(a - b) + cv::abs(b - a));
  return (mean[0] + mean[1] + mean[2]) / 3;
}

TEST_F(MediaTest, WholeClipsGiveEveryFrameAtItsTime) {
  struct Case {
    std::string file;
    double fps;
    std::int64_t width, height;
    std::size_t count;
    double duration;
  };
  for (const Case& c : std::vector<Case>{
           {"marked30.mp4", 30, 320, 240, 90, 3.0},
           {"coffee2997.mp4", 30000.0 / 1001, 320, 240, 60, 2.002},
           {"dropped.mp4", 29, 320, 240, 87, 3.0},
           {"jitter.mp4", 675000.0 / 22559, 320, 240, 89,
            3.004},  // the first frame is cut by an edit list
           {"editlist.mp4", 30, 160, 120, 75, 2.5},
           {"vtest.avi", 10, 768, 576, 795, 79.5},
           {"g1.avi", 25, 400, 300, 16, 0.64},
           {"balle-jbart.mp4", 25, 720, 576, 255, 10.222},
       }) {
    SCOPED_TRACE(c.file);
    FrameReader reader(*media, kVideo + c.file, 0, std::nullopt);
    if (c.fps > 0) {
      EXPECT_NEAR(reader.fps(), c.fps, 1e-3);
    }
    if (c.width > 0) {
      EXPECT_EQ(reader.width(), c.width);
      EXPECT_EQ(reader.height(), c.height);
    }
    if (c.duration > 0) {
      EXPECT_NEAR(reader.end(), c.duration, 1e-3);
    }
    Pass pass = readAll(*media, c.file, 0);
    EXPECT_EQ(pass.error, "");
    if (c.count > 0) {
      EXPECT_EQ(pass.times.size(), c.count);
    }
    EXPECT_GE(pass.times.size(), 10u);
    ASSERT_FALSE(pass.times.empty());
    EXPECT_NEAR(pass.times.front(), 0, 1e-9);  // the container's start is 0
    EXPECT_TRUE(increasing(pass.times));
    EXPECT_LT(pass.times.back(), reader.end());
  }
}

TEST_F(MediaTest, FrameTimesFollowTheFile) {
  Pass regular = readAll(*media, "coffee2997.mp4", 0);
  ASSERT_EQ(regular.times.size(), 60u);
  for (std::size_t i = 0; i < 60; ++i) EXPECT_NEAR(regular.times[i], i * 1001 / 30000.0, 1e-6);

  Pass dropped = readAll(*media, "dropped.mp4", 0);
  std::vector<double> expected;
  for (int i = 0; i < 90; ++i) {
    if (i != 10 && i != 11 && i != 40) expected.push_back(i / 30.0);
  }
  ASSERT_EQ(dropped.times.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(dropped.times[i], expected[i], 1e-6);

  // Off the 30 fps grid by a few milliseconds, as FFmpeg's own probe reads them.
  std::ifstream file(kVideo + "jitter.times");
  std::vector<double> probed{std::istream_iterator<double>(file), {}};
  ASSERT_EQ(probed.size(), 89u);
  Pass jitter = readAll(*media, "jitter.mp4", 0);
  ASSERT_EQ(jitter.times.size(), probed.size());
  for (std::size_t i = 0; i < probed.size(); ++i)
    EXPECT_NEAR(jitter.times[i], probed[i], 1e-6) << i;
}

TEST_F(MediaTest, RangesStartHalfAFrameEarlyAndEndBeforeTheirEnd) {
  struct Case {
    double start;
    std::optional<double> end;
    int first, last;  // frame numbers of marked30.mp4 (key frames at 0, 30, 60)
    double effectiveEnd;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0.5, 0, 14, 0.5},              // start 0
           {1.5, 2.0, 45, 59, 2.0},           // mid-GOP
           {0.51, 1.0, 15, 29, 1.0},          // half a frame early: 0.5 comes too
           {0.52, 1.01, 16, 30, 1.01},        // but not a frame more
           {1.0, std::nullopt, 30, 89, 3.0},  // from a key frame, no end
           {2.9, 10.0, 87, 89, 3.0},          // end past the duration
           {-1, 0.1, 0, 2, 0.1},              // before the start of the file
       }) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << (c.end ? *c.end : -1));
    FrameReader reader(*media, kVideo + "marked30.mp4", c.start, c.end);
    EXPECT_DOUBLE_EQ(reader.end(), c.effectiveEnd);
    Pass pass = readAll(*media, "marked30.mp4", c.start, c.end);
    ASSERT_EQ(pass.error, "");
    ASSERT_EQ(pass.times.size(), static_cast<std::size_t>(c.last - c.first + 1));
    for (int i = c.first; i <= c.last; ++i) EXPECT_NEAR(pass.times[i - c.first], i / 30.0, 1e-9);
  }
  EXPECT_THROW(FrameReader(*media, kVideo + "marked30.mp4", 3.0, std::nullopt), VisionHelperError);
}

TEST_F(MediaTest, EditListTimelineMatchesTheUncutClip) {
  // editlist.mp4 is longgop.mp4 from 2.5 s on, cut by a copy inside one group of pictures.
  Pass cut = readAll(*media, "editlist.mp4", 1.0, 1.2, true);
  Pass whole = readAll(*media, "longgop.mp4", 3.5, 3.7, true);
  ASSERT_EQ(cut.times.size(), 6u);
  ASSERT_EQ(whole.times.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(cut.times[i] + 2.5, whole.times[i], 1e-6);
    EXPECT_LT(difference(toBgr(*cut.frames[i]), toBgr(*whole.frames[i])), 0.5) << i;
  }
}

TEST_F(MediaTest, RotatedClipsComeOutUprightInPooledBgraBuffers) {
  struct Case {
    std::string name;
    Orientation orientation;
    std::int64_t width, height;
  };
  for (const Case& c : std::vector<Case>{
           {"marked30", Orientation::up, 320, 240},
           {"rotate90", Orientation::left, 240, 320},
           {"rotate180", Orientation::down, 320, 240},
           {"rotate270", Orientation::right, 240, 320},  // the usual portrait phone clip
       }) {
    SCOPED_TRACE(c.name);
    FrameReader reader(*media, kVideo + c.name + ".mp4", 0, 0.2);
    EXPECT_EQ(reader.orientation(), c.orientation);
    EXPECT_EQ(reader.width(), c.width);
    EXPECT_EQ(reader.height(), c.height);
    std::vector<Frame> frames;
    while (auto f = reader.next()) frames.push_back(f->frame);
    ASSERT_EQ(frames.size(), 6u);
    for (const Frame& frame : frames) {
      EXPECT_EQ(frame->width(), c.width);
      EXPECT_EQ(frame->height(), c.height);
      if (c.orientation == Orientation::up) {
        EXPECT_NE(dynamic_cast<const AvFrameBuffer*>(frame.get()), nullptr);
      } else {
        auto* bgra = dynamic_cast<const MatBuffer*>(frame.get());
        ASSERT_NE(bgra, nullptr);
        EXPECT_EQ(bgra->layout(), MatLayout::bgra);
        EXPECT_EQ(bgra->mat().type(), CV_8UC4);
      }
    }
    // Held frames are distinct buffers; released ones are reused.
    if (c.orientation != Orientation::up) {
      EXPECT_NE(frames[0].get(), frames[1].get());
    }

    // The first frame as a player shows it.
    std::ifstream file(kVideo + c.name + "-first.bgr", std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(c.width * c.height * 3));
    cv::Mat reference(static_cast<int>(c.height), static_cast<int>(c.width), CV_8UC3, bytes.data());
    cv::Mat ours = toBgr(*frames[0]);
    EXPECT_LT(difference(ours, reference), 3.0);
    // The marks: red at the top-left of the stored picture, green at its top-right.
    auto colourAt = [&](double fx, double fy) {
      return ours.at<cv::Vec3b>(static_cast<int>(fy * (ours.rows - 1)),
                                static_cast<int>(fx * (ours.cols - 1)));
    };
    cv::Vec3b red = c.orientation == Orientation::up      ? colourAt(0.02, 0.02)
                    : c.orientation == Orientation::right ? colourAt(0.98, 0.02)
                    : c.orientation == Orientation::down  ? colourAt(0.98, 0.98)
                                                          : colourAt(0.02, 0.98);
    EXPECT_GT(red[2], 200);
    EXPECT_LT(red[1], 60);
  }
}

TEST_F(MediaTest, ReleasedTurnedBuffersAreReused) {
  FrameReader reader(*media, kVideo + "rotate270.mp4", 0, 0.5);
  const uchar* data = dynamic_cast<const MatBuffer&>(*reader.next()->frame).mat().data;
  auto held = reader.next();  // the first was released, so its buffer comes back
  EXPECT_EQ(dynamic_cast<const MatBuffer&>(*held->frame).mat().data, data);
  auto next = reader.next();  // while one is held, another is used
  EXPECT_NE(dynamic_cast<const MatBuffer&>(*next->frame).mat().data, data);
}

TEST_F(MediaTest, FilesWithoutRateOrDuration) {
  // No frame rate stated: 30 is assumed.
  FrameReader one(*media, kVideo + "oneframe.nut", 0, 1.0);
  EXPECT_DOUBLE_EQ(one.fps(), 30);
  Pass pass = readAll(*media, "oneframe.nut", 0, 1.0);
  EXPECT_EQ(pass.times, std::vector<double>{0});

  // No duration: a range needs a requested end.
  EXPECT_EQ(openError(*media, kVideo + "unbounded.h264"), "The range holds no frames.");
  FrameReader bounded(*media, kVideo + "unbounded.h264", 0, 1.0);
  EXPECT_DOUBLE_EQ(bounded.end(), 1.0);
  EXPECT_EQ(readAll(*media, "unbounded.h264", 0, 1.0).times.size(), 30u);
}

TEST_F(MediaTest, FilesThatAreNotVideos) {
  for (const char* audio : {"audio.m4a", "audio.mp3", "audio.wav"}) {
    EXPECT_EQ(openError(*media, kVideo + audio), "The file has no video.") << audio;
  }
  EXPECT_EQ(openError(*media, kVideo + "notvideo.txt"), "The file could not be read.");
  EXPECT_EQ(openError(*media, kVideo + "missing.mp4"), "The file could not be read.");
  EXPECT_EQ(openError(*media, kVideo), "The file could not be read.");  // a folder
  EXPECT_EQ(openError(*media, kVideo + "cutindex.mp4"), "The file could not be read.");
  // A still picture is no footage.
  EXPECT_EQ(openError(*media, std::string(QUILLET_FIXTURES) + "/photos/text.png"),
            "The file could not be read.");
}

// Files that make a demuxer open other files: a playlist, a concat list and an image sequence
// pattern (a file of that very name exists, so the path is a regular file). What they name is
// never checked to be a regular file, so each is refused before it is read, even when all it
// names are real clips and pictures.
TEST_F(MediaTest, FilesThatOpenOtherFilesAreRefused) {
  const std::string segment = kVideo + "reorder/h264-keymid.ts";
  if (!std::filesystem::exists(segment)) GTEST_SKIP() << "no reordered clips; run scripts/fixtures";
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("quillet-other-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name) << text;
  };
  std::filesystem::copy_file(segment, folder / "segment.ts");
  write("playlist.m3u8",
        "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\nsegment.ts\n#EXT-X-ENDLIST\n");
  std::filesystem::copy_file(kVideo + "marked30.mp4", folder / "clip.mp4");
  write("list.ffconcat", "ffconcat version 1.0\nfile clip.mp4\nfile clip.mp4\n");
  const std::string photo = std::string(QUILLET_FIXTURES) + "/photos/text.png";
  for (const char* name : {"frame%03d.png", "frame001.png", "frame002.png", "frame003.png"}) {
    std::filesystem::copy_file(photo, folder / name);
  }
  for (const char* name : {"playlist.m3u8", "list.ffconcat", "frame%03d.png"}) {
    EXPECT_EQ(openError(*media, (folder / name).string()), "The file could not be read.") << name;
  }
  std::filesystem::remove_all(folder);
}

// Only demuxers that read one file are taken: every format that footage comes in still is.
// (MP4, MOV, Matroska, AVI, NUT, transport streams, FLV and bare H.264 have their tests above.)
TEST_F(MediaTest, FootageInEveryFormatIsRead) {
  struct Case {
    std::string file;
    std::size_t frames;
  };
  for (const Case& c : std::vector<Case>{
           {"clip.webm", 10},
           {"clip.3gp", 10},
           {"clip.mxf", 10},
           {"clip.ogv", 10},
           {"clip.mpg", 10},
           {"clip.m2v", 10},
           {"clip.m4v", 10},
           {"clip.hevc", 10},
           {"clip.y4m", 10},
           {"clip.ivf", 10},
           {"clip.wmv", 10},
           {"clip.rm", 10},
           {"clip.dv", 3},
           {"clip.gif", 10},
           {"clip.apng", 10},
       }) {
    SCOPED_TRACE(c.file);
    if (!std::filesystem::exists(kVideo + "formats/" + c.file)) {
      GTEST_SKIP() << "no clips in further formats; run scripts/fixtures";
    }
    // Bare streams state no duration: the range needs an end.
    Pass pass = readAll(*media, "formats/" + c.file, 0, 10.0);
    EXPECT_EQ(pass.error, "");
    EXPECT_EQ(pass.times.size(), c.frames);
  }
}

TEST_F(MediaTest, StreamsClaimingHugeFramesAreRefusedBeforeDecoding) {
  // 15360 x 15360 is within what FFmpeg itself decodes; each frame would take 350 MB.
  const std::string huge = std::string(QUILLET_FIXTURES) + "/corrupt/huge-15k.h264";
  if (!std::filesystem::exists(huge)) GTEST_SKIP() << "no corrupt media; run scripts/fixtures";
  EXPECT_EQ(openError(*media, huge), "The video is too large.");
}

TEST_F(MediaTest, DamagedClipsGiveTheFramesBeforeTheDamageSilently) {
  // Nothing may reach standard error, whatever FFmpeg thinks of the file.
  std::fflush(stderr);
  int saved = dup(2);
  std::FILE* capture = std::tmpfile();
  dup2(fileno(capture), 2);
  Pass whole = readAll(*media, "faststart.mp4", 0, std::nullopt, true);
  Pass cut = readAll(*media, "cutshort.mp4", 0, std::nullopt, true);
  Pass overwritten = readAll(*media, "overwritten.mp4", 0, std::nullopt, true);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  long written = std::ftell(capture) ? std::ftell(capture)
                                     : (std::fseek(capture, 0, SEEK_END), std::ftell(capture));
  std::fclose(capture);
  EXPECT_EQ(written, 0);

  ASSERT_EQ(whole.times.size(), 90u);
  for (const Pass* damaged : {&cut, &overwritten}) {
    EXPECT_GT(damaged->times.size(), 20u);
    EXPECT_TRUE(increasing(damaged->times));
    // Every frame handed out is a frame of the clip at its time, up to where the damage starts.
    std::size_t good = 0;
    while (good < damaged->times.size() &&
           difference(toBgr(*damaged->frames[good]), toBgr(*whole.frames[good])) < 0.5) {
      EXPECT_DOUBLE_EQ(damaged->times[good], whole.times[good]);
      ++good;
    }
    EXPECT_GT(good, 20u);
    std::printf("damaged: %zu frames, %zu intact, error \"%s\"\n", damaged->times.size(), good,
                damaged->error.c_str());
  }
  EXPECT_LT(cut.times.size(), 90u);
}

TEST_F(MediaTest, AClipCutShortFailsWhereItsIndexOutlastsItsData) {
  // cutshort.mp4 is faststart.mp4 cut at 60 %: its sample table still lists all 90 frames, its
  // data ends after about 1.5 s. Only a range that reaches the cut fails, after its frames.
  struct Case {
    std::string file;
    double start;
    std::optional<double> end;
    std::size_t frames;  // at least this many come out before the end or the failure
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"faststart.mp4", 0, std::nullopt, 90, ""},
           {"faststart.mp4", 2.0, 3.0, 30, ""},
           {"cutshort.mp4", 0, 1.0, 30, ""},  // ends before the cut
           {"cutshort.mp4", 0, std::nullopt, 40, "Decoding failed."},
           {"cutshort.mp4", 1.0, 2.0, 10, "Decoding failed."},
           {"cutshort.mp4", 2.0, 3.0, 0, "Decoding failed."},  // starts after the cut
       }) {
    SCOPED_TRACE(::testing::Message() << c.file << " " << c.start);
    Pass pass = readAll(*media, c.file, c.start, c.end);
    EXPECT_THAT(pass.error, EndsAs(c.error));
    EXPECT_GE(pass.times.size(), c.frames);
    if (c.error.empty()) {
      EXPECT_EQ(pass.times.size(), c.frames);
    }
  }
}

// Streams with B-frames, made by scripts/fixtures: their decoding times trail their presentation
// times, and a Matroska or NUT index lists key frames by presentation time. Every whole copy is
// read to its end without failing, from the start and from 1 s (a seek: there Matroska reads
// its cues); every copy cut short before its last key frame, its index in front, fails after
// its frames.
TEST_F(MediaTest, ReorderedStreamsAreReadWholeInEveryContainerAndFailWhenCut) {
  struct Case {
    std::string file;
    std::size_t frames;
    // Every frame comes out, at the time its whole pass gave it. Not so where FFmpeg guesses the
    // times: AVI stores none (the guess trails by the reordering delay, so the last frames fall
    // past the stated duration), and NUT with MPEG-4 Part 2 states no start. A transport stream
    // has no index: its seek may land after the key frame that 1 s needs, and must go back.
    bool counted = true, countedFrom1s = true;
  };
  std::vector<Case> whole, cut;
  for (const std::string codec : {"h264", "hevc", "mpeg4"}) {
    for (const std::string key : {"keylast", "keymid"}) {
      const std::string name = "reorder/" + codec + "-" + key;
      const std::size_t frames = key == "keylast" ? 51 : 45;
      std::vector<std::string> containers{"mp4", "mov",       "mkv",       "nut",
                                          "ts",  "front.mp4", "front.mov", "front.mkv"};
      if (codec != "hevc") containers.push_back("avi");
      if (codec == "h264") containers.push_back("flv");
      for (const std::string& container : containers) {
        const bool front = container.starts_with("front.");
        const bool guessed = container == "avi" || (container == "nut" && codec == "mpeg4");
        whole.push_back({name + (front ? "-" : ".") + container, frames, !guessed, !guessed});
        if (front) cut.push_back({name + "-cut." + container.substr(6), frames});
      }
    }
  }
  // The clip ending on a key frame beside 12 s of sound: the range runs to the sound's end.
  whole.push_back({"reorder/h264-keylast-sound.mkv", 51});
  if (!std::filesystem::exists(kVideo + whole.back().file)) {
    GTEST_SKIP() << "no reordered clips; run scripts/fixtures";
  }

  for (const Case& c : whole) {
    SCOPED_TRACE(c.file);
    Pass pass = readAll(*media, c.file, 0);
    EXPECT_EQ(pass.error, "");
    EXPECT_TRUE(increasing(pass.times));
    if (c.counted) {
      EXPECT_EQ(pass.times.size(), c.frames);
    }
    Pass from1s = readAll(*media, c.file, 1.0);
    EXPECT_EQ(from1s.error, "");
    if (c.countedFrom1s) {
      // The frames from half a frame before 1 s.
      const auto later = std::count_if(pass.times.begin(), pass.times.end(),
                                       [](double time) { return time >= 1.0 - 0.02; });
      EXPECT_EQ(from1s.times.size(), static_cast<std::size_t>(later));
    }
  }
  for (const Case& c : cut) {
    SCOPED_TRACE(c.file);
    Pass pass = readAll(*media, c.file, 0);
    EXPECT_THAT(pass.error, EndsAs("Decoding failed."));
    EXPECT_GT(pass.times.size(), 5u);
    EXPECT_LT(pass.times.size(), c.frames);
    EXPECT_THAT(readAll(*media, c.file, 1.0).error, EndsAs("Decoding failed."));
  }
}

TEST_F(MediaTest, OnlyFramesHandedOutCanFailAPass) {
  // damagedframe.mp4 is marked30.mp4 with the frame at 1/6 s damaged (one that no other frame
  // refers to); the key frames are at 0, 1 and 2 s. A range from 0.2 s decodes the damaged frame
  // to reach its start from the key frame at 0; one from 1 s starts at the next key frame.
  struct Case {
    double start, end;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {0.2, 0.6, ""},
           {1.0, 2.0, ""},
           {0, 0.5, "Decoding failed."},
           {0.15, 0.2, "Decoding failed."},
       }) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << c.end);
    Pass damaged = readAll(*media, "damagedframe.mp4", c.start, c.end, true);
    EXPECT_EQ(damaged.error, c.error);
    if (!c.error.empty()) continue;
    // The frames of the intact clip.
    Pass intact = readAll(*media, "marked30.mp4", c.start, c.end, true);
    ASSERT_EQ(damaged.times, intact.times);
    for (std::size_t i = 0; i < intact.frames.size(); ++i) {
      EXPECT_LT(difference(toBgr(*damaged.frames[i]), toBgr(*intact.frames[i])), 0.5) << i;
    }
  }
}

// The end of a pass, or its failure, stays: every later call gives it again, message and all.
TEST_F(MediaTest, AFinishedDecoderKeepsGivingItsEnd) {
  struct Case {
    std::string file;
    std::string error;  // empty for a normal end
  };
  for (const Case& c :
       std::vector<Case>{{"faststart.mp4", ""}, {"cutshort.mp4", "Decoding failed."}}) {
    SCOPED_TRACE(c.file);
    const std::unique_ptr<VideoAsset> asset = media->openVideo(kVideo + c.file);
    const std::unique_ptr<VideoDecoder> decoder =
        asset->startReading(0, std::numeric_limits<double>::infinity());
    const auto ending = [&]() -> std::string {
      try {
        while (decoder->next()) {
        }
        return "";
      } catch (const VisionHelperError& e) {
        return e.what();
      }
    };
    const std::string first = ending();
    EXPECT_THAT(first, EndsAs(c.error));
    for (int again = 0; again < 2; ++again) EXPECT_EQ(ending(), first) << again;
  }
}

TEST_F(MediaTest, UntaggedColoursDoNotDependOnTheRotation) {
  // 960 x 720 without colour tags, as stored and as a portrait phone clip: the turned frame is
  // the upright one turned, colour for colour.
  FrameReader upright(*media, kVideo + "hd960.mp4", 0, std::nullopt);
  FrameReader turned(*media, kVideo + "hd960-rotate270.mp4", 0, std::nullopt);
  ASSERT_EQ(turned.orientation(), Orientation::right);
  cv::Mat expected;
  cv::rotate(toBgr(*upright.next()->frame), expected, cv::ROTATE_90_CLOCKWISE);
  cv::Mat ours = toBgr(*turned.next()->frame);
  EXPECT_LT(difference(ours, expected), 0.5);
  cv::Mat gap;
  cv::absdiff(ours, expected, gap);
  double worst = 0;
  cv::minMaxLoc(gap.reshape(1), nullptr, &worst);
  EXPECT_LE(worst, 3);
}

TEST_F(MediaTest, FrameRatesAbove1000AreRefused) {
  // 68 frames half a millisecond apart beside 10 s of sound: about 1018 frames per second.
  EXPECT_EQ(openError(*media, kVideo + "fastframes.mp4"),
            "The video's frame rate is out of range.");
}

}  // namespace
}  // namespace quillet
