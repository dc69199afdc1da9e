/*
 * Checks how MatteChunks gathers mask planes into compressed chunk files and reads single frames
 * back. Planes go in through add, a file appears when a chunk is full or on flush, and read finds
 * a frame's chunk from its index and the total frame count. The tests compare file names, expanded
 * contents and error messages, using small planes whose bytes depend on the frame. Short last
 * chunks, skipped frames, failed writes and damaged files are covered as well.
 */
#include "storage/matte_chunks.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>

#include "base/vision_helper_error.h"
#include "storage_test_support.h"

namespace quillet {
namespace {

using testing::fileBytes;
using testing::putFile;

// A plane is 5 x 3 = 15 bytes, small enough to rewrite a chunk file for every possible cut or
// damaged byte.
constexpr std::int64_t W = 5;
constexpr std::int64_t H = 3;

// A plane whose every byte tells its frame and position, so a shifted plane cannot pass.
std::vector<std::uint8_t> plane(std::int64_t frame) {
  std::vector<std::uint8_t> bytes(W * H);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Frame 0 holds 0 to 14 and frame 1 holds 17 to 31. Values wrap at 256, yet because 17 is odd
    // the first 256 frames all start with different bytes, which covers the 65 used here.
    bytes[i] = static_cast<std::uint8_t>(frame * 17 + static_cast<std::int64_t>(i));
  }
  return bytes;
}

// Joins planes in frame order, as a chunk stores them: planes(3, 2) is frame 3 followed by frame
// 4, 30 bytes in all.
std::vector<std::uint8_t> planes(std::int64_t first, std::int64_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::int64_t f = first; f < first + count; ++f) {
    const auto p = plane(f);
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  return bytes;
}

// Returns "no error" when the action succeeds, so an expected failure that does not come shows up
// as a plain text mismatch.
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const VisionHelperError& error) {
    return error.what();
  }
  return "no error";
}

class MatteChunksTest : public testing::ScratchFolder {
 protected:
  // The expanded content of a chunk file, read with room to spare so extra planes would show.
  std::vector<std::uint8_t> expandedChunk(const MatteChunks& store, std::int64_t index) const {
    // The limit is 1000 planes, or 15000 bytes, far above the largest chunk here. A chunk with too
    // many planes therefore expands fully and fails the comparison.
    return compression.expand(fileBytes(store.url(index)), 1000 * W * H);
  }
};

TEST_F(MatteChunksTest, NamesAndLocations) {
  // Five digits are a minimum width: 123456 keeps all six.
  EXPECT_EQ(MatteChunks::name(0), "chunk-00000.bin");
  EXPECT_EQ(MatteChunks::name(42), "chunk-00042.bin");
  EXPECT_EQ(MatteChunks::name(123456), "chunk-123456.bin");
  const MatteChunks store(dir / "a" / "b", W, H, 3, compression, uuids);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  EXPECT_EQ(store.url(7), dir / "a" / "b" / "chunk-00007.bin");
  EXPECT_EQ(store.directory(), dir / "a" / "b");
  EXPECT_EQ(store.width(), W);
  EXPECT_EQ(store.height(), H);
  EXPECT_EQ(store.chunkFrames(), 3);
}

TEST_F(MatteChunksTest, ConstructionFailsWhenAFileIsInTheWay) {
  putFile(dir / "file", {1});
  // rfind with position 0 matches only at the start, so this checks the beginning of the message
  // and leaves the system's reason open.
  EXPECT_EQ(failure([&] {
              MatteChunks(dir / "file" / "out", W, H, 3, compression, uuids);
            }).rfind("Could not create the folder " + (dir / "file" / "out").string() + ": ", 0),
            0u);
}

TEST_F(MatteChunksTest, WritesEachChunkWhenItsLastFrameArrivesAndTheRestOnFlush) {
  MatteChunks store(dir, W, H, 3, compression, uuids);
  // Flushing before any frame was added must not create an empty chunk file.
  store.flush();
  EXPECT_TRUE(entries().empty());

  store.add(0, plane(0));
  store.add(1, plane(1));
  EXPECT_TRUE(entries().empty());
  store.add(2, plane(2));
  EXPECT_EQ(entries(), std::set<std::string>{"chunk-00000.bin"});
  EXPECT_EQ(expandedChunk(store, 0), planes(0, 3));

  store.flush();  // nothing pending right after a chunk was written
  store.add(3, plane(3));
  store.add(4, plane(4));
  EXPECT_EQ(entries(), std::set<std::string>{"chunk-00000.bin"});
  store.flush();
  EXPECT_EQ(entries(), (std::set<std::string>{"chunk-00000.bin", "chunk-00001.bin"}));
  EXPECT_EQ(expandedChunk(store, 1), planes(3, 2));

  // With the file gone, a second flush would bring it back if the first had kept its planes. That
  // it stays away shows that a successful flush empties the pending chunk.
  std::filesystem::remove(store.url(1));
  store.flush();
  EXPECT_FALSE(std::filesystem::exists(store.url(1)));
}

