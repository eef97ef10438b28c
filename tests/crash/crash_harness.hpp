#pragma once
// The crash-safety harness: a small managed folder in a workspace of its own, one operation on it (a lock,
// or the unlock of a freshly locked copy) run on a fault-injecting platform that ends the process at a
// chosen mutating call or fails chosen calls, and then what start-up and the user do next: mark the
// interrupted folder "recovery_required", recover it, unlock it, and check that every file is back.
//
// Process layout.  The engines' data-parallel pool does not survive fork(): a process that has used it must
// never fork a child that uses it again.  So the test process itself never runs an engine.  Each case runs
// in a case process of its own, which builds the workspace, forks the operation process (the one that may
// be ended mid-operation) before it touches the pool, and only after that child is gone runs recovery and
// the unlock itself.  The case process hands its findings back in a small report file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encode/fileops/flip.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/sidecar/sidecar.hpp"
#include "core/recovery/recovery_fixture.hpp"

namespace zul::crash_tests {

namespace fs = std::filesystem;
namespace mf = core::manifest;
namespace rec = core::recovery;
using core::recovery::test::bytes_of;
using core::recovery::test::enc;
using core::recovery::test::inverted;
using core::recovery::test::PIN;
using core::recovery::test::read_all;
using core::recovery::test::snapshot;
using core::recovery::test::snapshot_diff;
using core::recovery::test::write_all;
using platform::FsOp;

enum class Op { Lock, Unlock };

inline const char* op_name(Op op) { return op == Op::Lock ? "lock" : "unlock"; }

// A fault in place of the crash: the `nth` call of kind `op` (and the `times - 1` after it) fails with
// `error`.
struct Injection {
    FsOp op = FsOp::Rename;
    int nth = 1;
    int error = 0;
    int times = 1;
};

struct CaseSpec {
    Op op = Op::Lock;
    std::int64_t level = 4096;
    int crash_at = 0;  // end the operation at this mutating call; 0: let it run
    std::optional<Injection> fault;
};

inline constexpr FsOp ALL_FS_OPS[] = {FsOp::Rename,        FsOp::Open,      FsOp::Read,     FsOp::Write,
                                      FsOp::Sync,          FsOp::List,      FsOp::Stat,     FsOp::GetAttributes,
                                      FsOp::SetAttributes, FsOp::Unlink,    FsOp::CreateDir, FsOp::RemoveDir,
                                      FsOp::Truncate,      FsOp::Lock,      FsOp::FileIndex};

inline const char* fs_op_name(FsOp op) {
    switch (op) {
        case FsOp::Rename: return "rename";
        case FsOp::Open: return "open";
        case FsOp::Read: return "read";
        case FsOp::Write: return "write";
        case FsOp::Sync: return "sync";
        case FsOp::List: return "list";
        case FsOp::Stat: return "stat";
        case FsOp::GetAttributes: return "get_attributes";
        case FsOp::SetAttributes: return "set_attributes";
        case FsOp::Unlink: return "unlink";
        case FsOp::CreateDir: return "create_dir";
        case FsOp::RemoveDir: return "remove_dir";
        case FsOp::Truncate: return "truncate";
        case FsOp::Lock: return "lock";
        case FsOp::FileIndex: return "file_index";
    }
    return "?";
}

inline std::string describe(const CaseSpec& spec) {
    std::string out = fmt::format("{} at level {}", op_name(spec.op), spec.level);
    if (spec.crash_at > 0) out += fmt::format(", crash at mutating call {}", spec.crash_at);
    if (spec.fault) {
        out += fmt::format(", {} x{} on {} call {}", std::strerror(spec.fault->error), spec.fault->times,
                           fs_op_name(spec.fault->op), spec.fault->nth);
    }
    return out;
}

// What one case saw, as the case process reports it.
struct CaseReport {
    bool completed = false;            // the operation ran to its end
    int mutations = 0;                 // its mutating calls (when it ended)
    std::map<int, int> calls;          // its calls by FsOp value (when it ended)
    std::string op_result;             // its status, or "error: ..." (when it ended)
    std::string summary;               // of the first recovery
    int files = 0;                     // files checked at the end
    int decisions = 0;                 // findings left to the user by the recovery
    int awaiting = 0;                  // files not back but kept, untouched since the crash, for a decision
    int lost = 0;                      // files neither back nor kept for a decision
    std::vector<std::string> problems;
};

// ---- the fixture ----------------------------------------------------------------------------------------

struct FixtureFile {
    std::string rel;  // below the managed folder
    std::size_t size;
};

inline const std::string& long_name() {
    static const std::string name = [] {
        std::string n;
        while (n.size() < 140) n += "a-rather-long-file-name-";
        return n + ".txt";
    }();
    return name;
}

inline constexpr std::size_t K70 = 70 * 1024;

// About forty files in eight folders over three levels: the sizes around the flip levels, empty and
// one-byte files, a long name and user names ending in "~" and "~~".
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
    static const std::vector<std::string> dirs{"docs",  "docs/drafts", "docs/drafts/old", "docs/reports",
                                               "media", "media/clips", "src"};
    return dirs;
}

