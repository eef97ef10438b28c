/*
 * Keeps an undo log of file-system changes that no flush has covered yet, so that a power cut can
 * be acted out on a real disk. A wrapped operation saves what it is about to destroy, makes the
 * call, and appends a record once the change has happened. A flush marks the records of the file
 * or directory it covers and drops those that are now durable; a cut picks which of the rest are
 * lost and undoes them newest first. The records, open handles and stash folder are shared without
 * a lock, so calls must be made one at a time. The first thing that could not be modelled is
 * remembered and comes out as the error of the summary.
 */
#include "tools/power_loss.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace zul::testing {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoResult;
using platform::IoStatus;

const char* power_loss_name(PowerLoss pattern) {
    switch (pattern) {
        case PowerLoss::Off:
            return "off";
        case PowerLoss::All:
            return "all";
        case PowerLoss::Contents:
            return "contents";
        case PowerLoss::Names:
            return "names";
        case PowerLoss::Some:
            return "some";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "?";
}

// The error line goes last because the reader takes it as the sign that the file is complete, so
// it is written even when the error is empty.
void write_power_cut_summary(const fs::path& file, const PowerCutSummary& s) {
    std::ofstream out(file, std::ios::trunc);
    out << "contents_forgotten " << s.contents_forgotten << "\n";
    out << "names_forgotten " << s.names_forgotten << "\n";
    out << "contents_kept " << s.contents_kept << "\n";
    out << "names_kept " << s.names_kept << "\n";
    std::string error = s.error;
    // The reader works line by line, so a line break inside the error would cut its text short.
    for (char& c : error) {
        if (c == '\n')
            c = ' ';
    }
    out << "error " << error << "\n";
}

// Answers nothing when the file cannot be opened or has no error line, as when its writer ended
// half way. A count that is not a number makes std::stoi throw. Unknown keys are skipped.
std::optional<PowerCutSummary> read_power_cut_summary(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    PowerCutSummary s;
    bool ended = false;
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "contents_forgotten") {
            s.contents_forgotten = std::stoi(value);
        } else if (key == "names_forgotten") {
            s.names_forgotten = std::stoi(value);
        } else if (key == "contents_kept") {
            s.contents_kept = std::stoi(value);
        } else if (key == "names_kept") {
            s.names_kept = std::stoi(value);
        } else if (key == "error") {
            s.error = value;
            ended = true;
        }
    }
    if (!ended)
        return std::nullopt;
    return s;
}

namespace {

// Reads errno, so it has to run before another system call can overwrite the failure it describes.
std::string os_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

IoStatus os_failure(int err) {
    return std::unexpected(IoError::from_errno(err));
}

// Loops because pread may answer fewer bytes than asked. Reaching the end of the file early counts
// as failure, since a partial copy could not restore what was there. A length of 0 succeeds
// without a read.
bool read_exact(int fd, std::string& out, std::uint64_t offset, std::uint64_t length) {
    out.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Empty bytes succeed at once, which the undo of a pure append or a growing truncation relies on.
bool write_exact(int fd, const std::string& bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string name_of(const fs::path& path) {
    return path.filename().native();
}

}  // namespace

// A stash that cannot be opened does not throw: the failure is kept and shows up in the summary of
// the cut. Entries are later linked and renamed into the stash, which works only within one file
// system.
UnflushedChanges::UnflushedChanges(platform::Platform& inner, const fs::path& stash) : m_inner(inner) {
    m_stash = ::open(stash.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_stash < 0)
        broken(os_text("the stash " + stash.native() + " cannot be opened"));
}

// Only closes descriptors. Pending changes stay as they are on the disk, and entries still in the
// stash are left there.
UnflushedChanges::~UnflushedChanges() {
    for (auto& [key, fd] : m_files)
        ::close(fd);
    for (auto& [key, fd] : m_paths)
        ::close(fd);
    if (m_stash >= 0)
        ::close(m_stash);
}

// Keeps the first failure only, as later ones are often its consequences. Recording goes on
// afterwards, and the real call is still made where there is one to make.
void UnflushedChanges::broken(std::string what) {
    if (m_broken.empty())
        m_broken = std::move(what);
}

// Device and inode identify a file whatever name it was opened by, so writes through two hard
// links, or before and after a rename, fall under the same key.
std::optional<UnflushedChanges::Key> UnflushedChanges::key_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return Key{st.st_dev, st.st_ino};
}

// Does not follow a symbolic link: the identity is that of the entry itself, and a dangling link
// still has one.
std::optional<UnflushedChanges::Key> UnflushedChanges::entry_key(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return Key{st.st_dev, st.st_ino};
}

// Answers one cached read-write descriptor per file, or -1 after noting the failure. The cache
// owns it, so it outlives the caller closing its own descriptor.
int UnflushedChanges::file_handle(const Key& key, int fd) {
    if (auto it = m_files.find(key); it != m_files.end())
        return it->second;
    // Opening through /proc reaches the same file even if it was renamed or unlinked, and makes a
    // fresh open. The caller's descriptor may be write-only, or in append mode, where Linux pwrite
    // ignores the offset and would spoil the undo.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    int handle = ::open(proc.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) {
        broken(os_text("a changed file cannot be reopened for its undo"));
        return -1;
    }
    m_files[key] = handle;
    return handle;
}

