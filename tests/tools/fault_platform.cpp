/*
 * Wraps another platform and passes file calls on after enter() has counted and recorded them and
 * decided whether an injected errno or a crash takes their place. With a power-loss model on,
 * mutating calls go through m_unflushed, which can take back what was not flushed; m_power_mutex
 * is then held for the whole call and is locked before m_mutex. Most calls relative to an open
 * folder are turned into a path and sent through the matching path method, with the real handle
 * call left in t_pending for it to pick up. m_fd_paths keeps the path of each opened descriptor,
 * so that calls on a descriptor can be matched by path too.
 */
#include "tools/fault_platform.hpp"

#include <unistd.h>

#include <functional>
#include <typeinfo>

namespace zul::testing {

using platform::IoError;

namespace {

// Builds the same error type as a real failure, and std::unexpected converts to every result type
// used here, so one helper serves all methods.
std::unexpected<IoError> injected(int err) {
    return std::unexpected(IoError::from_errno(err));
}

// A handle call on its way through its path form, on this thread.
struct PendingHandleCall {
    FsOp op;
    // Points at the caller's own string, as `call` does at its function. Both stay valid because
    // through_path_form does not return before the path form has.
    const std::string* path;
    // `call` has lost its type, so handle_or compares this before it casts back; a cast to another
    // R would be undefined behaviour.
    const std::type_info* type;
    const void* call;  // a std::function<R()> of `type`
};
// One per thread, so a call on the same path from another thread cannot take a handle call that is
// not its own. Null when none waits.
thread_local PendingHandleCall* t_pending = nullptr;

// Runs `path_form` with `handle_call` waiting for it (see handle_or).
template <typename R, typename PathForm>
R through_path_form(FsOp op, const std::string& path, const std::function<R()>& handle_call,
                    PathForm&& path_form) {
    PendingHandleCall pending{op, &path, &typeid(R), &handle_call};
    PendingHandleCall* const outer = t_pending;
    t_pending = &pending;
    // The destructor puts the outer record back however path_form ends, also by an exception or
    // after handle_or has cleared the pointer.
    struct Restore {
        PendingHandleCall* outer;
        ~Restore() { t_pending = outer; }
    } restore{outer};
    // When enter() injects a fault, the path form returns before it reaches handle_or; the handle
    // call is then not made at all.
    return path_form();
}

// The handle call waiting for the path form of `op` on `path`, else `path_call`.
template <typename R>
std::function<R()> handle_or(FsOp op, const std::string& path, std::function<R()> path_call) {
    PendingHandleCall* pending = t_pending;
    // Operation, result type and path must all match. With a list of "/a" waiting, list_dir("/a")
    // gets the handle call, while a list_dir("/b") made in between keeps its own action and leaves
    // the record waiting.
    if (pending == nullptr || pending->op != op || *pending->type != typeid(R) || *pending->path != path)
        return path_call;
    t_pending = nullptr;  // once: a nested call of the same form is a call of its own
    // The copy still refers to locals of the method that made the handle call, so it must be run
    // before that method returns.
    return *static_cast<const std::function<R()>*>(pending->call);
}

}  // namespace

FaultPlatform::FaultPlatform(platform::Platform& inner) : m_inner(inner) {}

// Rules pile up until reset() and each keeps its own count of matching calls. Without a
// `path_substring` a rule matches every path of its operation.
void FaultPlatform::fail(FsOp op, int nth, int errno_value, int times,
                         std::optional<std::string> path_substring) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back(Fault{op, nth, errno_value, times, std::move(path_substring)});
}

void FaultPlatform::crash_at_mutation(int n) {
    std::lock_guard lock(m_mutex);
    // `n` counts from now: after 5 mutations, n = 2 stores 7, so the next one goes through and the
    // one after it crashes. Zero or less stores 0, which enter() takes as off.
    m_crash_at = n > 0 ? m_mutations + n : 0;
}

void FaultPlatform::model_power_loss(PowerLoss pattern, const Path& stash, std::uint64_t seed,
                                     std::optional<Path> report) {
    // The same lock order as in the file calls; the other way round two threads could block each
    // other. Holding both keeps the model from being swapped during a call that holds
    // m_power_mutex.
    std::lock_guard serial(m_power_mutex);
    std::lock_guard lock(m_mutex);
    m_power = pattern;
    m_power_seed = seed;
    m_power_report = std::move(report);
    m_unflushed = pattern == PowerLoss::Off ? nullptr : std::make_unique<UnflushedChanges>(m_inner, stash);
    // Tells whether a model exists, so that one_at_a_time can look without taking m_power_mutex.
    m_power_on = m_unflushed != nullptr;
}

