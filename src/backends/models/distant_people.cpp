#include "backends/models/distant_people.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>

#include "backends/models/inference.h"
#include "backends/models/people_check.h"
#include "backends/models/people_finder.h"
#include "backends/models/people_following.h"
#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

constexpr const char* SEGMENTER_MODEL = "selfie_segmentation.onnx";
constexpr int NET_SIZE = 256;

// Each person is matted from a square crop centred on them, CROP_SCALE times as high as their
// box, through the general (square) selfie network. Measured on the marked people of vtest.avi
// and the street clip, with each box moved by up to 0.15 of its height and scaled by up to 15%
// as following a person does: the mean matte over each torso was at least 0.6 for every person
// (0.94 on average); the landscape network on a crop 1.2 times the person's height lost people
// near the frame's edges (down to 0.03), and four people side by side in one landscape input
// (one pass for four) lost people whose crop was off centre (down to 0.3).
constexpr float CROP_SCALE = 1.5f;

// People taller than this part of the frame are the whole-frame pass's.
constexpr float NEAR_PERSON = 0.5f;
// Near people without a blob of the whole-frame map that a sweep reads, at most, and the least
// height of a person read there that is followed as one (the joints of a near woman cut by the
// frame's bottom edge reached 0.42 to 0.49 of its height).
constexpr std::size_t MOST_UNBLOBBED = 2;
constexpr float LEAST_UNBLOBBED = 0.25f;
// Blobs within this part of the map's long side of one another are one group, read as one.
constexpr double GROUP_REACH = 0.05;
// A group is read as a person at least this part of the frame's height.
constexpr float SMALLEST_PERSON = 0.1f;
// A group read before with people in it is read again when less than this part of it lies on
// them (widened as a crop's matte is pasted around a person): the person moved on.
constexpr double MOVED_OFF = 0.8;

constexpr long SWEEP_INTERVAL = 15;
// The pose detector over tiles costs about 6 ms a tile, 28 tiles on a 16:9 frame: after the first
// sweep of a shot, a sweep runs it on this many tiles, the next sweep on the next ones.
constexpr std::size_t TILES_PER_SWEEP = 4;
constexpr long VERDICT_MEMORY = SWEEP_INTERVAL;
constexpr long LOST_SWEEP_GAP = 5;
// A place that changed since the last sweep and is as large as a person (SMALLEST_MOVED of the
// frame's height up to a near person, at most MOVED_WIDTH times as wide as high) is a candidate
// too: a person moving where neither HOG nor the pose detector sees one (a cameraman in grey
// before dark leaves, his face behind his camera). It holds the person where they stood at both
// sweeps, so where the square of BODY_SCALE times its height shows nobody it is read in one of
// MOVED_SCALE times it (a person cut off at the waist reads only there). What moved is read at
// every sweep, and on the frame after a shot's first sweep and LOST_SWEEP_GAP frames after it, so
// that a person moving is found early in a shot (one walking slowly has moved too little to be
// told apart on the next frame).
constexpr float SMALLEST_MOVED = 0.05f;
constexpr float MOVED_WIDTH = 2.0f;
constexpr float MOVED_SCALE = 2.0f;
constexpr int UNSEEN_SWEEPS = 1;
// A HOG candidate that the landmark network refused is not read again for REFUSAL_MEMORY frames
// where HOG finds it again (overlapping by SAME_REFUSAL): a parked van or a sign that HOG takes
// for a person would otherwise cost a reading at every sweep.
constexpr long REFUSAL_MEMORY = 2 * SWEEP_INTERVAL;
constexpr float SAME_REFUSAL = 0.5f;
// Candidates at one place whose heights are within this factor of each other are one person.
constexpr float SAME_SIZE = 2.0f;
// People followed whose boxes overlap more than this are one person.
constexpr float DUPLICATE = 0.5f;
// Finding people costs a landmark reading per new candidate; a frame full of candidates reads
// only the surest few, and the people HOG no longer finds are read again as many at a time.
constexpr std::size_t MOST_CANDIDATES = 12;
constexpr std::size_t MOST_DOUBTFUL = 12;
// A person followed whom the landmark network does not read as one in the square of BODY_SCALE
// times their height is read once more in a square of DOUBT_SCALE times it before they are
// dropped: the network's presence for one person moves with the region's size. On the street
// clip a man walking at the top of the frame read 0 to 0.6 at 1.25 times his height, 0.87 to 0.95
// at 1.5.
constexpr float DOUBT_SCALE = 1.5f;
// Following costs a crop matte per person every CARRIED_FRAMES + 1 frames: a frame mattes at most
// MOST_CROPS crops (as many as MOST_CANDIDATES people need), those waiting longest first, and the
// others' last mattes are moved along their step meanwhile. At most MOST_FOLLOWED people are
// followed, so each of a crowd is matted again at least every MOST_FOLLOWED / MOST_CROPS frames.
constexpr std::size_t MOST_CROPS = 6;
constexpr std::size_t MOST_FOLLOWED = 48;

// A cut: the frame's 32 x 18 grey thumbnail, its mean taken off and divided by its spread (at
// least CUT_FLAT_SPREAD grey levels, so that the noise of a flat frame is not taken for a
// picture), differs from the previous one's by more than CUT_DIFFERENCE on average. A change of
// light alone leaves it nearly as it was. Measured between consecutive frames of vtest.avi and
// the street clip: at most 0.07, and 0.12 with every other frame a quarter brighter or darker;
// between vtest.avi and the fixture photos: 0.86 to 1.12.
constexpr double CUT_DIFFERENCE = 0.5;
constexpr double CUT_FLAT_SPREAD = 8;
const cv::Size THUMBNAIL(32, 18);

// A person's crop is matted every CARRIED_FRAMES + 1 frames; in between, the last matte is moved
// along the person's step per frame, measured between their last two crops. Each crop is centred
// where the person was last measured, never where they are expected: the network draws a person
// who is off the crop's centre a little towards the centre, so crops placed by the expected step
// fed the step on itself and ran away from the person.
constexpr long CARRIED_FRAMES = 1;

// People followed of this share of the frame's height or taller (and on till they shrink below
// SEGMENTED_HOLD of it) are matted on every frame, from their crop and the pose landmark
// network's segmentation of them together. Against the crop alone every other frame, on the
// composites with an exact truth at a fifth of the frame's height: arms spread IoU 0.785 to 0.912
// (the outline's error 36 to 16), seen from behind 0.867 to 0.929, sitting 0.914 to 0.948, two
// people 0.886 to 0.922; at two fifths, cut by the frame's edge, 0.866 to 0.959. It costs about a
// third more processor time on the street clip. At a tenth the segmentation gains less (seen from
// behind 0.824 to 0.866) and loses a sitting person's instrument (0.812 to 0.704).
constexpr float SEGMENTED_PERSON = 0.15f;
constexpr float SEGMENTED_HOLD = 0.8f;
// Smaller people down to this share of the frame's height keep to a crop every other frame, and
// the segmentation is added on the frames their crop is matted (carried along their step with it
// between), sharpened along the picture's edges as a segmented person's matte is: the selfie
// network's crop of a person at a tenth of the frame's height loses thin limbs and legs before a
// dark ground. On the composites with an exact truth at a tenth: arms spread IoU 0.814 -> 0.882
// (the outline's error 19.2 -> 13.7), a cameraman in grey before dark leaves 0.689 -> 0.710,
// sitting 0.863 -> 0.881, seen from behind and a crowd of five as they were. It costs a landmark
// reading per such person every other frame: on the street clip 52 -> 61 ms of processor time a
// frame. Matted so on every frame, as the taller people are, it gained up to 0.04 more (the
// cameraman, arms spread) at half the composites' rate of frames.
constexpr float SMALL_SEGMENTED_PERSON = 0.08f;

