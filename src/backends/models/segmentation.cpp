// The real segmentation service: the selfie segmentation networks for the person matte (over
// the whole frame, and over crops around people too small for that, distant_people.h), ISNet
// for foreground instances, split into connected components on video frames and along the
// picture's edges on stills, where an object in front of another is then parted from the largest
// (front_object.h). See segmentation.h for the contract.
#include "platform/segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "backends/models/distant_people.h"
#include "backends/models/front_object.h"
#include "backends/models/guided_filter.h"
#include "backends/models/inference.h"
#include "backends/models/instance_labels.h"
#include "backends/models/person_segmenter.h"
#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet {
namespace {

using platform::Model;

// Mattes and label maps keep the picture's aspect with at most this many pixels on the long
// side, and never more than the picture has.
constexpr int kMaxMapSide = 1024;

// The edge filter's window: its radius a part of the matte's long side (8 pixels of a 1024-pixel
// matte), and how strong an edge of the picture must be (a variance of the guide, grey levels 0
// to 1) to pass into the matte. On the composites with an exact truth, against no filter: IoU
// 0.737 -> 0.751, outline error 60.9 -> 57.3 (eps 1e-3: 0.748, 60.3; radius 4: 0.745, 57.2).
constexpr int kEdgeRadiusDivisor = 128;
constexpr double kEdgeEps = 1e-4;
// The filter puts an outline where the picture's edge is, but spreads the rise from landscape to
// person over most of its window (15 frame pixels at 1080p): the filtered matte is stretched about
// one half by this factor. On the composites with an exact truth, the outline error of near people
// fell from 29.3 to 27.4 on average (sitting, at two fifths of the frame, 48.3 to 40.8; every case
// as good or better) with the IoU unchanged; 1.5 and 2 gained more on most but lost on a person
// cut by the frame's edge and on hair.
constexpr double kEdgeStretch = 1.25;
// Over segmented people followed from crops (distant_people.h), whose filter's window is as small
// as the person: the outline error of people at a fifth of the frame's height fell 18.3 -> 16.6
// standing and 16.0 -> 15.7 with arms spread (1.25: 17.2, 16.5; none: 20.0, 19.5).
constexpr double kFollowedEdgeStretch = 1.5;

// The person probability under which the matte is clear: the matte stretches 0.25-0.75 to 0-1.
constexpr float kFaint = 0.25f;

cv::Size mapSize(std::int64_t width, std::int64_t height) {
  const double longSide = static_cast<double>(std::max(width, height));
  const double scale = std::min(1.0, kMaxMapSide / longSide);
  return {std::max(1, static_cast<int>(std::lround(static_cast<double>(width) * scale))),
          std::max(1, static_cast<int>(std::lround(static_cast<double>(height) * scale)))};
}

// Runs a piece of the service, turning OpenCV's failures into the system's own error, so nothing
// of the library, its text included, leaks past this file.
template <typename F>
auto guarded(F&& work) {
  try {
    return work();
  } catch (const cv::Exception&) {
    throw VisionHelperError("The vision service failed.");
  }
}

template <typename T>
PixelRows<T> toRows(const cv::Mat& mat) {
  PixelRows<T> rows;
  rows.width = mat.cols;
  rows.height = mat.rows;
  rows.bytesPerRow = static_cast<std::int64_t>(mat.cols * mat.elemSize());
  rows.data.resize(static_cast<std::size_t>(rows.bytesPerRow * rows.height));
  for (int y = 0; y < mat.rows; ++y) {
    std::memcpy(rows.data.data() + y * rows.bytesPerRow, mat.ptr(y),
                static_cast<std::size_t>(rows.bytesPerRow));
  }
  return rows;
}

// Edge-aware upsampling of a low-resolution probability map with a full-resolution grey guide:
// the fast guided filter (He and Sun, 2015). The linear coefficients of the guided filter are
// fitted at the map's own resolution, where they are smooth, and only they are upsampled; applied
// to the full-resolution guide they give edges that follow the picture's edges. The guided filter
// at full resolution costs 20 ms (grey guide) to 110 ms (colour guide) for a 1024 x 576 matte on
// this machine, several times the whole frame budget.
cv::Mat guidedUpsample(const cv::Mat& probability, const cv::Mat& guide) {
  cv::Mat smallGuide;
  cv::resize(guide, smallGuide, probability.size(), 0, 0, cv::INTER_AREA);
  smallGuide.convertTo(smallGuide, CV_32F, 1.0 / 255.0);
  // A window of 3 x 3 map pixels, about 12 matte pixels; eps sets how strong an edge of the guide
  // must be to pass into the matte (grey values 0 to 1).
  const cv::Size window(3, 3);
  const double eps = 1e-3;
  cv::Mat meanI, meanP, meanIP, meanII;
  cv::boxFilter(smallGuide, meanI, CV_32F, window);
  cv::boxFilter(probability, meanP, CV_32F, window);
  cv::boxFilter(smallGuide.mul(probability), meanIP, CV_32F, window);
  cv::boxFilter(smallGuide.mul(smallGuide), meanII, CV_32F, window);
  cv::Mat a = (meanIP - meanI.mul(meanP)) / (meanII - meanI.mul(meanI) + eps);
  cv::Mat b = meanP - a.mul(meanI);
  cv::boxFilter(a, a, CV_32F, window);
  cv::boxFilter(b, b, CV_32F, window);
  cv::Mat fullA, fullB;
  cv::resize(a, fullA, guide.size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(b, fullB, guide.size(), 0, 0, cv::INTER_LINEAR);
  // a * guide + b in one pass, into fullA, with OpenCV's own roundings: the guide's byte times
  // 1/255 as a float, that times a, then b added (as a float guide, a product and a sum, each a
  // picture of floats of its own, it took three passes more).
  CV_Assert(guide.type() == CV_8UC1);
  const float toUnit = static_cast<float>(1.0 / 255.0);
  for (int y = 0; y < fullA.rows; ++y) {
    float* out = fullA.ptr<float>(y);
    const float* shift = fullB.ptr<float>(y);
    const std::uint8_t* grey = guide.ptr<std::uint8_t>(y);
    for (int x = 0; x < fullA.cols; ++x) {
      const float unit = static_cast<float>(grey[x]) * toUnit;
      const float product = out[x] * unit;
      out[x] = product + shift[x];
    }
  }
  return fullA;
}

// Sharpens a matte (float, 0 to 1) along the colour picture's edges at the matte's own
// resolution, within the given areas: the guided filter (He, Sun and Tang) with the BGR picture
// as guide, each area with its own window's radius, then stretched by `stretch` about one half.
// It pulls an outline that a network drew at a coarser resolution onto the edges of the colours.
// Only the areas of near and segmented people are filtered: the filter's cost grows with the
// area it covers (over the blobs of every person of the street clip it cost about 10 ms of
// processor time a frame), and a distant person's outline is a few pixels long.
struct EdgeArea {
  cv::Rect box;
  int radius;
};

void refineEdges(cv::Mat& matte, const cv::Mat& picture, std::vector<EdgeArea> areas,
                 double stretch) {
  const double eps = kEdgeEps * 255.0 * 255.0;
  std::vector<EdgeArea> boxes;
  const cv::Rect whole(0, 0, matte.cols, matte.rows);
  for (EdgeArea area : areas) {
    area.box &= whole;
    if (area.box.empty()) continue;
    // Overlapping areas are filtered as one, with the larger window, so no pixel is filtered
    // twice.
    for (auto other = boxes.begin(); other != boxes.end();) {
      if ((other->box & area.box).area() > 0) {
        area.box |= other->box;
        area.radius = std::max(area.radius, other->radius);
        other = boxes.erase(other);
      } else {
        ++other;
      }
    }
    boxes.push_back(area);
  }
  for (const EdgeArea& area : boxes) {
    cv::Mat refined = guidedFilter(picture(area.box), matte(area.box), area.radius, eps);
    refined.convertTo(refined, CV_32F, stretch, 0.5 * (1.0 - stretch));
    cv::threshold(refined, refined, 1.0, 1.0, cv::THRESH_TRUNC);
    cv::threshold(refined, refined, 0.0, 0.0, cv::THRESH_TOZERO);
    refined.copyTo(matte(area.box));
  }
}

// Person mattes of the frames of one pass: near people from the selfie network's whole-frame
// view, people too small for it from crops around each (distant_people.h).
class SelfieSegmenter : public PersonSegmenter {
 public:
  explicit SelfieSegmenter(bool distantPeople) {
    if (distantPeople) distant_ = std::make_unique<platform::DistantPeople>();
  }

  std::optional<PixelRows<std::uint8_t>> segment(const PixelBuffer& frame) override {
    return guarded([&] { return segmentFrame(frame); });
  }

  std::size_t distantPeopleFound() const { return distant_ ? distant_->peopleFound() : 0; }

  platform::DistantPeople::Work distantPeopleWork() const {
    return distant_ ? distant_->lastWork() : platform::DistantPeople::Work{};
  }

 private:
  std::optional<PixelRows<std::uint8_t>> segmentFrame(const PixelBuffer& frame) {
    if (frame.width() <= 0 || frame.height() <= 0) return std::nullopt;
    // The landscape network (144 x 256) suits frames wider than 4:3, the general one (256 x 256)
    // everything else; 4:3 lies as far from one as from the other.
    const bool landscape = frame.width() * 3 > frame.height() * 4;
    const std::string name =
        landscape ? "selfie_segmentation_landscape.onnx" : "selfie_segmentation.onnx";
    const cv::Size input = landscape ? cv::Size(256, 144) : cv::Size(256, 256);
    auto& model = landscape ? landscape_ : general_;
    if (!model) model = platform::loadModel(name);

    const cv::Size matteSize = mapSize(frame.width(), frame.height());
    const cv::Mat bgr = toBgr(frame, matteSize);
    const cv::Mat blob = platform::inputBlob(shrunk(bgr, input), true, 1.0 / 255.0, 0.0);
    const cv::Mat result = model->run(blob);
    cv::Mat probability = platform::outputPlane(result, name).clone();
    smoothOverTime(probability);

    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    if (distant_) {
      distant_->startFrame(bgr, grey);
      distant_->dropEmptyBlobs(probability, bgr);
    }
    dropFaintClouds(probability);
    cv::Mat soft = guidedUpsample(probability, grey);
    if (distant_) {
      distant_->matteNearPeople(soft, bgr);
      distant_->addTo(soft, bgr);
    }
    // The network's probabilities fade out over several of its pixels around a person; stretching
    // 0.25-0.75 to 0-1 keeps that fade from showing as a glow once upsampled.
    soft.convertTo(soft, CV_32F, 2.0, -0.5);
    cv::threshold(soft, soft, 1.0, 1.0, cv::THRESH_TRUNC);
    cv::threshold(soft, soft, 0.0, 0.0, cv::THRESH_TOZERO);
    if (distant_) {
      const int radius = std::max(2, std::max(soft.cols, soft.rows) / kEdgeRadiusDivisor);
      std::vector<EdgeArea> near;
      for (const cv::Rect& box : distant_->nearPeopleAreas()) near.push_back({box, radius});
      refineEdges(soft, bgr, near, kEdgeStretch);
      std::vector<EdgeArea> segmented;
      for (const auto& [box, own] : distant_->segmentedAreas()) segmented.push_back({box, own});
      refineEdges(soft, bgr, segmented, kFollowedEdgeStretch);
    }
    cv::Mat matte;
    soft.convertTo(matte, CV_8U, 255.0);
    return toRows<std::uint8_t>(matte);
  }

  // Clears the patches of the map that stay under one half throughout and touch nothing that
  // reaches it: the network hesitates over a road or a lawn beside walkers (0.3 to 0.4), which the
  // stretch below turns into a grey cloud of a quarter's alpha, plainly visible once the
  // background is replaced. A person's own fade is kept: it joins the person's sure pixels.
  static void dropFaintClouds(cv::Mat& probability) {
    cv::Mat labels;
    const int count = cv::connectedComponents(probability > kFaint, labels, 8, CV_32S);
    if (count <= 1) return;
    std::vector<std::uint8_t> sure(static_cast<std::size_t>(count), 0);
    for (int y = 0; y < probability.rows; ++y) {
      const float* p = probability.ptr<float>(y);
      const int* label = labels.ptr<int>(y);
      for (int x = 0; x < probability.cols; ++x) {
        if (p[x] >= 0.5f) sure[static_cast<std::size_t>(label[x])] = 1;
      }
    }
    for (int y = 0; y < probability.rows; ++y) {
      float* p = probability.ptr<float>(y);
      const int* label = labels.ptr<int>(y);
      for (int x = 0; x < probability.cols; ++x) {
        if (label[x] > 0 && !sure[static_cast<std::size_t>(label[x])]) p[x] = 0.0f;
      }
    }
  }

  // Blends the new probabilities with the previous frame's, as a sequence handler does: where
  // the new frame is sure (near 0 or 1) it is taken almost as it is, where it hesitates the
  // previous frame weighs up to kHold. Keeps mattes of a still person from flickering while a
  // moving one is followed at once wherever the network is confident.
  void smoothOverTime(cv::Mat& probability) {
    constexpr float kHold = 0.7f;
    if (previous_.size() == probability.size()) {
      for (int y = 0; y < probability.rows; ++y) {
        float* now = probability.ptr<float>(y);
        const float* before = previous_.ptr<float>(y);
        for (int x = 0; x < probability.cols; ++x) {
          const float confidence = std::abs(2.0f * now[x] - 1.0f);
          const float hold = kHold * (1.0f - confidence);
          now[x] = now[x] * (1.0f - hold) + before[x] * hold;
        }
      }
    }
    probability.copyTo(previous_);
  }

  std::shared_ptr<Model> general_;
  std::shared_ptr<Model> landscape_;
  cv::Mat previous_;
  std::unique_ptr<platform::DistantPeople> distant_;
};

// Foreground instances of one picture: a label map at map size, the foreground probability at
// the same size, and the picture itself at full size for the masked images.
class IsnetInstances : public InstanceObservation {
 public:
  IsnetInstances(cv::Mat labels, int count, cv::Mat probability, cv::Mat picture)
      : labels_(std::move(labels)),
        count_(count),
        probability_(std::move(probability)),
        picture_(std::move(picture)) {}

  PixelRows<std::uint8_t> instanceMask() const override { return toRows<std::uint8_t>(labels_); }

  std::vector<int> allInstances() const override {
    std::vector<int> numbers(static_cast<std::size_t>(count_));
    std::iota(numbers.begin(), numbers.end(), 1);
    return numbers;
  }

  PixelRows<float> scaledMask(int instance) override {
    return guarded([&] {
      const Placed mask = place(instance);
      PixelRows<float> rows = emptyRows<float>(1);
      if (mask.box.empty()) return rows;
      mask.soft.copyTo(rowsMat(rows, CV_32F)(mask.box));
      return rows;
    });
  }

  PixelRows<std::uint8_t> maskedImage(int instance) override {
    return guarded([&] {
      const Placed mask = place(instance);
      PixelRows<std::uint8_t> rows = emptyRows<std::uint8_t>(4);
      if (mask.box.empty()) return rows;
      cv::Mat alpha;
      mask.soft.convertTo(alpha, CV_8U, 255.0);
      cv::Mat rgba = rowsMat(rows, CV_8UC4)(mask.box);
      cv::cvtColor(picture_(mask.box), rgba, cv::COLOR_BGR2RGBA);
      // Colour where nothing shows is cleared, so a hidden part of the picture cannot leak out of
      // a cut-out through a later edit of its alpha.
      rgba.setTo(cv::Scalar::all(0), alpha == 0);
      const int fromTo[] = {0, 3};
      cv::mixChannels(&alpha, 1, &rgba, 1, fromTo, 1);
      return rows;
    });
  }

 private:
  // An instance's soft mask at the picture's size, as the part that can be nonzero (`box`, in
  // picture pixels) and its values there; everything outside the box is 0.
  struct Placed {
    cv::Rect box;
    cv::Mat soft;  // CV_32F, box-sized
  };

  // Zeroed rows at the picture's size with `channels` values of T per pixel.
  template <typename T>
  PixelRows<T> emptyRows(int channels) const {
    PixelRows<T> rows;
    rows.width = picture_.cols;
    rows.height = picture_.rows;
    rows.bytesPerRow = static_cast<std::int64_t>(picture_.cols) * channels * sizeof(T);
    rows.data.resize(static_cast<std::size_t>(rows.bytesPerRow * rows.height));
    return rows;
  }

  template <typename T>
  static cv::Mat rowsMat(PixelRows<T>& rows, int type) {
    return cv::Mat(static_cast<int>(rows.height), static_cast<int>(rows.width), type,
                   rows.data.data(), static_cast<std::size_t>(rows.bytesPerRow));
  }

  // The foreground probability over the instance and a thin band around it (where its edge fades
  // below one half), excluding other instances, scaled to the picture's size bilinearly as a
  // whole-picture resize would, but only over the instance's box: at 12 megapixels a whole
  // picture of floats per instance costs more than the network's own map.
  Placed place(int instance) const {
    if (instance < 1 || instance > count_) {
      throw VisionHelperError("There is no foreground instance " + std::to_string(instance) + ".");
    }
    // The network's edge fades over two or three of its 1024 pixels, never more map pixels than
    // that, as the map is at most as fine. A wider band also lets in the faint parts of whatever
    // lies near the object (bits of a leaf behind it), a haze around the cut-out.
    constexpr int band = 3;
    cv::Mat region;
    cv::dilate(labels_ == instance, region,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * band + 1, 2 * band + 1)));
    region &= (labels_ == 0) | (labels_ == instance);
    cv::Mat soft = cv::Mat::zeros(probability_.size(), CV_32F);
    probability_.copyTo(soft, region);
    const cv::Rect inMap = cv::boundingRect(region);
    if (inMap.empty()) return {};
    // Picture pixel X samples the map at (X + 0.5) * scale - 0.5; a map pixel reaches the picture
    // pixels up to one map pixel either side of it.
    const double scaleX = static_cast<double>(labels_.cols) / picture_.cols;
    const double scaleY = static_cast<double>(labels_.rows) / picture_.rows;
    const int left = std::max(0, static_cast<int>(std::floor((inMap.x - 1) / scaleX)));
    const int top = std::max(0, static_cast<int>(std::floor((inMap.y - 1) / scaleY)));
    const int right =
        std::min(picture_.cols, static_cast<int>(std::ceil((inMap.x + inMap.width + 1) / scaleX)));
    const int bottom =
        std::min(picture_.rows, static_cast<int>(std::ceil((inMap.y + inMap.height + 1) / scaleY)));
    const cv::Rect box(left, top, right - left, bottom - top);
    const cv::Matx23d toMap(scaleX, 0, (left + 0.5) * scaleX - 0.5, 0, scaleY,
                            (top + 0.5) * scaleY - 0.5);
    cv::Mat part;
    cv::warpAffine(soft, part, toMap, box.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return {box, part};
  }

  cv::Mat labels_;
  int count_;
  cv::Mat probability_;
  cv::Mat picture_;
};

class OnnxSegmentationService : public SegmentationService {
 public:
  std::unique_ptr<PersonSegmenter> personSegmenter() override {
    return platform::makePersonSegmenter(true);
  }

