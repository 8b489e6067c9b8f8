// The adapter behind a Direct3D 11 device: the one it was made on.
#include <gtest/gtest.h>

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include "encoding/win/picture_adapter.h"

namespace hoplark::host {
namespace {

using Microsoft::WRL::ComPtr;

TEST(PictureAdapterTest, TheDevicesAdapterOrNoneWithoutADevice) {
  // A null device gives no adapter rather than an error.
  EXPECT_EQ(adapter_of(nullptr), std::nullopt);

  ComPtr<IDXGIFactory1> factory;
  ComPtr<IDXGIAdapter1> adapter;
  // Adapter 0 is the one the device is then made on; the test is skipped, not failed, when none
  // exists.
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))) || FAILED(factory->EnumAdapters1(0, &adapter)))
    GTEST_SKIP() << "no graphics adapter here";
  DXGI_ADAPTER_DESC1 desc{};
  ASSERT_TRUE(SUCCEEDED(adapter->GetDesc1(&desc)));
  ComPtr<ID3D11Device> device;
  // D3D_DRIVER_TYPE_UNKNOWN is required by D3D11CreateDevice whenever an explicit adapter is
  // passed.
  if (FAILED(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                               &device, nullptr, nullptr)))
    GTEST_SKIP() << "no Direct3D 11 device here";
  auto found = adapter_of(device.Get());
  ASSERT_TRUE(found.has_value());
  // Both LUID halves must equal those in the adapter's own description.
  EXPECT_EQ(found->low, desc.AdapterLuid.LowPart);
  EXPECT_EQ(found->high, desc.AdapterLuid.HighPart);
}

}  // namespace
}  // namespace hoplark::host
