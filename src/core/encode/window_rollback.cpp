#include "core/encode/window_rollback.hpp"

#include <cstdint>

#include "core/encode/header_evidence.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "log/log.hpp"

namespace zul::core::encode {

bool roll_back_window(platform::Platform& platform, FlipLength length, const WindowRollback& file) {
    bool flipped_back = false;
    // An empty span reads the same either way round, so there is nothing to bring back: the flip of it
    // wrote nothing, and whatever bytes are at the name now are not this run's to invert.
    if (file.evidence != nullptr) {
        if (file.evidence->span == 0)
            return static_cast<bool>(platform.rename_noreplace(file.dirty, file.before));
        const FlipEvidence& evidence = *file.evidence;
        // The header is compared in the file the evidence was taken of, and flipped back only in the file
        // compared, while it is still the bytes found.
        const WindowHeader now =
            classify_window_header(platform, file.dirty, [&evidence](std::uint64_t index) {
                return index == evidence.file_index ? std::optional<FlipEvidence>(evidence) : std::nullopt;
            });
        if (now.state != file.before_state) {
            const HeaderEvidence other =
                file.before_state == HeaderEvidence::Plain ? HeaderEvidence::Flipped : HeaderEvidence::Plain;
            if (now.state != other)
                return false;
            const bool inverted = now.state == HeaderEvidence::Flipped;
            bool refused = false;
            const ExpectedHeader expected{evidence, now.file, inverted,
                                          inverted ? FILE_REPLACED_BEFORE_RESTORE : FILE_REPLACED_BEFORE_FLIP,
                                          now.first_read};
            if (auto flipped = fileops::flip_header(platform, file.dirty, length.bytes(),
                                                    expected_header_check(length, expected, refused));
                !flipped) {
                if (refused) {
                    log::warn(log::TARGET_ENCODE, "{} stays in the window: {}",
                              platform::path_text(file.dirty), flipped.error().to_string());
                }
                return false;
            }
            if (classify_header(platform, file.dirty, evidence) != file.before_state)
                return false;
            flipped_back = true;
        }
    } else if (file.header_changed) {
        // Unchecked: without evidence nothing was read of the file this run flipped, so nothing tells it
        // from another put at its name since.  The engines and the repairs take evidence of every file
        // whose header they invert, through the descriptor that reads its identity; they come here without
        // it only for a length that inverts nothing, where this flip writes nothing either.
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
