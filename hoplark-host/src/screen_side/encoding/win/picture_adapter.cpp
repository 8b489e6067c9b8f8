/*
 * Walks from the Direct3D 11 device to its DXGI device and then to its adapter, and gives that
 * adapter's LUID. A failure at any step gives none.
 */
#include "encoding/win/picture_adapter.h"

#include <dxgi.h>
#include <wrl/client.h>

namespace hoplark::host {

std::optional<AdapterId> adapter_of(ID3D11Device* device) {
  if (!device) return std::nullopt;
  Microsoft::WRL::ComPtr<IDXGIDevice> dxgi;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&dxgi))) || !dxgi) return std::nullopt;
  Microsoft::WRL::ComPtr<IDXGIAdapter> adapter;
  if (FAILED(dxgi->GetAdapter(&adapter)) || !adapter) return std::nullopt;
  DXGI_ADAPTER_DESC desc{};
  if (FAILED(adapter->GetDesc(&desc))) return std::nullopt;
  // The LUID's low and high parts map one to one onto AdapterId, with the high part keeping its
  // sign.
  return AdapterId{static_cast<std::uint32_t>(desc.AdapterLuid.LowPart),
                   static_cast<std::int32_t>(desc.AdapterLuid.HighPart)};
}

}  // namespace hoplark::host
