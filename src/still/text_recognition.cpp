/*
 * Turns the service's observations into JSON records, dropping those with no reading or only white
 * space. Blankness is decided by decoding the UTF-8 one code point at a time up to the first that
 * is not a space. Malformed bytes count as visible, so a damaged reading is kept.
 */
#include "still/text_recognition.h"

#include <cstdint>

#include "base/box.h"

namespace quillet {
namespace {

bool isSpaceOrLineBreak(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at text[i], advancing i; a malformed sequence counts as one non-space byte.
std::uint32_t nextCodePoint(const std::string& text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  int extra = lead < 0x80           ? 0
              : (lead >> 5) == 0x6  ? 1
              : (lead >> 4) == 0xE  ? 2
              : (lead >> 3) == 0x1E ? 3
                                    : -1;
  // The last continuation byte must lie inside the text: a three-byte lead at index 4 of 6 bytes
  // gives 4 + 2 >= 6 and counts as malformed.
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead's payload bits: for E3 80 80 it is 0x3F >> 2 = 0x0F, and the result is
  // 0x3000.
  std::uint32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    std::uint8_t next = byte(i + static_cast<std::size_t>(k));
    if ((next & 0xC0) != 0x80) {
      // Only the lead is skipped, so the byte that broke the sequence is decoded afresh.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (next & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return c;
}

}  // namespace

bool isBlank(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!isSpaceOrLineBreak(nextCodePoint(text, i))) return false;
  }
  return true;
}

Json recognizeText(PictureService& pictures, const PixelBuffer& picture) {
  Json texts = Json::array();
  for (const TextObservation& observation : pictures.recognizeText(picture)) {
    if (!observation.best || isBlank(observation.best->string)) continue;
    auto [x, y, width, height] = box(observation.boundingBox);
    texts.push_back({{"text", observation.best->string},
                     {"confidence", round4(static_cast<double>(observation.best->confidence))},
                     {"box", {x, y, width, height}}});
  }
  return texts;
}

}  // namespace quillet
