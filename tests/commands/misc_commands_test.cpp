/*
 * Runs the miscellaneous commands by name and compares their JSON answers or error texts with
 * expected values, covering open-file checks, file name decoding, reveal in the file manager and
 * the volume status cache. Tests use either call from the base fixture or call_fault, which
 * dispatches against a platform object whose answers can be set to fail. Folders and the PIN are
 * first written to the manifest, and the commands are then expected to act on that stored state. A
 * forked child process supplies open files for the system to find. The volume cache outlives a
 * single test, so the fixture empties it on destruction.
 */
#include "commands/misc_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "command_fixture.hpp"
#include "core/codec/name_codec.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/volume/volume.hpp"
#include "tools/fault_platform.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using commands::CommandContext;
using commands::CommandResult;
using nlohmann::json;

// Used both to store the PIN and to encode the sample names, so a name built with it decodes under
// the stored PIN.
constexpr std::string_view PIN = "2468";
// Linux keeps at most 15 bytes of a name set with PR_SET_NAME. This one has 10, so it is reported
// whole and can be compared exactly.
constexpr const char* HOLDER_NAME = "zul-holder";

// A child process named HOLDER_NAME that keeps the given files open until it is killed (by its pid, when
// the object goes away).
class FileHolder {
  public:
    // Returns only once the child has every file open, so a check made right after construction
    // cannot run too early. The child reports this by sending one byte through a pipe.
    explicit FileHolder(const std::vector<fs::path>& files) {
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // Only async-signal-safe calls here: the parent has threads.
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, HOLDER_NAME, 0, 0, 0);
            // If an open fails the child exits, which closes the last write end of the pipe. The
            // parent's read then returns 0 instead of blocking.
            for (const auto& file : files) {
                if (::open(file.c_str(), O_RDONLY) < 0)
                    ::_exit(3);
            }
            char one = 1;
            (void)!::write(ready[1], &one, 1);
            // pause returns after a handled signal, so it is called again to keep the descriptors
            // open until SIGKILL arrives.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        // The parent's own write end must already be closed here, or a child that died early would
        // never produce end of file and this read would hang.
        const bool ok = ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
        if (!ok) {
            // The destructor does not run when a constructor throws, so the child has to be killed
            // and reaped here.
            stop();
            throw std::runtime_error("holder did not start");
        }
    }
    ~FileHolder() { stop(); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

  private:
    void stop() {
        // The guard matters because kill treats 0 and negative values as process groups, and -1 as
        // every process it may signal. Resetting m_pid to -1 afterwards makes a second call do
        // nothing.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            // Waiting reaps the child so no zombie is left, and a wait interrupted by a signal is
            // repeated.
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
    }
    pid_t m_pid = -1;
};

// Records what reaches the desktop and how often the open-file check asks the system.
class MiscPlatform : public FaultPlatform {
  public:
    // Whatever is not overridden or switched on below goes to FaultPlatform, which is built over
    // the Linux platform.
    MiscPlatform() : FaultPlatform(platform::linux_platform()) {}
    std::vector<Path> revealed;
    std::optional<platform::IoError> reveal_error;
    std::atomic<int> holder_queries{0};
    std::optional<fs::path> dead_share;
    std::atomic<bool> share_answers{false};

    IoStatus reveal_in_file_manager(const Path& path) override {
        // The path is recorded before the error is considered, so a reveal that fails still shows
        // up in revealed.
        revealed.push_back(path);
        if (reveal_error)
            return std::unexpected(*reveal_error);
        return {};
    }
    std::optional<platform::IoError> holder_error;
    platform::IoResult<std::vector<platform::FileHolder>> open_file_holders(
        const std::vector<Path>& files) override {
        // Counted before the error is considered, so a count of 0 means the system was not asked
        // at all, not that the query failed.
        ++holder_queries;
        if (holder_error)
            return std::unexpected(*holder_error);
        return FaultPlatform::open_file_holders(files);
    }
    std::optional<platform::MountInfo> mount_of(const Path& path) override {
        // The match is on leading text: with dead_share at /t/share, the path /t/share/Team is
        // reported as lying on an nfs mount rooted at /t/share.
        if (dead_share && path.native().rfind(dead_share->native(), 0) == 0)
            return platform::MountInfo{*dead_share, "nfs", true, false};
        return FaultPlatform::mount_of(path);
    }
    bool probe_path(const Path& path) override {
        // Paths under the share get their answer from share_answers, so the directory need not
        // exist and the share can come back to life in the middle of a test.
        if (dead_share && path.native().rfind(dead_share->native(), 0) == 0)
            return share_answers.load();
        return FaultPlatform::probe_path(path);
    }
};

