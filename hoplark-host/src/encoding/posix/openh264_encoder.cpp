/*
 * Wraps OpenH264 as the POSIX VideoEncoder. open builds and configures one encoder for a
 * StreamFormat and sizes the planar chroma buffers. encode splits each NV12 picture's chroma into
 * those buffers, stamps it with a made-up millisecond time, and gathers all layers' NAL units into
 * one access unit. sequence_header asks the encoder for its parameter sets alone. Nothing is
 * produced until an open succeeds; open_video_encoder makes an encoder and opens it in one step.
 */
#include "encoding/posix/openh264_encoder.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "picture/posix/cpu_picture.h"

namespace hoplark::host {

namespace {

// Key frames come when asked; between them a group of ten minutes of pictures.
constexpr std::uint64_t kGopSeconds = 600;

// Runs whenever a handle is reset or destroyed, including one whose InitializeExt failed, so
// Uninitialize comes before the destroy in every case.
struct EncoderDeleter {
  void operator()(ISVCEncoder* e) const {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
  }
};
using EncoderHandle = std::unique_ptr<ISVCEncoder, EncoderDeleter>;

// All layers' NAL units of one encoded picture, one after another.
Bytes gather(const SFrameBSInfo& info) {
  // The first pass only sums the lengths, so out is reserved once.
  std::size_t size = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const auto& layer = info.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  }
  Bytes out;
  out.reserve(size);
  for (int l = 0; l < info.iLayerNum; ++l) {
    const auto& layer = info.sLayerInfo[l];
    // A layer's NAL units lie back to back from pBsBuf, so their summed lengths give one span to
    // copy: NAL lengths 20 and 1000 copy 1020 bytes.
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  return out;
}

class OpenH264Encoder final : public VideoEncoder {
 public:
  explicit OpenH264Encoder(LogSink log) : log_(std::move(log)) {}

  Result<void> open(const StreamFormat& asked) override {
    const auto [width, height, fps, bitrate] = asked;
    // Opening again at the same format right after an open, with no encode between, keeps the
    // current encoder. Any encode clears fresh_, so the next open rebuilds even at the same
    // format.
    if (encoder_ && fresh_ && opened_with_ == asked) return {};
    // The old encoder is dropped before any check, so a failed reopen leaves none open and name()
    // reports no encoder.
    encoder_.reset();
    opened_with_.reset();
    if (width == 0 || height == 0) return fail(fmt::format("no encoder opens at {}x{}", width, height));
    if (width > kMaxSide || height > kMaxSide || bitrate > kMaxBitrate)
      return fail(
          fmt::format("{} would not open: {}x{} at {} bit/s is beyond it", kOpenH264Name, width, height, bitrate));
    ISVCEncoder* raw = nullptr;
    if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) {
      return fail(fmt::format("{} would not open: WelsCreateSVCEncoder failed", kOpenH264Name));
    }
    EncoderHandle encoder(raw);
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    // A frame rate of 0 is taken as 1 here, in the intra period and in the frame duration.
    float rate = static_cast<float>(std::max<std::uint32_t>(fps, 1));
    // Not the screen-content mode: at 1920x1080 its block-feature tables
    // alone take about 20 MB, more than the rest of the host together.
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = static_cast<int>(bitrate);
    p.iMaxBitrate = static_cast<int>(bitrate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = rate;
    p.bEnableFrameSkip = false;
    // The frame rate times 600 seconds, clamped to unsigned: at 60 fps a key frame comes every
    // 36000 pictures unless one is forced.
    p.uiIntraPeriod = static_cast<unsigned>(
        std::min<std::uint64_t>(std::max<std::uint32_t>(fps, 1) * kGopSeconds, std::numeric_limits<unsigned>::max()));
    p.bEnableSceneChangeDetect = false;
    p.iNumRefFrame = 1;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    // Keeps the parameter-set ids the same from one picture to the next.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // The encoder runs on the video thread alone.
    p.iMultipleThreadIdc = 1;
    p.sSpatialLayers[0].iVideoWidth = p.iPicWidth;
    p.sSpatialLayers[0].iVideoHeight = p.iPicHeight;
    p.sSpatialLayers[0].fFrameRate = rate;
    p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = p.iMaxBitrate;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (int rc = encoder->InitializeExt(&p); rc != cmResultSuccess) {
      return fail(fmt::format("{} would not open: InitializeExt gave {}", kOpenH264Name, rc));
    }
    // Input is planar I420, which is why encode splits the NV12 chroma.
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    encoder_ = std::move(encoder);
    opened_with_ = asked;
    fresh_ = true;
    timestamp_ms_ = 0;
    // Whole milliseconds per picture: 30 fps gives 33 and 60 fps gives 16.
    frame_ms_ = 1000 / std::max<std::uint32_t>(fps, 1);
    // One U byte and one V byte per 2x2 block, rounded up: 1921x1081 gives 961*541 = 519901 bytes
    // each.
    u_.assign(std::size_t{(width + 1) / 2} * ((height + 1) / 2), 0);
    v_.assign(u_.size(), 0);
    log_(fmt::format("encoder: opened {}, software, {}x{} at {} fps, {} bit/s", kOpenH264Name, width, height, fps,
                     bitrate));
    return {};
  }

