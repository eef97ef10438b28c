/*
 * Runs the two relock passes, one for expired sessions and one for every unlocked folder, against
 * a real manifest database in a temporary directory. Each test adds folder rows, lets a pass
 * choose its candidates, and compares the returned outcomes with the captured log, the calls the
 * engine received and the state of the operation lock file. A fake engine normally answers for the
 * locking step, so results can be prepared per folder; the last test leaves it out and checks the
 * folder on disk. The passes depend on a stored PIN and on the operation lock being free, so both
 * conditions are also tested when they do not hold.
 */
#include "core/session/relock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/codec/name_codec.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/session/operation_lock.hpp"
#include "core/sidecar/sidecar.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::core::session {
namespace {

namespace fs = std::filesystem;
using encode::EngineError;
using encode::FolderOpResult;
using manifest::FailureOperation;
using manifest::Manifest;
using manifest::Phase;
using testing::TempDir;

constexpr std::string_view PIN = "2468";

// A file that cannot be opened reads as an empty string, so a missing lock file and an empty one
// look the same here. Tests that care about the difference use fs::exists or fs::file_size.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for the lock engine: answers a prepared result per folder and records what it was asked.
struct FakeEngine {
    // Only folders that need a special answer have an entry; an id without one gets a clean Locked
    // result.
    std::map<std::int64_t, std::expected<FolderOpResult, EngineError>> answers;
    std::vector<std::int64_t> calls;
    std::vector<std::string> pins;
    std::vector<std::string> lock_records;  // the lock file's content during each call

    // The returned function keeps a pointer to this object, so the FakeEngine must outlive it. The
    // lock file path is copied into it.
    LockFolderFn fn(const fs::path& lock_file) {
        return [this, lock_file](Manifest&, std::int64_t id, std::string_view pin) {
            calls.push_back(id);
            pins.emplace_back(pin);
            // The record has to be read during the call, because the pass empties the file again
            // when it releases the lock.
            lock_records.push_back(read_all(lock_file));
            auto it = answers.find(id);
            if (it != answers.end())
                return it->second;
            return std::expected<FolderOpResult, EngineError>(
                FolderOpResult{manifest::FolderStatus::Locked, {}, 0, 0});
        };
    }
};

// Failure count and status are set independently, so a result can be "locked" and still carry a
// failure. The status text must be one that parse_folder_status knows, because the parse result is
// dereferenced unchecked.
FolderOpResult locked_with(std::size_t failures, std::string_view status) {
    FolderOpResult r;
    r.status = *manifest::parse_folder_status(status);
    for (std::size_t i = 0; i < failures; ++i)
        r.failures.push_back({"/x", "boom", FailureOperation::Lock, Phase::FlipHeaders});
    return r;
}

class RelockTest : public ::testing::Test {
  protected:
    // Members are built in declaration order and depend on it: the home override and the manifest
    // need tmp, and the lock file path is derived from the open manifest.
    TempDir tmp;
    testing::ScopedHome home{tmp.path()};
    platform::Platform& real = platform::linux_platform();
    Manifest manifest = *manifest::open_manifest_at(real, tmp / "data/manifest.db");
    fs::path lock_file = lock_file_path(manifest.path());
    FakeEngine engine;

    // Cleared before and after each test, so that volume answers obtained through one test's
    // platform are not carried into another.
    void SetUp() override { volume::clear_volume_cache(); }
    void TearDown() override { volume::clear_volume_cache(); }

