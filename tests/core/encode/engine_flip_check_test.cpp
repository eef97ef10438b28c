// A file another program replaces or rewrites after an engine read its header and before the header is
// inverted (by the lock) or inverted back (by the unlock): the flip writes only to the file whose header it
// read, and only over the bytes it recorded.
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
    for (const FlipSpan& span : FLIP_SPANS) {
        SCOPED_TRACE(span.name);
        ASSERT_TRUE(manifest::write_conceal_bytes(db(), span.conceal_bytes));
        const std::string original = bytes_of(span.size, 1);
        const std::string replacement = bytes_of(span.size + 1000, 2);
        const std::string patch = bytes_of(3000, 3);
        struct Case {
            const char* name;
            // What another program does to the file at `encoded` ("away" is a path outside the folder).
            std::function<void(const fs::path& encoded, const fs::path& away)> change;
            bool moved_away;      // the file read first ends outside the folder
            std::string written;  // what is left of the file at the name once it is unlocked
        };
        const Case cases[] = {
            {"another file in its place",
             [&](const fs::path& encoded, const fs::path& away) {
                 fs::rename(encoded, away);
                 write_all(encoded, replacement);
             },
             true, replacement},
            {"an empty file in its place",
             [&](const fs::path& encoded, const fs::path& away) {
                 fs::rename(encoded, away);
                 write_all(encoded, "");
             },
             true, std::string()},
            {"its header rewritten in place",
             [&](const fs::path& encoded, const fs::path&) { write_over(encoded, replacement); }, false,
             replacement},
            {"its first bytes rewritten in place, its size kept",
             [&](const fs::path& encoded, const fs::path&) { write_over(encoded, patch); }, false,
             patch + original.substr(patch.size())},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto [root, away, id] =
                add_case_folder("", fmt::format("{}-{}", &span - FLIP_SPANS, &c - cases), original);
            BeforeWindowPlatform swapping(platform::linux_platform());
            swapping.change = [&](const fs::path& encoded) { c.change(encoded, away); };

            auto locked = lock_tree(db(), swapping, id, PIN);
            ASSERT_TRUE(locked) << locked.error().to_string();
            EXPECT_FALSE(swapping.change) << "the file never entered the window";
            if (c.moved_away) {
                EXPECT_TRUE(read_all(away) == original);
            }
            // Whatever a crash inside the window would have left, the journal's last evidence of the file
            // now in the folder tells its header: it describes the bytes that were inverted.
            const fs::path flipped = hidden_root_of(root) / (enc("x.txt") + "~");
            ASSERT_TRUE(fs::exists(flipped));
            auto index = m_platform.file_index(flipped);
            ASSERT_TRUE(index);
            auto evidence = FlipEvidenceIndex::load(m_platform, journal_of(id));
            ASSERT_TRUE(evidence);
            const std::optional<FlipEvidence> record = evidence->find(*index);
            EXPECT_TRUE(record);
            if (record) {
                EXPECT_EQ(record->plain_digest, codec::sha256(span.of(c.written)));
            }

            auto unlocked = unlock_tree(db(), swapping, id, PIN);
            ASSERT_TRUE(unlocked) << unlocked.error().to_string();
            // The replacement is longer than the file it took the place of: either way it is all that is
            // left.
            EXPECT_TRUE(fs::exists(root / "x.txt") && read_all(root / "x.txt") == c.written);
        }
    }
}

// Hands a file to `change` (by its path, under its concealed name "E~") just before the unlock renames it
// into the flip window, once; and, as each file leaves the window for its plain name, what the journal
// then says of its header (a crash there would leave the file in the window with that evidence).
class UnlockWindowPlatform : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    std::function<void(const fs::path&)> change;
    fs::path journal;
    std::vector<HeaderEvidence> leaving;

    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        if (change && to.native() == from.native() + std::string(CLEAN_SUFFIX) &&
            from.native().ends_with(CLEAN_SUFFIX)) {
            auto once = std::move(change);
            change = nullptr;
            once(from);
        }
        if (!journal.empty() && from.native().ends_with(DIRTY_SUFFIX) && !to.native().ends_with(CLEAN_SUFFIX))
            leaving.push_back(read_flip_evidence(platform::linux_platform(), journal, from));
        return FaultPlatform::rename_noreplace(from, to);
    }
};

TEST_F(LockUnlockTest, AnUnlockRestoresOnlyTheHeaderOfTheFileWhoseEvidenceItTookAndOnlyTheBytesItRecorded) {
    for (const FlipSpan& span : FLIP_SPANS) {
        SCOPED_TRACE(span.name);
        ASSERT_TRUE(manifest::write_conceal_bytes(db(), span.conceal_bytes));
        const std::string original = bytes_of(span.size, 1);
        const std::string replacement = bytes_of(span.size + 1000, 2);
        const std::string patch = bytes_of(3000, 3);
        const std::string concealed = inverted(original, span.conceal_bytes);
        struct Case {
            const char* name;
            // What another program writes at `concealed` ("away" is a path outside the folder).
            std::function<void(const fs::path& concealed, const fs::path& away)> change;
            // Not the concealed file: what stays at the concealed name, as it was written there, and the
            // concealed file stays outside, as it was; else the file read first is restored, header and
            // all, into `restored`.
            std::optional<std::string> in_its_place;
            std::string restored;
        };
        const Case cases[] = {
            {"another file in its place",
             [&](const fs::path& concealed, const fs::path& away) {
                 fs::rename(concealed, away);
                 write_all(concealed, replacement);
             },
             replacement,
             {}},
            {"an empty file in its place",
             [&](const fs::path& concealed, const fs::path& away) {
                 fs::rename(concealed, away);
                 write_all(concealed, "");
             },
             std::string(),
             {}},
            {"its header rewritten in place",
             [&](const fs::path& concealed, const fs::path&) { write_over(concealed, replacement); },
             std::nullopt, inverted(replacement, span.conceal_bytes)},
            {"its first bytes rewritten in place, its size kept",
             [&](const fs::path& concealed, const fs::path&) { write_over(concealed, patch); }, std::nullopt,
             inverted(patch + concealed.substr(patch.size()), span.conceal_bytes)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto [root, away, id] =
                add_case_folder("unlock-", fmt::format("{}-{}", &span - FLIP_SPANS, &c - cases), original);
            lock(id);
            UnlockWindowPlatform swapping(platform::linux_platform());
            swapping.change = [&](const fs::path& file) { c.change(file, away); };
            swapping.journal = journal_of(id);

            auto unlocked = unlock_tree(db(), swapping, id, PIN);
            ASSERT_TRUE(unlocked) << unlocked.error().to_string();
            EXPECT_FALSE(swapping.change) << "the file never entered the window";
            // Each file that left the window had the header its evidence describes as plain: a crash before
            // its rename out would have left it where its evidence tells its state.
            for (const HeaderEvidence state : swapping.leaving)
                EXPECT_EQ(state, HeaderEvidence::Plain) << header_evidence_name(state);
            if (c.in_its_place) {
                EXPECT_TRUE(read_all(away) == concealed);
                EXPECT_FALSE(fs::exists(root / "x.txt"));
                const fs::path kept = root / (enc("x.txt") + "~");
                EXPECT_TRUE(fs::exists(kept) && read_all(kept) == *c.in_its_place);
            } else {
                EXPECT_TRUE(read_all(root / "x.txt") == c.restored);
            }
        }
    }
}

}  // namespace
}  // namespace zul::core::encode::test
