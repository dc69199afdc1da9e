/*
 * Turns an empty frame from the service into an error, so callers can dereference the result.
 */
#include "still/upright_image.h"

#include "base/vision_helper_error.h"

namespace quillet {

Frame uprightImage(PictureService& pictures, const std::string& path) {
  Frame picture = pictures.loadUpright(path);
  if (!picture) throw VisionHelperError("The picture could not be read.");
  return picture;
}

}  // namespace quillet
