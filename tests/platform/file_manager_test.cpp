#include "platform/linux/file_manager.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileUri, PercentEncodesEverythingButUnreservedCharactersAndSlashes) {
    EXPECT_EQ(file_uri("/home/u/a-b_c.d~e"), "file:///home/u/a-b_c.d~e");
    EXPECT_EQ(file_uri("/home/u/My File's [1].zip"), "file:///home/u/My%20File%27s%20%5B1%5D.zip");
    EXPECT_EQ(file_uri("/t\xC3\xA9l\xC3\xA9/%/\xFF"), "file:///t%C3%A9l%C3%A9/%25/%FF");
    EXPECT_EQ(parent_folder_uri("/home/u/setup file.bin"), "file:///home/u");
    EXPECT_EQ(parent_folder_uri("/home/u/folder/"), "file:///home/u");
}

// A private bus with a stand-in file manager on it, served on a thread of its own: it records the URIs
// each ShowItems call asks for and answers with an error when told to.  The folder opener is a stand-in
// too, so no real program starts.
class RevealTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(m_bus);
        m_address = g_test_dbus_get_bus_address(m_bus);
    }
    void TearDown() override {
        if (m_loop != nullptr) {
            g_main_loop_quit(m_loop);
            m_server.join();
            g_main_loop_unref(m_loop);
        }
        g_test_dbus_down(m_bus);
        g_object_unref(m_bus);
    }

    // Puts the stand-in file manager on the bus; `fail`: it answers every call with an error.
    void serve_file_manager(bool fail) {
        m_fail = fail;
        GMainContext* context = g_main_context_new();
        m_loop = g_main_loop_new(context, FALSE);
        std::promise<void> ready;
        m_server = std::thread([this, context, &ready] {
            g_main_context_push_thread_default(context);
            GError* error = nullptr;
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
                m_address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable{
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
                    auto* self = static_cast<RevealTest*>(data);
                    GVariantIter* uris = nullptr;
                    const gchar* startup = nullptr;
                    g_variant_get(params, "(as&s)", &uris, &startup);
                    const gchar* uri = nullptr;
                    {
                        std::lock_guard lock(self->m_record->mutex);
                        while (g_variant_iter_next(uris, "&s", &uri))
                            self->m_record->shown.emplace_back(uri);
                    }
                    g_variant_iter_free(uris);
                    self->m_record->changed.notify_all();
                    if (self->m_fail)
                        g_dbus_method_invocation_return_dbus_error(
                            invocation, "org.freedesktop.DBus.Error.Failed", "cannot show");
                    else
                        g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr,
                nullptr,
                {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                -1, nullptr, nullptr);
            if (owned != nullptr)
                g_variant_unref(owned);
            ready.set_value();
            g_main_loop_run(m_loop);
            g_dbus_node_info_unref(info);
            g_object_unref(bus);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        ready.get_future().wait();
    }

    LinuxPlatform platform() {
        // The reveal runs on a thread of its own that may outlive the test (its fallback runs once the test's
        // bus is gone): it records into state it shares, never into the fixture.
        return LinuxPlatform(
            FileManagerAccess{m_address, [record = m_record](const std::string& uri) -> IoStatus {
                                  {
                                      std::lock_guard lock(record->mutex);
                                      record->opened.push_back(uri);
                                  }
                                  record->changed.notify_all();
                                  return {};
                              }});
    }

    // Waits (bounded) until `ready` holds for what was recorded.
    bool wait_for(const std::function<bool()>& ready) {
        std::unique_lock lock(m_record->mutex);
        return m_record->changed.wait_for(lock, 20s, ready);
    }

    TempDir m_tmp;
    GTestDBus* m_bus = nullptr;
    std::string m_address;
    GMainLoop* m_loop = nullptr;
    std::thread m_server;
    bool m_fail = false;
    // What the file manager was asked to show and which folders were opened instead.
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> shown;
        std::vector<std::string> opened;
    };
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
};

TEST_F(RevealTest, RefusesPathsThatAreNotAbsoluteOrDoNotExist) {
    auto p = platform();
    auto relative = p.reveal_in_file_manager("some/file");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind, IoKind::InvalidInput);
    EXPECT_FALSE(p.reveal_in_file_manager(""));
    auto missing = p.reveal_in_file_manager(m_tmp / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);
    std::lock_guard lock(m_record->mutex);
    EXPECT_TRUE(m_record->opened.empty());
}

TEST_F(RevealTest, AsksTheFileManagerToSelectTheFile) {
    serve_file_manager(false);
    fs::path file = m_tmp.write_file("down loads/setup.bin", "x");
    auto p = platform();
    ASSERT_TRUE(p.reveal_in_file_manager(file));
    ASSERT_TRUE(wait_for([&] { return !m_record->shown.empty(); }));
    std::lock_guard lock(m_record->mutex);
    EXPECT_EQ(m_record->shown, std::vector<std::string>{file_uri(file)});
    EXPECT_TRUE(m_record->opened.empty());
}

// Without a file manager on the bus, or when it answers with an error, the file's folder is opened with
// the default application for folders; never the file itself.
TEST_F(RevealTest, WithoutAFileManagerOrWhenItFailsTheFolderIsOpened) {
    for (bool file_manager_fails : {false, true}) {
        SCOPED_TRACE(file_manager_fails ? "failing file manager" : "no file manager");
        if (file_manager_fails)
            serve_file_manager(true);
        fs::path file = m_tmp.write_file("down loads/setup.bin", "x");
        auto p = platform();
        ASSERT_TRUE(p.reveal_in_file_manager(file));
        ASSERT_TRUE(wait_for([&] { return !m_record->opened.empty(); }));
        std::lock_guard lock(m_record->mutex);
        EXPECT_EQ(m_record->opened, std::vector<std::string>{file_uri(m_tmp / "down loads")});
        EXPECT_EQ(m_record->shown.size(), file_manager_fails ? 1u : 0u);
        m_record->opened.clear();
    }
}

}  // namespace
}  // namespace zul::platform