class MiscCommandsTest : public CommandFixture {
  protected:
    MiscPlatform m_fault;
    // Members are built in declaration order, so m_fault has to stay above this context, which is
    // constructed from it.
    CommandContext m_fault_ctx{m_fault, m_shell, &m_runtime, m_tasks};

    ~MiscCommandsTest() override { core::volume::clear_volume_cache(); }

    CommandResult call_fault(std::string_view name, const json& args = json::object()) {
        // The reply callbacks write to this local by reference, so a command has to answer before
        // dispatch_command returns. One that does not answer in time yields the error "<no
        // reply>".
        std::optional<CommandResult> got;
        commands::Reply reply(
            [&](const commands::Answer& v) { got = v; },
            [&](const commands::Answer& v) { got = std::unexpected(v.get<std::string>()); });
        EXPECT_TRUE(commands::dispatch_command(m_fault_ctx, name, args, reply));
        return got.value_or(std::unexpected(std::string("<no reply>")));
    }

    // A managed folder with one file, `file.txt`, whose status is `status`.
    std::int64_t add_folder(const fs::path& rel, std::string_view status = "unlocked") {
        m_tmp.write_file(rel / "file.txt", "content");
        auto m = manifest();
        auto id = mf::insert_folder(m, (m_tmp / rel).string());
        // Failures throw here because the ASSERT macros of GoogleTest need a function that returns
        // void.
        if (!id)
            throw std::runtime_error(id.error().to_string());
        if (auto s = mf::set_status(m, *id, status); !s)
            throw std::runtime_error(s.error().to_string());
        return *id;
    }

    void set_status(std::int64_t id, std::string_view status) {
        auto m = manifest();
        // A failed ASSERT leaves only this helper; the calling test carries on with the old
        // status.
        ASSERT_TRUE(mf::set_status(m, id, status));
    }

    void store_pin(std::string_view pin = PIN) {
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, pin));
    }

    // The expected entry names the folder's path, not the path of the file held open inside it.
    json holder(const fs::path& rel) const {
        return {{"path", (m_tmp / rel).string()}, {"process", HOLDER_NAME}};
    }
};

TEST_F(MiscCommandsTest, OpenFileChecksNameTheProgramHoldingAFile) {
    const auto docs = add_folder("Docs");
    const auto photos = add_folder("Photos");
    // Unlocked like the others but with no file held, so its empty answer comes from the search
    // and not from its status.
    const auto idle = add_folder("Idle");
    FileHolder child({m_tmp / "Docs" / "file.txt", m_tmp / "Photos" / "file.txt"});

    EXPECT_EQ(call("check_folder_open_files", {{"folderId", docs}}), json::array({holder("Docs")}));
    EXPECT_EQ(call("check_folder_open_files", {{"folderId", idle}}), json::array());
    // One entry per folder, in folder order, each with that folder's path: nothing is merged.
    EXPECT_EQ(call("check_open_files"), json::array({holder("Docs"), holder("Photos")}));
    // The entries keep their member order.
    EXPECT_EQ(call("check_folder_open_files", {{"folderId", photos}})->dump(),
              fmt::format(R"([{{"path":{},"process":"{}"}}])", json((m_tmp / "Photos").string()).dump(),
                          HOLDER_NAME));
}

TEST_F(MiscCommandsTest, OnlyUnlockedAndPartialFailureFoldersAreChecked) {
    const auto id = add_folder("Docs");
    FileHolder child({m_tmp / "Docs" / "file.txt"});
    // The same child holds the file through all six cases, so only the status can turn the answer
    // from one entry into an empty array.
    const std::pair<const char*, bool> cases[] = {
        {"unlocked", true}, {"partial_failure", true}, {"locked", false},
        {"locking", false}, {"unlocking", false},      {"recovery_required", false},
    };
    for (const auto& [status, checked] : cases) {
        set_status(id, status);
        const json expected = checked ? json::array({holder("Docs")}) : json::array();
        EXPECT_EQ(call("check_folder_open_files", {{"folderId", id}}), expected) << status;
        EXPECT_EQ(call("check_open_files"), expected) << status;
    }
}

