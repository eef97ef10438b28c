// Uninstall removes the log folder by its path in the configuration layer; the desktop program writes its
// log into the folder it names itself.  Both must be the same folder.

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/places.hpp"
#include "core/config/data_dir.hpp"
#include "tools/temp_dir.hpp"

namespace zul::app {
namespace {

TEST(LogFolder, UninstallRemovesTheFolderTheProgramLogsTo) {
    testing::TempDir tmp;
    testing::ScopedHome home{tmp.path()};
    auto& platform = platform::linux_platform();
    auto places = program_places(platform);
    ASSERT_TRUE(places) << places.error();
    EXPECT_EQ(core::config::log_dir(platform), places->log_dir);
    EXPECT_EQ(places->log_dir, home.home() / ".local/state" / std::string(APP_IDENTIFIER));
}

}  // namespace
}  // namespace zul::app
