// The findings scan and one pass of the relock loop (the expired-unlock relock and the auto-heal sweep
// with its full scan) on one healthy folder, unlocked and then locked, measured side by side with one plain
// walk of the same tree.
//
//   bench_relock_pass_bench [--sizes N,N,...] [--files N] [--folders N] [--dir PATH] [--rounds N] [--keep]
//
// For each size (--sizes, default the one of --files) a tree is generated with one folder per 100 files
// (--folders for another count).  The walk, the scan and the pass are repeated --rounds times, interleaved,
// and the median of each is compared.  The folder must still be healthy and untouched after every scan
// and pass (exit code 1 when not).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/lifecycle/relock_loop.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/recovery/findings.hpp"
#include "core/recovery/location.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using namespace zul;

namespace {

// One PIN serves the stored manifest entry, the lock, the unlock and the findings scan, so all of
// them work on the same key.
constexpr std::string_view PIN = "2468";

struct Options {
    std::vector<std::size_t> sizes;  // empty: just --files
    std::size_t files = 100000;
    std::size_t folders = 0;  // 0: one folder per 100 files
    fs::path dir = fs::temp_directory_path();
    int rounds = 3;
    bool keep = false;
};

// Events go nowhere: the pass reports only when it relocked something.
class NullShell final : public commands::ShellHost {
  public:
    // The count is what matters here: measure() takes any value other than zero as a sign that the
    // pass acted on a folder it should have left alone.
    void emit(std::string_view, const nlohmann::json&) override { ++events; }
    void hide_main_window() override {}
    void request_exit(int) override {}
    bool recent_user_verification() override { return false; }
    int events = 0;
};

// The steady clock cannot jump when the system time is adjusted, so a difference is never
// negative.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Takes its own copy because it sorts. With an even count the two middle values are averaged: 1,
// 2, 4, 10 gives (2 + 4) / 2 = 3. An empty list gives 0, which keeps the index m - 1 from wrapping
// around.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Every entry below `root`, links not followed, each one's type asked for: what any scan must do at least.
std::size_t plain_walk(const fs::path& root) {
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status() looks at the link itself, so a link to a regular file is not counted as
        // one.
        if (it->symlink_status().type() == fs::file_type::regular)
            ++files;
    }
    return files;
}

// Files are dealt out round robin: with 10 folders, file 23 becomes dir0003/file000023.txt.
// `folders` must not be zero, since it is the divisor of the modulo; run_size() raises it to at
// least 1.
void make_tree(const fs::path& root, std::size_t files, std::size_t folders) {
    for (std::size_t d = 0; d < folders; ++d)
        fs::create_directories(root / fmt::format("dir{:04}", d));
    for (std::size_t i = 0; i < files; ++i) {
        std::ofstream(root / fmt::format("dir{:04}", i % folders) / fmt::format("file{:06}.txt", i))
            << "contents of file " << i << '\n';
    }
}

// Opens the manifest anew on each call, so a caller sees the state left by the pass or lock that
// ran just before. Gives nothing when no folder has this id.
std::optional<core::manifest::FolderRecord> record_of(platform::Platform& platform, std::int64_t id) {
    auto m = core::manifest::open_manifest(platform).value();
    const auto folders = core::manifest::list_folders(m).value();
    const auto* record = core::manifest::find_folder(folders, id);
    if (record == nullptr)
        return std::nullopt;
    // Returned by value, since `record` points into the list that ends with this function.
    return *record;
}

// The scan as a user's repair makes it: the folder's evidence, then every finding.
std::size_t timed_scan(platform::Platform& platform, const core::manifest::FolderRecord& record,
                       double& seconds, double& load_seconds) {
    // Looked up before the clock starts, so opening the manifest is not charged to the scan.
    const fs::path manifest_path = core::manifest::open_manifest(platform).value().path();
    const auto t = std::chrono::steady_clock::now();
    const auto evidence = core::recovery::load_folder_evidence(platform, manifest_path, record, PIN);
    // The clock is not restarted afterwards, so the loading time is also contained in `seconds`:
    // 0.2 s of loading and 0.3 s of scanning report as 0.2 and 0.5.
    load_seconds = seconds_since(t);
    const auto found = core::recovery::scan_folder_findings(platform, record, PIN, evidence);
    seconds = seconds_since(t);
    // Prints five findings at most, so that a badly broken tree does not flood the output; the
    // full count is still returned.
    for (std::size_t i = 0; i < found.size() && i < 5; ++i) {
        std::fprintf(stderr, "finding in a healthy folder: %s\n",
                     std::string(core::recovery::finding_kind_name(found[i].kind())).c_str());
    }
    return found.size();
}

