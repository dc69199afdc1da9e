// DistantPeople: the person matte of people too small for the selfie network's whole-frame view,
// kept from frame to frame over one sequence. Internal to the back ends; the person segmenter
// (segmentation.cpp) adds its work to the whole-frame matte.
//
// The whole-frame pass sees a 1080p frame at 256 x 144, where a person a tenth of the frame's
// height is 14 pixels tall: it misses such people and mattes sunlit patches of ground instead.
// This pass finds people with people_finder.h (HOG candidates, each confirmed by the pose
// landmark network) and mattes each from a square crop centred on them, 1.5 times their height,
// through the general selfie network, which is sure of a person of that size. The crop's matte
// is pasted around the person's box with a soft edge (the larger value wins).
//
// Keeping it fast in video: finding people costs a HOG pass over the frame and a landmark reading
// per new candidate, so it is done on the first frame, every SWEEP_INTERVAL frames, soon after a
// person is lost inside the frame, and after a cut (the frame's thumbnail changes a lot, or its
// size). Between, each person is followed by their own matte: the blob of the crop's matte that
// overlaps where they stood gives where they stand now, and the next crop is centred there. A
// person's crop is matted every other frame; in between the last matte moves along their step.
// A person whose matte vanishes is lost; one that HOG does not find again at a sweep is read by
// the landmark network again and dropped unless it still shows a person.
//
// What the whole-frame pass leaves: in a shot without a near person (no blob of the whole-frame
// map NEAR_BLOB of its height or width), its small blobs are dropped, whether or not someone
// stands there: far people come from their crops, and a blob nobody stands in (a patch of gravel,
// a road sign) goes. A shot with a near person keeps the whole-frame matte exactly.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace quillet::platform {

class Model;
class BodyReader;

class DistantPeople {
 public:
  DistantPeople();
  ~DistantPeople();
  DistantPeople(const DistantPeople&) = delete;
  DistantPeople& operator=(const DistantPeople&) = delete;

  // Drops the small blobs of a whole-frame probability map (float, 0 to 1) when it has no large
  // one (no near person), in place. Stateless.
  static void dropSmallBlobs(cv::Mat& probability);

  // Adds the mattes of the distant people of the next frame of the sequence to `matte` (float
  // probabilities 0 to 1 at the size of `picture`, the pointwise larger value wins). `picture` is
  // the frame as 8-bit BGR, `grey` the same in grey. A frame of another size than the previous
  // one starts the sequence afresh.
  void addTo(cv::Mat& matte, const cv::Mat& picture, const cv::Mat& grey);

  // How many people the last frame's matte holds from this pass.
  std::size_t peopleFound() const { return people_.size(); }

 private:
  struct Person {
    cv::Rect2f box;        // the person's extent, picture pixels
    int sweepsUnseen = 0;  // sweeps in a row in which HOG did not find the person
    bool lost = false;
    long mattedAt = -1;  // the frame of the person's last crop
    cv::Mat matte;       // that crop's matte (float), over `shown` of the picture
    cv::Rect shown;
    cv::Point2f mattedCentre;  // the centre of the person's box then
    cv::Point2f step{0, 0};    // how far the person moves per frame
  };

  struct Refusal {
    cv::Rect2f box;  // a HOG candidate the landmark network did not take for a person
    long frame = 0;
  };

  bool isCut(const cv::Mat& grey);
  void sweep(const cv::Mat& picture, const cv::Mat& grey);
  std::vector<cv::Rect2f> confirm(const cv::Mat& picture, const std::vector<cv::Rect2f>& boxes);

  std::shared_ptr<Model> segmenter_;
  std::unique_ptr<BodyReader> reader_;
  std::vector<Person> people_;
  std::vector<Refusal> refused_;
  cv::Size size_;
  cv::Mat thumbnail_;
  long frame_ = 0;
  long nextSweep_ = 0;
  long lastSweep_ = 0;
};

}  // namespace quillet::platform