inline std::string fixture_content(std::size_t index) {
    return bytes_of(fixture_files()[index].size, static_cast<std::uint32_t>(index + 1));
}

inline constexpr std::string_view FOLDER_NAME = "Vault";
inline constexpr std::string_view SIBLING_FILE = "Notes.txt";
inline constexpr std::string_view SIBLING_DIR = "Other";

// The case's paths.
struct Workspace {
    fs::path work;
    fs::path user() const { return work / "user"; }
    fs::path folder() const { return user() / FOLDER_NAME; }
    fs::path hidden_root() const { return user() / ("." + enc(FOLDER_NAME) + ".noindex"); }
    fs::path manifest() const { return work / "data" / "manifest.db"; }
    fs::path report() const { return work / "report.txt"; }
    fs::path op_report() const { return work / "op.txt"; }
};

// ---- observations -----------------------------------------------------------------------------------------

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
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out[st.st_ino] = FoundFile{it->path().lexically_relative(top).string(), read_all(it->path())};
    }
    return out;
}

inline std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

inline bool is_hidden(const fs::path& p) {
    auto a = platform::linux_platform().get_attributes(p);
    return a && (*a & platform::FILE_ATTRIBUTE_HIDDEN) != 0;
}

// The disk and manifest state that a second recovery must leave exactly as the first one did.
inline std::string folder_state(const Workspace& ws, mf::Manifest& db, std::int64_t id) {
    std::string out;
    for (const auto& [rel, v] : snapshot(ws.user())) {
        out += rel + "=" + std::to_string(std::hash<std::string>{}(v)) + "\n";
    }
    for (const auto& root : {ws.folder(), ws.hidden_root()}) {
        if (fs::exists(root)) out += fmt::format("hidden({})={}\n", root.filename().string(), is_hidden(root));
    }
    auto all = mf::list_folders(db);
    if (all) {
        for (const auto& r : *all) {
            if (r.id == id) out += fmt::format("status={} failures={}\n", r.status, r.failure_count);
        }
    }
    return out;
}

// ---- the report file --------------------------------------------------------------------------------------

inline std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

inline void write_report(const fs::path& file, const CaseReport& r) {
    std::ofstream out(file, std::ios::trunc);
    out << "completed " << r.completed << "\n";
    out << "mutations " << r.mutations << "\n";
    for (const auto& [op, n] : r.calls) out << "calls " << op << " " << n << "\n";
    out << "op_result " << one_line(r.op_result) << "\n";
    out << "summary " << r.summary << "\n";
    out << "files " << r.files << "\n";
    out << "decisions " << r.decisions << "\n";
    out << "awaiting " << r.awaiting << "\n";
    out << "lost " << r.lost << "\n";
    for (const auto& p : r.problems) out << "problem " << one_line(p) << "\n";
}

inline std::optional<CaseReport> read_report(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    CaseReport r;
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "completed") {
            r.completed = value == "1";
        } else if (key == "mutations") {
            r.mutations = std::stoi(value);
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
        } else if (key == "lost") {
            r.lost = std::stoi(value);
            ended = true;
        } else if (key == "problem") {
            r.problems.push_back(value);
        }
    }
    if (!ended) return std::nullopt;
    return r;
}

// ---- the operation process --------------------------------------------------------------------------------