// Rolls back as a crash would but lets the process go on. Without a model there is nothing to undo
// and the summary is empty.
PowerCutSummary FaultPlatform::cut_power() {
    std::lock_guard serial(m_power_mutex);
    if (!m_unflushed)
        return {};
    return m_unflushed->forget(m_power, m_power_seed);
}

// The caller keeps the result in a local for its whole length; dropped, it would unlock at once.
// It comes before enter(), because a crash there needs the lock held and m_mutex is taken second.
// With no model the lock is empty and calls run side by side.
std::unique_lock<std::mutex> FaultPlatform::one_at_a_time() {
    if (!m_power_on)
        return {};
    return std::unique_lock(m_power_mutex);
}

// Does not return. enter() calls it with m_mutex held, so nothing in here may lock that again.
// _exit skips destructors and buffered output, as a real crash would.
void FaultPlatform::crash_now() {
    // The caller holds m_power_mutex when a model is on, so no change is half made.
    if (m_unflushed) {
        // An error in the summary means that the rollback itself failed; the separate exit code
        // keeps a test from taking that for the crash it asked for.
        const PowerCutSummary summary = m_unflushed->forget(m_power, m_power_seed);
        if (m_power_report)
            write_power_cut_summary(*m_power_report, summary);
        ::_exit(summary.error.empty() ? CRASH_EXIT_CODE : POWER_MODEL_FAILED_EXIT_CODE);
    }
    ::_exit(CRASH_EXIT_CODE);
}

// Leaves a clock set by set_now as it is, and also the descriptor paths, which files still open go
// on needing. After this cut_power finds no model, so a test that wants the rollback calls it
// first.
void FaultPlatform::reset() {
    std::lock_guard serial(m_power_mutex);
    std::lock_guard lock(m_mutex);
    m_unflushed.reset();
    m_power = PowerLoss::Off;
    m_power_on = false;
    m_faults.clear();
    m_calls.clear();
    m_sleeps.clear();
    m_mutations = 0;
    m_crash_at = 0;
}

int FaultPlatform::mutation_count() const {
    std::lock_guard lock(m_mutex);
    return m_mutations;
}

std::vector<FaultPlatform::Call> FaultPlatform::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Counts calls failed by injection as well, and a call relative to a folder under the operation of
// its path form.
int FaultPlatform::call_count(FsOp op) const {
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto& call : m_calls)
        count += call.op == op ? 1 : 0;
    return count;
}

std::vector<std::chrono::milliseconds> FaultPlatform::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

// The gate a wrapped file call passes first. It returns 0 to go on, or the errno to fail with, in
// which case the caller leaves the inner platform untouched. Only the renames give a `path2`.
int FaultPlatform::enter(FsOp op, const std::string& path, const std::string& path2, bool mutating) {
    std::lock_guard lock(m_mutex);
    if (mutating) {
        // Counted before the rules are looked at, so a mutation that is then failed by injection
        // also uses up a number for crash_at_mutation.
        ++m_mutations;
        // The crash comes ahead of the call: with m_crash_at 3, mutations 1 and 2 went through and
        // the third is not made.
        if (m_crash_at > 0 && m_mutations == m_crash_at)
            crash_now();
    }
    int err = 0;
    for (auto& fault : m_faults) {
        if (fault.op != op)
            continue;
        // Passed over only when neither path holds the text, so a rename matches by its source or
        // by its target.
        if (fault.path_substring && path.find(*fault.path_substring) == std::string::npos &&
            path2.find(*fault.path_substring) == std::string::npos) {
            continue;
        }
        // Goes up even when an earlier rule has already set `err`, so rules that overlap do not
        // disturb each other's counts.
        ++fault.seen;
        // With nth 2 and times 3, matches 2, 3 and 4 fail and the fifth passes. When several rules
        // apply, the one added first gives the errno.
        if (err == 0 && fault.seen >= fault.nth && fault.seen < fault.nth + fault.times)
            err = fault.errno_value;
    }
    m_calls.push_back(Call{op, path, path2, err != 0});
    return err;
}