    // Adds a folder with the given status; `expires_in` seconds from now sets its session end.
    std::int64_t add(const std::string& name, std::string_view status,
                     std::optional<std::int64_t> expires_in = {}) {
        const fs::path path = tmp.make_dir(name);
        auto id = manifest::insert_folder(manifest, path.string());
        EXPECT_TRUE(id);
        EXPECT_TRUE(manifest::set_status(manifest, *id, status));
        if (expires_in) {
            // The offset becomes an absolute time in seconds: -60 gives a session that ended a
            // minute ago, 600 one that ends in ten minutes. Without an offset the column is not
            // touched.
            const std::int64_t at = static_cast<std::int64_t>(std::time(nullptr)) + *expires_in;
            EXPECT_TRUE(manifest.connection().execute(
                "UPDATE folders SET session_expires_at = ?1 WHERE id = ?2", {at, *id}));
        }
        return *id;
    }

    void store_pin() { ASSERT_TRUE(manifest::store_pin(manifest, PIN)); }
};

// An empty result stands for success; failed() below carries the exact error text, which
// operator== compares as well.
RelockOutcome ok(std::int64_t id) {
    return {id, {}};
}
RelockOutcome failed(std::int64_t id, std::string text) {
    return {id, std::unexpected(std::move(text))};
}

// The expired folder is a candidate for both passes, and that is what turns the missing PIN into
// an error. The passes stop before taking the operation lock, so its file is never created.
TEST_F(RelockTest, NoPinStoredTriesNothing) {
    add("a", "unlocked", -60);
    log::Capture capture;
    EXPECT_TRUE(relock_expired_sessions(manifest, real, engine.fn(lock_file)).empty());
    EXPECT_TRUE(relock_all_unlocked(manifest, real, engine.fn(lock_file)).empty());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Cannot relock: no PIN set in manifest"));
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_FALSE(fs::exists(lock_file));
}

// Before the PIN is set up there is nothing to relock, which is no error.
TEST_F(RelockTest, NoPinAndNothingToRelockIsNoError) {
    add("locked", "locked");
    log::Capture capture;
    EXPECT_TRUE(relock_expired_sessions(manifest, real, engine.fn(lock_file)).empty());
    EXPECT_TRUE(relock_all_unlocked(manifest, real, engine.fn(lock_file)).empty());
    EXPECT_FALSE(capture.contains(log::Level::Error, ""));
    EXPECT_TRUE(capture.contains(log::Level::Debug, "No PIN set: nothing to relock"));
    EXPECT_TRUE(engine.calls.empty());
}

TEST_F(RelockTest, NothingToRelockLeavesTheLockFileAlone) {
    store_pin();
    add("locked", "locked");
    // Ends ten minutes from now, so the expired pass must leave it. The other pass would pick this
    // folder, which is why it is not run here.
    add("future", "unlocked", 600);
    EXPECT_TRUE(relock_expired_sessions(manifest, real, engine.fn(lock_file)).empty());
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_FALSE(fs::exists(lock_file));
}

// The expired pass needs both a session end in the past and a status of unlocked or
// partial_failure: "locked" has a past end and is still left out. The second pass ignores the
// session end, so it adds the running and the open-ended folder. Outcomes come in the order the
// folders were added.
TEST_F(RelockTest, EachPassPicksItsCandidatesAndNamesItsLock) {
    store_pin();
    const auto expired = add("expired", "unlocked", -60);
    const auto partial = add("partial", "partial_failure", -1);
    const auto running = add("running", "unlocked", 600);
    const auto open_ended = add("open", "unlocked");
    add("locked", "locked", -60);

    log::Capture capture;
    EXPECT_EQ(relock_expired_sessions(manifest, real, engine.fn(lock_file)),
              (std::vector<RelockOutcome>{ok(expired), ok(partial)}));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Relocking 2 folder(s) with expired sessions"));
    ASSERT_EQ(engine.lock_records.size(), 2u);
    // A pass covers several folders under one lock, so the record has "-" in place of a folder id.
    EXPECT_NE(engine.lock_records[0].find("operation=relock_expired\nfolder_id=-\n"), std::string::npos);
    EXPECT_EQ(engine.pins, (std::vector<std::string>{std::string(PIN), std::string(PIN)}));
    EXPECT_EQ(fs::file_size(lock_file), 0u);  // released

    // Drops the first pass's records so index 0 below belongs to the second pass. The two folders
    // relocked above are candidates again because the fake engine reports Locked without changing
    // their rows.
    engine = {};
    EXPECT_EQ(relock_all_unlocked(manifest, real, engine.fn(lock_file)),
              (std::vector<RelockOutcome>{ok(expired), ok(partial), ok(running), ok(open_ended)}));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Relocking 4 unlocked folder(s)"));
    EXPECT_NE(engine.lock_records[0].find("operation=relock_all\n"), std::string::npos);
}

// An outcome succeeds only if the engine returned a result with no failures. Folder c ends up
// "locked" but with one failed file, so it still counts as failed, with the text "1 file(s)
// failed; folder is locked". The wrong PIN on the first folder does not stop the pass.
TEST_F(RelockTest, EveryFolderIsTriedAndGetsItsOwnOutcome) {
    store_pin();
    const auto wrong_pin = add("a", "unlocked");
    const auto partial = add("b", "unlocked");
    const auto locked_but_failed = add("c", "unlocked");
    const auto clean = add("d", "partial_failure");
    engine.answers.emplace(wrong_pin, std::unexpected(EngineError{EngineError::WrongPin{}}));
    engine.answers.emplace(partial, locked_with(2, "partial_failure"));
    engine.answers.emplace(locked_but_failed, locked_with(1, "locked"));
    engine.answers.emplace(clean, locked_with(0, "locked"));

    log::Capture capture;
    EXPECT_EQ(
        relock_all_unlocked(manifest, real, engine.fn(lock_file)),
        (std::vector<RelockOutcome>{
            failed(wrong_pin, "wrong PIN"), failed(partial, "2 file(s) failed; folder is partial_failure"),
            failed(locked_but_failed, "1 file(s) failed; folder is locked"), ok(clean)}));
    EXPECT_TRUE(
        capture.contains(log::Level::Error, fmt::format("Failed to relock folder {}: wrong PIN", wrong_pin)));
    // This line is logged for any result the engine returns, so it appears for a folder whose
    // outcome is a failure.
    EXPECT_TRUE(capture.contains(log::Level::Info,
                                 fmt::format("Relocked folder {} — status: partial_failure", partial)));
}

TEST_F(RelockTest, HeldOperationLockFailsEveryCandidateWithItsText) {
    store_pin();
    const auto a = add("a", "unlocked", -5);
    const auto b = add("b", "partial_failure", -5);
    // The holder must stay in scope until the end of the test; it is what keeps both passes from
    // getting the lock.
    auto holder = acquire_operation_lock(manifest, "lock", 7);
    ASSERT_TRUE(holder);

    log::Capture capture;
    auto outcomes = relock_expired_sessions(manifest, real, engine.fn(lock_file));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].folder_id, a);
    EXPECT_EQ(outcomes[1].folder_id, b);
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome.succeeded());
        // rfind with position 0 tests for a prefix, since more text may follow the first sentence.
        EXPECT_EQ(outcome.result.error().rfind("Another ZUL operation is already running.", 0), 0u);
        EXPECT_EQ(outcome.result.error(), outcomes[0].result.error());
    }
    EXPECT_TRUE(capture.contains(log::Level::Error, "Cannot relock expired sessions: Another ZUL operation"));
    EXPECT_TRUE(engine.calls.empty());

    auto all = relock_all_unlocked(manifest, real, engine.fn(lock_file));
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(capture.contains(log::Level::Error, "Cannot relock unlocked folders: Another ZUL operation"));
}

