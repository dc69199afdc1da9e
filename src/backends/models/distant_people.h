// DistantPeople: the person matte of people too small for the selfie network's whole-frame view,
// kept from frame to frame over one sequence. Internal to the back ends; the person segmenter
// (segmentation.cpp) adds its work to the whole-frame matte. distant_people.cpp follows people
// and reads the whole-frame map's small blobs, near_people.cpp mattes near people (below), and
// people_following.h holds what the two share.
//
// The whole-frame pass sees a 1080p frame at 256 x 144, where a person a tenth of the frame's
// height is 14 pixels tall: it misses such people and mattes sunlit patches of ground instead.
// This pass finds people with people_finder.h (HOG's upright candidates and the pose detector's
// over tiles of the frame, people in any pose, each confirmed by the pose landmark network) and
// mattes each from a square crop centred on them, 1.5 times their height,
// through the general selfie network, which is sure of a person of that size. The crop's matte
// is pasted around the person's box with a soft edge (the larger value wins).
//
// Keeping it fast in video: finding people costs a HOG pass over the frame (after the first sweep
// of a shot, over what changed since the last sweep only: a person followed where nothing changed
// counts as found again), the pose detector on tiles and a landmark reading per new candidate,
// so it is done on the first frame, every SWEEP_INTERVAL frames, soon after a person is lost
// inside the frame or two people followed meet on one blob (one of them is dropped, who may have
// been following someone passing the other), and after a cut (the frame's thumbnail changes a
// lot, or its size). The first sweep of a shot runs the detector on every tile, the others on a
// few tiles each, in turn. A place that changed since the last sweep, as large as a person, is read
// as a candidate too (a person neither detector sees, who moves), at every sweep and twice early
// in a shot. Between, each person is followed by their own matte: the blob of the
// crop's matte that overlaps where they stood gives where they stand now, and the next crop is
// centred there. A person's crop is matted every other frame; in between the last matte moves
// along their step. A person standing still keeps their box, and so their crop, with no
// step. A person whose matte vanishes is lost; one that HOG does
// not find again at a sweep is read by the landmark network again and dropped unless it still shows
// a person (read in a wider square too, where the first reading does not).
//
// Near people: a blob of the whole-frame map NEAR_BLOB of its height or width is read by the pose
// landmark network (as a group below is), and around each person the pose detector finds in a
// square round the blob (a person at the blob's edge, two people standing together); where it reads
// nobody (a green hillside, a mountain that the selfie network takes for a person) the blob goes.
// Each person read is read again on every frame with the network's person segmentation, in a square
// around the blob as large as the person read, or, for one of several people or a person much
// smaller than the blob, in the region they were found in: it takes the place of the blob's outline
// (the map's 256 pixels wander by several frame pixels there and miss forearms and hands), the
// blob's core stays; of a blob larger than its people (a near person before a hillside the map
// joins to them) only the core near their segmentations. Where the network does not show a person
// on a frame, the core on where they were read stays (a lone person's blob as it is). The pose
// network's segmentation holds the person's body but not what they hold (an instrument, a bag):
// each near person is matted too from a crop through the selfie network, which holds both, and
// what that matte is sure of beyond the person's own segmentation is added where it is a thing
// held (heldParts in near_people.cpp), not a gap between an arm and the body. A followed
// person as tall as a near blob standing beside a near person is read the same way, on every frame.
//
// What the whole-frame pass leaves: in a shot without a near person, a small blob goes only
// where something says that nobody is there: around the people followed, their crops' mattes take
// its place; elsewhere the blobs close together are read as one group by the pose landmark network,
// and the part of a group that lies on no person it reads goes (a patch of gravel, a road sign). A
// group not read yet (a frame reads only a few) is kept; a reading holds for a while, so a still
// scene is not read again on every frame. So a person HOG does not find (a head-and-shoulders
// portrait, someone bending or with raised arms) keeps the whole-frame pass's matte. In a shot
// with a near person the same holds for the small blobs off the near people (a house of the
// village behind them); a small blob in the region a near person was read in is theirs.
//
// Bounded work: a frame mattes at most MOST_CROPS crops however many people are followed (those
// waiting longest first; the others' last mattes move along their step), and one more for each
// near person (as many as the near blobs' readings found), at most MOST_FOLLOWED
// people are followed, and a search reads a bounded number of candidates and doubtful people. A
// cut is told from a change of light by comparing thumbnails with their mean and spread taken off.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "backends/models/anchor_detections.h"

