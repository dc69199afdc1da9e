// A fake LandmarkVision for the landmarks logic: each detector answers through a replaceable
// function (empty results by default), and every call is counted, so a test can script what the
// service sees frame by frame and check which requests were made.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/landmark_vision.h"

namespace quillet::fakes {

// A pixel buffer that carries nothing but its size and a tag the test chooses.
class TaggedBuffer : public PixelBuffer {
 public:
  explicit TaggedBuffer(int tag = 0, std::int64_t width = 4, std::int64_t height = 3)
      : tag(tag), width_(width), height_(height) {}
  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }
  int tag;

 private:
  std::int64_t width_, height_;
};

class FakeLandmarkVision : public LandmarkVision {
 public:
  std::function<std::vector<FaceObservation>(const PixelBuffer&)> faces;
  std::function<std::vector<HandObservation>(const PixelBuffer&)> hands;
  std::function<std::vector<BodyObservation>(const PixelBuffer&)> bodies;
  std::function<std::vector<SaliencyObservation>(const PixelBuffer&)> saliency;

  int faceCalls = 0, handCalls = 0, bodyCalls = 0, saliencyCalls = 0;
  std::vector<int> maximumHandCounts;

  std::vector<FaceObservation> detectFaces(const PixelBuffer& frame) override {
    ++faceCalls;
    return faces ? faces(frame) : std::vector<FaceObservation>{};
  }
  std::vector<HandObservation> detectHands(const PixelBuffer& frame,
                                           int maximumHandCount) override {
    ++handCalls;
    maximumHandCounts.push_back(maximumHandCount);
    return hands ? hands(frame) : std::vector<HandObservation>{};
  }
  std::vector<BodyObservation> detectBodies(const PixelBuffer& frame) override {
    ++bodyCalls;
    return bodies ? bodies(frame) : std::vector<BodyObservation>{};
  }
  std::vector<SaliencyObservation> attentionSaliency(const PixelBuffer& frame) override {
    ++saliencyCalls;
    return saliency ? saliency(frame) : std::vector<SaliencyObservation>{};
  }
};

}  // namespace quillet::fakes
