// The near people of DistantPeople (distant_people.h): the blobs of the whole-frame map that are
// near people, read by the pose landmark network, and each person read there matted from the
// network's own segmentation of them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "backends/models/distant_people.h"
#include "backends/models/people_finder.h"
#include "backends/models/people_following.h"

namespace quillet::platform {
namespace {

// A person read in a near blob whose side is under this part of the blob's is read again around
// themselves rather than around the blob.
constexpr float LOST_IN_BLOB = 0.5f;

// The network reads a person who fills most of its region; a person read in a near blob whose
// long side is under this part of the region's is a misreading. On the composites' near people
// (a fifth to seven tenths of the frame's height, each pose) the people read were 0.35 to 0.98 of
// the region; a green hillside read in a region twice the frame's width gave a "person" of 0.22.
constexpr float LEAST_IN_REGION = 0.3f;

// The pose detector's finds around a near blob are read only when at least this part of the
// frame's height: on the street clip, walkers of a tenth to a seventh of it stood in the square
// round a blob, and read as its people they took the blob's place of the people followed there.
constexpr float NEAR_FOUND = 0.25f;

// The fade of a near person's blob reaches this many matte pixels beyond it.
constexpr int NEAR_FADE = 12;

// The whole-frame map's core of a near person's blob is kept only where one of the two closer
// readings of them shows them at all: their own segmentation at least SEGMENTED_AT (closed over
// gaps of up to twice CORE_GAP matte pixels), or the selfie network's crop around them at least
// CROP_SHOWS. On the composites with an exact truth, against the whole core: sitting at two fifths
// of the frame's height IoU 0.890 -> 0.944 (the outline's error 37.8 -> 24.1), sitting before a
// village at 0.55 of it 0.547 -> 0.876, every other case the same. The segmentation alone lost
// the shadow between a sitting man's leg and his fringe without the closing (0.948 -> 0.945), and
// with it the camera and the tripod of a photographer, which only the crop sees; a segmentation's
// threshold of 0.2 kept more ground between the legs (0.927), a gap of 12 more still (0.920).
constexpr float SEGMENTED_AT = 0.1f;
constexpr int CORE_GAP = 8;
constexpr float CROP_SHOWS = 0.2f;
// Only where their own segmentation sees them at least READ_FINER times as finely as the map
// does: on a small frame the map's pixel is as fine as theirs, and the crop, blown up from few
// pixels, lost an astronaut's helmet that the map held (on a 1080p frame the readings are 1.4 to
// 3 times finer for people from 0.7 down to 0.4 of its height; on 320 x 240 and 480 x 360, 0.8).
constexpr double READ_FINER = 1.25;

// What the selfie network's crop of a near person is this sure of, beyond the pose network's
// segmentation of them, may be a thing they hold. On the composites at 0.7 of the frame's height,
// 0.9 kept a didgeridoo held by a sitting man (IoU 0.871 to 0.948); 0.8 kept a little more of it
// (0.953), 0.7 took in background beside a standing man's arm (0.963 to 0.961).
constexpr float HELD_SURE = 0.9f;
// A part beyond the person is a thing held when it touches them, is at least HELD_LEAST of the
// area of their segmentation (the crop's outline lies a pixel or two outside theirs here and
// there: slivers along a leg or a shoe cost a standing man 0.001 of IoU), and at most
// HELD_ENCLOSED of its outline lies on them: the gap between an arm and the body, which the crop's
// network fills, is bounded by the person on most sides, a held instrument reaches away from them.
constexpr double HELD_LEAST = 0.003;
constexpr double HELD_ENCLOSED = 0.5;

// The parts of `crop` (the selfie network's matte of a crop around a person, over the same pixels
// as `person`, their own segmentation) that are things they hold; zero elsewhere.
cv::Mat heldParts(const cv::Mat& person, const cv::Mat& crop) {
  const cv::Mat on = person >= 0.5f;
  cv::Mat beyond = (crop >= HELD_SURE) & ~on;
  cv::Mat held = cv::Mat::zeros(crop.size(), CV_32F);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(beyond, labels, stats, centroids, 8, CV_32S);
  const double least = HELD_LEAST * cv::countNonZero(on);
  const cv::Rect whole(0, 0, labels.cols, labels.rows);
  for (int c = 1; c < count; ++c) {
    if (stats.at<int>(c, cv::CC_STAT_AREA) < least) continue;
    const cv::Rect box =
        cv::Rect(stats.at<int>(c, cv::CC_STAT_LEFT) - 1, stats.at<int>(c, cv::CC_STAT_TOP) - 1,
                 stats.at<int>(c, cv::CC_STAT_WIDTH) + 2,
                 stats.at<int>(c, cv::CC_STAT_HEIGHT) + 2) &
        whole;
    const cv::Mat part = labels(box) == c;
    cv::Mat outline;
    cv::dilate(part, outline, cv::Mat());
    outline &= ~part;
    const int touching = cv::countNonZero(outline & on(box));
    if (touching == 0 || touching > HELD_ENCLOSED * cv::countNonZero(outline)) continue;
    crop(box).copyTo(held(box), part);
  }
  return held;
}

// Clears, of the matte, what lies in `searched` off `keep`, and every patch (alpha over a quarter,
// what shows once stretched) that reaches into `searched` and nowhere onto `keep`, so that no
// patch is left cut straight at a searched area's edge.
void clearStrays(cv::Mat& matte, const cv::Mat& keep, const cv::Mat& searched) {
  cv::Mat labels;
  const int count = cv::connectedComponents(matte > 0.25f, labels, 8, CV_32S);
  std::vector<std::uint8_t> reaches(static_cast<std::size_t>(count), 0);
  std::vector<std::uint8_t> kept(static_cast<std::size_t>(count), 0);
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    const std::uint8_t* k = keep.ptr<std::uint8_t>(y);
    const std::uint8_t* r = searched.ptr<std::uint8_t>(y);
    for (int x = 0; x < labels.cols; ++x) {
      const auto c = static_cast<std::size_t>(label[x]);
      if (r[x]) reaches[c] = 1;
      if (k[x]) kept[c] = 1;
    }
  }
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    const std::uint8_t* k = keep.ptr<std::uint8_t>(y);
    const std::uint8_t* r = searched.ptr<std::uint8_t>(y);
    float* m = matte.ptr<float>(y);
    for (int x = 0; x < labels.cols; ++x) {
      const auto c = static_cast<std::size_t>(label[x]);
      if ((r[x] && !k[x]) || (c > 0 && reaches[c] && !kept[c])) m[x] = 0.0f;
    }
  }
}

}  // namespace

