#pragma once
// The crash-safety harness: a small managed folder in a workspace of its own, one operation on it (a lock,
// or the unlock of a freshly locked copy) run on a fault-injecting platform that ends the process at a
// chosen mutating call or fails chosen calls, and then what start-up and the user do next: mark the
// interrupted folder "recovery_required", recover it, unlock it, and check that every file is back.
//
// The end of the process is a kill, or a power cut: then the platform also rolls back, before the process
// ends, the changes no flush had made durable (all of them, only contents, only names, or a random part of
// each file's and folder's; see tests/tools/power_loss.hpp).  A power cut is also made after an operation
// that ran to its end: what it answered must have been durable.
//
// Process layout.  The engines' data-parallel pool does not survive fork(): a process that has used it
// must never fork a child that uses it again.  So the test process itself never runs an engine.  Each case
// runs in a case process of its own, which copies the workspace, forks the operation process (the one that
// may be ended mid-operation) before it touches the pool, and only after that child is gone runs recovery
// and the unlock itself.  The case process hands its findings back in a small report file.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encode/engine_fixture.hpp"
#include "core/encode/evidence_pass.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/fileops/flip.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/recovery_fixture.hpp"
#include "core/sidecar/sidecar.hpp"

namespace zul::crash_tests {

namespace fs = std::filesystem;
namespace mf = core::manifest;
namespace rec = core::recovery;
using core::recovery::test::bytes_of;
using core::recovery::test::enc;
using core::recovery::test::inverted;
using core::recovery::test::PIN;
using core::recovery::test::read_all;
using core::recovery::test::Snapshot;
using core::recovery::test::snapshot_diff;
using core::recovery::test::write_all;
using platform::FsOp;
using platform::IoResult;
using platform::IoStatus;
using platform::Path;

enum class Op { Lock, Unlock };

inline const char* op_name(Op op) {
    return op == Op::Lock ? "lock" : "unlock";
}

// A fault in place of the crash: the `nth` call of kind `op` (and the `times - 1` after it) fails with
// `error`.
struct Injection {
    FsOp op = FsOp::Rename;
    int nth = 1;
    int error = 0;
    int times = 1;
};

struct CasePlan {
    Op op = Op::Lock;
    std::int64_t level = 4096;
    int crash_at = 0;  // end the operation at this mutating call; 0: let it run
    std::optional<Injection> fault;
    testing::PowerLoss power = testing::PowerLoss::Off;  // what the end (or the run's end) forgets
    std::uint64_t seed = 0;                              // of PowerLoss::Some
    std::size_t batch = 0;  // files per batch of the operation's passes; 0: the engines' own
};

inline constexpr FsOp ALL_FS_OPS[] = {
    FsOp::Rename,   FsOp::Open,          FsOp::Read,          FsOp::Write,  FsOp::Sync,      FsOp::List,
    FsOp::Stat,     FsOp::GetAttributes, FsOp::SetAttributes, FsOp::Unlink, FsOp::CreateDir, FsOp::RemoveDir,
    FsOp::Truncate, FsOp::Lock,          FsOp::FileIndex,     FsOp::SyncFs, FsOp::SetTimes,  FsOp::OpenDir};

inline const char* fs_op_name(FsOp op) {
    switch (op) {
        case FsOp::Rename:
            return "rename";
        case FsOp::Open:
            return "open";
        case FsOp::Read:
            return "read";
        case FsOp::Write:
            return "write";
        case FsOp::Sync:
            return "sync";
        case FsOp::List:
            return "list";
        case FsOp::Stat:
            return "stat";
        case FsOp::GetAttributes:
            return "get_attributes";
        case FsOp::SetAttributes:
            return "set_attributes";
        case FsOp::Unlink:
            return "unlink";
        case FsOp::CreateDir:
            return "create_dir";
        case FsOp::RemoveDir:
            return "remove_dir";
        case FsOp::Truncate:
            return "truncate";
        case FsOp::Lock:
            return "lock";
        case FsOp::FileIndex:
            return "file_index";
        case FsOp::SyncFs:
            return "sync_filesystem";
        case FsOp::SetTimes:
            return "set_times";
        case FsOp::OpenDir:
            return "open_dir";
    }
    return "?";
}

inline std::string errno_name(int error) {
    switch (error) {
        case EIO:
            return "EIO";
        case EBUSY:
            return "EBUSY";
        case ENOSPC:
            return "ENOSPC";
        case EAGAIN:
            return "EAGAIN";
        case EINTR:
            return "EINTR";
        default:
            return std::to_string(error);
    }
}

inline std::string describe(const CasePlan& plan) {
    std::string out = fmt::format("{} at level {}", op_name(plan.op), plan.level);
    if (plan.batch > 0)
        out += fmt::format(" in batches of {}", plan.batch);
    if (plan.crash_at > 0)
        out += fmt::format(", crash at mutating call {}", plan.crash_at);
    if (plan.fault) {
        out += fmt::format(", {} x{} from {} call {}", errno_name(plan.fault->error), plan.fault->times,
                           fs_op_name(plan.fault->op), plan.fault->nth);
    }
    if (plan.power != testing::PowerLoss::Off) {
        out += fmt::format(", power cut forgetting {}", testing::power_loss_name(plan.power));
        if (plan.power == testing::PowerLoss::Some)
            out += fmt::format(" (seed {})", plan.seed);
    }
    return out;
}

// What one case saw, as the case process reports it.
struct CaseReport {
    bool completed = false;      // the operation ran to its end
    int mutations = 0;           // its mutating calls (when it ended)
    std::string phases;          // one letter per mutating call of a run without faults (see MutationTagger)
    std::map<int, int> calls;    // its calls by FsOp value (when it ended)
    std::string op_result;       // its status, or "error: ..." (when it ended)
    std::string summary;         // of the first recovery
    int files = 0;               // files checked at the end
    int decisions = 0;           // findings left to the user by the recovery
    int awaiting = 0;            // files not back but kept, untouched since the crash, for a decision
    int lost = 0;                // files neither back nor kept for a decision
    int contents_forgotten = 0;  // un-flushed writes the power cut rolled back
    int names_forgotten = 0;     // un-flushed names and attributes the power cut rolled back
    std::vector<std::string> problems;
};

// The parameter of a test: one operation at one conceal level, its passes in batches of `batch` files (0:
// the engines' own size, which the fixture's tree fits in at once).
struct Param {
    Op op;
    std::int64_t level;
    std::size_t batch = 0;
};

inline void PrintTo(const Param& p, std::ostream* os) {
    *os << op_name(p.op) << " at level " << p.level;
    if (p.batch > 0)
        *os << " in batches of " << p.batch;
}

inline std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    if (info.param.batch > 0)
        return fmt::format("{}_level_{}_batch_{}", op_name(info.param.op), info.param.level,
                           info.param.batch);
    return fmt::format("{}_level_{}", op_name(info.param.op), info.param.level);
}