TEST_F(MiscCommandsTest, OpenFileChecksSkipWhatCannotBeChecked) {
    // This folder stays in the manifest as unlocked although its directory is removed, so it is
    // skipped for being absent from disk. The other folder exists but is skipped for its status.
    const auto gone = add_folder("Gone");
    fs::remove_all(m_tmp / "Gone");
    add_folder("Locked", "locked");
    EXPECT_EQ(call_fault("check_open_files"), json::array());
    EXPECT_EQ(call_fault("check_folder_open_files", {{"folderId", gone}}), json::array());
    EXPECT_EQ(m_fault.holder_queries.load(), 0);
    // An id the manifest does not know is an error, unlike a known folder that cannot be checked,
    // which gives an empty array.
    EXPECT_EQ(error_of(call_fault("check_folder_open_files", {{"folderId", 99}})), "Folder 99 not found");
}

TEST_F(MiscCommandsTest, AnOpenFileCheckThatCannotBeMadeIsAnsweredAsItsFailure) {
    const auto docs = add_folder("Docs");
    m_fault.holder_error = platform::IoError::from_errno(EACCES);
    // The failure names the folder concerned. EACCES is errno 13 on Linux, hence the ending. An
    // empty array here would wrongly read as "nothing is open".
    const std::string want = "Could not check which programs hold files open in " +
                             (m_tmp / "Docs").string() + ": Permission denied (os error 13)";
    EXPECT_EQ(error_of(call_fault("check_folder_open_files", {{"folderId", docs}})), want);
    EXPECT_EQ(error_of(call_fault("check_open_files")), want);
}

TEST_F(MiscCommandsTest, DecodeFilenameNeedsThePinFirst) {
    // Even empty or undecodable text gets the PIN error, which shows that the PIN is looked up
    // before the text is decoded.
    for (const char* text : {"", "!!!", "abc"})
        EXPECT_EQ(error_of(call("decode_filename", {{"encoded", text}})), "No PIN set") << text;
    store_pin();
    // Accented letters, a symbol outside Latin script and spaces at both ends must all survive the
    // round trip unchanged.
    for (const char* name : {"Report.pdf", "Holiday \xc3\xa9t\xc3\xa9 2024 \xe2\x9c\x93.txt", " padded "}) {
        const auto encoded = core::codec::encode_name(name, PIN);
        EXPECT_EQ(call("decode_filename", {{"encoded", encoded}}), json(name)) << name;
        // Pasted as it stands on disk: after the header flip ("~"), or cut short inside it ("~~").
        EXPECT_EQ(call("decode_filename", {{"encoded", encoded + "~"}}), json(name)) << name;
        EXPECT_EQ(call("decode_filename", {{"encoded", encoded + "~~"}}), json(name)) << name;
    }
}

TEST_F(MiscCommandsTest, DecodeFilenameFailureQuotesTheArgumentAndTheReason) {
    store_pin();
    const auto encoded = core::codec::encode_name("Report.pdf", PIN);
    // A path is not split: the argument is one bare name.  Only the flip suffix comes off, and the failure
    // still quotes the argument as it came; three "~" leave one on the stem, which then fails.
    const std::pair<std::string, std::string> cases[] = {
        {"!!!", "!!!"},
        {"!!!~", "!!!"},
        {"dir/" + encoded, "dir/" + encoded},
        {encoded + "~~~", encoded + "~"},
        {"~", "~"},
        {"~~", "~~"},
    };
    for (const auto& [text, stem] : cases) {
        // The reason is taken from the codec itself, so this loop checks which stem was decoded
        // without fixing the codec's wording.
        const auto reason = core::codec::decode_name(stem, PIN);
        ASSERT_FALSE(reason) << text;
        EXPECT_EQ(error_of(call("decode_filename", {{"encoded", text}})),
                  commands::decode_refusal(text, reason.error().to_string()));
    }
    // A plain sentence first, and one full stop at the end even when the codec's reason has its own.
    EXPECT_EQ(commands::decode_refusal("holiday photo.jpg", "Invalid symbol 32, offset 7."),
              "This name isn't one ZUL made with your PIN: either ZUL never encoded it, or it was encoded "
              "with a different PIN. (Couldn't decode 'holiday photo.jpg': Invalid symbol 32, offset 7.)");
    // Control characters of the argument are shown escaped: a NUL would cut the text short wherever it goes.
    EXPECT_NE(error_of(call("decode_filename", {{"encoded", std::string("ab\0c\td\x7f", 7)}}))
                  .find("(Couldn't decode 'ab\\x00c\\x09d\\x7f': "),
              std::string::npos);
    // Under another PIN the name either fails to decode or reads as something else; no plausibility test.
    const auto other = core::codec::encode_name("Report.pdf", "9999");
    auto answer = call("decode_filename", {{"encoded", other}});
    if (answer)
        EXPECT_NE(*answer, json("Report.pdf"));
    else
        EXPECT_NE(answer.error().find("(Couldn't decode '" + other + "': "), std::string::npos);
}

