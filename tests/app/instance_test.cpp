// The single-instance guard: the hand-over message and the exchange over the instance socket.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "app/instance.hpp"
#include "app/places.hpp"
#include "tools/temp_dir.hpp"

namespace zul::app {
namespace {

using nlohmann::json;

TEST(HandOverMessage, RoundTripsArgumentsAndDirectoryWithAnyText) {
    // The arguments cover a space, a line break and bytes that are not UTF-8; the directory holds
    // quotes, which JSON must escape.
    HandOver h{{"/usr/bin/zul", "--x", "a b", "line\nbreak", "\xff\xfe"}, "/home/u/dir with \"quotes\""};
    const std::string wire = encode_hand_over(h);
    EXPECT_EQ(wire.back(), '\n');
    // The line break inside the argument travels escaped, so the only raw newline is the one that
    // ends the message. The receiver depends on that to find the end.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), '\n'), 1) << "one line";
    // Not valid text: a raw byte cannot travel as JSON, so encoding must not throw but replace it.
    auto decoded = decode_message(wire);
    // Two layers are checked: the outer one fails on bad input, the inner one is empty while the
    // line is still incomplete.
    ASSERT_TRUE(decoded && *decoded);
    auto back = read_hand_over(**decoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cwd, h.cwd);
    // The invalid argument is checked by count only, since its bytes are replaced on the way and
    // cannot compare equal.
    ASSERT_EQ(back->args.size(), h.args.size());
    EXPECT_EQ(back->args[3], "line\nbreak");
    EXPECT_EQ(back->startup_id, "");
    EXPECT_EQ(wire.find("startup_id"), std::string::npos) << "no token, none sent";
}

// The launcher's token travels with the hand-over; XDG_ACTIVATION_TOKEN (Wayland) wins over
// DESKTOP_STARTUP_ID (X11) when a launcher sets both.
TEST(HandOverMessage, CarriesTheStartupTokenOfTheEnvironment) {
    struct Case {
        std::optional<std::string> activation, startup, expected;
    };
    // In the last case the first variable is set but empty, which counts as not set, so the second
    // one is used.
    const Case cases[] = {{std::nullopt, std::nullopt, ""},
                          {std::nullopt, "launcher-1_TIME123", "launcher-1_TIME123"},
                          {"wayland-token", std::nullopt, "wayland-token"},
                          {"wayland-token", "launcher-1_TIME123", "wayland-token"},
                          {"", "launcher-2", "launcher-2"}};
    for (const auto& c : cases) {
        // Both are scoped to one turn of the loop and stay in place while the token is read below.
        testing::ScopedEnv activation("XDG_ACTIVATION_TOKEN", c.activation);
        testing::ScopedEnv startup("DESKTOP_STARTUP_ID", c.startup);
        HandOver h{{"zul"}, "/", startup_id_of_environment()};
        EXPECT_EQ(h.startup_id, c.expected);
        auto back = read_hand_over(**decode_message(encode_hand_over(h)));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->startup_id, c.expected);
    }
    // A token that is no string spoils the whole message, while a message without a token is
    // accepted.
    EXPECT_FALSE(read_hand_over(json::parse(R"({"kind":"second-start","args":[],"cwd":"","startup_id":7})")));
}

// The instance's folder is keyed by the data folder: in the runtime folder, short whatever the data
// folder's length, one per data folder; beside the data folder where the session names no runtime folder.
TEST(InstanceDir, IsKeyedByTheDataFolderUnderTheRuntimeFolder) {
    const std::filesystem::path runtime = "/run/user/1000";
    const std::filesystem::path long_data = "/home/u/" + std::string(200, 'd') + "/ZUL";
    const auto a = instance_dir_for(runtime, "/home/u/.local/share/ZUL", "/home/u/.local/share/com.zul.app");
    const auto b = instance_dir_for(runtime, long_data, "/x/com.zul.app");
    EXPECT_EQ(a.parent_path(), runtime / "com.zul.app");
    EXPECT_EQ(b.parent_path(), runtime / "com.zul.app");
    EXPECT_NE(a, b);
    // The same folder spelled with a /./ gives the same key. The last argument differs on purpose:
    // it has no effect while a runtime folder is known.
    EXPECT_EQ(a, instance_dir_for(runtime, "/home/u/.local/share/./ZUL", "/elsewhere"));
    // A Unix socket address on Linux has room for 108 bytes of path, and this data folder alone is
    // longer than that. The key must therefore not grow with the folder's name.
    EXPECT_LT((b / INSTANCE_SOCKET_NAME).string().size(), 64u);
    EXPECT_EQ(instance_dir_for(std::nullopt, long_data, "/x/com.zul.app"), "/x/com.zul.app");
}

TEST(HandOverMessage, DecodingWaitsForTheLineAndRefusesBadInput) {
    // No newline has arrived yet, so this is no error, just a sign to read on.
    auto partial = decode_message(R"({"kind":"second-start")");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);
    // A message must be an object whose kind is text. The length limit holds with and without a
    // newline: the unfinished case must fail at once, or a sender that never ends its line would
    // keep the reader waiting and collecting.
    struct Case {
        std::string bytes;
        const char* error;
    } cases[] = {
        {"not json\n", "malformed message"},
        {"[1,2]\n", "malformed message"},
        {"{\"kind\":5}\n", "malformed message"},
        {"{}\n", "malformed message"},
        {std::string(INSTANCE_MESSAGE_MAX_BYTES + 1, 'x'), "message too long"},
        {"{\"kind\":\"x\",\"pad\":\"" + std::string(INSTANCE_MESSAGE_MAX_BYTES, 'y') + "\"}\n",
         "message too long"},
    };
    for (const auto& c : cases) {
        auto r = decode_message(c.bytes);
        ASSERT_FALSE(r) << c.bytes.substr(0, 40);
        EXPECT_EQ(r.error(), c.error);
    }
    // All of these are valid JSON but no hand-over: fields missing, of the wrong type, or of
    // another kind.
    for (const char* bad :
         {R"({"kind":"second-start"})", R"({"kind":"second-start","args":"x","cwd":"/"})",
          R"({"kind":"second-start","args":[1],"cwd":"/"})", R"({"kind":"eval","args":[],"cwd":"/"})",
          R"({"kind":"second-start","args":[],"cwd":null})"}) {
        EXPECT_FALSE(read_hand_over(json::parse(bad))) << bad;
    }
    EXPECT_TRUE(read_hand_over(json::parse(R"({"kind":"second-start","args":[],"cwd":""})")));
}

