#pragma once
// Whether the desktop has a notification-area host that shows the tray icon: the StatusNotifierWatcher
// on the session bus says so (IsStatusNotifierHostRegistered), and tells when a host comes or goes.
// Without one the icon is never seen, so a hidden window could never be brought back.

#include <functional>
#include <memory>

namespace zul::app::toolkit {

inline constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";
inline constexpr const char* STATUS_NOTIFIER_WATCHER_PATH = "/StatusNotifierWatcher";

class TrayHostWatch {
  public:
    // Called on the main loop each time the answer changes, and once when it is first known.
    using Changed = std::function<void(bool host_present)>;

    // Starts watching on the session bus from the default main context.  Until the watcher has answered,
    // and on a desktop without a session bus or without a watcher, there is no host.
    static std::unique_ptr<TrayHostWatch> start(Changed changed);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // The last answer; main thread.
    bool host_present() const;

  private:
    struct Impl;
    explicit TrayHostWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zul::app::toolkit