// Only an existing absolute path reaches the file manager; the page's text is never handed on otherwise.
TEST_F(MiscCommandsTest, RevealInFinderPassesOnOnlyAnExistingAbsolutePath) {
    const auto file = m_tmp.write_file("Downloads/ZUL-Setup.exe", "MZ");
    struct Case {
        std::string path;
        std::string error;  // empty: answered null and passed on
    };
    // In the last case a C function would stop at the NUL and see the existing file, so the path
    // has to be refused before it gets that far.
    const Case cases[] = {
        {file.string(), ""},
        {(m_tmp / "Downloads").string(), ""},
        {"ZUL-Setup.exe", "Failed to show in the file manager: path is not absolute"},
        {"", "Failed to show in the file manager: path is not absolute"},
        {"~/Downloads", "Failed to show in the file manager: path is not absolute"},
        {(m_tmp / "missing.exe").string(),
         "Failed to show in the file manager: No such file or directory (os error 2)"},
        {file.string() + std::string(1, '\0') + "x",
         "Failed to show in the file manager: path contains a NUL character"},
    };
    for (const auto& c : cases) {
        // The platform object is shared by all cases, so a path recorded by an earlier success
        // would spoil the emptiness check of a later refusal.
        m_fault.revealed.clear();
        auto answer = call_fault("reveal_in_finder", {{"path", c.path}});
        if (c.error.empty()) {
            EXPECT_EQ(answer, CommandResult(json(nullptr))) << c.path;
            // The path must arrive exactly once and with its text unchanged.
            EXPECT_EQ(m_fault.revealed, std::vector<Path>{c.path}) << c.path;
        } else {
            EXPECT_EQ(error_of(answer), c.error) << c.path;
            EXPECT_TRUE(m_fault.revealed.empty()) << c.path;
        }
    }
    // The path passes the command's own checks this time and the platform call fails, which must
    // be reported with the same prefix rather than answered as null.
    m_fault.reveal_error = platform::IoError::from_errno(ENOENT);
    EXPECT_EQ(error_of(call_fault("reveal_in_finder", {{"path", file.string()}})),
              "Failed to show in the file manager: No such file or directory (os error 2)");
}

TEST_F(MiscCommandsTest, ClearVolumeStatusCacheForgetsEveryAnswer) {
    m_fault.dead_share = m_tmp / "share";
    // This first lookup is what puts the offline answer into the cache.
    EXPECT_FALSE(core::volume::is_volume_online(m_fault, m_tmp / "share" / "Team"));
    EXPECT_GE(core::volume::volume_cache().size(), 1u);
    // The share answers again, but the cached "offline" stands until the cache is cleared.
    m_fault.share_answers = true;
    EXPECT_FALSE(core::volume::is_volume_online(m_fault, m_tmp / "share" / "Team"));
    // The entry was made through m_fault but is cleared through call, which works because the
    // cache is not tied to one platform object.
    EXPECT_EQ(call("clear_volume_status_cache"), json(nullptr));
    EXPECT_EQ(core::volume::volume_cache().size(), 0u);
    // With the cache empty the share is probed again, and share_answers now makes it online.
    EXPECT_TRUE(core::volume::is_volume_online(m_fault, m_tmp / "share" / "Team"));
}

}  // namespace
}  // namespace zul::testing
