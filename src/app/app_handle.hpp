#pragma once
// What the set-up step and the window, exit and second-start handlers reach of the running application,
// without the window toolkit (so that they run in tests and in the loopback bridge too).

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/lifecycle/main_window.hpp"
#include "commands/runtime.hpp"
#include "commands/shell.hpp"
#include "commands/task_runtime.hpp"
#include "platform/platform.hpp"

namespace zul::app {

struct AppContext;

// A colour with straight alpha, 0-255 each.
struct Tint {
    unsigned char red, green, blue, alpha;
};

// The tint of the window's backdrop.
inline constexpr Tint ACRYLIC_TINT{18, 18, 18, 125};

// The window "main" as the handlers see it: the lifecycle handlers' window, and its backdrop.
class MainWindow : public lifecycle::MainWindow {
  public:
    // Paints `tint` behind the page: translucent where the screen is composited; otherwise it is painted
    // opaque and the answer is an error saying why the translucent backdrop could not be applied.
    virtual std::expected<void, std::string> apply_backdrop(Tint tint) = 0;
};

// One per process; lives until the process ends.
struct AppHandle {
    platform::Platform& platform;
    commands::ShellHost& shell;
    MainWindow& window;
    commands::TaskRuntime& tasks;
    const AppContext* context = nullptr;
    // The registered state object; null until setup_app registers it.
    std::atomic<commands::AppRuntime*> runtime{nullptr};

    // Registers the one AppRuntime (kept for the life of the process); a second call keeps the first.
    commands::AppRuntime& register_runtime();
};

}  // namespace zul::app