// An empty list can mean that there was nothing to do or that the query failed; only the log tells
// the two apart.
TEST_F(RelockTest, UnreadableCandidatesGiveAnEmptyList) {
    store_pin();
    add("a", "unlocked", -5);
    ASSERT_TRUE(manifest.connection().execute("DROP TABLE folder_failures"));
    ASSERT_TRUE(manifest.connection().execute("DROP TABLE folders"));
    log::Capture capture;
    EXPECT_TRUE(relock_expired_sessions(manifest, real, engine.fn(lock_file)).empty());
    EXPECT_TRUE(relock_all_unlocked(manifest, real, engine.fn(lock_file)).empty());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to check expired sessions: SQLite error: "));
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to get unlocked folders: SQLite error: "));
    EXPECT_FALSE(fs::exists(lock_file));
}

// A platform on which everything under one folder lies on a network share that does not answer.
class DeadSharePlatform : public testing::FaultPlatform {
  public:
    DeadSharePlatform(platform::Platform& inner, fs::path share)
        : FaultPlatform(inner), m_share(std::move(share)) {}
    // Matches on the path text: anything that begins with the share's path is reported as lying on
    // an nfs mount, and the rest goes to the wrapped platform.
    std::optional<platform::MountInfo> mount_of(const platform::Path& path) override {
        if (path.native().rfind(m_share.native(), 0) == 0)
            return platform::MountInfo{m_share, "nfs", true, false};
        return FaultPlatform::mount_of(path);
    }
    // The failed probe is what makes the share count as offline; mount_of alone only says that it
    // is a network mount.
    bool probe_path(const platform::Path& path) override {
        if (path.native().rfind(m_share.native(), 0) == 0)
            return false;
        return FaultPlatform::probe_path(path);
    }

