// Drives Hoplark-Setup's window under Wine for the screenshot test: waits
// for it, clicks its controls and drags its top band with real input, and
// waits on what the clicks must cause. Every command exits 0 when its
// condition was met and 1 when it was not within its time.
//   screen_driver wait-window | rect | wait-gone
//   screen_driver click-control STATE RELATION CONTROL   (states and controls by number)
//   screen_driver point STATE RELATION CONTROL           (prints the control's centre)
//   screen_driver key VK
//   screen_driver drag X Y DX DY                          (window units)
//   screen_driver wait-installed VERSION
//   screen_driver wait-file PATH TEXT
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base_testing/files.h"
#include "command/win/installed.h"
#include "scene/layout.h"
#include "window_shell/pacing.h"

namespace hoplark::setup {
namespace {

constexpr auto kPatience = std::chrono::seconds(180);
constexpr auto kPoll = std::chrono::milliseconds(100);

template <typename F>
bool wait_until(F&& condition) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

HWND setup_window() {
  HWND window = FindWindowW(L"HoplarkSetup", nullptr);
  return window && IsWindowVisible(window) ? window : nullptr;
}

bool print_rect(HWND window) {
  RECT r;
  if (!window || !GetWindowRect(window, &r)) return false;
  std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
  return true;
}

// A window-unit point on the screen.
POINT screen_point(HWND window, float x, float y) {
  RECT r{};
  GetWindowRect(window, &r);
  float scale = scale_for_dpi(GetDpiForWindow(window));
  return POINT{r.left + static_cast<LONG>(x * scale), r.top + static_cast<LONG>(y * scale)};
}

void mouse(DWORD flags) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  SendInput(1, &input, sizeof(INPUT));
}

void move_to(POINT p) {
  SetCursorPos(p.x, p.y);
  mouse(MOUSEEVENTF_MOVE);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The centre of a button of a screen, in window units, from the screen's
// own layout.
std::optional<std::pair<float, float>> control_centre(int state, int relation, int control) {
  SetupModel model;
  model.own_version = {0, 4, 3};
  model.state = static_cast<SetupState>(state);
  model.relation = static_cast<InstalledRelation>(relation);
  auto layout = layout_screen(model, std::nullopt);
  const PlacedElement* p = layout.find(control == 0 ? ElementKind::PrimaryButton : ElementKind::SecondaryButton);
  if (!p) return std::nullopt;
  return std::pair{p->x + kCardX + p->width / 2, p->y + kCardY + p->height / 2};
}

bool click_control(int state, int relation, int control) {
  HWND window = setup_window();
  auto centre = control_centre(state, relation, control);
  if (!window || !centre) return false;
  move_to(screen_point(window, centre->first, centre->second));
  mouse(MOUSEEVENTF_LEFTDOWN);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  mouse(MOUSEEVENTF_LEFTUP);
  return true;
}

bool drag(float x, float y, float dx, float dy) {
  HWND window = setup_window();
  RECT before{}, after{};
  if (!window || !GetWindowRect(window, &before)) return false;
  POINT start = screen_point(window, x, y);
  move_to(start);
  mouse(MOUSEEVENTF_LEFTDOWN);
  for (int i = 1; i <= 10; ++i) {
    move_to(POINT{start.x + static_cast<LONG>(dx * i / 10), start.y + static_cast<LONG>(dy * i / 10)});
  }
  mouse(MOUSEEVENTF_LEFTUP);
  bool moved =
      wait_until([&] { return GetWindowRect(window, &after) && after.left != before.left && after.top != before.top; });
  std::printf("%ld %ld -> %ld %ld\n", before.left, before.top, after.left, after.top);
  return moved;
}

bool installed(const std::string& text) {
  auto version = Version::parse(text);
  if (!version) return false;
  return wait_until([&] {
    for (const auto& v : installed_versions()) {
      if (v == *version) return true;
    }
    return false;
  });
}

bool file_holds(const char* path, const std::string& text) {
  return wait_until([&] { return hoplark::base_testing::read_file(path).find(text) != std::string::npos; });
}

bool key(int vk) {
  HWND window = setup_window();
  if (!window) return false;
  SetForegroundWindow(window);
  INPUT inputs[2]{};
  inputs[0].type = inputs[1].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = inputs[1].ki.wVk = static_cast<WORD>(vk);
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  return SendInput(2, inputs, sizeof(INPUT)) == 2;
}

int run(int argc, char** argv) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (argc < 2) return 2;
  std::string command = argv[1];
  bool ok = false;
  if (command == "wait-window") {
    ok = wait_until([] { return setup_window() != nullptr; }) && print_rect(setup_window());
  } else if (command == "rect") {
    ok = print_rect(setup_window());
  } else if (command == "wait-gone") {
    ok = wait_until([] { return FindWindowW(L"HoplarkSetup", nullptr) == nullptr; });
  } else if (command == "click-control" && argc == 5) {
    ok = click_control(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  } else if (command == "point" && argc == 5) {
    auto centre = control_centre(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (centre) std::printf("%d %d\n", static_cast<int>(centre->first), static_cast<int>(centre->second));
    ok = centre.has_value();
  } else if (command == "key" && argc == 3) {
    ok = key(std::atoi(argv[2]));
  } else if (command == "drag" && argc == 6) {
    ok = drag(std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr), std::strtof(argv[4], nullptr),
              std::strtof(argv[5], nullptr));
  } else if (command == "wait-installed" && argc == 3) {
    ok = installed(argv[2]);
  } else if (command == "wait-file" && argc == 4) {
    ok = file_holds(argv[2], argv[3]);
  } else {
    return 2;
  }
  if (!ok) std::fprintf(stderr, "screen_driver: %s: condition not met\n", command.c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace hoplark::setup

int main(int argc, char** argv) {
  return hoplark::setup::run(argc, argv);
}