DistantPeople::NearPerson DistantPeople::nearPerson(const cv::Mat& blob, const cv::Rect2f& box,
                                                    std::size_t verdict, std::size_t person) const {
  const std::vector<cv::Rect2f>& people = verdicts_[verdict].people;
  const cv::Rect2f& read = people[person];
  const float blobSide = std::max(box.width, box.height);
  const float personSide = std::max(read.width, read.height);
  // One of several people in a blob (two people standing together, or a person at the edge of a
  // hillside the map takes for them too, beside what a reading took for someone there), or a
  // person much smaller than the blob, is read in the region they were found in, moved along as
  // they move: a region fitted to the joints read is too tight for a person cut by the frame's
  // edge (the joints read cover what shows of them), and the network loses them there.
  const std::vector<BlobVerdict::Held>& held = verdicts_[verdict].held;
  if (people.size() > 1 || personSide < LOST_IN_BLOB * blobSide ||
      (person < held.size() && held[person].readAlone)) {
    RotatedSquare region{centreOf(read), BODY_SCALE * personSide, 0};
    if (person < held.size() && held[person].foundIn.side > 0) {
      region = held[person].foundIn;
      region.centre += centreOf(read) - held[person].foundAt;
    }
    return {blob, box, region, verdict, person, true};
  }
  // The person read may reach beyond the blob (limbs the whole-frame map missed): the region read
  // again is as large as both, centred on the blob, which is where the person stands now.
  return {blob,    box,    {centreOf(box), BODY_SCALE * std::max(blobSide, personSide), 0},
          verdict, person, false};
}

