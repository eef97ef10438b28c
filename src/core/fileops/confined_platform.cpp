/*
 * Carries out path calls below the given roots relative to open folder handles, and hands other
 * paths to the wrapped platform. A path becomes a key relative to the roots' parent; entry_of()
 * opens the folder above it name by name through folder(), and the call goes on in its *_at form.
 * The first opening of a folder pins its device and inode, and folder() refuses a link or another
 * folder found there later. Pins and handles are shared under m_mutex, with a slot per thread and
 * a key filter sparing the lock. After a folder is renamed or removed, moved() has to update them.
 */
#include "core/fileops/confined_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>

#include "platform/try.hpp"

namespace zul::core::fileops {

using platform::DirHandle;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::IoStatus;
using platform::Path;

namespace {

// is_left_as_it_is() knows these errors by code 0 and the end of their message, so a reason passed
// here has to end with manifest::LEFT_PLAIN_REASON_SUFFIX to be recognised, as rename() needs for
// moving an entry back.
std::unexpected<IoError> left_as_it_is(std::string reason) {
    return std::unexpected(IoError::custom(IoKind::Other, std::move(reason)));
}

// The key of the folder holding the entry with key `key` ("" for a root), and the entry's name.
std::pair<std::string, std::string> split_key(const std::string& key) {
    // "R/a/b" gives {"R/a", "b"}, and a root's key "R" gives {"", "R"}, whose empty first part
    // folder() takes as the base folder.
    const auto slash = key.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), key};
    return {key.substr(0, slash), key.substr(slash + 1)};
}

// The folder a thread last asked one layer for: the next call of that thread is most often in the same
// folder, and answering it from here spares the layer's lock, which every pool thread would otherwise take
// several times a file.  The handle is held weakly, so no folder stays open past its layer's own use of it.
struct LastFolder {
    std::uint64_t layer = 0;       // the layer's instance number (0: none)
    std::uint64_t generation = 0;  // the layer's generation when it was kept
    std::string key;
    std::weak_ptr<const DirHandle> folder;
};
// One slot per thread serves whichever layers that thread uses, so it has to carry the layer's
// instance number as well as the key.
thread_local LastFolder t_last_folder;

// Numbers are handed out from 1, which leaves 0 for an empty slot. A number is not used again,
// whereas the address of a destroyed layer could come back as that of a new one and make an old
// slot look valid.
std::atomic<std::uint64_t> s_layers{0};

// The character after the prefix decides: "R/ab" starts with "R/a" but is not below it, while
// "R/a/b" is. The index is in range because a key that starts with `folder` and differs in size is
// longer.
bool at_or_below(const std::string& key, const std::string& folder) {
    return key.starts_with(folder) && (key.size() == folder.size() || key[folder.size()] == '/');
}

}  // namespace

bool is_left_as_it_is(const IoError& error) {
    return error.code == 0 && error.message.ends_with(manifest::LEFT_PLAIN_REASON_SUFFIX);
}

// Keys are relative to one base, the parent of the first root. A root with another parent, or
// without a file name, is not recorded. With no roots at all m_root_names stays empty, and
// key_of() then answers nothing for any path.
ConfinedPlatform::ConfinedPlatform(platform::Platform& inner, const std::vector<Path>& roots)
    : m_inner(inner), m_instance(s_layers.fetch_add(1, std::memory_order_relaxed) + 1) {
    if (roots.empty())
        return;
    m_base = roots.front().parent_path();
    for (const Path& root : roots) {
        if (root.parent_path() == m_base && root.has_filename())
            m_root_names.push_back(root.filename().native());
    }
}

