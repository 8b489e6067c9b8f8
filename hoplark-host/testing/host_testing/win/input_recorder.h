// A window procedure for the input tests' own windows: it writes down what
// arrives (pointer positions, buttons, wheels, keys, characters) while a
// recording is on.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hoplark::host::host_testing {

struct ArrivedInput {
  std::vector<std::string> mouse;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> chars;
};

// The window thread's recording: where it goes (nothing is written without
// it), and, when set, the point a test's first move goes to, so that a move
// to wherever the pointer was when the window came is left out.
struct InputRecording {
  ArrivedInput* into = nullptr;
  std::optional<POINT> first_move;
  POINT last_move{-1, -1};
};

inline InputRecording& input_recording() {
  static InputRecording recording;
  return recording;
}

// Starts writing into `into`; stops when `into` is null.
inline void record_input_into(ArrivedInput* into, std::optional<POINT> first_move = std::nullopt) {
  input_recording() = InputRecording{into, first_move, POINT{-1, -1}};
}

inline std::string client_point(LPARAM lp) {
  return fmt::format("{},{}", static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
}

inline const char* button_event(UINT msg) {
  static const std::pair<UINT, const char*> kButtons[] = {{WM_LBUTTONDOWN, "left down"},   {WM_LBUTTONUP, "left up"},
                                                          {WM_RBUTTONDOWN, "right down"},  {WM_RBUTTONUP, "right up"},
                                                          {WM_MBUTTONDOWN, "middle down"}, {WM_MBUTTONUP, "middle up"}};
  for (const auto& [m, name] : kButtons) {
    if (m == msg) return name;
  }
  return nullptr;
}

inline LRESULT CALLBACK record_input(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  auto& r = input_recording();
  if (r.into != nullptr) {
    if (const char* button = button_event(msg)) r.into->mouse.push_back(std::string(button) + " " + client_point(lp));
    switch (msg) {
      case WM_MOUSEMOVE: {
        // Windows repeats a move after a button: only a new point counts.
        const POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        if (r.first_move && r.into->mouse.empty() && (p.x != r.first_move->x || p.y != r.first_move->y)) break;
        if (p.x != r.last_move.x || p.y != r.last_move.y) {
          r.last_move = p;
          r.into->mouse.push_back("move " + client_point(lp));
        }
        break;
      }
      case WM_MOUSEWHEEL:
        r.into->mouse.push_back(fmt::format("wheel {}", GET_WHEEL_DELTA_WPARAM(wp)));
        return 0;
      case WM_MOUSEHWHEEL:
        r.into->mouse.push_back(fmt::format("hwheel {}", GET_WHEEL_DELTA_WPARAM(wp)));
        return 0;
      case WM_KEYDOWN:
        if (wp != VK_PACKET) r.into->keys.push_back(fmt::format("down 0x{:02x}", (lp >> 16) & 0xFF));
        break;
      case WM_KEYUP:
        if (wp != VK_PACKET) r.into->keys.push_back(fmt::format("up 0x{:02x}", (lp >> 16) & 0xFF));
        break;
      case WM_CHAR:
        r.into->chars.push_back(static_cast<std::uint32_t>(wp));
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(window, msg, wp, lp);
}

}  // namespace hoplark::host::host_testing
