#pragma once
// Names of the program's own files inside a managed folder, which every walk and scan leaves alone.

#include <string_view>

namespace zul::core::fileops {

// The recovery file kept inside each locked folder.
inline constexpr std::string_view SIDECAR_FILE_NAME = ".zul-recovery";
// The name the recovery file is written under before it is moved into place.
inline constexpr std::string_view SIDECAR_TEMP_FILE_NAME = ".zul-recovery.tmp";

// True when a file name (raw bytes) is one of the program's own files; never true for a longer name that
// merely begins with one of them.
constexpr bool is_reserved_file_name(std::string_view name) {
    return name == SIDECAR_FILE_NAME || name == SIDECAR_TEMP_FILE_NAME;
}

}  // namespace zul::core::fileops