// Runs the case's operation and writes what it answered; ends the process (with CRASH_EXIT_CODE when the
// crash point is reached).
[[noreturn]] inline void operation_process(const Workspace& ws, const CaseSpec& spec, std::int64_t id) {
    std::ofstream out(ws.op_report(), std::ios::trunc);
    auto& real = platform::linux_platform();
    auto db = mf::open_manifest_at(real, ws.manifest());
    if (!db) {
        out << "setup open_manifest_at: " << db.error().to_string() << "\n";
        out.close();
        ::_exit(3);
    }
    if (spec.op == Op::Unlock) {
        auto locked = core::encode::lock_tree(*db, real, id, PIN);
        if (!locked || locked->status != "locked") {
            out << "setup lock_tree: " << (locked ? locked->status : locked.error().to_string()) << "\n";
            out.close();
            ::_exit(3);
        }
    }
    testing::FaultPlatform faulty(real);
    if (spec.fault) faulty.fail(spec.fault->op, spec.fault->nth, spec.fault->error, spec.fault->times);
    if (spec.crash_at > 0) faulty.crash_at_mutation(spec.crash_at);
    auto result = spec.op == Op::Lock ? core::encode::lock_tree(*db, faulty, id, PIN)
                                      : core::encode::unlock_tree(*db, faulty, id, PIN);
    out << "mutations " << faulty.mutation_count() << "\n";
    for (FsOp op : ALL_FS_OPS) out << "calls " << static_cast<int>(op) << " " << faulty.call_count(op) << "\n";
    if (result) {
        out << "result " << result->status << "\n";
        for (const auto& f : result->failures) {
            out << "failure " << one_line(fmt::format("{} | {} | {}", f.path, f.phase, f.reason)) << "\n";
        }
    } else {
        out << "result error: " << one_line(result.error().to_string()) << "\n";
    }
    out.close();
    ::_exit(0);
}

// ---- the case process ---------------------------------------------------------------------------------------

struct ExpectedFile {
    std::string rel;  // below the managed folder
    std::string name;
    std::string content;
    std::uint64_t inode = 0;
};

class CaseRun {
public:
    CaseRun(fs::path work, CaseSpec spec) : m_ws{std::move(work)}, m_spec(spec) {}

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

    std::int64_t flip_length() const { return m_spec.level < 0 ? core::encode::fileops::FULL_FILE_CONCEAL : m_spec.level; }

    void build_fixture() {
        fs::create_directories(m_ws.folder());
        for (const auto& d : fixture_dirs()) fs::create_directories(m_ws.folder() / d);
        for (std::size_t i = 0; i < fixture_files().size(); ++i) {
            const auto& f = fixture_files()[i];
            ExpectedFile e{f.rel, fs::path(f.rel).filename().string(), fixture_content(i)};
            write_all(m_ws.folder() / f.rel, e.content);
            e.inode = inode_of(m_ws.folder() / f.rel);
            m_inode_to_file[e.inode] = m_expected.size();
            m_expected.push_back(std::move(e));
        }
        write_all(m_ws.user() / SIBLING_FILE, bytes_of(5000, 901));
        write_all(m_ws.user() / SIBLING_DIR / "inner.bin", bytes_of(9000, 902));
        m_siblings = sibling_snapshot();
    }

    std::map<std::string, std::string> sibling_snapshot() const {
        std::map<std::string, std::string> out;
        out[std::string(SIBLING_FILE)] = read_all(m_ws.user() / SIBLING_FILE);
        for (const auto& [rel, v] : snapshot(m_ws.user() / SIBLING_DIR)) out[std::string(SIBLING_DIR) + "/" + rel] = v;
        return out;
    }

    void check_siblings(std::string_view stage) {
        if (sibling_snapshot() != m_siblings) problem(fmt::format("{}: a file beside the folder changed", stage));
    }

    // A file's name says which way its header is: "~" inverted, "~~" either (the evidence tells), any other
    // name plain.  Checked for every file of the fixture wherever it is.
    void check_names_match_headers(const std::map<std::uint64_t, FoundFile>& found, std::string_view stage) {
        for (const auto& [inode, f] : found) {
            auto it = m_inode_to_file.find(inode);
            if (it == m_inode_to_file.end()) continue;
            const ExpectedFile& e = m_expected[it->second];
            const std::string plain = e.content;
            const std::string flipped = inverted(plain, flip_length());
            const std::string name = fs::path(f.rel).filename().string();
            const std::string encoded = enc(e.name);
            std::string_view state = f.content == plain ? "plain" : f.content == flipped ? "inverted" : "damaged";
            if (state == "damaged") {
                problem(fmt::format("{}: {} (from {}) has a header that is neither its own nor inverted", stage,
                                    f.rel, e.rel));
            } else if (plain == flipped || name == encoded + "~~") {
                continue;
            } else if (name == encoded + "~" && state != "inverted") {
                problem(fmt::format("{}: {} (from {}) is named flipped over a plain header", stage, f.rel, e.rel));
            } else if (name != encoded + "~" && state != "plain") {
                problem(fmt::format("{}: {} (from {}) is a plain name over an inverted header", stage, f.rel, e.rel));
            }
        }
    }