// Works on the text alone and never touches the disk. With base "/data" and root "R",
// "/data/R//a/" gives "R/a"; "/data/S/a" gives nothing because S is no root, and so does "/data"
// itself, whose key would be empty.
std::optional<std::string> ConfinedPlatform::key_of(const Path& path) const {
    const std::string& text = path.native();
    const std::string& base = m_base.native();
    if (m_root_names.empty() || base.empty() || !text.starts_with(base))
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(base.size());
    // Without this test base "/data" would also match "/database/x", whose rest is "base/x". A
    // base that itself ends in a slash, such as "/", has already used up the separator, so the
    // rest starts with a name.
    if (!base.ends_with('/')) {
        if (!rest.starts_with('/'))
            return std::nullopt;
    }
    std::string key;
    std::size_t count = 0;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Doubled and trailing slashes leave empty parts. Dropping them gives one folder one key,
        // which the lookups of pins and open handles depend on.
        if (part.empty())
            continue;
        if (part == "." || part == "..")
            return std::nullopt;  // not a path this layer forms: left to the wrapped platform as it was
        if (count++ > 0)
            key += '/';
        key += part;
    }
    if (key.empty())
        return std::nullopt;
    // For a root itself find() answers npos and substr() takes the whole key, so a root is
    // accepted as well as what lies below it.
    const std::string first = key.substr(0, key.find('/'));
    if (std::ranges::find(m_root_names, first) == m_root_names.end())
        return std::nullopt;
    return key;
}

// Looks in the thread's own slot, then in m_open, and only then opens the folder by its name
// inside its parent, which it gets by calling itself with a key one name shorter until the empty
// key of the base. Since each step starts from a checked handle, a link put in place of a folder
// higher up is noticed rather than followed.
IoResult<ConfinedPlatform::Folder> ConfinedPlatform::folder(const std::string& key) {
    if (key.empty()) {
        // The base is the one folder opened by path here. The lock is held during the opening, so
        // threads arriving together end up with the same handle.
        std::lock_guard lock(m_mutex);
        if (!m_base_folder)
            m_base_folder =
                std::make_shared<const DirHandle>(ZUL_TRY(platform::open_directory(m_inner, m_base)));
        return m_base_folder;
    }
    LastFolder& last = t_last_folder;
    // The acquire load pairs with the release in moved(): once a folder that was open has been
    // moved or removed, the number differs and the slot is passed over, even if its key is the
    // same.
    if (last.layer == m_instance && last.generation == m_generation.load(std::memory_order_acquire) &&
        last.key == key) {
        // The weak handle is empty once m_open has dropped the folder and no call holds it any
        // more; the search then goes on below.
        if (Folder kept = last.folder.lock())
            return kept;
    }
    // Call this only with m_mutex held. moved() raises the generation under the same lock, so the
    // number noted here belongs to the state of m_open that the handle was taken from.
    auto keep = [&](const Folder& found) {
        last.layer = m_instance;
        last.generation = m_generation.load(std::memory_order_acquire);
        last.key = key;
        last.folder = found;
        return found;
    };
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_open.find(key); it != m_open.end()) {
            // A higher number means a later use, which the eviction below goes by. Answers from a
            // thread's own slot do not get here and so do not renew it.
            it->second.used = ++m_uses;
            return keep(it->second.folder);
        }
    }
    // The lock has been released by now: the recursive call takes it itself, and opening a folder
    // does not hold up the other threads. Two threads may therefore open the same folder at once,
    // which try_emplace settles further down.
    const auto [parent_key, name] = split_key(key);
    const Folder parent = ZUL_TRY(folder(parent_key));
    auto opened = m_inner.open_directory_at(parent->get(), name);
    if (!opened) {
        // ELOOP is what an opening that does not follow links reports for a link at the last name.
        // It becomes an error naming the folder; other failures go back unchanged, and
        // create_directories() relies on that for NotFound.
        if (opened.error().code == ELOOP)
            return left_as_it_is(
                fmt::format(fmt::runtime(FOLDER_BECAME_LINK), platform::path_text(m_base / key)));
        return std::unexpected(opened.error());
    }
    auto handle = std::make_shared<const DirHandle>(m_inner, *opened);
    std::lock_guard lock(m_mutex);
    // The first opening records the identity and later ones have to match it. Pins stay when a
    // handle is evicted from m_open, so a folder exchanged while it was closed is still noticed on
    // reopening.
    auto [pin, first] = m_pins.try_emplace(key, Pin{handle->device(), handle->inode()});
    if (!first && (pin->second.device != handle->device() || pin->second.inode != handle->inode()))
        return left_as_it_is(fmt::format(fmt::runtime(FOLDER_REPLACED), platform::path_text(m_base / key)));
    // Each pinned key has to be in the filter, because moved() returns early for a key the filter
    // does not hold and would leave its pin behind.
    m_pinned.add(key);
    // If the key is there already, try_emplace leaves that slot alone. The handle it holds is the
    // one returned, and the one just opened goes away with its last owner.
    auto [slot, added] = m_open.try_emplace(key, Slot{handle, ++m_uses});
    if (!added)
        return keep(slot->second.folder);  // another thread opened it meanwhile
    // One slot was added, so removing one is enough to be back at the limit. The new slot has the
    // highest use number and is not the one chosen while others exist. A call still using the
    // evicted folder owns a share of the handle, which stays open until that call ends.
    if (m_open.size() > CONFINED_OPEN_FOLDERS) {
        auto oldest = std::ranges::min_element(m_open, {}, [](const auto& kv) { return kv.second.used; });
        m_open.erase(oldest);
    }
    return keep(Folder(handle));
}

