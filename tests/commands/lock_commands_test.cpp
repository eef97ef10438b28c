/*
 * Checks locking and unlocking from three sides: the throttled progress events, the commands run
 * in this process, and the same commands run through the zul-bridge program. The emitter tests
 * pass in their own clock readings, so intervals are exact and nothing sleeps. The command tests
 * build a small tree, lock it, decode what is on disk and compare that with a snapshot taken
 * before. Background counting continues after a lock has answered, so these tests call wait_idle()
 * before they read events or counts. The runner tests start a process per command, so state passes
 * between the calls only through the disk.
 */
#include "commands/lock_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include "app/run_program.hpp"
#include "command_fixture.hpp"
#include "core/codec/name_codec.hpp"
#include "core/encode/engine_fixture.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/session/operation_lock.hpp"
#include "core/sidecar/sidecar.hpp"
#include "log/log.hpp"
#include "tools/fault_platform.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using mf::FailureOperation;
using mf::Phase;
namespace encode = core::encode;
using commands::LockProgressEmitter;
using core::codec::decode_name;
using core::codec::encode_name;
using core::encode::test::bytes_of;
using core::encode::test::inverted;
using core::encode::test::read_all;
using core::encode::test::Snapshot;
using core::encode::test::snapshot;
using core::encode::test::snapshot_diff;
using encode::OperationProgress;
using nlohmann::json;
using namespace std::chrono_literals;

// Used for setup and again for encoding and decoding names in the checks, so both must stay the
// same value.
constexpr const char* PIN = "2468";
// A locked root carries both bits. After an unlock the hidden bit is gone and the not-indexed bit
// stays, so the tests mask with both and compare the result.
constexpr std::uint32_t BOTH_BITS =
    platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// ---- progress events
// ----------------------------------------------------------------------------------------

class ProgressEmitterTest : public ::testing::Test {
  protected:
    RecordingShell m_shell;
    // An arbitrary starting point; the tests add offsets to it and never read the real clock.
    LockProgressEmitter::Clock::time_point m_t0{};

    // Payloads are compared as text. A plain nlohmann::json object keeps its keys sorted, which is
    // why the expected strings have "folder_id" first and "total" last.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& e : m_shell.events()) {
            EXPECT_EQ(e.name, "lock-progress");
            out.push_back(e.payload.dump());
        }
        return out;
    }
    // The folder id in the value is 0 on purpose of no check: expected payloads carry the id the
    // emitter was built with.
    static OperationProgress processing(std::uint64_t index, std::uint64_t total) {
        return {OperationProgress::Processing{0, index, total}};
    }
};

// The values are 9 microseconds apart, so number 10000 falls at 90 ms, still inside the 100 ms
// interval. Number 1 is sent because nothing came before it, number 10000 because its index equals
// the total, and the 9998 between them are dropped.
TEST_F(ProgressEmitterTest, AFullRunWithinOneIntervalSendsTheFirstAndLastProcessingOnly) {
    LockProgressEmitter emitter(m_shell, 7);
    emit_lock_progress(emitter, {OperationProgress::Started{7, 10000}}, m_t0);
    for (std::uint64_t i = 1; i <= 10000; ++i)
        emit_lock_progress(emitter, processing(i, 10000), m_t0 + std::chrono::microseconds(9 * i));
    // Sent at 95 ms although a processing event went out at 90 ms: stage changes are not
    // throttled.
    emit_lock_progress(emitter, {OperationProgress::Stage{7, "renaming_folders"}}, m_t0 + 95ms);
    // The value carries a failure, but the event does not: listeners learn only that the run has
    // finished, and the failures come with the command's answer.
    emit_lock_progress(
        emitter, {OperationProgress::Finished{7, {{"p", "r", FailureOperation::Lock, Phase::FlipHeaders}}}},
        m_t0 + 99ms);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"({"folder_id":7,"stage":"started","total":10000})",
                          R"({"folder_id":7,"index":1,"stage":"processing","total":10000})",
                          R"({"folder_id":7,"index":10000,"stage":"processing","total":10000})",
                          R"({"folder_id":7,"stage":"renaming_folders"})",
                          R"({"folder_id":7,"stage":"finished"})",
                      }));
}

