// What the person matte's passes over people share (internal to distant_people.cpp, which
// follows people from crops of their own and reads the small blobs of the whole-frame map, and
// near_people.cpp, which mattes near people from their own segmentation): which blobs are near
// people, the regions the pose landmark network reads a group or a person in, and the boxes of
// people read there.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <opencv2/core.hpp>

#include "backends/models/people_finder.h"

namespace quillet::platform {

// Blobs of the whole-frame map at least this part of its height or width are near people.
constexpr double NEAR_BLOB = 0.3;

// A small blob of the whole-frame map goes only where the pose landmark network reads nobody in
// any of these square regions around its group, their sides these multiples of the group's long
// side: a person who is not upright (a head-and-shoulders portrait, raised arms, a bent back)
// reads as a person in at least one of them, but not always in the same one. On people pasted at
// a quarter of a 720-pixel frame the three read 0.93, 0.31, 0.81 (a portrait) and 0.70, 0.98, 1.0
// (raised arms); on the sunlit gravel of vtest.avi with nobody near, 0 to 0.1. Where the network
// reads someone, only the part of the group on them (widened as a crop's matte is pasted) stays.
constexpr std::array<float, 3> GROUP_REGIONS = {1.0f, BODY_SCALE, 2.0f};

// A person is read in the region of the frame before while the region found now lies within
// REGION_KEPT_MOVE of its side of it and is within REGION_KEPT_SIZE of its size: the blob and the
// stance read wander a little from frame to frame with the video's noise, and each new region
// changes the matte of a person standing still.
constexpr float REGION_KEPT_MOVE = 0.05f;
constexpr float REGION_KEPT_SIZE = 1.1f;
inline RotatedSquare keptRegion(const RotatedSquare& now, const RotatedSquare& last) {
  if (last.side > 0 && now.side <= REGION_KEPT_SIZE * last.side &&
      last.side <= REGION_KEPT_SIZE * now.side &&
      std::hypot(now.centre.x - last.centre.x, now.centre.y - last.centre.y) <=
          REGION_KEPT_MOVE * last.side) {
    return last;
  }
  return now;
}

inline bool sameRegion(const RotatedSquare& a, const RotatedSquare& b) {
  return a.centre == b.centre && a.side == b.side;
}

// The upright square of picture pixels a region covers (which may reach past the picture).
inline cv::Rect regionSquare(const RotatedSquare& region) {
  const int side = std::max(1, static_cast<int>(std::lround(region.side)));
  return {static_cast<int>(std::lround(region.centre.x - region.side / 2)),
          static_cast<int>(std::lround(region.centre.y - region.side / 2)), side, side};
}

// How much a near person's last segmentation weighs where the network hesitates (as the
// whole-frame map is held over time).
constexpr float NEAR_HOLD = 0.7f;

// A frame reads at most this many groups. A reading holds for VERDICT_MEMORY frames for a group
// whose centre lies in the square read first and that is at most SAME_GROUP times its size.
constexpr std::size_t MOST_GROUP_READINGS = 2;
constexpr float SAME_GROUP = 1.5f;

// People read in a group hold for a group that overlaps it by this much (intersection over
// union).
constexpr float SAME_GROUP_OVERLAP = 0.5f;

// The crop's matte is pasted around each person's box, widened by these parts of their height,
// fading to nothing over RAMP of their height beyond.
constexpr float PASTE_ACROSS = 0.15f;
constexpr float PASTE_ALONG = 0.08f;
constexpr float RAMP = 0.1f;

// The joints' extent runs from the eyes to the toes and the fingers; the head reaches a little
// higher, clothes a little wider.
inline cv::Rect2f personFromReading(const BodyReading& reading) {
  const cv::Rect2f joints = reading.extent();
  const float h = joints.height;
  return {joints.x - 0.05f * h, joints.y - 0.07f * h, joints.width + 0.1f * h, h * 1.09f};
}

// Two boxes of one person in one stance: centres within `move` of the taller one's height apart,
// heights within `size` of each other.
inline bool withinStance(const cv::Rect2f& a, const cv::Rect2f& b, float move, float size) {
  const cv::Point2f apart = (a.tl() + a.br() - b.tl() - b.br()) * 0.5f;
  const float h = std::max(a.height, b.height);
  return std::hypot(apart.x, apart.y) <= move * h && h <= size * std::min(a.height, b.height);
}

// Two readings of a near person in one stance.
constexpr float STANCE_MOVE = 0.05f;
constexpr float STANCE_SIZE = 1.1f;
inline bool sameStance(const cv::Rect2f& a, const cv::Rect2f& b) {
  return withinStance(a, b, STANCE_MOVE, STANCE_SIZE);
}

inline cv::Rect2f widened(const cv::Rect2f& box, float across, float along) {
  return {box.x - across, box.y - along, box.width + 2 * across, box.height + 2 * along};
}

inline cv::Rect pixelsOf(const cv::Rect2f& box, const cv::Size& size) {
  const int left = std::max(0, static_cast<int>(std::floor(box.x)));
  const int top = std::max(0, static_cast<int>(std::floor(box.y)));
  const int right = std::min(size.width, static_cast<int>(std::ceil(box.x + box.width)));
  const int bottom = std::min(size.height, static_cast<int>(std::ceil(box.y + box.height)));
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

inline cv::Point2f centreOf(const cv::Rect2f& box) {
  return {box.x + box.width / 2, box.y + box.height / 2};
}

// Two boxes of one person: the centre of either lies in the other (HOG's box and the box of a
// person's matte differ in size more than in place).
inline bool samePlace(const cv::Rect2f& a, const cv::Rect2f& b) {
  return a.contains(centreOf(b)) || b.contains(centreOf(a));
}

// Where the network hesitates over a segmentation read in the same region as `before`, the
// earlier reading weighs up to NEAR_HOLD, so that the noise of a video's compression does not make
// a still person's outline flicker.
inline void holdOver(cv::Mat& now, const cv::Mat& before) {
  for (int y = 0; y < now.rows; ++y) {
    float* p = now.ptr<float>(y);
    const float* b = before.ptr<float>(y);
    for (int x = 0; x < now.cols; ++x) {
      const float hold = NEAR_HOLD * (1.0f - std::abs(2.0f * p[x] - 1.0f));
      p[x] = p[x] * (1.0f - hold) + b[x] * hold;
    }
  }
}

}  // namespace quillet::platform
