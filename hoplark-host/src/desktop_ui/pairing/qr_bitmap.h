// The pairing link as a QR module image: error correction M, the smallest
// version that holds it, and a quiet zone of four light modules on every
// side. The modules picture the pairing secret, so they are wiped when dropped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace hoplark::host {

inline constexpr int kQrQuietZone = 4;

struct QrBitmap {
  int side = 0;                       // modules of the symbol plus 8; 0 when the text fits no version
  std::vector<std::uint8_t> modules;  // side x side, row by row: 1 dark, 0 light

  QrBitmap() = default;
  QrBitmap(int side, std::vector<std::uint8_t> modules) : side(side), modules(std::move(modules)) {}
  QrBitmap(const QrBitmap&) = default;
  QrBitmap& operator=(const QrBitmap&) = default;
  QrBitmap(QrBitmap&&) = default;
  QrBitmap& operator=(QrBitmap&&) = default;
  ~QrBitmap();

  bool dark(int row, int column) const {
    return modules[static_cast<std::size_t>(row) * static_cast<std::size_t>(side) + static_cast<std::size_t>(column)] !=
           0;
  }
};

QrBitmap qr_bitmap(std::string_view text);

}  // namespace hoplark::host