std::optional<std::pair<UnflushedChanges::Key, int>> UnflushedChanges::path_handle(const fs::path& path,
                                                                                   bool directory) {
    // O_PATH gives a handle that names the entry without needing read permission on it, and is
    // enough for the *at calls of the undo.
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        broken(os_text("no handle on " + path.native()));
        return std::nullopt;
    }
    auto key = key_of_fd(fd);
    if (!key) {
        ::close(fd);
        broken(os_text("no identity for " + path.native()));
        return std::nullopt;
    }
    // The file is known only after it is opened, so a second handle on the same one is closed and
    // the cached one answered.
    if (auto it = m_paths.find(*key); it != m_paths.end()) {
        ::close(fd);
        return std::pair{*key, it->second};
    }
    m_paths[*key] = fd;
    return std::pair{*key, fd};
}

std::optional<std::pair<UnflushedChanges::Key, int>> UnflushedChanges::parent_handle(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare name such as "f" has an empty parent path, which open would reject; "." stands for
    // the current folder.
    return path_handle(parent.empty() ? fs::path(".") : parent, true);
}

std::string UnflushedChanges::new_stash_name(std::string_view what) {
    // One counter serves every prefix, so names never repeat within one object: "replaced-1" may
    // be followed by "removed-2".
    return std::string(what) + "-" + std::to_string(++m_stashed);
}

void UnflushedChanges::add(Change change) {
    // Only a rename involves two directories. For the other kinds both keys are made equal, so one
    // flush sets both flags.
    if (change.kind != Change::Kind::Rename)
        change.seq2 = change.seq;
    m_changes.push_back(std::move(change));
}

// ---- recording ------------------------------------------------------------------------------------------

IoResult<std::size_t> UnflushedChanges::write(int fd, std::uint64_t offset, std::size_t length,
                                              const std::function<IoResult<std::size_t>()>& call) {
    // The old state has to be read before the call, through the undo handle, because the caller's
    // descriptor may not be readable.
    auto key = key_of_fd(fd);
    int handle = key ? file_handle(*key, fd) : -1;
    struct stat st {};
    if (handle < 0 || ::fstat(handle, &st) != 0) {
        broken("a written file cannot be read for its undo");
        return call();
    }
    Change change;
    change.kind = Change::Kind::Contents;
    change.seq = *key;
    change.old_size = static_cast<std::uint64_t>(st.st_size);
    // UINT64_MAX as the offset marks an append.
    change.offset = offset == UINT64_MAX ? change.old_size : offset;  // an append writes at the end
    // Only bytes that existed need saving. For 4 bytes written at 8 into a file of 10, the end is
    // min(12, 10) = 10, so 2 bytes are kept; the undo writes them back at 8 and cuts the file to
    // 10. A write starting at or past the old end saves nothing.
    if (change.offset < change.old_size) {
        const std::uint64_t end = std::min<std::uint64_t>(change.offset + length, change.old_size);
        if (!read_exact(handle, change.old_bytes, change.offset, end - change.offset))
            broken(os_text("the bytes a write replaces cannot be read"));
    }
    auto written = call();
    // A failed write leaves no record. A short one keeps the record for the full length, which is
    // harmless: bytes it did not reach are written back unchanged.
    if (written)
        add(std::move(change));
    return written;
}