// A segmented person's matte is sharpened along the picture's edges (segmentation.cpp) with a
// window whose radius is this part of their height: the two networks' outlines, each drawn at 256
// pixels and the larger of them kept, lay a pixel or two outside the person all round. On the
// composites with an exact truth, against no filter: standing at a fifth of the frame's height IoU
// 0.884 -> 0.898, two people at a fifth 0.922 -> 0.933, standing at two fifths 0.903 -> 0.918;
// a radius of a 36th gained more on most but blurred the hands of arms spread at a fifth.
constexpr float SEGMENTED_EDGE_RADIUS = 1.0f / 48;

// Following a person: their matte is lost when less than LOST_FILL of their box is matte. A walker
// moves about 0.03 of their height from one frame to the next at 30 fps, 0.1 at 10 fps.
constexpr float LOST_FILL = 0.1f;
// A person's box moves by at most MOST_MOVE of its height per frame, and changes its size by at
// most these factors from one crop to the next.
constexpr float MOST_MOVE = 0.15f;
constexpr float HEIGHT_CHANGE = 1.25f;
constexpr float WIDTH_CHANGE = 1.6f;

// Two crops' readings of a person standing still: centres within STILL_MOVE of the height apart,
// heights within STILL_SIZE of each other. A still person's readings waver by about 0.025 and
// 1.05 (a person at 0.4 of the frame); a walker at 30 frames a second moves 0.06 of their height
// from one crop to the next, one walking towards the camera grows by a few hundredths.
constexpr float STILL_MOVE = 0.03f;
constexpr float STILL_SIZE = 1.06f;
bool standingStill(const cv::Rect2f& a, const cv::Rect2f& b) {
  return withinStance(a, b, STILL_MOVE, STILL_SIZE);
}

// How far the box read of a person matted on every frame may lie from the one their crop was
// centred on before the crop moves with it. On identical frames, pinned so, a person at two fifths
// of the frame's height held still from their second frame (their flicker 0.26 -> 0.09 levels;
// within 1% of the size they were not pinned); within 0.01 of the height, two people walking at a
// fifth of it were cropped off their middle (IoU 0.922 -> 0.918).
constexpr float PIN_MOVE = 0.005f;
constexpr float PIN_SIZE = 1.03f;

// Whether a person's box could have moved from `from` to `to` in that many frames: its centre by
// at most MOST_MOVE of its height a frame, its height by at most HEIGHT_CHANGE.
bool plausibleMove(const cv::Rect2f& from, const cv::Rect2f& to, long frames) {
  const cv::Point2f apart = (from.tl() + from.br() - to.tl() - to.br()) * 0.5f;
  return std::hypot(apart.x, apart.y) <= MOST_MOVE * from.height * static_cast<float>(frames) &&
         std::max(from.height, to.height) <= HEIGHT_CHANGE * std::min(from.height, to.height);
}

// A candidate's box no wider than PERSON_WIDTH of its height, about its middle.
constexpr float PERSON_WIDTH = 0.5f;
cv::Rect2f asWideAsAPerson(const cv::Rect2f& box) {
  const float width = std::min(box.width, PERSON_WIDTH * box.height);
  return {box.x + (box.width - width) / 2, box.y, width, box.height};
}

// The part of the picture a person's crop shows (picture pixels, continuous).
cv::Rect2f cropArea(const cv::Rect2f& box) {
  const float side = CROP_SCALE * box.height;
  const cv::Point2f centre = centreOf(box);
  return {centre.x - side / 2, centre.y - side / 2, side, side};
}

// A crop as the network's input, and where the picture's part lies in it.
struct Crop {
  cv::Mat input;    // NET_SIZE x NET_SIZE BGR
  cv::Rect shown;   // the part of the picture the crop holds (picture pixels)
  cv::Rect placed;  // where that part lies in the input
};

Crop cropOf(const cv::Mat& picture, const cv::Rect2f& area) {
  Crop crop;
  crop.shown = pixelsOf(area, picture.size());
  if (crop.shown.empty()) return crop;
  const double scale = NET_SIZE / static_cast<double>(area.height);
  const int left =
      std::clamp(static_cast<int>(std::lround((crop.shown.x - area.x) * scale)), 0, NET_SIZE - 1);
  const int top =
      std::clamp(static_cast<int>(std::lround((crop.shown.y - area.y) * scale)), 0, NET_SIZE - 1);
  const int width =
      std::clamp(static_cast<int>(std::lround(crop.shown.width * scale)), 1, NET_SIZE - left);
  const int height =
      std::clamp(static_cast<int>(std::lround(crop.shown.height * scale)), 1, NET_SIZE - top);
  crop.placed = cv::Rect(left, top, width, height);
  cv::Mat part;
  if (scale < 1) {
    part = shrunk(picture(crop.shown), crop.placed.size());
  } else {
    cv::resize(picture(crop.shown), part, crop.placed.size(), 0, 0, cv::INTER_LINEAR);
  }
  // Where the crop reaches past the picture's edge, the edge is repeated.
  cv::copyMakeBorder(part, crop.input, top, NET_SIZE - top - height, left, NET_SIZE - left - width,
                     cv::BORDER_REPLICATE);
  return crop;
}

// How many floats each crop of a batch owns in the network's output: one square plane, NET_SIZE
// on a side.
std::size_t cropStride(const cv::Mat& output, std::size_t crops, const std::string& model) {
  const std::size_t stride = batchStride(output, crops, NET_SIZE, NET_SIZE, model);
  if (stride != static_cast<std::size_t>(NET_SIZE) * NET_SIZE) {
    throw VisionHelperError("The model " + model + " gave an output of an unexpected shape.");
  }
  return stride;
}

