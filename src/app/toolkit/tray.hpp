#pragma once
// The notification-area icon and its menu of three items (Show Window, Lock All, Quit), as a
// StatusNotifierItem with its menu exported over the session bus.
//
// Built in two steps so that every failure shows before the background threads start: build() makes and
// checks the icon and the menu without showing them, show() puts the icon into the notification area.
// A desktop without a tray host is no failure: the item and its menu are exported on the bus all the same.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

using GtkWidget = struct _GtkWidget;

namespace zul::app::toolkit {

// The item's id: the application's identifier, which the host may show or remember the item by.  The
// item's bus path is made of it with every character but letters and digits turned into "_".
inline constexpr const char* TRAY_ICON_ID = "com.zul.app";
inline constexpr const char* TRAY_TITLE = "Zulvane";
// The icon's file name (without ".png") in the icon folder.
inline constexpr const char* TRAY_ICON_NAME = "zulvane-tray";
inline constexpr const char* MISSING_ICON_ERROR = "default window icon is required for the tray icon";

// An RGBA image, 4 bytes per pixel, rows top to bottom without padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> pixels;
};

class Tray {
  public:
    // Called on the main thread with the chosen item's id ("show", "lock_all" or "quit").  The icon's
    // secondary activation (a middle click) arrives as "show".
    using MenuHandler = std::function<void(std::string_view item_id)>;

    // Writes `icon` as a PNG into `icon_dir` and builds the (not yet shown) item with its menu; GTK must be
    // initialised.  Fails with MISSING_ICON_ERROR when there is no icon, or with the reason the icon file
    // or the item could not be made.
    static std::expected<std::unique_ptr<Tray>, std::string> build(const std::optional<RgbaImage>& icon,
                                                                   const std::filesystem::path& icon_dir,
                                                                   MenuHandler on_menu);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Puts the icon into the notification area (and exports it on the bus).
    void show();
    // The icon file written by build().
    const std::filesystem::path& icon_file() const { return m_icon_file; }
    // The menu, for tests that activate its items directly.
    GtkWidget* menu() const;

  private:
    struct Impl;
    explicit Tray(std::unique_ptr<Impl> impl, std::filesystem::path icon_file);
    std::unique_ptr<Impl> m_impl;
    std::filesystem::path m_icon_file;
};

}  // namespace zul::app::toolkit