TEST_F(ProgressEmitterTest, ThrottleTable) {
    // One processing value: when it arrives, its index and total, and whether it must go out.
    struct Step {
        std::chrono::nanoseconds at;  // since t0
        std::uint64_t index;
        std::uint64_t total;
        bool sent;
    };
    // The times are chosen so that a wrong rule changes the outcome. In the first case 120 - 0 is
    // past 100 ms, but counted from the dropped event at 50 ms it would be only 70. In the third
    // the final value at 50 ms restarts the interval, so 120 ms is too early (70) and 150 ms is
    // just enough (100). In the last the interval still counts from 200 ms after the earlier
    // reading, so 300 ms is sent.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a dropped event does not move the interval",
         {{0ms, 1, 9, true}, {50ms, 2, 9, false}, {120ms, 3, 9, true}}},
        {"the interval ends at exactly 100 ms",
         {{0ms, 1, 9, true}, {99'999'999ns, 2, 9, false}, {100ms, 3, 9, true}}},
        {"index equal to total is always sent and restarts the interval",
         {{0ms, 1, 9, true}, {50ms, 9, 9, true}, {120ms, 3, 9, false}, {150ms, 4, 9, true}}},
        {"a clock reading earlier counts as no time elapsed",
         {{200ms, 1, 9, true}, {100ms, 2, 9, false}, {300ms, 3, 9, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShell shell;
        // A new shell and emitter for each case, so no interval carries over from the case before.
        LockProgressEmitter emitter(shell, 3);
        std::vector<std::uint64_t> expected;
        for (const auto& s : c.steps) {
            emit_lock_progress(emitter, processing(s.index, s.total), m_t0 + s.at);
            if (s.sent)
                expected.push_back(s.index);
        }
        std::vector<std::uint64_t> got;
        for (const auto& e : shell.events())
            got.push_back(e.payload.at("index").get<std::uint64_t>());
        EXPECT_EQ(got, expected);
    }
}

// Had the stage event at 90 ms moved the interval, the processing value at 100 ms would come only
// 10 ms later and be dropped. It is sent, because the interval still counts from the first
// processing value at 0 ms.
TEST_F(ProgressEmitterTest, OtherValuesNeitherWaitForNorMoveTheInterval) {
    LockProgressEmitter emitter(m_shell, -4);
    emit_lock_progress(emitter, processing(1, 5), m_t0);
    emit_lock_progress(emitter, {OperationProgress::Started{-4, 5}}, m_t0 + 10ms);
    emit_lock_progress(emitter, {OperationProgress::Stage{-4, "renaming_folders"}}, m_t0 + 90ms);
    emit_lock_progress(emitter, processing(2, 5), m_t0 + 100ms);
    // Another folder's emitter keeps its own interval.
    LockProgressEmitter other(m_shell, 8);
    // Only 1 ms after the event of folder -4, yet sent.
    emit_lock_progress(other, processing(1, 5), m_t0 + 101ms);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"({"folder_id":-4,"index":1,"stage":"processing","total":5})",
                          R"({"folder_id":-4,"stage":"started","total":5})",
                          R"({"folder_id":-4,"stage":"renaming_folders"})",
                          R"({"folder_id":-4,"index":2,"stage":"processing","total":5})",
                          R"({"folder_id":8,"index":1,"stage":"processing","total":5})",
                      }));
}

// All 4000 values carry the same time, and the highest index, 4000, stays below the total of
// 100000, so the rule for the last value never applies. Exactly one may pass, which holds only if
// checking the interval and claiming it are a single step across threads.
TEST_F(ProgressEmitterTest, RacingProcessingValuesWithinTheIntervalSendOne) {
    LockProgressEmitter emitter(m_shell, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 500; ++i)
                emit_lock_progress(emitter, processing(t * 500 + i + 1, 100000), m_t0 + 1ms);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(m_shell.events().size(), 1u);
}

