/*
 * Turns a phase into its text and back through one table that both directions share.
 */
#include "core/manifest/phase.hpp"

#include <array>

namespace zul::core::manifest {

namespace {

// Kept in the order of Phase's enumerators by hand, since the assertion checks the count and the
// last value: RenameRoot, value 3, picks "rename_root".
constexpr auto PHASE_TEXTS = std::to_array<std::string_view>(
    {"rename_files", "flip_headers", "rename_dirs", "rename_root", "set_hidden", "remove_hidden",
     "recovery_file", "flush", "walk_files", "locate_folder", "root_and_hidden", "unflip_and_decode"});
static_assert(PHASE_TEXTS.size() == PHASE_COUNT &&
                  std::to_underlying(Phase::UnflipAndDecode) + 1 == PHASE_COUNT,
              "one text per phase");

}  // namespace

std::string_view to_text(Phase phase) {
    return PHASE_TEXTS[static_cast<std::size_t>(phase)];
}

std::optional<Phase> parse_phase(std::string_view text) {
    return value_of_text<Phase>(PHASE_TEXTS, text);
}

}  // namespace zul::core::manifest
