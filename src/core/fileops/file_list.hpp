#pragma once
// The files of a large walk, held compactly: a table of their folders and, per file, the index of its
// folder and its name, the names kept one after another in blocks of an arena of the list's own.  A file
// costs about its name's bytes and one small entry, not a path text of its own; its path is made when a
// call needs one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zul::core::fileops {

// The number of components of a path's text as path_component_count counts them, without building the
// path: the root separator, then every non-empty name between separators.
std::size_t text_component_count(std::string_view path);

class FileList {
  public:
    FileList();
    FileList(FileList&&) noexcept;
    FileList& operator=(FileList&&) noexcept;
    ~FileList();

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

    // Appends the file at `path`, which holds a '/': its folder is the text before the last one.
    void add(std::string_view path);

    // The text of the path of file `i`: its folder, '/', its name.
    std::string path(std::size_t i) const;
    // The name of file `i` (valid until the list is changed or sorted).
    std::string_view name(std::size_t i) const { return {m_entries[i].name, m_entries[i].length}; }
    // The folder of file `i`.
    const std::string& folder(std::size_t i) const { return m_folders[m_entries[i].folder]; }

    // File `i` now has the name `name` in the same folder.  Calls for different files may run at once,
    // also beside calls that read other files; never beside add, keep or sort_deepest_first.
    void rename(std::size_t i, std::string_view name);

    // Keeps the files whose `keep` mark is non-zero (by index, one per file), in their order, and gives
    // back the room of the others' names.
    void keep(const std::vector<char>& keep);

    // Sorts the files by the component count of their paths (fileops::path_component_count), most first;
    // files of one count keep their order.
    void sort_deepest_first();

  private:
    struct Entry {
        const char* name;
        std::uint32_t length;
        std::uint32_t folder;
    };
    // Names are copied into blocks that never move, so an entry's name stays where it is when another
    // is added.
    struct Arena {
        std::mutex lock;
        std::vector<std::unique_ptr<char[]>> blocks;
        std::size_t left = 0;  // room at the end of the last block
        char* end = nullptr;   // where the next name goes in it
        const char* store(std::string_view name);
    };
    std::uint32_t folder_index(std::string_view folder);

    std::vector<std::string> m_folders;
    // Each folder's index in m_folders.
    std::unordered_map<std::string, std::uint32_t> m_folder_of;
    std::uint32_t m_last_folder = UINT32_MAX;
    std::vector<Entry> m_entries;
    std::unique_ptr<Arena> m_arena;
};

}  // namespace zul::core::fileops