TEST(UserMessageTest, Wordings) {
    using E = encode::EngineError;
    // An offline volume has two wordings: the path is quoted when there is one, and an empty path
    // selects the general sentence.
    struct Case {
        E error;
        std::string text;
    } cases[] = {
        {E{E::WrongPin{}}, "Wrong PIN. Nothing was changed."},
        {E{E::VolumeOffline{"/media/usb"}},
         "Volume \u201c/media/usb\u201d is offline. Reconnect the drive and try again."},
        {E{E::VolumeOffline{""}}, "This folder's volume is offline. Reconnect the drive and try again."},
        {E{E::FolderNotFound{5}}, "Folder not found in manifest: 5"},
        {E{E::NotLocked{3}}, "Folder 3 is not in locked state"},
        {E{E::NoParent{}}, "Folder has no parent directory"},
        {E(platform::IoError::from_errno(ENOENT)), "IO error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::user_message(c.error), c.text);
}

// ---- the commands
// -------------------------------------------------------------------------------------------

// A folder tree with the kinds of entries a lock treats differently.
struct TreeSpec {
    const char* path;
    std::size_t size;
};
// The sizes sit around the 4096 bytes of a file's header that a lock inverts: nothing, less than a
// header, exactly one header, and more. "notes.txt~" already ends in the marker that locked files
// get, so it shows that a user's own "~" survives the round trip.
constexpr TreeSpec TREE[] = {
    {"empty.txt", 0},    {"small.bin", 5},         {"page.dat", 4096},      {"big.dat", 70000},
    {"src/main.c", 300}, {"src/deeper/x.txt", 10}, {"data/notes.txt~", 77}, {"img/a.png", 5000},
};

// Runs the commands on a folder "photos" filled from TREE. The tree exists before each test body,
// but PIN and manifest row do not; a test that needs them calls setup_pin_and_add() first.
class LockCommandsTest : public CommandFixture {
  protected:
    fs::path m_work = m_tmp.make_dir("home/work");
    fs::path m_folder = m_work / "photos";

    void SetUp() override {
        std::uint32_t seed = 1;
        for (const auto& f : TREE)
            m_tmp.write_file(fs::path("home/work/photos") / f.path, bytes_of(f.size, seed++));
        // An empty directory and a link have no content to invert, but they must come back as
        // well.
        m_tmp.make_dir("home/work/photos/empty-dir");
        fs::create_symlink("small.bin", m_folder / "link");
    }

    // Sets the PIN and adds the folder, in the order the tests rely on. The id is checked to be 1
    // because the tests then pass the literal 1 as folderId.
    void setup_pin_and_add() {
        ASSERT_TRUE(call("setup_pin", {{"pin", PIN}}));
        auto id = call("add_folder", {{"path", m_folder.string()}});
        ASSERT_TRUE(id) << id.error();
        ASSERT_EQ(*id, 1);
    }

    // Where the folder lies once locked: beside its plain place, with a leading dot, the encoded
    // name and the ".noindex" ending.
    fs::path hidden_root() const { return m_work / ("." + encode_name("photos", PIN) + ".noindex"); }

    std::vector<json> events(std::string_view name) {
        std::vector<json> out;
        for (const auto& e : m_shell.events_named(name))
            out.push_back(e.payload);
        return out;
    }

    // The plain tree a locked tree stands for: every encoded name decoded, every "~" file's header inverted
    // back; entries the lock leaves alone come through unchanged, the recovery file is left out.
    static Snapshot decoded(const Snapshot& locked) {
        // Works on each path component by itself, since directories above an entry are encoded
        // too. Values start with "F:" for a file and "L:" for a link, and are "D" for a directory.
        Snapshot out;
        for (const auto& [rel, value] : locked) {
            fs::path plain;
            std::string content = value;
            const fs::path rel_path(rel);
            const std::vector<fs::path> parts(rel_path.begin(), rel_path.end());
            if (parts.back() == ".zul-recovery")
                continue;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                std::string name = parts[i].string();
                const bool last = i + 1 == parts.size();
                // Only a regular file with the marker is treated as locked: the "~" is cut off
                // before decoding, and the first 4096 bytes after the "F:" prefix are inverted.
                // Inverting twice gives the original bytes. If the name does not decode, both name
                // and content stay as they are, so a comparison shows the entry.
                if (last && value.starts_with("F:") && name.ends_with("~")) {
                    auto d = decode_name(name.substr(0, name.size() - 1), PIN);
                    if (d) {
                        name = *d;
                        content = "F:" + inverted(value.substr(2), 4096);
                    }
                } else if (!last || value == "D") {
                    // Parent components and directories are encoded without a marker. A link as
                    // the last component does not get here and keeps its name.
                    if (auto d = decode_name(name, PIN))
                        name = *d;
                }
                plain /= name;
            }
            out[plain.string()] = content;
        }
        return out;
    }
};

TEST_F(LockCommandsTest, LockLeavesTheLockedLayoutAndUnlockRestoresEveryByte) {
    setup_pin_and_add();
    // Taken after the add and before the lock: the one reference for both the decoded tree and the
    // unlocked one.
    const Snapshot original = snapshot(m_folder);

    auto locked = call("lock_folder", {{"folderId", 1}});
    ASSERT_TRUE(locked) << locked.error();
    m_tasks.wait_idle();
    std::vector<std::string> keys;
    for (const auto& [k, v] : locked->items())
        keys.push_back(k);
    // The order of the fields counts here, not only their presence. It is not alphabetical, so the
    // answer must keep the order in which the fields were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "failures", "files_processed", "files_total"}));
    EXPECT_EQ((*locked)["status"], "locked");
    EXPECT_EQ((*locked)["failures"], json::array());

    // On disk: only the hidden root, both attribute bits, names encoded, headers inverted, the recovery file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_folder)));
    ASSERT_TRUE(fs::is_directory(hidden_root()));
    EXPECT_EQ(*m_ctx.platform.get_attributes(hidden_root()) & BOTH_BITS, BOTH_BITS);
    const Snapshot on_disk = snapshot(hidden_root());
    // Every file other than the recovery file must end in exactly one "~", including "notes.txt~",
    // whose own tilde disappears in the encoded name. No original relative path may remain
    // readable except the link's.
    for (const auto& [rel, value] : on_disk) {
        const std::string name = fs::path(rel).filename().string();
        if (value.starts_with("F:") && name != ".zul-recovery" && name != std::string("bad\xff.txt")) {
            EXPECT_TRUE(name.ends_with("~") && !name.ends_with("~~")) << rel;
        }
        EXPECT_FALSE(original.contains(rel) && rel != "link" && rel != std::string("bad\xff.txt")) << rel;
    }
    // The link keeps its name and its target text, although the file it points to has been
    // renamed; it leads somewhere again after the unlock.
    EXPECT_EQ(on_disk.at("link"), "L:small.bin");
    EXPECT_EQ(snapshot_diff(decoded(on_disk), original), "");
    // The recovery file is read with the PIN and has to name the plain path and the number of
    // inverted bytes.
    auto sidecar = core::sidecar::read_sidecar(m_ctx.platform, hidden_root(), PIN);
    ASSERT_TRUE(sidecar) << sidecar.error().to_string();
    EXPECT_EQ(sidecar->original_path, m_folder.string());
    EXPECT_EQ(sidecar->locked_conceal_bytes, 4096);

    // Progress: started, processing up to the total, the folder stage, finished; then the counts.
    const auto progress = events("lock-progress");
    // Four is the least a run can send: started, one processing, the folder stage, finished. How
    // many processing events lie between depends on timing, so only both ends are fixed.
    ASSERT_GE(progress.size(), 4u);
    const auto total = (*locked)["files_total"];
    EXPECT_EQ(progress.front(), json({{"folder_id", 1}, {"stage", "started"}, {"total", total}}));
    // The last processing event can be relied on, because a value whose index equals the total is
    // not throttled.
    EXPECT_EQ(progress[progress.size() - 3],
              json({{"folder_id", 1}, {"index", total}, {"stage", "processing"}, {"total", total}}));
    EXPECT_EQ(progress[progress.size() - 2], json({{"folder_id", 1}, {"stage", "renaming_folders"}}));
    EXPECT_EQ(progress.back(), json({{"folder_id", 1}, {"stage", "finished"}}));
    // Covers index 1 up to the third from the end, which is the whole stretch of processing
    // events.
    for (std::size_t i = 1; i + 2 < progress.size(); ++i)
        EXPECT_EQ(progress[i]["stage"], "processing") << i;
    EXPECT_EQ(events("folder-stats-updated"), std::vector<json>{json(1)});
    // The counts are announced after "finished", so a listener may not take that stage as a sign
    // that they are ready.
    EXPECT_EQ(m_shell.events().back().name, "folder-stats-updated");

    // The user's entries: neither the root nor the recovery file in it.
    const auto walked = testing::user_entry_counts(hidden_root());
    const auto stored = record();
    EXPECT_EQ(stored.locked_file_count, walked.files);
    EXPECT_EQ(stored.locked_dir_count, walked.dirs);
    EXPECT_EQ(stored.locked_total_bytes, walked.bytes);

    // The clock is read on both sides of the call, so the expiry can be bounded without knowing
    // the exact second: 60 minutes must land between before + 3600 and after + 3600.
    const auto before = std::time(nullptr);
    auto unlocked = call("unlock_folder", {{"folderId", 1}, {"durationMinutes", 60}});
    const auto after = std::time(nullptr);
    ASSERT_TRUE(unlocked) << unlocked.error();
    m_tasks.wait_idle();
    EXPECT_EQ((*unlocked)["status"], "unlocked");
    EXPECT_EQ((*unlocked)["failures"], json::array());
    EXPECT_EQ(snapshot_diff(snapshot(m_folder), original), "");
    EXPECT_EQ(snapshot(m_folder), original);
    EXPECT_FALSE(fs::exists(hidden_root()));
    EXPECT_EQ(*m_ctx.platform.get_attributes(m_folder) & BOTH_BITS,
              platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // A missing expiry becomes 0 and fails the lower bound.
    const auto expires = record().session_expires_at.value_or(0);
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, after + 3600);
    EXPECT_EQ(m_shell.events_named("folder-stats-updated").size(), 1u);  // none after an unlock
    EXPECT_EQ(m_shell.events().back().payload, json({{"folder_id", 1}, {"stage", "finished"}}));
}

// While another operation holds the lock, both commands are refused before they touch the folder,
// its status or the progress channel; not even "started" is sent. The text has an "IO error: "
// prefix that the same refusal from remove_folder does not have.
TEST_F(LockCommandsTest, BusyLockIsRefusedWithTheEnginePrefixAndNoEvent) {
    setup_pin_and_add();
    const Snapshot original = snapshot(m_folder);
    auto m = manifest();
    auto held = core::session::acquire_operation_lock(m, "recover", 1);
    ASSERT_TRUE(held);
    for (const auto& [name, args] :
         {std::pair{"lock_folder", json{{"folderId", 1}}},
          std::pair{"unlock_folder", json{{"folderId", 1}, {"durationMinutes", 15}}}}) {
        const auto text = error_of(call(name, args));
        EXPECT_EQ(text.rfind("IO error: Another ZUL operation is already running. ", 0), 0u) << text;
    }
    m_tasks.wait_idle();
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_EQ(snapshot(m_folder), original);
    EXPECT_EQ(record().status, "unlocked");
}

// Walks through the checks from the outside in, with each step removing the obstacle of the one
// before: the duration cap, opening the manifest, the PIN being set, then the engine's own
// refusals.
TEST_F(LockCommandsTest, RefusalsInTheOrderTheChecksHappen) {
    // A file where the data directory belongs: the manifest cannot be opened.
    m_tmp.write_file("home/.local/share/ZUL", "not a folder");
    auto opened = mf::open_manifest(m_ctx.platform);
    ASSERT_FALSE(opened);
    // Taken from a real failed open, so the commands are compared with whatever text the manifest
    // gives for it.
    const std::string manifest_text = opened.error().to_string();
    EXPECT_EQ(error_of(call("unlock_folder", {{"folderId", 1}, {"durationMinutes", 10081}})),
              "Unlock duration exceeds 10080-minute cap");
    // 10080 is still allowed, so this request gets past the cap and fails at the manifest instead.
    EXPECT_EQ(error_of(call("unlock_folder", {{"folderId", 1}, {"durationMinutes", 10080}})), manifest_text);
    EXPECT_EQ(error_of(call("lock_folder", {{"folderId", 1}})), manifest_text);
    // Clears the way so that the data directory can be created from here on.
    fs::remove(m_home.data_home() / "ZUL");

    struct Case {
        const char* command;
        json args;
        std::string answer;
    };
    // No PIN exists yet. A duration of 0 is accepted as an argument and gets as far as the PIN
    // check, while -1, a missing key and a fractional id are refused before it.
    const Case no_pin[] = {
        {"lock_folder", {{"folderId", 1}}, "No PIN set"},
        {"unlock_folder", {{"folderId", 1}, {"durationMinutes", 0}}, "No PIN set"},
        {"unlock_folder",
         {{"folderId", 1}, {"durationMinutes", -1}},
         "invalid args `durationMinutes` for command `unlock_folder`: invalid value: integer `-1`, expected "
         "u32"},
        {"unlock_folder",
         {{"folderId", 1}},
         "invalid args `durationMinutes` for command `unlock_folder`: "
         "command unlock_folder missing required key durationMinutes"},
        {"lock_folder",
         {{"folderId", 1.5}},
         "invalid args `folderId` for command `lock_folder`: invalid type: "
         "floating point `1.5`, expected i64"},
    };
    for (const auto& c : no_pin)
        EXPECT_EQ(error_of(call(c.command, c.args)), c.answer) << c.command << " " << c.args;

    setup_pin_and_add();
    // With a PIN in place the engine answers: one id has no row, the other belongs to a folder
    // that is not locked.
    const Case engine[] = {
        {"lock_folder", {{"folderId", 42}}, "Folder not found in manifest: 42"},
        {"unlock_folder", {{"folderId", 1}, {"durationMinutes", 15}}, "Folder 1 is not in locked state"},
    };
    for (const auto& c : engine)
        EXPECT_EQ(error_of(call(c.command, c.args)), c.answer) << c.command << " " << c.args;

    // A stored PIN that its check value does not confirm.
    {
        // Pairs the PIN 2468 with the check value of 1357. The foreign value has to be written
        // last, since storing a PIN brings its own check value with it.
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, "1357"));
        const auto other_canary = mf::get_setting(m, mf::SETTING_PIN_CANARY);
        ASSERT_TRUE(mf::store_pin(m, PIN));
        ASSERT_TRUE(mf::set_setting(m, mf::SETTING_PIN_CANARY, *other_canary));
    }
    EXPECT_EQ(error_of(call("lock_folder", {{"folderId", 1}})), "Wrong PIN. Nothing was changed.");
    m_tasks.wait_idle();
    // None of the refusals above may have sent an event.
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_TRUE(fs::is_directory(m_folder));
}

