#include "real_windows/win/h264_decoder.h"

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <wmcodecdsp.h>
#include <wrl/client.h>

#include <cstring>

#include <fmt/format.h>

#include "encoding/win/mf_library.h"
#include "encoding/win/mf_startup.h"

namespace hoplark::host::real {
namespace {

using Microsoft::WRL::ComPtr;

std::string failed(std::string_view what, HRESULT hr) {
  return fmt::format("{} failed (0x{:08X})", what, static_cast<std::uint32_t>(hr));
}

std::expected<ComPtr<IMFTransform>, std::string> microsoft_decoder() {
  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  HRESULT hr = mf_functions().enum_ex(MFT_CATEGORY_VIDEO_DECODER, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT,
                                      &input, nullptr, &activates, &count);
  if (FAILED(hr)) return std::unexpected(failed("MFTEnumEx", hr));
  ComPtr<IMFTransform> chosen;
  HRESULT activated = S_OK;
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<IMFActivate> activate;
    activate.Attach(activates[i]);
    GUID clsid{};
    if (chosen || FAILED(activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) || clsid != CLSID_CMSH264DecoderMFT)
      continue;
    activated = activate->ActivateObject(IID_PPV_ARGS(&chosen));
  }
  CoTaskMemFree(activates);
  if (!chosen)
    return std::unexpected(FAILED(activated) ? failed("activating the H.264 decoder", activated)
                                             : std::string("Windows lists no Microsoft H.264 decoder"));
  return chosen;
}

std::expected<void, std::string> set_nv12_output(IMFTransform* decoder) {
  for (DWORD i = 0;; ++i) {
    ComPtr<IMFMediaType> type;
    HRESULT hr = decoder->GetOutputAvailableType(0, i, &type);
    if (hr == MF_E_NO_MORE_TYPES) return std::unexpected(std::string("the decoder offers no NV12 output"));
    if (FAILED(hr)) return std::unexpected(failed("GetOutputAvailableType", hr));
    GUID subtype{};
    if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
      if (hr = decoder->SetOutputType(0, type.Get(), 0); FAILED(hr))
        return std::unexpected(failed("SetOutputType", hr));
      return {};
    }
  }
}

// Copies the output sample's NV12 planes at the output type's size.
std::expected<DecodedPicture, std::string> read_output(IMFTransform* decoder, IMFSample* sample) {
  ComPtr<IMFMediaType> type;
  if (HRESULT hr = decoder->GetOutputCurrentType(0, &type); FAILED(hr))
    return std::unexpected(failed("GetOutputCurrentType", hr));
  UINT32 width = 0, height = 0;
  if (FAILED(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &width, &height)) || width == 0 || height == 0)
    return std::unexpected(std::string("the decoder's output has no size"));
  DecodedPicture picture{width, height, {}, {}};
  auto copy = [&](const BYTE* data, std::size_t stride, std::size_t length) {
    if (stride < width || length < stride * height * 3 / 2) return;
    picture.y.resize(std::size_t{width} * height);
    picture.uv.resize(std::size_t{width} * (height / 2));
    for (UINT32 row = 0; row < height; ++row)
      std::memcpy(&picture.y[std::size_t{row} * width], data + row * stride, width);
    const BYTE* chroma = data + stride * height;
    for (UINT32 row = 0; row < height / 2; ++row)
      std::memcpy(&picture.uv[std::size_t{row} * width], chroma + row * stride, width);
  };
  ComPtr<IMFMediaBuffer> buffer;
  if (HRESULT hr = sample->ConvertToContiguousBuffer(&buffer); FAILED(hr))
    return std::unexpected(failed("ConvertToContiguousBuffer", hr));
  // A 2D buffer says its own pitch; a plain one is read at the type's stride.
  ComPtr<IMF2DBuffer> planes;
  BYTE* data = nullptr;
  LONG pitch = 0;
  if (SUCCEEDED(buffer.As(&planes)) && SUCCEEDED(planes->Lock2D(&data, &pitch))) {
    if (pitch > 0) copy(data, static_cast<std::size_t>(pitch), static_cast<std::size_t>(pitch) * height * 3 / 2);
    planes->Unlock2D();
  } else {
    DWORD length = 0;
    if (HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return std::unexpected(failed("Lock", hr));
    copy(data, MFGetAttributeUINT32(type.Get(), MF_MT_DEFAULT_STRIDE, width), length);
    buffer->Unlock();
  }
  if (picture.y.empty())
    return std::unexpected(fmt::format("a {}x{} picture the decoder gave could not be read", width, height));
  return picture;
}

