// The uninstall's wipe while another program swaps the folder that holds the program's data for a link to
// a folder of the same shape elsewhere: the program's own folder goes, the other one stays whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "command_fixture.hpp"
#include "core/manifest/pin.hpp"
#include "tools/swapping_platform.hpp"
#include "tools/tree_files.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UninstallLinksTest : public CommandFixture {
  protected:
    commands::CommandResult uninstall(platform::Platform& platform) {
        commands::CommandContext ctx{platform, m_shell, &m_runtime, m_tasks};
        auto promise = std::make_shared<std::promise<commands::CommandResult>>();
        auto future = promise->get_future();
        commands::Reply reply([promise](const commands::Answer& v) { promise->set_value(v); },
                              [promise](const commands::Answer& v) {
                                  promise->set_value(std::unexpected(v.get<std::string>()));
                              });
        EXPECT_TRUE(commands::dispatch_command(ctx, "uninstall_zul", json::object(), reply));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return std::unexpected(std::string("<no reply>"));
        auto result = future.get();
        m_tasks.wait_idle();
        return result;
    }
};

TEST_F(UninstallLinksTest, TheWipeRemovesTheProgramsFolderNeverOneALinkSwappedInLeadsTo) {
    {
        auto m = manifest();
        ASSERT_TRUE(core::manifest::store_pin(m, "2468"));
    }
    const fs::path data_home = m_home.data_home();
    const fs::path logs = *platform::linux_platform().user_state_dir() / "com.zul.app";
    m_tmp.write_file(logs / "Zulvane.log", "a line\n");
    // Elsewhere, folders of the same names as the program's.
    const fs::path canary = m_tmp / "canary";
    m_tmp.write_file(canary / data_dir().filename() / "manifest.db", "someone else's");
    m_tmp.write_file(canary / data_dir().filename() / "notes" / "keep.txt", "keep");
    m_tmp.write_file(canary / logs.filename() / "Zulvane.log", "someone else's log");
    const Snapshot canary_files = snapshot(canary);
    const auto canary_times = times_of(canary);

    struct Case {
        const char* what;
        fs::path swapped;  // the folder that holds the program's folder
    };
    for (const Case& c : {Case{"the data folder", data_home}, Case{"the log folder", logs.parent_path()}}) {
        SCOPED_TRACE(c.what);
        // Put in place of the folder that holds the program's just before each removal.
        SwappingPlatform swapping({c.swapped.parent_path()}, m_tmp / "aside");
        swapping.swap(c.swapped, canary, SwappingPlatform::Around::Removals);
        auto answer = uninstall(swapping);
        swapping.stop();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_GE(swapping.swaps(), 1);
        EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
        EXPECT_EQ(times_of(canary), canary_times);
        EXPECT_FALSE(fs::exists(c.swapped / (c.swapped == data_home ? data_dir().filename() : logs.filename())));
        EXPECT_FALSE(fs::exists(m_tmp / "aside"));
        // Set up again for the next case.
        m_tmp.write_file(logs / "Zulvane.log", "a line\n");
        auto m = manifest();
        ASSERT_TRUE(core::manifest::store_pin(m, "2468"));
    }
}

}  // namespace
}  // namespace zul::testing