  std::unique_ptr<InstanceObservation> foregroundInstances(const PixelBuffer& image,
                                                           InstanceDetail detail) override {
    return guarded([&] { return split(image, detail); });
  }

 private:
  static std::unique_ptr<InstanceObservation> split(const PixelBuffer& image,
                                                    InstanceDetail detail) {
    if (image.width() <= 0 || image.height() <= 0) return nullptr;
    const bool fast = detail == InstanceDetail::fast;
    // Video frames take the 384 network: about 0.4 of the 512 network's time, so a followed
    // subject keeps up with a couple of frames a second, and on the test picture its mask agrees
    // with the full network's better than the 512 one does.
    const std::string name = fast ? "isnet-384.onnx" : "isnet-1024.onnx";
    const int side = fast ? 384 : 1024;
    auto model = platform::loadModel(name);

    cv::Mat picture = toBgr(image);
    const cv::Mat blob =
        platform::inputBlob(shrunk(picture, cv::Size(side, side)), true, 1.0 / 256.0, 128.0);
    const cv::Mat result = model->run(blob, "output");
    const cv::Mat output = platform::outputPlane(result, name);

    const cv::Size size = mapSize(image.width(), image.height());
    cv::Mat probability;
    cv::resize(output, probability, size, 0, 0, cv::INTER_LINEAR);
    cv::Mat labels;
    int count = fast ? componentInstances(probability, labels)
                     : splitInstances(probability, toBgr(image, size), labels);
    if (!fast) platform::splitFrontObject(picture, labels, count);
    if (count == 0) return nullptr;
    return std::make_unique<IsnetInstances>(std::move(labels), count, std::move(probability),
                                            std::move(picture));
  }

