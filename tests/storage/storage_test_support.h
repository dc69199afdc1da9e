// A scratch folder per test, the fakes storage is given, and small file helpers for the storage
// tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_storage.h"

namespace quillet::testing {

// Base fixture for the storage tests. The folder and the fakes belong to one test, so neither
// files nor UUID counts carry over to the next.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that go on side by side apart. A folder left under the same
    // name by an earlier run is removed before use.
    dir = std::filesystem::temp_directory_path() /
          ("quillet-storage-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // With an error code remove_all reports failure instead of throwing, so a failed clean-up does
    // not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Lists the top level only; the set makes comparisons independent of directory order.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::filesystem::path dir;
  const fakes::RunLengthCompression compression;
  const fakes::CountingUuids uuids;
};

// A file that cannot be opened gives an empty vector, just like an empty file.
inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void putFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quillet::testing