// An unknown descriptor gives "": a rule with a non-empty path text then does not match, but one
// without any still does.
std::string FaultPlatform::path_of_fd(int fd) const {
    std::lock_guard lock(m_mutex);
    auto it = m_fd_paths.find(fd);
    return it == m_fd_paths.end() ? std::string() : it->second;
}

// Joins as plain text, "/d" and "x" to "/d/x", and does not normalise; handle_or later compares
// this very string. It locks m_mutex inside, so the caller must not hold it.
std::string FaultPlatform::entry_path(int dir, const std::string& name) const {
    return path_of_fd(dir) + "/" + name;
}

void FaultPlatform::moved_paths(const std::string& from, const std::string& to) {
    std::lock_guard lock(m_mutex);
    for (auto& [fd, path] : m_fd_paths) {
        // After a rename of "/a" to "/b", "/a" becomes "/b" and "/a/f" becomes "/b/f", while "/ab"
        // stays because no "/" follows the prefix. Without this, entries of a folder still open
        // would go by their old path.
        if (path == from || (path.starts_with(from) && path[from.size()] == '/'))
            path = to + path.substr(from.size());
    }
}

void FaultPlatform::remember_path(int fd, std::string path) {
    std::lock_guard lock(m_mutex);
    // Assigns, not inserts: the system reuses descriptor numbers, and a new file must replace the
    // path an older one left.
    m_fd_paths[fd] = std::move(path);
}

// ---- files and folders ------------------------------------------------------------------------------

IoStatus FaultPlatform::rename_noreplace(const Path& from, const Path& to) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::Rename, from.native(), to.native(), true))
        return injected(err);
    // Nothing is renamed yet: `call` is either the handle call of a waiting rename_at or the inner
    // path call. It comes after enter(), so an injected fault stops both alike, and with a model
    // on it is handed to the model instead of being run here.
    auto call =
        handle_or<IoStatus>(FsOp::Rename, from.native(), [&] { return m_inner.rename_noreplace(from, to); });
    auto renamed = m_unflushed ? m_unflushed->rename(from, to, call) : call();
    // Only after success; when the rename fails, open descriptors keep the paths they have.
    if (renamed)
        moved_paths(from.native(), to.native());
    return renamed;
}

// Shares FsOp::Rename with rename_noreplace, so one rule or count covers both.
IoStatus FaultPlatform::rename_replace(const Path& from, const Path& to) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::Rename, from.native(), to.native(), true))
        return injected(err);
    auto call =
        handle_or<IoStatus>(FsOp::Rename, from.native(), [&] { return m_inner.rename_replace(from, to); });
    auto renamed = m_unflushed ? m_unflushed->rename(from, to, call) : call();
    if (renamed)
        moved_paths(from.native(), to.native());
    return renamed;
}

IoResult<int> FaultPlatform::open_file(const Path& path, const platform::OpenMode& mode) {
    // Only an open that may create or empty a file changes the disk. Any other, even for writing,
    // is neither a crash point nor known to the model; the later writes are.
    const bool mutating = mode.create || mode.truncate;
    auto serial = mutating ? one_at_a_time() : std::unique_lock<std::mutex>();
    if (int err = enter(FsOp::Open, path.native(), {}, mutating))
        return injected(err);
    auto call =
        handle_or<IoResult<int>>(FsOp::Open, path.native(), [&] { return m_inner.open_file(path, mode); });
    auto fd = m_unflushed && mutating ? m_unflushed->open(path, mode, call) : call();
    if (fd)
        remember_path(*fd, path.native());
    return fd;
}

// Reading changes nothing a power cut could lose, so it takes no power lock and has no mutation
// number.
IoResult<std::size_t> FaultPlatform::read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) {
    if (int err = enter(FsOp::Read, path_of_fd(fd), {}, false))
        return injected(err);
    return m_inner.read_at(fd, buf, offset);
}

IoResult<std::size_t> FaultPlatform::write_at(int fd, std::span<const std::byte> buf, std::uint64_t offset) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::Write, path_of_fd(fd), {}, true))
        return injected(err);
    // A descriptor call has no path form to pass through, so it goes to the inner platform without
    // handle_or.
    auto call = [&] { return m_inner.write_at(fd, buf, offset); };
    return m_unflushed ? m_unflushed->write(fd, offset, buf.size(), call) : call();
}

