// The person segmenter behind makeSegmentationService, exposed to the back ends' own tests and
// benchmarks so they can set it beside the whole-frame pass alone. Internal to the back ends.
#pragma once

#include <memory>

#include "platform/segmentation.h"

namespace quillet::platform {

// The selfie network over the whole frame; with `distantPeople`, also the people too small for
// it (distant_people.h), as makeSegmentationService's segmenter does.
std::unique_ptr<PersonSegmenter> makePersonSegmenter(bool distantPeople);

// The number of people the segmenter's last frame holds from the distant-people pass (0 for a
// segmenter of the whole-frame pass alone or of another service).
std::size_t distantPeopleFound(const PersonSegmenter& segmenter);

// The distant-people pass's work on the segmenter's last frame: the crops it matted, the regions
// the pose landmark network read, and whether it took the frame for a cut (nothing for a
// segmenter without that pass).
struct DistantPeopleWork {
  std::size_t crops = 0;
  std::size_t readings = 0;
  bool cut = false;
};
DistantPeopleWork distantPeopleWork(const PersonSegmenter& segmenter);

}  // namespace quillet::platform
