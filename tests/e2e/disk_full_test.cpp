// Jobs whose output lies on a full or a read-only file system: each must fail with an error
// sentence and leave no partly written result file under its result name; once there is room
// again, the same request succeeds. The file systems are small tmpfs mounts made by the test
// (it must run as root; without permission to mount it skips).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/session.h"

namespace quillet::e2e {
namespace {

// A tmpfs of a few MB mounted on a fresh folder, unmounted and removed when dropped.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& name) : folder_(name) {
    root_ = folder_.path() / "mnt";
    fs::create_directories(root_);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, OPTIONS) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(root_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const fs::path& root() const { return root_; }

  // Takes all space but `spare` bytes with one file outside any job's output.
  void fill(std::size_t spare) {
    std::ofstream filler(root_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    std::size_t written = 0;
    while (filler.write(block.data(), block.size())) {
      filler.flush();
      if (!filler) break;
      written += block.size();
    }
    filler.close();
    fs::resize_file(root_ / "filler", written > spare ? written - spare : 0);
  }
  void empty() { fs::remove(root_ / "filler"); }

  bool readOnly(bool on) {
    const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
    return ::mount("tmpfs", root_.c_str(), "tmpfs", flags, OPTIONS) == 0;
  }

 private:
  static constexpr const char* OPTIONS = "size=8m,mode=0755";
  TempFolder folder_;
  fs::path root_;
  std::string error_;
};

struct Job {
  const char* name;
  // The request with its output under root.
  Json (*request)(const fs::path& root);
  // The result files a successful run leaves (relative to root); none may exist half written.
  std::vector<std::string> results;
};

const fs::path CLIP = FIXTURES / "video" / "marked30.mp4";
const fs::path PHOTO = FIXTURES / "photos" / "person.jpg";

const Job JOBS[] = {
    {"matte",
     [](const fs::path& root) -> Json {
       return {{"id", "m"},
               {"op", "matte"},
               {"kind", "person"},
               {"source", CLIP.string()},
               {"start", 0},
               {"end", 1.0},
               {"out", (root / "matte").string()}};
     },
     {"matte/manifest.json", "matte/layout.json", "matte/chunk-00000.bin"}},
    {"landmarks",
     [](const fs::path& root) -> Json {
       return {{"id", "l"},
               {"op", "landmarks"},
               {"kind", "faces"},
               {"source", CLIP.string()},
               {"end", 1.0},
               {"sampleFps", 5},
               {"out", (root / "faces" / "landmarks.json").string()}};
     },
     {"faces/landmarks.json"}},
    {"still",
     [](const fs::path& root) -> Json {
       return {{"id", "s"},
               {"op", "still"},
               {"source", PHOTO.string()},
               {"out", (root / "still").string()}};
     },
     {"still/still.json", "still/cutout-0.png"}},
};

enum class Trouble { FULL, ALMOST_FULL, READ_ONLY };

struct Case {
  const char* name;
  Trouble trouble;
};

// Every job on a full and on a read-only disk; the matte, whose small layout file comes before
// its chunks, also with one page free.
std::vector<std::tuple<Job, Case>> cases() {
  std::vector<std::tuple<Job, Case>> all;
  for (const Job& job : JOBS) {
    all.emplace_back(job, Case{"Full", Trouble::FULL});
    all.emplace_back(job, Case{"ReadOnly", Trouble::READ_ONLY});
  }
  all.emplace_back(JOBS[0], Case{"OnePageFree", Trouble::ALMOST_FULL});
  return all;
}

void PrintTo(const std::tuple<Job, Case>& param, std::ostream* out) {
  *out << std::get<0>(param).name << " on a disk: " << std::get<1>(param).name;
}

class DiskTrouble : public ::testing::TestWithParam<std::tuple<Job, Case>> {};

TEST_P(DiskTrouble, FailsWithAMessageLeavesNoPartialResultAndSucceedsWithRoom) {
  const auto& [job, troubleCase] = GetParam();
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  SmallDisk disk(std::string("disk-") + job.name + "-" + troubleCase.name);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

  switch (troubleCase.trouble) {
    case Trouble::FULL:
      disk.fill(0);
      break;
    case Trouble::ALMOST_FULL:
      disk.fill(4096);
      break;
    case Trouble::READ_ONLY:
      ASSERT_TRUE(disk.readOnly(true));
      break;
  }
  const Json request = job.request(disk.root());
  Session session;
  const std::optional<Json> failed = session.ask(request);
  ASSERT_TRUE(failed) << session.noAnswer();
  EXPECT_EQ(failed->value("ok", true), false) << failed->dump();
  EXPECT_TRUE(isFinalAnswer(*failed, job.name));
  for (const std::string& result : job.results) {
    const fs::path path = disk.root() / result;
    if (!fs::exists(path)) continue;
    // Only a file written whole before the disk ran out may be there.
    EXPECT_TRUE(troubleCase.trouble == Trouble::ALMOST_FULL && result.ends_with("layout.json"))
        << result << " left by a failed run";
    EXPECT_TRUE(Json::parse(readBytes(path), nullptr, false).is_object()) << result;
  }

  if (troubleCase.trouble == Trouble::READ_ONLY) {
    ASSERT_TRUE(disk.readOnly(false));
  } else {
    disk.empty();
  }
  const std::optional<Json> done = session.ask(request);
  ASSERT_TRUE(done) << session.noAnswer();
  EXPECT_EQ(done->value("ok", false), true) << done->dump();
  EXPECT_TRUE(fs::exists(disk.root() / job.results.front()));
  session.finishCleanly();
}

INSTANTIATE_TEST_SUITE_P(Jobs, DiskTrouble, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
});

}  // namespace
}  // namespace quillet::e2e