namespace quillet::platform {

class Model;
class BodyReader;
class PeopleCheck;
struct BodyReading;

class DistantPeople {
 public:
  DistantPeople();
  ~DistantPeople();
  DistantPeople(const DistantPeople&) = delete;
  DistantPeople& operator=(const DistantPeople&) = delete;

  // Starts the next frame of the sequence: `picture` is the frame as 8-bit BGR, `grey` the same
  // in grey. A frame of another size than the previous one, or a cut, starts the sequence afresh.
  // Then dropEmptyBlobs and addTo, in that order, take the same frame.
  void startFrame(const cv::Mat& picture, const cv::Mat& grey);

  // Drops, in place, the small blobs of the frame's whole-frame probability map (float, 0 to 1,
  // any size) where the pose landmark network reads nobody, when the map has no large blob (no
  // near person). A blob nobody has read yet is kept.
  void dropEmptyBlobs(cv::Mat& probability, const cv::Mat& picture);

  // Puts, in place of the whole-frame map's blob of each near person found in the frame by
  // dropEmptyBlobs, that person's own segmentation by the pose landmark network (`matte` as for
  // addTo). Called between dropEmptyBlobs and addTo.
  void matteNearPeople(cv::Mat& matte, const cv::Mat& picture);

  // The parts of the picture that the last matteNearPeople took from near people's readings.
  const std::vector<cv::Rect>& nearPeopleAreas() const { return nearAreas_; }

  // A part of the picture the last addTo pasted a segmented person's matte over (their box and
  // the paste's margins, not the whole crop: the edge filter's cost grows with its area), and the
  // radius (picture pixels) of an edge filter that suits their size.
  struct FollowedArea {
    cv::Rect area;
    int radius = 0;
  };
  const std::vector<FollowedArea>& segmentedAreas() const { return segmentedAreas_; }

  // Adds the mattes of the frame's distant people to `matte` (float probabilities 0 to 1 at the
  // size of `picture`, the pointwise larger value wins).
  void addTo(cv::Mat& matte, const cv::Mat& picture);

  // How many people the last frame's matte holds from this pass.
  std::size_t peopleFound() const { return people_.size(); }

  // The last frame's work: the crops matted, the regions the pose landmark network read, and
  // whether the frame was taken for a cut (which starts the following afresh).
  struct Work {
    std::size_t crops = 0;
    std::size_t readings = 0;
    bool cut = false;
  };
  Work lastWork() const { return {crops_, readings_, cut_}; }

 private:
  struct Person {
    cv::Rect2f box;        // the person's extent, picture pixels
    int sweepsUnseen = 0;  // sweeps in a row in which HOG did not find the person
    bool lost = false;
    long mattedAt = -1;  // the frame of the person's last crop
    cv::Mat matte;       // that crop's matte (float), over `shown` of the picture
    cv::Rect shown;
    cv::Rect2f croppedAt;         // the box the crop was centred on
    cv::Point2f mattedCentre;     // the centre of the person's box then
    cv::Point2f step{0, 0};       // how far the person moves per frame
    bool stepMeasured = false;    // `step` measured between two of their crops (or readings)
    RotatedSquare region;         // where the pose landmark network last read the person
    cv::Mat segmentation;         // and its segmentation there
    bool everyFrame = false;      // read on every frame (as tall as a near person beside one)
    bool segmented = false;       // the pose landmark network's segmentation is added to the crop
    bool smallSegmented = false;  // the same, on the frames their crop is matted (smaller)
  };

  // Takes `now`, where the person was read this frame, as their box and measures their step;
  // a person standing still keeps their box, with no step.
  void settle(Person& person, const cv::Rect2f& now) const;

  // What the pose landmark network read around a small blob of the whole-frame map.
  struct BlobVerdict {
    cv::Point2f centre;  // the square read, picture pixels
    float side = 0;
    cv::Rect2f group;                // the group read
    std::vector<cv::Rect2f> people;  // the people read there
    long frame = 0;                  // when it was read
    // For each of `people` of a near blob: the region the person was found in and where they
    // stood then, and their last segmentation with the region it was read in (none yet: empty).
    struct Held {
      RotatedSquare foundIn;
      cv::Point2f foundAt;
      cv::Mat segmentation;
      RotatedSquare segmented;
      bool merged = false;     // found in several regions (the tallest reading placed them)
      bool readAlone = false;  // lost by the network round the blob, read where found instead
      cv::Mat cropped;         // the selfie network's last matte of a crop around them
      cv::Rect croppedOver;    // the part of the picture it lies over
    };
    std::vector<Held> held;
  };

