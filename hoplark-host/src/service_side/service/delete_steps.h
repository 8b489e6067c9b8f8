// How the clean-up deletes an entry it holds open on Windows, and which way
// it tries after one is refused. POSIX deletion takes the name away as the
// handle closes, even while another process still holds the file open with
// its deletion shared (the exiting service's log), so the folder above can
// go right after. The classic mark leaves the name, and so its folder, until
// the last handle to the file closes.
#pragma once

#include <cstdint>
#include <functional>

namespace hoplark::host {

enum class DeleteStep {
  // POSIX deletion that ignores a read-only mark, in one call (Windows 10
  // 1809 on).
  PosixIgnoringReadOnly,
  // POSIX deletion alone, a read-only mark cleared first. Windows 10 1607 to
  // 1803 delete the POSIX way but know no flag to ignore the mark, and
  // refuse the whole call that carries it.
  Posix,
  // The classic mark, a read-only mark cleared first: Windows before 10
  // 1607, a file system without POSIX deletion, and Wine where it has none.
  Classic,
};

// Deletes an open entry the strongest way the system knows, weaker ways
// tried only while the system answers that it does not know a way (an
// invalid parameter, not supported, an invalid function, not implemented);
// any other refusal (access denied, a sharing violation, a folder not yet
// empty) is the removal's own and ends it. `set` makes one step's call;
// `clear_read_only` clears a read-only mark, and is called once, before the
// first step that does not ignore the mark. Each answers 0 or the Windows
// error; so does this.
std::uint32_t delete_in_steps(const std::function<std::uint32_t(DeleteStep)>& set,
                              const std::function<std::uint32_t()>& clear_read_only);

}  // namespace hoplark::host
