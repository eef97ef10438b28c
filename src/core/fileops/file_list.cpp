/*
 * Stores each file as a folder index plus a pointer into blocks of name bytes, and builds whole
 * paths only on request. Adding a file splits its path at the last slash, looks the folder up in a
 * shared table and copies the name into the arena. Renaming stores a fresh copy and leaves the old
 * bytes behind; filtering reclaims them by copying the surviving names into a new arena. Sorting
 * moves only the entries, so name pointers and folder indexes stay valid.
 */
#include "core/fileops/file_list.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zul::core::fileops {

namespace {

// Bytes of one block of names: a few hundred names each.
constexpr std::size_t BLOCK_SIZE = 64 * 1024;

}  // namespace

// Counts at each change from separator to name, so repeated and trailing slashes add nothing:
// "/a//b/" gives 1 for the root, then a and b, 3 in all.
std::size_t text_component_count(std::string_view path) {
    std::size_t count = path.starts_with('/') ? 1 : 0;
    bool in_name = false;
    for (const char c : path) {
        if (c == '/') {
            in_name = false;
        } else if (!in_name) {
            in_name = true;
            ++count;
        }
    }
    return count;
}

FileList::FileList() : m_arena(std::make_unique<Arena>()) {}
FileList::FileList(FileList&&) noexcept = default;
FileList& FileList::operator=(FileList&&) noexcept = default;
FileList::~FileList() = default;

const char* FileList::Arena::store(std::string_view name) {
    if (name.size() > left) {
        // A name longer than a block (no file system here allows one) gets a block of its own.
        const std::size_t size = std::max(BLOCK_SIZE, name.size());
        blocks.push_back(std::make_unique<char[]>(size));
        end = blocks.back().get();
        left = size;
    }
    char* at = end;
    // Before the first block exists the end pointer is null, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (!name.empty())
        std::memcpy(at, name.data(), name.size());
    end += name.size();
    left -= name.size();
    return at;
}

std::uint32_t FileList::folder_index(std::string_view folder) {
    // Consecutive files of one folder skip the hash lookup and the temporary string it needs.
    if (m_last_folder != UINT32_MAX && m_folders[m_last_folder] == folder)
        return m_last_folder;
    auto [it, added] =
        m_folder_of.try_emplace(std::string(folder), static_cast<std::uint32_t>(m_folders.size()));
    if (added)
        m_folders.emplace_back(folder);
    m_last_folder = it->second;
    return it->second;
}

void FileList::add(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = path.substr(0, slash);
    const std::string_view name = path.substr(slash + 1);
    const std::uint32_t index = folder_index(folder);
    m_entries.push_back(Entry{m_arena->store(name), static_cast<std::uint32_t>(name.size()), index});
}

std::string FileList::path(std::size_t i) const {
    const std::string& folder = m_folders[m_entries[i].folder];
    std::string out;
    out.reserve(folder.size() + 1 + m_entries[i].length);
    out += folder;
    out += '/';
    out.append(m_entries[i].name, m_entries[i].length);
    return out;
}

void FileList::rename(std::size_t i, std::string_view name) {
    const char* stored;
    {
        std::lock_guard guard(m_arena->lock);
        stored = m_arena->store(name);
    }
    // Written outside the lock: only the arena is shared between renames of different files.
    m_entries[i].name = stored;
    m_entries[i].length = static_cast<std::uint32_t>(name.size());
}

void FileList::keep(const std::vector<char>& keep) {
    auto arena = std::make_unique<Arena>();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (i >= keep.size() || keep[i] == 0)
            continue;
        Entry entry = m_entries[i];
        entry.name = arena->store(std::string_view(entry.name, entry.length));
        // The write position never passes the read position, so no unread entry is overwritten.
        m_entries[kept++] = entry;
    }
    m_entries.resize(kept);
    m_entries.shrink_to_fit();
    // The old arena must live until here, as the names were copied out of it.
    m_arena = std::move(arena);
}

void FileList::sort_deepest_first() {
    if (m_entries.size() < 2)
        return;
    // A counting sort by depth: files of one depth keep their order, and the entries are copied once.
    std::vector<std::uint32_t> depth_of(m_folders.size());
    std::size_t deepest = 0;
    for (std::size_t f = 0; f < m_folders.size(); ++f) {
        // The folder of a file right below "/" is empty; its path "/name" counts the separator too.
        const std::size_t folder = m_folders[f].empty() ? 1 : text_component_count(m_folders[f]);
        depth_of[f] = static_cast<std::uint32_t>(folder + 1);
        deepest = std::max<std::size_t>(deepest, depth_of[f]);
    }
    // starts[d]: where the files of depth d begin, the deepest first.
    std::vector<std::size_t> starts(deepest + 2, 0);
    for (const Entry& entry : m_entries)
        ++starts[deepest - depth_of[entry.folder] + 1];
    // Turns counts into start positions: depths 3, 2, 3 give counts 0, 2, 1, 0, 0 and starts 0, 2,
    // 3, 3, 3, so the depth 3 files take places 0 and 1 and the other takes 2.
    for (std::size_t d = 1; d < starts.size(); ++d)
        starts[d] += starts[d - 1];
    std::vector<Entry> sorted(m_entries.size());
    for (const Entry& entry : m_entries)
        sorted[starts[deepest - depth_of[entry.folder]]++] = entry;
    m_entries = std::move(sorted);
}

}  // namespace zul::core::fileops