IoStatus UnflushedChanges::truncate(int fd, std::uint64_t length, const std::function<IoStatus()>& call) {
    auto key = key_of_fd(fd);
    int handle = key ? file_handle(*key, fd) : -1;
    struct stat st {};
    if (handle < 0 || ::fstat(handle, &st) != 0) {
        broken("a truncated file cannot be read for its undo");
        return call();
    }
    Change change;
    change.kind = Change::Kind::Contents;
    change.seq = *key;
    change.old_size = static_cast<std::uint64_t>(st.st_size);
    // Cutting 10 bytes to 6 saves the 4 bytes from 6 on. Growing saves none, since restoring the
    // old size is enough to undo it.
    change.offset = length;
    if (length < change.old_size && !read_exact(handle, change.old_bytes, length, change.old_size - length))
        broken(os_text("the bytes a truncation removes cannot be read"));
    auto done = call();
    if (done)
        add(std::move(change));
    return done;
}

IoResult<int> UnflushedChanges::open(const fs::path& path, const platform::OpenMode& mode,
                                     const std::function<IoResult<int>()>& call) {
    struct stat before {};
    // Has to be asked before the call, as afterwards a file just created looks like one that was
    // there.
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    // What an open that truncates throws away: read first, through the same kind of open.
    std::optional<std::string> old_contents;
    if (mode.truncate && existed) {
        int reader =
            ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (mode.no_follow ? O_NOFOLLOW : 0));
        struct stat st {};
        // Only regular files have contents to save. O_NONBLOCK in the open above keeps a FIFO
        // without a writer from blocking it.
        if (reader >= 0 && ::fstat(reader, &st) == 0 && S_ISREG(st.st_mode)) {
            std::string bytes;
            if (read_exact(reader, bytes, 0, static_cast<std::uint64_t>(st.st_size))) {
                old_contents = std::move(bytes);
            } else {
                broken(os_text("the contents an open truncates cannot be read: " + path.native()));
            }
        }
        if (reader >= 0)
            ::close(reader);
    }
    std::optional<std::pair<Key, int>> parent;
    if (mode.create && !existed)
        parent = parent_handle(path);

    auto fd = call();
    if (!fd)
        return fd;
    // The new name belongs to the parent directory, so the record is keyed by that directory:
    // flushing the new file alone does not make its name durable here. The identity is kept so
    // that the undo can tell whether the name still leads to this file.
    if (parent) {
        if (auto entry = entry_key(parent->second, name_of(path)); entry) {
            Change change;
            change.kind = Change::Kind::Create;
            change.seq = parent->first;
            change.name = name_of(path);
            change.entry = *entry;
            add(std::move(change));
        } else {
            broken(os_text("a created file cannot be found again: " + path.native()));
        }
    }
    // A file that was already empty lost nothing by the truncation and gets no record.
    if (old_contents && !old_contents->empty()) {
        auto key = key_of_fd(*fd);
        if (key && file_handle(*key, *fd) >= 0) {
            Change change;
            change.kind = Change::Kind::Contents;
            change.seq = *key;
            change.offset = 0;
            change.old_size = old_contents->size();
            change.old_bytes = std::move(*old_contents);
            add(std::move(change));
        } else {
            broken("a truncated file cannot be reopened for its undo: " + path.native());
        }
    }
    return fd;
}