  struct Refusal {
    cv::Rect2f box;  // a HOG candidate the landmark network did not take for a person
    long frame = 0;
    // A place that moved (readMoved): it holds a person where they stood at two sweeps, so a
    // detector's candidate there is still read.
    bool moved = false;
  };

  // Reads the blobs of the whole-frame map that are near people (NEAR_BLOB) and drops, in place,
  // those where nobody is read; true when one shows a person (or waits to be read), so the shot
  // keeps the whole-frame matte. After a drop, labels, stats and count describe what is left.
  bool dropEmptyNearBlobs(cv::Mat& probability, const cv::Mat& picture, cv::Mat& labels,
                          cv::Mat& stats, int& count);
  // A person read in a near blob this frame: the blob's pixels on the whole-frame map, and the
  // square region of the picture read for the person's segmentation. A blob holding several
  // people read has one for each.
  struct NearPerson {
    cv::Mat blob;
    cv::Rect2f box;  // the blob's box, picture pixels
    RotatedSquare region;
    std::size_t verdict;  // the reading of the blob that found the person, in verdicts_
    std::size_t person;   // the person in that reading's people
    bool smallInBlob;     // the blob holds more than the person (LOST_IN_BLOB, or others)
  };
  NearPerson nearPerson(const cv::Mat& blob, const cv::Rect2f& box, std::size_t verdict,
                        std::size_t person) const;
  // Adds a near person for each person read in the blob.
  void addNearPeople(const cv::Mat& blob, const cv::Rect2f& box, std::size_t verdict);
  // The selfie network's matte of the square crop around `box` (picture pixels) that a distant
  // person is matted from, over `shown` of the picture (empty when the crop shows none of it).
  cv::Mat cropMatte(const cv::Mat& picture, const cv::Rect2f& box, cv::Rect& shown);
  // The selfie network's mattes of crops (each a Crop's `input`), run as one batch: a view of
  // `mattes` for each, NET_SIZE square, in their order.
  std::vector<cv::Mat> segmentCrops(const std::vector<cv::Mat>& inputs, cv::Mat& mattes);
  bool isCut(const cv::Mat& grey);
  void sweep(const cv::Mat& picture, const cv::Mat& grey, bool shotStart);
  // Reads the places of `areas` (what changed since the last sweep) as large as a person where
  // nobody is followed, and follows those that show a person.
  void readMoved(const cv::Mat& picture, const std::vector<cv::Rect>& areas);
  // Follows a person read at `box`, unless they are near (taller than `nearHeight`, the near
  // people's), as many are followed as may be, or someone followed stands there already.
  void follow(const cv::Rect2f& box, float nearHeight);
  BodyReader& reader();
  // For each reading: whether it shows a person (showsPerson) whom the object detector of
  // people_check.h takes for one too, not an animal. A person read where a person
  // followed stands was checked when they were found: showsPerson alone holds for them.
  std::vector<bool> showPeople(const cv::Mat& picture, const std::vector<BodyReading>& readings);
  // Each box's person as the pose landmark network reads them in the square of `scale` times the
  // box's height centred on it; an empty box where it reads nobody, or an animal
  // (showPeople).
  std::vector<cv::Rect2f> confirm(const cv::Mat& picture, const std::vector<cv::Rect2f>& boxes,
                                  float scale);

  std::shared_ptr<Model> segmenter_;
  std::unique_ptr<BodyReader> reader_;
  std::unique_ptr<BodyReader> segmentationReader_;
  std::unique_ptr<PeopleCheck> check_;
  std::vector<NearPerson> nearPeople_;
  std::vector<cv::Rect> nearAreas_;
  std::vector<FollowedArea> segmentedAreas_;
  std::vector<Person> people_;
  std::vector<Refusal> refused_;
  std::vector<BlobVerdict> verdicts_;
  cv::Size size_;
  cv::Mat thumbnail_;
  cv::Mat sweepGrey_;                 // the grey frame of the last sweep
  std::vector<cv::Rect2f> standing_;  // what HOG found in it
  long frame_ = 0;
  bool started_ = false;
  std::size_t crops_ = 0;
  std::size_t readings_ = 0;
  bool cut_ = false;
  long nextSweep_ = 0;
  long lastSweep_ = 0;
  std::size_t nextTile_ = 0;  // the first tile the pose detector runs on at the next sweep
  long lastTiling_ = 0;       // the frame of the last sweep that ran the pose detector
  long nextMoved_ = -1;       // the next frame that reads what moved since a shot's first sweep
};

}  // namespace quillet::platform