// There are three outcomes: an error when a folder on the way cannot be opened or is refused, an
// empty optional for a path outside the roots, and otherwise the parent's handle with the name.
// The entry itself is neither opened nor looked at, so it may be missing.
IoResult<std::optional<ConfinedPlatform::Entry>> ConfinedPlatform::entry_of(const Path& path) {
    auto key = key_of(path);
    if (!key)
        return std::optional<Entry>();
    auto [parent_key, name] = split_key(*key);
    Folder parent = ZUL_TRY(folder(parent_key));
    return std::optional<Entry>(Entry{std::move(parent), std::move(name), std::move(*key)});
}

// `parent` and `name` say where to look, `key` says which pin to compare with; rename() uses the
// two for different places. A link is refused whatever its key. A folder is compared only if it
// was pinned, and a file passes without a comparison.
IoStatus ConfinedPlatform::check_still_there(const Entry& entry) {
    const platform::FileInfo info = ZUL_TRY(m_inner.symlink_status_at(entry.parent->get(), entry.name));
    if (info.type == platform::EntryType::Symlink)
        return left_as_it_is(std::string(ENTRY_REPLACED));
    if (info.type == platform::EntryType::Directory) {
        std::lock_guard lock(m_mutex);
        auto pin = m_pins.find(entry.key);
        if (pin != m_pins.end() && (pin->second.device != info.device || pin->second.inode != info.inode))
            return left_as_it_is(std::string(ENTRY_REPLACED));
    }
    return {};
}

// Call this after the change on disk has succeeded. With `to` the pins and handles at and below
// `from` are moved to the new key; without it they are forgotten.
void ConfinedPlatform::moved(const std::string& from, const std::optional<std::string>& to) {
    // Every folder this layer opened is pinned, and so is each folder above it (they are opened on the
    // way), so nothing at or below `from` is pinned or open unless `from` itself was: for the renames of
    // files, nearly all of them, the filter settles that without the lock.
    if (!m_pinned.may_hold(from))
        return;
    std::lock_guard lock(m_mutex);
    auto rekey = [&](auto& map) {
        // Entries to keep are set aside and put back after the loop, so the walk does not meet
        // keys it has just added.
        std::vector<std::pair<std::string, typename std::decay_t<decltype(map)>::mapped_type>> taken;
        std::size_t erased = 0;
        for (auto it = map.lower_bound(from); it != map.end() && it->first.starts_with(from);) {
            // Keys with the same prefix lie together, but not all of them are below `from`. For
            // "R/a" the order is "R/a", "R/a-b", "R/a/c", since '-' sorts before '/'. The walk
            // therefore has to step over a neighbour instead of stopping at it.
            if (!at_or_below(it->first, from)) {
                ++it;
                continue;
            }
            // Moving "R/a" to "R/b" turns "R/a/c" into "R/b" plus "/c"; the key `from` itself gets
            // an empty tail and becomes "R/b".
            if (to)
                taken.emplace_back(*to + it->first.substr(from.size()), std::move(it->second));
            it = map.erase(it);
            ++erased;
        }
        // What arrives takes the place of a pin or handle still recorded at the new key, which
        // belonged to a folder that is no longer there. The key goes into the filter before it is
        // moved from.
        for (auto& [key, value] : taken) {
            m_pinned.add(key);
            map.insert_or_assign(std::move(key), std::move(value));
        }
        return erased;
    };
    rekey(m_pins);
    // A handle kept by a thread (LastFolder) is good only while its folder is still at its key.
    if (rekey(m_open) > 0)
        m_generation.fetch_add(1, std::memory_order_release);
}