// Where the person of `box` stands now, from the crop's matte (`matte` covers `shown` of the
// picture): the blob that overlaps the old box most, with the blobs that lie mostly inside it.
// An empty rectangle when the person's matte is gone.
cv::Rect2f followed(const cv::Mat& matte, const cv::Rect& shown, const cv::Rect2f& box,
                    long frames) {
  // The person cannot have gone further than this; what lies beyond is someone else.
  const float reach = MOST_MOVE * box.height * static_cast<float>(frames);
  const cv::Rect search = pixelsOf(widened(box, reach, reach),
                                   cv::Size(shown.x + shown.width, shown.y + shown.height)) &
                          shown;
  if (search.empty()) return {};
  const cv::Mat inside = matte(search - shown.tl()) >= 0.5f;
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(inside, labels, stats, centroids, 8, CV_32S);
  const cv::Rect2f old = box - cv::Point2f(search.tl());
  auto bounds = [&](int c) {
    return cv::Rect2f(static_cast<float>(stats.at<int>(c, cv::CC_STAT_LEFT)),
                      static_cast<float>(stats.at<int>(c, cv::CC_STAT_TOP)),
                      static_cast<float>(stats.at<int>(c, cv::CC_STAT_WIDTH)),
                      static_cast<float>(stats.at<int>(c, cv::CC_STAT_HEIGHT)));
  };
  // The blob that overlaps the old box most, with the pieces that lie mostly inside it.
  int best = 0;
  float bestOverlap = 0;
  for (int c = 1; c < count; ++c) {
    const float overlap = (bounds(c) & old).area();
    if (overlap > bestOverlap) best = c, bestOverlap = overlap;
  }
  if (best == 0) return {};
  std::vector<std::uint8_t> taken(static_cast<std::size_t>(count), 0);
  taken[best] = 1;
  cv::Rect2f found = bounds(best);
  for (int c = 1; c < count; ++c) {
    if (c == best || (bounds(c) & old).area() < 0.5f * bounds(c).area()) continue;
    taken[c] = 1;
    found |= bounds(c);
  }
  // Where the person stands across: the mean column of their matte near the old box. A
  // neighbour whose matte touches theirs pulls a blob's middle towards them, but only the edge
  // of the neighbour reaches this band.
  const int bandLeft = std::max(0, static_cast<int>(std::floor(old.x - reach / 2)));
  const int bandRight =
      std::min(inside.cols, static_cast<int>(std::ceil(old.x + old.width + reach / 2)));
  double area = 0, columns = 0;
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    for (int x = bandLeft; x < bandRight; ++x) {
      if (!taken[label[x]] || label[x] == 0) continue;
      area += 1;
      columns += x + 0.5;
    }
  }
  if (area < LOST_FILL * box.area()) return {};
  cv::Point2f centre(static_cast<float>(columns / area), found.y + found.height / 2);
  centre += cv::Point2f(search.tl());
  const cv::Point2f move = centre - centreOf(box);
  const float length = std::hypot(move.x, move.y);
  if (length > reach) centre = centreOf(box) + move * (reach / length);
  // The size changes by at most a step per crop and only half way, so a blob that merges with a
  // neighbour for a frame does not take the box.
  const float height =
      std::clamp(found.height, box.height / HEIGHT_CHANGE, box.height * HEIGHT_CHANGE);
  const float width = std::clamp(found.width, box.width / WIDTH_CHANGE, box.width * WIDTH_CHANGE);
  const float newHeight = (box.height + height) / 2, newWidth = (box.width + width) / 2;
  return {centre.x - newWidth / 2, centre.y - newHeight / 2, newWidth, newHeight};
}

// A weight of 1 over the box widened for pasting, falling linearly to 0 over the ramp beyond.
float pasteWeight(float position, float low, float high, float ramp) {
  if (position < low) return std::max(0.0f, 1.0f - (low - position) / ramp);
  if (position > high) return std::max(0.0f, 1.0f - (position - high) / ramp);
  return 1.0f;
}

// Raises `target` (picture-sized) to the crop's matte around `box`; returns the part of `target`
// it reached.
cv::Rect paste(cv::Mat& target, const cv::Mat& matte, const cv::Rect& shown,
               const cv::Rect2f& box) {
  const float h = box.height, ramp = std::max(1.0f, RAMP * h);
  const cv::Rect2f kept = widened(box, PASTE_ACROSS * h, PASTE_ALONG * h);
  const cv::Rect reach = pixelsOf(widened(kept, ramp, ramp), target.size()) & shown;
  for (int y = reach.y; y < reach.y + reach.height; ++y) {
    const float wy = pasteWeight(y + 0.5f, kept.y, kept.y + kept.height, ramp);
    if (wy <= 0) continue;
    float* out = target.ptr<float>(y);
    const float* in = matte.ptr<float>(y - shown.y);
    for (int x = reach.x; x < reach.x + reach.width; ++x) {
      const float w = wy * pasteWeight(x + 0.5f, kept.x, kept.x + kept.width, ramp);
      out[x] = std::max(out[x], w * in[x - shown.x]);
    }
  }
  return reach;
}

}  // namespace

std::vector<cv::Mat> DistantPeople::segmentCrops(const std::vector<cv::Mat>& inputs,
                                                 cv::Mat& mattes) {
  if (!segmenter_) segmenter_ = loadModel(SEGMENTER_MODEL);
  mattes = segmenter_->run(inputBlobs(inputs, true, 1.0 / 255.0, 0.0));
  crops_ += inputs.size();
  const std::size_t stride = cropStride(mattes, inputs.size(), SEGMENTER_MODEL);
  std::vector<cv::Mat> planes;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    planes.emplace_back(NET_SIZE, NET_SIZE, CV_32F, mattes.ptr<float>() + k * stride);
  }
  return planes;
}

cv::Mat DistantPeople::cropMatte(const cv::Mat& picture, const cv::Rect2f& box, cv::Rect& shown) {
  const Crop crop = cropOf(picture, cropArea(box));
  shown = crop.shown;
  if (crop.shown.empty()) return {};
  cv::Mat result;
  const cv::Mat plane = segmentCrops({crop.input}, result).front();
  cv::Mat matte;
  cv::resize(plane(crop.placed), matte, crop.shown.size(), 0, 0, cv::INTER_LINEAR);
  return matte;
}

DistantPeople::DistantPeople() = default;
DistantPeople::~DistantPeople() = default;

