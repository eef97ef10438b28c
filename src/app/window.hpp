#pragma once
// The window "main" over GTK around the page's view: its making (title, sizes, visual, icons), its
// backdrop, its light or dark appearance, showing, hiding and focusing it, moving and maximizing it for
// the page, the folder picker over it, and the keys and pointer presses it takes before the page.  Main
// thread only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "app/app_config.hpp"
#include "app/app_handle.hpp"
#include "app/page_bridge.hpp"
#include "app/page_view.hpp"

namespace zul::app {

// Logged once when the window opens on a Wayland display: what the compositor, not the program, decides
// there.
inline constexpr const char* WAYLAND_LIMITS =
    "Running under Wayland: the window's icon is the desktop entry's (com.zul.app), not the program's own; "
    "the compositor places the window and decides whether it takes the focus when the program asks for it "
    "(after the folder picker, on a second start); the backdrop is a translucent tint with no blur";

// What the window hands to the application.
struct WindowHandlers {
    // The user asked to close the window (its close button, the window manager): true when it may close.
    std::function<bool()> close_requested;
    // The window is gone (its page view with it).
    std::function<void()> destroyed;
    // Ctrl+Q, in the window or the page.
    std::function<void()> quit_shortcut;
};

class GtkMainWindow final : public MainWindow, public WindowOps, public FolderPicker {
  public:
    // `context` and `view` outlive the window.  Nothing is made until create().
    GtkMainWindow(const AppContext& context, PageView& view, WindowHandlers handlers);
    GtkMainWindow(const GtkMainWindow&) = delete;
    GtkMainWindow& operator=(const GtkMainWindow&) = delete;

    // Makes the view and the window around it, shows it and loads the page; once.
    void create();

    // ---- MainWindow: each does nothing once the window is gone.
    bool exists() override;
    void show() override;
    void hide() override;
    void unminimize() override;
    // Presents the window, with the startup id of the second start being handled when there is one.
    void focus() override;
    std::expected<void, std::string> apply_backdrop(Tint tint) override;

    // ---- WindowOps
    OpResult focus_window() override;
    // Moves the window with the pointer button held down on the page; an error when none is held.
    OpResult start_dragging() override;
    OpResult toggle_maximize() override;
    OpResult open_url(const std::string& url) override;

    // ---- FolderPicker: the toolkit's own dialog, modal over the window.
    void open_picker(const PickerOptions& options, OpDone done) override;

    // The startup id of the second start that the next focus() completes ("" for none).
    void set_startup_id(std::string id);
    // The window's size and state as the toolkit reports them, with the view's background and address.
    nlohmann::json state();
    // Asks the window to close, as its close button does.
    void request_close();

  private:
    struct Press {
        bool held = false;
        unsigned button = 0;
        double x_root = 0, y_root = 0;
        std::uint32_t time = 0;
    };

    void set_window_icons();
    void paint_page_background();

    const AppContext& m_context;
    PageView& m_view;
    WindowHandlers m_handlers;
    GtkWidget* m_window = nullptr;
    Press m_press;
    std::string m_startup_id;  // of the second start being handled
    Tint m_backdrop{0, 0, 0, 0};
    bool m_backdrop_connected = false;
};

// Follows the desktop's light or dark preference (the Settings portal's color-scheme) as GTK's
// prefer-dark setting, which the page's prefers-color-scheme follows, for the life of the process; without
// a session bus or a portal GTK's own setting stays.
void follow_desktop_appearance();

}  // namespace zul::app
