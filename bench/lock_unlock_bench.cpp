// Lock and unlock of generated trees through the engines, measured side by side with the floor: a plain
// loop that makes the same per-file calls (the three renames and the header flip) on as many threads.
//
//   bench_lock_unlock_bench [--sizes N,N,...] [--files N] [--folders N] [--max-size BYTES] [--level N]
//                           [--dir PATH] [--keep] [--rounds N] [--verbose]
//
// For each size (--sizes, default the one of --files) a tree is generated with one folder per 100 files,
// and the runs (floor lock, floor unlock, engine lock, engine unlock) are repeated --rounds times,
// interleaved, so a machine that is busy for a while slows both sides alike; the median of each is
// compared.  The durable floor is the floor followed by one flush of the file system, timed together:
// the engines must have every header on the device before they report the final status.  The window
// floor makes the same calls in the flip window's three steps, each flushed before the next: what the
// order the engines keep for a crash costs at least, with nothing else done.
//
// Each engine run is made in a child process of its own (this program started again with --child), so
// its peak resident memory is its own; the child's phase times (the engines' [PERF] lines) are shown.
//
// Prints both times, their ratios, the time per file against the smallest size, the peak memory and the
// phase times, and checks that every file has its name and bytes back after each unlock (exit code 1
// when not).

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/name_codec.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/settings.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using namespace zul;

namespace {

constexpr std::string_view PIN = "2468";

struct Options {
    std::vector<std::size_t> sizes;  // empty: just --files
    std::size_t files = 20000;
    std::size_t folders = 0;  // 0: one folder per 100 files
    std::size_t max_size = 256 * 1024;
    std::int64_t level = 4096;
    fs::path dir = fs::temp_directory_path();
    bool keep = false;
    int rounds = 3;        // each measured this many times, interleaved; the median of each is reported
    bool verbose = false;  // the engines' info lines (phase times) on standard error
};

struct GeneratedFile {
    fs::path path;
    std::uint64_t size;
    std::uint64_t hash;
};

std::uint64_t next(std::uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

std::uint64_t fnv1a(const unsigned char* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::vector<GeneratedFile> generate(const fs::path& root, const Options& o, std::size_t count,
                                    std::size_t folders) {
    std::vector<GeneratedFile> out;
    out.reserve(count);
    std::vector<unsigned char> buf(o.max_size + 8);
    std::uint64_t sizes = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t folder = i % folders;
        fs::path dir = root / fmt::format("group{:02}", folder / 10) / fmt::format("folder{:03}", folder);
        if (i < folders)
            fs::create_directories(dir);
        std::uint64_t size = next(sizes) % (o.max_size + 1);
        std::uint64_t x = i * 0x2545F4914F6CDD1Dull + 1;
        for (std::size_t k = 0; k < size; k += 8) {
            std::uint64_t v = next(x);
            std::memcpy(buf.data() + k, &v, 8);
        }
        fs::path path = dir / fmt::format("file_{:06}.bin", i);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(buf.data(), 1, size, f) != size) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(2);
        }
        std::fclose(f);
        out.push_back({path, size, fnv1a(buf.data(), size)});
    }
    return out;
}

bool verify(const std::vector<GeneratedFile>& files) {
    std::vector<unsigned char> buf(1 << 20);
    std::size_t bad = 0;
    for (const auto& g : files) {
        std::FILE* f = std::fopen(g.path.c_str(), "rb");
        if (f == nullptr) {
            if (bad++ < 5)
                std::fprintf(stderr, "missing: %s\n", g.path.c_str());
            continue;
        }
        std::uint64_t h = 1469598103934665603ull, size = 0;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
            h = fnv1a(buf.data(), n, h);
            size += n;
        }
        std::fclose(f);
        if (size != g.size || h != g.hash) {
            if (bad++ < 5)
                std::fprintf(stderr, "content differs: %s\n", g.path.c_str());
        }
    }
    std::size_t on_disk = 0;
    for (auto it =
             fs::recursive_directory_iterator(files.front().path.parent_path().parent_path().parent_path());
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file())
            ++on_disk;
    }
    if (on_disk != files.size()) {
        std::fprintf(stderr, "%zu files on disk, %zu expected\n", on_disk, files.size());
        ++bad;
    }
    return bad == 0;
}