void DistantPeople::addNearPeople(const cv::Mat& blob, const cv::Rect2f& box, std::size_t verdict) {
  for (std::size_t j = 0; j < verdicts_[verdict].people.size(); ++j) {
    nearPeople_.push_back(nearPerson(blob, box, verdict, j));
  }
}

void DistantPeople::matteNearPeople(cv::Mat& matte, const cv::Mat& picture) {
  nearAreas_.clear();
  if (nearPeople_.empty()) return;
  if (!segmentationReader_) segmentationReader_ = std::make_unique<BodyReader>(true);
  for (const NearPerson& near : nearPeople_) {
    BlobVerdict& verdict = verdicts_[near.verdict];
    verdict.held.resize(verdict.people.size());
  }
  std::vector<RotatedSquare> regions;
  for (NearPerson& near : nearPeople_) {
    near.region = keptRegion(near.region, verdicts_[near.verdict].held[near.person].segmented);
    regions.push_back(near.region);
  }
  std::vector<BodyReading> readings = segmentationReader_->read(picture, regions);
  readings_ += readings.size();
  // A person first seen on this frame was placed by the blob's reading, in a region a little
  // other than the one the next frames read them in: they are read once more in that region at
  // once, so that a still shot's matte holds still from its first frame.
  std::vector<std::size_t> again;
  std::vector<RotatedSquare> placed;
  std::vector<cv::Rect2f> before;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    NearPerson& near = nearPeople_[i];
    BlobVerdict& verdict = verdicts_[near.verdict];
    if (verdict.frame != frame_ || !showsPerson(readings[i])) continue;
    const cv::Rect2f person = personFromReading(readings[i]);
    // A person read in several regions was placed by the tallest reading, which is read again
    // from the region the person's segmentation places them in.
    if (!verdict.held[near.person].merged && sameStance(verdict.people[near.person], person)) {
      continue;
    }
    before.push_back(verdict.people[near.person]);
    verdict.people[near.person] = person;
    near = nearPerson(near.blob, near.box, near.verdict, near.person);
    regions[i] = near.region;
    again.push_back(i);
    placed.push_back(regions[i]);
  }
  if (!placed.empty()) {
    std::vector<BodyReading> second = segmentationReader_->read(picture, placed);
    readings_ += second.size();
    for (std::size_t k = 0; k < again.size(); ++k) {
      // Where the network loses the person in the new region, the first one stands.
      if (showsPerson(second[k])) {
        readings[again[k]] = std::move(second[k]);
      } else {
        NearPerson& near = nearPeople_[again[k]];
        verdicts_[near.verdict].people[near.person] = before[k];
        regions[again[k]] = near.region = readings[again[k]].region;
      }
    }
  }
  // A person the network loses in a region round their blob is read in the region they were
  // found in (a person before a hillside that the map joins to them), and from then on there.
  std::vector<std::size_t> lost;
  std::vector<RotatedSquare> alone;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    NearPerson& near = nearPeople_[i];
    const BlobVerdict::Held& held = verdicts_[near.verdict].held[near.person];
    if (showsPerson(readings[i]) || near.smallInBlob || held.foundIn.side <= 0) continue;
    RotatedSquare region = held.foundIn;
    region.centre += centreOf(verdicts_[near.verdict].people[near.person]) - held.foundAt;
    lost.push_back(i);
    alone.push_back(region);
  }
  if (!alone.empty()) {
    std::vector<BodyReading> third = segmentationReader_->read(picture, alone);
    readings_ += third.size();
    for (std::size_t k = 0; k < lost.size(); ++k) {
      if (!showsPerson(third[k])) continue;
      NearPerson& near = nearPeople_[lost[k]];
      verdicts_[near.verdict].held[near.person].readAlone = true;
      near.smallInBlob = true;
      regions[lost[k]] = near.region = alone[k];
      readings[lost[k]] = std::move(third[k]);
    }
  }
  // Each person's segmentation now: read on this frame, or, where the reading shows nobody, the
  // one held from a frame before in the same region (a real person the network misses for a
  // frame).
  std::vector<cv::Mat> segmentations(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const BodyReading& reading = readings[i];
    BlobVerdict::Held& held = verdicts_[nearPeople_[i].verdict].held[nearPeople_[i].person];
    if (!showsPerson(reading) || reading.segmentation.empty()) {
      if (!held.segmentation.empty() && sameRegion(held.segmented, regions[i])) {
        segmentations[i] = held.segmentation;
      }
      continue;
    }
    // The person as read now: the next frame reads them around here once they have moved or
    // changed their size (a still person is read in the same region, so the matte holds still).
    cv::Rect2f& read = verdicts_[nearPeople_[i].verdict].people[nearPeople_[i].person];
    const cv::Rect2f person = personFromReading(reading);
    if (!sameStance(read, person)) read = person;
    // Held over time as the whole-frame map is: read in the same region as on the frame before,
    // where the network hesitates the previous reading weighs up to NEAR_HOLD, so that the
    // noise of a video's compression does not make a still person's outline flicker.
    cv::Mat now = reading.segmentation.clone();
    if (!held.segmentation.empty() && sameRegion(held.segmented, regions[i])) {
      holdOver(now, held.segmentation);
    }
    held.segmentation = now;
    held.segmented = regions[i];
    segmentations[i] = now;
  }
  // Each person's segmentation over the part of the picture its region shows.
  const cv::Rect whole(0, 0, matte.cols, matte.rows);
  std::vector<cv::Mat> parts(readings.size());
  std::vector<cv::Rect> shown(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (segmentations[i].empty()) continue;
    const cv::Rect square = regionSquare(regions[i]);
    shown[i] = square & whole;
    if (shown[i].empty()) continue;
    cv::Mat mask;
    cv::resize(segmentations[i], mask, square.size(), 0, 0, cv::INTER_LINEAR);
    parts[i] = mask(shown[i] - square.tl());
  }
  // Whose segmentation sees them at least READ_FINER times as finely as the whole-frame map.
  const double mapPixel = static_cast<double>(matte.cols) / nearPeople_.front().blob.cols;
  std::vector<std::uint8_t> seenFiner(readings.size(), 0);
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (parts[i].empty()) continue;
    const double readPixel =
        static_cast<double>(regionSquare(regions[i]).width) / segmentations[i].cols;
    seenFiner[i] = mapPixel >= READ_FINER * readPixel;
  }
  // What each person holds, from the selfie network's crop around them.
  std::vector<cv::Mat> crops(nearPeople_.size());
  std::vector<cv::Rect> cropped(nearPeople_.size());
  for (std::size_t i = 0; i < nearPeople_.size(); ++i) {
    if (parts[i].empty()) continue;
    const NearPerson& near = nearPeople_[i];
    cv::Rect cropShown;
    const cv::Rect2f& around = verdicts_[near.verdict].people[near.person];
    cv::Mat crop = cropMatte(picture, around, cropShown);
    // Held over time as the person's segmentation is: a video's noise moved the crop's matte
    // across HELD_SURE from frame to frame on a still shot, and parts of the instrument with it.
    BlobVerdict::Held& held = verdicts_[near.verdict].held[near.person];
    if (!held.cropped.empty() && held.croppedOver == cropShown) holdOver(crop, held.cropped);
    held.cropped = crop;
    held.croppedOver = cropShown;
    crops[i] = crop;
    cropped[i] = cropShown;
    const cv::Rect both = cropShown & shown[i];
    if (both.empty()) continue;
    cv::Mat part = parts[i](both - shown[i].tl());
    cv::max(part, heldParts(part, crop(both - cropShown.tl())), part);
  }
  // The outline of the whole-frame map's blob goes (it wanders by several frame pixels and misses
  // thin limbs); the people's own segmentations take its place. The blob's core stays where a
  // closer reading shows the person at all (SEGMENTED_AT, CROP_SHOWS): where their segmentation
  // is unsure (the shadow between a sitting man's leg and his fringe, a held camera), the map is
  // sure. Where neither shows them the map's core goes: it filled the open ground between a
  // sitting man's legs, and a village's roofs that it joined to his head.
  // Of a blob that holds more than its people (a hillside beside the person), only the core on
  // their segmentations, and on where a person not shown now was read: kept for NEAR_FADE around
  // their segmentations as well, the hillside's core clung to the person as a halo as wide, and
  // around specks of a wall that the network half took for them as discs of it.
  const cv::Mat disc =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * NEAR_FADE + 1, 2 * NEAR_FADE + 1));
  const cv::Mat gap =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * CORE_GAP + 1, 2 * CORE_GAP + 1));
  std::vector<std::uint8_t> cleared(nearPeople_.size(), 0);
  cv::Mat anyGrown = cv::Mat::zeros(matte.size(), CV_8U);
  for (std::size_t i = 0; i < nearPeople_.size(); ++i) {
    if (cleared[i]) continue;
    cv::Mat blob, grown, core;
    cv::resize(nearPeople_[i].blob, blob, matte.size(), 0, 0, cv::INTER_NEAREST);
    cv::dilate(blob, grown, disc);
    anyGrown |= grown;
    cv::erode(blob, core, disc, cv::Point(-1, -1), 2);
    bool narrowed = false, any = false, finer = true;
    cv::Mat onPeople = cv::Mat::zeros(matte.size(), CV_8U);
    cv::Mat nearPeople = cv::Mat::zeros(matte.size(), CV_8U);
    cv::Mat onBoxes = cv::Mat::zeros(matte.size(), CV_8U);
    cv::Mat cropSays = cv::Mat::zeros(matte.size(), CV_8U);
    for (std::size_t k = i; k < nearPeople_.size(); ++k) {
      const NearPerson& near = nearPeople_[k];
      if (near.verdict != nearPeople_[i].verdict) continue;
      cleared[k] = 1;
      narrowed = narrowed || near.smallInBlob;
      any = any || !parts[k].empty();
      if (parts[k].empty()) {
        // Read before, not shown now: the core on where they were read stays.
        const cv::Rect2f& person = verdicts_[near.verdict].people[near.person];
        const float h = person.height;
        onBoxes(pixelsOf(widened(person, PASTE_ACROSS * h, PASTE_ALONG * h), matte.size())) = 255;
        continue;
      }
      cv::Mat on = onPeople(shown[k]);
      on |= parts[k] >= 0.5f;
      finer = finer && seenFiner[k];
      cv::Mat shows = nearPeople(shown[k]);
      shows |= parts[k] >= SEGMENTED_AT;
      if (!crops[k].empty()) {
        cv::Mat says = cropSays(cropped[k]);
        says |= crops[k] >= CROP_SHOWS;
      }
    }
    // A blob of one person the network does not show now keeps the whole-frame map's matte.
    if (!narrowed && !any) continue;
    if (narrowed) {
      core &= onPeople | onBoxes;
    } else if (finer) {
      cv::morphologyEx(nearPeople, nearPeople, cv::MORPH_CLOSE, gap);
      core &= nearPeople | cropSays | onBoxes;
    }
    matte.setTo(0.0f, grown & ~core);
  }
  // The map's small blobs in a near person's region were taken for parts of them (a hand the map
  // shows apart from the arm). Where their segmentation sees them more finely than the map, only
  // what lies on the near blob or where the crop around them shows them stays: a patch of cliff
  // above two men stayed as a grey cloud. Their own segmentation draws their outline off the blob
  // (it is laid over the matte below), so the map's fade beside it goes too: kept for NEAR_FADE
  // around it, the map's hesitation over a hillside beside a man at the frame's edge stayed as a
  // grey band between him and the edge, and around his hands (outline error 57.9 -> 47.2, IoU
  // 0.927 -> 0.944; a statue's stray matte 4.7 -> 4.3).
  cv::Mat keep = anyGrown.clone(), searched = cv::Mat::zeros(matte.size(), CV_8U);
  for (std::size_t i = 0; i < nearPeople_.size(); ++i) {
    if (!seenFiner[i]) continue;
    searched(shown[i]) = 255;
    if (!crops[i].empty()) {
      cv::Mat says = keep(cropped[i]);
      says |= crops[i] >= CROP_SHOWS;
    }
  }
  if (cv::countNonZero(searched) > 0) clearStrays(matte, keep, searched);
  for (std::size_t i = 0; i < nearPeople_.size(); ++i) {
    if (parts[i].empty()) continue;
    nearAreas_.push_back(shown[i]);
    cv::Mat target = matte(shown[i]);
    cv::max(target, parts[i], target);
  }
}