void DistantPeople::dropEmptyBlobs(cv::Mat& probability, const cv::Mat& picture) {
  nearPeople_.clear();
  std::erase_if(verdicts_, [&](const BlobVerdict& verdict) {
    return frame_ - verdict.frame >= VERDICT_MEMORY;
  });
  // Picture pixels to map pixels.
  const float sx = static_cast<float>(probability.cols) / static_cast<float>(picture.cols);
  const float sy = static_cast<float>(probability.rows) / static_cast<float>(picture.rows);
  auto onMap = [&](const cv::Rect2f& box) {
    return pixelsOf({box.x * sx, box.y * sy, box.width * sx, box.height * sy}, probability.size());
  };
  cv::Mat labels, stats, centroids;
  int count =
      cv::connectedComponentsWithStats(probability >= 0.5f, labels, stats, centroids, 8, CV_32S);
  const bool nearPerson = dropEmptyNearBlobs(probability, picture, labels, stats, count);
  // A person followed whose middle lies on a near person's blob is a part of them that a tile of
  // the pose detector saw (a sitting person's head and arms): the near person's own segmentation
  // mattes them. Followed from crops too, a still person's matte flickered between the two. One
  // as tall as a near blob who stands beside the near person read, on their blob only (two
  // people standing together, the second one lost to the whole-frame map), is followed.
  const float tall = static_cast<float>(NEAR_BLOB) * static_cast<float>(picture.rows);
  std::erase_if(people_, [&](const Person& person) {
    const cv::Point2f middle = centreOf(person.box);
    const bool onNear =
        std::any_of(nearPeople_.begin(), nearPeople_.end(), [&](const NearPerson& near) {
          return near.box.contains(middle) &&
                 (person.box.height < tall ||
                  verdicts_[near.verdict].people[near.person].contains(middle));
        });
    if (onNear) refused_.push_back({person.box, frame_});
    return onNear;
  });
  if (count <= 1) return;
  // Around the people this pass follows, their crops' mattes take the place of the whole-frame
  // map's blobs.
  const cv::Mat blobs = labels > 0;
  cv::Mat gone = cv::Mat::zeros(probability.size(), CV_8U);
  for (const Person& person : people_) {
    const float h = person.box.height;
    gone(onMap(widened(person.box, PASTE_ACROSS * h, PASTE_ALONG * h))) = 255;
  }
  gone &= blobs;
  cv::Mat rest = blobs & ~gone;
  if (nearPerson) {
    // The near blobs are the near people's, read above, and so is a small blob in the region a
    // near person was read in (a hand the map shows apart from the arm). The other small blobs
    // are read as in any shot: beside a near person the map also takes patches of a village or
    // a hillside for people.
    cv::Mat nearParts = cv::Mat::zeros(probability.size(), CV_8U);
    for (int c = 1; c < count; ++c) {
      if (stats.at<int>(c, cv::CC_STAT_HEIGHT) >= NEAR_BLOB * probability.rows ||
          stats.at<int>(c, cv::CC_STAT_WIDTH) >= NEAR_BLOB * probability.cols) {
        nearParts |= labels == c;
      }
    }
    for (const NearPerson& near : nearPeople_) {
      const float side = near.region.side;
      nearParts(onMap(
          {near.region.centre.x - side / 2, near.region.centre.y - side / 2, side, side})) = 255;
    }
    rest &= ~nearParts;
  }
  // The rest in groups of blobs close together (the specks of a sunlit patch of gravel, the
  // pieces of one person), each read as one.
  const int reach = std::max(
      1, static_cast<int>(std::lround(GROUP_REACH * std::max(probability.rows, probability.cols))));
  cv::Mat near, groups;
  cv::dilate(rest, near,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * reach + 1, 2 * reach + 1)));
  const auto groupCount =
      static_cast<std::size_t>(cv::connectedComponents(near, groups, 8, CV_32S));
  std::vector<cv::Rect> onGroups(groupCount);
  std::vector<int> area(groupCount, 0);
  for (int y = 0; y < groups.rows; ++y) {
    const int* group = groups.ptr<int>(y);
    const std::uint8_t* r = rest.ptr<std::uint8_t>(y);
    for (int x = 0; x < groups.cols; ++x) {
      if (!r[x]) continue;
      onGroups[group[x]] |= cv::Rect(x, y, 1, 1);
      ++area[group[x]];
    }
  }
  // Each group in picture pixels, and the person it could be: as tall as its long side, at least
  // as tall as the smallest person this pass finds.
  std::vector<cv::Rect2f> boxes(groupCount);
  std::vector<float> side(groupCount, 0);
  // What was read of each group: nothing yet, nobody, people (where they stand marked on
  // onPeople), or people who have since moved on, so that it is read again.
  enum class Seen : std::uint8_t { unread, nobody, people, movedOn };
  std::vector<Seen> seen(groupCount, Seen::unread);
  cv::Mat onPeople = cv::Mat::zeros(probability.size(), CV_8U);
  auto markPeople = [&](const BlobVerdict& verdict) {
    for (const cv::Rect2f& person : verdict.people) {
      const float h = person.height;
      onPeople(onMap(widened(person, PASTE_ACROSS * h, PASTE_ALONG * h))) = 255;
    }
  };
  for (std::size_t g = 1; g < groupCount; ++g) {
    const cv::Rect& e = onGroups[g];
    if (e.empty()) continue;
    boxes[g] = {static_cast<float>(e.x) / sx, static_cast<float>(e.y) / sy,
                static_cast<float>(e.width) / sx, static_cast<float>(e.height) / sy};
    side[g] = std::max(
        {boxes[g].width, boxes[g].height, SMALLEST_PERSON * static_cast<float>(picture.rows)});
    // The readings of squares that hold the group's centre, made of a group not much smaller.
    // People read there hold for the group they were read in, while it stays much as it was;
    // nobody read there holds for whatever lies there (the specks of gravel come and go).
    const cv::Point2f centre = centreOf(boxes[g]);
    const BlobVerdict* latest = nullptr;
    for (const BlobVerdict& verdict : verdicts_) {
      const cv::Rect2f square(verdict.centre.x - verdict.side / 2,
                              verdict.centre.y - verdict.side / 2, verdict.side, verdict.side);
      if (!square.contains(centre) || side[g] > SAME_GROUP * verdict.side) continue;
      if (!verdict.people.empty() && overlapRatio(verdict.group, boxes[g]) >= SAME_GROUP_OVERLAP) {
        seen[g] = Seen::people;
        markPeople(verdict);
      }
      if (!latest || verdict.frame >= latest->frame) latest = &verdict;
    }
    if (seen[g] == Seen::unread && latest) {
      seen[g] = latest->people.empty() ? Seen::nobody : Seen::movedOn;
    }
  }
  // To read: the groups never read, largest first, then those whose people moved on or that now
  // lie mostly off the people read there, as many as the frame's budget holds. The others wait,
  // kept as they are.
  std::vector<std::size_t> unread, moved;
  for (std::size_t g = 1; g < groupCount; ++g) {
    if (onGroups[g].empty()) continue;
    const cv::Rect& e = onGroups[g];
    if (seen[g] == Seen::unread) {
      unread.push_back(g);
    } else if (seen[g] == Seen::movedOn ||
               (seen[g] == Seen::people &&
                cv::countNonZero(rest(e) & onPeople(e) & (groups(e) == static_cast<int>(g))) <
                    MOVED_OFF * area[g])) {
      seen[g] = Seen::movedOn;
      moved.push_back(g);
    }
  }
  std::stable_sort(unread.begin(), unread.end(),
                   [&](std::size_t a, std::size_t b) { return side[a] > side[b]; });
  unread.insert(unread.end(), moved.begin(), moved.end());
  if (unread.size() > MOST_GROUP_READINGS) unread.resize(MOST_GROUP_READINGS);
  std::vector<RotatedSquare> regions;
  for (std::size_t g : unread) {
    for (float scale : GROUP_REGIONS) regions.push_back({centreOf(boxes[g]), scale * side[g], 0});
  }
  if (!regions.empty()) {
    const std::vector<BodyReading> readings = reader().read(picture, regions);
    readings_ += readings.size();
    const std::vector<bool> shown = showPeople(picture, readings);
    for (std::size_t k = 0; k < unread.size(); ++k) {
      const std::size_t g = unread[k];
      BlobVerdict verdict{centreOf(boxes[g]), side[g], boxes[g], {}, frame_, {}};
      for (std::size_t r = 0; r < GROUP_REGIONS.size(); ++r) {
        const std::size_t i = k * GROUP_REGIONS.size() + r;
        if (shown[i]) verdict.people.push_back(personFromReading(readings[i]));
      }
      markPeople(verdict);
      seen[g] = verdict.people.empty() ? Seen::nobody : Seen::people;
      verdicts_.push_back(std::move(verdict));
    }
  }
  // What goes: the rest of every group read, but where it lies on a person read there.
  cv::Mat kept = cv::Mat::zeros(probability.size(), CV_8U);
  for (int y = 0; y < groups.rows; ++y) {
    const int* group = groups.ptr<int>(y);
    const std::uint8_t* r = rest.ptr<std::uint8_t>(y);
    const std::uint8_t* person = onPeople.ptr<std::uint8_t>(y);
    std::uint8_t* out = gone.ptr<std::uint8_t>(y);
    std::uint8_t* k = kept.ptr<std::uint8_t>(y);
    for (int x = 0; x < groups.cols; ++x) {
      if (!r[x]) continue;
      const Seen what = seen[group[x]];
      if (what == Seen::nobody || (what == Seen::people && !person[x])) {
        out[x] = 255;
      } else {
        k[x] = 255;
      }
    }
  }
  // A blob's fade around it goes with it, but not into what stays.
  cv::dilate(gone, gone, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  probability.setTo(0.0f, gone & ~kept);
}

