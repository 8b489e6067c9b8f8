// What a phone would see: a full-screen window of known coloured blocks is
// captured through the product's own openers (duplication, composition,
// NV12 on the GPU, the hardware or the software encoder), decoded back by
// Windows' H.264 decoder and compared block by block with the colours'
// BT.709 studio-range values. And on a PC with two GPUs, the hardware
// encoder the product opens is one of the capture's own adapter.
#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "base/win/handles.h"
#include "capture/win/open_capture.h"
#include "encoding/win/mf_library.h"
#include "encoding/win/mf_startup.h"
#include "encoding/win/open_encoder.h"
#include "engine/screen_engine.h"
#include "real_windows/win/h264_decoder.h"
#include "real_windows/win/real_windows.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;
using Microsoft::WRL::ComPtr;

constexpr const char* kNoDuplication = "no DXGI desktop duplication, video processor or Media Foundation encoder";

// Four columns and three rows of blocks across the whole monitor.
constexpr int kColumns = 4;
constexpr int kRows = 3;
constexpr std::array<COLORREF, kColumns* kRows> kBlocks = {
    RGB(0, 0, 0),     RGB(255, 255, 255), RGB(255, 0, 0),     RGB(0, 255, 0),  RGB(0, 0, 255),     RGB(255, 255, 0),
    RGB(0, 255, 255), RGB(255, 0, 255),   RGB(128, 128, 128), RGB(64, 64, 64), RGB(192, 192, 192), RGB(255, 128, 0)};

// The error allowed, as the mean absolute difference over a block's middle
// half in 8-bit code values: the encoder at 8 Mbit/s on a still picture
// keeps flat blocks within a few values, while a wrong matrix, range, plane
// order or a shifted picture is off by tens.
constexpr double kLumaError = 6.0;
constexpr double kChromaError = 8.0;

struct Studio {
  double y, u, v;
};

// BT.709 with studio range, as the stream's pictures are made.
Studio studio_709(COLORREF colour) {
  const double r = GetRValue(colour) / 255.0, g = GetGValue(colour) / 255.0, b = GetBValue(colour) / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

LRESULT CALLBACK pattern_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT all;
    GetClientRect(window, &all);
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        RECT block{all.right * column / kColumns, all.bottom * row / kRows, all.right * (column + 1) / kColumns,
                   all.bottom * (row + 1) / kRows};
        HBRUSH brush = CreateSolidBrush(kBlocks[row * kColumns + column]);
        FillRect(dc, &block, brush);
        DeleteObject(brush);
      }
    }
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

// The pattern over the whole primary monitor, in front of everything.
class PatternWindow {
 public:
  PatternWindow() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = pattern_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"HoplarkRealPattern";
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    RegisterClassW(&cls);
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, cls.lpszClassName, L"Hoplark picture check",
                              WS_POPUP | WS_VISIBLE, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                              nullptr, nullptr, cls.hInstance, nullptr);
  }
  ~PatternWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  HWND handle() const { return window_; }

 private:
  HWND window_ = nullptr;
};

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

struct Encoded {
  std::vector<std::vector<std::uint8_t>> units;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoder;
  bool hardware = false;
  std::string failure;
};

// About two seconds of the pattern through the product's screen source. The
// pointer steps between two pixels of the bottom-right corner, so
// duplication keeps reporting changes while the blocks' middles stay clear.
Encoded encode_the_screen(const EncoderOpener& open_encoder, const LogSink& log) {
  Encoded out;
  PictureFactory factory(&open_capture, open_encoder, log);
  auto source = factory.make(VideoSettings{1280, 30, 8'000'000});
  if (!source) {
    out.failure = "the screen source did not open: " + source.error().to_string();
    return out;
  }
  out.width = source->format.width;
  out.height = source->format.height;
  out.encoder = source->encoder->name();
  out.hardware = source->encoder->is_hardware();
  const auto monitor = source->capture->monitor();
  bool first = true;
  const auto start = std::chrono::steady_clock::now();
  for (int step = 0; step < 600 && std::chrono::steady_clock::now() - start < 2s; ++step) {
    pump();
    SetCursorPos(monitor.left + static_cast<int>(monitor.width) - 1 - step % 2,
                 monitor.top + static_cast<int>(monitor.height) - 1);
    auto next = source->capture->next_picture(std::chrono::steady_clock::now(), 33ms);
    if (auto* error = std::get_if<CaptureError>(&next)) {
      out.failure = "the capture failed: " + (error->text.empty() ? std::string("lost or denied") : error->text);
      return out;
    }
    auto* picture = std::get_if<Picture>(&next);
    if (picture == nullptr) continue;
    auto units = source->encoder->encode(*picture, first);
    if (!units) {
      out.failure = "the encoder failed: " + units.error().to_string();
      return out;
    }
    if (first) {
      if (auto header = source->encoder->sequence_header()) out.units.push_back(*header);
      first = false;
    }
    out.units.insert(out.units.end(), units->begin(), units->end());
  }
  return out;
}