// A case of the test's operation at its level and batch size: run to its end, or crashed at `crash_at`.
inline CasePlan plan_for(const Param& p, int crash_at = 0, std::optional<Injection> fault = std::nullopt) {
    CasePlan plan{p.op, p.level, crash_at, fault};
    plan.batch = p.batch;
    return plan;
}

// ---- the fixture ------------------------------------------------------------------------------------------

struct FixtureFile {
    std::string rel;  // below the managed folder
    std::size_t size;
};

inline const std::string& long_name() {
    static const std::string name = [] {
        std::string n;
        while (n.size() < 140)
            n += "a-rather-long-file-name-";
        return n + ".txt";
    }();
    return name;
}

inline constexpr std::size_t K70 = 70 * 1024;

// Files in folders over three levels: sizes around the flip levels, empty and one-byte files,
// short names, a long name and user names ending in "~" and "~~".
inline const std::vector<FixtureFile>& fixture_files() {
    static const std::vector<FixtureFile> files{
        {"a.txt", 1},
        {"empty.dat", 0},
        {"notes.txt~", 300},
        {"page-4095.bin", 4095},
        {"page-4096.bin", 4096},
        {"page-4097.bin", 4097},
        {"big-70k.bin", K70},
        {long_name(), 500},
        {"draft~~", 64},
        {"Makefile", 40},
        {"docs/readme.md", 13},
        {"docs/one.byte", 1},
        {"docs/blank.txt", 0},
        {"docs/report 4096.pdf", 4096},
        {"docs/report 4097.pdf", 4097},
        {"docs/drafts/draft-1.txt", 4095},
        {"docs/drafts/draft-2.txt", 200},
        {"docs/drafts/empty", 0},
        {"docs/drafts/x", 1},
        {"docs/drafts/old/ancient.doc", K70},
        {"docs/drafts/old/tiny", 1},
        {"docs/drafts/old/zero", 0},
        {"docs/drafts/old/kept.txt~", 4097},
        {"docs/reports/q1.csv", 4096},
        {"docs/reports/q2.csv", 4095},
        {"docs/reports/q3.csv", 8},
        {"docs/reports/q4.csv", 9},
        {"media/photo.jpg", K70},
        {"media/icon.png", 4095},
        {"media/clip.mov", 4097},
        {"media/.hidden-file", 7},
        {"media/clips/intro.mp4", K70},
        {"media/clips/outro.mp4", 4096},
        {"media/clips/notes~", 1},
        {"media/clips/00", 2},
        {"src/main.cpp", 400},
        {"src/util.hpp", 4096},
        {"src/CMakeLists.txt", 1000},
        {"src/empty.cpp", 0},
        {"src/a", 4097},
    };
    return files;
}

inline const std::vector<std::string>& fixture_dirs() {
    static const std::vector<std::string> dirs{
        "docs", "docs/drafts", "docs/drafts/old", "docs/reports", "media", "media/clips", "src"};
    return dirs;
}

inline std::string fixture_content(std::size_t index) {
    return bytes_of(fixture_files()[index].size, static_cast<std::uint32_t>(index + 1));
}

inline constexpr std::string_view FOLDER_NAME = "Vault";
inline constexpr std::string_view SIBLING_FILE = "Notes.txt";
inline constexpr std::string_view SIBLING_DIR = "Other";

// A workspace's paths: the user's folder with the managed folder and its siblings, the data directory
// with the manifest, and a home of its own (the PIN's protection key lives there).
struct Workspace {
    fs::path work;
    fs::path user() const { return work / "user"; }
    fs::path folder() const { return user() / FOLDER_NAME; }
    fs::path hidden_root() const { return user() / ("." + enc(FOLDER_NAME) + ".noindex"); }
    fs::path manifest() const { return work / "data" / "manifest.db"; }
    // The folder's journal, kept under the identity of its root (hidden or not).
    fs::path journal() const {
        const fs::path root = fs::is_directory(hidden_root()) ? hidden_root() : folder();
        auto path = core::encode::flip_journal_path_for(platform::linux_platform(), manifest(), root);
        return path ? *path : fs::path();
    }
    fs::path report() const { return work / "report.txt"; }
    fs::path op_report() const { return work / "op.txt"; }
    fs::path stash() const { return work / "stash"; }  // what a power cut may bring back waits here
    fs::path power_report() const { return work / "power.txt"; }
};

// Builds the workspace every case of a test starts from, with the folder managed and "unlocked" at the
// conceal level `level`, and answers the folder's id.  Runs in the test process: no engine is used.
inline std::int64_t make_template(const fs::path& dir, std::int64_t level) {
    const Workspace ws{dir};
    testing::ScopedHome home(dir);
    for (const auto& d : fixture_dirs())
        fs::create_directories(ws.folder() / d);
    for (std::size_t i = 0; i < fixture_files().size(); ++i)
        write_all(ws.folder() / fixture_files()[i].rel, fixture_content(i));
    write_all(ws.user() / SIBLING_FILE, bytes_of(5000, 901));
    write_all(ws.user() / SIBLING_DIR / "inner.bin", bytes_of(9000, 902));
    testing::FaultPlatform quiet(platform::linux_platform());
    auto db = mf::open_manifest_at(quiet, ws.manifest());
    if (!db)
        throw std::runtime_error("open_manifest_at: " + db.error().to_string());
    if (!mf::store_pin(*db, PIN))
        throw std::runtime_error("store_pin");
    if (!mf::write_conceal_bytes(*db, level))
        throw std::runtime_error("write_conceal_bytes");
    auto id = mf::insert_folder(*db, ws.folder().string());
    if (!id)
        throw std::runtime_error("insert_folder: " + id.error().to_string());
    return *id;
}

