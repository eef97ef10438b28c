// Uninstall removes the log folder by its path in the configuration layer; the desktop program writes its
// log into the folder it names itself.  Both must be the same folder.

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/window.hpp"
#include "core/config/data_dir.hpp"
#include "tools/temp_dir.hpp"

namespace zul::app {
namespace {

TEST(LogFolder, UninstallRemovesTheFolderTheProgramLogsTo) {
    testing::TempDir tmp;
    testing::ScopedHome home{tmp.path()};
    auto& platform = platform::linux_platform();
    const auto local = platform.local_app_data_dir();
    ASSERT_TRUE(local);
    EXPECT_EQ(core::config::log_dir(platform), *local / std::string(APP_IDENTIFIER) / LOG_DIR_NAME);
}

}  // namespace
}  // namespace zul::app
