// uprightImage: the picture a "still" request names, decoded with its orientation applied, so that
// every later step (text boxes, cut-out boxes, the size in the record) refers to the picture as
// it is meant to be seen. Relies on the picture service for decoding.
#pragma once

#include <string>

#include "platform/pictures.h"

namespace quillet {

// The upright picture. Throws VisionHelperError "The picture could not be read." when the file
// is missing, not a picture or damaged; a picture refused for its size fails with the service's
// own message.
Frame uprightImage(PictureService& pictures, const std::string& path);

}  // namespace quillet