// Sets the key's two bits; bit 130, for instance, is bit 2 of word 2. Bits are never cleared here,
// so a key that has moved away still counts as possibly held, which costs moved() a lock and
// nothing else.
void ConfinedPlatform::KeyFilter::add(std::string_view key) {
    for (const std::size_t bit : bits_of(key))
        m_words[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_release);
}

// False is certain: the key was not added. True may come from the bits of other keys, so the
// caller still has to look in the maps.
bool ConfinedPlatform::KeyFilter::may_hold(std::string_view key) const {
    for (const std::size_t bit : bits_of(key)) {
        if ((m_words[bit / 64].load(std::memory_order_acquire) & (std::uint64_t{1} << (bit % 64))) == 0)
            return false;
    }
    return true;
}

// Takes two positions from one hash. The shift and the product are worked out before the xor, and
// the unsigned product simply wraps. Should both positions coincide, the filter only gets less
// selective for that key.
std::array<std::size_t, 2> ConfinedPlatform::KeyFilter::bits_of(std::string_view key) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    const std::size_t bits = WORDS * 64;
    return {h % bits, (h >> 32 ^ h * 0x9E3779B97F4A7C15ULL) % bits};
}

// With both sides outside the roots this is the wrapped platform's rename. Otherwise both sides
// are reached through parent handles, and a source below the roots is also checked against links
// and its pin, after which the pins follow it.
IoStatus ConfinedPlatform::rename(const Path& from, const Path& to, bool replace) {
    auto from_key = key_of(from);
    auto to_key = key_of(to);
    if (!from_key && !to_key)
        return replace ? m_inner.rename_replace(from, to) : m_inner.rename_noreplace(from, to);
    // A side outside the roots is reached through its own parent, opened by path.
    auto side = [&](const Path& path) -> IoResult<Entry> {
        if (auto entry = ZUL_TRY(entry_of(path)))
            return std::move(*entry);
        // Opened anew for each rename and neither pinned nor kept in m_open. The entry's key stays
        // empty, as there is none for a path outside the roots.
        auto parent = ZUL_TRY(platform::open_directory(m_inner, path.parent_path()));
        return Entry{std::make_shared<const DirHandle>(std::move(parent)), path.filename().native(), {}};
    };
    const Entry source = ZUL_TRY(side(from));
    const Entry target = ZUL_TRY(side(to));
    // A source outside the roots has no key and so no pin to compare or move; only the target's
    // folder needed the checks made on opening it.
    if (!from_key)
        return m_inner.rename_at(source.parent->get(), source.name, target.parent->get(), target.name,
                                 replace);
    // A rename that may replace what is at the target is checked before it is made, since what it
    // replaced could not be brought back.  One that never replaces is checked once, where the entry
    // arrived: a link or another folder found there (there before the rename, or swapped in while it was
    // made) is moved back and left as it is, and the rename costs one look instead of two.
    if (replace)
        ZUL_TRY(check_still_there(source));
    ZUL_TRY(m_inner.rename_at(source.parent->get(), source.name, target.parent->get(), target.name, replace));
    // Looks at the place of arrival but compares with the pin under the source's key, because
    // moved() has not run yet and the pins still stand there.
    Entry arrived = target;
    arrived.key = *from_key;
    // The way back never replaces, so it cannot overwrite something that has taken the old name
    // meanwhile. Its result is dropped: the caller gets the same error whether or not the entry
    // could be returned, and the pins stay as they were.
    if (auto swapped = check_still_there(arrived); !swapped) {
        // Gone already: another program took it on; it is not where the caller will look for it.
        if (is_left_as_it_is(swapped.error()))
            (void)m_inner.rename_at(target.parent->get(), target.name, source.parent->get(), source.name,
                                    false);
        return left_as_it_is(std::string(ENTRY_REPLACED));
    }
    // A target outside the roots has no key, so the pins and handles of a folder moved there are
    // forgotten.
    moved(*from_key, to_key);
    return {};
}

