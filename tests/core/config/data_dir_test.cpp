/*
 * Checks that the data directory is the platform's local app data directory with "ZUL" joined to
 * it, worked out without touching the disk, and what both variants do when the platform knows no
 * such directory.
 */
#include "core/config/data_dir.hpp"

#include <gtest/gtest.h>

#include "tools/fault_platform.hpp"

namespace zul::core::config {
namespace {

// Answers with a fixed directory, or none, and leaves the rest to the fault platform, whose call
// counts show that no directory was made.
class FixedDirPlatform : public testing::FaultPlatform {
  public:
    FixedDirPlatform(std::optional<platform::Path> dir)
        : FaultPlatform(platform::linux_platform()), m_dir(std::move(dir)) {}
    std::optional<platform::Path> local_app_data_dir() override { return m_dir; }

  private:
    std::optional<platform::Path> m_dir;
};

TEST(DataDir, IsLocalAppDataJoinedWithZulAndNeverCreated) {
    FixedDirPlatform p(platform::Path("/nonexistent/zul-test/share"));
    EXPECT_EQ(data_dir(p), platform::Path("/nonexistent/zul-test/share/ZUL"));
    EXPECT_EQ(data_dir_or_abort(p), platform::Path("/nonexistent/zul-test/share/ZUL"));
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/zul-test"));
    EXPECT_EQ(p.call_count(platform::FsOp::CreateDir), 0);
}

TEST(DataDir, UnknownLocalAppDataGivesNothing) {
    FixedDirPlatform p(std::nullopt);
    EXPECT_EQ(data_dir(p), std::nullopt);
}

TEST(DataDirDeathTest, FatalVariantAbortsWithTheMessage) {
    // This style runs the dying statement in a freshly started test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FixedDirPlatform p(std::nullopt);
    EXPECT_DEATH((void)data_dir_or_abort(p), "Could not determine local app data directory");
}

}  // namespace
}  // namespace zul::core::config
