/*
 * Opens Direct3D 11 desktop duplication on the adapter that drives the primary monitor, and wraps
 * it for the capture loop. `open_capture_device` picks the adapter and output, creates the device
 * with its compose and NV12 stages, and returns them in `Opened`. Notes from failures that are not
 * fatal are logged if opening fails, and otherwise handed over. `DxgiCaptureCalls` keeps the
 * device, the duplication and the frame currently held. The expected order is `duplicate_output`,
 * then `acquire_next_frame`, then `take_desktop_image` and/or `read_pointer_shape`, then
 * `release_frame`, and finally `compose` from the copies kept by `ComposePipeline`.
 */
#include "capture/win/dxgi_capture.h"

#include <dxgi1_6.h>
#include <shellscalingapi.h>

#include <fmt/format.h>

#include "base/win/handles.h"
#include "capture/capture_texts.h"
#include "capture/win/nv12_processor.h"
#include "logon/win/desktop.h"

namespace hoplark::host {

namespace {

// Upper bounds for the enumeration loops. Anything past 16 adapters or outputs is never looked at.
constexpr UINT kMostAdapters = 16;
constexpr UINT kMostOutputs = 16;

std::unexpected<CaptureStepError> call_failed(std::string_view step, HRESULT hr) {
  return std::unexpected(CaptureStepError::call(step, hr));
}

// A query that succeeds without an interface counts as E_POINTER.
template <class T>
StepResult<ComPtr<T>> query(IUnknown* from, std::string_view step) {
  ComPtr<T> out;
  HRESULT hr = from->QueryInterface(IID_PPV_ARGS(&out));
  if (FAILED(hr)) return call_failed(step, hr);
  if (!out) return call_failed(step, kEPointer);
  return out;
}

struct OutputEntry {
  ComPtr<IDXGIOutput> output;
  DXGI_OUTPUT_DESC desc{};
};

DesktopRect rect_of(const DXGI_OUTPUT_DESC& desc) {
  return {desc.DesktopCoordinates.left, desc.DesktopCoordinates.top, desc.DesktopCoordinates.right,
          desc.DesktopCoordinates.bottom};
}

// An output that fails is noted and skipped, so positions in the result need not match DXGI
// indices. If output 1 fails, outputs 0 and 2 end up at positions 0 and 1.
std::vector<OutputEntry> list_outputs(IDXGIAdapter* adapter, std::vector<std::string>& notes) {
  std::vector<OutputEntry> out;
  for (UINT i = 0; i < kMostOutputs; ++i) {
    OutputEntry entry;
    HRESULT hr = adapter->EnumOutputs(i, &entry.output);
    // DXGI reports the end of the list with `NOT_FOUND`, which is not treated as an error.
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr)) {
      notes.push_back(fmt::format("{} gave {}", fmt::format("EnumOutputs({})", i), hresult_text(hr)));
      continue;
    }
    hr = entry.output->GetDesc(&entry.desc);
    if (FAILED(hr)) {
      notes.push_back(fmt::format("{} gave {}", fmt::format("IDXGIOutput::GetDesc (output {})", i), hresult_text(hr)));
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// `places` runs parallel to `outputs`, so the index that is returned selects from `outputs`.
std::optional<std::size_t> primary_of(const std::vector<OutputEntry>& outputs) {
  std::vector<OutputPlace> places;
  for (const auto& o : outputs) places.push_back({o.desc.AttachedToDesktop != FALSE, rect_of(o.desc)});
  return primary_output(places);
}

DpiReading read_dpi(HMONITOR monitor, std::vector<std::string>& notes) {
  UINT x = 0;
  UINT y = 0;
  // Only the horizontal DPI is passed on.
  auto reading = dpi_reading(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y), x);
  if (reading.note) notes.push_back(*reading.note);
  return reading;
}

ColorSpaceReading read_color_space(IDXGIOutput* output) {
  ComPtr<IDXGIOutput6> output6;
  // A missing `IDXGIOutput6` is not an error. The colour space is simply unknown and the text says
  // why.
  if (FAILED(output->QueryInterface(IID_PPV_ARGS(&output6))) || !output6) return {std::nullopt, "no IDXGIOutput6"};
  DXGI_OUTPUT_DESC1 desc{};
  HRESULT hr = output6->GetDesc1(&desc);
  if (FAILED(hr)) return {std::nullopt, fmt::format("IDXGIOutput6::GetDesc1 gave {}", hresult_text(hr))};
  return {static_cast<std::uint32_t>(desc.ColorSpace), {}};
}

// A fixed-size UTF-16 name up to its first NUL.
template <std::size_t N>
std::string name_of(const WCHAR (&name)[N]) {
  // Stops at the array's end if no NUL is present. L"DISPLAY1" followed by NULs gives "DISPLAY1".
  std::size_t n = 0;
  while (n < N && name[n] != 0) ++n;
  return hoplark::win::utf8_of_lossy(std::wstring_view(name, n));
}

StepResult<ScreenCapture::Opened> open_device(const LogSink& log, std::vector<std::string>& notes) {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return call_failed("CreateDXGIFactory1", hr);
  if (!factory) return call_failed("CreateDXGIFactory1", kEPointer);

  ComPtr<IDXGIAdapter1> adapter;
  std::optional<OutputEntry> chosen;
  for (UINT i = 0; i < kMostAdapters; ++i) {
    ComPtr<IDXGIAdapter1> candidate;
    hr = factory->EnumAdapters1(i, &candidate);
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr)) {
      notes.push_back(fmt::format("{} gave {}", fmt::format("EnumAdapters1({})", i), hresult_text(hr)));
      continue;
    }
    auto outputs = list_outputs(candidate.Get(), notes);
    // The first adapter with the primary monitor; the others are listed
    // for their notes only.
    if (auto primary = primary_of(outputs); primary && !chosen) {
      adapter = std::move(candidate);
      chosen = std::move(outputs[*primary]);
    }
  }
  if (!chosen) return std::unexpected(CaptureStepError::text(std::string(kNoPrimaryText)));

