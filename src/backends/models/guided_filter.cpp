#include "backends/models/guided_filter.h"

#include <array>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quillet {

namespace {

// Up to this radius the window's mean is taken as a separable filter of 2 r + 1 equal taps, summed
// in single precision with vector instructions; the box filter sums in double precision, and on
// the windows of a small person's outline (a radius of 2 to 3 pixels, some 15,000 pixels an area)
// it took 2.3 times the processor time of the taps for means within 2e-6 of its own. From a
// radius of about 7 on the box filter, whose cost does not grow with the window, is the cheaper.
constexpr int MOST_TAPS_RADIUS = 4;

// Below this many pixels the fits are computed on the calling thread: split over two threads, a
// small person's outline took half as much processor time again in waking and waiting.
constexpr std::size_t PARALLEL_PIXELS = 65536;

cv::Mat boxMean(const cv::Mat& values, int radius) {
  cv::Mat mean;
  if (radius <= MOST_TAPS_RADIUS) {
    const cv::Mat taps(2 * radius + 1, 1, CV_32F, cv::Scalar(1.0 / (2 * radius + 1)));
    cv::sepFilter2D(values, mean, CV_32F, taps, taps, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    return mean;
  }
  cv::boxFilter(values, mean, CV_32F, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1),
                true, cv::BORDER_REFLECT);
  return mean;
}

}  // namespace

cv::Mat guidedFilter(const cv::Mat& guide, const cv::Mat& map, int radius, double eps) {
  CV_Assert(guide.type() == CV_8UC3 && map.type() == CV_32FC1 && guide.size() == map.size() &&
            radius >= 1);
  std::vector<cv::Mat> colour;
  cv::split(guide, colour);
  for (cv::Mat& channel : colour) channel.convertTo(channel, CV_32F);

  // Window means of each colour, of the map, of each colour times the map, and of each product of
  // two colours (the six distinct entries of the symmetric covariance).
  std::array<cv::Mat, 3> meanI, meanIp;
  for (int c = 0; c < 3; ++c) {
    meanI[c] = boxMean(colour[c], radius);
    meanIp[c] = boxMean(colour[c].mul(map), radius);
  }
  const cv::Mat meanP = boxMean(map, radius);
  constexpr int PAIRS[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
  std::array<cv::Mat, 6> meanII;
  for (int k = 0; k < 6; ++k)
    meanII[k] = boxMean(colour[PAIRS[k][0]].mul(colour[PAIRS[k][1]]), radius);

  // Per window: a = (Sigma + eps I)^-1 cov(I, p), b = mean(p) - a . mean(I), the 3 x 3 inverse by
  // its cofactors. Rows in parallel on OpenCV's threads, when there are enough of them.
  std::array<cv::Mat, 3> a;
  for (cv::Mat& plane : a) plane.create(map.size(), CV_32F);
  cv::Mat b(map.size(), CV_32F);
  const float e = static_cast<float>(eps);
  cv::parallel_for_(
      cv::Range(0, map.rows),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          const auto row = [y](const cv::Mat& plane) { return plane.ptr<float>(y); };
          const float *m0 = row(meanI[0]), *m1 = row(meanI[1]), *m2 = row(meanI[2]);
          const float *ip0 = row(meanIp[0]), *ip1 = row(meanIp[1]), *ip2 = row(meanIp[2]);
          const float *ii00 = row(meanII[0]), *ii01 = row(meanII[1]), *ii02 = row(meanII[2]),
                      *ii11 = row(meanII[3]), *ii12 = row(meanII[4]), *ii22 = row(meanII[5]);
          const float* mp = row(meanP);
          float *a0 = a[0].ptr<float>(y), *a1 = a[1].ptr<float>(y), *a2 = a[2].ptr<float>(y);
          float* out = b.ptr<float>(y);
          for (int x = 0; x < map.cols; ++x) {
            const float s00 = ii00[x] - m0[x] * m0[x] + e, s01 = ii01[x] - m0[x] * m1[x],
                        s02 = ii02[x] - m0[x] * m2[x], s11 = ii11[x] - m1[x] * m1[x] + e,
                        s12 = ii12[x] - m1[x] * m2[x], s22 = ii22[x] - m2[x] * m2[x] + e;
            const float c0 = ip0[x] - m0[x] * mp[x], c1 = ip1[x] - m1[x] * mp[x],
                        c2 = ip2[x] - m2[x] * mp[x];
            // Cofactors of the symmetric matrix, whose determinant is at least eps^3 > 0.
            const float i00 = s11 * s22 - s12 * s12, i01 = s02 * s12 - s01 * s22,
                        i02 = s01 * s12 - s02 * s11, i11 = s00 * s22 - s02 * s02,
                        i12 = s01 * s02 - s00 * s12, i22 = s00 * s11 - s01 * s01;
            const float scale = 1.0f / (s00 * i00 + s01 * i01 + s02 * i02);
            a0[x] = (i00 * c0 + i01 * c1 + i02 * c2) * scale;
            a1[x] = (i01 * c0 + i11 * c1 + i12 * c2) * scale;
            a2[x] = (i02 * c0 + i12 * c1 + i22 * c2) * scale;
            out[x] = mp[x] - a0[x] * m0[x] - a1[x] * m1[x] - a2[x] * m2[x];
          }
        }
      },
      map.total() >= PARALLEL_PIXELS ? -1.0 : 1.0);
  // Each pixel: the mean of the fits of the windows over it, applied to its own colour.
  cv::Mat out = boxMean(b, radius);
  for (int c = 0; c < 3; ++c) out += boxMean(a[c], radius).mul(colour[c]);
  return out;
}

}  // namespace quillet
