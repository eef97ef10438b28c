#pragma once
// The program's command line, read with GLib's option parser: --headless, --version and --help; any other
// option is an error.  Arguments that are not options are accepted and handed to a running instance.

#include <optional>
#include <string>

namespace zul::app {

// Exit code of a command line with an unknown or malformed option.
inline constexpr int USAGE_EXIT = 2;

struct CommandLine {
    bool headless = false;
};

// What to do after reading the command line: go on with `line`, or end at once with `exit_code` after
// printing `output` (the version, to standard output) or `error` (why the line was refused and where help
// is, to standard error).  --help is printed by the parser itself, which then ends the process with 0.
struct CommandLineOutcome {
    std::optional<CommandLine> line;
    int exit_code = 0;
    std::string output;
    std::string error;
};

// Reads `argv` (argv[0] the program's own path); never touches the display, the data folder or the log.
CommandLineOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace zul::app
