/*
 * Keeps every byte of the phone stream in wiping storage. WipedBytes grows through its allocator
 * and zeros whatever it drops. LineSplitter appends each pushed chunk to one such buffer, copies
 * out every complete non-empty line, and then erases the consumed prefix so that only the
 * unfinished tail stays pending.
 */
#include "wire/lines.h"

#include <cstring>

#include "base/bytes.h"

namespace hoplark::wire {

WipedBytes WipedBytes::taking(std::string& text) {
  WipedBytes out(text);
  // The copy is made before the wipe; doing these the other way round would return zeros.
  hoplark::secure_wipe(text);
  text.clear();
  return out;
}

void WipedBytes::append(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void WipedBytes::erase_front(std::size_t n) {
  if (n == 0) return;
  if (n >= bytes_.size()) {
    clear();
    return;
  }
  std::size_t old_size = bytes_.size();
  std::size_t rest = old_size - n;
  // Example: with 10 bytes and n = 3, bytes 3..9 move to 0..6, then the old 7..9 are wiped before
  // the resize shrinks past them.
  std::memmove(bytes_.data(), bytes_.data() + n, rest);
  hoplark::secure_wipe(bytes_.data() + rest, old_size - rest);
  bytes_.resize(rest);
}

void WipedBytes::clear() {
  hoplark::secure_wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::expected<std::vector<WipedBytes>, std::string> LineSplitter::push(std::span<const std::uint8_t> bytes) {
  buffer_.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string_view all = buffer_.view();
  std::vector<WipedBytes> lines;
  std::size_t cut = 0;
  for (;;) {
    std::size_t lf = all.find('\n', cut);
    if (lf == std::string_view::npos) break;
    std::size_t length = lf - cut;
    if (length > kPhoneLineLimit) {
      // Everything up to this LF is gone; what follows stays.
      lines.clear();
      buffer_.erase_front(lf + 1);
      return std::unexpected("line is over the limit");
    }
    if (length > 0) lines.emplace_back(all.substr(cut, length));
    cut = lf + 1;
  }
  buffer_.erase_front(cut);
  // A tail with no LF yet is checked as well, so a line that never ends cannot grow the buffer
  // past the limit unnoticed.
  if (buffer_.size() > kPhoneLineLimit) {
    return std::unexpected("line is over the limit");
  }
  return lines;
}

}  // namespace hoplark::wire