    std::optional<mf::FolderRecord> record(mf::Manifest& db) {
        auto all = mf::list_folders(db);
        if (!all) return std::nullopt;
        for (auto& r : *all) {
            if (r.id == m_id) return r;
        }
        return std::nullopt;
    }

    // The exact locked layout a lock that reports "locked" must have left.
    void check_locked_layout() {
        core::recovery::test::Snapshot want;
        auto encode_rel = [](const fs::path& rel) {
            fs::path out;
            for (const auto& part : rel) out /= enc(part.string());
            return out;
        };
        for (const auto& d : fixture_dirs()) want[encode_rel(d).string()] = "D";
        for (const auto& e : m_expected) {
            fs::path rel(e.rel);
            fs::path locked = encode_rel(rel.parent_path()) / (enc(e.name) + "~");
            want[locked.string()] = "F:" + inverted(e.content, flip_length());
        }
        auto got = snapshot(m_ws.hidden_root());
        if (!got.contains(std::string(rec::sidecar::SIDECAR_FILE_NAME))) {
            problem("a lock that reported \"locked\" left no recovery file");
        }
        got.erase(std::string(rec::sidecar::SIDECAR_FILE_NAME));
        if (auto diff = snapshot_diff(got, want); !diff.empty()) {
            problem("a lock that reported \"locked\" left the folder not fully locked: " + diff);
        }
        if (fs::exists(m_ws.folder())) problem("a lock that reported \"locked\" left the plain folder in place");
        if (!is_hidden(m_ws.hidden_root())) problem("a lock that reported \"locked\" left the root not hidden");
    }

    void check_op_result(const std::string& result, const std::vector<std::string>& failures) {
        if (result == "locked") {
            check_locked_layout();
        } else if (result == "partial_failure") {
            if (failures.empty()) problem("the operation ended \"partial_failure\" without a failure record");
        } else if (result == "unlocked") {
            auto got = snapshot(m_ws.folder());
            if (auto diff = snapshot_diff(got, m_plain_snapshot); !diff.empty()) {
                problem("an unlock that reported \"unlocked\" left the folder not fully restored: " + diff);
            }
        } else if (!m_spec.fault) {
            problem("the operation failed without a fault: " + result);
        }
    }

    void body() {
        testing::ScopedHome home(m_ws.work);
        build_fixture();
        m_plain_snapshot = snapshot(m_ws.folder());
        auto& real = platform::linux_platform();
        {
            auto db = mf::open_manifest_at(real, m_ws.manifest());
            if (!db) throw std::runtime_error("open_manifest_at: " + db.error().to_string());
            if (!mf::store_pin(*db, PIN)) throw std::runtime_error("store_pin");
            if (!mf::write_conceal_bytes(*db, m_spec.level)) throw std::runtime_error("write_conceal_bytes");
            auto id = mf::insert_folder(*db, m_ws.folder().string());
            if (!id) throw std::runtime_error("insert_folder");
            m_id = *id;
            auto index = real.file_index(m_ws.folder());
            if (!index || !mf::set_inode(*db, m_id, static_cast<std::int64_t>(*index))) {
                throw std::runtime_error("set_inode");
            }
        }  // closed before the fork: a connection must not cross it

        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) operation_process(m_ws, m_spec, m_id);
        int status = 0;
        ::waitpid(child, &status, 0);
        read_operation_report(status);
        if (m_report.op_result.rfind("setup", 0) == 0) return;

        // What the crash (or the fault) left.
        const auto after_op = files_by_inode(m_ws.user());
        check_names_match_headers(after_op, "after the operation");
        check_siblings("after the operation");

        auto db = mf::open_manifest_at(real, m_ws.manifest());
        if (!db) throw std::runtime_error("open_manifest_at: " + db.error().to_string());
        if (m_report.completed && !m_report.op_result.starts_with("error:")) {
            check_op_result(m_report.op_result, m_op_failures);
        }

        // Start-up: an interrupted folder is marked for recovery.
        if (auto stuck = mf::list_in_progress_folders(*db); stuck) {
            for (const auto& r : *stuck) (void)mf::set_status(*db, r.id, "recovery_required");
        } else {
            problem("list_in_progress_folders failed: " + stuck.error().to_string());
        }