IoStatus UnflushedChanges::rename(const fs::path& from, const fs::path& to,
                                  const std::function<IoStatus()>& call) {
    // Both directories are opened before the call, because the record is keyed by them and the
    // undo works relative to their handles.
    auto from_dir = parent_handle(from);
    auto to_dir = parent_handle(to);
    if (!from_dir || !to_dir)
        return call();
    // An entry the rename replaces is kept, so that forgetting the rename can put it back.
    std::string stash;
    struct stat replaced {};
    if (::lstat(to.c_str(), &replaced) == 0) {
        if (S_ISDIR(replaced.st_mode)) {
            broken("a rename over a folder is not modelled: " + to.native());
        } else {
            stash = new_stash_name("replaced");
            // A hard link keeps the replaced file alive after the rename drops its name, without
            // copying it. Flag 0 links a symbolic link itself rather than its target. The extra
            // link has to exist before the call, when the old entry can still be reached.
            if (::linkat(AT_FDCWD, to.c_str(), m_stash, stash.c_str(), 0) != 0) {
                broken(os_text("the entry a rename replaces cannot be kept: " + to.native()));
                stash.clear();
            }
        }
    }
    auto renamed = call();
    if (!renamed) {
        // Nothing was replaced, so the extra link goes and the file's link count returns to what
        // it was.
        if (!stash.empty())
            ::unlinkat(m_stash, stash.c_str(), 0);
        return renamed;
    }
    // Taken after the call from the new name, as this is what the undo expects to find there.
    auto entry = entry_key(to_dir->second, name_of(to));
    if (!entry) {
        broken(os_text("a renamed entry cannot be found again: " + to.native()));
        return renamed;
    }
    Change change;
    change.kind = Change::Kind::Rename;
    change.seq = from_dir->first;
    change.seq2 = to_dir->first;
    change.name = name_of(from);
    change.name2 = name_of(to);
    change.entry = *entry;
    change.stash = std::move(stash);
    add(std::move(change));
    return renamed;
}

IoStatus UnflushedChanges::remove_file(const fs::path& path, const std::function<IoStatus()>& call) {
    auto dir = parent_handle(path);
    struct stat st {};
    if (!dir || ::lstat(path.c_str(), &st) != 0)
        return call();  // nothing there to keep: the call fails as it would
    std::string stash = new_stash_name("removed");
    // The extra link keeps the file's inode, contents and attributes, so undoing the removal is a
    // plain rename out of the stash.
    if (::linkat(AT_FDCWD, path.c_str(), m_stash, stash.c_str(), 0) != 0) {
        broken(os_text("a removed entry cannot be kept: " + path.native()));
        return call();
    }
    auto removed = call();
    if (!removed) {
        ::unlinkat(m_stash, stash.c_str(), 0);
        return removed;
    }
    Change change;
    change.kind = Change::Kind::Remove;
    change.seq = dir->first;
    change.name = name_of(path);
    change.stash = std::move(stash);
    add(std::move(change));
    return removed;
}

IoStatus UnflushedChanges::remove_dir(const fs::path& path, const std::function<IoStatus()>& call) {
    auto dir = parent_handle(path);
    struct stat st {};
    if (!dir || ::lstat(path.c_str(), &st) != 0)
        return call();
    auto removed = call();
    if (!removed)
        return removed;
    Change change;
    change.kind = Change::Kind::RemoveDir;
    change.seq = dir->first;
    change.name = name_of(path);
    // Keeps the permission bits and drops the file type: 040755 becomes 0755. Name and mode are
    // enough to make the folder again, since only an empty one can be removed.
    change.mode = st.st_mode & 07777;
    add(std::move(change));
    return removed;
}

// Takes no call to wrap: moving the whole tree into the stash takes the place of deleting it, as a
// deleted tree could not be put back. A failed move is answered as the failure of the removal and
// leaves no record.
IoStatus UnflushedChanges::remove_all(const fs::path& path) {
    auto dir = parent_handle(path);
    struct stat st {};
    if (!dir)
        return os_failure(ENOENT);
    if (::lstat(path.c_str(), &st) != 0)
        return os_failure(errno);
    std::string stash = new_stash_name("removed-tree");
    if (::renameat2(AT_FDCWD, path.c_str(), m_stash, stash.c_str(), RENAME_NOREPLACE) != 0)
        return os_failure(errno);
    Change change;
    // Recorded like a removed file, because putting either back is the same single rename.
    change.kind = Change::Kind::Remove;
    change.seq = dir->first;
    change.name = name_of(path);
    change.stash = std::move(stash);
    add(std::move(change));
    return {};
}