void DistantPeople::settle(Person& person, const cv::Rect2f& now) const {
  // Only between crops two frames apart or more: matted on every frame, a walker moves about as
  // far from one crop to the next as a still person's readings waver, and kept to an old box,
  // walkers of the street clip were lost.
  if (person.mattedAt >= 0 && frame_ - person.mattedAt > 1 && standingStill(now, person.box)) {
    // Standing still: the box read wavers by a few pixels from crop to crop, and a crop centred
    // on each reading, its matte carried along the step between them, made a still person's
    // matte shake. The box stays, so the next crop of an unchanged frame is the same crop.
    person.step = {0, 0};
    person.stepMeasured = true;
    return;
  }
  if (person.mattedAt >= 0) {
    person.step =
        (centreOf(now) - person.mattedCentre) / static_cast<float>(frame_ - person.mattedAt);
    person.stepMeasured = true;
  }
  person.box = now;
  person.mattedCentre = centreOf(now);
}

bool DistantPeople::isCut(const cv::Mat& grey) {
  cv::Mat small, thumbnail;
  cv::resize(grey, small, THUMBNAIL, 0, 0, cv::INTER_AREA);
  cv::Scalar mean, spread;
  cv::meanStdDev(small, mean, spread);
  small.convertTo(thumbnail, CV_32F, 1.0 / std::max(spread[0], CUT_FLAT_SPREAD),
                  -mean[0] / std::max(spread[0], CUT_FLAT_SPREAD));
  const bool cut =
      thumbnail_.size() != thumbnail.size() ||
      cv::norm(thumbnail, thumbnail_, cv::NORM_L1) / static_cast<double>(thumbnail.total()) >
          CUT_DIFFERENCE;
  thumbnail_ = thumbnail;
  cut_ = cut;
  return cut;
}

std::vector<cv::Rect2f> DistantPeople::confirm(const cv::Mat& picture,
                                               const std::vector<cv::Rect2f>& boxes, float scale) {
  if (boxes.empty()) return {};
  std::vector<RotatedSquare> regions;
  for (const cv::Rect2f& box : boxes) regions.push_back({centreOf(box), scale * box.height, 0});
  readings_ += regions.size();
  const std::vector<BodyReading> readings = reader().read(picture, regions);
  const std::vector<bool> shown = showPeople(picture, readings);
  std::vector<cv::Rect2f> confirmed;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    confirmed.push_back(shown[i] ? personFromReading(readings[i]) : cv::Rect2f());
  }
  return confirmed;
}

std::vector<bool> DistantPeople::showPeople(const cv::Mat& picture,
                                            const std::vector<BodyReading>& readings) {
  std::vector<bool> shown(readings.size(), false);
  std::vector<cv::Rect2f> people;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (!showsPerson(readings[i])) continue;
    const cv::Rect2f person = personFromReading(readings[i]);
    if (std::any_of(people_.begin(), people_.end(), [&](const Person& followed) {
          return !followed.lost && samePlace(followed.box, person);
        })) {
      shown[i] = true;
      continue;
    }
    people.push_back(person);
    which.push_back(i);
  }
  if (people.empty()) return shown;
  if (!check_) check_ = std::make_unique<PeopleCheck>();
  const std::vector<bool> are = check_->arePeople(picture, people);
  for (std::size_t k = 0; k < which.size(); ++k) shown[which[k]] = are[k];
  return shown;
}

BodyReader& DistantPeople::reader() {
  if (!reader_) reader_ = std::make_unique<BodyReader>();
  return *reader_;
}

