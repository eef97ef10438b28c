#pragma once
// Handing work to the GLib main loop, on which the window, the page and the handlers run.

#include <functional>

namespace zul::app {

// Runs `fn` on the main loop; callable from any thread, never waits.
void post_main(std::function<void()> fn);

}  // namespace zul::app
