// Sources whose result could not be trusted, given to the real quillet-vision: a clip cut short
// behind an intact index, a frame rate no real video has, paths that are not regular files (a
// FIFO would block the single worker for good), and regular files that lead the demuxer to other
// files, there FIFOs. Each job answers with its exact error in time, leaves no result behind, and
// the process exits cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/session.h"

namespace quillet::e2e {
namespace {

// The request of `op` on `source`, and the path its result would take.
struct Job {
  Json request;
  fs::path result;
};

Job jobFor(const std::string& op, const fs::path& source, const fs::path& work) {
  const std::string path = source.string();
  if (op == "matte") {
    return {{{"id", op},
             {"op", op},
             {"kind", "person"},
             {"source", path},
             {"out", (work / "matte").string()}},
            work / "matte" / "manifest.json"};
  }
  if (op == "landmarks") {
    return {{{"id", op},
             {"op", op},
             {"kind", "faces"},
             {"source", path},
             {"sampleFps", 5},
             {"out", (work / "landmarks.json").string()}},
            work / "landmarks.json"};
  }
  return {{{"id", op}, {"op", op}, {"source", path}, {"out", (work / "still").string()}},
          work / "still" / "still.json"};
}

struct Case {
  std::string op;
  // A fixture under video/, or made for the test: "fifo", "folder", or a file that names FIFOs
  // ("playlist", "concat", "pattern").
  std::string source;
  std::string error;
};

// The answer's error is the one expected. A clip whose data stops short fails with FFmpeg's own
// word for it where FFmpeg gives one (its MP4 reader, from 5.1.9 on, reports a partial file as
// invalid data), else with "Decoding failed.".
MATCHER_P(IsError, expected, "is \"" + std::string(expected) + "\"") {
  return arg == expected || (std::string(expected) == "Decoding failed." &&
                             arg == "Invalid data found when processing input.");
}

void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// A regular file that names FIFOs: an HLS playlist whose segment is one, a concat list whose
// clip is one, or an image sequence pattern (a file of that very name) whose pictures are.
fs::path leadingToFifos(const std::string& kind, const fs::path& folder) {
  if (kind == "playlist") {
    makeFifo(folder / "segment.ts");
    writeBytes(folder / "source.m3u8",
               "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\nsegment.ts\n#EXT-X-ENDLIST\n");
    return folder / "source.m3u8";
  }
  if (kind == "concat") {
    makeFifo(folder / "clip.mp4");
    writeBytes(folder / "source.ffconcat", "ffconcat version 1.0\nfile clip.mp4\n");
    return folder / "source.ffconcat";
  }
  for (const char* name : {"frame001.png", "frame002.png"}) makeFifo(folder / name);
  fs::copy_file(FIXTURES / "photos" / "text.png", folder / "frame%03d.png");
  return folder / "frame%03d.png";
}

void answersWithoutResult(const Case& c, std::chrono::seconds limit) {
  SCOPED_TRACE(c.op + " on " + c.source);
  TempFolder work("untrusted");
  fs::path source = FIXTURES / "video" / c.source;
  if (c.source == "fifo") {
    source = work.path() / "source.mp4";
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  } else if (c.source == "folder") {
    source = work.path() / "source.mp4";
    fs::create_directory(source);
  } else if (c.source == "playlist" || c.source == "concat" || c.source == "pattern") {
    source = leadingToFifos(c.source, work.path());
  }
  const Job job = jobFor(c.op, source, work.path());
  Session session;
  const std::optional<Json> answer = session.ask(job.request, limit);
  ASSERT_TRUE(answer) << session.noAnswer();
  EXPECT_THAT(answer->value("error", "(none)"), IsError(c.error)) << answer->dump();
  EXPECT_FALSE(fs::exists(job.result));
  session.finishCleanly();
}

TEST(UntrustedSources, ClipsWhoseFramesCannotBeTrustedGiveNoResult) {
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  for (const Case& c : std::vector<Case>{
           // The index lists 90 frames; the data ends after about 46.
           {"matte", "cutshort.mp4", "Decoding failed."},
           {"landmarks", "cutshort.mp4", "Decoding failed."},
           // 68 frames in 67 ms beside 10 s of sound: about 1018 frames per second.
           {"matte", "fastframes.mp4", "The video's frame rate is out of range."},
           {"landmarks", "fastframes.mp4", "The video's frame rate is out of range."},
       }) {
    answersWithoutResult(c, std::chrono::seconds(120));
  }
}

TEST(UntrustedSources, SourcesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  for (const char* kind : {"fifo", "folder"}) {
    for (const Case& c : std::vector<Case>{
             {"matte", kind, "The file could not be read."},
             {"landmarks", kind, "The file could not be read."},
             {"still", kind, "The picture could not be read."},
         }) {
      // Each in a process of its own: a worker that blocks must not hold up the next case.
      answersWithoutResult(c, std::chrono::seconds(20));
    }
  }
}

TEST(UntrustedSources, FilesThatLeadToOtherFilesAreRefusedWithoutWaiting) {
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  for (const char* kind : {"playlist", "concat", "pattern"}) {
    for (const Case& c : std::vector<Case>{
             {"matte", kind, "The file could not be read."},
             {"landmarks", kind, "The file could not be read."},
         }) {
      answersWithoutResult(c, std::chrono::seconds(20));
    }
  }
}

}  // namespace
}  // namespace quillet::e2e
