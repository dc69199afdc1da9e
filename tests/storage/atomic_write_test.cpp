#include "storage/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/vision_helper_error.h"
#include "storage_test_support.h"

namespace quillet {
namespace {

using testing::fileBytes;
using testing::putFile;

class WriteAtomically : public testing::ScratchFolder {};

TEST_F(WriteAtomically, ReplacesTargetAndLeavesOnlyTheTarget) {
  const auto target = dir / "manifest.json";
  putFile(target, {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'});
  writeAtomically(std::vector<std::uint8_t>{1, 2, 3}, target, uuids);
  EXPECT_EQ(fileBytes(target), (std::vector<std::uint8_t>{1, 2, 3}));

  writeAtomically(std::string_view("{}"), target, uuids);
  EXPECT_EQ(fileBytes(target), (std::vector<std::uint8_t>{'{', '}'}));

  writeAtomically(std::vector<std::uint8_t>{}, target, uuids);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);

  EXPECT_EQ(entries(), std::set<std::string>{"manifest.json"});
}

// A reader that opens the target while it is being replaced sees the whole old or the whole new
// content, never a mixture or a short file.
TEST_F(WriteAtomically, ConcurrentReaderSeesWholeOldOrWholeNewContent) {
  const auto target = dir / "chunk-00000.bin";
  const std::vector<std::uint8_t> large(256 * 1024, 'a');
  const std::vector<std::uint8_t> small(40 * 1024, 'b');
  writeAtomically(large, target, uuids);

  std::atomic<bool> done{false};
  int torn = 0;
  int reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const auto seen = fileBytes(target);
      ++reads;
      if (seen != large && seen != small) ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) writeAtomically(i % 2 ? large : small, target, uuids);
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(entries(), std::set<std::string>{"chunk-00000.bin"});
}

TEST_F(WriteAtomically, DirectoryAsTargetFailsAndLeavesNoTemporaryFile) {
  std::filesystem::create_directory(dir / "layout.json");
  try {
    writeAtomically(std::string_view("{}"), dir / "layout.json", uuids);
    FAIL() << "no error";
  } catch (const VisionHelperError& error) {
    EXPECT_STREQ(error.what(), "Could not write layout.json.");
  }
  EXPECT_EQ(entries(), std::set<std::string>{"layout.json"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "layout.json"));
}

TEST_F(WriteAtomically, MissingFolderFailsWithTheSystemReasonAndCreatesNothing) {
  try {
    writeAtomically(std::string_view("{}"), dir / "absent" / "still.json", uuids);
    FAIL() << "no error";
  } catch (const VisionHelperError& error) {
    EXPECT_STREQ(error.what(), "Could not write still.json: No such file or directory.");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  EXPECT_TRUE(entries().empty());
}

// The temporary file is "." + the target's name + "." + a fresh UUID + ".tmp", beside the target:
// a folder in the way of the first name fails that write, and the next write takes a new name.
TEST_F(WriteAtomically, TemporaryFileIsNamedAfterTheTargetAndAFreshUuid) {
  const fakes::CountingUuids numbered;  // ...-000000000001 first, then ...-000000000002
  const std::string blocked = ".still.json.00000000-0000-4000-8000-000000000001.tmp";
  std::filesystem::create_directory(dir / blocked);
  try {
    writeAtomically(std::string_view("{}"), dir / "still.json", numbered);
    FAIL() << "no error";
  } catch (const VisionHelperError& error) {
    EXPECT_STREQ(error.what(), "Could not write still.json: Is a directory.");
  }
  writeAtomically(std::string_view("{}"), dir / "still.json", numbered);
  EXPECT_EQ(fileBytes(dir / "still.json"), (std::vector<std::uint8_t>{'{', '}'}));
  EXPECT_EQ(entries(), (std::set<std::string>{blocked, "still.json"}));
}

// A write that fails part way (here: the file size limit) removes its partly written temporary
// file and leaves the old target as it was.
TEST_F(WriteAtomically, WriteFailingPartWayRemovesTheTemporaryFile) {
  const auto target = dir / "chunk-00003.bin";
  putFile(target, {9, 9, 9});

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string message;
  try {
    writeAtomically(std::vector<std::uint8_t>(1024 * 1024, 7), target, uuids);
  } catch (const VisionHelperError& error) {
    message = error.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedSignal);

  EXPECT_EQ(message, "Could not write chunk-00003.bin: File too large.");
  EXPECT_EQ(fileBytes(target), (std::vector<std::uint8_t>{9, 9, 9}));
  EXPECT_EQ(entries(), std::set<std::string>{"chunk-00003.bin"});
}

}  // namespace
}  // namespace quillet