  private:
    fs::path m_share;
};

// A skipped folder has no outcome at all, neither success nor failure, so the list can be shorter
// than the set of candidates. Match outcomes by folder_id, not by position.
TEST_F(RelockTest, FolderOnAnOfflineVolumeIsSkippedWithoutAnEntry) {
    store_pin();
    const auto first = add("share/a", "unlocked", -5);
    const auto second = add("local", "unlocked", -5);
    DeadSharePlatform dead(real, tmp / "share");
    log::Capture capture;
    EXPECT_EQ(relock_expired_sessions(manifest, dead, engine.fn(lock_file)),
              (std::vector<RelockOutcome>{ok(second)}));
    EXPECT_TRUE(capture.contains(log::Level::Info,
                                 fmt::format("Skipping relock of folder {} — volume offline", first)));
    EXPECT_EQ(engine.calls, (std::vector<std::int64_t>{second}));
}

TEST_F(RelockTest, RealEngineLocksTheFolderOnDisk) {
    store_pin();
    const auto id = add("Docs", "unlocked", -5);
    tmp.write_file("Docs/note.txt", "hello world");
    // With no engine argument the pass uses the real one.
    EXPECT_EQ(relock_expired_sessions(manifest, real), (std::vector<RelockOutcome>{ok(id)}));

    // The locked folder stays in the same parent under a hidden name made from its encoded name,
    // and its recovery file must open with the same PIN.
    const fs::path hidden = tmp / ("." + codec::encode_name("Docs", PIN) + ".noindex");
    EXPECT_FALSE(fs::exists(tmp / "Docs"));
    EXPECT_TRUE(fs::is_directory(hidden));
    EXPECT_TRUE(sidecar::read_sidecar(real, hidden, PIN));
    auto folders = manifest::list_folders(manifest);
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->at(0).status, "locked");

    // A stored PIN that no longer matches the check value: refused by the engine, nothing changes.
    const auto other = add("Other", "unlocked");
    // The new check value is encoded with "1111" while the stored PIN is still "2468". Docs is
    // already locked, so Other is the only candidate left.
    ASSERT_TRUE(manifest::set_setting(manifest, "pin_canary", codec::encode_name("ZULPIN", "1111")));
    EXPECT_EQ(relock_all_unlocked(manifest, real), (std::vector<RelockOutcome>{failed(other, "wrong PIN")}));
    EXPECT_TRUE(fs::is_directory(tmp / "Other"));
}

}  // namespace
}  // namespace zul::core::session