// The floor: exactly the per-file calls of a lock (encode, three renames, flip) or of an unlock (decode,
// three renames, flip), with no walk, no evidence, no bookkeeping.
void floor_pass(tbb::task_arena& arena, platform::Platform& p, std::vector<GeneratedFile>& files,
                std::int64_t n, bool locking) {
    arena.execute([&] {
        tbb::parallel_for_each(files.begin(), files.end(), [&](GeneratedFile& g) {
            const fs::path dir = g.path.parent_path();
            if (locking) {
                std::string e = core::codec::encode_name(g.path.filename().string(), PIN);
                (void)p.rename_noreplace(g.path, dir / e);
                (void)p.rename_noreplace(dir / e, dir / (e + "~~"));
                (void)core::fileops::flip_header(p, dir / (e + "~~"), n);
                (void)p.rename_noreplace(dir / (e + "~~"), dir / (e + "~"));
            } else {
                std::string e = core::codec::encode_name(g.path.filename().string(), PIN);
                auto decoded = core::codec::decode_name(e, PIN);
                (void)p.rename_noreplace(dir / (e + "~"), dir / (e + "~~"));
                (void)core::fileops::flip_header(p, dir / (e + "~~"), n);
                (void)p.rename_noreplace(dir / (e + "~~"), dir / *decoded);
            }
        });
    });
}

// The floor of the flip window: the floor's calls in the window's three steps, each over every file at
// once and flushed before the next (the renames into the window, the headers, the renames out), so that
// names and headers reach the device in the order a crash needs; no evidence, no journal, no checks.
// Answers the time of the three steps and their flushes.
double window_floor_pass(tbb::task_arena& arena, platform::Platform& p, std::vector<GeneratedFile>& files,
                         std::int64_t n, bool locking, const fs::path& root) {
    auto each = [&](auto&& step) {
        arena.execute([&] {
            tbb::parallel_for_each(files.begin(), files.end(), [&](GeneratedFile& g) {
                step(g.path.parent_path(), core::codec::encode_name(g.path.filename().string(), PIN), g);
            });
        });
        (void)core::fileops::flush_file_system(p, root);
    };
    const auto t = std::chrono::steady_clock::now();
    each([&](const fs::path& dir, const std::string& e, const GeneratedFile& g) {
        if (locking) {
            (void)p.rename_noreplace(g.path, dir / e);
            (void)p.rename_noreplace(dir / e, dir / (e + "~~"));
        } else {
            (void)p.rename_noreplace(dir / (e + "~"), dir / (e + "~~"));
        }
    });
    each([&](const fs::path& dir, const std::string& e, const GeneratedFile&) {
        (void)core::fileops::flip_header(p, dir / (e + "~~"), n);
    });
    each([&](const fs::path& dir, const std::string& e, const GeneratedFile& g) {
        (void)p.rename_noreplace(dir / (e + "~~"), locking ? dir / (e + "~") : g.path);
    });
    return seconds_since(t);
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// What one engine run in a child process reported.
struct ChildRun {
    bool ok = false;
    double seconds = 0;  // the engine call alone, timed in the child
    long peak_kb = 0;    // the child's peak resident memory
    std::string status;
    std::vector<std::pair<std::string, double>> phases;  // the engine's [PERF] phase lines, in order
};

// The engine's phase lines, "[PERF][LOCK] ... phase=rename_files ... elapsed_ms=123", from its log.
std::vector<std::pair<std::string, double>> read_phases(const fs::path& log_file) {
    std::vector<std::pair<std::string, double>> out;
    std::ifstream in(log_file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("[PERF]") == std::string::npos)
            continue;
        auto value_of = [&](std::string_view key) -> std::string {
            const auto at = line.find(key);
            if (at == std::string::npos)
                return {};
            const auto from = at + key.size();
            return line.substr(from, line.find(' ', from) - from);
        };
        std::string phase = value_of(" phase=");
        std::string ms = value_of(" elapsed_ms=");
        if (phase.empty()) {
            phase = "total";
            ms = value_of(" total_elapsed_ms=");
        }
        if (!ms.empty())
            out.emplace_back(phase, std::stod(ms));
    }
    return out;
}