IoStatus FaultPlatform::sync_filesystem(int fd) {
    // Not a mutation, but still locked: a change made between the flush and the note to the model
    // would otherwise be taken as flushed.
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::SyncFs, path_of_fd(fd), {}, false))
        return injected(err);
    auto synced = m_inner.sync_filesystem(fd);
    if (synced && m_unflushed)
        m_unflushed->flushed_file_system(fd);
    return synced;
}

IoStatus FaultPlatform::sync_file(int fd) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::Sync, path_of_fd(fd), {}, false))
        return injected(err);
    auto synced = m_inner.sync_file(fd);
    // The model hears only of a flush that succeeded. After an injected or real failure the file's
    // changes stay open to loss at the next power cut.
    if (synced && m_unflushed)
        m_unflushed->flushed_file(fd);
    return synced;
}

IoStatus FaultPlatform::truncate_file(int fd, std::uint64_t length) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::Truncate, path_of_fd(fd), {}, true))
        return injected(err);
    auto call = [&] { return m_inner.truncate_file(fd, length); };
    return m_unflushed ? m_unflushed->truncate(fd, length, call) : call();
}

IoResult<platform::FileInfo> FaultPlatform::file_info(int fd) {
    if (int err = enter(FsOp::Stat, path_of_fd(fd), {}, false))
        return injected(err);
    return m_inner.file_info(fd);
}

// Times do not count as mutations: the call is recorded and can fail, but it is no crash point and
// the model does not hear of it.
IoStatus FaultPlatform::set_file_times(int fd, platform::FileTime accessed, platform::FileTime modified) {
    if (int err = enter(FsOp::SetTimes, path_of_fd(fd), {}, false))
        return injected(err);
    return m_inner.set_file_times(fd, accessed, modified);
}

IoStatus FaultPlatform::set_modified_time(const Path& path, platform::FileTime modified) {
    if (int err = enter(FsOp::SetTimes, path.native(), {}, false))
        return injected(err);
    // The last pair of brackets runs at once whichever function handle_or picked, as there is no
    // model to hand it to.
    return handle_or<IoStatus>(FsOp::SetTimes, path.native(),
                               [&] { return m_inner.set_modified_time(path, modified); })();
}

void FaultPlatform::close_file(int fd) {
    {
        // The path goes before the close: once closed, the number can be given to an open on
        // another thread, and erasing then would remove that file's path. Closing does not pass
        // enter(), so it is not recorded and cannot be failed.
        std::lock_guard lock(m_mutex);
        m_fd_paths.erase(fd);
    }
    m_inner.close_file(fd);
}

IoResult<std::vector<platform::DirEntry>> FaultPlatform::list_dir(const Path& dir) {
    if (int err = enter(FsOp::List, dir.native(), {}, false))
        return injected(err);
    return handle_or<IoResult<std::vector<platform::DirEntry>>>(FsOp::List, dir.native(),
                                                                [&] { return m_inner.list_dir(dir); })();
}

IoResult<platform::FileInfo> FaultPlatform::symlink_status(const Path& path) {
    if (int err = enter(FsOp::Stat, path.native(), {}, false))
        return injected(err);
    return handle_or<IoResult<platform::FileInfo>>(FsOp::Stat, path.native(),
                                                   [&] { return m_inner.symlink_status(path); })();
}

// Has no form relative to a folder, hence no handle_or. Its operation is shared with
// symlink_status and file_info, so a rule on Stat counts all three.
IoResult<platform::FileInfo> FaultPlatform::status(const Path& path) {
    if (int err = enter(FsOp::Stat, path.native(), {}, false))
        return injected(err);
    return m_inner.status(path);
}

IoStatus FaultPlatform::remove_file(const Path& path) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::Unlink, path.native(), {}, true))
        return injected(err);
    auto call = handle_or<IoStatus>(FsOp::Unlink, path.native(), [&] { return m_inner.remove_file(path); });
    return m_unflushed ? m_unflushed->remove_file(path, call) : call();
}

IoStatus FaultPlatform::remove_dir(const Path& path) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::RemoveDir, path.native(), {}, true))
        return injected(err);
    auto call = handle_or<IoStatus>(FsOp::RemoveDir, path.native(), [&] { return m_inner.remove_dir(path); });
    return m_unflushed ? m_unflushed->remove_dir(path, call) : call();
}

