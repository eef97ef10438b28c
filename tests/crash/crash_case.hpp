#pragma once
// The crash-safety harness, its case process: one case from the copy of the template to the check that
// every file is back.

#include "crash_operation.hpp"

namespace zul::crash_tests {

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
                    problem(fmt::format("the unlock after recovery recorded {} | {} | {}", f.path,
                                        f.phase.text(), f.reason));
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

}  // namespace zul::crash_tests