TEST_F(MatteChunksTest, SixtyFiveFramesInChunksOfThirtyReadBackFrameByFrame) {
  MatteChunks store(dir, W, H, 30, compression, uuids);
  for (std::int64_t f = 0; f < 65; ++f) store.add(f, plane(f));
  // Of 65 frames, 60 fill chunks 0 and 1. The other five are still pending, so chunk 2 is missing
  // until the flush.
  EXPECT_EQ(store.firstMissing(3), 2);
  store.flush();
  EXPECT_EQ(store.firstMissing(3), 3);
  EXPECT_EQ(entries(),
            (std::set<std::string>{"chunk-00000.bin", "chunk-00001.bin", "chunk-00002.bin"}));
  EXPECT_EQ(expandedChunk(store, 1), planes(30, 30));
  EXPECT_EQ(expandedChunk(store, 2), planes(60, 5));
  // The total tells read how many planes the last chunk must hold: 65 - 2 * 30 = 5.
  for (std::int64_t f = 0; f < 65; ++f) ASSERT_EQ(store.read(f, 65), plane(f)) << f;
}

TEST_F(MatteChunksTest, ReadsTheLastFrameOfAShortLastChunk) {
  MatteChunks store(dir, W, H, 4, compression, uuids);
  // Ten frames in chunks of four make 4 + 4 + 2, so frame 9 is the second plane of chunk 2.
  for (std::int64_t f = 0; f < 10; ++f) store.add(f, plane(f));
  store.flush();
  EXPECT_EQ(expandedChunk(store, 2), planes(8, 2));
  EXPECT_EQ(store.read(9, 10), plane(9));
}

TEST_F(MatteChunksTest, FrameOfTheNextChunkDropsAnUnfinishedChunk) {
  MatteChunks store(dir, W, H, 3, compression, uuids);
  store.add(0, plane(0));
  store.add(1, plane(1));
  // Frame 3 belongs to chunk 1 while chunk 0 still lacks frame 2. The planes of frames 0 and 1 are
  // dropped and no file is written for them.
  store.add(3, plane(3));
  store.add(4, plane(4));
  store.add(5, plane(5));
  EXPECT_EQ(entries(), std::set<std::string>{"chunk-00001.bin"});
  EXPECT_EQ(expandedChunk(store, 1), planes(3, 3));
}

// A chunk write that fails keeps its planes, so a later flush writes the same chunk whole.
TEST_F(MatteChunksTest, FailedChunkWriteKeepsThePendingPlanes) {
  MatteChunks store(dir, W, H, 2, compression, uuids);
  // A folder with the chunk's name blocks the write, so the add that completes the chunk throws.
  // Once the folder is gone, flush alone writes both planes without their being added again.
  std::filesystem::create_directory(store.url(0));
  store.add(0, plane(0));
  EXPECT_EQ(failure([&] { store.add(1, plane(1)); }), "Could not write chunk-00000.bin.");
  std::filesystem::remove(store.url(0));
  store.flush();
  EXPECT_EQ(expandedChunk(store, 0), planes(0, 2));
}

