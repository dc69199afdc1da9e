#include "backends/vips/picture_codec.h"

#include <glib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/imgproc.hpp>
#include <string_view>
#include <vips/vips8>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet {
namespace {

using vips::VImage;

void swallowLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Starts libvips once. Its warnings (and those of the format libraries it wraps) go through GLib
// logging, which would print them to standard error.
bool vipsReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    const auto levels =
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GModule"}) {
      g_log_set_handler(domain, levels, swallowLog, nullptr);
    }
    g_log_set_default_handler(swallowLog, nullptr);
    ready = vips_init("quillet-vision") == 0;
    if (!ready) return;
    vips_cache_set_max(0);
    vips_leak_set(FALSE);
    // Loaders of formats never meant to reach here (and that parse untrusted input less
    // carefully) stay off.
    vips_block_untrusted_set(TRUE);
    vips_error_clear();
  });
  return ready;
}

// The loaders of the formats a still picture may come in.
bool acceptedLoader(std::string_view loader) {
  for (std::string_view accepted :
       {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp", "VipsForeignLoadTiff",
        "VipsForeignLoadGif", "VipsForeignLoadNsgif", "VipsForeignLoadHeif"}) {
    if (loader.substr(0, accepted.size()) == accepted) return true;
  }
  return false;
}

// libvips reports memory it could not get (a picture's pixels, a region's buffer: "out of memory",
// "Out of memory"; a worker thread's stack: GLib's "Error creating thread") as an error like any
// other, whose text alone says so.
void throwIfOutOfMemory(const vips::VError& error) {
  const std::string_view text(error.what());
  for (std::string_view noRoom : {"ut of memory", "Error creating thread"}) {
    if (text.find(noRoom) != std::string_view::npos) {
      vips_error_clear();
      throw std::bad_alloc();
    }
  }
}

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// 8-bit sRGB with 3 or 4 bands.
VImage toSrgb8(VImage image) {
  if (vips_image_get_typeof(image.get_image(), VIPS_META_ICC_NAME) != 0) {
    try {
      image = image.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 8));
    } catch (const vips::VError&) {
      vips_error_clear();  // a broken profile: keep the pixels as they are
    }
  }
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
  if (image.bands() < 3) {  // grey, possibly with alpha, tagged as sRGB
    VImage grey = image.extract_band(0);
    std::vector<VImage> rest{grey, grey};
    if (image.bands() == 2) rest.push_back(image.extract_band(1));
    image = grey.bandjoin(rest);
  }
  return image;
}

}  // namespace

void startPictureCodec() { vipsReady(); }

Frame loadPictureUpright(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  if (!vipsReady()) return nullptr;
  try {
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!loader || !acceptedLoader(loader)) {
      vips_error_clear();
      return nullptr;
    }
    // Opening reads the header only; the size is checked before any pixel is decoded.
    VImage image =
        VImage::new_from_file(path.c_str(), VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    if (static_cast<std::int64_t>(image.width()) * image.height() > MAX_PICTURE_PIXELS) {
      throw VisionHelperError("The picture is too large.");
    }
    image = toSrgb8(image.autorot());

    std::size_t size = 0;
    std::unique_ptr<void, GFree> pixels(image.write_to_memory(&size));
    const int bands = image.bands();
    cv::Mat view(image.height(), image.width(), CV_8UC(bands), pixels.get());
    return std::make_shared<MatBuffer>(view.clone(), bands == 4 ? MatLayout::rgba : MatLayout::rgb);
  } catch (const vips::VError& error) {
    throwIfOutOfMemory(error);
    vips_error_clear();
    return nullptr;
  } catch (const cv::Exception&) {
    return nullptr;
  }
}

std::optional<std::vector<std::uint8_t>> encodeRgbaPng(const PixelRows<std::uint8_t>& rgba) {
  if (rgba.width <= 0 || rgba.height <= 0 || rgba.bytesPerRow < rgba.width * 4 ||
      static_cast<std::int64_t>(rgba.data.size()) < rgba.height * rgba.bytesPerRow ||
      rgba.width > VIPS_MAX_COORD || rgba.height > VIPS_MAX_COORD) {
    return std::nullopt;
  }
  if (!vipsReady()) return std::nullopt;
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(rgba.width * rgba.height * 4));
  for (std::int64_t y = 0; y < rgba.height; ++y) {
    std::memcpy(packed.data() + y * rgba.width * 4, rgba.row(y),
                static_cast<std::size_t>(rgba.width * 4));
  }
  try {
    VImage image =
        VImage::new_from_memory(packed.data(), packed.size(), static_cast<int>(rgba.width),
                                static_cast<int>(rgba.height), 4, VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    std::size_t size = 0;
    // Cut-outs of a 12-megapixel photo run to millions of pixels: zlib's fastest level behind
    // the "sub" row filter (each byte less its left neighbour, which flattens a photo's smooth
    // colours and the cleared transparent parts) encodes such a cut-out in about half the time of
    // the default (level 6, no filter) and into a file of about 0.6 its size.
    image.write_to_buffer(".png", &buffer, &size,
                          VImage::option()
                              ->set("bitdepth", 8)
                              ->set("compression", 1)
                              ->set("filter", VIPS_FOREIGN_PNG_FILTER_SUB));
    std::unique_ptr<void, GFree> owned(buffer);
    if (!buffer || size == 0) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    return std::vector<std::uint8_t>(bytes, bytes + size);
  } catch (const vips::VError& error) {
    throwIfOutOfMemory(error);
    vips_error_clear();
    return std::nullopt;
  }
}

PixelRows<std::uint8_t> pictureRgba(const PixelBuffer& picture) {
  const auto* buffer = dynamic_cast<const MatBuffer*>(&picture);
  if (!buffer) throw VisionHelperError("Unsupported pixel buffer.");
  const cv::Mat& mat = buffer->mat();
  cv::Mat rgba;
  switch (buffer->layout()) {
    case MatLayout::gray:
      cv::cvtColor(mat, rgba, cv::COLOR_GRAY2RGBA);
      break;
    case MatLayout::bgr:
      cv::cvtColor(mat, rgba, cv::COLOR_BGR2RGBA);
      break;
    case MatLayout::rgb:
      cv::cvtColor(mat, rgba, cv::COLOR_RGB2RGBA);
      break;
    case MatLayout::bgra:
      cv::cvtColor(mat, rgba, cv::COLOR_BGRA2RGBA);
      break;
    case MatLayout::rgba:
      rgba = mat.isContinuous() ? mat : mat.clone();
      break;
  }
  PixelRows<std::uint8_t> rows{rgba.cols, rgba.rows, static_cast<std::int64_t>(rgba.cols) * 4, {}};
  rows.data.assign(rgba.data, rgba.data + rows.height * rows.bytesPerRow);
  return rows;
}

}  // namespace quillet