  auto dpi = read_dpi(chosen->desc.Monitor, notes);
  auto color = read_color_space(chosen->output.Get());
  auto output1 = query<IDXGIOutput1>(chosen->output.Get(), "IDXGIOutput as IDXGIOutput1");
  if (!output1) return std::unexpected(output1.error());
  auto output_name = name_of(chosen->desc.DeviceName);

  DXGI_ADAPTER_DESC1 adapter_desc{};
  hr = adapter->GetDesc1(&adapter_desc);
  if (FAILED(hr)) return call_failed("IDXGIAdapter1::GetDesc1", hr);

  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                      D3D_FEATURE_LEVEL_10_0};
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  D3D_FEATURE_LEVEL level{};
  // `D3D_DRIVER_TYPE_UNKNOWN` is required when an adapter is passed explicitly. BGRA support is
  // needed for the BGRA textures and targets. The lowest level, 10_0, still runs the `vs_4_0` and
  // `ps_4_0` shaders.
  hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                         D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 4,
                         D3D11_SDK_VERSION, &device, &level, &context);
  if (FAILED(hr)) return call_failed("D3D11CreateDevice", hr);
  if (!device || !context) return std::unexpected(CaptureStepError::gave_nothing("D3D11CreateDevice"));

  log(adapter_line(name_of(adapter_desc.Description), adapter_desc.VendorId, static_cast<std::uint32_t>(level)));
  log(output_line(output_name, rect_of(chosen->desc), dpi, color));

  // The encoder works on this device too, from its own threads.
  ComPtr<ID3D11Multithread> multithread;
  hr = device->QueryInterface(IID_PPV_ARGS(&multithread));
  // Not fatal. `multithread` stays empty, and `enter_device` and `leave_device` then do nothing.
  if (FAILED(hr) || !multithread) {
    log(fmt::format("capture: no ID3D11Multithread ({})", hresult_text(FAILED(hr) ? hr : kEPointer)));
    multithread.Reset();
  } else {
    multithread->SetMultithreadProtected(TRUE);
  }

  auto compose = ComposePipeline::create(device, context);
  if (!compose) return std::unexpected(compose.error());
  auto processor = D3dVideoProcessor::create(device.Get(), context.Get());
  if (!processor) return std::unexpected(processor.error());

  ScreenCapture::Opened opened;
  opened.monitor = monitor_of(rect_of(chosen->desc), dpi.dpi);
  opened.processor = std::move(*processor);
  opened.calls = std::make_unique<DxgiCaptureCalls>(std::move(device), std::move(context), std::move(multithread),
                                                    std::move(*output1), std::move(*compose));
  return opened;
}

}  // namespace

