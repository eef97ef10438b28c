/*
 * Keys the files open for writing by identity, and flushes a pass's file system, logging a failure
 * before returning it.
 */
#include "core/encode/pass_context.hpp"

#include "core/fileops/fs_helpers.hpp"
#include "log/log.hpp"

namespace zul::core::encode {

HeldFiles held_files(const std::vector<platform::FileWriter>& writers) {
    HeldFiles held;
    // Device and inode name the file itself, so any hard link to it matches.
    for (const auto& writer : writers)
        held.emplace(std::pair{writer.device, writer.inode}, writer.process_name);
    return held;
}

platform::IoStatus PassJobs::flush_window() const {
    // One flush covers everything pending under root, not one per file.
    auto flushed = fileops::flush_file_system(ctx.platform, root);
    if (!flushed)
        log::error(log::TARGET_ENCODE, "[{}] Failed to flush the flip window: {}", run_tag(ctx.kind),
                   flushed.error().to_string());
    return flushed;
}

}  // namespace zul::core::encode