IoStatus FaultPlatform::remove_all(const Path& path) {
    // A whole tree is one mutation, however many entries it holds, and shares its operation with
    // remove_dir.
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::RemoveDir, path.native(), {}, true))
        return injected(err);
    auto call = handle_or<IoStatus>(FsOp::RemoveDir, path.native(), [&] { return m_inner.remove_all(path); });
    // With a model on, the model gets the path alone and not `call`, unlike the other removals.
    return m_unflushed ? m_unflushed->remove_all(path) : call();
}

// However many folders of the path are missing, this is one mutation and so one crash point.
IoStatus FaultPlatform::create_directories(const Path& path, unsigned mode) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::CreateDir, path.native(), {}, true))
        return injected(err);
    auto call = handle_or<IoStatus>(FsOp::CreateDir, path.native(),
                                    [&] { return m_inner.create_directories(path, mode); });
    return m_unflushed ? m_unflushed->create_directories(path, call) : call();
}

IoResult<std::uint32_t> FaultPlatform::get_attributes(const Path& path) {
    if (int err = enter(FsOp::GetAttributes, path.native(), {}, false))
        return injected(err);
    return handle_or<IoResult<std::uint32_t>>(FsOp::GetAttributes, path.native(),
                                              [&] { return m_inner.get_attributes(path); })();
}

IoStatus FaultPlatform::set_attributes(const Path& path, std::uint32_t attributes) {
    auto serial = one_at_a_time();
    if (int err = enter(FsOp::SetAttributes, path.native(), {}, true))
        return injected(err);
    // The model also gets the new value, not just the action, so it knows what was asked for.
    auto call = handle_or<IoStatus>(FsOp::SetAttributes, path.native(),
                                    [&] { return m_inner.set_attributes(path, attributes); });
    return m_unflushed ? m_unflushed->set_attributes(path, attributes, call) : call();
}

IoResult<std::uint64_t> FaultPlatform::file_index(const Path& path) {
    if (int err = enter(FsOp::FileIndex, path.native(), {}, false))
        return injected(err);
    return handle_or<IoResult<std::uint64_t>>(FsOp::FileIndex, path.native(),
                                              [&] { return m_inner.file_index(path); })();
}

IoResult<platform::IdentifiedFile> FaultPlatform::identify_file(int fd) {
    // Counted with file_index, as both ask for the identity of a file.
    if (int err = enter(FsOp::FileIndex, path_of_fd(fd), {}, false))
        return injected(err);
    return m_inner.identify_file(fd);
}

// ---- entries relative to an open folder ---------------------------------------------------------------
//
// Each call goes through its path form (named by the path its folder was opened with and the entry's
// name), so it is counted, failed, made a crash point and rolled back exactly as that form, and every test
// double that watches the path form sees it; the path form of this class then makes the handle call
// instead of its own.

IoResult<platform::OpenedDir> FaultPlatform::open_directory(const Path& path) {
    if (int err = enter(FsOp::OpenDir, path.native(), {}, false))
        return injected(err);
    auto dir = m_inner.open_directory(path);
    // Later calls relative to this folder build their names from this path, so it has to be kept
    // as soon as the open succeeds.
    if (dir)
        remember_path(dir->fd, path.native());
    return dir;
}

// Calls enter() itself and does not go through open_directory. Keeping the joined path lets names
// grow with depth: "/a", then "b", then "c" gives "/a/b/c".
IoResult<platform::OpenedDir> FaultPlatform::open_directory_at(int dir, const std::string& name) {
    const std::string path = entry_path(dir, name);
    if (int err = enter(FsOp::OpenDir, path, {}, false))
        return injected(err);
    auto opened = m_inner.open_directory_at(dir, name);
    if (opened)
        remember_path(opened->fd, path);
    return opened;
}

IoResult<std::vector<platform::DirEntry>> FaultPlatform::list_dir_at(int dir) {
    const std::string path = path_of_fd(dir);
    // Spelled as std::function, not auto: through_path_form deduces R from it, and handle_or casts
    // the stored pointer back to exactly this type.
    const std::function<IoResult<std::vector<platform::DirEntry>>()> call = [&] {
        return m_inner.list_dir_at(dir);
    };
    return through_path_form(FsOp::List, path, call, [&] { return list_dir(path); });
}