// Notes are logged here only when opening fails. On success they travel with the result.
StepResult<ScreenCapture::Opened> open_capture_device(const LogSink& log) {
  std::vector<std::string> notes;
  auto opened = open_device(log, notes);
  if (!opened) {
    for (const auto& note : notes) log(fmt::format("capture: {}", note));
    return opened;
  }
  opened->notes = std::move(notes);
  return opened;
}

DxgiCaptureCalls::DxgiCaptureCalls(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                                   ComPtr<ID3D11Multithread> multithread, ComPtr<IDXGIOutput1> output,
                                   ComposePipeline compose)
    : device_(std::move(device)),
      context_(std::move(context)),
      multithread_(std::move(multithread)),
      output_(std::move(output)),
      compose_(std::move(compose)) {}

// Returns the error text, or nothing when following the input desktop succeeded.
std::optional<std::string> DxgiCaptureCalls::follow_input_desktop() {
  auto followed = win::follow_input_desktop();
  if (!followed) return followed.error();
  return std::nullopt;
}

std::optional<std::string> DxgiCaptureCalls::thread_desktop_name() {
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  // No desktop handle gives no name rather than an error.
  if (current == nullptr) return std::nullopt;
  return win::desktop_name(current);
}

std::expected<LockState, std::string> DxgiCaptureCalls::session_lock() {
  auto info = win::session_info();
  if (!info) return std::unexpected(std::move(info.error()));
  return info->lock;
}

// The held frame is dropped before the duplication that produced it.
void DxgiCaptureCalls::release_duplication() {
  held_frame_.Reset();
  duplication_.Reset();
}

// Always starts from scratch: any earlier duplication is released, and the primary output is found
// again on the device's own adapter. `monitor` and `output_` are updated before a duplication is
// attempted, so they change even if duplication then fails.
StepResult<Duplicated> DxgiCaptureCalls::duplicate_output(std::vector<std::string>& notes, MonitorRect& monitor) {
  release_duplication();
  // A removed device is reported before any further calls are made on it.
  HRESULT hr = device_->GetDeviceRemovedReason();
  if (FAILED(hr)) return call_failed("the graphics device (GetDeviceRemovedReason)", hr);
  auto dxgi_device = query<IDXGIDevice>(device_.Get(), "ID3D11Device as IDXGIDevice");
  if (!dxgi_device) return std::unexpected(dxgi_device.error());
  ComPtr<IDXGIAdapter> adapter;
  hr = (*dxgi_device)->GetAdapter(&adapter);
  if (FAILED(hr)) return call_failed("IDXGIDevice::GetAdapter", hr);
  if (!adapter) return call_failed("IDXGIDevice::GetAdapter", kEPointer);

  auto outputs = list_outputs(adapter.Get(), notes);
  auto primary = primary_of(outputs);
  // The primary monitor is no longer driven by this device's adapter, so this device cannot
  // duplicate it.
  if (!primary) return std::unexpected(CaptureStepError::text(std::string(kPrimaryGoneText)));
  const auto& chosen = outputs[*primary];
  auto dpi = read_dpi(chosen.desc.Monitor, notes);
  auto output1 = query<IDXGIOutput1>(chosen.output.Get(), "IDXGIOutput as IDXGIOutput1");
  if (!output1) return std::unexpected(output1.error());
  monitor = monitor_of(rect_of(chosen.desc), dpi.dpi);
  output_ = std::move(*output1);
  Duplicated made;

  ComPtr<IDXGIOutput5> output5;
  if (SUCCEEDED(output_->QueryInterface(IID_PPV_ARGS(&output5))) && output5) {
    const DXGI_FORMAT formats[] = {DXGI_FORMAT_B8G8R8A8_UNORM};
    // BGRA is the only format offered, which matches the only format `set_desktop_image` accepts.
    hr = output5->DuplicateOutput1(device_.Get(), 0, 1, formats, &duplication_);
    if (SUCCEEDED(hr) && duplication_) {
      made.api = "DuplicateOutput1";
    } else {
      // An error that `ends_duplication` classes as final stops here. Any other failure, or
      // success without an object, is noted and falls back to `DuplicateOutput`.
      if (FAILED(hr) && ends_duplication(hr)) return call_failed("DuplicateOutput1", hr);
      duplication_.Reset();
      notes.push_back(fmt::format("{}: trying DuplicateOutput",
                                  CaptureStepError::call("DuplicateOutput1", FAILED(hr) ? hr : kEPointer).text()));
    }
  }
  if (!duplication_) {
    hr = output_->DuplicateOutput(device_.Get(), &duplication_);
    if (FAILED(hr)) return call_failed("DuplicateOutput", hr);
    if (!duplication_) return std::unexpected(CaptureStepError::gave_nothing("DuplicateOutput"));
    made.api = "DuplicateOutput";
  }
  DXGI_OUTDUPL_DESC desc{};
  // The rotation and the size of the duplicated mode are read from the duplication itself.
  duplication_->GetDesc(&desc);
  made.rotation = static_cast<std::uint32_t>(desc.Rotation);
  made.image_width = desc.ModeDesc.Width;
  made.image_height = desc.ModeDesc.Height;
  return made;
}