void DistantPeople::sweep(const cv::Mat& picture, const cv::Mat& grey, bool shotStart) {
  const float nearHeight = NEAR_PERSON * static_cast<float>(picture.rows);
  std::vector<bool> seen(people_.size(), false);
  std::vector<bool> placed(people_.size(), false);  // moved to a candidate of this sweep
  std::vector<cv::Rect2f> fresh;
  // Upright people from HOG, then people in any pose from the pose detector: each finds people
  // the other misses (HOG those seen from behind, the detector those not upright).
  // The first sweep of a shot runs the detector over every tile, the next ones over a few tiles
  // each, in turn, at most every SWEEP_INTERVAL frames (the sweeps that look again for a person
  // lost inside the frame are HOG's alone).
  // HOG searches only where the frame changed since the last sweep: where nothing did, it would
  // find what it found then (kept, as a sweep reads only some newcomers), and the people
  // followed there still stand where they stood.
  const std::vector<cv::Rect> areas =
      shotStart ? std::vector<cv::Rect>{cv::Rect(0, 0, grey.cols, grey.rows)}
                : changedAreas(sweepGrey_, grey);
  sweepGrey_ = grey;
  const auto unchanged = [&](const cv::Rect2f& box) {
    return std::none_of(areas.begin(), areas.end(),
                        [&](const cv::Rect& area) { return (cv::Rect2f(area) & box).area() > 0; });
  };
  for (std::size_t i = 0; i < people_.size(); ++i) seen[i] = unchanged(people_[i].box);
  std::vector<cv::Rect2f> candidates = standingPeople(grey, areas);
  for (const cv::Rect2f& before : standing_) {
    if (unchanged(before)) candidates.push_back(before);
  }
  standing_ = candidates;
  // Near people the whole-frame map took for a blob of theirs are read there. One it missed
  // altogether (a grey-clad woman turned away at the frame's edge: IoU 0 before three landscapes
  // of five) has no blob to read and is too tall for the tiles, and turned away she shows the pose
  // detector no face: the object detector looks over the whole frame for people that tall.
  std::vector<cv::Rect2f> unblobbed;
  const auto onNearBlob = [&](const cv::Rect2f& box) {
    return std::any_of(nearPeople_.begin(), nearPeople_.end(),
                       [&](const NearPerson& near) { return near.box.contains(centreOf(box)); });
  };
  if (shotStart || frame_ - lastTiling_ >= SWEEP_INTERVAL) {
    const std::size_t tiles = shotStart ? 0 : TILES_PER_SWEEP;
    for (const cv::Rect2f& person : posedPeople(picture, nextTile_, tiles)) {
      candidates.push_back(person);
    }
    if (!check_) check_ = std::make_unique<PeopleCheck>();
    // The detector's anchors are coarse: each is read in a square of the frame's height about
    // the anchor's middle, where the pose landmark network places the person.
    const auto rows = static_cast<float>(picture.rows);
    for (const cv::Rect2f& anchor : check_->tallPeople(picture, NEAR_PERSON)) {
      const cv::Rect2f person(centreOf(anchor).x - rows / 2, 0, rows, rows);
      if (unblobbed.size() >= MOST_UNBLOBBED || onNearBlob(person) ||
          std::any_of(unblobbed.begin(), unblobbed.end(),
                      [&](const cv::Rect2f& other) { return other.contains(centreOf(person)); })) {
        continue;
      }
      unblobbed.push_back(person);
    }
    nextTile_ = shotStart ? 0 : nextTile_ + TILES_PER_SWEEP;
    lastTiling_ = frame_;
  }
  for (const cv::Rect2f& candidate : candidates) {
    bool known = false;
    for (std::size_t i = 0; i < people_.size(); ++i) {
      if (samePlace(candidate, people_[i].box)) {
        known = true;
        // HOG's place of the person is independent of their matte: it takes back a box that
        // a neighbour's matte has pulled aside.
        if (!placed[i]) people_[i].box += centreOf(candidate) - centreOf(people_[i].box);
        placed[i] = seen[i] = true;
      }
    }
    const bool refused = std::any_of(refused_.begin(), refused_.end(), [&](const Refusal& refusal) {
      return !refusal.moved && overlapRatio(refusal.box, candidate) > SAME_REFUSAL;
    });
    // Newcomers at one place are one person only when of a like size (a small thing HOG takes
    // for a person before someone's knees does not hide them). The pose detector's box is a
    // square as wide as the person is tall: taken as wide as a person, it no longer holds the
    // middle of a neighbour standing beside them.
    if (known || refused || candidate.height > nearHeight ||
        std::any_of(fresh.begin(), fresh.end(), [&](const cv::Rect2f& other) {
          return samePlace(asWideAsAPerson(other), asWideAsAPerson(candidate)) &&
                 std::max(other.height, candidate.height) <=
                     SAME_SIZE * std::min(other.height, candidate.height);
        })) {
      continue;
    }
    // Newcomers are read only while there is room to follow them.
    if (fresh.size() < std::min(MOST_CANDIDATES, MOST_FOLLOWED - people_.size())) {
      fresh.push_back(candidate);
    }
  }
  // The squares of near people the map missed are read with the newcomers, apart from them: one
  // is no newcomer's place, and a near person already followed there is not read again.
  std::erase_if(unblobbed, [&](const cv::Rect2f& square) {
    return std::any_of(people_.begin(), people_.end(), [&](const Person& person) {
      return person.box.height > nearHeight && square.contains(centreOf(person.box));
    });
  });
  while (!unblobbed.empty() && fresh.size() + unblobbed.size() > MOST_FOLLOWED - people_.size()) {
    unblobbed.pop_back();
  }
  const std::size_t firstUnblobbed = fresh.size();
  fresh.insert(fresh.end(), unblobbed.begin(), unblobbed.end());
  // People HOG has not found again for a while are read again with the newcomers, those unseen
  // longest first; the others wait for the next sweep.
  std::vector<std::size_t> doubtful;
  for (std::size_t i = 0; i < people_.size(); ++i) {
    people_[i].sweepsUnseen = seen[i] ? 0 : people_[i].sweepsUnseen + 1;
    if (people_[i].sweepsUnseen >= UNSEEN_SWEEPS) doubtful.push_back(i);
  }
  std::stable_sort(doubtful.begin(), doubtful.end(), [&](std::size_t a, std::size_t b) {
    return people_[a].sweepsUnseen > people_[b].sweepsUnseen;
  });
  if (doubtful.size() > MOST_DOUBTFUL) doubtful.resize(MOST_DOUBTFUL);
  std::vector<cv::Rect2f> boxes = fresh;
  for (std::size_t i : doubtful) boxes.push_back(people_[i].box);
  const std::vector<cv::Rect2f> confirmed = confirm(picture, boxes, BODY_SCALE);
  std::vector<std::size_t> refusedDoubtful;
  std::vector<cv::Rect2f> wider;
  // The wider readings share the doubtful people's budget; one beyond it is dropped at once.
  for (std::size_t k = 0; k < doubtful.size(); ++k) {
    if (!confirmed[fresh.size() + k].empty()) {
      people_[doubtful[k]].sweepsUnseen = 0;
    } else if (doubtful.size() + wider.size() < MOST_DOUBTFUL) {
      refusedDoubtful.push_back(doubtful[k]);
      wider.push_back(people_[doubtful[k]].box);
    } else {
      people_[doubtful[k]].lost = true;
    }
  }
  const std::vector<cv::Rect2f> again = confirm(picture, wider, DOUBT_SCALE);
  for (std::size_t k = 0; k < refusedDoubtful.size(); ++k) {
    Person& person = people_[refusedDoubtful[k]];
    if (again[k].empty()) {
      person.lost = true;
    } else {
      person.sweepsUnseen = 0;
    }
  }
  std::erase_if(refused_,
                [&](const Refusal& refusal) { return frame_ - refusal.frame >= REFUSAL_MEMORY; });
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    const cv::Rect2f& box = confirmed[k];
    // A near person the map missed is followed from crops; one smaller than LEAST_UNBLOBBED read
    // in the frame's square is left to the tiles and HOG, which find them as they find anyone their
    // size, and so is the square itself: refused, it would hold off every walker in it.
    const bool missed = k >= firstUnblobbed;
    if (!missed) {
      if (box.empty()) {
        refused_.push_back({fresh[k], frame_});
      } else {
        follow(box, nearHeight);
      }
    } else if (box.height >= LEAST_UNBLOBBED * static_cast<float>(picture.rows)) {
      follow(box, std::numeric_limits<float>::max());
    }
  }
  if (!shotStart) readMoved(picture, areas);
}

void DistantPeople::follow(const cv::Rect2f& box, float nearHeight) {
  if (box.height > nearHeight || people_.size() >= MOST_FOLLOWED ||
      std::any_of(people_.begin(), people_.end(),
                  [&](const Person& person) { return samePlace(person.box, box); })) {
    return;
  }
  Person person;
  person.box = box;
  people_.push_back(person);
}

void DistantPeople::readMoved(const cv::Mat& picture, const std::vector<cv::Rect>& areas) {
  const float nearHeight = NEAR_PERSON * static_cast<float>(picture.rows);
  std::vector<cv::Rect2f> places;
  for (const cv::Rect& area : areas) {
    const cv::Rect2f place(area);
    // One at the frame's edge may be partly out of it, their reading too: the detectors find
    // them once they are in.
    if (place.height < SMALLEST_MOVED * static_cast<float>(picture.rows) ||
        place.height > nearHeight || place.width > MOVED_WIDTH * place.height || area.x <= 0 ||
        area.y <= 0 || area.br().x >= picture.cols || area.br().y >= picture.rows) {
      continue;
    }
    // Where someone followed stands, it is their step (their matte follows them); a place
    // refused lately is something else that moves (a car, leaves in the wind).
    if (std::any_of(people_.begin(), people_.end(),
                    [&](const Person& person) { return (person.box & place).area() > 0; }) ||
        std::any_of(refused_.begin(), refused_.end(), [&](const Refusal& refusal) {
          return overlapRatio(refusal.box, place) > SAME_REFUSAL;
        })) {
      continue;
    }
    if (places.size() < std::min(MOST_CANDIDATES, MOST_FOLLOWED - people_.size())) {
      places.push_back(place);
    }
  }
  std::vector<cv::Rect2f> confirmed = confirm(picture, places, BODY_SCALE);
  std::vector<std::size_t> again;
  std::vector<cv::Rect2f> wider;
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (confirmed[k].empty()) {
      again.push_back(k);
      wider.push_back(places[k]);
    }
  }
  const std::vector<cv::Rect2f> widerRead = confirm(picture, wider, MOVED_SCALE);
  for (std::size_t m = 0; m < again.size(); ++m) confirmed[again[m]] = widerRead[m];
  for (std::size_t k = 0; k < places.size(); ++k) {
    const cv::Rect2f& box = confirmed[k];
    if (box.empty()) {
      refused_.push_back({places[k], frame_, true});
    } else {
      follow(box, nearHeight);
    }
  }
}

