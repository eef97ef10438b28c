#pragma once
// The window's backdrop: a translucent dark tint where the screen composites windows, else the opaque
// window with a warning.

#include <cstdint>
#include <expected>
#include <string>

using GtkWidget = struct _GtkWidget;

namespace zul::app::desktop {

// The tint of the translucent backdrop.
struct Tint {
    std::uint8_t red, green, blue, alpha;
};
inline constexpr Tint ACRYLIC_TINT{18, 18, 18, 125};

// Gives the top-level `window` (not yet realized) an RGBA visual and paints its background with
// ACRYLIC_TINT, so what the page leaves transparent shows the desktop through a dark tint.  When the
// screen does not composite or has no RGBA visual, the window stays opaque and the reason is returned.
std::expected<void, std::string> apply_translucent_backdrop(GtkWidget* window);

// apply_translucent_backdrop; when it fails, logs at warn "Could not apply window vibrancy: {reason}".
// A null window does nothing.
void apply_window_backdrop(GtkWidget* window);

}  // namespace zul::app::desktop