        auto first = rec::recover_folder(real, *db, m_id, PIN, rec::RecoveryMode::UserInitiated);
        if (!first) {
            problem("recover_folder failed: " + first.error().to_string());
            return;
        }
        m_report.summary = std::string(rec::heal_summary_name(first->summary));
        m_report.decisions = static_cast<int>(first->needs_user_decision.size());
        const std::string state_once = folder_state(m_ws, *db, m_id);
        const auto after_recovery = files_by_inode(m_ws.user());
        check_names_match_headers(after_recovery, "after recovery");
        collect_decision_files(first->needs_user_decision);
        if (m_spec.fault && !first->needs_user_decision.empty()) {
            std::string kinds;
            for (const auto& k : core::recovery::test::kinds_of(first->needs_user_decision)) kinds += k + " ";
            problem("the user's retry after a handled fault still needs decisions: " + kinds);
        }
        for (const auto& e : first->heal_errors) {
            problem(fmt::format("recovery could not repair {} {}: {}", e.finding_kind,
                                e.path ? e.path->string() : std::string("-"), e.reason));
        }

        auto second = rec::recover_folder(real, *db, m_id, PIN, rec::RecoveryMode::UserInitiated);
        if (!second) {
            problem("the second recover_folder failed: " + second.error().to_string());
        } else {
            const std::string state_twice = folder_state(m_ws, *db, m_id);
            if (state_twice != state_once) problem("a second recovery changed what the first one left");
            if (second->needs_user_decision != first->needs_user_decision) {
                problem("a second recovery lists other decisions than the first");
            }
        }

        auto rec_after = record(*db);
        if (!rec_after) throw std::runtime_error("the folder record is gone");
        if (rec_after->status == "locked" || rec_after->status == "partial_failure") {
            auto unlocked = core::encode::unlock_tree(*db, real, m_id, PIN);
            if (!unlocked) {
                problem("unlock after recovery failed: " + unlocked.error().to_string());
            } else if (m_report.decisions == 0) {
                for (const auto& f : unlocked->failures) {
                    problem(fmt::format("unlock after recovery recorded {} | {} | {}", f.path, f.phase, f.reason));
                }
            }
        } else if (rec_after->status != "unlocked") {
            problem("after recovery the folder is \"" + rec_after->status + "\"");
        }

        check_final(after_op, *db);
    }

    void read_operation_report(int status) {
        std::ifstream in(m_ws.op_report());
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("setup")) {
                m_report.op_result = line;
                problem("the operation process could not set up: " + line);
            } else if (line.starts_with("mutations ")) {
                m_report.mutations = std::stoi(line.substr(10));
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
        if (WIFEXITED(status) && WEXITSTATUS(status) == testing::CRASH_EXIT_CODE) return;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            m_report.completed = true;
            if (m_report.op_result.empty()) problem("the operation process ended without a result");
            return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return;
        problem(fmt::format("the operation process ended abnormally (status {:#x})", status));
    }

    // The files a decision covers: its subject file, every file below its subject directory, or, for a
    // decision about the folder as a whole, every file.
    void collect_decision_files(const std::vector<rec::Finding>& decisions) {
        for (const auto& d : decisions) {
            auto subject = rec::subject_path(d);
            if (!subject) {
                for (const auto& e : m_expected) m_decision_inodes.insert(e.inode);
                continue;
            }
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(*subject, ec))) {
                for (const auto& [inode, f] : files_by_inode(*subject)) m_decision_inodes.insert(inode);
            } else if (auto inode = inode_of(*subject); inode != 0) {
                m_decision_inodes.insert(inode);
            }
        }
    }

    void check_final(const std::map<std::uint64_t, FoundFile>& after_op, mf::Manifest& db) {
        const auto found = files_by_inode(m_ws.user());
        check_names_match_headers(found, "at the end");
        check_siblings("at the end");
        const std::string folder_rel(FOLDER_NAME);
        for (const auto& e : m_expected) {
            ++m_report.files;
            auto it = found.find(e.inode);
            const bool back = it != found.end() && it->second.rel == folder_rel + "/" + e.rel &&
                              it->second.content == e.content;
            if (back) continue;
            auto crashed = after_op.find(e.inode);
            if (m_decision_inodes.contains(e.inode) && it != found.end() && crashed != after_op.end() &&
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
            problem(fmt::format("{} is not back: {}{}", e.rel, where,
                                m_decision_inodes.contains(e.inode) ? " (changed after the crash although left for a decision)"
                                                                    : ""));
        }
        if (!m_decision_inodes.empty()) return;

        // Nothing left for a decision: the folder must be exactly the original, and nothing else must remain.
        if (auto diff = snapshot_diff(snapshot(m_ws.folder()), m_plain_snapshot); !diff.empty()) {
            problem("the restored folder differs from the original: " + diff);
        }
        std::set<std::string> top;
        for (const auto& entry : fs::directory_iterator(m_ws.user())) top.insert(entry.path().filename().string());
        const std::set<std::string> want{std::string(FOLDER_NAME), std::string(SIBLING_FILE), std::string(SIBLING_DIR)};
        if (top != want) {
            std::string names;
            for (const auto& n : top) names += n + " ";
            problem("beside the folder there is now: " + names);
        }
        if (fs::exists(m_ws.folder()) && is_hidden(m_ws.folder())) problem("the restored folder is still hidden");
        auto r = record(db);
        if (!r || r->status != "unlocked" || r->failure_count != 0) {
            problem(fmt::format("the restored folder's record is {} with {} failures", r ? r->status : "missing",
                                r ? r->failure_count : -1));
        }
    }

    Workspace m_ws;
    CaseSpec m_spec;
    CaseReport m_report;
    std::int64_t m_id = 0;
    std::vector<ExpectedFile> m_expected;
    std::map<std::uint64_t, std::size_t> m_inode_to_file;
    std::map<std::string, std::string> m_siblings;
    core::recovery::test::Snapshot m_plain_snapshot;
    std::vector<std::string> m_op_failures;
    std::set<std::uint64_t> m_decision_inodes;
};