TEST_F(LockCommandsTest, APartialLockAnswersItsFailuresAndCountsTheHiddenFolder) {
    setup_pin_and_add();
    FaultPlatform fault(platform::linux_platform());
    // Renames that concern "big.dat" fail with EACCES; the rest of the tree can be locked.
    fault.fail(FsOp::Rename, 1, EACCES, 1000, "big.dat");
    // Swaps only the platform. Shell, runtime and tasks are the fixture's, so events() and
    // wait_idle() still see this run.
    commands::CommandContext ctx{fault, m_shell, &m_runtime, m_tasks};
    auto result = commands::lock_folder(ctx, 1);
    ASSERT_TRUE(result) << result.error();
    m_tasks.wait_idle();
    EXPECT_EQ((*result)["status"], "partial_failure");
    ASSERT_FALSE((*result)["failures"].empty());
    // The failure names the file by its plain name, which is what the user knows it by.
    EXPECT_NE((*result)["failures"][0]["path"].get<std::string>().find("big.dat"), std::string::npos);
    // The folder is hidden all the same, so the card's counts must not wait for ever.
    EXPECT_EQ(events("folder-stats-updated"), std::vector<json>{json(1)});
    EXPECT_EQ(events("lock-progress").back(), json({{"folder_id", 1}, {"stage", "finished"}}));
    const auto stored = record();
    EXPECT_EQ(stored.status, "partial_failure");
    // The counts are compared with nullopt and not with numbers: what matters here is that a
    // partial lock stores them at all.
    EXPECT_NE(stored.locked_file_count, std::nullopt);
    EXPECT_NE(stored.locked_total_bytes, std::nullopt);
}