IoStatus UnflushedChanges::create_directories(const fs::path& path, const std::function<IoStatus()>& call) {
    std::vector<fs::path> missing;
    fs::path current = path.lexically_normal();
    // A trailing slash leaves an empty last name after normalising, so "a/b/" is brought to "a/b"
    // to give each folder its real name.
    if (!current.has_filename() && current.has_parent_path())
        current = current.parent_path();
    struct stat st {};
    // Climbs to the nearest ancestor that exists. With only "a" there, "a/b/c" collects "a/b/c"
    // and then "a/b".
    while (!current.empty() && current != current.root_path() && ::lstat(current.c_str(), &st) != 0) {
        missing.push_back(current);
        current = current.parent_path();
    }
    auto made = call();
    // Records from the outermost folder inward, so that the undo, which runs backwards, empties
    // the inner ones first. It runs even when the call failed, since some folders may have been
    // made by then; the first one not there ends it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            break;
        auto dir = parent_handle(*it);
        if (!dir)
            break;
        auto entry = entry_key(dir->second, name_of(*it));
        if (!entry)
            break;
        Change change;
        change.kind = Change::Kind::MakeDir;
        change.seq = dir->first;
        change.name = name_of(*it);
        change.entry = *entry;
        add(std::move(change));
    }
    return made;
}

IoStatus UnflushedChanges::set_attributes(const fs::path& path, std::uint32_t attributes,
                                          const std::function<IoStatus()>& call) {
    (void)attributes;
    // Read before the call overwrites it; the handle on the next line lets the undo find the entry
    // even if it is renamed later.
    auto old = m_inner.get_attributes(path);
    auto target = path_handle(path, false);
    auto set = call();
    if (!set || !target)
        return set;
    Change change;
    change.kind = Change::Kind::Attributes;
    change.seq = target->first;
    change.old_attributes = old ? *old : 0;
    add(std::move(change));
    return set;
}

// ---- flushes --------------------------------------------------------------------------------------------

void UnflushedChanges::flushed_file(int fd) {
    auto key = key_of_fd(fd);
    if (!key)
        return;
    // A rename between two directories gets one flag from each, so flushing only one of them
    // leaves half of it pending.
    for (auto& c : m_changes) {
        // A file's contents and attributes are its own; an entry belongs to the directory that holds it.
        if (c.seq == *key)
            c.flushed1 = true;
        if (c.seq2 == *key)
            c.flushed2 = true;
    }
    settle();
}

// Covers by device rather than by file: whatever is pending on the file system that holds this
// descriptor is marked, names as well as contents.
void UnflushedChanges::flushed_file_system(int fd) {
    auto key = key_of_fd(fd);
    if (!key)
        return;
    for (auto& c : m_changes) {
        if (c.seq.dev == key->dev)
            c.flushed1 = true;
        if (c.seq2.dev == key->dev)
            c.flushed2 = true;
    }
    settle();
}

// Drops durable changes together with their stash entries, then closes the handles that no
// remaining change uses. Runs after each flush and after a cut.
void UnflushedChanges::settle() {
    std::erase_if(m_changes, [&](const Change& c) {
        if (!c.durable())
            return false;
        if (c.kind == Change::Kind::Remove || (c.kind == Change::Kind::Rename && !c.stash.empty())) {
            // The removal is on the disk: what the stash kept of it goes (a removed tree stays until the
            // test's folder is removed).
            ::unlinkat(m_stash, c.stash.c_str(), 0);
        }
        return true;
    });
    // An open handle keeps its inode from being freed and its number reused, so a key stays
    // unambiguous as long as a pending change refers to it. That is why handles are closed only
    // once no change needs them.
    std::set<Key> files;
    std::set<Key> paths;
    for (const auto& c : m_changes) {
        if (c.kind == Change::Kind::Contents) {
            files.insert(c.seq);
        } else {
            paths.insert(c.seq);
            paths.insert(c.seq2);
        }
    }
    for (auto* handles : {&m_files, &m_paths}) {
        const auto& needed = handles == &m_files ? files : paths;
        std::erase_if(*handles, [&](const auto& entry) {
            if (needed.contains(entry.first))
                return false;
            ::close(entry.second);
            return true;
        });
    }
}

