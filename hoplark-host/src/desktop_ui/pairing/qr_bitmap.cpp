#include "pairing/qr_bitmap.h"

#include <qrencode.h>

#include <memory>
#include <string>

#include "base/bytes.h"

namespace hoplark::host {

namespace {

struct QrFree {
  void operator()(QRcode* code) const {
    secure_wipe(code->data, static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    QRcode_free(code);
  }
};

}  // namespace

QrBitmap::~QrBitmap() {
  secure_wipe(modules.data(), modules.size());
}

QrBitmap qr_bitmap(std::string_view text) {
  // The encoder wants a terminated string; it picks the segment modes itself.
  // A text with a NUL byte inside goes in as bytes, all in one 8-bit segment.
  std::string terminated(text);
  QRcode* raw = nullptr;
  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    raw = QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else if (!text.empty()) {
    raw = QRcode_encodeData(static_cast<int>(terminated.size()),
                            reinterpret_cast<const unsigned char*>(terminated.data()), 0, QR_ECLEVEL_M);
  }
  secure_wipe(terminated);
  std::unique_ptr<QRcode, QrFree> code(raw);
  if (!code) return {};
  const int n = code->width;
  const int side = n + 2 * kQrQuietZone;
  std::vector<std::uint8_t> modules(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      modules[static_cast<std::size_t>(r + kQrQuietZone) * side + static_cast<std::size_t>(c + kQrQuietZone)] =
          code->data[static_cast<std::size_t>(r) * n + static_cast<std::size_t>(c)] & 1;
    }
  }
  return QrBitmap(side, std::move(modules));
}

}  // namespace hoplark::host
