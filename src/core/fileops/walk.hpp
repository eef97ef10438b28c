#pragma once
// Walking a folder tree through the platform layer: a general pre-order walker that reports links without
// following them, and the regular-file collection the engines work from.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileops/file_list.hpp"
#include "core/manifest/failure_record.hpp"
#include "platform/platform.hpp"

namespace zul::core::fileops {

// One entry met by walk_tree.
struct WalkEntry {
    std::filesystem::path path;  // the root joined with the entry's names
    platform::EntryType type;    // of the entry itself; a link is Symlink and is never entered
    std::size_t depth = 0;       // 0 for the root, 1 for its direct entries, ...
};

// One entry or directory that walk_tree could not read.
struct WalkError {
    std::filesystem::path path;  // the path the failing call named
    std::size_t depth = 0;       // depth of that path
    platform::IoError error;

    // "IO error for operation on {path}: {error}", the walker's text for the failure.
    std::string to_string() const;
};

// What the entry callback asks of the walk.
enum class WalkControl {
    Continue,      // go on, entering the entry when it is a directory
    SkipChildren,  // go on, but do not enter this directory
    Stop,          // end the walk now
};

using WalkEntryFn = std::function<WalkControl(const WalkEntry&)>;
using WalkErrorFn = std::function<WalkControl(const WalkError&)>;

// list_dir, asked once more when it fails: a pass that cannot read a directory leaves every name below
// it as it is, so a passing error must not decide that.
platform::IoResult<std::vector<platform::DirEntry>> list_dir_twice(platform::Platform& platform,
                                                                   const std::filesystem::path& dir);

// Walks the tree under `root` depth-first: the root first (depth 0), each directory before its contents,
// entries in the order the listing returns them, links reported but never followed, no depth limit.  A
// root or directory that cannot be read (list_dir_twice) is reported to `on_error` (when given) and the walk
// goes on beside it.  Never fails as a whole and never changes anything on disk.
void walk_tree(platform::Platform& platform, const std::filesystem::path& root, const WalkEntryFn& on_entry,
               const WalkErrorFn& on_error = {});

// The regular files of a folder and the records of the entries the walk could not read.
struct CollectedFiles {
    // Deepest first: a run over a large folder holds one entry and one name per file, and a file's path
    // is built only where a call needs one.
    FileList files;
    std::vector<manifest::FailureRecord> failures;  // in the order met
    // Regular files below the root's own entries that carry a reserved name: no recovery file of the
    // folder lives there, so they are the user's, left out of `files` all the same.
    std::vector<std::filesystem::path> reserved_below_root;
    // Every directory of the tree, the root first, in the walk's order (links left out).
    std::vector<std::string> directories;
    // Every link below the root, in the walk's order: never entered.
    std::vector<std::string> links;
};

// Lists the regular files under `root` (links, special files and the program's own reserved files left
// out, at every depth), sorted deepest first; each unreadable entry becomes a "walk_files" record with
// the given operation and a warn line.  Never fails as a whole.
// `keep`, when given, is asked of every regular file (its path's text) and leaves out those it answers
// false for.
CollectedFiles collect_folder_files(platform::Platform& platform, const std::filesystem::path& root,
                                    manifest::FailureOperation operation,
                                    const std::function<bool(const std::string&)>& keep = {});

// The number of components of a path as the deepest-first order counts them (the root separator counts).
std::size_t path_component_count(const std::filesystem::path& path);

// Sorts paths by component count, most first; stable, so equal counts keep their order.
void sort_deepest_first(std::vector<std::filesystem::path>& paths);
void sort_deepest_first(std::vector<std::string>& paths);

}  // namespace zul::core::fileops
