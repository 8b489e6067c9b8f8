// OpenH264's decoder behind the test phone's decoder interface.
#include <cstring>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "phone/h264_decoder.h"

namespace hoplark::phone {

namespace {

// Uninitialize runs before WelsDestroyDecoder; the unique_ptr in OpenH264Decoder runs both when
// the decoder goes.
struct DecoderDeleter {
  void operator()(ISVCDecoder* d) const {
    d->Uninitialize();
    WelsDestroyDecoder(d);
  }
};

// Copies width bytes of each row from a plane whose rows lie stride bytes apart, dropping the
// padding: a 1280-wide luma row at stride 1344 loses 64 bytes.
void copy_plane(const std::uint8_t* from, int stride, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t>& to) {
  to.resize(std::size_t{width} * height);
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(&to[std::size_t{row} * width], from + std::size_t{row} * static_cast<std::size_t>(stride), width);
  }
}

class OpenH264Decoder final : public H264Decoder {
 public:
  explicit OpenH264Decoder(ISVCDecoder* d) : decoder_(d) {}

  Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> annexb) override {
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    auto state = decoder_->DecodeFrameNoDelay(annexb.data(), static_cast<int>(annexb.size()), planes, &info);
    if (state != dsErrorFree) return fail(fmt::format("the decoder refused a picture (state {:#x})", +state));
    // Even with no delay the decoder may hold a picture back; any buffer status but 1 means none
    // is ready yet, and the caller feeds more units.
    if (info.iBufferStatus != 1) return std::optional<DecodedPicture>{};
    const auto& sys = info.UsrData.sSystemBuffer;
    if (sys.iFormat != videoFormatI420 || sys.iWidth <= 0 || sys.iHeight <= 0)
      return fail("the decoder gave a picture that is not I420");
    DecodedPicture p;
    p.width = static_cast<std::uint32_t>(sys.iWidth);
    p.height = static_cast<std::uint32_t>(sys.iHeight);
    copy_plane(planes[0], sys.iStride[0], p.width, p.height, p.y);
    copy_plane(planes[1], sys.iStride[1], p.chroma_width(), p.chroma_height(), p.u);
    // U and V are both read with the second stride.
    copy_plane(planes[2], sys.iStride[1], p.chroma_width(), p.chroma_height(), p.v);
    return std::optional<DecodedPicture>{std::move(p)};
  }

 private:
  std::unique_ptr<ISVCDecoder, DecoderDeleter> decoder_;
};

}  // namespace

Result<std::unique_ptr<H264Decoder>> open_h264_decoder() {
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) return fail("OpenH264 could not make a decoder");
  std::unique_ptr<H264Decoder> decoder;
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // Until the wrapper owns it, the raw decoder is destroyed by hand here, without Uninitialize,
  // since Initialize did not succeed.
  if (raw->Initialize(&param) != 0) {
    WelsDestroyDecoder(raw);
    return fail("OpenH264 could not start its decoder");
  }
  // From here on the deleter tears the decoder down.
  return std::unique_ptr<H264Decoder>(std::make_unique<OpenH264Decoder>(raw));
}

}  // namespace hoplark::phone
