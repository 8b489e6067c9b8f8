// COM on the calling thread as the Shell wants it before ShellExecuteExW:
// a single-threaded apartment without OLE 1.0's DDE. The verb may be carried
// out by a Shell extension, which runs on this thread and needs that apartment.
#pragma once

#include <windows.h>

namespace hoplark::host::win {

// Undoes only what it did: a thread that already had a multithreaded
// apartment keeps it (CoInitializeEx answers RPC_E_CHANGED_MODE, which is
// no failure here) and is not uninitialised under its owner.
class ShellApartment {
 public:
  ShellApartment();
  ~ShellApartment();
  ShellApartment(const ShellApartment&) = delete;
  ShellApartment& operator=(const ShellApartment&) = delete;

  // CoInitializeEx's answer.
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace hoplark::host::win