// ---- observations -----------------------------------------------------------------------------------------

// Every entry below `root` (nothing when it is absent), by its relative path.
inline Snapshot tree(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec)))
        return {};
    return core::encode::test::snapshot(root);
}

struct FoundFile {
    std::string rel;  // below the workspace's user folder
    std::string content;
};

// Every regular file below `top` by inode (links and other entries are left out).
inline std::map<std::uint64_t, FoundFile> files_by_inode(const fs::path& top) {
    std::map<std::uint64_t, FoundFile> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out[st.st_ino] = FoundFile{it->path().lexically_relative(top).string(), read_all(it->path())};
    }
    return out;
}

inline std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return 0;
    return st.st_ino;
}

inline bool is_hidden(const fs::path& p) {
    auto a = platform::linux_platform().get_attributes(p);
    return a && (*a & platform::FILE_ATTRIBUTE_HIDDEN) != 0;
}

// ---- the report files -------------------------------------------------------------------------------------

inline std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

inline void write_report(const fs::path& file, const CaseReport& r) {
    std::ofstream out(file, std::ios::trunc);
    out << "completed " << r.completed << "\n";
    out << "mutations " << r.mutations << "\n";
    out << "phases " << r.phases << "\n";
    for (const auto& [op, n] : r.calls)
        out << "calls " << op << " " << n << "\n";
    out << "op_result " << one_line(r.op_result) << "\n";
    out << "summary " << r.summary << "\n";
    out << "files " << r.files << "\n";
    out << "decisions " << r.decisions << "\n";
    out << "awaiting " << r.awaiting << "\n";
    out << "contents_forgotten " << r.contents_forgotten << "\n";
    out << "names_forgotten " << r.names_forgotten << "\n";
    for (const auto& p : r.problems)
        out << "problem " << one_line(p) << "\n";
    out << "lost " << r.lost << "\n";  // last: a report without it was cut short
}

inline std::optional<CaseReport> read_report(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    CaseReport r;
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "completed") {
            r.completed = value == "1";
        } else if (key == "mutations") {
            r.mutations = std::stoi(value);
        } else if (key == "phases") {
            r.phases = value;
        } else if (key == "calls") {
            std::istringstream s(value);
            int op = 0, n = 0;
            s >> op >> n;
            r.calls[op] = n;
        } else if (key == "op_result") {
            r.op_result = value;
        } else if (key == "summary") {
            r.summary = value;
        } else if (key == "files") {
            r.files = std::stoi(value);
        } else if (key == "decisions") {
            r.decisions = std::stoi(value);
        } else if (key == "awaiting") {
            r.awaiting = std::stoi(value);
        } else if (key == "contents_forgotten") {
            r.contents_forgotten = std::stoi(value);
        } else if (key == "names_forgotten") {
            r.names_forgotten = std::stoi(value);
        } else if (key == "problem") {
            r.problems.push_back(value);
        } else if (key == "lost") {
            r.lost = std::stoi(value);
            ended = true;
        }
    }
    if (!ended)
        return std::nullopt;
    return r;
}

// ---- the operation process --------------------------------------------------------------------------------

// Notes, for a run without faults, which part of the operation each mutating call belongs to, so that the
// crash points can be placed around the boundaries between the parts:
//   a attributes, n file names, d directory names, r the root, j the flip journal, f the flip window
//   (renames into and out of it, header writes), s the recovery file, x removals, c other creations.
class MutationTagger : public testing::FaultPlatform {
  public:
    MutationTagger(platform::Platform& inner, fs::path data_dir)
        : FaultPlatform(inner), m_inner(inner), m_data_dir(std::move(data_dir)) {}

    std::string tags() const {
        std::lock_guard lock(m_mutex);
        return m_tags;
    }

    IoStatus rename_noreplace(const Path& from, const Path& to) override {
        note(rename_tag(from, to));
        return FaultPlatform::rename_noreplace(from, to);
    }
    IoStatus rename_replace(const Path& from, const Path& to) override {
        note(rename_tag(from, to));
        return FaultPlatform::rename_replace(from, to);
    }
    IoResult<int> open_file(const Path& path, const platform::OpenMode& mode) override {
        if (mode.create || mode.truncate)
            note(file_tag(path));
        auto fd = FaultPlatform::open_file(path, mode);
        if (fd) {
            std::lock_guard lock(m_mutex);
            m_fd_paths[*fd] = path;
        }
        return fd;
    }
    IoResult<std::size_t> write_at(int fd, std::span<const std::byte> buf, std::uint64_t offset) override {
        note(file_tag(fd_path(fd)));
        return FaultPlatform::write_at(fd, buf, offset);
    }
    IoStatus truncate_file(int fd, std::uint64_t length) override {
        note(file_tag(fd_path(fd)));
        return FaultPlatform::truncate_file(fd, length);
    }
    void close_file(int fd) override {
        {
            std::lock_guard lock(m_mutex);
            m_fd_paths.erase(fd);
        }
        FaultPlatform::close_file(fd);
    }
    IoStatus set_attributes(const Path& path, std::uint32_t attributes) override {
        note('a');
        return FaultPlatform::set_attributes(path, attributes);
    }
    IoStatus remove_file(const Path& path) override {
        note(removal_tag(path));
        return FaultPlatform::remove_file(path);
    }
    IoStatus remove_dir(const Path& path) override {
        note(removal_tag(path));
        return FaultPlatform::remove_dir(path);
    }
    IoStatus remove_all(const Path& path) override {
        note(removal_tag(path));
        return FaultPlatform::remove_all(path);
    }
    IoStatus create_directories(const Path& path, unsigned mode) override {
        note(is_journal(path) ? 'j' : 'c');
        return FaultPlatform::create_directories(path, mode);
    }

