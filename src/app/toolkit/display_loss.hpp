#pragma once
// The end of the window system's connection as an exit request.  Xlib ends the process as soon as its
// I/O error handler returns, so the handler given here runs the exit before it: it must not return.

#include <functional>
#include <string>

namespace zul::app::toolkit {

// On an X11 display (GDK initialised): when the connection to the X server breaks, `lost` runs on the
// thread that noticed (the main loop's) with a short reason.  Does nothing on other displays.  Call once.
void on_display_lost(std::function<void(const std::string& why)> lost);

}  // namespace zul::app::toolkit