// ---- the cut --------------------------------------------------------------------------------------------

std::vector<bool> UnflushedChanges::choose_lost(PowerLoss pattern, std::uint64_t seed) const {
    // One flag per change, at the same index as in the list of changes; true means the cut forgets
    // it.
    std::vector<bool> lost(m_changes.size(), false);
    switch (pattern) {
        case PowerLoss::Off:
            return lost;
        case PowerLoss::All:
            lost.assign(lost.size(), true);
            return lost;
        case PowerLoss::Contents:
        case PowerLoss::Names:
            for (std::size_t i = 0; i < m_changes.size(); ++i)
                lost[i] = m_changes[i].names() == (pattern == PowerLoss::Names);
            return lost;
        case PowerLoss::Some:
            break;
    }
    // Each file's and each directory's changes in order; a rename between two directories is in both,
    // and is forgotten when either forgets it.
    std::vector<Key> order;
    std::map<Key, std::vector<std::size_t>> sequences;
    auto note = [&](const Key& key, std::size_t i) {
        auto [it, fresh] = sequences.try_emplace(key);
        if (fresh)
            order.push_back(key);
        it->second.push_back(i);
    };
    for (std::size_t i = 0; i < m_changes.size(); ++i) {
        note(m_changes[i].seq, i);
        // The check keeps a change with two equal keys from being listed twice in one sequence.
        if (m_changes[i].seq2 != m_changes[i].seq)
            note(m_changes[i].seq2, i);
    }
    std::mt19937_64 random(seed);
    for (const auto& key : order) {
        const auto& changes = sequences[key];
        // Keeps a prefix of the sequence, anywhere from none to all of it. With 3 changes the
        // number is 0 to 3; if it is 1, the first stays and the other two are lost.
        const std::size_t kept = static_cast<std::size_t>(random() % (changes.size() + 1));
        for (std::size_t j = kept; j < changes.size(); ++j)
            lost[changes[j]] = true;
    }
    return lost;
}

