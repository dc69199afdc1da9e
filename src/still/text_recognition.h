// recognizeText: the lines of text the picture service reads in an upright picture, as the text
// objects of "still.json": {"text", "confidence", "box"}, in the service's order. Blank readings
// are left out; the rest keep their text exactly as read, surrounding white space included.
#pragma once

#include "base/json.h"
#include "platform/pictures.h"

namespace quillet {

// An array of {"text": string, "confidence": four-decimal number, "box": [x, y, width, height]
// normalised with the origin at the upper-left corner}. Failures of the service pass unchanged.
Json recognizeText(PictureService& pictures, const PixelBuffer& picture);

// True when the UTF-8 text holds nothing but white space and line breaks (Unicode's, not only
// ASCII's), or nothing at all.
bool isBlank(const std::string& text);

}  // namespace quillet
