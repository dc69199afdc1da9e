// The real segmentation service: the selfie segmentation networks for the person matte (over
// the whole frame, and over crops around people too small for that, distant_people.h), ISNet
// plus connected components for foreground instances. See segmentation.h for the contract.
#include "platform/segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "backends/models/distant_people.h"
#include "backends/models/inference.h"
#include "backends/models/person_segmenter.h"
#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet {
namespace {

using platform::Model;

// Mattes and label maps keep the picture's aspect with at most this many pixels on the long
// side, and never more than the picture has.
constexpr int kMaxMapSide = 1024;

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
// to the full-resolution guide they give edges that follow the picture's edges. OpenCV's
// ximgproc guidedFilter works at full resolution only, which costs 20 ms (grey guide) to 110 ms
// (colour guide) for a 1024 x 576 matte on this machine, several times the whole frame budget.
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
  cv::Mat fullA, fullB, fullGuide;
  cv::resize(a, fullA, guide.size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(b, fullB, guide.size(), 0, 0, cv::INTER_LINEAR);
  guide.convertTo(fullGuide, CV_32F, 1.0 / 255.0);
  return fullA.mul(fullGuide) + fullB;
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
    cv::Mat soft = guidedUpsample(probability, grey);
    if (distant_) distant_->addTo(soft, bgr);
    // The network's probabilities fade out over several of its pixels around a person; stretching
    // 0.25-0.75 to 0-1 keeps that fade from showing as a glow once upsampled.
    cv::Mat matte;
    soft.convertTo(matte, CV_8U, 2 * 255.0, -0.25 * 2 * 255.0);
    return toRows<std::uint8_t>(matte);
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
    return guarded([&] { return toRows<float>(fullMask(instance)); });
  }

  PixelRows<std::uint8_t> maskedImage(int instance) override {
    return guarded([&] { return cutOut(instance); });
  }

 private:
  PixelRows<std::uint8_t> cutOut(int instance) const {
    const cv::Mat mask = fullMask(instance);
    cv::Mat alpha;
    mask.convertTo(alpha, CV_8U, 255.0);
    cv::Mat rgba;
    cv::cvtColor(picture_, rgba, cv::COLOR_BGR2RGBA);
    // Colour where nothing shows is cleared, so a hidden part of the picture cannot leak out of
    // a cut-out through a later edit of its alpha.
    rgba.setTo(cv::Scalar::all(0), alpha == 0);
    const int fromTo[] = {0, 3};
    cv::mixChannels(&alpha, 1, &rgba, 1, fromTo, 1);
    return toRows<std::uint8_t>(rgba);
  }

