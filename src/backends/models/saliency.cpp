#include "backends/models/saliency.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

// The spectral residual works on a 64 x 64 thumbnail; a map a little finer than that is plenty
// for region boxes and keeps the frame conversion cheap.
constexpr double MAP_LONG_SIDE = 128;
// A map pixel is salient when it is this many times the map's mean (the usual rule for
// spectral-residual maps).
constexpr double MEAN_FACTOR = 3.0;
// Components smaller than this share of the map are speckle, not objects.
constexpr double MINIMUM_AREA_SHARE = 0.01;
// Below this grey-level spread the frame is flat: the normalised map of a flat frame is noise.
constexpr double FLAT_SPREAD = 1.0;

struct Region {
  cv::Rect rect;
  int pixels;
};

}  // namespace

struct SaliencyDetector::Model {
  cv::Ptr<cv::saliency::StaticSaliencySpectralResidual> spectralResidual =
      cv::saliency::StaticSaliencySpectralResidual::create();
};

SaliencyDetector::SaliencyDetector() : model_(std::make_unique<Model>()) {}

SaliencyDetector::~SaliencyDetector() = default;

std::vector<SaliencyObservation> SaliencyDetector::attentionSaliency(const PixelBuffer& frame) {
  if (frame.width() <= 0 || frame.height() <= 0) {
    throw VisionHelperError("Unsupported pixel buffer.");
  }
  double scale =
      std::min(1.0, MAP_LONG_SIDE / static_cast<double>(std::max(frame.width(), frame.height())));
  cv::Size size(std::max(1, static_cast<int>(std::lround(frame.width() * scale))),
                std::max(1, static_cast<int>(std::lround(frame.height() * scale))));
  cv::Mat bgr = toBgr(frame, size);

  std::vector<NormalizedRect> objects;
  try {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::Scalar mean, spread;
    cv::meanStdDev(grey, mean, spread);
    if (spread[0] < FLAT_SPREAD) return {SaliencyObservation{objects}};

    cv::Mat map;
    if (!model_->spectralResidual->computeSaliency(bgr, map)) {
      throw VisionHelperError("The saliency map could not be computed.");
    }
    cv::patchNaNs(map, 0);
    cv::Mat salient = map > MEAN_FACTOR * cv::mean(map)[0];

    cv::Mat labels, stats, centroids;
    int count = cv::connectedComponentsWithStats(salient, labels, stats, centroids, 8, CV_32S);
    const double minimumPixels = MINIMUM_AREA_SHARE * map.cols * map.rows;
    std::vector<Region> regions;
    for (int label = 1; label < count; ++label) {  // 0 is the background
      int pixels = stats.at<int>(label, cv::CC_STAT_AREA);
      if (pixels < minimumPixels) continue;
      regions.push_back(
          {{stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
            stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT)},
           pixels});
    }
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.pixels > b.pixels; });

    const double width = map.cols, height = map.rows;
    for (const Region& region : regions) {
      const cv::Rect& r = region.rect;
      objects.push_back({r.x / width, r.y / height, r.width / width, r.height / height});
    }
  } catch (const cv::Exception&) {
    throw VisionHelperError("Saliency failed.");
  }
  return {SaliencyObservation{objects}};
}

}  // namespace quillet::platform