  private:
    bool is_journal(const Path& p) const { return p.native().starts_with(m_data_dir.native()); }
    static bool is_recovery_file(const Path& p) {
        return p.filename().native().find(core::sidecar::SIDECAR_FILE_NAME) != std::string::npos;
    }
    char file_tag(const Path& p) const { return is_journal(p) ? 'j' : is_recovery_file(p) ? 's' : 'f'; }
    char removal_tag(const Path& p) const { return is_journal(p) ? 'j' : is_recovery_file(p) ? 's' : 'x'; }
    char rename_tag(const Path& from, const Path& to) {
        const std::string a = from.filename().native();
        const std::string b = to.filename().native();
        if (is_recovery_file(from) || is_recovery_file(to))
            return 's';
        if (a.ends_with("~~") || b.ends_with("~~"))
            return 'f';
        if (a.ends_with(".noindex") || b.ends_with(".noindex"))
            return 'r';
        auto info = m_inner.symlink_status(from);
        return info && info->type == platform::EntryType::Directory ? 'd' : 'n';
    }
    Path fd_path(int fd) const {
        std::lock_guard lock(m_mutex);
        auto it = m_fd_paths.find(fd);
        return it == m_fd_paths.end() ? Path() : it->second;
    }
    void note(char tag) {
        std::lock_guard lock(m_mutex);
        m_tags.push_back(tag);
    }

    platform::Platform& m_inner;
    const fs::path m_data_dir;
    mutable std::mutex m_mutex;
    std::string m_tags;
    std::map<int, Path> m_fd_paths;
};

// Runs the case's operation and writes what it answered; ends the process (with CRASH_EXIT_CODE when the
// crash point is reached).
[[noreturn]] inline void operation_process(const Workspace& ws, const CasePlan& plan, std::int64_t id) {
    ::alarm(120);  // a hung operation must not outlive its case process (alarms are not inherited)
    std::ofstream out(ws.op_report(), std::ios::trunc);
    auto& real = platform::linux_platform();
    // The manifest and the set-up lock run on a platform that only skips sleeps (the backup's pauses).
    testing::FaultPlatform quiet(real);
    auto db = mf::open_manifest_at(quiet, ws.manifest());
    if (!db) {
        out << "setup open_manifest_at: " << db.error().to_string() << "\n";
        out.close();
        ::_exit(3);
    }
    if (plan.op == Op::Unlock) {
        auto locked = core::encode::lock_tree(*db, quiet, id, PIN);
        if (!locked || to_text(locked->status) != "locked") {
            out << "setup lock_tree: "
                << (locked ? std::string(to_text(locked->status)) : locked.error().to_string()) << "\n";
            out.close();
            ::_exit(3);
        }
    }
    MutationTagger faulty(real, ws.manifest().parent_path());
    const bool power = plan.power != testing::PowerLoss::Off;
    if (power) {
        std::error_code ec;
        fs::create_directories(ws.stash(), ec);
        faulty.model_power_loss(plan.power, ws.stash(), plan.seed, ws.power_report());
    }
    if (plan.fault)
        faulty.fail(plan.fault->op, plan.fault->nth, plan.fault->error, plan.fault->times);
    if (plan.crash_at > 0)
        faulty.crash_at_mutation(plan.crash_at);
    core::encode::EvidenceBatchForTests::set(plan.batch);  // this process ends with the operation
    auto result = plan.op == Op::Lock ? core::encode::lock_tree(*db, faulty, id, PIN)
                                      : core::encode::unlock_tree(*db, faulty, id, PIN);
    out << "mutations " << faulty.mutation_count() << "\n";
    out << "phases " << faulty.tags() << "\n";
    for (FsOp op : ALL_FS_OPS)
        out << "calls " << static_cast<int>(op) << " " << faulty.call_count(op) << "\n";
    if (result) {
        out << "result " << to_text(result->status) << "\n";
        for (const auto& f : result->failures) {
            out << "failure " << one_line(fmt::format("{} | {} | {}", f.path, f.phase, f.reason)) << "\n";
        }
    } else {
        out << "result error: " << one_line(result.error().to_string()) << "\n";
    }
    out.close();
    if (power) {
        // The power goes right after the answer: what the operation reported must already be durable.
        const auto summary = faulty.cut_power();
        testing::write_power_cut_summary(ws.power_report(), summary);
        ::_exit(summary.error.empty() ? 0 : testing::POWER_MODEL_FAILED_EXIT_CODE);
    }
    ::_exit(0);
}

// ---- the case process -------------------------------------------------------------------------------------

struct ExpectedFile {
    std::string rel;  // below the managed folder
    std::string name;
    std::string content;
    std::uint64_t inode = 0;
};

// One case, run in its case process: copy the template, run the operation in a child, then do what
// start-up and the user do and check the result.  Problems are collected, never thrown.
class CaseRun {
  public:
    CaseRun(const fs::path& template_dir, std::int64_t id, fs::path work, CasePlan plan)
        : m_template(template_dir), m_id(id), m_ws{std::move(work)}, m_spec(plan) {}

    CaseReport run() {
        try {
            body();
        } catch (const std::exception& e) {
            problem(std::string("the case stopped on an exception: ") + e.what());
        }
        return m_report;
    }

  private:
    void problem(std::string text) { m_report.problems.push_back(std::move(text)); }

    std::int64_t flip_length() const {
        return m_spec.level < 0 ? core::fileops::FULL_FILE_CONCEAL : m_spec.level;
    }

    void set_up() {
        fs::copy(m_template, m_ws.work, fs::copy_options::recursive);
        for (std::size_t i = 0; i < fixture_files().size(); ++i) {
            const auto& f = fixture_files()[i];
            ExpectedFile e{f.rel, fs::path(f.rel).filename().string(), fixture_content(i)};
            e.inode = inode_of(m_ws.folder() / f.rel);
            m_inode_to_file[e.inode] = m_expected.size();
            m_expected.push_back(std::move(e));
        }
        m_siblings = sibling_snapshot();
        m_plain_snapshot = tree(m_ws.folder());
        m_plain_times = testing::times_of(m_ws.folder());
        // The copy has a path and a file identity of its own.
        auto db = mf::open_manifest_at(m_quiet, m_ws.manifest());
        if (!db)
            throw std::runtime_error("open_manifest_at: " + db.error().to_string());
        if (!mf::update_folder_path(*db, m_id, m_ws.folder().string()))
            throw std::runtime_error("update_folder_path");
        auto index = m_quiet.file_index(m_ws.folder());
        if (!index || !mf::set_inode(*db, m_id, static_cast<std::int64_t>(*index))) {
            throw std::runtime_error("set_inode");
        }
    }  // the connection is closed before the fork: it must not cross it