  Result<std::vector<Bytes>> encode(const Picture& picture, bool force_key) override {
    // Cleared before any check, so even a failed encode makes the next open at the same format
    // rebuild the encoder.
    fresh_ = false;
    if (!encoder_) return fail(std::string(kEncoderNotOpen));
    // opened_with_ is set whenever encoder_ is, so it can be read once the open check has passed.
    if (picture.width != opened_with_->width || picture.height != opened_with_->height) {
      return fail(wrong_picture_size_text(picture.width, picture.height, opened_with_->width, opened_with_->height));
    }
    const Nv12Image* image = nv12_of(picture);
    if (image == nullptr || image->width() != picture.width || image->height() != picture.height) {
      return fail("the picture is not one this encoder can read");
    }
    // OpenH264 takes planar chroma: NV12's interleaved pairs are split.
    auto chroma = image->chroma();
    // The pair count comes from the open size, which the checks above have matched to the picture.
    std::size_t pairs = u_.size();
    for (std::size_t i = 0; i < pairs; ++i) {
      u_[i] = chroma[2 * i];
      v_[i] = chroma[2 * i + 1];
    }
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = static_cast<int>(picture.width);
    source.iPicHeight = static_cast<int>(picture.height);
    // Strides are packed widths: the luma stride is the width, and the chroma stride is half the
    // width rounded up, matching u_ and v_.
    source.iStride[0] = static_cast<int>(picture.width);
    source.iStride[1] = source.iStride[2] = static_cast<int>((picture.width + 1) / 2);
    source.pData[0] = const_cast<unsigned char*>(image->luma().data());
    source.pData[1] = u_.data();
    source.pData[2] = v_.data();
    source.uiTimeStamp = timestamp_ms_;
    timestamp_ms_ += frame_ms_;
    // The request applies to the EncodeFrame call that follows.
    if (force_key) encoder_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (int rc = encoder_->EncodeFrame(&source, &info); rc != cmResultSuccess) {
      return fail(fmt::format("EncodeFrame gave {}", rc));
    }
    std::vector<Bytes> outputs;
    // Skipped or invalid frames give no output, so the vector may come back empty.
    if (info.eFrameType != videoFrameTypeSkip && info.eFrameType != videoFrameTypeInvalid) {
      outputs.push_back(gather(info));
    }
    return outputs;
  }

  std::optional<Bytes> sequence_header() override {
    if (!encoder_) return std::nullopt;
    SFrameBSInfo info{};
    if (encoder_->EncodeParameterSets(&info) != cmResultSuccess) return std::nullopt;
    auto bytes = gather(info);
    // An empty set, or one over 64 KiB, counts as no header.
    if (bytes.empty() || bytes.size() > 65'536) return std::nullopt;
    return bytes;
  }

  std::string name() const override { return std::string(encoder_ ? kOpenH264Name : kNoEncoderName); }
  bool is_hardware() const override { return false; }

 private:
  // OpenH264's own limits for one picture and its rate control.
  static constexpr std::uint32_t kMaxSide = 4096;
  // The bit rate is cast to int for iTargetBitrate, so INT_MAX is the largest rate that fits.
  static constexpr std::uint32_t kMaxBitrate = static_cast<std::uint32_t>(std::numeric_limits<int>::max());

  LogSink log_;
  EncoderHandle encoder_;
  std::optional<StreamFormat> opened_with_;
  // True only between a successful open and the next encode.
  bool fresh_ = false;
  // Sample time in milliseconds, restarted at 0 on each open.
  long long timestamp_ms_ = 0;
  long long frame_ms_ = 33;
  // Planar chroma buffers, sized at open and reused by every encode.
  std::vector<std::uint8_t> u_, v_;
};

}  // namespace

// When the open fails, its error is returned and the encoder is discarded.
Result<std::unique_ptr<VideoEncoder>> open_video_encoder(const StreamFormat& format, const LogSink& log) {
  auto encoder = std::make_unique<OpenH264Encoder>(log);
  if (auto opened = encoder->open(format); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<VideoEncoder>(std::move(encoder));
}

}  // namespace hoplark::host