IoStatus FaultPlatform::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                  bool replace) {
    const std::string from_path = entry_path(from_dir, from);
    const std::string to_path = entry_path(to_dir, to);
    const std::function<IoStatus()> call = [&] {
        return m_inner.rename_at(from_dir, from, to_dir, to, replace);
    };
    // The record goes by the source path, which is what both rename methods look for. No power
    // lock is taken here: the path form takes it, and a second lock of the same std::mutex on this
    // thread would not be allowed.
    return through_path_form(FsOp::Rename, from_path, call, [&] {
        return replace ? rename_replace(from_path, to_path) : rename_noreplace(from_path, to_path);
    });
}

IoResult<int> FaultPlatform::open_file_at(int dir, const std::string& name, const platform::OpenMode& mode) {
    const std::string path = entry_path(dir, name);
    const std::function<IoResult<int>()> call = [&] { return m_inner.open_file_at(dir, name, mode); };
    // The path form, and through it the model, sees an open that does not follow a link; the inner
    // handle call still gets the caller's own mode.
    platform::OpenMode no_follow = mode;
    no_follow.no_follow = true;
    return through_path_form(FsOp::Open, path, call, [&] { return open_file(path, no_follow); });
}

IoResult<platform::FileInfo> FaultPlatform::symlink_status_at(int dir, const std::string& name) {
    const std::string path = entry_path(dir, name);
    const std::function<IoResult<platform::FileInfo>()> call = [&] {
        return m_inner.symlink_status_at(dir, name);
    };
    return through_path_form(FsOp::Stat, path, call, [&] { return symlink_status(path); });
}

// With descriptor 7 opened as "/d", removing "x" leaves {Unlink, "/d/x"} waiting and calls
// remove_file("/d/x"). That one counts the mutation, finds the record and ends in the inner
// remove_file_at(7, "x").
IoStatus FaultPlatform::remove_file_at(int dir, const std::string& name) {
    const std::string path = entry_path(dir, name);
    const std::function<IoStatus()> call = [&] { return m_inner.remove_file_at(dir, name); };
    return through_path_form(FsOp::Unlink, path, call, [&] { return remove_file(path); });
}

IoStatus FaultPlatform::remove_dir_at(int dir, const std::string& name) {
    const std::string path = entry_path(dir, name);
    const std::function<IoStatus()> call = [&] { return m_inner.remove_dir_at(dir, name); };
    return through_path_form(FsOp::RemoveDir, path, call, [&] { return remove_dir(path); });
}

// Its record looks just like that of remove_dir_at, operation and result type included; which path
// form is called is what keeps them apart.
IoStatus FaultPlatform::remove_all_at(int dir, const std::string& name) {
    const std::string path = entry_path(dir, name);
    const std::function<IoStatus()> call = [&] { return m_inner.remove_all_at(dir, name); };
    return through_path_form(FsOp::RemoveDir, path, call, [&] { return remove_all(path); });
}

// The path form alone would ask for create_directories, but the waiting call takes its place, so
// the inner platform is asked for this one entry.
IoStatus FaultPlatform::create_directory_at(int dir, const std::string& name, unsigned mode) {
    const std::string path = entry_path(dir, name);
    const std::function<IoStatus()> call = [&] { return m_inner.create_directory_at(dir, name, mode); };
    return through_path_form(FsOp::CreateDir, path, call, [&] { return create_directories(path, mode); });
}

IoResult<std::uint32_t> FaultPlatform::get_attributes_at(int dir, const std::string& name) {
    const std::string path = entry_path(dir, name);
    const std::function<IoResult<std::uint32_t>()> call = [&] {
        return m_inner.get_attributes_at(dir, name);
    };
    return through_path_form(FsOp::GetAttributes, path, call, [&] { return get_attributes(path); });
}

IoStatus FaultPlatform::set_attributes_at(int dir, const std::string& name, std::uint32_t attributes) {
    const std::string path = entry_path(dir, name);
    const std::function<IoStatus()> call = [&] { return m_inner.set_attributes_at(dir, name, attributes); };
    // A mutation, because set_attributes counts it as one; the value goes along both in `call` and
    // to the path form, which passes it to the model.
    return through_path_form(FsOp::SetAttributes, path, call,
                             [&] { return set_attributes(path, attributes); });
}

IoStatus FaultPlatform::set_modified_time_at(int dir, const std::string& name, platform::FileTime modified) {
    const std::string path = entry_path(dir, name);
    const std::function<IoStatus()> call = [&] { return m_inner.set_modified_time_at(dir, name, modified); };
    // Inherits from set_modified_time that it is no crash point.
    return through_path_form(FsOp::SetTimes, path, call, [&] { return set_modified_time(path, modified); });
}

