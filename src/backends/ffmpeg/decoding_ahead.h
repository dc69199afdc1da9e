// DecodingAhead: decodes a few frames ahead on a thread of its own, so decoding overlaps with
// whatever the caller does with a frame (turning it upright, running a model). Frames, the end and
// failures come out in the order the decoder gave them; the end or a failure, once reached, is
// given again by every later call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/video.h"

namespace quillet::ffmpeg {

class DecodingAhead : public VideoDecoder {
 public:
  explicit DecodingAhead(std::unique_ptr<VideoDecoder> decoder);
  // Stops the thread; frames decoded ahead are dropped.
  ~DecodingAhead() override;

  std::optional<TimedFrame> next() override;

 private:
  struct Item {
    std::optional<TimedFrame> frame;  // absent at the end, or with an error
    std::optional<std::string> error;
  };
  static constexpr std::size_t kAhead = 3;

  void run();

  std::unique_ptr<VideoDecoder> decoder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace quillet::ffmpeg