IoStatus ConfinedPlatform::rename_noreplace(const Path& from, const Path& to) {
    return rename(from, to, false);
}

IoStatus ConfinedPlatform::rename_replace(const Path& from, const Path& to) {
    return rename(from, to, true);
}

// `entry` holds a share of the parent's handle until the function returns, so the descriptor stays
// open during the call even if another thread evicts the folder from m_open. The other calls built
// on entry_of() depend on this too.
IoResult<int> ConfinedPlatform::open_file(const Path& path, const platform::OpenMode& mode) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.open_file(path, mode);
    return m_inner.open_file_at(entry->parent->get(), entry->name, mode);
}

IoStatus ConfinedPlatform::set_modified_time(const Path& path, platform::FileTime modified) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.set_modified_time(path, modified);
    return m_inner.set_modified_time_at(entry->parent->get(), entry->name, modified);
}

// The listed folder is itself opened and pinned, not just its parent, so a link or an exchanged
// folder at `dir` gives an error instead of a listing.
IoResult<std::vector<platform::DirEntry>> ConfinedPlatform::list_dir(const Path& dir) {
    auto key = key_of(dir);
    if (!key)
        return m_inner.list_dir(dir);
    const Folder listed = ZUL_TRY(folder(*key));
    return m_inner.list_dir_at(listed->get());
}

IoResult<platform::FileInfo> ConfinedPlatform::symlink_status(const Path& path) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.symlink_status(path);
    return m_inner.symlink_status_at(entry->parent->get(), entry->name);
}

IoResult<platform::FileInfo> ConfinedPlatform::status(const Path& path) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.status(path);
    // The first look is made in the parent's handle and describes a link as a link. Only then is
    // the wrapped platform asked by full path; for anything else, and for an error, the first
    // answer stands.
    auto info = m_inner.symlink_status_at(entry->parent->get(), entry->name);
    if (info && info->type == platform::EntryType::Symlink)
        return m_inner.status(path);
    return info;
}

IoStatus ConfinedPlatform::remove_file(const Path& path) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.remove_file(path);
    // No call of moved() is needed, since folder() pins and keeps only folders.
    return m_inner.remove_file_at(entry->parent->get(), entry->name);
}

IoStatus ConfinedPlatform::remove_dir(const Path& path) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.remove_dir(path);
    ZUL_TRY(m_inner.remove_dir_at(entry->parent->get(), entry->name));
    // Without this the old pin would remain, and a new folder made under the same name would be
    // refused by folder() as a replaced one.
    moved(entry->key, std::nullopt);
    return {};
}

IoStatus ConfinedPlatform::remove_all(const Path& path) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.remove_all(path);
    // The tree removal opens each folder below the entry relative to its parent.
    ZUL_TRY(m_inner.remove_all_at(entry->parent->get(), entry->name));
    // The pins and handles of the folders below go as well, since moved() covers the whole subtree
    // of the key.
    moved(entry->key, std::nullopt);
    return {};
}

IoStatus ConfinedPlatform::create_directories(const Path& path, unsigned mode) {
    auto key = key_of(path);
    if (!key)
        return m_inner.create_directories(path, mode);
    // From the first folder down, each missing one made inside the one above it.
    for (std::size_t end = key->find('/');; end = key->find('/', end + 1)) {
        // For "R/a/b" the prefixes are "R", "R/a" and "R/a/b"; in the last round `end` is npos and
        // substr() gives the whole key.
        const std::string prefix = key->substr(0, end);
        auto made = folder(prefix);
        if (!made) {
            // Only a missing folder is made. A link, a replaced folder or a refused access ends
            // the call before anything is created below it.
            if (made.error().kind != IoKind::NotFound)
                return std::unexpected(made.error());
            const auto [parent_key, name] = split_key(prefix);
            const Folder parent = ZUL_TRY(folder(parent_key));
            auto created = m_inner.create_directory_at(parent->get(), name, mode);
            // Another thread or program may have made the folder since the look above, which is as
            // good as making it here. The opening that follows pins it, and fails if what is there
            // cannot be opened as a folder.
            if (!created && created.error().kind != IoKind::AlreadyExists)
                return created;
            ZUL_TRY(folder(prefix));
        }
        // This has to end the loop before its step expression runs, since npos + 1 wraps to 0 and
        // the search would start over from the first folder.
        if (end == std::string::npos)
            return {};
    }
}