    std::map<std::string, std::string> sibling_snapshot() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        if (fs::exists(m_ws.user() / SIBLING_FILE, ec))
            out[std::string(SIBLING_FILE)] = read_all(m_ws.user() / SIBLING_FILE);
        for (const auto& [rel, v] : tree(m_ws.user() / SIBLING_DIR))
            out[std::string(SIBLING_DIR) + "/" + rel] = v;
        return out;
    }

    void check_siblings(std::string_view stage) {
        if (sibling_snapshot() != m_siblings)
            problem(fmt::format("{}: a file beside the folder changed", stage));
    }

    // A file's name says which way its header is: "~" inverted, "~~" either way with the journal telling
    // which, any other name plain.  Checked for every file of the fixture wherever it is.
    void check_names_match_headers(const std::map<std::uint64_t, FoundFile>& found, std::string_view stage) {
        for (const auto& [inode, f] : found) {
            auto it = m_inode_to_file.find(inode);
            if (it == m_inode_to_file.end())
                continue;
            const ExpectedFile& e = m_expected[it->second];
            const std::string flipped = inverted(e.content, flip_length());
            const std::string name = fs::path(f.rel).filename().string();
            const std::string encoded = enc(e.name);
            const bool plain = f.content == e.content;
            if (!plain && f.content != flipped) {
                // A flip cut short by the end of the process (a write interrupted between two pages) is
                // possible only inside the window, and the journal must then say so.
                const bool cut_in_window =
                    name == encoded + "~~" &&
                    core::encode::read_flip_evidence(m_quiet, m_ws.journal(), m_ws.user() / f.rel) ==
                        core::encode::HeaderEvidence::Neither;
                if (!cut_in_window) {
                    problem(fmt::format("{}: {} (from {}) has bytes that are neither its own nor inverted",
                                        stage, f.rel, e.rel));
                }
            } else if (e.content == flipped) {
                continue;  // nothing to invert: any name is right
            } else if (name == encoded + "~~") {
                const auto told =
                    core::encode::read_flip_evidence(m_quiet, m_ws.journal(), m_ws.user() / f.rel);
                const auto truth =
                    plain ? core::encode::HeaderEvidence::Plain : core::encode::HeaderEvidence::Flipped;
                if (told != truth) {
                    problem(fmt::format(
                        "{}: {} (from {}) is in the flip window with a {} header, the journal says {}", stage,
                        f.rel, e.rel, plain ? "plain" : "inverted",
                        core::encode::header_evidence_name(told)));
                }
            } else if (name == encoded + "~" && plain) {
                problem(fmt::format("{}: {} (from {}) is named flipped over a plain header", stage, f.rel,
                                    e.rel));
            } else if (name != encoded + "~" && !plain) {
                problem(fmt::format("{}: {} (from {}) is a plain name over an inverted header", stage, f.rel,
                                    e.rel));
            }
        }
    }

    std::optional<mf::FolderRecord> record(mf::Manifest& db) {
        auto all = mf::list_folders(db);
        if (!all)
            return std::nullopt;
        for (auto& r : *all) {
            if (r.id == m_id)
                return r;
        }
        return std::nullopt;
    }

    // The disk and manifest state that a second recovery must leave exactly as the first one did.
    std::string folder_state(mf::Manifest& db) {
        std::string out;
        for (const auto& [rel, v] : tree(m_ws.user()))
            out += fmt::format("{}={}\n", rel, std::hash<std::string>{}(v));
        for (const auto& root : {m_ws.folder(), m_ws.hidden_root()}) {
            if (fs::exists(root))
                out += fmt::format("hidden({})={}\n", root.filename().string(), is_hidden(root));
        }
        if (auto r = record(db))
            out += fmt::format("status={} failures={}\n", r->status.text(), r->failure_count);
        return out;
    }

    // A finished run without faults leaves every file's and folder's modification time as it was (a fault
    // may cost a time stamp: a folder whose time could not be read is not recorded).
    void check_times(std::string_view what) {
        if (m_spec.fault)
            return;
        if (auto diff = testing::times_diff(testing::times_of(m_ws.folder()), m_plain_times); !diff.empty())
            problem(std::string(what) + " changed modification times: " + diff);
    }

    // The exact locked layout that a lock reporting "locked" must have left.
    void check_locked_layout() {
        Snapshot want;
        auto encode_rel = [](const fs::path& rel) {
            fs::path out;
            for (const auto& part : rel)
                out /= enc(part.string());
            return out;
        };
        for (const auto& d : fixture_dirs())
            want[encode_rel(d).string()] = "D";
        for (const auto& e : m_expected) {
            const fs::path locked = encode_rel(fs::path(e.rel).parent_path()) / (enc(e.name) + "~");
            want[locked.string()] = "F:" + inverted(e.content, flip_length());
        }
        auto got = tree(m_ws.hidden_root());
        if (!got.contains(std::string(core::sidecar::SIDECAR_FILE_NAME))) {
            problem("a lock that reported \"locked\" left no recovery file");
        }
        got.erase(std::string(core::sidecar::SIDECAR_FILE_NAME));
        if (auto diff = snapshot_diff(got, want); !diff.empty()) {
            problem("a lock that reported \"locked\" left the folder not fully locked: " + diff);
        }
        if (fs::exists(m_ws.folder()))
            problem("a lock that reported \"locked\" left the plain folder in place");
        // A failed attribute change is survivable by design (logged, no record): only then may it be missing.
        const bool attributes_failed = m_spec.fault && (m_spec.fault->op == FsOp::SetAttributes ||
                                                        m_spec.fault->op == FsOp::GetAttributes);
        if (!attributes_failed && !is_hidden(m_ws.hidden_root())) {
            problem("a lock that reported \"locked\" left the root not hidden");
        }
    }

    // What the operation answered must be true of the disk: a success is a complete one, a partial failure
    // says what failed.
    void check_op_result() {
        const std::string& result = m_report.op_result;
        if (result == "locked") {
            check_locked_layout();
        } else if (result == "unlocked") {
            if (auto diff = snapshot_diff(tree(m_ws.folder()), m_plain_snapshot); !diff.empty()) {
                problem("an unlock that reported \"unlocked\" left the folder not fully restored: " + diff);
            }
            check_times("an unlock that reported \"unlocked\"");
            if (fs::exists(m_ws.hidden_root()))
                problem("an unlock that reported \"unlocked\" left the hidden root");
        } else if (result == "partial_failure") {
            if (m_op_failures.empty())
                problem("the operation ended \"partial_failure\" without a failure record");
        } else if (!m_spec.fault) {
            problem("the operation failed without a fault: " + result);
        }
    }

    void read_operation_report(int status) {
        std::ifstream in(m_ws.op_report());
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("setup")) {
                m_setup_failed = true;
                problem("the operation process could not set up: " + line);
            } else if (line.starts_with("mutations ")) {
                m_report.mutations = std::stoi(line.substr(10));
            } else if (line.starts_with("phases ")) {
                m_report.phases = line.substr(7);
            } else if (line.starts_with("calls ")) {
                std::istringstream s(line.substr(6));
                int op = 0, n = 0;
                s >> op >> n;
                m_report.calls[op] = n;
            } else if (line.starts_with("result ")) {
                m_report.op_result = line.substr(7);
            } else if (line.starts_with("failure ")) {
                m_op_failures.push_back(line.substr(8));
            }
        }
        if (m_setup_failed)
            return;
        if (m_spec.power != testing::PowerLoss::Off) {
            if (auto cut = testing::read_power_cut_summary(m_ws.power_report())) {
                m_report.contents_forgotten = cut->contents_forgotten;
                m_report.names_forgotten = cut->names_forgotten;
                if (!cut->error.empty())
                    problem("the power cut could not be modelled: " + cut->error);
            } else {
                problem("the power cut left no summary");
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == testing::POWER_MODEL_FAILED_EXIT_CODE)
                return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == testing::CRASH_EXIT_CODE)
            return;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !m_report.op_result.empty()) {
            m_report.completed = true;
            return;
        }
        problem(fmt::format("the operation process ended abnormally (status {:#x})", status));
    }

    // The files a decision covers: its subject file, every file below its subject directory, or, for a
    // decision about the folder as a whole, every file.
    void collect_decision_files(const std::vector<rec::Finding>& decisions) {
        for (const auto& d : decisions) {
            auto subject = rec::subject_path(d);
            if (!subject) {
                for (const auto& e : m_expected)
                    m_decision_inodes.insert(e.inode);
                continue;
            }
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(*subject, ec))) {
                for (const auto& [inode, f] : files_by_inode(*subject))
                    m_decision_inodes.insert(inode);
            } else if (auto inode = inode_of(*subject); inode != 0) {
                m_decision_inodes.insert(inode);
            }
        }
    }

    void body() {
        testing::ScopedHome home(m_ws.work);
        set_up();

        const pid_t child = ::fork();
        if (child < 0)
            throw std::runtime_error("fork failed");
        if (child == 0)
            operation_process(m_ws, m_spec, m_id);
        int status = 0;
        ::waitpid(child, &status, 0);
        read_operation_report(status);
        if (m_setup_failed)
            return;

        // What the crash (or the fault, or the power cut) left.
        const auto after_op = files_by_inode(m_ws.user());
        check_names_match_headers(after_op, "after the operation");
        check_siblings("after the operation");
        if (m_report.completed)
            check_op_result();

        auto db = mf::open_manifest_at(m_quiet, m_ws.manifest());
        if (!db)
            throw std::runtime_error("open_manifest_at: " + db.error().to_string());

        // Start-up: an interrupted folder is marked for recovery.
        if (auto stuck = mf::list_in_progress_folders(*db); stuck) {
            for (const auto& r : *stuck)
                (void)mf::set_status(*db, r.id, "recovery_required");
        } else {
            problem("list_in_progress_folders failed: " + stuck.error().to_string());
        }

        // The user's repair: recovery on request, which also repairs what only the user's tools may.
        auto first = rec::recover_folder(m_quiet, *db, m_id, PIN, rec::RecoveryMode::UserInitiated);
        if (!first) {
            problem("recover_folder failed: " + first.error().to_string());
            return;
        }
        m_report.summary = std::string(rec::heal_summary_name(first->summary));
        m_report.decisions = static_cast<int>(first->needs_user_decision.size());
        if (std::getenv("ZUL_CRASH_DEBUG") != nullptr) {
            // Listed as a problem so that it shows with the others; only for looking into a failure.
            if (auto j = rec::retry_outcome_to_json(*first))
                problem("debug: the first recovery answered " + j->dump());
            for (const auto& f : m_op_failures)
                problem("debug: the operation recorded " + f);
        }
        const std::string state_once = folder_state(*db);
        check_names_match_headers(files_by_inode(m_ws.user()), "after recovery");
        collect_decision_files(first->needs_user_decision);
        for (const auto& e : first->heal_errors) {
            problem(fmt::format("recovery could not repair {} {}: {}", e.finding_kind,
                                e.path ? e.path->string() : std::string("-"), e.reason));
        }

        auto second = rec::recover_folder(m_quiet, *db, m_id, PIN, rec::RecoveryMode::UserInitiated);
        if (!second) {
            problem("the second recover_folder failed: " + second.error().to_string());
        } else {
            if (folder_state(*db) != state_once)
                problem("a second recovery changed what the first one left");
            if (second->needs_user_decision != first->needs_user_decision) {
                problem("a second recovery lists other decisions than the first");
            }
        }

        if (m_spec.fault && !first->needs_user_decision.empty())
            retry_after_fault(*db, *first);

        auto after = record(*db);
        if (!after)
            throw std::runtime_error("the folder record is gone");
        if (after->status == "locked" || after->status == "partial_failure") {
            auto unlocked = core::encode::unlock_tree(*db, m_quiet, m_id, PIN);
            if (!unlocked) {
                problem("the unlock after recovery failed: " + unlocked.error().to_string());
            } else if (m_report.decisions == 0) {
                for (const auto& f : unlocked->failures) {
                    problem(fmt::format("the unlock after recovery recorded {} | {} | {}", f.path, f.phase,
                                        f.reason));
                }
            }
        } else if (after->status != "unlocked") {
            problem("after recovery the folder is \"" + std::string(after->status.text()) + "\"");
        }

        check_final(after_op, *db);
    }

    // A handled fault must leave nothing the user has to decide once the user retries.  Recovery cannot
    // finish a lock that stopped part-way in a hidden root (files left unflipped there are decisions by its
    // repair table); the user's retry of a lock is then to lock again, which must end cleanly.
    void retry_after_fault(mf::Manifest& db, const rec::RetryOutcome& recovered) {
        std::string kinds;
        for (const auto& k : core::recovery::test::kinds_of(recovered.needs_user_decision))
            kinds += k + " ";
        if (recovered.target_state != rec::TargetState::Locked) {
            problem("the user's retry after a handled fault still needs decisions: " + kinds);
            return;
        }
        auto relocked = core::encode::lock_tree(db, m_quiet, m_id, PIN);
        if (!relocked || to_text(relocked->status) != "locked") {
            problem(fmt::format(
                "locking again after a handled fault (recovery left {}) ended {}", kinds,
                relocked ? std::string(to_text(relocked->status)) : relocked.error().to_string()));
            return;
        }
        check_locked_layout();
        m_decision_inodes.clear();  // settled: every file must now come back
    }

    void check_final(const std::map<std::uint64_t, FoundFile>& after_op, mf::Manifest& db) {
        const auto found = files_by_inode(m_ws.user());
        check_names_match_headers(found, "at the end");
        check_siblings("at the end");
        const std::string folder_rel(FOLDER_NAME);
        for (const auto& e : m_expected) {
            ++m_report.files;
            auto it = found.find(e.inode);
            if (it != found.end() && it->second.rel == folder_rel + "/" + e.rel &&
                it->second.content == e.content) {
                continue;
            }
            auto crashed = after_op.find(e.inode);
            const bool left_for_decision = m_decision_inodes.contains(e.inode);
            if (left_for_decision && it != found.end() && crashed != after_op.end() &&
                it->second.content == crashed->second.content) {
                ++m_report.awaiting;
                continue;
            }
            ++m_report.lost;
            std::string where = "gone";
            if (it != found.end()) {
                const std::string flipped = inverted(e.content, flip_length());
                where = fmt::format("at {} with {} bytes", it->second.rel,
                                    it->second.content == e.content ? "its own"
                                    : it->second.content == flipped ? "inverted"
                                                                    : "damaged");
            }
            problem(fmt::format(
                "{} is not back: {}{}", e.rel, where,
                left_for_decision ? " (changed after the crash although left for a decision)" : ""));
        }
        if (!m_decision_inodes.empty())
            return;

        // Nothing left for a decision: the folder must be exactly the original, and nothing else may remain.
        if (auto diff = snapshot_diff(tree(m_ws.folder()), m_plain_snapshot); !diff.empty()) {
            problem("the restored folder differs from the original: " + diff);
        }
        // A lock that ran to its end, undone by an unlock that did too, changed no time.
        if (m_report.completed && m_report.op_result == "locked")
            check_times("a lock that reported \"locked\" and its unlock");
        std::set<std::string> top;
        for (const auto& entry : fs::directory_iterator(m_ws.user()))
            top.insert(entry.path().filename().string());
        const std::set<std::string> want{std::string(FOLDER_NAME), std::string(SIBLING_FILE),
                                         std::string(SIBLING_DIR)};
        if (top != want) {
            std::string names;
            for (const auto& n : top)
                names += n + " ";
            problem("beside the folder there is now: " + names);
        }
        if (fs::exists(m_ws.folder()) && is_hidden(m_ws.folder()))
            problem("the restored folder is still hidden");
        auto r = record(db);
        if (!r || r->status != "unlocked" || r->failure_count != 0) {
            problem(fmt::format("the restored folder's record is \"{}\" with {} failures",
                                r ? r->status.text() : "missing", r ? r->failure_count : -1));
        }
    }

    // Everything after the operation runs on a platform without faults that does not sleep, so retry
    // pauses and the manifest backup's pauses cost no time.
    testing::FaultPlatform m_quiet{platform::linux_platform()};
    fs::path m_template;
    std::int64_t m_id;
    Workspace m_ws;
    CasePlan m_spec;
    CaseReport m_report;
    bool m_setup_failed = false;
    std::vector<ExpectedFile> m_expected;
    std::map<std::uint64_t, std::size_t> m_inode_to_file;
    std::map<std::string, std::string> m_siblings;
    Snapshot m_plain_snapshot;
    testing::TimeSnapshot m_plain_times;
    std::vector<std::string> m_op_failures;
    std::set<std::uint64_t> m_decision_inodes;
};

