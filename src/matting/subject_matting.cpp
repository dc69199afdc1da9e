#include "matting/subject_matting.h"

#include <algorithm>
#include <optional>

#include "base/vision_helper_error.h"
#include "matting/instances.h"

namespace quillet {

namespace {

std::optional<Instances> instancesOf(SegmentationService& service, const Frame& frame) {
  if (!frame) return std::nullopt;
  return foregroundInstances(service, *frame, InstanceDetail::fast);
}

}  // namespace

SubjectMatting::SubjectMatting(SegmentationService& service, const Frame& reference, double x,
                               double y)
    : service_(service) {
  const std::optional<Instances> instances = instancesOf(service_, reference);
  if (!instances) throw VisionHelperError("No subject stands out in that frame.");
  const std::uint8_t subject = label(x, y, *instances);
  if (subject == 0) throw VisionHelperError("No subject at that point.");
  previous_.resize(instances->labels.size());
  std::transform(instances->labels.begin(), instances->labels.end(), previous_.begin(),
                 [subject](std::uint8_t l) { return l == subject ? 255 : 0; });
  width_ = instances->width;
  height_ = instances->height;
}

Mask SubjectMatting::matte(const Frame& frame) {
  std::optional<Instances> instances = instancesOf(service_, frame);
  if (instances && instances->width == width_ && instances->height == height_) {
    Followed followed = follow(previous_, *instances);
    Mask mask{instances->width, instances->height, {}};
    // The returned matte and the followed mask are the same bytes when the subject was found;
    // when it was lost the matte is all zeros and the last found mask stays.
    if (followed.found) previous_ = followed.mask;
    mask.bytes = std::move(followed.mask);
    return mask;
  }
  return Mask{width_, height_, std::vector<std::uint8_t>(previous_.size(), 0)};
}

}  // namespace quillet