// ---- the test process's side --------------------------------------------------------------------------------

// Runs the cases, up to `jobs` at a time, each in a case process with a fresh workspace below `base`;
// answers their reports in the order given.  A case process that dies or reports nothing is a problem of its
// own report.
inline std::vector<CaseReport> run_cases(const fs::path& base, const std::vector<CaseSpec>& specs, int jobs) {
    std::vector<CaseReport> reports(specs.size());
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0;
    auto work_of = [&](std::size_t i) { return base / fmt::format("case-{}", i); };
    auto reap = [&] {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        auto it = running.find(pid);
        if (it == running.end()) return;
        const std::size_t i = it->second;
        running.erase(it);
        const fs::path work = work_of(i);
        auto report = read_report(Workspace{work}.report());
        if (report) {
            reports[i] = std::move(*report);
        } else {
            reports[i].problems.push_back("the case process left no report");
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            reports[i].problems.push_back(fmt::format("the case process ended abnormally (status {:#x})", status));
        }
        for (auto& p : reports[i].problems) p = describe(specs[i]) + ": " + p;
        std::error_code ec;
        fs::remove_all(work, ec);
    };
    while (next < specs.size() || !running.empty()) {
        while (next < specs.size() && static_cast<int>(running.size()) < jobs) {
            const fs::path work = work_of(next);
            fs::create_directories(work);
            const pid_t pid = ::fork();
            if (pid == 0) {
                // A stuck case must end as a reported failure rather than hold the whole run.
                ::alarm(300);
                CaseReport report = CaseRun(work, specs[next]).run();
                write_report(Workspace{work}.report(), report);
                ::_exit(0);
            }
            if (pid < 0) {
                reports[next].problems.push_back("fork failed");
            } else {
                running[pid] = next;
            }
            ++next;
        }
        if (!running.empty()) reap();
    }
    return reports;
}

inline int case_jobs() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

// Totals over many cases, printed and checked by the tests.
struct Totals {
    int cases = 0;
    int files = 0;
    int decisions = 0;
    int awaiting = 0;
    int lost = 0;
    std::map<std::string, int> summaries;
    std::vector<std::string> problems;

    void add(const CaseReport& r) {
        ++cases;
        files += r.files;
        decisions += r.decisions;
        awaiting += r.awaiting;
        lost += r.lost;
        if (!r.summary.empty()) ++summaries[r.summary];
        problems.insert(problems.end(), r.problems.begin(), r.problems.end());
    }

    std::string summary_counts() const {
        std::string out;
        for (const auto& [name, n] : summaries) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, name);
        return out;
    }
};

}  // namespace zul::crash_tests
