#include "core/encode/folder_times.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encode/evidence_index.hpp"
#include "tools/temp_dir.hpp"

namespace zul::core::encode {
namespace {

namespace fs = std::filesystem;

// A relock goes by the tree as it is: a folder its whole walk met nowhere is recorded gone, so that the
// unlock after it no longer waits for that folder; a walk that could not see everything, or a link under a
// name of the folder's, marks nothing gone, and a folder met again is recorded found.
TEST(FolderTimes, ARelockRecordsGoneOnlyWhatItsWholeWalkMissedWhereNoLinkMayStandForIt) {
    struct Case {
        const char* what;
        bool whole;
        const char* link;       // a link's name met by the walk, or null
        bool b_walked;          // the walk met "b"
        bool gone_before;       // "b" was recorded gone by an earlier relock
        bool b_recorded_after;  // "b" still counts as a recorded folder
    };
    const Case cases[] = {
        {"b removed", true, nullptr, false, false, false},
        {"b removed, the walk not whole", false, nullptr, false, false, true},
        {"b removed, a link under its plain name", true, "b", false, false, true},
        {"b removed, a link under its encoded name", true, "Yg", false, false, true},
        {"b removed, a link of another name", true, "other", false, false, false},
        {"b walked", true, nullptr, true, false, true},
        {"b recorded gone, walked again", true, nullptr, true, true, true},
        {"b recorded gone, still not walked", true, nullptr, false, true, false},
    };
    platform::Platform& platform = platform::linux_platform();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir tmp;
        const fs::path a = tmp.make_dir("root/a"), b = tmp.make_dir("root/b");
        const std::uint64_t b_id = platform.file_index(b).value();
        FlipJournal journal(platform, tmp / "journal.log");
        record_folder_times(platform, journal, {(tmp / "root").string(), a.string(), b.string()}, nullptr);
        const NamePair names{b_id, "b", "Yg"};
        ASSERT_TRUE(journal.append_names(std::span(&names, 1)));
        if (c.gone_before) {
            const auto first = FlipEvidenceIndex::load(platform, journal.path()).value();
            record_folder_times(platform, journal, {(tmp / "root").string(), a.string()}, &first, true);
        }
        const auto earlier = FlipEvidenceIndex::load(platform, journal.path()).value();
        ASSERT_EQ(earlier.is_recorded_folder(b_id), !c.gone_before);

        std::vector<std::string> dirs{(tmp / "root").string(), a.string()};
        if (c.b_walked)
            dirs.push_back(b.string());
        else
            fs::remove(b);
        std::vector<std::string> links;
        if (c.link != nullptr)
            links.push_back((tmp / "root" / c.link).string());
        record_folder_times(platform, journal, dirs, &earlier, c.whole, links);

        const auto after = FlipEvidenceIndex::load(platform, journal.path()).value();
        EXPECT_EQ(after.is_recorded_folder(b_id), c.b_recorded_after);
        EXPECT_TRUE(after.is_recorded_folder(platform.file_index(a).value()));
        // A folder recorded gone keeps the time it had, for an unlock that meets it after all.
        ASSERT_NE(after.find_time(b_id), nullptr);
        EXPECT_EQ(after.find_time(b_id)->modified, earlier.find_time(b_id)->modified);
    }
}

}  // namespace
}  // namespace zul::core::encode
