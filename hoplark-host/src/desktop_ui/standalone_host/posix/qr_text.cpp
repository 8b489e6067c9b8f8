/*
 * Renders a pairing link's QR bitmap as terminal text. Two module rows are packed into each line
 * with half-block characters, and the bitmap's quiet zone is trimmed to the narrower terminal one.
 */
#include "standalone_host/posix/qr_text.h"

#include "pairing/qr_bitmap.h"

namespace hoplark::host {

Result<std::string> qr_text(std::string_view text) {
  const QrBitmap bitmap = qr_bitmap(text);
  if (bitmap.side == 0) return fail("the pairing link does not fit a QR code");
  // The bitmap's quiet zone is wider than the terminal's.
  const int trim = kQrQuietZone - kQrQuietModules;
  const int side = bitmap.side - 2 * trim;
  auto dark = [&](int row, int col) { return bitmap.dark(row + trim, col + trim); };
  std::string out;
  // Each line holds side characters of up to three UTF-8 bytes, plus a newline: side 25 reserves
  // 13 lines of 76 bytes.
  out.reserve(static_cast<std::size_t>((side + 1) / 2) * (static_cast<std::size_t>(side) * 3 + 1));
  for (int row = 0; row < side; row += 2) {
    for (int col = 0; col < side; ++col) {
      bool top = !dark(row, col);
      // With an odd side, the last line has no bottom row, which is drawn as dark.
      bool bottom = row + 1 < side && !dark(row + 1, col);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace hoplark::host
