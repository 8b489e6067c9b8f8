/*
 * Puts Media Foundation behind the transform seam. MfSystem holds the Media Foundation guard and
 * the capture's Direct3D 11 device. It lists hardware NV12-to-H.264 encoders, limited to one
 * adapter when asked, as MfCandidate objects, and it creates the Windows software encoder.
 * Activating a candidate gives an MfTransform, which wraps one IMFTransform. On it, reads_async
 * caches the attribute store that later attribute calls read. Input goes either as the capture's
 * texture, after use_textures, or as a memory buffer, after use_system_memory. process_output
 * turns each output sample into bytes and a time.
 */
#include "encoding/win/mf_transform.h"

#include <codecapi.h>
#include <d3d10.h>
#include <mferror.h>
#include <mfidl.h>
#include <strmif.h>
#include <wmcodecdsp.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/win/handles.h"
#include "encoding/output_form.h"
#include "encoding/picture_input.h"
#include "encoding/win/mf_library.h"
#include "encoding/win/picture_adapter.h"
#include "encoding/win/poll_timer.h"
#include "picture/step_error.h"

namespace hoplark::host {

namespace {

using Microsoft::WRL::ComPtr;

constexpr UINT32 kProgressive = 2;  // MFVideoInterlace_Progressive
// MFT_ENUM_ADAPTER_LUID, which this toolchain's headers lack.
constexpr GUID kEnumAdapterLuid = {0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
// Hardware transforms only, sorted and filtered by Media Foundation's enumeration.
constexpr UINT32 kHardwareSorted = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;

std::string gave(std::string_view what, HRESULT hr) {
  return gave_text(what, hr);
}

// Sets attributes in order and remembers the first that failed.
class TypeBuilder {
 public:
  explicit TypeBuilder(IMFMediaType* type) : type_(type) {}
  TypeBuilder& guid(std::string_view what, REFGUID key, REFGUID value) {
    return step(what, [&] { return type_->SetGUID(key, value); });
  }
  TypeBuilder& u32(std::string_view what, REFGUID key, UINT32 value) {
    return step(what, [&] { return type_->SetUINT32(key, value); });
  }
  TypeBuilder& pair(std::string_view what, REFGUID key, UINT32 high, UINT32 low) {
    // The two 32-bit halves are packed the way size and ratio attributes expect: 1920x1080 becomes
    // (1920 << 32) | 1080.
    return step(what, [&] { return type_->SetUINT64(key, (UINT64{high} << 32) | low); });
  }
  std::optional<TypeOffer> failure() const { return failure_; }

 private:
  template <class F>
  TypeBuilder& step(std::string_view what, F set) {
    if (failure_) return *this;
    // Once one setter has failed, the later ones are not called, so failure() names the first
    // failing attribute together with its HRESULT.
    if (HRESULT hr = set(); FAILED(hr)) failure_ = TypeOffer::build_failed(what, hr);
    return *this;
  }
  IMFMediaType* type_;
  std::optional<TypeOffer> failure_;
};

// Returns the first failure, or nothing when every attribute was set. The default stride is set
// only for packed rows, as width bytes per row.
std::optional<TypeOffer> set_picture_format(IMFMediaType* type, const PictureFormat& f) {
  TypeBuilder b(type);
  b.pair("MF_MT_FRAME_SIZE", MF_MT_FRAME_SIZE, f.width, f.height)
      .pair("MF_MT_FRAME_RATE", MF_MT_FRAME_RATE, f.fps, 1)
      .pair("MF_MT_PIXEL_ASPECT_RATIO", MF_MT_PIXEL_ASPECT_RATIO, 1, 1)
      .u32("MF_MT_INTERLACE_MODE", MF_MT_INTERLACE_MODE, kProgressive);
  if (f.packed_rows) b.u32("MF_MT_DEFAULT_STRIDE", MF_MT_DEFAULT_STRIDE, f.width);
  return b.failure();
}

// Maps each setting to its ICodecAPI property. ForceKeyFrame breaks out of the switch to the
// property returned after it, and so does any value outside the enum.
const GUID& codec_property(CodecSetting setting) {
  switch (setting) {
    case CodecSetting::LowLatencyMode:
      return CODECAPI_AVLowLatencyMode;
    case CodecSetting::RateControlMode:
      return CODECAPI_AVEncCommonRateControlMode;
    case CodecSetting::MeanBitRate:
      return CODECAPI_AVEncCommonMeanBitRate;
    case CodecSetting::MaxBitRate:
      return CODECAPI_AVEncCommonMaxBitRate;
    case CodecSetting::BPictureCount:
      return CODECAPI_AVEncMPVDefaultBPictureCount;
    case CodecSetting::GopSize:
      return CODECAPI_AVEncMPVGOPSize;
    case CodecSetting::ForceKeyFrame:
      break;
  }
  return CODECAPI_AVEncVideoForceKeyFrame;
}

// The seam's opaque input sample; process_input casts back to this type, so only samples from
// make_input_sample can be passed there.
struct MfSample final : InputSample {
  ComPtr<IMFSample> sample;
};

// Holds the context's multithread lock for as long as it lives.
class MultithreadLock {
 public:
  explicit MultithreadLock(ID3D10Multithread* mt) : mt_(mt) {
    // A null pointer makes the lock do nothing, as when the context gave no ID3D10Multithread.
    if (mt_) mt_->Enter();
  }
  ~MultithreadLock() {
    if (mt_) mt_->Leave();
  }
  MultithreadLock(const MultithreadLock&) = delete;
  MultithreadLock& operator=(const MultithreadLock&) = delete;

 private:
  ID3D10Multithread* mt_;
};

// The system-memory path's staging texture on the capture's device.
struct Nv12Staging {
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<ID3D11DeviceContext> context;
  // Empty when the context does not expose ID3D10Multithread; copies then run without the lock.
  ComPtr<ID3D10Multithread> multithread;
  UINT width = 0;
  UINT height = 0;
};

class MfTransform final : public EncoderTransform {
 public:
  MfTransform(ComPtr<IMFTransform> transform, ComPtr<IMFActivate> activate, ComPtr<ID3D11Device> device)
      : transform_(std::move(transform)), activate_(std::move(activate)), device_(std::move(device)) {}

  ~MfTransform() override {
    // Every failure here is of no use to anyone: the transform goes anyway.
    transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    ComPtr<IMFShutdown> shutdown;
    if (SUCCEEDED(transform_.As(&shutdown)) && shutdown) shutdown->Shutdown();
    // Only hardware transforms have an activation object; the software one is made without one.
    if (activate_) activate_->ShutdownObject();
  }

  // Also caches the attribute store that unlock_async, ask_low_latency and takes_textures read, so
  // this must run first. Without the store those calls return E_POINTER, do nothing, or answer
  // false. A missing or unreadable MF_TRANSFORM_ASYNC counts as synchronous.
  std::expected<bool, HResult> reads_async() override {
    if (HRESULT hr = transform_->GetAttributes(&attributes_); FAILED(hr)) return std::unexpected(hr);
    UINT32 async = 0;
    return attributes_ && SUCCEEDED(attributes_->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async != 0;
  }
  HResult unlock_async() override {
    if (!attributes_) return E_POINTER;
    return attributes_->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE);
  }
  void ask_low_latency() override {
    if (attributes_) attributes_->SetUINT32(MF_LOW_LATENCY, TRUE);
  }
  bool takes_textures() override {
    UINT32 aware = 0;
    return attributes_ && SUCCEEDED(attributes_->GetUINT32(MF_SA_D3D11_AWARE, &aware)) && aware != 0;
  }
  // Wraps the capture's device in a DXGI device manager and hands it to the transform. Once
  // manager_ is set, make_input_sample takes the texture path.
  std::optional<std::string> use_textures() override {
    if (!device_) return "the capture gave no Direct3D 11 device";
    UINT token = 0;
    if (HRESULT hr = mf_functions().create_dxgi_device_manager(&token, &manager_); FAILED(hr))
      return gave("MFCreateDXGIDeviceManager", hr);
    if (!manager_) return "MFCreateDXGIDeviceManager gave nothing";
    if (HRESULT hr = manager_->ResetDevice(device_.Get(), token); FAILED(hr))
      return gave("IMFDXGIDeviceManager::ResetDevice", hr);
    if (HRESULT hr =
            transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager_.Get()));
        FAILED(hr))
      return gave("ProcessMessage(SET_D3D_MANAGER)", hr);
    return std::nullopt;
  }
  // Records the picture size, which both selects the memory path and sizes each memory buffer,
  // even when no staging texture can be made.
  std::optional<std::string> use_system_memory(std::uint32_t width, std::uint32_t height) override {
    width_ = width;
    height_ = height;
    // Without the capture's device only pictures in memory can come.
    if (!device_) return std::nullopt;
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    // A staging texture with CPU read access can be mapped, so each captured texture is copied
    // here before its rows are read.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    Nv12Staging staging;
    staging.width = width;
    staging.height = height;
    if (HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &staging.texture); FAILED(hr))
      return gave("CreateTexture2D (NV12 staging)", hr);
    if (!staging.texture) return "CreateTexture2D (NV12 staging) gave nothing";
    device_->GetImmediateContext(&staging.context);
    if (!staging.context) return "GetImmediateContext gave nothing";
    // Failing to get the interface only leaves the lock empty.
    staging.context.As(&staging.multithread);
    // staging_ is set only after every step has succeeded; without it, texture pictures on this
    // path fall through to the memory-surface check in picture_input.
    staging_ = std::move(staging);
    return std::nullopt;
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> stream_ids() override {
    DWORD in = 0, out = 0;
    // Asks for one input id and one output id; a failed call reports no ids.
    if (FAILED(transform_->GetStreamIDs(1, &in, 1, &out))) return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>{in, out};
  }
  // Caches the ICodecAPI that set_codec_value uses.
  bool has_codec_api() override {
    return SUCCEEDED(
               transform_->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(codec_.ReleaseAndGetAddressOf()))) &&
           codec_;
  }
  // Returns whether the setting failed, with its HRESULT; without ICodecAPI every setting fails
  // with E_NOINTERFACE. Booleans go as VT_BOOL and every other value as VT_UI4.
  SettingOutcome set_codec_value(CodecSetting setting, SettingValue value) override {
    if (!codec_) return {true, E_NOINTERFACE};
    VARIANT v;
    VariantInit(&v);
    if (value.kind == SettingValue::Kind::Bool) {
      v.vt = VT_BOOL;
      v.boolVal = value.value ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      v.vt = VT_UI4;
      v.ulVal = value.value;
    }
    HRESULT hr = codec_->SetValue(&codec_property(setting), &v);
    VariantClear(&v);
    return {FAILED(hr), hr};
  }
  // Builds a fresh H.264 type from the ask. A build failure names the attribute, and a refusal by
  // the transform carries its HRESULT.
  TypeOffer set_output_type(std::uint32_t stream, const OutputTypeAsk& ask) override {
    ComPtr<IMFMediaType> type;
    if (HRESULT hr = mf_functions().create_media_type(&type); FAILED(hr) || !type)
      return TypeOffer::build_failed("MFCreateMediaType", FAILED(hr) ? hr : E_POINTER);
    TypeBuilder b(type.Get());
    b.guid("MF_MT_MAJOR_TYPE", MF_MT_MAJOR_TYPE, MFMediaType_Video)
        .guid("MF_MT_SUBTYPE", MF_MT_SUBTYPE, MFVideoFormat_H264)
        .u32("MF_MT_AVG_BITRATE", MF_MT_AVG_BITRATE, ask.bitrate)
        .pair("MF_MT_FRAME_SIZE", MF_MT_FRAME_SIZE, ask.width, ask.height)
        .pair("MF_MT_FRAME_RATE", MF_MT_FRAME_RATE, ask.fps, 1)
        .pair("MF_MT_PIXEL_ASPECT_RATIO", MF_MT_PIXEL_ASPECT_RATIO, 1, 1)
        .u32("MF_MT_INTERLACE_MODE", MF_MT_INTERLACE_MODE, kProgressive)
        .u32("MF_MT_MPEG2_PROFILE", MF_MT_MPEG2_PROFILE, ask.profile);
    if (auto failure = b.failure()) return *failure;
    if (HRESULT hr = transform_->SetOutputType(stream, type.Get(), 0); FAILED(hr)) return TypeOffer::refused(hr);
    return TypeOffer::accepted();
  }
  // Builds an NV12 input type from nothing, whereas offer_available_input_type starts from a type
  // the transform lists.
  TypeOffer set_input_type(std::uint32_t stream, const PictureFormat& format) override {
    ComPtr<IMFMediaType> type;
    if (HRESULT hr = mf_functions().create_media_type(&type); FAILED(hr) || !type)
      return TypeOffer::build_failed("MFCreateMediaType", FAILED(hr) ? hr : E_POINTER);
    TypeBuilder b(type.Get());
    b.guid("MF_MT_MAJOR_TYPE", MF_MT_MAJOR_TYPE, MFMediaType_Video)
        .guid("MF_MT_SUBTYPE", MF_MT_SUBTYPE, MFVideoFormat_NV12);
    if (auto failure = b.failure()) return *failure;
    if (auto failure = set_picture_format(type.Get(), format)) return *failure;
    if (HRESULT hr = transform_->SetInputType(stream, type.Get(), 0); FAILED(hr)) return TypeOffer::refused(hr);
    return TypeOffer::accepted();
  }
  // An index past the list gives no_more. An entry that is not NV12, or whose picture attributes
  // could not be set, is skipped, so the caller can go on to the next index.
  TypeOffer offer_available_input_type(std::uint32_t stream, std::uint32_t index,
                                       const PictureFormat& format) override {
    ComPtr<IMFMediaType> type;
    if (FAILED(transform_->GetInputAvailableType(stream, index, &type)) || !type) return TypeOffer::no_more();
    GUID subtype{};
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12) return TypeOffer::skipped();
    if (set_picture_format(type.Get(), format)) return TypeOffer::skipped();
    if (HRESULT hr = transform_->SetInputType(stream, type.Get(), 0); FAILED(hr)) return TypeOffer::refused(hr);
    return TypeOffer::accepted();
  }
  std::expected<OutputNeeds, HResult> output_stream_info(std::uint32_t stream) override {
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT hr = transform_->GetOutputStreamInfo(stream, &info); FAILED(hr)) return std::unexpected(hr);
    return OutputNeeds{static_cast<std::uint32_t>(info.dwFlags), static_cast<std::uint32_t>(info.cbSize),
                       static_cast<std::uint32_t>(info.cbAlignment)};
  }
  // next_event reads from the generator obtained here, so this must succeed before events are
  // read; a success that yields no interface becomes E_POINTER.
  HResult open_events() override {
    HRESULT hr = transform_.As(&events_);
    if (SUCCEEDED(hr) && !events_) return E_POINTER;
    return hr;
  }
  HResult begin_streaming() override { return transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); }
  HResult start_of_stream() override { return transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); }

  std::expected<std::unique_ptr<InputSample>, std::string> make_input_sample(const Picture& picture,
                                                                             std::int64_t sample_time,
                                                                             std::int64_t duration) override {
    // The device manager wins over system memory; a transform given neither gets InputPath::None,
    // and every picture fails.
    auto path = manager_ ? InputPath::Textures : width_ != 0 ? InputPath::SystemMemory : InputPath::None;
    auto input = picture_input(path, picture, staging_.has_value());
    if (!input) return std::unexpected(input.error());
    // Only TextureInput wraps the texture itself; staged and memory inputs are copied into a new
    // memory buffer.
    auto made = std::holds_alternative<TextureInput>(*input)
                    ? texture_buffer(static_cast<ID3D11Texture2D*>(std::get<TextureInput>(*input).texture))
                    : memory_buffer(*input);
    if (!made) return std::unexpected(made.error());
    ComPtr<IMFMediaBuffer> buffer = std::move(*made);
    auto sample = std::make_unique<MfSample>();
    if (HRESULT hr = mf_functions().create_sample(&sample->sample); FAILED(hr))
      return std::unexpected(gave("MFCreateSample", hr));
    if (!sample->sample) return std::unexpected("MFCreateSample gave nothing");
    if (HRESULT hr = sample->sample->AddBuffer(buffer.Get()); FAILED(hr))
      return std::unexpected(gave("IMFSample::AddBuffer", hr));
    // Time and duration are passed through unchanged; Media Foundation reads them in
    // 100-nanosecond units.
    if (HRESULT hr = sample->sample->SetSampleTime(sample_time); FAILED(hr))
      return std::unexpected(gave("IMFSample::SetSampleTime", hr));
    if (HRESULT hr = sample->sample->SetSampleDuration(duration); FAILED(hr))
      return std::unexpected(gave("IMFSample::SetSampleDuration", hr));
    return sample;
  }
  HResult process_input(std::uint32_t stream, InputSample& sample) override {
    return transform_->ProcessInput(stream, static_cast<MfSample&>(sample).sample.Get(), 0);
  }
  std::expected<TakenOutput, std::string> process_output(std::uint32_t stream,
                                                         std::optional<std::uint32_t> buffer_size) override {
    // With buffer_size the caller supplies the output sample and its buffer; without it, the
    // transform must provide the sample.
    ComPtr<IMFSample> ours;
    if (buffer_size) {
      ComPtr<IMFMediaBuffer> buffer;
      if (HRESULT hr = mf_functions().create_memory_buffer(*buffer_size, &buffer); FAILED(hr))
        return std::unexpected(gave("MFCreateMemoryBuffer", hr));
      if (HRESULT hr = mf_functions().create_sample(&ours); FAILED(hr))
        return std::unexpected(gave("MFCreateSample", hr));
      if (!buffer || !ours) return std::unexpected("MFCreateSample gave nothing");
      if (HRESULT hr = ours->AddBuffer(buffer.Get()); FAILED(hr))
        return std::unexpected(gave("IMFSample::AddBuffer", hr));
    }
    MFT_OUTPUT_DATA_BUFFER data{};
    data.dwStreamID = stream;
    data.pSample = ours.Get();
    DWORD status = 0;
    HRESULT hr = transform_->ProcessOutput(0, 1, &data, &status);
    // Any event collection handed back is released at once.
    if (data.pEvents) data.pEvents->Release();
    // A sample the transform made is ours to release; our own we still hold.
    ComPtr<IMFSample> given;
    if (data.pSample && data.pSample != ours.Get()) given.Attach(data.pSample);
    IMFSample* sample = data.pSample;
    TakenOutput out;
    // Needing more input and a stream change return before any sample is read; a stream change is
    // answered through reset_output_type.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      out.kind = TakenOutput::Kind::NeedMoreInput;
      return out;
    }
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      out.kind = TakenOutput::Kind::StreamChange;
      return out;
    }
    if (FAILED(hr)) {
      out.kind = TakenOutput::Kind::Failed;
      out.code = hr;
      return out;
    }
    // Success without a sample returns out with its default kind and no bytes.
    if (!sample) return out;
    out.kind = TakenOutput::Kind::Sample;
    LONGLONG time = 0;
    // A sample without a time leaves sample_time untouched.
    if (SUCCEEDED(sample->GetSampleTime(&time))) out.sample_time = time;
    ComPtr<IMFMediaBuffer> contiguous;
    // A sample made of several buffers is joined first, so a single Lock reads all its bytes.
    if (HRESULT c = sample->ConvertToContiguousBuffer(&contiguous); FAILED(c) || !contiguous)
      return std::unexpected(gave("IMFSample::ConvertToContiguousBuffer", FAILED(c) ? c : E_POINTER));
    BYTE* data_bytes = nullptr;
    DWORD length = 0;
    if (HRESULT l = contiguous->Lock(&data_bytes, nullptr, &length); FAILED(l))
      return std::unexpected(gave("IMFMediaBuffer::Lock", l));
    // A null data pointer leaves the bytes empty; the buffer is unlocked either way.
    if (data_bytes) out.bytes.assign(data_bytes, data_bytes + length);
    contiguous->Unlock();
    return out;
  }
  // After a stream change, takes the first output type the transform lists and returns the buffer
  // needs that go with it.
  std::expected<OutputNeeds, std::string> reset_output_type(std::uint32_t stream) override {
    ComPtr<IMFMediaType> type;
    if (HRESULT hr = transform_->GetOutputAvailableType(stream, 0, &type); FAILED(hr))
      return std::unexpected(gave("GetOutputAvailableType", hr));
    if (HRESULT hr = transform_->SetOutputType(stream, type.Get(), 0); FAILED(hr))
      return std::unexpected(gave("SetOutputType (after a stream change)", hr));
    auto needs = output_stream_info(stream);
    if (!needs) return std::unexpected(gave("GetOutputStreamInfo", needs.error()));
    return *needs;
  }
  // Never waits: an empty queue gives nullopt. An event whose status cannot be read counts as
  // S_OK.
  std::expected<std::optional<TransformEvent>, CallFailure> next_event() override {
    ComPtr<IMFMediaEvent> event;
    HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (hr == MF_E_NO_EVENTS_AVAILABLE) return std::nullopt;
    if (FAILED(hr)) return std::unexpected(CallFailure{"IMFMediaEventGenerator::GetEvent", hr});
    if (!event) return std::unexpected(CallFailure{"IMFMediaEventGenerator::GetEvent", E_POINTER});
    MediaEventType type = 0;
    if (HRESULT t = event->GetType(&type); FAILED(t)) return std::unexpected(CallFailure{"IMFMediaEvent::GetType", t});
    HRESULT status = S_OK;
    if (FAILED(event->GetStatus(&status))) status = S_OK;
    return TransformEvent{static_cast<std::uint32_t>(type), status};
  }
  // Reads the SPS and PPS from the current output type. When they are absent, empty or larger than
  // kSequenceHeaderLimit, nothing is returned.
  std::optional<Bytes> sequence_header_blob(std::uint32_t stream) override {
    ComPtr<IMFMediaType> type;
    if (FAILED(transform_->GetOutputCurrentType(stream, &type)) || !type) return std::nullopt;
    UINT32 size = 0;
    if (FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0 || size > kSequenceHeaderLimit)
      return std::nullopt;
    Bytes blob(size);
    UINT32 got = 0;
    if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, &got))) return std::nullopt;
    // Keeps no more bytes than were asked for, even if got reports more.
    blob.resize(std::min(got, size));
    return blob;
  }

 private:
  // Wraps subresource 0 of the texture without copying. The current length is set to the 2D
  // buffer's contiguous length when that can be read; otherwise it is left as it is.
  std::expected<ComPtr<IMFMediaBuffer>, std::string> texture_buffer(ID3D11Texture2D* texture) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = mf_functions().create_dxgi_surface_buffer(__uuidof(ID3D11Texture2D), texture, 0, FALSE, &buffer);
        FAILED(hr))
      return std::unexpected(gave("MFCreateDXGISurfaceBuffer", hr));
    if (!buffer) return std::unexpected("MFCreateDXGISurfaceBuffer gave nothing");
    ComPtr<IMF2DBuffer> two_d;
    DWORD length = 0;
    if (SUCCEEDED(buffer.As(&two_d)) && two_d && SUCCEEDED(two_d->GetContiguousLength(&length)))
      buffer->SetCurrentLength(length);
    return buffer;
  }

  std::expected<ComPtr<IMFMediaBuffer>, std::string> memory_buffer(const PictureInput& input) {
    // The NV12 size is computed in 64 bits; above UINT32_MAX it cannot be a DWORD buffer length.
    auto size64 = nv12_picture_bytes(width_, height_);
    if (size64 > UINT32_MAX) return std::unexpected(fmt::format("a picture of {} bytes", size64));
    auto size = static_cast<DWORD>(size64);
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = mf_functions().create_memory_buffer(size, &buffer); FAILED(hr))
      return std::unexpected(gave("MFCreateMemoryBuffer", hr));
    if (!buffer) return std::unexpected("MFCreateMemoryBuffer gave nothing");
    std::expected<void, std::string> copied;
    // Staged textures are copied through the mapped staging texture; memory rows are copied with
    // their own pitch and length.
    if (const auto* staged = std::get_if<StagedTextureInput>(&input)) {
      copied = copy_from_texture(static_cast<ID3D11Texture2D*>(staged->texture), buffer.Get(), size);
    } else {
      const auto& rows = std::get<MemoryInput>(input).rows;
      copied = into_buffer(buffer.Get(), size, [&](BYTE* to) {
        return copy_nv12_rows(rows.data, rows.length, rows.pitch, width_, height_, to, size);
      });
    }
    if (!copied) return std::unexpected(copied.error());
    if (HRESULT hr = buffer->SetCurrentLength(size); FAILED(hr))
      return std::unexpected(gave("IMFMediaBuffer::SetCurrentLength", hr));
    return buffer;
  }

  template <class Copy>
  static std::expected<void, std::string> into_buffer(IMFMediaBuffer* buffer, DWORD size, Copy copy) {
    BYTE* to = nullptr;
    DWORD max_length = 0;
    if (HRESULT hr = buffer->Lock(&to, &max_length, nullptr); FAILED(hr))
      return std::unexpected(gave("IMFMediaBuffer::Lock", hr));
    std::expected<void, std::string> copied;
    if (!to || max_length < size) {
      copied = std::unexpected(fmt::format("a buffer of {} bytes for {}", max_length, size));
    } else {
      copied = copy(to);
    }
    buffer->Unlock();
    return copied;
  }

  std::expected<void, std::string> copy_from_texture(ID3D11Texture2D* picture, IMFMediaBuffer* buffer, DWORD size) {
    // Reached only for StagedTextureInput, which picture_input gives only while staging_ is set.
    auto& s = *staging_;
    // The lock covers the copy, the map and the unmap, so no other thread uses the immediate
    // context between them.
    MultithreadLock lock(s.multithread.Get());
    s.context->CopyResource(s.texture.Get(), picture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (HRESULT hr = s.context->Map(s.texture.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr))
      return std::unexpected(gave("Map (NV12 staging)", hr));
    std::expected<void, std::string> copied;
    if (!mapped.pData) {
      copied = std::unexpected("Map (NV12 staging) gave no data");
    } else {
      // NV12 has height luma rows plus half as many chroma rows, rounded up: a height of 1081
      // gives 1081 + 541 = 1622 rows.
      std::size_t rows = std::size_t{s.height} + (s.height - s.height / 2);
      copied = into_buffer(buffer, size, [&](BYTE* to) {
        return copy_nv12_rows(static_cast<const std::uint8_t*>(mapped.pData), std::size_t{mapped.RowPitch} * rows,
                              mapped.RowPitch, s.width, s.height, to, size);
      });
    }
    // Unmapped whether or not the copy worked.
    s.context->Unmap(s.texture.Get(), 0);
    return copied;
  }

  ComPtr<IMFTransform> transform_;
  ComPtr<IMFActivate> activate_;
  ComPtr<ID3D11Device> device_;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<ICodecAPI> codec_;
  ComPtr<IMFMediaEventGenerator> events_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  std::optional<Nv12Staging> staging_;
  // Nonzero after use_system_memory, which marks the memory path and gives the buffer size.
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// One enumerated hardware encoder; it keeps its activation object until activate makes a transform
// that shares it.
class MfCandidate final : public HardwareCandidate {
 public:
  MfCandidate(ComPtr<IMFActivate> activate, ComPtr<ID3D11Device> device)
      : activate_(std::move(activate)), device_(std::move(device)) {}

  // Falls back to fixed texts when the friendly name is missing or cannot be turned into UTF-8;
  // the string is freed after the conversion.
  std::string name() override {
    LPWSTR text = nullptr;
    UINT32 length = 0;
    if (FAILED(activate_->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length)) || !text)
      return std::string(kUnnamedHardwareEncoder);
    auto name = win::utf8_of(std::wstring_view(text, length));
    CoTaskMemFree(text);
    return name ? *name : std::string(kUnreadableHardwareEncoderName);
  }
  std::expected<std::unique_ptr<EncoderTransform>, HResult> activate() override {
    ComPtr<IMFTransform> transform;
    if (HRESULT hr = activate_->ActivateObject(__uuidof(IMFTransform), &transform); FAILED(hr))
      return std::unexpected(hr);
    if (!transform) return std::unexpected(E_POINTER);
    // The transform keeps activate_, so its destructor can shut the activation object down.
    return std::make_unique<MfTransform>(std::move(transform), activate_, device_);
  }

 private:
  ComPtr<IMFActivate> activate_;
  ComPtr<ID3D11Device> device_;
};

