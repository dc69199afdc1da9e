// The colour guided filter on pictures whose result is known: a flat guide leaves plain
// smoothing (the mean of the window means), and an edge of the guide that the map shares survives
// the filter, also between two colours of the same brightness, unless eps drowns it.
#include "backends/models/guided_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

namespace quillet {
namespace {

// Small windows are summed as taps and large ones by the box filter: each gives the same tent.
TEST(GuidedFilter, AFlatGuideSpreadsAnImpulseIntoTheTentOfTwoWindowMeans) {
  for (const int radius : {1, 2, 4, 5, 9}) {
    SCOPED_TRACE(radius);
    const int side = 2 * radius + 1, size = 41, middle = size / 2;
    const cv::Mat guide(size, size, CV_8UC3, cv::Scalar(90, 140, 30));
    cv::Mat map = cv::Mat::zeros(size, size, CV_32F);
    map.at<float>(middle, middle) = 1;
    const cv::Mat out = guidedFilter(guide, map, radius, 6.5);
    ASSERT_EQ(out.type(), CV_32F);
    // The mean of the window means: at offset (dx, dy) the product of the two triangle weights
    // (side - |d|) / side^2; nothing beyond 2 r; the impulse's mass kept.
    for (int y = 0; y < out.rows; ++y) {
      for (int x = 0; x < out.cols; ++x) {
        const int dx = std::abs(x - middle), dy = std::abs(y - middle);
        const double expected = dx > 2 * radius || dy > 2 * radius
                                    ? 0.0
                                    : double(side - dx) * (side - dy) / std::pow(side, 4);
        ASSERT_NEAR(out.at<float>(y, x), expected, 1e-6) << "at " << x << ", " << y;
      }
    }
    EXPECT_NEAR(cv::sum(out)[0], 1.0, 1e-5);
  }
}

TEST(GuidedFilter, AnEdgeOfTheGuideThatTheMapSharesIsKeptUnlessEpsDrownsIt) {
  struct Case {
    const char* name;
    cv::Scalar left, right;  // the guide's two halves, BGR
    double eps;
    bool kept;
  };
  const Case cases[] = {
      {"black and white", {0, 0, 0}, {255, 255, 255}, 6.5, true},
      // Red against a green of the same grey level: an edge only in colour.
      {"colours of one brightness", {0, 0, 200}, {0, 102, 0}, 6.5, true},
      {"faint", {100, 100, 100}, {110, 110, 110}, 6.5, true},
      // eps far above the edge's variance: the fit is flat and the map merely smoothed.
      {"drowned", {100, 100, 100}, {110, 110, 110}, 1e6, false},
  };
  const int radius = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat guide(24, 40, CV_8UC3, c.left);
    guide.colRange(20, 40).setTo(c.right);
    cv::Mat map = cv::Mat::zeros(24, 40, CV_32F);
    map.colRange(20, 40).setTo(1.0);
    const cv::Mat out = guidedFilter(guide, map, radius, c.eps);
    // The two columns on either side of the edge, in the middle row (a plain smoothing of the
    // step would leave 4/9 and 5/9 there).
    const float before = out.at<float>(12, 19), after = out.at<float>(12, 20);
    if (c.kept) {
      EXPECT_LT(before, 0.1) << before;
      EXPECT_GT(after, 0.9) << after;
      EXPECT_LT(cv::norm(out, map, cv::NORM_INF), 0.1);
    } else {
      // Plain smoothing of the step: half-way values beside it.
      EXPECT_NEAR(before, 0.5 - 0.5 / (2 * radius + 1), 0.02) << before;
      EXPECT_NEAR(after, 0.5 + 0.5 / (2 * radius + 1), 0.02) << after;
    }
  }
}

}  // namespace
}  // namespace quillet