// ---- the test process's side ------------------------------------------------------------------------------

// The cases of one test: a template workspace built once, copied for every case.
class CaseRunner {
  public:
    explicit CaseRunner(std::int64_t level)
        : m_template(m_tmp / "template"), m_id(make_template(m_template, level)) {}

    // Runs the cases, up to case_jobs() at a time, each in a case process with a fresh copy of the template;
    // answers their reports in the order given.  A case process that dies or reports nothing is a problem of
    // its own report.  Every problem is prefixed with its case.
    std::vector<CaseReport> run(const std::vector<CasePlan>& plans) {
        std::vector<CaseReport> reports(plans.size());
        std::map<pid_t, std::size_t> running;
        std::size_t next = 0;
        auto reap = [&] {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, 0);
            auto it = running.find(pid);
            if (it == running.end())
                return;
            const std::size_t i = it->second;
            running.erase(it);
            const Workspace ws{work_of(i)};
            if (auto report = read_report(ws.report())) {
                reports[i] = std::move(*report);
            } else {
                reports[i].problems.push_back("the case process left no report");
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                reports[i].problems.push_back(
                    fmt::format("the case process ended abnormally (status {:#x})", status));
            }
            for (auto& p : reports[i].problems)
                p = describe(plans[i]) + ": " + p;
            std::error_code ec;
            fs::remove_all(ws.work, ec);
        };
        while (next < plans.size() || !running.empty()) {
            while (next < plans.size() && static_cast<int>(running.size()) < jobs()) {
                const fs::path work = work_of(next);
                fs::create_directories(work);
                const pid_t pid = ::fork();
                if (pid == 0) {
                    // A stuck case must end as a reported failure instead of holding up the whole run.
                    ::alarm(300);
                    CaseReport report = CaseRun(m_template, m_id, work, plans[next]).run();
                    write_report(Workspace{work}.report(), report);
                    ::_exit(0);
                }
                if (pid < 0) {
                    reports[next].problems.push_back(describe(plans[next]) + ": fork failed");
                } else {
                    running[pid] = next;
                }
                ++next;
            }
            if (!running.empty())
                reap();
        }
        m_batch += plans.size();
        return reports;
    }

    CaseReport run_one(const CasePlan& plan) { return run({plan}).front(); }

    static int jobs() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

  private:
    fs::path work_of(std::size_t i) const { return m_tmp / fmt::format("case-{}", m_batch + i); }

    testing::TempDir m_tmp;
    fs::path m_template;
    std::int64_t m_id;
    std::size_t m_batch = 0;
};

