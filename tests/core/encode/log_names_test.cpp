// The log at debug level, through a lock and an unlock: no line holds both the plain and the encoded name
// of one concealed entry, so reading the log never maps a hidden name back.

#include <gtest/gtest.h>

#include <cerrno>

#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "engine_fixture.hpp"
#include "log/log.hpp"

namespace zul::core::encode::test {
namespace {

class LogNames : public EngineTest {
  protected:
    // Names that occur nowhere else in a path or a log line.
    const fs::path root = m_parent / "Orchid-Root";
    const std::vector<std::string> dirs{"Quince-Dir", "Tamarind-Dir", "Sorrel-Dir"};
    const std::vector<std::string> files{"Juniper-Notes.txt", "Marjoram-Plan.txt"};

    void SetUp() override {
        write_all(root / dirs[0] / dirs[1] / files[0], "plain text of the notes");
        write_all(root / dirs[0] / files[1], "plain text of the plan");
        fs::create_directories(root / dirs[2]);
    }

    // Each concealed entry with the name it has while locked.
    std::vector<std::pair<std::string, std::string>> entries() const {
        std::vector<std::pair<std::string, std::string>> out;
        out.emplace_back(root.filename().string(), codec::hidden_root_name(root.filename().string(), PIN));
        for (const auto& name : dirs)
            out.emplace_back(name, encode_name(name, PIN));
        for (const auto& name : files)
            out.emplace_back(name, encode_name(name, PIN));
        return out;
    }

    void expect_no_line_maps_a_name(const log::Capture& capture) const {
        for (const auto& record : capture.records()) {
            for (const auto& [plain, encoded] : entries()) {
                EXPECT_FALSE(record.message.find(plain) != std::string::npos &&
                             record.message.find(encoded) != std::string::npos)
                    << plain << " beside " << encoded << " in: " << record.message;
            }
        }
    }
};

TEST_F(LogNames, ACleanLockAndUnlockWithRetriedRenamesNameOneSideOnly) {
    const auto id = add_folder(root);
    log::Capture capture;
    // Each engine pass meets a busy rename of a folder and of a file, which the retry then gets through.
    m_platform.fail(platform::FsOp::Rename, 1, EBUSY, 1, dirs[1]);
    m_platform.fail(platform::FsOp::Rename, 1, EBUSY, 1, files[0]);
    auto locked = lock_tree(db(), m_platform, id, PIN, nullptr);
    ASSERT_TRUE(locked) << locked.error().to_string();
    ASSERT_EQ(to_text(locked->status), "locked");
    m_platform.fail(platform::FsOp::Rename, 1, EBUSY, 1, encode_name(dirs[1], PIN));
    auto unlocked = unlock_tree(db(), m_platform, id, PIN, nullptr);
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    ASSERT_EQ(to_text(unlocked->status), "unlocked");

    // The lines are still there, each naming its entry by its plain path.
    EXPECT_TRUE(
        capture.contains(log::Level::Debug, "[LOCK] rename_dir: " + (root / dirs[0] / dirs[1]).string()));
    EXPECT_TRUE(
        capture.contains(log::Level::Debug, "[UNLOCK] restore_dir: " + (root / dirs[0] / dirs[1]).string()));
    EXPECT_TRUE(capture.contains(log::Level::Info, "[LOCK] Phase 4: rename_root " + root.string()));
    EXPECT_TRUE(capture.contains(log::Level::Info, "[UNLOCK] Phase 2: rename_root " + root.string()));
    EXPECT_TRUE(capture.contains(log::Level::Debug, "[RETRY] rename recovered on attempt 2/4"));
    expect_no_line_maps_a_name(capture);
}

TEST_F(LogNames, FailedRenamesNameOneSideOnly) {
    const auto id = add_folder(root);
    log::Capture capture;
    // A folder and the root that cannot be renamed at all: the lock ends partly failed.
    m_platform.fail(platform::FsOp::Rename, 1, EACCES, 1000, encode_name(dirs[2], PIN));
    m_platform.fail(platform::FsOp::Rename, 1, EACCES, 1000,
                    codec::hidden_root_name(root.filename().string(), PIN));
    auto locked = lock_tree(db(), m_platform, id, PIN, nullptr);
    ASSERT_TRUE(locked) << locked.error().to_string();
    EXPECT_EQ(to_text(locked->status), "partial_failure");
    EXPECT_TRUE(
        capture.contains(log::Level::Error, "[LOCK] FAILED rename_dir: " + (root / dirs[2]).string()));
    EXPECT_TRUE(capture.contains(log::Level::Error, "[LOCK] FAILED rename_root: " + root.string()));
    m_platform.reset();
    auto unlocked = unlock_tree(db(), m_platform, id, PIN, nullptr);
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    expect_no_line_maps_a_name(capture);
}

}  // namespace
}  // namespace zul::core::encode::test
