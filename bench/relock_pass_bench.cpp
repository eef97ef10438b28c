// One pass of the relock loop (the expired-unlock relock and the auto-heal sweep with its full scan) on
// one healthy unlocked folder, measured side by side with one plain walk of the same tree.
//
//   bench_relock_pass_bench [--files N] [--folders N] [--dir PATH] [--rounds N] [--keep]
//
// The pass and the walk are repeated --rounds times, interleaved, and the best time of each is compared.
// The folder must still be unlocked and untouched after every pass (exit code 1 when not).

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/background/relock_loop.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using namespace zul;

namespace {

struct Options {
    std::size_t files = 100000;
    std::size_t folders = 1000;
    fs::path dir = fs::temp_directory_path();
    int rounds = 3;
    bool keep = false;
};

// Events go nowhere: the pass reports only when it relocked something.
class NullShell final : public commands::ShellHost {
  public:
    void emit(std::string_view, const nlohmann::json&) override { ++events; }
    void hide_main_window() override {}
    void request_exit(int) override {}
    bool recent_user_verification() override { return false; }
    int events = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Every entry below `root`, links not followed, each one's type asked for: what any scan must do at least.
std::size_t plain_walk(const fs::path& root) {
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->symlink_status().type() == fs::file_type::regular)
            ++files;
    }
    return files;
}

void make_tree(const fs::path& root, const Options& o) {
    for (std::size_t d = 0; d < o.folders; ++d)
        fs::create_directories(root / fmt::format("dir{:04}", d));
    for (std::size_t i = 0; i < o.files; ++i) {
        std::ofstream(root / fmt::format("dir{:04}", i % o.folders) / fmt::format("file{:06}.txt", i))
            << "contents of file " << i << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--files")
            o.files = std::stoull(value());
        else if (a == "--folders")
            o.folders = std::max<std::size_t>(1, std::stoull(value()));
        else if (a == "--dir")
            o.dir = value();
        else if (a == "--rounds")
            o.rounds = std::max(1, std::stoi(value()));
        else if (a == "--keep")
            o.keep = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const fs::path base = o.dir / fmt::format("zul-relock-bench-{}", ::getpid());
    const fs::path home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto& platform = platform::linux_platform();

    const fs::path folder = home / "Healthy";
    std::printf("generating %zu files in %zu folders under %s\n", o.files, o.folders, folder.c_str());
    make_tree(folder, o);
    std::int64_t id = 0;
    {
        auto m = core::manifest::open_manifest(platform).value();
        if (!core::manifest::store_pin(m, "2468")) {
            std::fprintf(stderr, "could not store the PIN\n");
            return 1;
        }
        id = core::manifest::insert_folder(m, folder.string()).value();
    }

    NullShell shell;
    commands::AppRuntime runtime;
    app::background::BackgroundContext ctx{platform, shell, runtime, app::background::steady_clock(), {}};

    double best_pass = 1e100;
    double best_walk = 1e100;
    bool ok = true;
    for (int r = 0; r < o.rounds; ++r) {
        auto t = std::chrono::steady_clock::now();
        const std::size_t walked = plain_walk(folder);
        best_walk = std::min(best_walk, seconds_since(t));
        if (walked != o.files) {
            std::fprintf(stderr, "the walk saw %zu files, expected %zu\n", walked, o.files);
            ok = false;
        }

        t = std::chrono::steady_clock::now();
        const auto result = app::background::relock_loop_pass(ctx);
        best_pass = std::min(best_pass, seconds_since(t));
        auto m = core::manifest::open_manifest(platform).value();
        const auto folders = core::manifest::list_folders(m).value();
        const auto* record = core::manifest::find_folder(folders, id);
        if (result != app::background::PassResult::Ran || record == nullptr || record->status != "unlocked" ||
            shell.events != 0 || plain_walk(folder) != o.files) {
            std::fprintf(stderr, "the pass changed the healthy folder\n");
            ok = false;
        }
    }

    std::printf("plain walk        %9.3f s\n", best_walk);
    std::printf("relock-loop pass  %9.3f s\n", best_pass);
    std::printf("ratio pass / walk %9.2f\n", best_pass / best_walk);
    if (!o.keep)
        fs::remove_all(base);
    return ok ? 0 : 1;
}
