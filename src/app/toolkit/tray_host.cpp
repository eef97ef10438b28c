/*
 * Follows the tray watcher on the session bus and reports whether a tray host is registered. When
 * the watcher's name gets an owner, appeared() subscribes to its signals and queries the property;
 * each signal leads to a new query, and losing the name means no host. All answers pass through
 * Impl::set, which stores them and calls the handler only on a change. Callbacks carry a bare Impl
 * pointer, so the destructor cancels running queries and drops the subscriptions and the name
 * watch before it releases the bus.
 */
#include "app/toolkit/tray_host.hpp"

#include <gio/gio.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::app::toolkit {

namespace {
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr const char* HOST_PROPERTY = "IsStatusNotifierHostRegistered";
}  // namespace

struct TrayHostWatch::Impl {
    Changed changed;
    GDBusConnection* bus = nullptr;
    guint name_watch = 0;
    std::vector<guint> subscriptions;
    // Shared by all queries, so one cancel in the destructor reaches each one still under way.
    GCancellable* cancellable = g_cancellable_new();
    std::optional<bool> present;  // nothing until first known

    ~Impl() {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        unsubscribe();
        if (name_watch != 0)
            g_bus_unwatch_name(name_watch);
        if (bus != nullptr)
            g_object_unref(bus);
    }

    void set(bool now) {
        // An empty optional equals neither true nor false, so the first answer is reported even
        // when it is false; a repeated false after that is dropped.
        if (present == now)
            return;
        // Stored before the handler runs, so host_present() already gives the new answer inside
        // it.
        present = now;
        if (changed)
            changed(now);
    }

    void unsubscribe() {
        for (guint id : subscriptions)
            g_dbus_connection_signal_unsubscribe(bus, id);
        subscriptions.clear();
    }

    // Asks the watcher whether a host is registered; a watcher that cannot answer counts as no host.
    void query(const char* owner) {
        // Sent to the owner's unique name, so the answer comes from the very watcher that appeared
        // or signalled, not from a successor.
        g_dbus_connection_call(
            bus, owner, STATUS_NOTIFIER_WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", WATCHER_INTERFACE, HOST_PROPERTY), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply == nullptr) {
                    // A cancelled query means that Impl is being or has been destroyed, so data
                    // must not be touched. Any other error, such as the 5000 ms timeout, counts as
                    // no host.
                    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                    g_clear_error(&error);
                    if (!cancelled)
                        static_cast<Impl*>(data)->set(false);
                    return;
                }
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // The reply type only promises some variant; a value that is not a boolean counts
                // as no host, and the type is checked before the value is read.
                const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                        g_variant_get_boolean(value) != FALSE;
                g_variant_unref(value);
                g_variant_unref(reply);
                static_cast<Impl*>(data)->set(registered);
            },
            this);
    }

    static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar*, GVariant*, gpointer data) {
        // A host that registers or leaves, or a changed property: ask again (another host may remain).
        static_cast<Impl*>(data)->query(sender);
    }

    static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The old subscriptions are bound to the previous owner's unique name and would bring
        // nothing from the new one.
        self->unsubscribe();
        for (const char* member : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
            self->subscriptions.push_back(g_dbus_connection_signal_subscribe(
                self->bus, owner, WATCHER_INTERFACE, member, STATUS_NOTIFIER_WATCHER_PATH, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, self, nullptr));
        }
        // The first argument of PropertiesChanged is the interface whose property changed, so the
        // match leaves out the watcher's other interfaces.
        self->subscriptions.push_back(g_dbus_connection_signal_subscribe(
            self->bus, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            STATUS_NOTIFIER_WATCHER_PATH, WATCHER_INTERFACE, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
            on_watcher_signal, self, nullptr));
        // Asked only after subscribing, so a host that registers in between triggers another query
        // instead of being missed.
        self->query(owner);
    }

    // Also runs when nobody owns the name as the watch starts, which gives a desktop without a
    // watcher its first answer, false.
    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->unsubscribe();
        self->set(false);
    }
};

std::unique_ptr<TrayHostWatch> TrayHostWatch::start(Changed changed) {
    auto impl = std::make_unique<Impl>();
    impl->changed = std::move(changed);
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (impl->bus == nullptr) {
        // Here the handler runs inside start(), before the caller holds the returned object.
        impl->set(false);
    } else {
        impl->name_watch =
            g_bus_watch_name_on_connection(impl->bus, STATUS_NOTIFIER_WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           Impl::appeared, Impl::vanished, impl.get(), nullptr);
    }
    return std::unique_ptr<TrayHostWatch>(new TrayHostWatch(std::move(impl)));
}

TrayHostWatch::TrayHostWatch(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::host_present() const {
    // Not yet known reads as no host, so a caller does not count on an icon that nobody may show.
    return m_impl->present.value_or(false);
}

}  // namespace zul::app::toolkit