// Reverses one change on the real disk and answers false with the reason in `error`. It expects
// the state right after that change, so later changes to the same names have to be undone before
// it.
bool UnflushedChanges::undo(const Change& c, std::string& error) {
    auto fail = [&](const std::string& what) {
        error = os_text(what);
        return false;
    };
    auto handle = [&](const std::map<Key, int>& handles, const Key& key) {
        auto it = handles.find(key);
        return it == handles.end() ? -1 : it->second;
    };
    // Guards against moving or deleting something else that has come to stand under the name
    // since.
    auto expect_entry = [&](int dir, const std::string& name) {
        auto now = entry_key(dir, name);
        if (!now || *now != c.entry) {
            error = "the entry " + name + " is not what the change left";
            return false;
        }
        return true;
    };
    switch (c.kind) {
        case Change::Kind::Contents: {
            int fd = handle(m_files, c.seq);
            if (fd < 0)
                return fail("no handle for a written file");
            // Bytes first, then the size: the truncation drops what the change added beyond the
            // old end, and extends a file that is shorter than the old size.
            if (!write_exact(fd, c.old_bytes, c.offset))
                return fail("writing back the old contents");
            if (::ftruncate(fd, static_cast<off_t>(c.old_size)) != 0)
                return fail("restoring the old size");
            return true;
        }
        case Change::Kind::Attributes: {
            int fd = handle(m_paths, c.seq);
            char buf[4096];
            // Attributes are set by path, while only a handle was kept. The link in /proc gives
            // the path the entry has now.
            const std::string proc = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = fd < 0 ? -1 : ::readlink(proc.c_str(), buf, sizeof buf);
            if (n <= 0)
                return fail("finding an entry whose attributes changed");
            if (auto set = m_inner.set_attributes(fs::path(std::string(buf, static_cast<std::size_t>(n))),
                                                  c.old_attributes);
                !set) {
                error = "restoring attributes: " + set.error().to_string();
                return false;
            }
            return true;
        }
        case Change::Kind::Create: {
            int dir = handle(m_paths, c.seq);
            if (!expect_entry(dir, c.name))
                return false;
            if (::unlinkat(dir, c.name.c_str(), 0) != 0)
                return fail("removing the created " + c.name);
            return true;
        }
        case Change::Kind::Rename: {
            int from_dir = handle(m_paths, c.seq);
            int to_dir = handle(m_paths, c.seq2);
            if (!expect_entry(to_dir, c.name2))
                return false;
            if (::renameat2(to_dir, c.name2.c_str(), from_dir, c.name.c_str(), RENAME_NOREPLACE) != 0)
                return fail("renaming " + c.name2 + " back to " + c.name);
            // Has to follow the rename back, which frees the name the replaced entry returns to.
            // RENAME_NOREPLACE makes both steps fail rather than overwrite an entry.
            if (!c.stash.empty() &&
                ::renameat2(m_stash, c.stash.c_str(), to_dir, c.name2.c_str(), RENAME_NOREPLACE) != 0) {
                return fail("putting back the replaced " + c.name2);
            }
            return true;
        }
        case Change::Kind::Remove: {
            int dir = handle(m_paths, c.seq);
            if (::renameat2(m_stash, c.stash.c_str(), dir, c.name.c_str(), RENAME_NOREPLACE) != 0)
                return fail("putting back the removed " + c.name);
            return true;
        }
        case Change::Kind::MakeDir: {
            int dir = handle(m_paths, c.seq);
            if (!expect_entry(dir, c.name))
                return false;
            if (::unlinkat(dir, c.name.c_str(), AT_REMOVEDIR) == 0)
                return true;
            // Entries made inside it reached the disk while the folder's own entry did not: they are
            // orphans, as a file system check would find them.
            if (errno == ENOTEMPTY || errno == EEXIST) {
                const std::string orphan = new_stash_name("orphaned");
                // Moving the folder away with what it holds removes its name from the directory,
                // which is all that undoing its creation has to achieve.
                if (::renameat2(dir, c.name.c_str(), m_stash, orphan.c_str(), RENAME_NOREPLACE) == 0)
                    return true;
            }
            return fail("removing the created folder " + c.name);
        }
        case Change::Kind::RemoveDir: {
            int dir = handle(m_paths, c.seq);
            if (::mkdirat(dir, c.name.c_str(), c.mode) != 0)
                return fail("making the removed folder " + c.name + " again");
            return true;
        }
    }
    return true;
}

// Acts out the cut and leaves no change pending: kept ones count as written to the disk, lost ones
// are undone.
PowerCutSummary UnflushedChanges::forget(PowerLoss pattern, std::uint64_t seed) {
    PowerCutSummary summary;
    // A recording failure takes precedence over undo errors, since an undo built on an incomplete
    // record cannot be exact.
    summary.error = m_broken;
    const std::vector<bool> lost = choose_lost(pattern, seed);
    // Newest first, so each undo finds the state its change left. If "t" was created, written and
    // renamed to "f" and all is lost, "f" becomes "t" again, "t" is cut to size 0, and "t" is
    // unlinked.
    for (std::size_t i = m_changes.size(); i-- > 0;) {
        Change& c = m_changes[i];
        const bool names = c.names();
        if (!lost[i]) {
            ++(names ? summary.names_kept : summary.contents_kept);
            c.flushed1 = c.flushed2 = true;  // it reached the disk
            continue;
        }
        std::string error;
        // A failed undo does not stop the rest, and the change still counts as forgotten; only the
        // first error is reported.
        if (!undo(c, error) && summary.error.empty())
            summary.error = error;
        ++(names ? summary.names_forgotten : summary.contents_forgotten);
        c.flushed1 = c.flushed2 = true;
        c.stash.clear();  // back in place: nothing left in the stash
    }
    // Every change carries both flags by now, so this empties the list, deletes what the stash
    // held for kept removals and closes the handles.
    settle();
    return summary;
}

}  // namespace zul::testing