// A name that is not valid UTF-8 cannot be encoded, so the file is left alone and reported. That
// single failure is enough to turn the answer and the stored status from "locked" into
// "partial_failure".
TEST_F(LockCommandsTest, AFileTheLockLeavesPlainIsAnsweredAsAFailureNotAsLocked) {
    m_tmp.write_file(fs::path("home/work/photos") / std::string("bad\xff.txt"), "not text");
    setup_pin_and_add();
    auto locked = call("lock_folder", {{"folderId", 1}});
    ASSERT_TRUE(locked) << locked.error();
    m_tasks.wait_idle();
    EXPECT_EQ((*locked)["status"], "partial_failure");
    ASSERT_EQ((*locked)["failures"].size(), 1u);
    const auto& failure = (*locked)["failures"][0];
    // The expected path goes through platform::path_text, since the raw name holds a byte that is
    // not valid UTF-8.
    EXPECT_EQ(failure["path"], platform::path_text(m_folder / "bad\xff.txt"));
    EXPECT_EQ(failure["reason"], "File name is not valid UTF-8: left as it is");
    EXPECT_EQ(failure["phase"], "rename_files");
    // The file moved along with the hidden root, but its name and its content are the ones it had
    // before.
    EXPECT_EQ(read_all(hidden_root() / "bad\xff.txt"), "not text");
    EXPECT_EQ(record().status, "partial_failure");
    EXPECT_EQ(record().failure_count, 1);
}

