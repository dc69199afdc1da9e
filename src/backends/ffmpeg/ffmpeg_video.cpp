// The media service on FFmpeg: libavformat opens and demuxes (here), libavcodec decodes a thread
// per core (FfmpegDecoder) a few frames ahead of the caller (DecodingAhead), and libswscale and
// OpenCV turn frames upright into pooled BGRA buffers (FfmpegTurner).
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
}

#include "backends/ffmpeg/decoding_ahead.h"
#include "backends/ffmpeg/ffmpeg_decoder.h"
#include "backends/ffmpeg/ffmpeg_support.h"
#include "backends/ffmpeg/ffmpeg_turner.h"
#include "base/vision_helper_error.h"
#include "platform/video.h"

namespace quillet {
namespace {

using ffmpeg::FormatPtr;
using ffmpeg::kMaxFramePixels;

// The demuxers that footage comes in, each reading the one file it is given: camera, editing and
// broadcast files (MP4, MOV, 3GP, Matroska and WebM, AVI, MXF, DV, GXF, LXF, R3D), transport and
// program streams, Flash, NUT, Ogg, ASF, WTV and RealMedia files, and bare coded streams; and
// files of sound alone, which are then told to have no video. Left out are the demuxers that open
// further files on the file's word (playlists, concat lists, image sequences and patterns,
// streaming manifests, master packages): what they open is never checked to be a regular file,
// and a FIFO among them blocks the worker for good. Left out too are filter graphs, capture
// devices and single pictures, which are no footage. A file that any other demuxer would take is
// refused, before it is read, like a file that is no video at all.
constexpr const char* kFootageDemuxers =
    "mov,matroska,avi,mxf,dv,gxf,lxf,r3d,mpegts,mpeg,flv,nut,ogg,asf,wtv,rm,ivf,yuv4mpegpipe,"
    "h264,hevc,m4v,mpegvideo,h263,h261,vc1,av1,obu,dirac,dnxhd,cavsvideo,gif,apng,"
    "mp3,aac,ac3,eac3,flac,wav,w64,aiff,caf,wv";
// The demuxers whose index lists packets by decoding time: the sample tables of MP4 and MOV, the
// index of AVI, and what FLV, transport and program streams and ASF add to theirs while reading.
// Every other demuxer's data is measured against its index by presentation time: exact for the
// key frame indexes of Matroska and NUT, and for any other never stricter than by decoding time
// (no packet is shown before it is decoded), so a whole file is never taken for one cut short.
constexpr const char* kDecodingTimeIndexes = "mov,avi,flv,mpegts,mpeg,asf";

bool isVideo(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

class FfmpegAsset : public VideoAsset {
 public:
  explicit FfmpegAsset(const std::string& path) {
    // Only a regular file, and that known before anything opens it: opening a FIFO waits for a
    // writer, and a device or folder is no video either.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      throw VisionHelperError("The file could not be read.");
    }
    AVFormatContext* raw = nullptr;
    // Local files only, read by a footage demuxer: a path never makes the demuxer reach for the
    // network or other files. The demuxer is checked once the file is probed, before it reads
    // anything beyond the probe.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kFootageDemuxers, 0);
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) throw VisionHelperError("The file could not be read.");
    format_.reset(raw);
    indexTimes_ = av_match_list(format_->iformat->name, kDecodingTimeIndexes, ',') > 0
                      ? ffmpeg::IndexTimes::decoding
                      : ffmpeg::IndexTimes::presentation;
    // Probing decodes the first frames of every stream: the size limit holds there too.
    std::vector<AVDictionary*> probing(format_->nb_streams, nullptr);
    for (AVDictionary*& streamOptions : probing) {
      av_dict_set_int(&streamOptions, "max_pixels", kMaxFramePixels, 0);
    }
    ret = avformat_find_stream_info(format_.get(), probing.data());
    for (AVDictionary*& streamOptions : probing) av_dict_free(&streamOptions);
    if (ret < 0) throw VisionHelperError("The file could not be read.");
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (isVideo(format_->streams[i])) {
        streamIndex_ = static_cast<int>(i);
        break;
      }
    }
  }

  VideoTrack firstVideoTrack() override {
    if (streamIndex_ < 0) throw VisionHelperError("The file has no video.");
    const AVStream* stream = format_->streams[streamIndex_];
    ffmpeg::refuseTooLarge(stream->codecpar->width, stream->codecpar->height);
    VideoTrack track;
    AVRational rate = stream->avg_frame_rate;
    track.nominalFrameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data && size >= 9 * sizeof(std::int32_t)) {
      std::int32_t matrix[9];
      std::memcpy(matrix, data, sizeof matrix);
      track.a = matrix[0] / 65536.0;
      track.b = matrix[1] / 65536.0;
      track.c = matrix[3] / 65536.0;
      track.d = matrix[4] / 65536.0;
    }
    track.naturalWidth = stream->codecpar->width;
    track.naturalHeight = stream->codecpar->height;
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
      track.duration = static_cast<double>(format_->duration) / AV_TIME_BASE;
    } else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      track.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else {
      track.duration = std::numeric_limits<double>::quiet_NaN();
    }
    return track;
  }

  std::unique_ptr<VideoDecoder> startReading(double from, double to) override {
    if (streamIndex_ < 0) throw VisionHelperError("The file has no video.");
    bool fresh = !readingStarted_;
    readingStarted_ = true;
    return std::make_unique<ffmpeg::DecodingAhead>(std::make_unique<ffmpeg::FfmpegDecoder>(
        format_.get(), streamIndex_, format_->start_time, from, to, fresh, indexTimes_));
  }

  std::unique_ptr<FrameTurner> makeTurner(Orientation orientation, std::int64_t width,
                                          std::int64_t height) override {
    return std::make_unique<ffmpeg::FfmpegTurner>(orientation, width, height);
  }

 private:
  FormatPtr format_;
  ffmpeg::IndexTimes indexTimes_ = ffmpeg::IndexTimes::decoding;
  int streamIndex_ = -1;
  bool readingStarted_ = false;
};

class FfmpegMediaService : public MediaService {
 public:
  FfmpegMediaService() { av_log_set_level(AV_LOG_QUIET); }
  std::unique_ptr<VideoAsset> openVideo(const std::string& path) override {
    return std::make_unique<FfmpegAsset>(path);
  }
};

}  // namespace

std::unique_ptr<MediaService> makeMediaService() { return std::make_unique<FfmpegMediaService>(); }

}  // namespace quillet