IoResult<std::uint64_t> FaultPlatform::file_index_at(int dir, const std::string& name) {
    const std::string path = entry_path(dir, name);
    const std::function<IoResult<std::uint64_t>()> call = [&] { return m_inner.file_index_at(dir, name); };
    return through_path_form(FsOp::FileIndex, path, call, [&] { return file_index(path); });
}

// Locking and unlocking share one operation: in the order lock, unlock, lock, a rule with nth 3
// fails the second lock.
IoStatus FaultPlatform::try_lock_exclusive(int fd) {
    if (int err = enter(FsOp::Lock, path_of_fd(fd), {}, false))
        return injected(err);
    return m_inner.try_lock_exclusive(fd);
}

IoStatus FaultPlatform::unlock_file(int fd) {
    if (int err = enter(FsOp::Lock, path_of_fd(fd), {}, false))
        return injected(err);
    return m_inner.unlock_file(fd);
}

// ---- everything else: recorded sleeps, the rest delegated -------------------------------------------

void FaultPlatform::sleep_for(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_mutex);
    m_sleeps.push_back(duration);
}

// Follows the inner clock until set_now or advance_clock is called; from then on it stands still
// between those calls.
std::chrono::system_clock::time_point FaultPlatform::now() {
    std::lock_guard lock(m_mutex);
    return m_now ? *m_now : m_inner.now();
}

void FaultPlatform::set_now(std::chrono::system_clock::time_point when) {
    std::lock_guard lock(m_mutex);
    m_now = when;
}

void FaultPlatform::advance_clock(std::chrono::system_clock::duration by) {
    std::lock_guard lock(m_mutex);
    // The first call also freezes the clock: with the inner one at 100 s, a step of 5 s gives 105
    // s, and a second such step 110 s however much time has passed.
    m_now = (m_now ? *m_now : m_inner.now()) + by;
}

// From here on calls do not pass enter(), so they are missing from calls(), and no fault rule or
// crash point reaches them.
std::optional<Path> FaultPlatform::local_app_data_dir() {
    return m_inner.local_app_data_dir();
}
std::optional<Path> FaultPlatform::profile_dir() {
    return m_inner.profile_dir();
}
std::optional<Path> FaultPlatform::downloads_dir() {
    return m_inner.downloads_dir();
}
std::optional<Path> FaultPlatform::user_config_dir() {
    return m_inner.user_config_dir();
}
std::optional<Path> FaultPlatform::user_state_dir() {
    return m_inner.user_state_dir();
}
std::optional<Path> FaultPlatform::user_cache_dir() {
    return m_inner.user_cache_dir();
}
std::optional<Path> FaultPlatform::user_runtime_dir() {
    return m_inner.user_runtime_dir();
}
std::optional<Path> FaultPlatform::protection_key_dir() {
    return m_inner.protection_key_dir();
}
IoStatus FaultPlatform::remove_protection_key() {
    return m_inner.remove_protection_key();
}
std::vector<Path> FaultPlatform::user_special_dirs() {
    return m_inner.user_special_dirs();
}
int FaultPlatform::current_pid() {
    return m_inner.current_pid();
}
std::string FaultPlatform::executable_name() {
    return m_inner.executable_name();
}
IoResult<std::string> FaultPlatform::protect_data(const std::string& plain) {
    return m_inner.protect_data(plain);
}
std::optional<std::string> FaultPlatform::unprotect_data(const std::string& blob) {
    return m_inner.unprotect_data(blob);
}
std::optional<platform::MountInfo> FaultPlatform::mount_of(const Path& path) {
    return m_inner.mount_of(path);
}
std::vector<platform::MountInfo> FaultPlatform::mounts() {
    return m_inner.mounts();
}
bool FaultPlatform::probe_path(const Path& path) {
    return m_inner.probe_path(path);
}
IoResult<std::vector<platform::FileHolder>> FaultPlatform::open_file_holders(const std::vector<Path>& files) {
    return m_inner.open_file_holders(files);
}
IoResult<std::vector<platform::FileWriter>> FaultPlatform::files_open_for_writing() {
    return m_inner.files_open_for_writing();
}
IoStatus FaultPlatform::reveal_in_file_manager(const Path& path) {
    return m_inner.reveal_in_file_manager(path);
}

}  // namespace zul::testing
