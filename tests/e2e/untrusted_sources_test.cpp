// Sources whose result could not be trusted, given to the real quillet-vision: a clip cut short
// behind an intact index, a frame rate no real video has, and paths that are not regular files (a
// FIFO would block the single worker for good). Each job answers with its exact error in time,
// leaves no result behind, and the process exits cleanly.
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
  std::string source;  // a fixture under video/, or "fifo" or "folder" made for the test
  std::string error;
};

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
  }
  const Job job = jobFor(c.op, source, work.path());
  Session session;
  const std::optional<Json> answer = session.ask(job.request, limit);
  ASSERT_TRUE(answer) << session.noAnswer();
  EXPECT_EQ(answer->value("error", "(none)"), c.error) << answer->dump();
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

}  // namespace
}  // namespace quillet::e2e
