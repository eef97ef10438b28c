/*
 * Walks a folder tree with a stack of directory listings, gathers its files, directories and
 * links, and orders path lists by depth. The walker hands each entry to a callback, whose answer
 * decides whether a directory is listed and pushed. The collector is built on that walker: its
 * callbacks fill one result and always let the walk go on. Both sorting overloads share one
 * template, which moves the paths within their own vector unless the list is too long for 32-bit
 * positions.
 */
#include "core/fileops/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/fileops/reserved_names.hpp"
#include "log/log.hpp"

namespace zul::core::fileops {

using platform::EntryType;

std::string WalkError::to_string() const {
    return fmt::format("IO error for operation on {}: {}", platform::path_text(path), error.to_string());
}

namespace {

// A directory being walked, with its listing and the index of the entry to visit next. A child's
// frame sits above its parent's, so the parent resumes where it left off once the child is popped.
struct Frame {
    std::filesystem::path dir;
    std::size_t depth = 0;
    std::vector<platform::DirEntry> entries;
    std::size_t next = 0;
};

}  // namespace

platform::IoResult<std::vector<platform::DirEntry>> list_dir_twice(platform::Platform& platform,
                                                                   const std::filesystem::path& dir) {
    auto entries = platform.list_dir(dir);
    if (entries)
        return entries;
    // The second answer stands whether it succeeds or not, and the first error is dropped.
    return platform.list_dir(dir);
}

void walk_tree(platform::Platform& platform, const std::filesystem::path& root, const WalkEntryFn& on_entry,
               const WalkErrorFn& on_error) {
    auto report_error = [&](const std::filesystem::path& path, std::size_t depth, platform::IoError error) {
        if (!on_error)
            return WalkControl::Continue;
        return on_error(WalkError{path, depth, std::move(error)});
    };

    // An explicit stack instead of recursion: a user's tree may be deeper than the thread's stack allows.
    std::vector<Frame> stack;
    // Lists a directory that the callback wants entered; false when the walk is to stop.
    auto enter = [&](const std::filesystem::path& dir, std::size_t depth) {
        auto listing = list_dir_twice(platform, dir);
        // Only Stop ends the walk here. SkipChildren from the error callback acts like Continue,
        // since no frame was pushed and there is nothing to skip.
        if (!listing)
            return report_error(dir, depth, std::move(listing.error())) != WalkControl::Stop;
        stack.push_back(Frame{dir, depth, std::move(*listing), 0});
        return true;
    };

    auto root_info = platform.symlink_status(root);
    if (!root_info) {
        // The callback's answer is ignored because without a root there is nothing left to walk.
        report_error(root, 0, std::move(root_info.error()));
        return;
    }
    const WalkControl root_control = on_entry(WalkEntry{root, root_info->type, 0});
    // A root that is not a directory gets its one callback and the walk ends. SkipChildren on the
    // root has the same effect as Stop.
    if (root_control != WalkControl::Continue || root_info->type != EntryType::Directory)
        return;
    if (!enter(root, 0))
        return;

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the entry is handled, so that after a child directory is
        // finished the parent continues with the next sibling instead of entering the same one
        // again.
        const platform::DirEntry& entry = frame.entries[frame.next++];
        std::filesystem::path path = frame.dir / entry.name;
        const std::size_t depth = frame.depth + 1;
        const EntryType type = entry.type;
        // `frame` may dangle once enter() pushes, so nothing of it is used after the callback.
        const WalkControl control = on_entry(WalkEntry{path, type, depth});
        if (control == WalkControl::Stop)
            return;
        if (control == WalkControl::Continue && type == EntryType::Directory) {
            if (!enter(path, depth))
                return;
        }
    }
}

std::size_t path_component_count(const std::filesystem::path& path) {
    std::size_t count = 0;
    // Iterating "/a/b" gives "/", "a" and "b", which counts as 3. A trailing slash adds an empty
    // component, skipped here so that "/a/b/" also counts as 3.
    for (const auto& component : path) {
        if (!component.empty())
            ++count;
    }
    return count;
}