struct BlockError {
  double y = 0, u = 0, v = 0;
};

// The mean absolute differences over the middle half of one block.
BlockError block_error(const DecodedPicture& picture, std::uint32_t width, std::uint32_t height, int index) {
  const int column = index % kColumns, row = index / kColumns;
  const std::uint32_t left = width * (4 * column + 1) / (4 * kColumns),
                      right = width * (4 * column + 3) / (4 * kColumns);
  const std::uint32_t top = height * (4 * row + 1) / (4 * kRows), bottom = height * (4 * row + 3) / (4 * kRows);
  const Studio want = studio_709(kBlocks[index]);
  BlockError sum;
  double count = 0;
  for (std::uint32_t y = top; y < bottom; ++y) {
    for (std::uint32_t x = left; x < right; ++x) {
      sum.y += std::abs(picture.luma(x, y) - want.y);
      sum.u += std::abs(picture.u(x, y) - want.u);
      sum.v += std::abs(picture.v(x, y) - want.v);
      ++count;
    }
  }
  return {sum.y / count, sum.u / count, sum.v / count};
}

void expect_the_pattern(const EncoderOpener& open_encoder, const char* name, bool want_hardware) {
  PatternWindow window;
  ASSERT_NE(window.handle(), nullptr);
  ASSERT_TRUE(bring_to_front(window.handle())) << "the pattern window could not be brought to the front";
  dispatch_until([] { return false; }, 500ms);
  PrintedLog log(name);
  auto encoded = encode_the_screen(open_encoder, log.sink());
  ASSERT_TRUE(encoded.failure.empty()) << encoded.failure;
  if (want_hardware && !encoded.hardware)
    GTEST_SKIP() << "this PC has no hardware H.264 encoder that opened (" << encoded.encoder << " was used)";
  ASSERT_GE(encoded.units.size(), 10u) << "too few access units to judge";
  auto decoded = decode_h264(encoded.units);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_FALSE(decoded->empty()) << "Windows' decoder made no picture of the stream";
  std::printf("  %s: %zu access units, %zu pictures decoded at %ux%u for a %ux%u stream\n", encoded.encoder.c_str(),
              encoded.units.size(), decoded->size(), decoded->back().width, decoded->back().height, encoded.width,
              encoded.height);
  const DecodedPicture& last = decoded->back();
  ASSERT_GE(last.width, encoded.width);
  ASSERT_GE(last.height, encoded.height);
  for (int i = 0; i < kColumns * kRows; ++i) {
    const BlockError e = block_error(last, encoded.width, encoded.height, i);
    std::printf("  block %2d: Y %.1f, U %.1f, V %.1f off\n", i, e.y, e.u, e.v);
    EXPECT_LE(e.y, kLumaError) << "block " << i << "'s luma";
    EXPECT_LE(e.u, kChromaError) << "block " << i << "'s blue difference";
    EXPECT_LE(e.v, kChromaError) << "block " << i << "'s red difference";
  }
}

TEST(RealPictureTest, TheHardwareEncodersPicturesDecodeToThePattern) {
  HOPLARK_SKIP_UNDER_WINE(kNoDuplication);
  expect_the_pattern(&open_video_encoder, "hardware", true);
}

TEST(RealPictureTest, TheSoftwareEncodersPicturesDecodeToThePattern) {
  HOPLARK_SKIP_UNDER_WINE(kNoDuplication);
  EncoderOpener software = [](CaptureDevice device, const StreamFormat& format, EncoderChoice, const LogSink& sink) {
    return open_video_encoder(device, format, EncoderChoice::SoftwareOnly, sink);
  };
  expect_the_pattern(software, "software", false);
}

