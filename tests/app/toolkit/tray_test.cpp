/*
 * Builds the tray on a private X display and session bus and talks to it as a desktop panel would,
 * over D-Bus. The global environment starts both servers before the first test. The fixture then
 * calls the exported item and menu from a second connection while it turns the main loop that has
 * to answer. Other tests measure how well the tray picture stands out on light and dark panels,
 * check the errors of a failed build, and raise real signals to see them arrive as exit requests
 * on the main loop.
 */
#include "app/toolkit/tray.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/toolkit/exit_signals.hpp"
#include "display_session.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

using app::toolkit::Tray;

// The object paths the item and its menu must be exported under; a change on the tray side makes
// every call below fail with a D-Bus error.
constexpr const char* ITEM_PATH = "/org/ayatana/NotificationItem/com_zul_app";
constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/com_zul_app/Menu";

// Runs the default main context until `done` or 10 s have passed.
template <typename Done>
bool iterate_until(Done done) {
    // The monotonic clock counts microseconds, so this is 10 s and does not shift when the wall
    // clock is set.
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // The comma keeps both calls in the loop body. The iteration does not block, so `done` is
    // looked at again after about 1 ms even when no event comes.
    while (!done() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    // Asked once more, so a condition that came true in the last iteration still counts.
    return done();
}

// A 32 x 32 icon: opaque blue with a transparent corner.
std::vector<std::uint8_t> test_icon() {
    // The vector starts zeroed, so red and green stay 0 and only blue and alpha are set below.
    std::vector<std::uint8_t> px(32 * 32 * 4);
    for (int i = 0; i < 32 * 32; ++i) {
        px[i * 4 + 2] = 200;
        // Pixels 0 to 31 are the whole top row; they get alpha 0, and the rest are opaque.
        px[i * 4 + 3] = i < 32 ? 0 : 255;
    }
    return px;
}

// One display and bus for the whole program, stopped after the last test (GTK keeps its display open).
class DesktopEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Has to come before gtk_init_check, which opens the display named by DISPLAY; the
        // session's constructor sets that variable.
        s_session = new DisplaySession();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override {
        delete s_session;
        s_session = nullptr;
    }
    static DisplaySession* s_session;
};
DisplaySession* DesktopEnvironment::s_session = nullptr;
// Runs during static initialisation, so the environment is registered before the tests start.
// googletest takes ownership and deletes it; the variable exists only for this side effect.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

class TrayTest : public ::testing::Test {
  protected:
    // Copied when a test's fixture is built, which is after SetUp has filled the static pointer.
    DisplaySession* const s_session = DesktopEnvironment::s_session;