// Whether this build runs the sparse selection: the sanitizer builds, where every run costs several times
// as much (ten times, at the crash points), define ZUL_CRASH_SPARSE.  There the tests run at the middle
// level only (the three levels make the same calls; only their bytes differ, and the g++ build runs all
// three), at fewer points, and cut the power fewer ways.  ZUL_CRASH_EVERY_POINT=1 still runs every point.
#ifdef ZUL_CRASH_SPARSE
inline constexpr bool SPARSE_SELECTION = true;
#else
inline constexpr bool SPARSE_SELECTION = false;
#endif

// A lock and an unlock at each level (at the middle one alone in the sparse selection), in batches of
// `batch` files (0: the engines' own size).
inline std::vector<Param> lock_and_unlock_at_levels(std::size_t batch = 0) {
    std::vector<Param> out;
    for (Op op : {Op::Lock, Op::Unlock}) {
        for (const auto& level : core::manifest::CONCEAL_LEVELS) {
            if (!SPARSE_SELECTION || level.bytes == core::manifest::DEFAULT_CONCEAL_BYTES)
                out.push_back(Param{op, level.bytes, batch});
        }
    }
    return out;
}

// The crash points of an operation of `total` mutating calls whose parts are `phases` (one letter per
// call): every point when `every`; else the first and last three, every point within two calls of a change
// from one part to the next, and every STRIDE-th point between them (seven is prime to the three calls a
// file takes through the flip window, so every step of it is hit; the sparse selection's 23 is too).
// Always ends with total + 1, where the operation must complete.
inline std::vector<int> crash_points(int total, std::string_view phases, bool every) {
    constexpr int STRIDE = SPARSE_SELECTION ? 23 : 7;
    constexpr int AROUND = 2;
    std::set<int> points;
    for (int n = 1; n <= total; ++n) {
        if (every || n <= 3 || n > total - 3 || n % STRIDE == 1)
            points.insert(n);
    }
    for (int n = 2; n <= total && n <= static_cast<int>(phases.size()); ++n) {
        if (phases[n - 1] == phases[n - 2])
            continue;
        for (int m = n - AROUND; m <= n + AROUND; ++m) {
            if (m >= 1 && m <= total)
                points.insert(m);
        }
    }
    points.insert(total + 1);
    return {points.begin(), points.end()};
}