// ---- the command runner
// -------------------------------------------------------------------------------------

class LockBridgeTest : public ::testing::Test {
  protected:
    // Must be declared before m_folder, whose initializer already uses it.
    TempDir m_tmp;
    fs::path m_folder = m_tmp.make_dir("home/work/photos");

    // Runs one command in its own process. HOME and the XDG directories point into the temporary
    // directory, so the run works on its own manifest and not on that of the user who starts the
    // tests.
    ProgramRun bridge(const std::string& command, const json& args) {
        return run_program(bin_dir() / "zul-bridge", {"call", command, args.dump()},
                           {{"PATH", "/usr/bin:/bin"},
                            {"HOME", (m_tmp / "home").string()},
                            {"XDG_DATA_HOME", (m_tmp / "data").string()},
                            {"XDG_CONFIG_HOME", (m_tmp / "config").string()}});
    }
    // The JSON lines the runner wrote for the command's events, by event name.
    static std::vector<json> events(const ProgramRun& run, std::string_view name) {
        std::vector<json> out;
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);) {
            // Parsing without exceptions gives a discarded value for lines that are not JSON, so
            // error text on the same stream is skipped.
            auto j = json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.is_object() && j.value("event", "") == name)
                out.push_back(j["payload"]);
        }
        return out;
    }
};