  // Foreground (probability at least one half) split into 8-connected components, for video
  // frames: a followed subject must not change shape from frame to frame with how a split falls.
  // Components under kSpeck of the map are dropped as noise. Labels are numbered by area, largest
  // first (equal areas: the one whose first pixel comes first in row order first), at most 255.
  static int componentInstances(const cv::Mat& probability, cv::Mat& labels) {
    constexpr double kSpeck = 0.001;
    cv::Mat components, stats, centroids;
    const int found = cv::connectedComponentsWithStats(probability >= 0.5f, components, stats,
                                                       centroids, 8, CV_32S);
    const double minArea = kSpeck * probability.rows * probability.cols;
    std::vector<int> area(static_cast<std::size_t>(found), 0);
    for (int c = 1; c < found; ++c)
      area[static_cast<std::size_t>(c)] = stats.at<int>(c, cv::CC_STAT_AREA);
    return platform::numberByArea(components, area, minArea, labels);
  }

  // Foreground (probability at least one half) split into instances. The network marks every
  // salient thing in one map, so objects that touch or overlap in the picture (fruit on a toy
  // wheel, a mixer before a flower pot) come out as one connected region. Such a region is split
  // along the picture's own edges: the sure cores of the map (kSure and above, at least kCore of
  // the map) seed a watershed over the picture's colours within their region, and an instance is
  // the part of the region its seed floods. Cores of one region whose colours match (a fuzzy or
  // ragged object is sure of several patches) seed one instance together. A region with one seed
  // is one instance, and one without a core of that size is one too, as a soft object has none.
  // Regions and instances under kSpeck of the map are dropped as noise. Labels are numbered by
  // area, largest first (equal areas: the lower seed first), at most 255.
  static int splitInstances(const cv::Mat& probability, const cv::Mat& picture, cv::Mat& labels) {
    constexpr double kSpeck = 0.001;
    constexpr float kSure = 0.9f;
    constexpr double kCore = 0.005;
    // Bhattacharyya distance between two cores' colour histograms under which they are taken
    // for one object: patches of one object measure 0.2-0.35 here, touching objects 0.6-0.9.
    constexpr double kSameColours = 0.45;
    const double mapArea = static_cast<double>(probability.rows) * probability.cols;
    const cv::Mat foreground = probability >= 0.5f;

    cv::Mat regionOf, regionStats, coreOf, coreStats, centroids;
    const int regions =
        cv::connectedComponentsWithStats(foreground, regionOf, regionStats, centroids, 8, CV_32S);
    const int cores = cv::connectedComponentsWithStats(probability >= kSure, coreOf, coreStats,
                                                       centroids, 8, CV_32S);
    std::vector<int> regionOfCore(static_cast<std::size_t>(cores), 0);
    for (int y = 0; y < coreOf.rows; ++y) {
      const int* core = coreOf.ptr<int>(y);
      const int* region = regionOf.ptr<int>(y);
      for (int x = 0; x < coreOf.cols; ++x) {
        regionOfCore[static_cast<std::size_t>(core[x])] = region[x];
      }
    }

    // Seeds, numbered from 1: each core of a useful size, unless its colours match those of an
    // earlier core of the same region.
    cv::Mat lab;
    cv::cvtColor(picture, lab, cv::COLOR_BGR2Lab);
    std::vector<int> seedOfCore(static_cast<std::size_t>(cores), 0);
    std::vector<std::pair<int, cv::Mat>> seedCores;  // core number, colour histogram
    int seeds = 0;
    for (int c = 1; c < cores; ++c) {
      if (coreStats.at<int>(c, cv::CC_STAT_AREA) < kCore * mapArea) continue;
      const int channels[] = {0, 1, 2};
      const int bins[] = {4, 8, 8};
      const float range[] = {0, 256};
      const float* ranges[] = {range, range, range};
      cv::Mat histogram;
      cv::calcHist(&lab, 1, channels, coreOf == c, histogram, 3, bins, ranges);
      cv::normalize(histogram, histogram, 1, 0, cv::NORM_L1);
      int seed = 0;
      for (const auto& [other, otherHistogram] : seedCores) {
        if (regionOfCore[static_cast<std::size_t>(other)] ==
                regionOfCore[static_cast<std::size_t>(c)] &&
            cv::compareHist(histogram, otherHistogram, cv::HISTCMP_BHATTACHARYYA) < kSameColours) {
          seed = seedOfCore[static_cast<std::size_t>(other)];
          break;
        }
      }
      seedOfCore[static_cast<std::size_t>(c)] = seed ? seed : ++seeds;
      seedCores.emplace_back(c, std::move(histogram));
    }
    // The seeds of each region; a region without one seeds itself unless it is a speck.
    std::vector<std::vector<int>> seedsOf(static_cast<std::size_t>(regions));
    for (int c = 1; c < cores; ++c) {
      const int seed = seedOfCore[static_cast<std::size_t>(c)];
      auto& own = seedsOf[static_cast<std::size_t>(regionOfCore[static_cast<std::size_t>(c)])];
      if (seed && std::find(own.begin(), own.end(), seed) == own.end()) own.push_back(seed);
    }
    for (int r = 1; r < regions; ++r) {
      if (seedsOf[static_cast<std::size_t>(r)].empty() &&
          regionStats.at<int>(r, cv::CC_STAT_AREA) >= kSpeck * mapArea) {
        seedsOf[static_cast<std::size_t>(r)].push_back(++seeds);
      }
    }
    if (seeds == 0) {
      labels = cv::Mat::zeros(probability.size(), CV_8U);
      return 0;
    }

    // Each pixel's seed: the one seed of its region, or, in a region of several, its core's seed
    // and 0 between the cores, for the watershed to decide. Specks get none.
    cv::Mat markers(probability.size(), CV_32S);
    for (int y = 0; y < markers.rows; ++y) {
      int* marker = markers.ptr<int>(y);
      const int* core = coreOf.ptr<int>(y);
      const int* region = regionOf.ptr<int>(y);
      for (int x = 0; x < markers.cols; ++x) {
        const auto& own = seedsOf[static_cast<std::size_t>(region[x])];
        marker[x] = region[x] == 0 || own.empty() ? 0
                    : own.size() == 1             ? own.front()
                                                  : seedOfCore[static_cast<std::size_t>(core[x])];
      }
    }
    // A region of several seeds is split by a watershed over its box of the picture, from its own
    // cores only. There is no background marker: only the region's pixels are kept anyway, and a
    // background flood would take the fine parts of ragged objects.
    for (int r = 1; r < regions; ++r) {
      if (seedsOf[static_cast<std::size_t>(r)].size() < 2) continue;
      const cv::Rect box(
          regionStats.at<int>(r, cv::CC_STAT_LEFT), regionStats.at<int>(r, cv::CC_STAT_TOP),
          regionStats.at<int>(r, cv::CC_STAT_WIDTH), regionStats.at<int>(r, cv::CC_STAT_HEIGHT));
      cv::Mat flood = cv::Mat::zeros(box.size(), CV_32S);
      const cv::Mat inRegion = regionOf(box) == r;
      markers(box).copyTo(flood, inRegion);
      cv::watershed(picture(box), flood);
      flood.copyTo(markers(box), inRegion);
    }

    std::vector<int> area(static_cast<std::size_t>(seeds) + 1, 0);
    for (int y = 0; y < markers.rows; ++y) {
      int* marker = markers.ptr<int>(y);
      for (int x = 0; x < markers.cols; ++x) {
        if (marker[x] > 0) {
          ++area[static_cast<std::size_t>(marker[x])];
        } else {
          marker[x] = 0;
        }
      }
    }
    return platform::numberByArea(markers, area, kSpeck * mapArea, labels);
  }
};

}  // namespace

namespace platform {

std::unique_ptr<PersonSegmenter> makePersonSegmenter(bool distantPeople) {
  return std::make_unique<SelfieSegmenter>(distantPeople);
}

std::size_t distantPeopleFound(const PersonSegmenter& segmenter) {
  const auto* selfie = dynamic_cast<const SelfieSegmenter*>(&segmenter);
  return selfie ? selfie->distantPeopleFound() : 0;
}

DistantPeopleWork distantPeopleWork(const PersonSegmenter& segmenter) {
  const auto* selfie = dynamic_cast<const SelfieSegmenter*>(&segmenter);
  if (!selfie) return {};
  const DistantPeople::Work work = selfie->distantPeopleWork();
  return {work.crops, work.readings, work.cut};
}

}  // namespace platform

std::unique_ptr<SegmentationService> makeSegmentationService() {
  return std::make_unique<OnnxSegmentationService>();
}

}  // namespace quillet