// "a1 n40 j3 f115 ..." for a phases string: each part with the number of calls it made in a row.
inline std::string run_lengths(std::string_view phases) {
    std::string out;
    for (std::size_t i = 0; i < phases.size();) {
        std::size_t j = i;
        while (j < phases.size() && phases[j] == phases[i])
            ++j;
        out += fmt::format("{}{}{}", out.empty() ? "" : " ", phases[i], j - i);
        i = j;
    }
    return out;
}

// ZUL_CRASH_EVERY_POINT=1 runs every crash point instead of the bounded selection.
inline bool every_crash_point() {
    const char* v = std::getenv("ZUL_CRASH_EVERY_POINT");
    return v != nullptr && std::string_view(v) == "1";
}

// The crash points of a test: crash_points() at the engines' own batch size.  In small batches (`p.batch` >
// 0) the many changes from one part to the next would take nearly every point: there every third point is
// run, offset by the level, so that the runs at the three levels (the same calls, only their bytes differ)
// take each point between them (the sparse selection, at one level, runs every ninth); and always
// total + 1.
inline std::vector<int> crash_points_for(const Param& p, int total, std::string_view phases) {
    const bool every = every_crash_point();
    std::vector<int> points = crash_points(total, phases, every || p.batch > 0);
    if (p.batch == 0 || every)
        return points;
    const int offset = p.level == 8 ? 0 : p.level == 4096 ? 1 : 2;
    const int step = SPARSE_SELECTION ? 9 : 3;
    std::erase_if(points, [&](int n) { return n != total + 1 && n % step != offset; });
    return points;
}

// How many problems a test lists (ZUL_CRASH_SHOW overrides): one fault usually shows at many points.
inline std::size_t shown_problems() {
    const char* v = std::getenv("ZUL_CRASH_SHOW");
    return v != nullptr ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : 40;
}

// Totals over many cases, printed and checked by the tests.
struct Totals {
    int cases = 0;
    int files = 0;
    int decisions = 0;
    int awaiting = 0;
    int lost = 0;
    int cuts_that_forgot = 0;  // power cuts that rolled back at least one change
    int contents_forgotten = 0;
    int names_forgotten = 0;
    std::map<std::string, int> summaries;
    std::vector<std::string> problems;

    void add(const CaseReport& r) {
        ++cases;
        files += r.files;
        decisions += r.decisions;
        awaiting += r.awaiting;
        lost += r.lost;
        contents_forgotten += r.contents_forgotten;
        names_forgotten += r.names_forgotten;
        cuts_that_forgot += r.contents_forgotten + r.names_forgotten > 0 ? 1 : 0;
        if (!r.summary.empty())
            ++summaries[r.summary];
        problems.insert(problems.end(), r.problems.begin(), r.problems.end());
    }

    std::string summary_counts() const {
        std::string out;
        for (const auto& [name, n] : summaries)
            out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, name);
        return out;
    }

    // Lists the first problems as test failures.
    void report_problems() const {
        const std::size_t shown = shown_problems();
        for (std::size_t i = 0; i < problems.size() && i < shown; ++i)
            ADD_FAILURE() << problems[i];
        EXPECT_EQ(problems.size(), 0u)
            << "problems in all; the first " << shown << " are listed above (ZUL_CRASH_SHOW=n lists more)";
    }
};

}  // namespace zul::crash_tests