    // Calls a method on this process's own connection (where the tray item lives) from a second
    // connection, serving the main loop meanwhile.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
        // Opened at a test's first call and kept for its later ones; the destructor releases it.
        if (m_client == nullptr) {
            m_client = g_dbus_connection_new_for_address_sync(
                s_session->bus_address().c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
        }
        GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // The unique name is copied into a string, so the reference to the shared bus connection
        // can be dropped at once. Calls addressed to that name reach the objects exported on it.
        const std::string name = g_dbus_connection_get_unique_name(own);
        g_object_unref(own);
        // Lives on this stack frame while the callback holds its address. The call's own timeout
        // of 5000 ms is shorter than the 10 s wait below, so the callback has normally run before
        // the frame goes.
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } pending;
        // Asynchronous because the answer comes from this same thread's main loop: a blocking call
        // would wait for a reply that nothing is left to send. A floating `args` is consumed here,
        // so callers do not release it.
        g_dbus_connection_call(
            m_client, name.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                // Gives null and sets the error when the call fails or times out.
                p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error != nullptr) {
                    p->error = error->message;
                    g_error_free(error);
                }
                p->done = true;
            },
            &pending);
        iterate_until([&] { return pending.done; });
        // Empty after a success, so an old message never lingers into the next call.
        m_last_error = pending.error;
        // The caller owns the reply and must unref it; null means the call failed and m_last_error
        // says why.
        return pending.reply;
    }

    // The menu's items as (dbusmenu id, label), once the menu is exported.
    std::vector<std::pair<int, std::string>> menu_items() {
        std::vector<std::pair<int, std::string>> items;
        GVariant* reply = nullptr;
        // A menu that is not exported yet answers with an error, which gives a null reply and
        // another try until the deadline.
        iterate_until([&] {
            // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks
            // for every property.
            reply = call(MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            return reply != nullptr;
        });
        if (reply == nullptr)
            return items;
        guint revision = 0;
        GVariant* layout = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        // Child 2 of the (id, properties, children) triple is the array of the root's items.
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            // Each element of an "av" array is wrapped in a variant, so it has to be unboxed
            // before its triple can be read.
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            GVariant* sub = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
            const char* label = nullptr;
            std::string text;
            // "&s" borrows the string from `props`, so it is copied into `text` before `props` is
            // released. An item without a label is listed with an empty text.
            if (g_variant_lookup(props, "label", "&s", &label))
                text = label;
            items.emplace_back(id, text);
            g_variant_unref(props);
            g_variant_unref(sub);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return items;
    }

    std::string item_property(const char* name) {
        GVariant* reply = call(ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        // The error takes the place of the value, so a failed comparison prints the D-Bus message.
        if (reply == nullptr)
            return "<" + m_last_error + ">";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                               ? g_variant_get_string(value, nullptr)
                               : g_variant_print(value, FALSE);
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    ~TrayTest() override {
        if (m_client != nullptr)
            g_object_unref(m_client);
    }

    GDBusConnection* m_client = nullptr;
    std::string m_last_error;
    TempDir m_tmp;
};

// Without a tray host (no StatusNotifierWatcher on this bus) the item and its menu are still exported,
// and choosing an item over the bus reaches the handler with the item's id.
TEST_F(TrayTest, TheMenuIsExportedAndItsItemsReachTheHandler) {
    const auto pixels = test_icon();
    std::vector<std::string> chosen;
    auto tray = Tray::build(app::toolkit::RgbaImage{32, 32, pixels}, m_tmp / "com.zul.app",
                            [&](std::string_view id) { chosen.emplace_back(id); });
    ASSERT_TRUE(tray) << tray.error();
    (*tray)->show();

    // The icon file: a 32 x 32 PNG beside the log folder.
    EXPECT_EQ((*tray)->icon_file(), m_tmp / "com.zul.app" / "zulvane-tray.png");
    GdkPixbuf* icon = gdk_pixbuf_new_from_file((*tray)->icon_file().c_str(), nullptr);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    g_object_unref(icon);

    const auto items = menu_items();
    ASSERT_EQ(items.size(), 3u) << m_last_error;
    EXPECT_EQ(items[0].second, "Show Window");
    EXPECT_EQ(items[1].second, "Lock All");
    EXPECT_EQ(items[2].second, "Quit");

    for (const auto& item : items) {
        // The reply and the handler's run are separate events, so each round waits until `chosen`
        // has grown. A click that never arrives shows up in the comparison after the loop.
        const auto before = chosen.size();
        GVariant* reply = call(MENU_PATH, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", item.first, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(reply, nullptr) << m_last_error;
        g_variant_unref(reply);
        iterate_until([&] { return chosen.size() > before; });
    }
    // Fixes the pairing of label and id as well as the order: "Lock All", the second label, must
    // arrive as "lock_all".
    EXPECT_EQ(chosen, (std::vector<std::string>{"show", "lock_all", "quit"}));

    EXPECT_EQ(item_property("Id"), "com.zul.app");
    EXPECT_EQ(item_property("Title"), "Zulvane");
    EXPECT_EQ(item_property("Status"), "Active");
    // The icon file's name without its folder and ".png".
    EXPECT_EQ(item_property("IconName"), "zulvane-tray");

    // The protocol has no double click: a secondary activation (middle click) shows the window.
    GVariant* reply =
        call(ITEM_PATH, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0));
    ASSERT_NE(reply, nullptr) << m_last_error;
    g_variant_unref(reply);
    // Three clicks came before, so the activation must be the fourth entry.
    iterate_until([&] { return chosen.size() == 4; });
    ASSERT_EQ(chosen.size(), 4u);
    EXPECT_EQ(chosen.back(), "show");
}

// The share of `picture`'s pixels in its columns [from, to) that, laid on a panel of `panel` (an sRGB grey
// level), differ from the panel by a contrast of 3 : 1 or more.
double legible_share(GdkPixbuf* picture, int from, int to, double panel) {
    // The sRGB transfer curve turned back to linear light, which the luminance weights below need.
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double panel_l = linear(panel);
    const int rows = gdk_pixbuf_get_height(picture), stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* px = gdk_pixbuf_get_pixels(picture);
    int legible = 0, all = 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = from; x < to; ++x) {
            // Rows are `stride` bytes apart, which may be more than width times 4. The factor 4
            // assumes a picture with an alpha channel.
            const guchar* p = px + y * stride + x * 4;
            const double a = p[3] / 255.0;
            double l = 0;
            const double weights[] = {0.2126, 0.7152, 0.0722};
            // Each channel is first blended with the panel by its alpha and only then made linear.
            // A fully transparent pixel thus becomes the panel itself, with a ratio of 1, and
            // counts as not legible.
            for (int c = 0; c < 3; ++c)
                l += weights[c] * linear(a * p[c] / 255.0 + (1 - a) * panel);
            // On the 0.96 panel the luminance is about 0.911, so a pixel must be at or below about
            // 0.27 to reach 3 : 1. On the 0.15 panel, at about 0.020, it must be at or above about
            // 0.16.
            const double ratio = (std::max(l, panel_l) + 0.05) / (std::min(l, panel_l) + 0.05);
            legible += ratio >= 3 ? 1 : 0;
            ++all;
        }
    }
    return static_cast<double>(legible) / all;
}

