/*
 * Reads a registry value through an injected RegGetValueW-style call, asking its size first and
 * reading again while it grows. It also turns the Run value's bytes into text and the
 * StartupApproved bytes into a state.
 */
#include "tray/open_at_login.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/utf8.h"

namespace hoplark::host {

namespace {

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kMoreData = 234;
constexpr std::uint32_t kUnsupportedType = 1630;
constexpr int kReads = 4;

IoError type_error() {
  return IoError::with_message(IoErrorKind::InvalidData, "the value is not of the type asked for");
}

// A buffer of the reported size, at least 2 bytes.
std::vector<std::uint8_t> buffer_of(std::uint32_t size) {
  return std::vector<std::uint8_t>(std::max<std::uint32_t>(size, 2), 0);
}

}  // namespace

IoResult<RegistryBytes> read_registry_value(RegistryValueApi& api, std::string_view key, std::string_view name,
                                            std::uint32_t flags) {
  std::uint32_t size = 0;
  // An empty buffer only asks for the size; an absent value gives none, and a wrong type gives a
  // type error.
  std::uint32_t code = api.get_value(key, name, flags, {}, size);
  if (code == kUnsupportedType) return std::unexpected(type_error());
  if (code == kFileNotFound) return RegistryBytes{};
  if (code != 0) return std::unexpected(IoError::from_windows(code));
  for (int read = 0; read < kReads; ++read) {
    // At least two bytes, so an empty value still gets a real buffer; `size` is set to the
    // buffer's length for the call.
    auto buffer = buffer_of(size);
    size = static_cast<std::uint32_t>(buffer.size());
    code = api.get_value(key, name, flags, buffer, size);
    switch (code) {
      case 0:
        // The size written back can be less than the buffer: a 10-byte value read into a 12-byte
        // buffer keeps 10 bytes.
        buffer.resize(std::min<std::size_t>(size, buffer.size()));
        return RegistryBytes{std::move(buffer)};
      case kFileNotFound:
        return RegistryBytes{};
      case kMoreData:
        continue;  // the value grew: `size` is its new size
      case kUnsupportedType:
        return std::unexpected(type_error());
      default:
        return std::unexpected(IoError::from_windows(code));
    }
  }
  return std::unexpected(IoError::with_message(IoErrorKind::Other, "the value kept growing while it was read"));
}

std::string run_value_text(std::span<const std::uint8_t> bytes) {
  std::u16string units;
  // Bytes are read in pairs, low byte first, and a trailing odd byte is dropped;
  // {0x41,0,0x42,0,0,0} gives "AB".
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(load_le16(bytes.data() + i));
    if (unit == 0) break;
    units += unit;
  }
  return utf8_from_utf16(units);
}

std::uint8_t open_at_login_state_of(bool run_value_names_exe, const IoResult<RegistryBytes>& approved) {
  if (!run_value_names_exe) return 0;
  // A value that cannot be read never hides a set Run value.
  if (approved && *approved && !(*approved)->empty() && ((*approved)->front() & 1) != 0) return 2;
  return 1;
}

std::string run_value_for(std::string_view exe_path) {
  std::string value;
  value.reserve(exe_path.size() + 2);
  value += '"';
  value += exe_path;
  value += '"';
  return value;
}

}  // namespace hoplark::host
