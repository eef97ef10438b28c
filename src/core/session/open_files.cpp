/*
 * Answers which other programs hold files of a folder open, by collecting a bounded list of paths
 * and asking the platform about just those. The check first walks the tree for its sample, then
 * passes that sample on, drops this process from the answer and reduces the rest to one entry per
 * program name. An empty answer therefore says only that no sampled file was reported as held. No
 * state is kept between calls.
 */
#include "core/session/open_files.hpp"

#include <algorithm>
#include <deque>

#include "log/log.hpp"

namespace zul::core::session {

using platform::EntryType;

nlohmann::ordered_json to_json(const OpenFileHolder& holder) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = holder.path;
    json["process"] = holder.process;
    return json;
}

std::vector<std::filesystem::path> sample_folder_files(platform::Platform& platform,
                                                       const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> sample;
    std::deque<std::filesystem::path> queue{folder};
    // The limit is tested here to stop opening more directories, and again inside the listing to
    // stop part way through one. With 150 files in the folder and 80 in its first subfolder, 50
    // come from the subfolder and the walk ends at 200.
    while (!queue.empty() && sample.size() < OPEN_FILE_SAMPLE_LIMIT) {
        const std::filesystem::path dir = std::move(queue.front());
        queue.pop_front();
        auto listing = platform.list_dir(dir);
        if (!listing)
            continue;
        for (const auto& entry : *listing) {
            if (sample.size() >= OPEN_FILE_SAMPLE_LIMIT)
                break;
            switch (entry.type) {
                case EntryType::Directory:
                    queue.push_back(dir / entry.name);
                    break;
                case EntryType::Symlink:
                    // Never followed: the check must not leave the folder or loop.
                    break;
                // Whatever is neither a directory nor a link counts as a file.
                default:
                    sample.push_back(dir / entry.name);
                    break;
            }
        }
    }
    return sample;
}

platform::IoResult<std::vector<OpenFileHolder>> find_open_file_holders(platform::Platform& platform,
                                                                       const std::filesystem::path& folder) {
    const auto sample = sample_folder_files(platform, folder);
    // A folder that cannot be listed also ends here, as an empty answer and not as an error.
    if (sample.empty())
        return std::vector<OpenFileHolder>{};
    auto found = platform.open_file_holders(sample);
    if (!found) {
        // A failed check must not read as "no program holds files": the caller answers the failure.
        log::warn(log::TARGET_ENCODE, "[RM] Could not read the process table for {}: {}",
                  platform::path_text(folder), found.error().to_string());
        return std::unexpected(std::move(found.error()));
    }

    const int own_pid = platform.current_pid();
    const std::string folder_text = platform::path_text(folder);
    std::vector<OpenFileHolder> holders;
    for (const auto& holder : *found) {
        // Only this very process is left out; another process of the same program has its own pid
        // and stays in.
        if (holder.pid == own_pid)
            continue;
        holders.push_back(
            OpenFileHolder{folder_text, platform::path_text(std::filesystem::path(holder.process_name))});
    }

    // Every holder has the folder's path, so those of one program are alike and their order is moot.
    std::ranges::sort(holders, {}, &OpenFileHolder::process);
    // Only neighbouring equals are dropped, so the sort must come first: b, a, b becomes a, b, b
    // and then a, b.
    const auto [first, last] = std::ranges::unique(holders, {}, &OpenFileHolder::process);
    holders.erase(first, last);
    return holders;
}

}  // namespace zul::core::session
