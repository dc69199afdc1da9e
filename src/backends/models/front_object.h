// The object in front among touching salient objects of a still. Internal to the back ends.
//
// ISNet marks every salient thing of a picture in one map, so an object that touches or overlaps
// another salient one (a fruit on an orange, a doll on playing cards, a grinder bin on a cup)
// comes out of the whole picture as one region with it, whose colours need not part them. Looked
// at in a crop of its own, the object in front is the salient one and comes out whole, while what
// it lies on is cut by the crop's edge: with a crop of the true object's box and a tenth of it
// around, the network's mask of the cluttered composites' objects had an IoU of 0.98 to 0.995
// with their exact alpha, against 0.32 to 0.65 for the whole picture's region.
//
// Where to crop comes from the region's colours: its pixels are split in two by k-means over
// their Lab colours, and the largest patch of each colour, with a margin, is a crop for the 384
// network (0.1 s). A piece of its foreground that no inner edge of the crop cuts, a proper part
// of the region (kLeastPart to kMostPart of it), is looked at again in a crop of its own box
// through the 1024 network, and must be whole there too; that mask is the object's.
//
// The network alone cannot tell an object on another from two parts of one object that differ
// (a cep's cap and stem, a mixer's drum on its frame: each part comes out whole in its own crop).
// The COCO detector tells them apart: on the whole picture it finds a known object in the region
// (at kKnown, its usual least score) that is gone from the part seen alone (under kGone, the rest
// of the crop grey): the orange under a fruit 0.84 -> 0.01, the motorbike behind a teddy bear
// 0.91 -> 0.01. A region without a known object is never split, and on a picture where the
// detector finds none there (most single objects) nothing but the detector runs (30 to 45 ms
// with the rest of the search, on two threads). The detector read on a crop of the region's box
// instead found a doughnut in the cep (0.65), and with the rest of that crop grey a kite in the
// mixer (0.55).
#pragma once

#include <opencv2/core.hpp>

namespace quillet::platform {

// `labels` (8-bit, 0 background, instances 1 to `count` numbered by area, largest first) of
// `picture` (8-bit BGR at full size; the labels at a smaller map size of the same aspect),
// relabelled when the largest instance holds an object in front: that object becomes an instance
// of its own and the rest of the instance's pixels new instances (each connected piece of at
// least a thousandth of the map), all numbered by area again, and `count` is their number.
// Returns whether it found one; the labels and the count are left as they are when not. Throws
// VisionHelperError when a network is missing or fails.
bool splitFrontObject(const cv::Mat& picture, cv::Mat& labels, int& count);

}  // namespace quillet::platform
