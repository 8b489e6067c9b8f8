// The apartment the "runas" start runs in, from each state a thread may be
// in: inside it the thread has a single-threaded apartment unless it already
// had a multithreaded one, and afterwards it is as it was.
#include <windows.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "pairing/win/shell_apartment.h"

namespace hoplark::host::win {
namespace {

// The calling thread's apartment, none when COM is not initialised on it.
std::optional<APTTYPE> apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return std::nullopt;
  // A thread of its own lives in the process's multithreaded apartment
  // while another thread keeps that apartment up: not initialised either.
  if (qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) return std::nullopt;
  // The first single-threaded apartment of a process is its main one.
  return type == APTTYPE_MAINSTA ? APTTYPE_STA : type;
}

TEST(ShellApartmentTest, TheThreadHasTheShellsApartmentInsideAndItsOwnAfter) {
  struct Case {
    const char* what;
    std::optional<DWORD> before;  // CoInitializeEx's flags on the thread first
    std::optional<APTTYPE> had;
    APTTYPE inside;
    HRESULT result;
  };
  const Case cases[] = {
      {"no apartment", std::nullopt, std::nullopt, APTTYPE_STA, S_OK},
      {"a single-threaded apartment", COINIT_APARTMENTTHREADED, APTTYPE_STA, APTTYPE_STA, S_FALSE},
      {"a multithreaded apartment", COINIT_MULTITHREADED, APTTYPE_MTA, APTTYPE_MTA, RPC_E_CHANGED_MODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A thread of its own for each case: a thread's apartment outlives a test.
    std::thread([&] {
      if (c.before) {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, *c.before)));
      }
      ASSERT_EQ(apartment(), c.had);
      {
        const ShellApartment com;
        EXPECT_EQ(com.result(), c.result);
        EXPECT_EQ(apartment(), c.inside);
      }
      // Still initialised as before: the owner's CoUninitialize is still owed.
      EXPECT_EQ(apartment(), c.had);
      if (c.before) CoUninitialize();
      EXPECT_EQ(apartment(), std::nullopt);
    }).join();
  }
}

}  // namespace
}  // namespace hoplark::host::win
