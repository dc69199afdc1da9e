#include "storage/result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "base/vision_helper_error.h"

namespace quillet {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<Json> readJsonObject(const std::filesystem::path& path, JsonDepth depth) {
  // Non-blocking, so a named pipe opens at once; the check below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return std::nullopt;
  }
  try {
    // Anything below the top-level members is dropped as it is parsed (a member that is an
    // object or array stays, empty), so memory does not grow with the file.
    const Json::parser_callback_t keepMembers = [](int level, Json::parse_event_t, Json&) {
      return level < 2;
    };
    Json value = Json::parse(file.get(), depth == JsonDepth::members ? keepMembers : nullptr,
                             /*allow_exceptions=*/false);
    if (!value.is_object() || std::ferror(file.get())) return std::nullopt;
    return value;
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the file
  } catch (const std::exception&) {
    return std::nullopt;  // an earlier output that cannot be read never fails a job
  }
}

void createFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw VisionHelperError("Could not create the folder " + folder.string() + ": " +
                            error.message() + ".");
  }
}

}  // namespace quillet