// Runs this program again as `--child lock|unlock`, its standard error (the engine's log) into `log_file`.
ChildRun run_child(const char* what, const fs::path& manifest, std::int64_t id, const fs::path& log_file) {
    ChildRun run;
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        return run;
    }
    const std::string id_text = std::to_string(id);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const int err = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err >= 0)
            ::dup2(err, 2);
        ::execl("/proc/self/exe", "bench_lock_unlock_bench", "--child", what, manifest.c_str(),
                id_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    ssize_t got;
    while ((got = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(got));
    ::close(out[0]);
    int wstatus = 0;
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        std::fprintf(stderr, "child %s failed: %s\n", what, text.c_str());
        return run;
    }
    char status[64] = {0};
    if (std::sscanf(text.c_str(), "%lf %ld %63s", &run.seconds, &run.peak_kb, status) == 3) {
        run.status = status;
        run.ok = true;
    }
    run.phases = read_phases(log_file);
    return run;
}

// The child: one lock or unlock of the folder, then "seconds peak_kb status" on standard output.
int child_main(std::string_view what, const fs::path& manifest_path, std::int64_t id) {
    log::init_headless_logging("info", "never");
    platform::Platform& p = platform::linux_platform();
    auto opened = core::manifest::open_manifest_at(p, manifest_path);
    if (!opened) {
        std::fprintf(stderr, "manifest: %s\n", opened.error().to_string().c_str());
        return 2;
    }
    const auto t = std::chrono::steady_clock::now();
    auto result = what == "lock" ? core::encode::lock_tree(*opened, p, id, PIN)
                                 : core::encode::unlock_tree(*opened, p, id, PIN);
    const double seconds = seconds_since(t);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.6f %ld %s\n", seconds, usage.ru_maxrss,
                result ? std::string(zul::core::manifest::to_text(result->status)).c_str()
                       : result.error().to_string().c_str());
    return 0;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--files") {
            o.files = std::stoull(value());
        } else if (a == "--sizes") {
            std::string list = value();
            for (std::size_t from = 0; from < list.size();) {
                std::size_t comma = list.find(',', from);
                if (comma == std::string::npos)
                    comma = list.size();
                o.sizes.push_back(std::stoull(list.substr(from, comma - from)));
                from = comma + 1;
            }
        } else if (a == "--folders") {
            o.folders = std::stoull(value());
        } else if (a == "--max-size") {
            o.max_size = std::stoull(value());
        } else if (a == "--level") {
            o.level = std::stoll(value());
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--rounds") {
            o.rounds = std::max(1, std::stoi(value()));
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            std::exit(2);
        }
    }
    if (o.sizes.empty())
        o.sizes.push_back(o.files);
    return o;
}

// Medians of one size's runs.
struct SizeResult {
    std::size_t files = 0;
    double floor_lock = 0, durable_lock = 0, window_lock = 0, engine_lock = 0;
    double floor_unlock = 0, durable_unlock = 0, window_unlock = 0, engine_unlock = 0;
    long lock_peak_kb = 0, unlock_peak_kb = 0;
};

void print_phases(const char* label, const std::map<std::string, std::vector<double>>& phases,
                  const std::vector<std::string>& order) {
    fmt::print("  {} phases (median ms):", label);
    for (const auto& name : order)
        fmt::print(" {}={:.0f}", name, median(phases.at(name)));
    fmt::print("\n");
}

