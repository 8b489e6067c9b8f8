#include "service/win/delete_entry.h"

namespace hoplark::host::win {

namespace {

// The headers name this class only for a target newer than Windows 10's
// first release; its number is fixed (older systems refuse it).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

std::uint32_t set_posix_disposition(HANDLE entry, DWORD flags) {
  FILE_DISPOSITION_INFO_EX posix{};
  posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS | flags;
  if (SetFileInformationByHandle(entry, kFileDispositionInfoEx, &posix, sizeof posix)) return 0;
  return GetLastError();
}

}  // namespace

std::uint32_t set_disposition(HANDLE entry, DeleteStep step) {
  switch (step) {
    case DeleteStep::PosixIgnoringReadOnly:
      return set_posix_disposition(entry, FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE);
    case DeleteStep::Posix:
      return set_posix_disposition(entry, 0);
    case DeleteStep::Classic:
      break;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition)) return 0;
  return GetLastError();
}

IoResult<void> delete_open_entry(HANDLE entry, DWORD attributes) {
  // A read-only mark refuses both the POSIX deletion that does not ignore
  // it and the classic mark; it is cleared as a delete through the shell
  // would. No attribute left is written as "normal": zero would leave the
  // attributes as they are.
  auto clear_read_only = [&]() -> std::uint32_t {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return 0;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic)) return GetLastError();
    return 0;
  };
  const std::uint32_t error =
      delete_in_steps([&](DeleteStep step) { return set_disposition(entry, step); }, clear_read_only);
  if (error != 0) return std::unexpected(IoError::from_windows(error));
  return {};
}

}  // namespace hoplark::host::win
