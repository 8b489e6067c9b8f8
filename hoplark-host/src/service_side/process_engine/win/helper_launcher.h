// Starting a helper for the service: the same executable with --helper and
// a fresh private pipe name, as SYSTEM in the console session on the
// interactive desktop, inside a job object that ends it when the service
// lets go, and accepted only once its own process opened the pipe.
#pragma once

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/win/handles.h"
#include "process_engine/helper_process.h"

namespace hoplark::host::win {

// Only SYSTEM may open a helper's pipe.
inline constexpr std::string_view kHelperPipeSddl = "O:SYG:SYD:P(A;;GA;;;SY)";
inline constexpr std::uint32_t kHelperPipeBufferSize = 1'048'576;

// The token and environment a helper is started with.
struct HelperToken {
  hoplark::win::OwnedHandle token;
  void* environment = nullptr;  // destroyed with the token
  HelperToken() = default;
  HelperToken(HelperToken&& o) noexcept
      : token(std::move(o.token)), environment(std::exchange(o.environment, nullptr)) {}
  HelperToken& operator=(HelperToken&&) = delete;
  ~HelperToken();
};

// The steps of a launch that touch the system's accounts, so a test under
// Wine can start its own child in their place; the rest is the launch itself.
struct HelperLaunchSteps {
  std::function<IoResult<std::wstring>()> own_path;
  std::function<Result<std::array<std::uint8_t, 16>>()> random;
  // The service's own token moved into the session, and its environment.
  std::function<std::expected<HelperToken, std::string>(std::uint32_t session)> make_token;
  // Creates the helper suspended.
  std::function<std::expected<PROCESS_INFORMATION, std::string>(const HelperToken& token, const std::wstring& app,
                                                                std::wstring& command_line, STARTUPINFOW& startup)>
      create_suspended;
  // How long the helper has to open its pipe (tests set it, so that a busy
  // machine decides neither way for them).
  std::chrono::milliseconds pipe_open_limit{kHelperPipeOpenLimit};
};

// The service's own steps.
HelperLaunchSteps system_launch_steps();

std::expected<std::unique_ptr<HelperProcess>, std::string> launch_helper_in_session(
    std::uint32_t session, const LogSink& log, const HelperLaunchSteps& steps = system_launch_steps());

HelperStarter make_helper_starter(LogSink log);

}  // namespace hoplark::host::win
