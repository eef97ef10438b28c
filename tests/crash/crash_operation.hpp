#pragma once
// The crash-safety harness, its operation process: the run that may be ended at a chosen mutating call
// or fail chosen calls, and the platform that tags each mutating call with the part of the run it is in.

#include "crash_report.hpp"

namespace zul::crash_tests {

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
            out << "failure " << one_line(fmt::format("{} | {} | {}", f.path, f.phase.text(), f.reason))
                << "\n";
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

}  // namespace zul::crash_tests