// A first instance serving on a main loop of its own thread.
class InstanceExchange : public ::testing::Test {
  protected:
    testing::TempDir tmp;
    InstanceGuard first;
    GMainLoop* loop = nullptr;
    std::thread loop_thread;
    // Filled on the loop thread and read by the tests without a lock. They read it only after an
    // answer has come back, when the handler has already stored the message.
    std::vector<json> received;

    void SetUp() override {
        auto g = acquire_instance(tmp.path());
        ASSERT_TRUE(g) << g.error();
        ASSERT_TRUE(g->primary);
        first = *g;
        // Serving is set up before the loop's thread starts, so the handler runs on that thread
        // alone.
        serve_instance(first.listen_fd, [this](const json& msg, InstanceRespond respond) {
            received.push_back(msg);
            if (msg.value("kind", "") == "later") {
                // Answered from a later turn of the loop, as a script's result is.
                g_idle_add(
                    +[](gpointer data) -> gboolean {
                        // The idle callback owns this heap copy of the responder, because the
                        // handler has returned by then. It frees the copy after answering, and
                        // removing the source ensures it runs once.
                        auto* r = static_cast<InstanceRespond*>(data);
                        (*r)(json{{"ok", "late"}});
                        delete r;
                        return G_SOURCE_REMOVE;
                    },
                    new InstanceRespond(respond));
                // Returns without an answer; the sender keeps waiting until the idle callback
                // gives one.
                return;
            }
            respond(json{{"ok", msg.value("kind", "")}});
        });
        loop = g_main_loop_new(nullptr, FALSE);
        loop_thread = std::thread([this] { g_main_loop_run(loop); });
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, and then there
        // is no loop or thread to end. Otherwise the thread is joined before the loop is released
        // and the descriptors closed, since it uses them.
        if (loop != nullptr) {
            g_main_loop_quit(loop);
            loop_thread.join();
            g_main_loop_unref(loop);
        }
        ::close(first.listen_fd);
        ::close(first.lock_fd);
    }
};

TEST_F(InstanceExchange, ASecondStartFindsTheLockTakenAndHandsOver) {
    // Both attempts come from one process, so the lock must belong to the open file and not to the
    // process, or this one would succeed as well.
    auto second = acquire_instance(tmp.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->primary);

    HandOver h{{"zul", "--flag"}, "/somewhere"};
    auto answer = send_to_instance(tmp.path(), json::parse(encode_hand_over(h)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"ok", "second-start"}}));
    auto later = send_to_instance(tmp.path(), json{{"kind", "later"}});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, json({{"ok", "late"}}));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(read_hand_over(received[0])->args, h.args);
}

TEST_F(InstanceExchange, AnOversizedMessageIsRefusedWithoutReachingTheHandler) {
    // The padding alone reaches the limit, so the rest of the message takes it over.
    auto answer = send_to_instance(
        tmp.path(), json{{"kind", "x"}, {"pad", std::string(INSTANCE_MESSAGE_MAX_BYTES, 'p')}});
    // Sending succeeds and the refusal arrives as an ordinary answer with an err field.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"err", "message too long"}}));
    EXPECT_TRUE(received.empty());
}

TEST(InstanceGuardTest, ALeftOverSocketOfAnEndedInstanceDoesNotStopTheNextStart) {
    testing::TempDir tmp;
    {
        auto g = acquire_instance(tmp.path());
        ASSERT_TRUE(g && g->primary);
        ::close(g->listen_fd);
        ::close(g->lock_fd);  // the instance ended; its socket file stays
    }
    // Makes sure the stale socket file really is there. The freed lock, not the file, decides who
    // is first.
    ASSERT_TRUE(tmp.exists("instance.sock"));
    auto again = acquire_instance(tmp.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->primary);
    ::close(again->listen_fd);
    ::close(again->lock_fd);
    // Nobody listens now: a second start does not hang but reports it.
    auto none = send_to_instance(tmp.path(), json{{"kind", "x"}}, std::chrono::milliseconds(500));
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace zul::app