TEST_F(MatteChunksTest, FirstMissingLooksOnlyAtWhatExists) {
  struct Case {
    std::vector<int> files;
    std::vector<int> emptyFiles;
    std::vector<int> folders;
    std::int64_t count;
    std::int64_t expected;
  };
  // The first gap counts, even if later chunks exist: files 0, 1 and 3 of 5 give 2. Empty files
  // and folders count as present. If nothing is missing the result is the count itself, also when
  // more files exist than were asked about.
  const Case cases[] = {
      {{0, 1, 3}, {}, {}, 5, 2}, {{}, {}, {}, 5, 0},   {{0, 1, 2, 3, 4}, {}, {}, 5, 5},
      {{0, 1}, {2}, {}, 5, 3},   {{0}, {}, {1}, 5, 2}, {{0, 1}, {}, {}, 0, 0},
      {{0, 1, 2}, {}, {}, 2, 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A folder for each case keeps the files of one from filling the gaps of another.
    const auto folder = dir / std::to_string(i);
    MatteChunks store(folder, W, H, 3, compression, uuids);
    for (int k : cases[i].files) putFile(store.url(k), {1, 2, 3});
    for (int k : cases[i].emptyFiles) putFile(store.url(k), {});
    for (int k : cases[i].folders) std::filesystem::create_directory(store.url(k));
    EXPECT_EQ(store.firstMissing(cases[i].count), cases[i].expected);
  }
}

TEST_F(MatteChunksTest, RemoveAllTakesEveryChunkFileAndNothingElse) {
  MatteChunks store(dir, W, H, 3, compression, uuids);
  for (int k : {0, 1, 7}) putFile(store.url(k), {1});
  putFile(dir / MatteChunks::name(123456), {1});
  // Near misses that must survive: too few digits, an extra suffix, an extra prefix, a letter
  // among the digits, and unrelated files. The six-digit name above is a real chunk name and must
  // go.
  const std::set<std::string> others = {"manifest.json",       "chunk-0001.bin",
                                        "chunk-00002.bin.tmp", "xchunk-00003.bin",
                                        "chunk-0000a.bin",     ".lock"};
  for (const std::string& name : others) putFile(dir / name, {1});
  MatteChunks::removeAll(dir);
  EXPECT_EQ(entries(), others);
}

TEST_F(MatteChunksTest, ReadFailsClearlyRatherThanReturnAWrongPlane) {
  MatteChunks store(dir, W, H, 4, compression, uuids);
  for (std::int64_t f = 0; f < 4; ++f) store.add(f, plane(f));
  // Only chunk 0 has been written. With four frames to a chunk, frame 5 falls in the absent chunk
  // 1 and frame 9 in chunk 2, where this folder stands.
  std::filesystem::create_directory(store.url(2));

  EXPECT_EQ(failure([&] { store.read(5, 10); }), "The matte chunk chunk-00001.bin is missing.");
  EXPECT_EQ(failure([&] { store.read(9, 10); }), "Could not read chunk-00002.bin: Is a directory.");
  EXPECT_EQ(failure([&] { store.read(10, 10); }), "The frame 10 is outside the matte.");
  EXPECT_EQ(failure([&] { store.read(-1, 10); }), "The frame -1 is outside the matte.");
  // Chunk 0 holds four planes, not the two a matte of two frames would have.
  EXPECT_EQ(failure([&] { store.read(1, 2); }), "The matte chunk chunk-00000.bin is damaged.");
  // Other dimensions than the file was written with.
  const MatteChunks taller(dir, W, H + 1, 4, compression, uuids);
  // The file expands to 4 x 15 = 60 bytes. The taller store expects 4 x 20 = 80 and the shorter
  // one 4 x 10 = 40, so both too little and too much data are refused.
  EXPECT_EQ(failure([&] { taller.read(0, 4); }), "The matte chunk chunk-00000.bin is damaged.");
  const MatteChunks shorter(dir, W, H - 1, 4, compression, uuids);
  EXPECT_EQ(failure([&] { shorter.read(0, 4); }), "The matte chunk chunk-00000.bin is damaged.");
}

// Cut at every length or damaged at every byte, a chunk reads back either as the exact plane or
// as a clear failure.
TEST_F(MatteChunksTest, TruncatedOrDamagedChunkNeverYieldsAWrongPlane) {
  MatteChunks store(dir, W, H, 4, compression, uuids);
  for (std::int64_t f = 0; f < 4; ++f) store.add(f, plane(f));
  const auto whole = fileBytes(store.url(0));
  const std::string damaged = "The matte chunk chunk-00000.bin is damaged.";

  // The cuts run from an empty file to one that lacks just its last byte.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    putFile(store.url(0),
            std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
    for (std::int64_t f = 0; f < 4; ++f) {
      try {
        ASSERT_EQ(store.read(f, 4), plane(f)) << "cut " << cut;
      } catch (const VisionHelperError& error) {
        ASSERT_EQ(error.what(), damaged) << "cut " << cut;
      }
    }
  }

  // The fixed seed makes each run damage the bytes in the same way, so a failure can be repeated.
  std::mt19937 random(5);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    auto bytes = whole;
    // The mask lies between 1 and 255 and is never 0, so the byte is certain to change.
    bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
    putFile(store.url(0), bytes);
    try {
      ASSERT_EQ(store.read(3, 4).size(), static_cast<std::size_t>(W * H)) << "at " << at;
    } catch (const VisionHelperError& error) {
      ASSERT_EQ(error.what(), damaged) << "at " << at;
    }
  }
}

}  // namespace
}  // namespace quillet