struct Medians {
    // All in seconds. `load` is a part of `scan`, not an addition to it.
    double walk = 0, scan = 0, pass = 0, load = 0;
};

// Interleaved rounds of walk, scan and relock-loop pass over the folder in its current state.
bool measure(const Options& o, platform::Platform& platform, app::lifecycle::LifecycleContext& ctx,
             NullShell& shell, std::int64_t id, const fs::path& tree, std::size_t files,
             std::string_view status, Medians& out) {
    bool ok = true;
    std::vector<double> walks, scans, passes, loads;
    for (int r = 0; r < o.rounds; ++r) {
        auto t = std::chrono::steady_clock::now();
        const std::size_t walked = plain_walk(tree);
        walks.push_back(seconds_since(t));
        // Only a shortfall fails here, so a tree may hold more regular files than were generated.
        // The check after the pass is stricter and wants this same count again.
        if (walked < files) {
            std::fprintf(stderr, "the walk saw %zu files, expected %zu\n", walked, files);
            ok = false;
        }

        const auto record = record_of(platform, id);
        double scan = 0, load = 0;
        // The order matters: the record is dereferenced only once it is known to exist, and the
        // scan runs only when the status is the expected one. If it is skipped, the round still
        // adds zeros to the samples, but the result is already a failure.
        if (!record || record->status != status || timed_scan(platform, *record, scan, load) != 0) {
            std::fprintf(stderr, "the %s folder is not healthy\n", std::string(status).c_str());
            ok = false;
        }
        scans.push_back(scan);
        loads.push_back(load);

        // Only the pass itself is timed; reading the record back and walking the tree again come
        // after the sample is taken.
        t = std::chrono::steady_clock::now();
        const auto result = app::lifecycle::relock_loop_pass(ctx);
        passes.push_back(seconds_since(t));
        const auto after = record_of(platform, id);
        // Four signs of an untouched folder: the pass really ran, the status is the same, no event
        // was sent and the number of regular files did not change. File contents are not compared.
        if (result != app::lifecycle::PassResult::Ran || !after || after->status != status ||
            shell.events != 0 || plain_walk(tree) != walked) {
            std::fprintf(stderr, "the pass changed the healthy %s folder\n", std::string(status).c_str());
            ok = false;
        }
    }
    out = Medians{median(walks), median(scans), median(passes), median(loads)};
    fmt::print(
        "{:8}: walk {:.3f} s, scan {:.3f} s ({:.2f}x; reading the journal {:.3f} s), relock-loop pass {:.3f} "
        "s "
        "({:.2f}x)\n",
        status, out.walk, out.scan, out.scan / out.walk, out.load, out.pass, out.pass / out.walk);
    // Flushed so that progress shows during long runs and keeps its order with the unbuffered
    // stderr messages, even when stdout is a pipe.
    std::fflush(stdout);
    return ok;
}

struct SizeResult {
    std::size_t files = 0;
    Medians unlocked, locked;
};

