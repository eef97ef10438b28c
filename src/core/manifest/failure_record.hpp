#pragma once
// One per-file problem of a lock, unlock or repair, as the manifest keeps it in `folder_failures`.

#include <string>

namespace zul::core::manifest {

struct FailureRecord {
    std::string path;       // the file or folder the step was about
    std::string reason;     // the error text
    std::string operation;  // "lock", "unlock", "retry", or a directory pass label ("LOCK", "UNLOCK")
    std::string phase;      // the step that failed

    bool operator==(const FailureRecord&) const = default;
};

}  // namespace zul::core::manifest
