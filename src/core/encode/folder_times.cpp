/*
 * Saves the modification times of a tree's directories in the journal and later sets them again,
 * matching directories by file identity so that renames in between do not matter.
 * record_folder_times reads the directories in parallel, then decides on the calling thread which
 * times to write and appends them together. restore_folder_times looks each directory up in the
 * evidence index and sets the time found. A directory that fails is skipped or logged, so it does
 * not stop the others.
 */
#include "core/encode/folder_times.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/encode/engine_pool.hpp"
#include "log/log.hpp"

namespace zul::core::encode {

namespace {

constexpr const char* T = log::TARGET_ENCODE;

// The identity and modification time of the directory at `dir`, read from one descriptor so that both
// describe the same directory; nothing when it cannot be read or is no longer a directory.
std::optional<FolderTime> read_folder_time(platform::Platform& platform, const std::string& dir) {
    // Opening a directory to read its identity is no access of the user's.
    auto fd = platform.open_file(dir, header_read_mode());
    if (!fd)
        return std::nullopt;
    platform::UniqueFd guard(platform, *fd);
    auto identified = platform.identify_file(*fd);
    if (!identified || identified->info.type != platform::EntryType::Directory)
        return std::nullopt;
    return FolderTime{identified->index, identified->info.modified};
}

}  // namespace

void record_folder_times(platform::Platform& platform, FlipJournal& journal,
                         const std::vector<std::string>& dirs, const FlipEvidenceIndex* earlier, bool whole,
                         const std::vector<std::string>& links) {
    struct Item {
        const std::string* dir = nullptr;
        std::optional<FolderTime> time;
    };
    // One slot per directory, sized up front: each worker fills only its own item, so no lock is
    // needed. The pointers refer into `dirs`, which outlives the items.
    std::vector<Item> items(dirs.size());
    for (std::size_t i = 0; i < dirs.size(); ++i)
        items[i].dir = &dirs[i];
    parallel_each(items, [&](Item& item) { item.time = read_folder_time(platform, *item.dir); });
    std::vector<FolderTime> times;
    times.reserve(items.size());
    // The identities met, for a relock's walk of the whole tree only.
    const bool settle = earlier != nullptr && whole;
    std::unordered_set<std::uint64_t> met;
    bool all_known = true;
    for (const auto& item : items) {
        if (!item.time) {
            // An unreadable directory may be one the journal records. If 7 and 9 are recorded and
            // 9 cannot be read, only 7 is met, and 9 would wrongly be marked gone.
            all_known = false;
            continue;
        }
        if (settle)
            met.insert(item.time->file_index);
        // A live record is left alone: if it says 100 and the directory now reads 250, 100 stays
        // the time to restore. A gone record is written again with its earlier time, not the one
        // just read.
        const FolderTime* had = earlier != nullptr ? earlier->find_time(item.time->file_index) : nullptr;
        if (had == nullptr)
            times.push_back(*item.time);
        else if (had->gone)
            times.push_back(FolderTime{had->file_index, had->modified});
    }
    if (settle && all_known) {
        std::unordered_set<std::string> link_names;
        // Only the last path component is kept, so a link anywhere in the tree counts when its
        // name matches.
        for (const auto& link : links)
            link_names.insert(std::filesystem::path(link).filename().native());
        auto link_in_place = [&](std::uint64_t folder) {
            const std::optional<NamePair> names = earlier->find_name(folder);
            return names &&
                   (link_names.contains(names->plain_name) || link_names.contains(names->encoded_name));
        };
        const auto unmet = earlier->recorded_folders_unmet(
            [&](std::uint64_t folder) { return met.contains(folder) || link_in_place(folder); });
        for (const FolderTime& time : unmet) {
            log::info(T,
                      "[LOCK] A folder the journal records ({:016x}) is no longer in the tree: recorded gone",
                      time.file_index);
            // The old time is kept in the gone record, so a later relock that meets the folder
            // again can still take it from there.
            times.push_back(FolderTime{time.file_index, time.modified, true});
        }
    }
    if (auto appended = journal.append_times(times); !appended) {
        log::warn(T, "[LOCK] Could not record the times of {} folder(s): {}", times.size(),
                  appended.error().to_string());
    }
}

std::size_t restore_folder_times(platform::Platform& platform, const FlipEvidenceIndex& evidence,
                                 const std::vector<std::string>& dirs) {
    // Without recorded times no lookup could match, so the identity reads are saved.
    if (evidence.time_count() == 0)
        return 0;
    // Atomic because the pool's workers count into it at the same time; only a time that was
    // really set is counted.
    std::atomic<std::size_t> restored{0};
    parallel_each(dirs, [&](const std::string& dir) {
        auto index = platform.file_index(dir);
        if (!index)
            return;
        const FolderTime* time = evidence.find_time(*index);
        if (time == nullptr)
            return;
        if (auto set = platform.set_modified_time(dir, time->modified); !set) {
            log::warn(T, "[UNLOCK] Could not give {} back its modification time: {}",
                      platform::path_text(dir), set.error().to_string());
            return;
        }
        restored.fetch_add(1);
    });
    return restored.load();
}

}  // namespace zul::core::encode
