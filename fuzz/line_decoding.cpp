// Fuzzes the path every input byte takes before a job sees it: line framing, UTF-8 repair,
// request decoding and reply serialisation. Besides crashes, it traps when a framed line is not
// valid UTF-8, when the streaming reader disagrees with a plain split of the same bytes, or when a
// reply would not be exactly one line of JSON that reads back to the same id.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/request.h"
#include "server/line_reader.h"

namespace {

using quillet::Json;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The framing rules applied to the whole input at once.
std::vector<std::string> plainSplit(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    std::string_view line = bytes.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(quillet::replaceInvalidUtf8(line));
    bytes = feed == std::string_view::npos ? std::string_view() : bytes.substr(feed + 1);
  }
  return lines;
}

// The object the server would write for this line.
Json replyTo(const std::optional<quillet::Request>& request) {
  if (!request) return Json{{"ok", false}, {"error", "Unreadable request."}};
  Json reply{{"id", request->id}, {"ok", false}, {"error", "Unknown op " + request->op + "."}};
  Json fields = Json::object();
  if (request->source) fields["source"] = *request->source;
  if (request->start) fields["start"] = *request->start;
  if (request->point) fields["point"] = *request->point;
  if (request->target) fields["target"] = *request->target;
  reply["result"] = fields;
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the stream is cut into reads, so terminators straddle blocks.
  const std::size_t chunk = size == 0 ? 1 : data[0] % 17 + 1;
  std::size_t offset = 0;
  quillet::LineReader reader(
      [&](char* buffer, std::size_t room) {
        const std::size_t count = std::min({room, chunk, size - offset});
        std::memcpy(buffer, data + offset, count);
        offset += count;
        return count;
      },
      chunk % 5 + 1);

  std::vector<std::string> lines;
  while (auto line = reader.next()) {
    check(line->find('\n') == std::string::npos);
    check(quillet::replaceInvalidUtf8(*line) == *line);
    lines.push_back(*line);
    if (line->empty()) continue;

    const auto request = quillet::decodeRequest(*line);
    const std::string text = quillet::compactJson(replyTo(request));
    check(text.find('\n') == std::string::npos);
    const Json back = Json::parse(text, nullptr, false);
    check(back.is_object());
    if (request) check(back["id"] == request->id);
  }
  check(lines == plainSplit(bytes));
  return 0;
}