  // The instance's soft mask at the picture's size: the foreground probability over the instance
  // and a thin band around it (where its edge fades below one half), excluding other instances.
  cv::Mat fullMask(int instance) const {
    if (instance < 1 || instance > count_) {
      throw VisionHelperError("There is no foreground instance " + std::to_string(instance) + ".");
    }
    const int band = std::max(2, std::max(labels_.cols, labels_.rows) / 100);
    cv::Mat region;
    cv::dilate(labels_ == instance, region,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * band + 1, 2 * band + 1)));
    region &= (labels_ == 0) | (labels_ == instance);
    cv::Mat soft = cv::Mat::zeros(probability_.size(), CV_32F);
    probability_.copyTo(soft, region);
    cv::Mat full;
    cv::resize(soft, full, picture_.size(), 0, 0, cv::INTER_LINEAR);
    return full;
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
    const int count = splitInstances(probability, toBgr(image, size), labels);
    if (count == 0) return nullptr;
    return std::make_unique<IsnetInstances>(std::move(labels), count, std::move(probability),
                                            std::move(picture));
  }

  // Foreground (probability at least one half) split into instances. The network marks every
  // salient thing in one map, so objects that touch or overlap in the picture (a toy on a shelf
  // against the box behind it, a plant against its pot) come out as one connected region. Each
  // such region is therefore split where the picture's own edges and dips of the probability
  // meet: the sure cores of the map (kSure and above, at least kCore of the map) seed a watershed
  // over the picture blended with the map, against a background of everything the network
  // rejects (under kUnsure). A region without a sure core of that size seeds itself, as a soft
  // object has no core. An instance is what its seed floods, where the probability is at least
  // one half. Instances under kSpeck of the map are dropped as noise. Labels are numbered by
  // area, largest first (equal areas: the lower seed first), at most 255.
  static int splitInstances(const cv::Mat& probability, const cv::Mat& picture, cv::Mat& labels) {
    constexpr double kSpeck = 0.001;
    constexpr float kSure = 0.9f, kUnsure = 0.1f;
    constexpr double kCore = 0.01;
    const double mapArea = static_cast<double>(probability.rows) * probability.cols;
    const cv::Mat foreground = probability >= 0.5f;

    // Markers: 1 for the background, 2 and up for the seeds, 0 for what the watershed decides.
    cv::Mat markers = cv::Mat::zeros(probability.size(), CV_32S);
    int seeds = 0;
    cv::Mat components, stats, centroids;
    const int cores = cv::connectedComponentsWithStats(probability >= kSure, components, stats,
                                                       centroids, 8, CV_32S);
    for (int c = 1; c < cores; ++c) {
      if (stats.at<int>(c, cv::CC_STAT_AREA) >= kCore * mapArea) {
        markers.setTo(2 + seeds++, components == c);
      }
    }
    const int regions =
        cv::connectedComponentsWithStats(foreground, components, stats, centroids, 8, CV_32S);
    std::vector<bool> seeded(static_cast<std::size_t>(regions), false);
    for (int y = 0; y < markers.rows; ++y) {
      const int* marker = markers.ptr<int>(y);
      const int* region = components.ptr<int>(y);
      for (int x = 0; x < markers.cols; ++x) {
        if (marker[x] > 1) seeded[static_cast<std::size_t>(region[x])] = true;
      }
    }
    for (int c = 1; c < regions; ++c) {
      if (!seeded[static_cast<std::size_t>(c)] &&
          stats.at<int>(c, cv::CC_STAT_AREA) >= kSpeck * mapArea) {
        markers.setTo(2 + seeds++, components == c);
      }
    }
    if (seeds == 0) {
      labels = cv::Mat::zeros(probability.size(), CV_8U);
      return 0;
    }
    markers.setTo(1, probability < kUnsure);

    // The guide: the picture's colours, half weighted, and the probability as grey, so a boundary
    // follows an edge of the picture where there is one and a dip of the map where there is not.
    cv::Mat grey, guide;
    probability.convertTo(grey, CV_8U, 255.0);
    cv::cvtColor(grey, grey, cv::COLOR_GRAY2BGR);
    cv::addWeighted(picture, 0.5, grey, 0.5, 0.0, guide);
    cv::watershed(guide, markers);

    std::vector<int> area(static_cast<std::size_t>(seeds), 0);
    for (int y = 0; y < markers.rows; ++y) {
      int* marker = markers.ptr<int>(y);
      const std::uint8_t* fore = foreground.ptr<std::uint8_t>(y);
      for (int x = 0; x < markers.cols; ++x) {
        if (marker[x] > 1 && fore[x]) {
          ++area[static_cast<std::size_t>(marker[x] - 2)];
        } else {
          marker[x] = 0;
        }
      }
    }
    std::vector<int> kept;
    for (int s = 0; s < seeds; ++s) {
      if (area[static_cast<std::size_t>(s)] >= kSpeck * mapArea) kept.push_back(s);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
      return area[static_cast<std::size_t>(a)] > area[static_cast<std::size_t>(b)];
    });
    if (kept.size() > 255) kept.resize(255);
    std::vector<std::uint8_t> relabel(static_cast<std::size_t>(seeds) + 2, 0);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      relabel[static_cast<std::size_t>(kept[i]) + 2] = static_cast<std::uint8_t>(i + 1);
    }
    labels.create(probability.size(), CV_8U);
    for (int y = 0; y < labels.rows; ++y) {
      const int* from = markers.ptr<int>(y);
      std::uint8_t* to = labels.ptr<std::uint8_t>(y);
      for (int x = 0; x < labels.cols; ++x) to[x] = relabel[static_cast<std::size_t>(from[x])];
    }
    return static_cast<int>(kept.size());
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