class MfSystem final : public TransformSystem {
 public:
  MfSystem(MfComGuard guard, ComPtr<ID3D11Device> device) : guard_(guard), device_(std::move(device)) {
    // The picture's adapter is looked up only when the adapter-filtered enumeration functions
    // exist; otherwise picture_adapter stays empty.
    if (mf_functions().enum2 && mf_functions().create_attributes) adapter_ = adapter_of(device_.Get());
  }
  ~MfSystem() override {
    // The device is released before Media Foundation is ended.
    device_.Reset();
    end_media_foundation(guard_);
  }

  std::optional<AdapterId> picture_adapter() override { return adapter_; }
  std::expected<std::vector<std::unique_ptr<HardwareCandidate>>, HResult> hardware_encoders(
      std::optional<AdapterId> adapter) override {
    MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    HRESULT hr = S_OK;
    // With an adapter, MFTEnum2 gets an attribute store that holds that adapter's LUID, so only
    // its encoders are listed; without one, MFTEnumEx lists them all.
    if (adapter) {
      const auto& f = mf_functions();
      if (!f.enum2 || !f.create_attributes) return std::unexpected(E_NOTIMPL);
      ComPtr<IMFAttributes> only;
      if (hr = f.create_attributes(&only, 1); FAILED(hr)) return std::unexpected(hr);
      if (!only) return std::unexpected(E_POINTER);
      // LowPart then HighPart, taken from the adapter id's halves.
      LUID luid{adapter->low, adapter->high};
      if (hr = only->SetBlob(kEnumAdapterLuid, reinterpret_cast<const UINT8*>(&luid), sizeof luid); FAILED(hr))
        return std::unexpected(hr);
      hr = f.enum2(MFT_CATEGORY_VIDEO_ENCODER, kHardwareSorted, &input, &output, only.Get(), &activates, &count);
    } else {
      hr = mf_functions().enum_ex(MFT_CATEGORY_VIDEO_ENCODER, kHardwareSorted, &input, &output, &activates, &count);
    }
    if (FAILED(hr)) return std::unexpected(hr);
    std::vector<std::unique_ptr<HardwareCandidate>> candidates;
    // Each non-null activation object is attached, which takes over the reference the enumeration
    // returned; the array itself is freed afterwards.
    for (UINT32 i = 0; activates && i < count; ++i) {
      if (!activates[i]) continue;
      ComPtr<IMFActivate> activate;
      activate.Attach(activates[i]);
      candidates.push_back(std::make_unique<MfCandidate>(std::move(activate), device_));
    }
    CoTaskMemFree(activates);
    return candidates;
  }
  // The Windows software H.264 encoder, created with no activation object and given the same
  // device.
  std::expected<std::unique_ptr<EncoderTransform>, HResult> software_encoder() override {
    ComPtr<IMFTransform> transform;
    if (HRESULT hr = CoCreateInstance(CLSID_CMSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMFTransform),
                                      &transform);
        FAILED(hr))
      return std::unexpected(hr);
    if (!transform) return std::unexpected(E_POINTER);
    return std::make_unique<MfTransform>(std::move(transform), nullptr, device_);
  }
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  // Waits on the poll timer.
  void pause(std::chrono::microseconds duration) override { poll_timer_.wait(duration); }

 private:
  MfComGuard guard_;
  ComPtr<ID3D11Device> device_;
  std::optional<AdapterId> adapter_;
  PollTimer poll_timer_;
};

}  // namespace

// Takes the guard and the device; the returned system ends Media Foundation when it is destroyed.
std::unique_ptr<TransformSystem> media_foundation_system(MfComGuard guard, ComPtr<ID3D11Device> device) {
  return std::make_unique<MfSystem>(guard, std::move(device));
}

}  // namespace hoplark::host
