#include "storage/folder_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/vision_helper_error.h"
#include "storage_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

using FolderLockTest = testing::ScratchFolder;

std::string failure(const fs::path& folder) {
  try {
    FolderLock lock(folder);
  } catch (const VisionHelperError& e) {
    return e.what();
  }
  return "";
}

// flock locks belong to an open file, so a second lock in this process stands for another
// process exactly.
TEST_F(FolderLockTest, OneHolderAtATimeAndNoFileLeftBehind) {
  std::optional<FolderLock> held(std::in_place, dir);
  EXPECT_EQ(failure(dir), "The output folder is in use by another job.");
  EXPECT_EQ(entries(), std::set<std::string>{".lock"});
  held.reset();
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(failure(dir), "");
}

// A lock file left by a killed run is taken over; a folder named like it cannot be locked.
TEST_F(FolderLockTest, TakesOverALeftLockFileAndReportsWhatCannotBeOne) {
  testing::putFile(dir / ".lock", {});
  EXPECT_EQ(failure(dir), "");
  EXPECT_TRUE(entries().empty());

  fs::create_directory(dir / ".lock");
  EXPECT_EQ(failure(dir).rfind("Could not lock the output folder: ", 0), 0u);
  EXPECT_EQ(failure(dir / "missing").rfind("Could not lock the output folder: ", 0), 0u);
}

}  // namespace
}  // namespace quillet
