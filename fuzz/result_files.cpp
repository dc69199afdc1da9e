// Fuzzes how the jobs read an earlier run's result files: "manifest.json" and "layout.json" of a
// matte folder and "still.json" of a still folder, each with arbitrary content, through the jobs'
// own readers. The first input byte picks the file (and, for the layout, whether the run would be
// the one the file records, so that its size is looked at); the rest is the file's content.
// Besides crashes, it traps when a reader fails instead of ignoring the file, when a cached
// answer is not an object or cannot be sent as one line of JSON, or when a layout taken over has
// a size no matte can have.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "matte/matte_folder.h"
#include "matte/matte_job.h"
#include "still/still_job.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// One folder per fuzzing process, in memory when /dev/shm is there.
const fs::path& folder() {
  static const fs::path path = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("quillet-fuzz-results-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return path;
}

void sendable(const quillet::Json& answer) {
  check(answer.is_object());
  const std::string line = quillet::compactJson(answer);
  check(line.find('\n') == std::string::npos);
  check(quillet::Json::parse(line, nullptr, false).is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const char* names[] = {"manifest.json", "layout.json", "still.json"};
  const fs::path file = folder() / names[pick % 3];
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }

  try {
    switch (pick % 3) {
      case 0:
        if (auto manifest = quillet::readMatteManifest(folder())) {
          (*manifest)["cached"] = true;
          sendable(*manifest);
        }
        break;
      case 1: {
        // A run that records what the file records (when it is an object), or another run.
        quillet::Json planes =
            quillet::Json::parse(std::string(data + 1, data + size), nullptr, false);
        if (!planes.is_object() || pick / 3 % 2 == 1) planes = {{"chunkFrames", 30}};
        planes.erase("width");
        planes.erase("height");
        if (auto layout = quillet::readMatteLayout(folder(), planes)) {
          check(layout->width > 0 && layout->height > 0);
          check(layout->width <= (std::int64_t{1} << 30) / layout->height);
        }
        break;
      }
      default:
        if (auto record = quillet::readStillRecord(file)) {
          (*record)["cached"] = true;
          sendable(*record);
        }
        break;
    }
  } catch (...) {
    check(false);  // reading an earlier output never fails a job
  }
  fs::remove(file);
  return 0;
}