// Takes every picture the decoder has ready.
std::expected<void, std::string> take_outputs(IMFTransform* decoder, std::vector<DecodedPicture>& out) {
  for (;;) {
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT hr = decoder->GetOutputStreamInfo(0, &info); FAILED(hr))
      return std::unexpected(failed("GetOutputStreamInfo", hr));
    ComPtr<IMFSample> sample;
    if ((info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) == 0) {
      ComPtr<IMFMediaBuffer> buffer;
      if (HRESULT hr = mf_functions().create_memory_buffer(info.cbSize, &buffer); FAILED(hr))
        return std::unexpected(failed("MFCreateMemoryBuffer", hr));
      if (HRESULT hr = mf_functions().create_sample(&sample); FAILED(hr))
        return std::unexpected(failed("MFCreateSample", hr));
      sample->AddBuffer(buffer.Get());
    }
    MFT_OUTPUT_DATA_BUFFER output{};
    output.pSample = sample.Get();
    DWORD status = 0;
    HRESULT hr = decoder->ProcessOutput(0, 1, &output, &status);
    if (output.pEvents != nullptr) output.pEvents->Release();
    ComPtr<IMFSample> given;
    if (output.pSample != nullptr && output.pSample != sample.Get()) given.Attach(output.pSample);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return {};
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      if (auto set = set_nv12_output(decoder); !set) return set;
      continue;
    }
    if (FAILED(hr)) return std::unexpected(failed("ProcessOutput", hr));
    auto picture = read_output(decoder, given ? given.Get() : sample.Get());
    if (!picture) return std::unexpected(picture.error());
    out.push_back(std::move(*picture));
  }
}

std::expected<std::vector<DecodedPicture>, std::string> decode_started(
    const std::vector<std::vector<std::uint8_t>>& units) {
  auto decoder = microsoft_decoder();
  if (!decoder) return std::unexpected(decoder.error());
  IMFTransform* d = decoder->Get();
  ComPtr<IMFMediaType> input;
  if (HRESULT hr = mf_functions().create_media_type(&input); FAILED(hr))
    return std::unexpected(failed("MFCreateMediaType", hr));
  input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  input->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  if (HRESULT hr = d->SetInputType(0, input.Get(), 0); FAILED(hr)) return std::unexpected(failed("SetInputType", hr));
  if (auto set = set_nv12_output(d); !set) return std::unexpected(set.error());
  d->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  d->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  std::vector<DecodedPicture> pictures;
  LONGLONG time = 0;
  for (const auto& unit : units) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = mf_functions().create_memory_buffer(static_cast<DWORD>(unit.size()), &buffer); FAILED(hr))
      return std::unexpected(failed("MFCreateMemoryBuffer", hr));
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::memcpy(data, unit.data(), unit.size());
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(unit.size()));
    ComPtr<IMFSample> sample;
    if (HRESULT hr = mf_functions().create_sample(&sample); FAILED(hr))
      return std::unexpected(failed("MFCreateSample", hr));
    sample->AddBuffer(buffer.Get());
    sample->SetSampleTime(time);
    sample->SetSampleDuration(333'333);
    time += 333'333;
    HRESULT hr = d->ProcessInput(0, sample.Get(), 0);
    if (hr == MF_E_NOTACCEPTING) {
      if (auto taken = take_outputs(d, pictures); !taken) return std::unexpected(taken.error());
      hr = d->ProcessInput(0, sample.Get(), 0);
    }
    if (FAILED(hr)) return std::unexpected(failed("ProcessInput", hr));
    if (auto taken = take_outputs(d, pictures); !taken) return std::unexpected(taken.error());
  }
  d->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
  d->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
  if (auto taken = take_outputs(d, pictures); !taken) return std::unexpected(taken.error());
  return pictures;
}

}  // namespace

std::expected<std::vector<DecodedPicture>, std::string> decode_h264(
    const std::vector<std::vector<std::uint8_t>>& units) {
  if (!media_foundation_available()) return std::unexpected(std::string("no Media Foundation on this PC"));
  auto guard = start_media_foundation();
  if (!guard) return std::unexpected(guard.error().to_string());
  auto decoded = decode_started(units);
  end_media_foundation(*guard);
  return decoded;
}

bool is_black(const DecodedPicture& picture, std::uint32_t width, std::uint32_t height) {
  std::size_t samples = 0, lit = 0;
  for (std::uint32_t row = 0; row < std::min(height, picture.height); ++row) {
    for (std::uint32_t x = 0; x < std::min(width, picture.width); ++x) {
      ++samples;
      lit += picture.luma(x, row) > 48;
    }
  }
  return lit * 500 < samples;
}

}  // namespace hoplark::host::real
