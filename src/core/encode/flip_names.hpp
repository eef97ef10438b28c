#pragma once
// The names a file has while its header is flipped, and what each of them lets the lock, the unlock and
// the repairs do with the file.  One place decides them, so that the three read a "~" or "~~" name alike.
//
// During a flip a file X is renamed X + "~~" (the window: its header may be either way round), its header
// is inverted, and it is renamed X + "~" (done: inverted).  A name of either form is only a claim: the
// program treats the file as its own (inverts it, strips the suffix, decodes the stem) when the folder's
// flip evidence names it (is_flip_leftover, evidence_naming).  For a "~~" file the evidence also tells
// which way its header is, and with no record nobody knows: the file is not the program's to touch.  The
// unlock and the repairs leave it as it is and report it; to a relock it is a file like any other, which
// enters the window under its whole name with its header taken as found.

#include <string>
#include <string_view>

#include "core/encode/flip_journal.hpp"

namespace zul::core::encode {

// Suffixes of a file during (DIRTY) and after (CLEAN) its header flip.
inline constexpr std::string_view CLEAN_SUFFIX = "~";
inline constexpr std::string_view DIRTY_SUFFIX = "~~";

// What a file's name says about its place in the flip.
enum class FlipNameForm {
    Plain,  // no "~" at the end
    Clean,  // exactly one "~" at the end (the name "~" included): flipped, if the file is the program's
    Dirty,  // "~~" at the end (the name "~~" included): inside the window, if the file is the program's
};

// A name taken apart: its form and its stem (the name less its suffix; the whole name when Plain).
struct FlipName {
    FlipNameForm form = FlipNameForm::Plain;
    std::string_view stem;
};

constexpr FlipName parse_flip_name(std::string_view name) {
    if (name.ends_with(DIRTY_SUFFIX))
        return {FlipNameForm::Dirty, name.substr(0, name.size() - DIRTY_SUFFIX.size())};
    if (name.ends_with(CLEAN_SUFFIX))
        return {FlipNameForm::Clean, name.substr(0, name.size() - CLEAN_SUFFIX.size())};
    return {FlipNameForm::Plain, name};
}

// True when the name ends in exactly one "~" (the name "~" included).
constexpr bool ends_in_one_tilde(std::string_view name) {
    return parse_flip_name(name).form == FlipNameForm::Clean;
}

// True when the name ends in "~~".
constexpr bool ends_in_two_tildes(std::string_view name) {
    return parse_flip_name(name).form == FlipNameForm::Dirty;
}

// What may be done with a "~~" file, by what the evidence says of its header (classify_header).
enum class WindowFileRule {
    Complete,    // Plain or Flipped: finish it toward the run's direction, flipping only when needed
    Mismatched,  // Neither: a record exists and the header matches neither state; left, reported
    Unrecorded,  // Unknown: no record (or none that can be read); left, reported
};

constexpr WindowFileRule window_file_rule(HeaderEvidence state) {
    switch (state) {
        case HeaderEvidence::Plain:
        case HeaderEvidence::Flipped:
            return WindowFileRule::Complete;
        case HeaderEvidence::Neither:
            return WindowFileRule::Mismatched;
        case HeaderEvidence::Unknown:
            break;
    }
    return WindowFileRule::Unrecorded;
}

// The reason a "~~" file left for the user is reported under, by the repairs' scan and by an unlock that
// leaves it for want of a record alike.
inline constexpr std::string_view WINDOW_FILE_REASON =
    "Flip operation interrupted mid-write (dirty `~~` suffix)";

// The reason of a "~~" file the unlock leaves because its header matches neither recorded state.
inline constexpr std::string_view MISMATCHED_WINDOW_FILE_REASON =
    "recovery flip: header matches neither recorded state";

// The window name of a file a relock found as stem + "~~" and took through the window once more
// (stem + "~~~~"); it leaves it as stem + "~~~".
inline std::string rewindowed_name(std::string_view stem) {
    return std::string(stem) + std::string(DIRTY_SUFFIX) + std::string(DIRTY_SUFFIX);
}

}  // namespace zul::core::encode