IoResult<std::uint32_t> ConfinedPlatform::get_attributes(const Path& path) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.get_attributes(path);
    return m_inner.get_attributes_at(entry->parent->get(), entry->name);
}

IoStatus ConfinedPlatform::set_attributes(const Path& path, std::uint32_t attributes) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.set_attributes(path, attributes);
    return m_inner.set_attributes_at(entry->parent->get(), entry->name, attributes);
}

IoResult<std::uint64_t> ConfinedPlatform::file_index(const Path& path) {
    auto entry = ZUL_TRY(entry_of(path));
    if (!entry)
        return m_inner.file_index(path);
    return m_inner.file_index_at(entry->parent->get(), entry->name);
}

// ---- the wrapped platform's -----------------------------------------------------------------------------

IoResult<std::size_t> ConfinedPlatform::read_at(int fd, std::span<std::byte> buf, std::uint64_t offset) {
    // An open descriptor is bound to its file whatever happens to the path, so the calls that take
    // one need no key and no pin.
    return m_inner.read_at(fd, buf, offset);
}
IoResult<std::size_t> ConfinedPlatform::write_at(int fd, std::span<const std::byte> buf,
                                                 std::uint64_t offset) {
    return m_inner.write_at(fd, buf, offset);
}
IoStatus ConfinedPlatform::sync_file(int fd) {
    return m_inner.sync_file(fd);
}
IoStatus ConfinedPlatform::sync_filesystem(int fd) {
    return m_inner.sync_filesystem(fd);
}
IoStatus ConfinedPlatform::truncate_file(int fd, std::uint64_t length) {
    return m_inner.truncate_file(fd, length);
}
IoResult<platform::FileInfo> ConfinedPlatform::file_info(int fd) {
    return m_inner.file_info(fd);
}
IoStatus ConfinedPlatform::set_file_times(int fd, platform::FileTime accessed, platform::FileTime modified) {
    return m_inner.set_file_times(fd, accessed, modified);
}
void ConfinedPlatform::close_file(int fd) {
    m_inner.close_file(fd);
}
IoResult<platform::IdentifiedFile> ConfinedPlatform::identify_file(int fd) {
    return m_inner.identify_file(fd);
}
IoResult<platform::OpenedDir> ConfinedPlatform::open_directory(const Path& path) {
    // Handed on by path without forming a key, so a folder opened this way is neither pinned nor
    // kept in m_open.
    return m_inner.open_directory(path);
}
IoResult<platform::OpenedDir> ConfinedPlatform::open_directory_at(int dir, const std::string& name) {
    return m_inner.open_directory_at(dir, name);
}
IoResult<std::vector<platform::DirEntry>> ConfinedPlatform::list_dir_at(int dir) {
    return m_inner.list_dir_at(dir);
}
IoStatus ConfinedPlatform::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                     bool replace) {
    // Names relative to a caller's own descriptor have no key here. The call goes past
    // check_still_there() and moved(), and pins and kept handles stay as they are.
    return m_inner.rename_at(from_dir, from, to_dir, to, replace);
}
IoResult<int> ConfinedPlatform::open_file_at(int dir, const std::string& name,
                                             const platform::OpenMode& mode) {
    return m_inner.open_file_at(dir, name, mode);
}
IoResult<platform::FileInfo> ConfinedPlatform::symlink_status_at(int dir, const std::string& name) {
    return m_inner.symlink_status_at(dir, name);
}
IoStatus ConfinedPlatform::remove_file_at(int dir, const std::string& name) {
    return m_inner.remove_file_at(dir, name);
}
IoStatus ConfinedPlatform::remove_dir_at(int dir, const std::string& name) {
    return m_inner.remove_dir_at(dir, name);
}
IoStatus ConfinedPlatform::remove_all_at(int dir, const std::string& name) {
    return m_inner.remove_all_at(dir, name);
}
IoStatus ConfinedPlatform::create_directory_at(int dir, const std::string& name, unsigned mode) {
    return m_inner.create_directory_at(dir, name, mode);
}
IoResult<std::uint32_t> ConfinedPlatform::get_attributes_at(int dir, const std::string& name) {
    return m_inner.get_attributes_at(dir, name);
}
IoStatus ConfinedPlatform::set_attributes_at(int dir, const std::string& name, std::uint32_t attributes) {
    return m_inner.set_attributes_at(dir, name, attributes);
}
IoStatus ConfinedPlatform::set_modified_time_at(int dir, const std::string& name,
                                                platform::FileTime modified) {
    return m_inner.set_modified_time_at(dir, name, modified);
}
IoResult<std::uint64_t> ConfinedPlatform::file_index_at(int dir, const std::string& name) {
    return m_inner.file_index_at(dir, name);
}
IoStatus ConfinedPlatform::try_lock_exclusive(int fd) {
    return m_inner.try_lock_exclusive(fd);
}
IoStatus ConfinedPlatform::unlock_file(int fd) {
    return m_inner.unlock_file(fd);
}
void ConfinedPlatform::sleep_for(std::chrono::milliseconds duration) {
    // Waiting and the time of day both come from the wrapped platform, so one that substitutes its
    // own clock governs this layer too.
    m_inner.sleep_for(duration);
}
std::chrono::system_clock::time_point ConfinedPlatform::now() {
    return m_inner.now();
}
std::optional<Path> ConfinedPlatform::local_app_data_dir() {
    return m_inner.local_app_data_dir();
}
std::optional<Path> ConfinedPlatform::profile_dir() {
    return m_inner.profile_dir();
}
std::optional<Path> ConfinedPlatform::downloads_dir() {
    return m_inner.downloads_dir();
}
std::optional<Path> ConfinedPlatform::user_config_dir() {
    return m_inner.user_config_dir();
}
std::optional<Path> ConfinedPlatform::user_state_dir() {
    return m_inner.user_state_dir();
}
std::optional<Path> ConfinedPlatform::user_cache_dir() {
    return m_inner.user_cache_dir();
}
std::optional<Path> ConfinedPlatform::user_runtime_dir() {
    return m_inner.user_runtime_dir();
}
std::optional<Path> ConfinedPlatform::protection_key_dir() {
    return m_inner.protection_key_dir();
}
IoStatus ConfinedPlatform::remove_protection_key() {
    return m_inner.remove_protection_key();
}
std::vector<Path> ConfinedPlatform::user_special_dirs() {
    return m_inner.user_special_dirs();
}
int ConfinedPlatform::current_pid() {
    return m_inner.current_pid();
}
std::string ConfinedPlatform::executable_name() {
    return m_inner.executable_name();
}
IoResult<std::string> ConfinedPlatform::protect_data(const std::string& plain) {
    return m_inner.protect_data(plain);
}
std::optional<std::string> ConfinedPlatform::unprotect_data(const std::string& blob) {
    return m_inner.unprotect_data(blob);
}
std::optional<platform::MountInfo> ConfinedPlatform::mount_of(const Path& path) {
    // From here on, the queries that take paths pass them on in full, without a key or a look at
    // the pins.
    return m_inner.mount_of(path);
}
std::vector<platform::MountInfo> ConfinedPlatform::mounts() {
    return m_inner.mounts();
}
bool ConfinedPlatform::probe_path(const Path& path) {
    return m_inner.probe_path(path);
}
IoResult<std::vector<platform::FileHolder>> ConfinedPlatform::open_file_holders(
    const std::vector<Path>& files) {
    return m_inner.open_file_holders(files);
}
IoResult<std::vector<platform::FileWriter>> ConfinedPlatform::files_open_for_writing() {
    return m_inner.files_open_for_writing();
}
IoStatus ConfinedPlatform::reveal_in_file_manager(const Path& path) {
    return m_inner.reveal_in_file_manager(path);
}

}  // namespace zul::core::fileops