namespace {

std::size_t component_count(const std::string& path) {
    return text_component_count(path);
}

std::size_t component_count(const std::filesystem::path& path) {
    return path_component_count(path);
}

template <typename Path>
void sort_by_depth(std::vector<Path>& paths) {
    if (paths.size() < 2)
        return;
    // Paths of one depth keep their order: the position breaks the tie (std::stable_sort is not used, as
    // libstdc++ 12's calls a deprecated function that clang warns about).  Only the keys are sorted, one
    // word a path, and the paths then moved into place along the cycles of that order: a list of a large
    // folder is never copied beside itself.
    struct Key {
        std::uint32_t depth;
        std::uint32_t position;
    };
    // Key holds positions in 32 bits, so a longer list takes this path with full-width pairs and a
    // second vector.
    if (paths.size() > UINT32_MAX) {
        std::vector<std::pair<std::size_t, std::size_t>> wide;
        wide.reserve(paths.size());
        // Subtracting the depth from SIZE_MAX lets the plain ascending pair sort put deeper paths
        // first: depth 5 gives a smaller key than depth 3. Equal depths fall back to the position.
        for (std::size_t i = 0; i < paths.size(); ++i)
            wide.emplace_back(SIZE_MAX - component_count(paths[i]), i);
        std::ranges::sort(wide);
        std::vector<Path> sorted;
        sorted.reserve(paths.size());
        for (const auto& [depth, position] : wide)
            sorted.push_back(std::move(paths[position]));
        paths = std::move(sorted);
        return;
    }
    std::vector<Key> keys;
    keys.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Depths beyond 32 bits are capped rather than wrapped, as a wrapped depth would sort a
        // very deep path among the shallow ones.
        const std::size_t depth = std::min<std::size_t>(component_count(paths[i]), UINT32_MAX);
        keys.push_back(Key{static_cast<std::uint32_t>(depth), static_cast<std::uint32_t>(i)});
    }
    std::ranges::sort(keys, [](const Key& a, const Key& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.position < b.position;
    });
    // Slot i takes the path at keys[i].position; a slot once filled is marked by its key's position
    // becoming its own index.
    for (std::size_t start = 0; start < keys.size(); ++start) {
        // Such a slot either held the right path from the start or was filled by an earlier cycle.
        if (keys[start].position == start)
            continue;
        // Lifting out the first path frees its slot, and each move then frees the next one. For
        // depths 2, 4, 3 the sorted positions are 1, 2, 0: path 0 is held, path 1 goes to slot 0,
        // path 2 to slot 1, and the held path to slot 2, giving 4, 3, 2.
        Path held = std::move(paths[start]);
        std::size_t slot = start;
        while (keys[slot].position != start) {
            const std::size_t from = keys[slot].position;
            paths[slot] = std::move(paths[from]);
            keys[slot].position = static_cast<std::uint32_t>(slot);
            slot = from;
        }
        paths[slot] = std::move(held);
        keys[slot].position = static_cast<std::uint32_t>(slot);
    }
}

}  // namespace

void sort_deepest_first(std::vector<std::filesystem::path>& paths) {
    sort_by_depth(paths);
}

void sort_deepest_first(std::vector<std::string>& paths) {
    sort_by_depth(paths);
}

CollectedFiles collect_folder_files(platform::Platform& platform, const std::filesystem::path& root,
                                    manifest::FailureOperation operation,
                                    const std::function<bool(const std::string&)>& keep) {
    CollectedFiles result;
    walk_tree(
        platform, root,
        [&](const WalkEntry& entry) {
            // A file that keep refuses matches none of the later branches either, so it appears in
            // no list, not even reserved_below_root.
            if (entry.type == EntryType::File && (!keep || keep(entry.path.native()))) {
                if (!is_reserved_file_name(entry.path.filename().native()))
                    result.files.add(entry.path.native());
                else if (entry.depth > 1)
                    result.reserved_below_root.push_back(entry.path);
            } else if (entry.type == EntryType::Directory) {
                result.directories.push_back(entry.path.native());
            } else if (entry.type == EntryType::Symlink && entry.depth > 0) {
                // The depth test leaves out a root that is itself a link.
                result.links.push_back(entry.path.native());
            }
            return WalkControl::Continue;
        },
        [&](const WalkError& error) {
            const std::string text = error.to_string();
            log::warn(log::TARGET_ENCODE, "Failed to read entry during file walk: {}", text);
            result.failures.push_back(manifest::FailureRecord{platform::path_text(error.path),
                                                              fmt::format("File walk failed: {}", text),
                                                              operation, manifest::Phase::WalkFiles});
            // An unreadable directory costs only its own subtree, and what lies beside it is still
            // collected.
            return WalkControl::Continue;
        });
    // The walk meets parents before their contents, so the files are put in order once all are in.
    // The directories and links stay in walk order.
    result.files.sort_deepest_first();
    return result;
}

}  // namespace zul::core::fileops
