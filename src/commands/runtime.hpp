#pragma once
// The flags that tie the exit paths of the commands and the shell together; the only state the program
// registers with the shell.

#include <atomic>

namespace zul::commands {

// One instance for the life of the process.  Each flag only ever goes from false to true (sequentially
// consistent store) and is read with an atomic load; no lock guards them.
struct AppRuntime {
    std::atomic<bool> exit_in_progress{false};
    std::atomic<bool> startup_recovery_done{false};
    std::atomic<bool> quit_without_locking{false};
};

}  // namespace zul::commands
