#pragma once
// The window labelled "main" as the close, tray and second-start handlers use it; the shell's window
// (app::MainWindow) is one, and the handler tests use a fake.

namespace zul::app::lifecycle {

// The window labelled "main" as the handlers use it.  Every operation does nothing when the window does
// not exist, and a failed operation is dropped.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual bool exists() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
};

}  // namespace zul::app::lifecycle