bool DistantPeople::dropEmptyNearBlobs(cv::Mat& probability, const cv::Mat& picture,
                                       cv::Mat& labels, cv::Mat& stats, int& count) {
  const float sx = static_cast<float>(probability.cols) / static_cast<float>(picture.cols);
  const float sy = static_cast<float>(probability.rows) / static_cast<float>(picture.rows);
  // Each near blob is a group of its own: what was read of it before, else read now.
  std::vector<int> unread;
  cv::Mat gone = cv::Mat::zeros(probability.size(), CV_8U);
  bool person = false;
  auto boxOf = [&](int c) {
    return cv::Rect2f(static_cast<float>(stats.at<int>(c, cv::CC_STAT_LEFT)) / sx,
                      static_cast<float>(stats.at<int>(c, cv::CC_STAT_TOP)) / sy,
                      static_cast<float>(stats.at<int>(c, cv::CC_STAT_WIDTH)) / sx,
                      static_cast<float>(stats.at<int>(c, cv::CC_STAT_HEIGHT)) / sy);
  };
  auto sideOf = [](const cv::Rect2f& box) { return std::max(box.width, box.height); };
  for (int c = 1; c < count; ++c) {
    if (stats.at<int>(c, cv::CC_STAT_HEIGHT) < NEAR_BLOB * probability.rows &&
        stats.at<int>(c, cv::CC_STAT_WIDTH) < NEAR_BLOB * probability.cols) {
      continue;
    }
    const cv::Rect2f box = boxOf(c);
    const cv::Point2f centre = centreOf(box);
    const BlobVerdict* latest = nullptr;
    const BlobVerdict* withPeople = nullptr;
    for (const BlobVerdict& verdict : verdicts_) {
      const cv::Rect2f square(verdict.centre.x - verdict.side / 2,
                              verdict.centre.y - verdict.side / 2, verdict.side, verdict.side);
      if (!square.contains(centre) || sideOf(box) > SAME_GROUP * verdict.side ||
          overlapRatio(verdict.group, box) < SAME_GROUP_OVERLAP) {
        continue;
      }
      if (!verdict.people.empty() && (!withPeople || verdict.frame >= withPeople->frame)) {
        withPeople = &verdict;
      }
      if (!latest || verdict.frame >= latest->frame) latest = &verdict;
    }
    if (withPeople) {
      person = true;
      addNearPeople(labels == c, box, static_cast<std::size_t>(withPeople - verdicts_.data()));
    } else if (!latest) {
      unread.push_back(c);
    } else {
      gone |= labels == c;
    }
  }
  // The largest unread first, as many as the frame's budget holds; the others are kept as they
  // are until a later frame reads them.
  std::stable_sort(unread.begin(), unread.end(), [&](int a, int b) {
    return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
  });
  if (unread.size() > MOST_GROUP_READINGS) {
    person = true;
    unread.resize(MOST_GROUP_READINGS);
  }
  // Each blob is read in squares centred on it. Where they show nobody, the blob is read again
  // around each person the pose detector finds in a square round it: the squares centred on a
  // blob see a person who fills it, but not one at its edge (a near person cut by the frame's
  // edge before a hillside the map takes for them too).
  std::vector<BlobVerdict> read(unread.size());
  const auto addPeople = [&](BlobVerdict& verdict, const std::vector<RotatedSquare>& regions,
                             const std::vector<BodyReading>& readings,
                             const std::vector<bool>& shown, std::size_t first, std::size_t end) {
    // A person read in several squares is one: the tallest reading of them stands.
    for (std::size_t r = first; r < end; ++r) {
      if (!shown[r]) continue;
      const cv::Rect2f person = personFromReading(readings[r]);
      if (std::max(person.width, person.height) < LEAST_IN_REGION * regions[r].side) continue;
      const BlobVerdict::Held found{regions[r], centreOf(person), {}, {}, false, false, {}, {}};
      const auto same =
          std::find_if(verdict.people.begin(), verdict.people.end(),
                       [&](const cv::Rect2f& other) { return samePlace(other, person); });
      if (same == verdict.people.end()) {
        verdict.people.push_back(person);
        verdict.held.push_back(found);
      } else {
        BlobVerdict::Held& held =
            verdict.held[static_cast<std::size_t>(same - verdict.people.begin())];
        if (person.height > same->height) {
          *same = person;
          held = found;
        }
        held.merged = true;
      }
    }
  };
  if (!unread.empty()) {
    std::vector<RotatedSquare> regions;
    for (int c : unread) {
      const cv::Rect2f box = boxOf(c);
      for (float scale : GROUP_REGIONS) regions.push_back({centreOf(box), scale * sideOf(box), 0});
    }
    const std::vector<BodyReading> readings = reader().read(picture, regions);
    readings_ += readings.size();
    const std::vector<bool> shown = showPeople(picture, readings);
    std::vector<RotatedSquare> around;
    std::vector<std::size_t> firstAround;
    for (std::size_t k = 0; k < unread.size(); ++k) {
      const cv::Rect2f box = boxOf(unread[k]);
      read[k] = {centreOf(box), sideOf(box), box, {}, frame_, {}};
      addPeople(read[k], regions, readings, shown, k * GROUP_REGIONS.size(),
                (k + 1) * GROUP_REGIONS.size());
      firstAround.push_back(around.size());
      if (!read[k].people.empty()) continue;
      const float side = sideOf(box);
      const cv::Point2f centre = centreOf(box);
      const cv::Rect square =
          pixelsOf({centre.x - side / 2, centre.y - side / 2, side, side}, picture.size());
      for (const cv::Rect2f& found : posedPeople(picture, square)) {
        // A walker farther off who stands in the square is no near person: they are followed
        // as the small people they are.
        if (found.height < NEAR_FOUND * static_cast<float>(picture.rows)) continue;
        around.push_back(bodyRegion(found));
      }
    }
    firstAround.push_back(around.size());
    if (!around.empty()) {
      const std::vector<BodyReading> aroundReadings = reader().read(picture, around);
      readings_ += aroundReadings.size();
      const std::vector<bool> aroundShown = showPeople(picture, aroundReadings);
      for (std::size_t k = 0; k < unread.size(); ++k) {
        addPeople(read[k], around, aroundReadings, aroundShown, firstAround[k], firstAround[k + 1]);
      }
    }
  }
  for (std::size_t k = 0; k < unread.size(); ++k) {
    const bool nobody = read[k].people.empty();
    verdicts_.push_back(std::move(read[k]));
    if (nobody) {
      gone |= labels == unread[k];
    } else {
      person = true;
      addNearPeople(labels == unread[k], boxOf(unread[k]), verdicts_.size() - 1);
    }
  }
  if (cv::countNonZero(gone) == 0) return person;
  // A near blob's fade goes with it; what is left is looked at as a shot without a near person.
  cv::dilate(gone, gone, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  probability.setTo(0.0f, gone);
  if (person) return true;
  cv::Mat centroids;
  count =
      cv::connectedComponentsWithStats(probability >= 0.5f, labels, stats, centroids, 8, CV_32S);
  return false;
}

}  // namespace quillet::platform
