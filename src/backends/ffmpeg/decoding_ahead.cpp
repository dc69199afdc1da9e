#include "backends/ffmpeg/decoding_ahead.h"

#include <exception>
#include <new>
#include <utility>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet::ffmpeg {

DecodingAhead::DecodingAhead(std::unique_ptr<VideoDecoder> decoder)
    : decoder_(std::move(decoder)), worker_([this] { run(); }) {}

DecodingAhead::~DecodingAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // A decode in progress is waited out, since stop_ is only looked at between frames.
  worker_.join();
}

std::optional<TimedFrame> DecodingAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !queue_.empty(); });
  if (!queue_.front().frame) {
    // The end or a failure stays at the head, whole: every later call gives it again.
    if (queue_.front().error) throw VisionHelperError(*queue_.front().error);
    return std::nullopt;
  }
  Item item = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return item.frame;
}

void DecodingAhead::run() {
  for (;;) {
    Item item;
    try {
      item.frame = decoder_->next();
    } catch (const VisionHelperError& e) {
      item.error = e.what();
    } catch (const std::bad_alloc&) {
      item.error = "There is not enough memory.";  // the job runner's own answer to bad_alloc
    } catch (const std::exception&) {
      item.error = "Decoding failed.";
    }
    bool last = !item.frame;
    // The frame's colours converted here too, where the user would convert them next: this
    // thread has time to spare beside the decoder's, the user's thread has none.
    if (item.frame) {
      try {
        convertAhead(*item.frame->frame);
      } catch (const std::exception&) {
        // The user's own conversion meets the failure again and answers for it.
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || queue_.size() < kAhead; });
    if (stop_) return;
    queue_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    if (last) return;
  }
}

}  // namespace quillet::ffmpeg