void DistantPeople::startFrame(const cv::Mat& picture, const cv::Mat& grey) {
  if (started_) ++frame_;
  started_ = true;
  crops_ = readings_ = 0;
  cut_ = false;
  // A frame of another size, or a cut, starts afresh: the people followed are not in it.
  const bool resized = picture.size() != size_;
  size_ = picture.size();
  const bool shotStart = isCut(grey) || resized;
  if (shotStart) {
    people_.clear();
    refused_.clear();
    verdicts_.clear();
    nextSweep_ = frame_;
  }
  if (frame_ >= nextSweep_) {
    sweep(picture, grey, shotStart);
    lastSweep_ = frame_;
    nextSweep_ = frame_ + SWEEP_INTERVAL;
    nextMoved_ = shotStart ? frame_ + 1 : -1;
  } else if (frame_ == nextMoved_) {
    // What moved since the shot's first sweep; the next sweep still searches all of it.
    readMoved(picture, changedAreas(sweepGrey_, grey));
    nextMoved_ = frame_ == lastSweep_ + 1 ? lastSweep_ + LOST_SWEEP_GAP : -1;
  }
  std::erase_if(people_, [](const Person& person) { return person.lost; });
}

void DistantPeople::addTo(cv::Mat& matte, const cv::Mat& picture) {
  segmentedAreas_.clear();
  const auto edgeRadius = [](const Person& person) {
    return std::max(2, static_cast<int>(std::lround(SEGMENTED_EDGE_RADIUS * person.box.height)));
  };
  // The people whose crops this frame mattes: those never matted, then those whose last crop is
  // oldest, as many as the frame's budget holds; segmented people are due on every frame, the
  // others on every other.
  // People nearly as tall as a near person beside one (below) are read on every frame, as near
  // people are: a reading carried along their step between readings made a still one's matte
  // shake. One read so stays so (a person's height read wavers round the bound from frame to
  // frame).
  const float tall = static_cast<float>(NEAR_BLOB) * static_cast<float>(picture.rows);
  const float segmented = SEGMENTED_PERSON * static_cast<float>(picture.rows);
  const float smallSegmented = SMALL_SEGMENTED_PERSON * static_cast<float>(picture.rows);
  std::vector<std::size_t> due, tallDue;
  for (std::size_t i = 0; i < people_.size(); ++i) {
    Person& person = people_[i];
    if (person.box.height >= tall && !nearPeople_.empty()) person.everyFrame = true;
    // Segmented from SEGMENTED_PERSON up, and on till they shrink well below it.
    if (person.box.height >= segmented) person.segmented = true;
    if (person.box.height < SEGMENTED_HOLD * segmented) person.segmented = false;
    person.smallSegmented = !person.segmented && person.box.height >= smallSegmented;
    const long carried = person.segmented ? 0 : CARRIED_FRAMES;
    if (person.everyFrame) {
      tallDue.push_back(i);
    } else if (person.mattedAt < 0 || frame_ - person.mattedAt > carried) {
      due.push_back(i);
    }
  }
  auto age = [&](std::size_t i) {
    return people_[i].mattedAt < 0 ? std::numeric_limits<long>::max()
                                   : frame_ - people_[i].mattedAt;
  };
  std::stable_sort(due.begin(), due.end(),
                   [&](std::size_t a, std::size_t b) { return age(a) > age(b); });
  if (due.size() > MOST_CROPS) due.resize(MOST_CROPS);
  std::vector<std::uint8_t> matting(people_.size(), 0);
  for (std::size_t i : due) matting[i] = 1;
  for (std::size_t i : tallDue) matting[i] = 1;
  // A person matted once, whose step is not measured yet, has nothing to carry their matte along:
  // left where it was, it lagged a walker by their whole step (people at a tenth of the frame's
  // height walking across: IoU 0.51 to 0.64 on that frame against 0.8 to 0.9 on the others). On
  // that frame they are cropped again where their box stands, as the frame's budget allows, for
  // the matte alone: their box, their step and the frame of their next crop stay as they were.
  // Followed from that second crop, every later crop of a walker moved by a frame, and on the
  // street clip a man half hidden by a road sign and another coming in at the frame's edge were
  // left unmatted for 10 to 25 frames.
  std::vector<std::uint8_t> refreshed(people_.size(), 0);
  std::size_t room = MOST_CROPS > due.size() ? MOST_CROPS - due.size() : 0;
  for (std::size_t i = 0; i < people_.size() && room > 0; ++i) {
    const Person& person = people_[i];
    if (matting[i] || person.mattedAt < 0 || person.stepMeasured || person.segmented) continue;
    refreshed[i] = 1;
    --room;
  }
  // People nearly as tall as a near person are matted from the pose landmark network's own
  // segmentation of them (its 256 pixels over their body) rather than from the selfie network's
  // crop, which loses a person of that size to the ground around them: the second of two people
  // standing together at two fifths of the frame's height kept a crop's matte that shrank and
  // wandered from frame to frame. Their region is kept while they stand still, as a near
  // person's is.
  // The segmented people matted this frame are read too: their crop follows them, and the
  // network's segmentation adds what the selfie network's crop loses of a person of that size
  // (thin limbs: a man with his arms spread at a fifth of the frame's height kept neither arm),
  // while the crop keeps what the segmentation leaves out (an instrument held, a skirt between
  // the legs). Their regions are as wide as the person too (spread arms).
  std::vector<std::size_t> readIndex(people_.size(), 0);
  std::vector<RotatedSquare> tallRegions;
  auto addRegion = [&](std::size_t i) {
    Person& person = people_[i];
    RotatedSquare region = bodyRegion(person.box);
    if (!person.everyFrame) region.side = std::max(region.side, BODY_SCALE * person.box.width);
    readIndex[i] = tallRegions.size() + 1;
    tallRegions.push_back(keptRegion(region, person.region));
  };
  for (std::size_t i : tallDue) addRegion(i);
  for (std::size_t i : due) {
    if (people_[i].segmented || people_[i].smallSegmented) addRegion(i);
  }
  std::vector<BodyReading> tallReadings;
  if (!tallRegions.empty()) {
    if (!segmentationReader_) segmentationReader_ = std::make_unique<BodyReader>(true);
    tallReadings = segmentationReader_->read(picture, tallRegions);
    readings_ += tallReadings.size();
  }
  const cv::Rect whole(0, 0, picture.cols, picture.rows);
  // A reading's segmentation over the picture: its values over `shown`, the part of the region's
  // square inside the picture (empty when none is).
  auto segmentationOf = [&](Person& person, const BodyReading& reading, const RotatedSquare& region,
                            cv::Rect& shown) {
    const cv::Rect square = regionSquare(region);
    shown = square & whole;
    if (shown.empty()) return cv::Mat();
    cv::Mat segmentation = reading.segmentation.clone();
    if (!person.segmentation.empty() && sameRegion(person.region, region)) {
      holdOver(segmentation, person.segmentation);
    }
    person.segmentation = segmentation;
    person.region = region;
    cv::Mat mask;
    cv::resize(segmentation, mask, square.size(), 0, 0, cv::INTER_LINEAR);
    return cv::Mat(mask(shown - square.tl()).clone());
  };
  // Whether the reading of person i this frame shows them.
  auto readingOf = [&](std::size_t i) {
    return readIndex[i] > 0 ? &tallReadings[readIndex[i] - 1] : nullptr;
  };
  auto showsThemIn = [](const BodyReading* reading) {
    return reading && showsPerson(*reading) && !reading->segmentation.empty();
  };
  // The crops of the people matted from one, all run through the network in one batch: a
  // person's crop depends on their own box alone, and the network then takes them side by side.
  std::vector<Crop> crops(people_.size());
  std::vector<std::size_t> cropped;
  for (std::size_t i = 0; i < people_.size(); ++i) {
    if (refreshed[i]) {
      crops[i] = cropOf(picture, cropArea(people_[i].box));
      if (!crops[i].shown.empty()) cropped.push_back(i);
      continue;
    }
    if (!matting[i] || (people_[i].everyFrame && showsThemIn(readingOf(i)))) continue;
    // A person matted on every frame is cropped where they were cropped before while the box read
    // now lies within PIN_MOVE and PIN_SIZE of the one the crop was centred on: the box follows
    // each reading, and on repeated frames (a held picture, the doubled frames of a frame rate
    // converted) a crop moved by a pixel or two with it made the outline of a person standing
    // still shake.
    Person& person = people_[i];
    if (person.croppedAt.empty() ||
        !withinStance(person.box, person.croppedAt, PIN_MOVE, PIN_SIZE)) {
      person.croppedAt = person.box;
    }
    crops[i] = cropOf(picture, cropArea(person.croppedAt));
    if (!crops[i].shown.empty()) cropped.push_back(i);
  }
  std::vector<cv::Mat> planes(people_.size());  // views of `mattes`
  cv::Mat mattes;
  if (!cropped.empty()) {
    std::vector<cv::Mat> inputs;
    for (std::size_t i : cropped) inputs.push_back(crops[i].input);
    const std::vector<cv::Mat> views = segmentCrops(inputs, mattes);
    for (std::size_t k = 0; k < cropped.size(); ++k) planes[cropped[k]] = views[k];
  }
  for (std::size_t i = 0; i < people_.size(); ++i) {
    Person& person = people_[i];
    const long elapsed = person.mattedAt >= 0 ? frame_ - person.mattedAt : 1;
    if (!matting[i]) {
      // A person's last matte moved along their step; none yet for one never matted.
      if (person.mattedAt < 0) continue;
      if (refreshed[i] && !crops[i].shown.empty()) {
        cv::Mat fresh;
        cv::resize(planes[i](crops[i].placed), fresh, crops[i].shown.size(), 0, 0,
                   cv::INTER_LINEAR);
        paste(matte, fresh, crops[i].shown, person.box);
        continue;
      }
      const cv::Point2f moved = person.step * static_cast<float>(elapsed);
      const cv::Point shift(static_cast<int>(std::lround(moved.x)),
                            static_cast<int>(std::lround(moved.y)));
      paste(matte, person.matte, person.shown + shift, person.box + cv::Point2f(shift));
      continue;
    }
    const BodyReading* reading = readingOf(i);
    const bool showsThem = showsThemIn(reading);
    // A tall person the network does not show on this frame (one bent over a camera) is matted
    // from the crop.
    if (person.everyFrame && showsThem) {
      cv::Rect shown;
      const cv::Mat segmentation =
          segmentationOf(person, *reading, tallRegions[readIndex[i] - 1], shown);
      if (shown.empty()) {
        person.lost = true;
        continue;
      }
      person.matte = segmentation;
      const cv::Rect2f now = personFromReading(*reading);
      if (person.mattedAt >= 0) {
        person.step =
            (centreOf(now) - person.mattedCentre) / static_cast<float>(frame_ - person.mattedAt);
        person.stepMeasured = true;
      }
      person.box = now;
      person.mattedCentre = centreOf(now);
      person.shown = shown;
      person.mattedAt = frame_;
      segmentedAreas_.push_back(
          {paste(matte, person.matte, shown, person.box), edgeRadius(person)});
      continue;
    }
    const cv::Rect2f before = person.box;
    const Crop& crop = crops[i];
    if (crop.shown.empty()) {
      person.lost = true;
      continue;
    }
    cv::resize(planes[i](crop.placed), person.matte, crop.shown.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Rect2f now = followed(person.matte, crop.shown, person.box, elapsed);
    if (now.empty()) {
      person.lost = true;
      continue;
    }
    settle(person, now);
    person.shown = crop.shown;
    person.mattedAt = frame_;
    // A reading of a segmented person that lies where their crop found them adds its segmentation
    // (the larger value wins), carried along their step with the crop's until they are matted
    // again; one that lies elsewhere, or at another size, read a neighbour of a group.
    if (!person.everyFrame && showsThem &&
        plausibleMove(before, personFromReading(*reading), elapsed) &&
        plausibleMove(now, personFromReading(*reading), 1)) {
      cv::Rect shown;
      const cv::Mat segmentation =
          segmentationOf(person, *reading, tallRegions[readIndex[i] - 1], shown);
      if (!shown.empty()) {
        const cv::Rect both = shown | crop.shown;
        cv::Mat joined = cv::Mat::zeros(both.size(), CV_32F);
        person.matte.copyTo(joined(crop.shown - both.tl()));
        cv::Mat part = joined(shown - both.tl());
        cv::max(part, segmentation, part);
        person.matte = joined;
        person.shown = both;
      }
    }
    const cv::Rect pasted = paste(matte, person.matte, person.shown, person.box);
    if (person.segmented || person.smallSegmented) {
      segmentedAreas_.push_back({pasted, edgeRadius(person)});
    }
  }

  // A person lost inside the picture is looked for again soon, though not on every frame; one
  // lost at its edge has left.
  const cv::Rect2f inside(0, 0, static_cast<float>(picture.cols), static_cast<float>(picture.rows));
  bool lookAgain = std::any_of(people_.begin(), people_.end(), [&](const Person& person) {
    return person.lost && (person.box & inside) == person.box;
  });
  std::erase_if(people_, [](const Person& person) { return person.lost; });
  // Two people followed onto one blob are one. But the blob may hold two people passing one
  // another, whose followers met on it: the frame is searched again soon, as after a person lost
  // inside it, so that the one whose follower was dropped is found again once they part (on the
  // street clip a woman walking behind a man by the road sign at frame 149, and a man crossing
  // another at frame 295, were left unmatted until the next sweep, 15 frames on).
  for (std::size_t i = 0; i < people_.size(); ++i) {
    for (std::size_t j = i + 1; j < people_.size();) {
      if (overlapRatio(people_[i].box, people_[j].box) > DUPLICATE) {
        people_.erase(people_.begin() + static_cast<std::ptrdiff_t>(j));
        lookAgain = true;
      } else {
        ++j;
      }
    }
  }
  if (lookAgain) {
    nextSweep_ = std::min(nextSweep_, std::max(frame_ + 1, lastSweep_ + LOST_SWEEP_GAP));
  }
}

}  // namespace quillet::platform
