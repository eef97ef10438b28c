#include "core/encode/window_rollback.hpp"

#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"

namespace zul::core::encode {

bool roll_back_window(platform::Platform& platform, FlipLength length, const WindowRollback& file) {
    bool flipped_back = false;
    // An empty span reads the same either way round, so there is nothing to bring back.
    if (file.evidence != nullptr && file.evidence->span > 0) {
        HeaderEvidence now = classify_header(platform, file.dirty, *file.evidence);
        if (now != file.before_state) {
            const HeaderEvidence other =
                file.before_state == HeaderEvidence::Plain ? HeaderEvidence::Flipped : HeaderEvidence::Plain;
            if (now != other)
                return false;
            if (!fileops::flip_header(platform, file.dirty, length.bytes()))
                return false;
            if (classify_header(platform, file.dirty, *file.evidence) != file.before_state)
                return false;
            flipped_back = true;
        }
    } else if (file.header_changed) {
        if (!fileops::flip_header(platform, file.dirty, length.bytes()))
            return false;
        flipped_back = true;
    }
    // The header put back must be on the disk before a name outside the window says what it is.
    if (flipped_back && !fileops::flush_file(platform, file.dirty))
        return false;
    return static_cast<bool>(platform.rename_noreplace(file.dirty, file.before));
}

}  // namespace zul::core::encode