// The program's own icon fades to near white on its right: alone in a light panel that half would vanish.
// The tray picture reads on a light panel and on a dark one, both halves of it.
TEST_F(TrayTest, ThePictureReadsOnLightAndDarkPanels) {
    std::ifstream in(
        std::filesystem::path(std::getenv("ZUL_SOURCE_DIR")) / "config" / "default_window_icon.rgba",
        std::ios::binary);
    const std::vector<std::uint8_t> pixels{std::istreambuf_iterator<char>(in), {}};
    // Also stops the test when the file could not be read, since the vector is then empty.
    ASSERT_EQ(pixels.size(), 32u * 32u * 4u);
    auto tray =
        Tray::build(app::toolkit::RgbaImage{32, 32, pixels}, m_tmp / "icons", [](std::string_view) {});
    ASSERT_TRUE(tray) << tray.error();
    GdkPixbuf* picture = gdk_pixbuf_new_from_file((*tray)->icon_file().c_str(), nullptr);
    ASSERT_NE(picture, nullptr);
    // Kept beside the desktop suite's screenshots, on a light and a dark panel, to be looked at.
    const auto artifacts =
        std::filesystem::path(std::getenv("ZUL_BIN_DIR")).parent_path() / "artifacts" / "desktop";
    std::filesystem::create_directories(artifacts);
    // 0xf5 is 245 of 255, about 0.96, and 0x26 is 38 of 255, about 0.15: the same two panels that
    // are measured below.
    for (auto [name, grey] :
         {std::pair{"tray-picture-light-panel.png", 0xf5u}, {"tray-picture-dark-panel.png", 0x26u}}) {
        // Multiplying by 0x10101 repeats the grey in red, green and blue, so 0xf5 becomes
        // 0xf5f5f5. Both check colours are equal, which gives a flat panel instead of a
        // chequerboard, and nearest-neighbour scaling keeps the 32 pixels crisp at four times the
        // size.
        GdkPixbuf* shown = gdk_pixbuf_composite_color_simple(picture, 128, 128, GDK_INTERP_NEAREST, 255, 8,
                                                             grey * 0x10101u, grey * 0x10101u);
        gdk_pixbuf_save(shown, (artifacts / name).c_str(), "png", nullptr, nullptr);
        g_object_unref(shown);
    }
    for (double panel : {0.96, 0.15}) {
        // The halves are judged apart so that a strong left half cannot hide a vanished right one.
        for (auto [from, to] : {std::pair{0, 16}, std::pair{16, 32}}) {
            const double share = legible_share(picture, from, to, panel);
            std::printf("legible on %.2f, columns %d-%d: %.2f\n", panel, from, to, share);
            // Each half has 16 x 32 = 512 pixels, transparent ones included, so at least 169 must
            // be legible.
            EXPECT_GE(share, 0.33) << "panel " << panel << ", columns " << from << " to " << to;
        }
    }
    g_object_unref(picture);
}

TEST_F(TrayTest, ATrayWithoutAnIconOrAWritableIconFolderFailsBeforeAnythingIsShown) {
    auto missing = Tray::build(std::nullopt, m_tmp / "icons", [](std::string_view) {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "default window icon is required for the tray icon");

    // A plain file at the folder's path makes creating the folder fail whatever rights the test
    // runs with.
    m_tmp.write_file("blocked", "a file where the folder should be");
    const auto pixels = test_icon();
    auto blocked =
        Tray::build(app::toolkit::RgbaImage{32, 32, pixels}, m_tmp / "blocked", [](std::string_view) {});
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("Could not create the tray icon folder"), std::string::npos)
        << blocked.error();
}

TEST(ExitSignals, EachSignalBecomesAnExitRequestOnTheMainLoop) {
    int requests = 0;
    app::toolkit::install_exit_signals([&] { ++requests; });
    // raise() returns only after the handler has run in this thread, so the unchanged count that
    // follows shows that the handler itself does not call the callback. Only turning the main loop
    // delivers the request.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const int before = requests;
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_EQ(requests, before);  // nothing runs inside the signal handler
        EXPECT_TRUE(iterate_until([&] { return requests == before + 1; })) << sig;
    }
}

}  // namespace
}  // namespace zul::testing