bool run_size(const Options& o, std::size_t count, tbb::task_arena& arena, int threads, SizeResult& out) {
    std::string tmpl = (o.dir / "zul-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return false;
    }
    const fs::path work = tmpl;
    const fs::path root = work / "tree";
    platform::Platform& p = platform::linux_platform();
    const std::int64_t n = o.level < 0 ? -1 : o.level;
    const std::size_t folders =
        std::max<std::size_t>(1, std::min(count, o.folders != 0 ? o.folders : count / 100));

    auto t = std::chrono::steady_clock::now();
    std::vector<GeneratedFile> files = generate(root, o, count, folders);
    std::uint64_t bytes = 0;
    for (const auto& g : files)
        bytes += g.size;
    fmt::print("\nfiles={} folders={} bytes={} level={} threads={} (generated in {:.1f} s)\n", files.size(),
               folders, bytes, o.level, threads, seconds_since(t));

    const fs::path manifest_path = work / "data" / "manifest.db";
    std::int64_t id = 0;
    {
        auto opened = core::manifest::open_manifest_at(p, manifest_path);
        if (!opened) {
            std::fprintf(stderr, "manifest: %s\n", opened.error().to_string().c_str());
            return false;
        }
        core::manifest::Manifest& m = *opened;
        (void)core::manifest::write_conceal_bytes(m, o.level);
        auto inserted = core::manifest::insert_folder(m, root.string());
        if (!inserted) {
            std::fprintf(stderr, "insert_folder: %s\n", inserted.error().to_string().c_str());
            return false;
        }
        id = *inserted;
        if (auto index = p.file_index(root); index)
            (void)core::manifest::set_inode(m, id, static_cast<std::int64_t>(*index));
    }

    bool ok = true;
    std::vector<double> floor_lock, floor_unlock, durable_lock, durable_unlock, engine_lock, engine_unlock;
    std::vector<double> window_lock, window_unlock;
    std::vector<double> lock_peak, unlock_peak;
    std::map<std::string, std::vector<double>> lock_phases, unlock_phases;
    std::vector<std::string> lock_order, unlock_order;
    auto add_phases = [](const ChildRun& run, std::map<std::string, std::vector<double>>& to,
                         std::vector<std::string>& order) {
        double phases = 0, total = 0;
        auto add = [&](const std::string& name, double ms) {
            if (!to.contains(name))
                order.push_back(name);
            to[name].push_back(ms);
        };
        for (const auto& [name, ms] : run.phases) {
            add(name, ms);
            (name == "total" ? total : phases) += ms;
        }
        // The checks, the manifest backup and the status writes before and between the phases.
        if (total > 0)
            add("outside_phases", total - phases);
    };
    const fs::path log_file = work / "child.log";
    for (int round = 1; round <= o.rounds; ++round) {
        t = std::chrono::steady_clock::now();
        floor_pass(arena, p, files, n, true);
        const double fl = seconds_since(t);
        (void)core::fileops::flush_file_system(p, root);
        const double dl = seconds_since(t);
        t = std::chrono::steady_clock::now();
        floor_pass(arena, p, files, n, false);
        const double fu = seconds_since(t);
        (void)core::fileops::flush_file_system(p, root);
        const double du = seconds_since(t);
        ok = verify(files) && ok;
        const double wl = window_floor_pass(arena, p, files, n, true, root);
        const double wu = window_floor_pass(arena, p, files, n, false, root);
        ok = verify(files) && ok;

        const ChildRun locked = run_child("lock", manifest_path, id, log_file);
        const ChildRun unlocked = run_child("unlock", manifest_path, id, log_file);
        if (!locked.ok || locked.status != "locked" || !unlocked.ok || unlocked.status != "unlocked") {
            std::fprintf(stderr, "engine run did not end cleanly: %s / %s\n", locked.status.c_str(),
                         unlocked.status.c_str());
            ok = false;
        }
        ok = verify(files) && ok;
        fmt::print(
            "round {}: lock: floor {:.3f} s, durable floor {:.3f} s, window floor {:.3f} s, engine {:.3f} s "
            "({} "
            "MB); unlock: floor {:.3f} s, durable floor {:.3f} s, window floor {:.3f} s, engine {:.3f} s ({} "
            "MB)\n",
            round, fl, dl, wl, locked.seconds, locked.peak_kb / 1024, fu, du, wu, unlocked.seconds,
            unlocked.peak_kb / 1024);
        std::fflush(stdout);
        floor_lock.push_back(fl);
        durable_lock.push_back(dl);
        floor_unlock.push_back(fu);
        durable_unlock.push_back(du);
        window_lock.push_back(wl);
        window_unlock.push_back(wu);
        engine_lock.push_back(locked.seconds);
        engine_unlock.push_back(unlocked.seconds);
        lock_peak.push_back(static_cast<double>(locked.peak_kb));
        unlock_peak.push_back(static_cast<double>(unlocked.peak_kb));
        add_phases(locked, lock_phases, lock_order);
        add_phases(unlocked, unlock_phases, unlock_order);
    }

    out.files = files.size();
    out.floor_lock = median(floor_lock);
    out.durable_lock = median(durable_lock);
    out.engine_lock = median(engine_lock);
    out.floor_unlock = median(floor_unlock);
    out.durable_unlock = median(durable_unlock);
    out.window_lock = median(window_lock);
    out.window_unlock = median(window_unlock);
    out.engine_unlock = median(engine_unlock);
    out.lock_peak_kb = static_cast<long>(*std::max_element(lock_peak.begin(), lock_peak.end()));
    out.unlock_peak_kb = static_cast<long>(*std::max_element(unlock_peak.begin(), unlock_peak.end()));

    const double c = static_cast<double>(files.size());
    fmt::print(
        "lock:   floor {:.3f} s, durable floor {:.3f} s, window floor {:.3f} s, engine {:.3f} s ({:.0f} "
        "files/s): {:.2f}x the floor, {:.2f}x the durable floor, {:.2f}x the window floor\n",
        out.floor_lock, out.durable_lock, out.window_lock, out.engine_lock, c / out.engine_lock,
        out.engine_lock / out.floor_lock, out.engine_lock / out.durable_lock,
        out.engine_lock / out.window_lock);
    fmt::print(
        "unlock: floor {:.3f} s, durable floor {:.3f} s, window floor {:.3f} s, engine {:.3f} s ({:.0f} "
        "files/s): {:.2f}x the floor, {:.2f}x the durable floor, {:.2f}x the window floor\n",
        out.floor_unlock, out.durable_unlock, out.window_unlock, out.engine_unlock, c / out.engine_unlock,
        out.engine_unlock / out.floor_unlock, out.engine_unlock / out.durable_unlock,
        out.engine_unlock / out.window_unlock);
    print_phases("lock", lock_phases, lock_order);
    print_phases("unlock", unlock_phases, unlock_order);
    fmt::print("peak memory: lock {} MB, unlock {} MB\n", out.lock_peak_kb / 1024, out.unlock_peak_kb / 1024);
    fmt::print("names and bytes back: {}\n", ok ? "yes" : "NO");
    std::fflush(stdout);

    if (!o.keep)
        fs::remove_all(work);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--child")
        return child_main(argv[2], argv[3], std::stoll(argv[4]));
    const Options o = parse(argc, argv);
    if (o.verbose)
        log::init_headless_logging("info", "never");
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    tbb::task_arena arena(threads);

    bool ok = true;
    std::vector<SizeResult> results;
    for (std::size_t count : o.sizes) {
        SizeResult r;
        ok = run_size(o, count, arena, threads, r) && ok;
        results.push_back(r);
    }

    fmt::print("\nmedians of {} rounds, {} threads, level {} (each size measured side by side in this run)\n",
               o.rounds, threads, o.level);
    fmt::print(
        "| files | lock | durable floor | ratio | window floor | ratio | unlock | durable floor | ratio "
        "| window floor | ratio | lock us/file | unlock us/file | lock peak | unlock peak |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    const SizeResult& first = results.front();
    for (const auto& r : results) {
        const double c = static_cast<double>(r.files);
        const double lock_us = 1e6 * r.engine_lock / c, unlock_us = 1e6 * r.engine_unlock / c;
        const double first_lock_us = 1e6 * first.engine_lock / static_cast<double>(first.files);
        const double first_unlock_us = 1e6 * first.engine_unlock / static_cast<double>(first.files);
        fmt::print(
            "| {} | {:.3f} s | {:.3f} s | {:.2f}x | {:.3f} s | {:.2f}x | {:.3f} s | {:.3f} s | {:.2f}x "
            "| {:.3f} s | {:.2f}x | {:.1f} ({:+.0f} %) | {:.1f} ({:+.0f} %) | {} MB | {} MB |\n",
            r.files, r.engine_lock, r.durable_lock, r.engine_lock / r.durable_lock, r.window_lock,
            r.engine_lock / r.window_lock, r.engine_unlock, r.durable_unlock,
            r.engine_unlock / r.durable_unlock, r.window_unlock, r.engine_unlock / r.window_unlock, lock_us,
            100 * (lock_us / first_lock_us - 1), unlock_us, 100 * (unlock_us / first_unlock_us - 1),
            r.lock_peak_kb / 1024, r.unlock_peak_kb / 1024);
    }
    fmt::print("(per-file change against {} files)\nnames and bytes back: {}\n", first.files,
               ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