bool run_size(const Options& o, std::size_t files, SizeResult& result) {
    // The process id and the size keep parallel runs and the sizes of one run in separate
    // directories.
    const fs::path base = o.dir / fmt::format("zul-relock-bench-{}-{}", ::getpid(), files);
    const fs::path home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto& platform = platform::linux_platform();

    // 100000 files give 1000 folders, while 50 files would give 0 and are raised to 1.
    const std::size_t folders = std::max<std::size_t>(1, o.folders != 0 ? o.folders : files / 100);
    const fs::path folder = home / "Healthy";
    fmt::print("\ngenerating {} files in {} folders under {}\n", files, folders, folder.string());
    std::fflush(stdout);
    make_tree(folder, files, folders);
    std::int64_t id = 0;
    {
        // The block ends this manifest handle before measure() opens its own. The folder's id is
        // needed by every later step.
        auto m = core::manifest::open_manifest(platform).value();
        if (!core::manifest::store_pin(m, std::string(PIN))) {
            std::fprintf(stderr, "could not store the PIN\n");
            return false;
        }
        id = core::manifest::insert_folder(m, folder.string()).value();
    }

    // One shell serves both measurements and its count is never reset, so an event in the unlocked
    // rounds fails the locked ones too.
    NullShell shell;
    commands::AppRuntime runtime;
    app::lifecycle::LifecycleContext ctx{platform, shell, runtime, app::lifecycle::steady_clock(), {}};
    result.files = files;
    bool ok = measure(o, platform, ctx, shell, id, folder, files, "unlocked", result.unlocked);

    {
        auto m = core::manifest::open_manifest(platform).value();
        auto locked = core::encode::lock_tree(m, platform, id, PIN);
        // A returned result is not enough, as it can carry another status; the locked rounds need
        // a folder that is fully locked.
        if (!locked || locked->status != core::manifest::FolderStatus::Locked) {
            std::fprintf(stderr, "the lock did not end cleanly\n");
            return false;
        }
    }
    // Read again after the lock, because the hidden root is worked out from the current record
    // together with the PIN.
    const auto record = record_of(platform, id);
    const auto hidden = record ? core::recovery::hidden_root_of(*record, PIN) : std::nullopt;
    if (!hidden) {
        std::fprintf(stderr, "no hidden root\n");
        return false;
    }
    // measure() stands left of && so that the locked rounds run even when the unlocked ones
    // failed. The walk now goes over the hidden root.
    ok = measure(o, platform, ctx, shell, id, *hidden, files, "locked", result.locked) && ok;
    {
        auto m = core::manifest::open_manifest(platform).value();
        auto unlocked = core::encode::unlock_tree(m, platform, id, PIN);
        // The round trip must bring back exactly the generated number of files at the original
        // path, neither fewer nor more.
        if (!unlocked || unlocked->status != core::manifest::FolderStatus::Unlocked ||
            plain_walk(folder) != files) {
            std::fprintf(stderr, "the unlock did not end cleanly\n");
            ok = false;
        }
    }
    // The early returns above do not get here, so a run stopped by one of them leaves its tree on
    // disk even without --keep.
    if (!o.keep)
        fs::remove_all(base);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Moves `i` onto the value, so the loop does not read it as an option next. When nothing
        // follows, it yields an empty string and `i` stays.
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--files") {
            o.files = std::stoull(value());
        } else if (a == "--sizes") {
            const std::string list = value();
            // For "1000,5000" the first comma is at 4, giving 1000 and from = 5; no comma follows,
            // so the rest gives 5000 and from = 10 ends the loop.
            for (std::size_t from = 0; from < list.size();) {
                std::size_t comma = list.find(',', from);
                if (comma == std::string::npos)
                    comma = list.size();
                o.sizes.push_back(std::stoull(list.substr(from, comma - from)));
                from = comma + 1;
            }
        } else if (a == "--folders") {
            o.folders = std::stoull(value());
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--rounds") {
            // At least one round, so that each median has a sample.
            o.rounds = std::max(1, std::stoi(value()));
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    // --files counts only when --sizes named nothing.
    if (o.sizes.empty())
        o.sizes.push_back(o.files);

    bool ok = true;
    std::vector<SizeResult> results;
    for (std::size_t files : o.sizes) {
        SizeResult r;
        // The call comes before `&& ok`, so one failed size does not keep the following ones from
        // running.
        ok = run_size(o, files, r) && ok;
        results.push_back(r);
    }
    fmt::print("\nmedians of {} rounds (each size measured side by side in this run)\n", o.rounds);
    fmt::print(
        "| files | walk | scan unlocked | ratio | pass unlocked | ratio | walk locked | scan locked | ratio "
        "| pass locked | ratio |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        fmt::print(
            "| {} | {:.3f} s | {:.3f} s | {:.2f}x | {:.3f} s | {:.2f}x | {:.3f} s | {:.3f} s | {:.2f}x "
            "| {:.3f} s | {:.2f}x |\n",
            r.files, r.unlocked.walk, r.unlocked.scan, r.unlocked.scan / r.unlocked.walk, r.unlocked.pass,
            r.unlocked.pass / r.unlocked.walk, r.locked.walk, r.locked.scan, r.locked.scan / r.locked.walk,
            r.locked.pass, r.locked.pass / r.locked.walk);
    }
    fmt::print("healthy and untouched after every scan and pass: {}\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