StepResult<FrameInfo> DxgiCaptureCalls::acquire_next_frame(std::uint32_t timeout_ms) {
  if (!duplication_) return std::unexpected(CaptureStepError::text("no duplication"));
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  // `held_frame_` is set only on success. On failure, including a timeout, it keeps whatever it
  // held before.
  HRESULT hr = duplication_->AcquireNextFrame(timeout_ms, &info, &resource);
  if (FAILED(hr)) return call_failed("AcquireNextFrame", hr);
  held_frame_ = std::move(resource);
  return FrameInfo{info.LastPresentTime.QuadPart,         info.LastMouseUpdateTime.QuadPart,
                   info.PointerPosition.Visible != FALSE, info.PointerPosition.Position.x,
                   info.PointerPosition.Position.y,       info.PointerShapeBufferSize};
}

StepResult<void> DxgiCaptureCalls::take_desktop_image() {
  // Valid only between a successful `acquire_next_frame` and `release_frame`.
  if (!held_frame_) return std::unexpected(CaptureStepError::text("no frame is held"));
  auto texture = query<ID3D11Texture2D>(held_frame_.Get(), "the desktop image as ID3D11Texture2D");
  if (!texture) return std::unexpected(texture.error());
  return compose_.set_desktop_image(texture->Get());
}

StepResult<PointerShape> DxgiCaptureCalls::read_pointer_shape(std::uint32_t size) {
  if (!duplication_) return std::unexpected(CaptureStepError::text("no duplication"));
  PointerShape shape;
  shape.bytes.resize(size);
  UINT required = 0;
  DXGI_OUTDUPL_POINTER_SHAPE_INFO info{};
  HRESULT hr = duplication_->GetFramePointerShape(size, shape.bytes.data(), &required, &info);
  if (FAILED(hr)) return call_failed("GetFramePointerShape", hr);
  // Trimmed to the bytes actually written. With size 4096 and required 1024, 1024 bytes remain. If
  // `required` exceeds `size`, the buffer is cut at `size`.
  shape.bytes.resize(std::min<std::size_t>(size, required));
  shape.info = {info.Type, info.Width, info.Height, info.Pitch};
  return shape;
}

StepResult<void> DxgiCaptureCalls::release_frame() {
  // The local reference is dropped before the duplication releases the frame. Without a
  // duplication there is nothing to release, and the call succeeds.
  held_frame_.Reset();
  if (!duplication_) return {};
  HRESULT hr = duplication_->ReleaseFrame();
  if (FAILED(hr)) return call_failed("ReleaseFrame", hr);
  return {};
}

StepResult<void> DxgiCaptureCalls::set_pointer_image(const PointerImage& image) {
  return compose_.set_pointer_image(image);
}

void DxgiCaptureCalls::enter_device() {
  // Takes the device lock only when multithread protection was set up.
  if (multithread_) multithread_->Enter();
}

void DxgiCaptureCalls::leave_device() {
  if (multithread_) multithread_->Leave();
}

StepResult<ComposedPicture> DxgiCaptureCalls::compose(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                                                      std::optional<PointerAt> pointer) {
  return compose_.compose(width, height, rotation, pointer);
}

}  // namespace hoplark::host