// MFT_ENUM_ADAPTER_LUID.
constexpr GUID kEnumAdapterLuid = {0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

struct Gpu {
  LUID luid{};
  std::string description;
  std::vector<std::string> encoders;  // the hardware H.264 encoders Windows lists for it
};

bool same(const LUID& a, const LUID& b) {
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

std::vector<Gpu> hardware_gpus() {
  std::vector<Gpu> gpus;
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) return gpus;
  ComPtr<IDXGIAdapter1> adapter;
  for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i, adapter.Reset()) {
    DXGI_ADAPTER_DESC1 desc{};
    // The Basic Render Driver is Microsoft's software adapter.
    if (FAILED(adapter->GetDesc1(&desc)) || (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 || desc.VendorId == 0x1414)
      continue;
    gpus.push_back(Gpu{desc.AdapterLuid, hoplark::win::utf8_of_lossy(desc.Description), {}});
  }
  return gpus;
}

// Fills in each GPU's encoders; false when Windows cannot list by adapter.
bool list_encoders(std::vector<Gpu>& gpus) {
  const auto& f = mf_functions();
  if (f.enum2 == nullptr || f.create_attributes == nullptr) return false;
  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  for (auto& gpu : gpus) {
    ComPtr<IMFAttributes> only;
    if (FAILED(f.create_attributes(&only, 1))) return false;
    only->SetBlob(kEnumAdapterLuid, reinterpret_cast<const UINT8*>(&gpu.luid), sizeof gpu.luid);
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    if (FAILED(f.enum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &input,
                       &output, only.Get(), &activates, &count)))
      return false;
    for (UINT32 i = 0; i < count; ++i) {
      LPWSTR name = nullptr;
      UINT32 length = 0;
      if (SUCCEEDED(activates[i]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length))) {
        gpu.encoders.push_back(hoplark::win::utf8_of_lossy(name));
        CoTaskMemFree(name);
      }
      activates[i]->Release();
    }
    CoTaskMemFree(activates);
  }
  return true;
}

TEST(RealEncoderAdapterTest, OnTwoGpusTheHardwareEncoderIsTheCapturesAdapters) {
  HOPLARK_SKIP_UNDER_WINE("no DXGI adapters with hardware encoders");
  auto gpus = hardware_gpus();
  if (gpus.size() < 2) GTEST_SKIP() << "this PC has " << gpus.size() << " GPU: the check needs two";
  ASSERT_TRUE(media_foundation_available());
  auto guard = start_media_foundation();
  ASSERT_TRUE(guard) << guard.error().to_string();
  const bool listed = list_encoders(gpus);
  end_media_foundation(*guard);
  if (!listed) GTEST_SKIP() << "Windows cannot list the encoders of one adapter here (MFTEnum2)";

  PrintedLog log("adapter");
  PictureFactory factory(&open_capture, &open_video_encoder, log.sink());
  auto source = factory.make(VideoSettings{1280, 30, 4'000'000});
  ASSERT_TRUE(source) << source.error().to_string();
  auto* device = static_cast<ID3D11Device*>(source->capture->device().d3d11);
  ASSERT_NE(device, nullptr) << "the capture has no Direct3D 11 device";
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  ASSERT_TRUE(SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&dxgi))) && SUCCEEDED(dxgi->GetAdapter(&adapter)) &&
              SUCCEEDED(adapter->GetDesc(&desc)));
  const auto capture_gpu =
      std::find_if(gpus.begin(), gpus.end(), [&](const Gpu& gpu) { return same(gpu.luid, desc.AdapterLuid); });
  ASSERT_NE(capture_gpu, gpus.end()) << "the capture's adapter is none of the PC's GPUs";
  for (const auto& gpu : gpus) {
    std::printf("  %s%s:", gpu.description.c_str(), &gpu == &*capture_gpu ? " (the capture's)" : "");
    for (const auto& name : gpu.encoders) std::printf(" [%s]", name.c_str());
    std::printf("\n");
  }
  const std::string used = source->encoder->name();
  std::printf("  the product opened %s (%s)\n", used.c_str(), source->encoder->is_hardware() ? "hardware" : "software");
  if (capture_gpu->encoders.empty()) {
    EXPECT_FALSE(source->encoder->is_hardware()) << "a hardware encoder of another adapter was opened";
    GTEST_SKIP() << "the capture's adapter has no hardware H.264 encoder";
  }
  ASSERT_TRUE(source->encoder->is_hardware()) << "the capture's adapter has a hardware encoder, but it was not used";
  EXPECT_NE(std::find(capture_gpu->encoders.begin(), capture_gpu->encoders.end(), used), capture_gpu->encoders.end())
      << used << " is not one of the capture's adapter's encoders";
  // It takes the capture's textures: a picture encodes.
  bool encoded = false;
  for (int step = 0; step < 100 && !encoded; ++step) {
    SetCursorPos(100 + step % 2, 100);
    auto next = source->capture->next_picture(std::chrono::steady_clock::now(), 33ms);
    auto* picture = std::get_if<Picture>(&next);
    if (picture == nullptr) continue;
    auto units = source->encoder->encode(*picture, true);
    ASSERT_TRUE(units) << units.error().to_string();
    encoded = !units->empty();
  }
  EXPECT_TRUE(encoded) << "no access unit within 100 pictures";
}

}  // namespace
}  // namespace hoplark::host::real
