// A file another program replaces or rewrites after the lock read its header and before the header is
// inverted: the flip writes only to the file whose header it read, and only over the bytes it recorded.
#include "core/codec/sha256.hpp"
#include "core/encode/evidence_index.hpp"
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

// Hands a file to `change` (by its path, under its encoded name) just before the lock renames it into
// the flip window, once.
class BeforeWindowPlatform : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    std::function<void(const fs::path&)> change;

    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        if (change && to.native().ends_with(DIRTY_SUFFIX) && !from.native().ends_with(CLEAN_SUFFIX)) {
            auto once = std::move(change);
            change = nullptr;
            once(from);
        }
        return FaultPlatform::rename_noreplace(from, to);
    }
};

TEST_F(LockUnlockTest, AFlipWritesOnlyToTheFileWhoseHeaderItReadAndOnlyOverTheBytesItRecorded) {
    const std::string original = bytes_of(6000, 1);
    const std::string replacement = bytes_of(7000, 2);
    struct Case {
        const char* name;
        // What another program does to the file at `encoded` ("away" is a path outside the folder).
        std::function<void(const fs::path& encoded, const fs::path& away)> change;
        bool moved_away;  // the file read first ends outside the folder
    };
    const Case cases[] = {
        {"another file in its place",
         [&](const fs::path& encoded, const fs::path& away) {
             fs::rename(encoded, away);
             write_all(encoded, replacement);
         },
         true},
        {"its header rewritten in place",
         [&](const fs::path& encoded, const fs::path&) {
             const int fd = ::open(encoded.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, replacement.data(), replacement.size(), 0),
                       static_cast<ssize_t>(replacement.size()));
             ::close(fd);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = m_parent / fmt::format("case-{}", &c - cases);
        const fs::path away = m_parent / fmt::format("away-{}", &c - cases);
        write_all(root / "x.txt", original);
        const auto id = add_folder(root);
        BeforeWindowPlatform swapping(platform::linux_platform());
        swapping.change = [&](const fs::path& encoded) { c.change(encoded, away); };

        auto locked = lock_tree(db(), swapping, id, PIN);
        ASSERT_TRUE(locked) << locked.error().to_string();
        EXPECT_FALSE(swapping.change) << "the file never entered the window";
        if (c.moved_away) {
            EXPECT_EQ(read_all(away), original);
        }
        // Whatever a crash inside the window would have left, the journal's last evidence of the file now
        // in the folder tells its header: it describes the bytes that were inverted.
        const fs::path flipped = hidden_root_of(root) / (enc("x.txt") + "~");
        ASSERT_TRUE(fs::exists(flipped));
        auto index = m_platform.file_index(flipped);
        ASSERT_TRUE(index);
        auto evidence = FlipEvidenceIndex::load(m_platform, journal_of(id));
        ASSERT_TRUE(evidence);
        const std::optional<FlipEvidence> record = evidence->find(*index);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->plain_digest, codec::sha256(std::string_view(replacement).substr(0, 4096)));

        auto unlocked = unlock_tree(db(), swapping, id, PIN);
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        // The replacement is longer than the file it took the place of: either way it is all that is left.
        EXPECT_EQ(read_all(root / "x.txt"), replacement);
    }
}

}  // namespace
}  // namespace zul::core::encode::test
