// MatteChunks: keeps a matte (one 8-bit alpha plane per frame index) on disk as numbered chunk
// files of chunkFrames consecutive frames each. The matte job appends frames in order; a chunk
// file is written once, atomically, when its last frame arrives (or by flush for the final,
// shorter chunk), so a chunk file that exists is complete and a later run resumes at the first
// missing one. Relies on writeAtomically and the compression it is given.
//
// On-disk format (owned here):
// - Files in `directory` named "chunk-%05d.bin" after the chunk index k = 0, 1, 2, ...
//   (chunk-00000.bin, chunk-00042.bin; indexes of 100000 and more print all their digits).
// - For a matte of F frames, chunk k holds frames k*chunkFrames .. min((k+1)*chunkFrames, F)-1;
//   a complete matte has chunks 0 .. ceil(F/chunkFrames)-1.
// - Each file is exactly one stream of the compression (the program's: one raw DEFLATE stream,
//   backends/compression/chunk_codec.h): no magic, version, length, header or checksum.
// - Expanded, it is the m alpha planes of its frames back to back, first frame first, each plane
//   width*height bytes, rows from the top, no padding; m = chunkFrames for every chunk but the
//   last, F - k*chunkFrames for the last.
// - The files record neither width, height, chunkFrames nor F: readers take them from the
//   manifest (or, while a job runs, the layout file).
//
// One store belongs to one job run on one thread; it has no locks. It never flushes on
// destruction: frames after the last written chunk are lost unless the owner calls flush().
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/compression.h"
#include "platform/uuid.h"

namespace quillet {

class MatteChunks {
 public:
  // Creates directory with any missing parents (an existing folder is fine). Fails with a
  // VisionHelperError carrying the operating system's reason when the folder cannot be created.
  // The compression and the UUIDs (for writeAtomically) must outlive the store.
  MatteChunks(std::filesystem::path directory, std::int64_t width, std::int64_t height,
              std::int64_t chunkFrames, const Compression& compression, const UuidSource& uuids);

  // "chunk-%05d.bin" for chunk index.
  static std::string name(std::int64_t index);
  // Removes every chunk file in directory (names "chunk-" + five or more digits + ".bin"); other
  // entries stay. Failures to remove are ignored.
  static void removeAll(const std::filesystem::path& directory);
  // directory / name(index).
  std::filesystem::path url(std::int64_t index) const;

  // The first chunk index in 0..count-1 at whose path nothing exists (a file of any size, even
  // empty, or a folder counts as present; contents are not opened), or count when all exist.
  std::int64_t firstMissing(std::int64_t count) const;

  // Appends frame's plane (width*height bytes) to the chunk being filled. Frames come in
  // increasing order without gaps, each chunk begun at its first frame; a frame of another chunk
  // drops the unwritten planes of the previous one. The frame that completes its chunk writes it
  // (see flush), failing as flush does.
  void add(std::int64_t frame, std::span<const std::uint8_t> alpha);

  // Compresses and writes the planes collected for the current chunk, replacing any file of that
  // name; does nothing when none are pending. On failure (writeAtomically's errors) the pending
  // planes are kept, so a later flush writes the same chunk again.
  void flush();

  // The plane of frame in a matte of frames frames, expanded from its chunk file. Never returns
  // a short or shifted plane; fails with a VisionHelperError when the frame lies outside the
  // matte ("The frame 12 is outside the matte."), the chunk file is missing ("The matte chunk
  // chunk-00002.bin is missing."), cannot be read ("Could not read chunk-00002.bin: REASON."), or
  // does not expand to exactly the chunk's planes ("The matte chunk chunk-00002.bin is
  // damaged.").
  std::vector<std::uint8_t> read(std::int64_t frame, std::int64_t frames) const;

  const std::filesystem::path& directory() const { return directory_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  std::int64_t chunkFrames() const { return chunkFrames_; }

 private:
  std::filesystem::path directory_;
  std::int64_t width_;
  std::int64_t height_;
  std::int64_t chunkFrames_;
  const Compression* compression_;
  const UuidSource* uuids_;
  std::vector<std::uint8_t> pending_;
  std::int64_t pendingChunk_ = -1;
};

}  // namespace quillet
