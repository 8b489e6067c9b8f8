/*
 * Encodes the text as a QR code at medium error correction and draws it as terminal text, with a
 * quiet border around the code. Each output line covers two module rows through half-block
 * characters, so the code comes out about square.
 */
#include "posix/app/qr_text.h"

#include <memory>
#include <vector>

#include <qrencode.h>

#include "bytes.h"

namespace hoplark::host {

namespace {

// Wipes all width × width module bytes before freeing them, so the encoded link does not stay
// behind in freed memory.
struct QrFree {
  void operator()(QRcode* code) const {
    secure_wipe(code->data, static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    QRcode_free(code);
  }
};

}  // namespace

Result<std::string> qr_text(std::string_view text) {
  // qrencode wants a terminated string; the copy holds what the text held.
  std::string terminated(text);
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(
      static_cast<int>(terminated.size()), reinterpret_cast<const unsigned char*>(terminated.data()), 0, QR_ECLEVEL_M));
  // The copy is wiped whether or not encoding succeeded; from here only the QRcode holds the link.
  secure_wipe(terminated);
  if (!code) return fail("the pairing link does not fit a QR code");
  const int n = code->width;
  const int side = n + 2 * kQrQuietModules;
  // Takes coordinates that include the quiet border: anything outside the code reads as light. The
  // low bit of a module byte is its dark bit.
  auto dark = [&](int row, int col) {
    row -= kQrQuietModules;
    col -= kQrQuietModules;
    if (row < 0 || col < 0 || row >= n || col >= n) return false;
    return (code->data[row * n + col] & 1) != 0;
  };
  std::string out;
  // One line per row pair, (side + 1) / 2 lines, each with up to three UTF-8 bytes per column plus
  // the newline.
  out.reserve(static_cast<std::size_t>((side + 1) / 2) * (static_cast<std::size_t>(side) * 3 + 1));
  for (int row = 0; row < side; row += 2) {
    for (int col = 0; col < side; ++col) {
      // Light modules are drawn filled, so dark modules stay blank. When side is odd, the last
      // line has no row below it and its lower half stays blank.
      bool top = !dark(row, col);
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