// Takes one folder through its whole life: add, lock, a refused and a real unlock, removal. Each
// step is a new process and relies on what the one before stored, so the order cannot be changed.
TEST_F(LockBridgeTest, FolderLifecycleThroughTheRunner) {
    // One file is longer than the 4096-byte header and one is shorter. The second lies in a
    // subfolder, which also gives has_subfolders and the directory count something to find.
    m_tmp.write_file("home/work/photos/a.jpg", bytes_of(9000, 3));
    m_tmp.write_file("home/work/photos/trip/b.jpg", bytes_of(12, 4));
    const Snapshot original = snapshot(m_folder);
    const auto path = json{{"path", m_folder.string()}};

    EXPECT_EQ(bridge("setup_pin", {{"pin", PIN}}).out, "null\n");
    auto added = bridge("add_folder", path);
    EXPECT_EQ(added.out, "1\n") << added.err;
    EXPECT_EQ(bridge("has_subfolders", path).out, "true\n");

    auto locked = bridge("lock_folder", {{"folderId", 1}});
    ASSERT_EQ(locked.exit_code, 0) << locked.err;
    // Compared as raw text, which fixes the field order and the closing newline as well.
    EXPECT_EQ(locked.out,
              "{\"status\":\"locked\",\"failures\":[],\"files_processed\":2,\"files_total\":2}\n");
    std::vector<std::string> stages;
    for (const auto& p : events(locked, "lock-progress"))
        stages.push_back(p["stage"]);
    EXPECT_EQ(stages.front(), "started");
    EXPECT_EQ(stages.back(), "finished");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "processing"), stages.end());
    EXPECT_NE(std::find(stages.begin(), stages.end(), "renaming_folders"), stages.end());
    // The runner waited for the walk: its event was written and its counts stored.
    EXPECT_EQ(events(locked, "folder-stats-updated"), std::vector<json>{json(1)});
    {
        // Opens the runner's manifest by path, as this process has a different environment and
        // would look elsewhere.
        auto m = mf::open_manifest_at(platform::linux_platform(), m_tmp / "data/ZUL/manifest.db");
        ASSERT_TRUE(m);
        auto all = mf::list_folders(*m);
        ASSERT_TRUE(all && all->size() == 1);
        const auto f = all->at(0);
        EXPECT_EQ(f.status, "locked");
        EXPECT_EQ(f.locked_file_count, 2);  // the user's two files, not the recovery file
        EXPECT_EQ(f.locked_dir_count, 1);   // "trip", not the root
    }
    // The plain path went away with the lock, so the command no longer finds a directory there.
    EXPECT_EQ(bridge("has_subfolders", path).err, "Path is not a directory\n");

    {
        // The lock is taken in the test process and refuses a command in another one, so it has to
        // work across processes. Leaving the block releases it for the unlock below.
        auto held = core::session::acquire_operation_lock_at(platform::linux_platform(),
                                                             m_tmp / "data/ZUL/manifest.db", "recover", 1);
        ASSERT_TRUE(held);
        auto busy = bridge("unlock_folder", {{"folderId", 1}, {"durationMinutes", 60}});
        EXPECT_EQ(busy.exit_code, 1);
        EXPECT_EQ(
            busy.err.rfind(
                "IO error: Another ZUL operation is already running. Current holder: recover folder 1", 0),
            0u)
            << busy.err;
    }
    EXPECT_EQ(bridge("unlock_folder", {{"folderId", 1}, {"durationMinutes", 10081}}).err,
              "Unlock duration exceeds 10080-minute cap\n");
    auto unlocked = bridge("unlock_folder", {{"folderId", 1}, {"durationMinutes", 60}});
    ASSERT_EQ(unlocked.exit_code, 0) << unlocked.err;
    EXPECT_EQ(unlocked.out,
              "{\"status\":\"unlocked\",\"failures\":[],\"files_processed\":2,\"files_total\":2}\n");
    // Unlocking sends no counts; they belong to a locked folder.
    EXPECT_TRUE(events(unlocked, "folder-stats-updated").empty());
    EXPECT_EQ(snapshot(m_folder), original);

    // The first removal drops the row, so the second finds no folder 1.
    EXPECT_EQ(bridge("remove_folder", {{"folderId", 1}}).out, "null\n");
    EXPECT_EQ(bridge("remove_folder", {{"folderId", 1}}).err, "Folder 1 not found\n");
    // Removing ends only the management of the folder: the user's files stay as they were.
    EXPECT_EQ(snapshot(m_folder), original);
}

}  // namespace
}  // namespace zul::testing
