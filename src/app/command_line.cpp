/*
 * Turns the arguments into one of three outcomes: a line to go on with, the version text, or a
 * usage error with its exit code. A first pass refuses switches that carry a value, then GLib
 * parses a copy of the arguments and sets the two flags. The version flag is looked at only after
 * a successful parse, so an unknown option beside it still gives the error.
 */
#include "app/command_line.hpp"

#include <glib.h>

#include <memory>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "app/headless.hpp"

namespace zul::app {

CommandLineOutcome parse_command_line(int argc, const char* const* argv) {
    gboolean headless = FALSE;
    gboolean version = FALSE;
    const GOptionEntry entries[] = {
        // The switch without its two dashes: a suffix of the literal, so it ends in its NUL.
        {HEADLESS_FLAG.data() + 2, 0, 0, G_OPTION_ARG_NONE, &headless,
         "Check without a display that the data folder and the manifest open, then end with 0, or with 1 "
         "when they do not",
         nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and end", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    std::unique_ptr<GOptionContext, void (*)(GOptionContext*)> context(g_option_context_new(nullptr),
                                                                       g_option_context_free);
    g_option_context_set_summary(
        context.get(),
        "Opens the window of Zulvane, which hides and locks folders with a PIN. A second "
        "start shows the running instance's window.");
    g_option_context_add_main_entries(context.get(), entries, nullptr);

    // The parser takes options out of the vector it is given: a copy, so the caller's stays whole.
    std::vector<std::string> copies(argv, argv + argc);
    // These point into the strings of the copies, which must stay unchanged until the parse is
    // done; a null ends the list, as in argv.
    std::vector<char*> args;
    for (auto& a : copies)
        args.push_back(a.data());
    args.push_back(nullptr);
    char** arg_vector = args.data();
    int arg_count = argc;

    CommandLineOutcome outcome;
    GError* error = nullptr;
    // GLib lets a switch carry a value it ignores ("--headless=1"); here that is a malformed option.
    for (int i = 1; error == nullptr && i < argc && argv[i] != nullptr && std::string_view(argv[i]) != "--";
         ++i) {
        // "--headless=1" starts with "--headless=" and is refused here, while "--headlessx" is
        // left for GLib to reject as unknown.
        for (const auto& entry : entries) {
            if (entry.long_name != nullptr &&
                std::string_view(argv[i]).starts_with("--" + std::string(entry.long_name) + "=")) {
                g_set_error(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Option --%s takes no value",
                            entry.long_name);
                // A GError must not be set over another one; the set error also ends the outer
                // loop.
                break;
            }
        }
    }
    // A value refused above skips the parser, so a --help on the same line prints no help.
    if (error != nullptr || !g_option_context_parse(context.get(), &arg_count, &arg_vector, &error)) {
        std::string program = "zul";
        if (argc > 0 && argv[0] != nullptr) {
            gchar* base = g_path_get_basename(argv[0]);
            program = base;
            g_free(base);
        }
        outcome.exit_code = USAGE_EXIT;
        outcome.error = program + ": " + (error != nullptr ? error->message : "invalid command line") +
                        "\nRun '" + program + " --help' to see its options.\n";
        g_clear_error(&error);
        return outcome;
    }
    if (version) {
        outcome.output = std::string(PRODUCT_NAME) + " " + std::string(APP_VERSION) + "\n";
        return outcome;
    }
    // The line is filled only here; an empty one tells the caller to end.
    outcome.line = CommandLine{headless != FALSE};
    return outcome;
}

}  // namespace zul::app
