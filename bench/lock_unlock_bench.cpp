// Lock and unlock of generated trees through the engines, measured side by side with the floor: a plain
// loop that makes the same per-file calls (the three renames and the header flip) on as many threads.
//
//   bench_lock_unlock_bench [--sizes N,N,...] [--files N] [--folders N] [--max-size BYTES]
//                           [--levels N,N,...] [--level N] [--cache warm|cold|both] [--before PROGRAM]
//                           [--syscalls] [--dir PATH] [--keep] [--rounds N] [--verbose]
//
// For each size (--sizes, default the one of --files; 1000000 makes the million-file run) a tree is
// generated with one folder per 100 files, and for each level (--levels, default the one of --level) and
// page cache (--cache) the runs (floor lock, floor unlock, window floors, engine lock, engine unlock) are
// repeated --rounds times, interleaved, so a machine that is busy for a while slows both sides alike; the
// median of each is compared.  The durable floor is the floor followed by one flush of the file system,
// timed together: the engines must have every header on the device before they report the final status.
// The window floor makes the same calls in the flip window's three steps, each flushed before the next:
// what the order the engines keep for a crash costs at least, with nothing else done.
//
// A cold run writes back and drops the page cache (echo 3 > /proc/sys/vm/drop_caches, as root) before
// each measured side, so every side starts without the tree's pages, entries and inodes in memory.
//
// --before names the same benchmark built from another tree: its engines run in the same rounds (their
// own child processes, on the same tree and manifest), and the table gives both and their ratio.
//
// --syscalls runs one more lock and unlock of each engine under `strace -c -f` and prints its system
// calls per file, by call, and the flushes (syncfs, fsync, fdatasync) it made.
//
// Each engine run is made in a child process of its own (this program started again with --child), so
// its peak resident memory is its own; the child's phase times (the engines' [PERF] lines) are shown, and
// the child also gives the lock estimate the program would have shown before that lock, from the lock
// speed the manifest held then.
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
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/name_codec.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/lock_speed.hpp"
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
    std::vector<std::int64_t> levels;  // empty: just --level
    std::int64_t level = 4096;
    std::vector<bool> cold = {false};  // the page cache of each set of rounds: warm (false), cold (true)
    fs::path before;                   // another build's benchmark, whose engines run beside these
    bool syscalls = false;
    fs::path dir = fs::temp_directory_path();
    bool keep = false;
    int rounds = 3;        // each measured this many times, interleaved; the median of each is reported
    bool verbose = false;  // the engines' info lines (phase times) on standard error
};

// This program's own file, which a tracer can start too (/proc/self/exe would name the tracer there).
fs::path self_program() {
    static const fs::path self = fs::read_symlink("/proc/self/exe");
    return self;
}

// Writes back every dirty page and drops the page cache, the entries and the inodes, so that the next
// side starts cold.  Needs root; without it the run is not cold, which is said once.
void drop_caches() {
    ::sync();
    static bool warned = false;
    std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr || std::fputs("3\n", f) < 0) {
        if (!warned)
            std::fprintf(stderr, "cannot drop the page cache (not root?): the cold figures are warm\n");
        warned = true;
    }
    if (f != nullptr)
        std::fclose(f);
}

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
    double estimate = -1;  // the estimate of the lock before it (this build's lock children only), else -1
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

// Runs `program` (this benchmark, or the one of --before) as `--child lock|unlock`, its standard error
// (the engine's log) into `log_file`; `prefix` (a tracer and its arguments), when given, starts it.  The
// child of this build gives the lock's estimate for `files` files (0: none).
ChildRun run_child(const fs::path& program, const char* what, const fs::path& manifest, std::int64_t id,
                   const fs::path& log_file, std::size_t files, const std::vector<std::string>& prefix = {}) {
    ChildRun run;
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        return run;
    }
    std::vector<std::string> args = prefix;
    for (std::string a :
         {program.string(), std::string("--child"), std::string(what), manifest.string(), std::to_string(id)})
        args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string files_text = std::to_string(files);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const int err = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err >= 0)
            ::dup2(err, 2);
        ::setenv("ZUL_BENCH_FILES", files_text.c_str(), 1);
        ::execvp(argv[0], argv.data());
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
    const int fields =
        std::sscanf(text.c_str(), "%lf %ld %63s %lf", &run.seconds, &run.peak_kb, status, &run.estimate);
    if (fields >= 3) {
        run.status = status;
        run.ok = true;
    }
    if (fields < 4)
        run.estimate = -1;
    run.phases = read_phases(log_file);
    return run;
}

// This process's peak resident memory in KiB: VmHWM, the high-water mark of its own address space.  Not
// getrusage's ru_maxrss: Linux carries that over an exec from the image replaced, so a child started from
// a benchmark that holds a large tree's list would report the benchmark's size instead of its own.
long own_peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The child: one lock or unlock of the folder, then "seconds peak_kb status estimate" on standard output.
// The estimate is what the settings screen would have said of this lock just before it: $ZUL_BENCH_FILES
// files at the stored level, at the lock speed the manifest held then (-1 for an unlock or without it).
int child_main(std::string_view what, const fs::path& manifest_path, std::int64_t id) {
    // As the program's start does, so that the peak is the program's.
    platform::limit_heap_retention();
    log::init_headless_logging("info", "never");
    platform::Platform& p = platform::linux_platform();
    auto opened = core::manifest::open_manifest_at(p, manifest_path);
    if (!opened) {
        std::fprintf(stderr, "manifest: %s\n", opened.error().to_string().c_str());
        return 2;
    }
    double estimate = -1;
    const char* files_text = std::getenv("ZUL_BENCH_FILES");
    if (what == "lock" && files_text != nullptr && std::strtoull(files_text, nullptr, 10) > 0) {
        const std::uint64_t files = std::strtoull(files_text, nullptr, 10);
        const auto level = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, core::manifest::read_conceal_bytes(*opened)));
        estimate =
            core::encode::estimate_lock_seconds(core::encode::read_lock_speed(*opened), files, files * level);
    }
    const auto t = std::chrono::steady_clock::now();
    auto result = what == "lock" ? core::encode::lock_tree(*opened, p, id, PIN)
                                 : core::encode::unlock_tree(*opened, p, id, PIN);
    const double seconds = seconds_since(t);
    std::printf("%.6f %ld %s %.6f\n", seconds, own_peak_kb(),
                result ? std::string(zul::core::manifest::to_text(result->status)).c_str()
                       : result.error().to_string().c_str(),
                estimate);
    return 0;
}

std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> out;
    for (std::size_t from = 0; from < list.size();) {
        std::size_t comma = list.find(',', from);
        if (comma == std::string::npos)
            comma = list.size();
        out.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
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
            for (const auto& n : split_list(value()))
                o.sizes.push_back(std::stoull(n));
        } else if (a == "--folders") {
            o.folders = std::stoull(value());
        } else if (a == "--max-size") {
            o.max_size = std::stoull(value());
        } else if (a == "--level") {
            o.level = std::stoll(value());
        } else if (a == "--levels") {
            for (const auto& n : split_list(value()))
                o.levels.push_back(std::stoll(n));
        } else if (a == "--cache") {
            const std::string c = value();
            if (c == "warm") {
                o.cold = {false};
            } else if (c == "cold") {
                o.cold = {true};
            } else if (c == "both") {
                o.cold = {false, true};
            } else {
                std::fprintf(stderr, "--cache takes warm, cold or both\n");
                std::exit(2);
            }
        } else if (a == "--before") {
            o.before = fs::absolute(value());
        } else if (a == "--syscalls") {
            o.syscalls = true;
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
    if (o.levels.empty())
        o.levels.push_back(o.level);
    return o;
}

// Medians of one size, level and page cache's runs.
struct SetResult {
    std::size_t files = 0;
    std::int64_t level = 0;
    bool cold = false;
    double durable_lock = 0, window_lock = 0, durable_unlock = 0, window_unlock = 0;
    double lock = 0, unlock = 0;                // this build's engines
    double before_lock = 0, before_unlock = 0;  // --before's engines (0 without)
    long lock_peak_kb = 0, unlock_peak_kb = 0, before_lock_peak_kb = 0, before_unlock_peak_kb = 0;
    double first_estimate = -1, last_estimate = -1;  // of this build's first and last lock
};

void print_phases(const char* label, const std::map<std::string, std::vector<double>>& phases,
                  const std::vector<std::string>& order) {
    fmt::print("  {} phases (median ms):", label);
    for (const auto& name : order)
        fmt::print(" {}={:.0f}", name, median(phases.at(name)));
    fmt::print("\n");
}

// The phase lines of the runs of one engine.
struct PhaseTimes {
    std::map<std::string, std::vector<double>> by_name;
    std::vector<std::string> order;

    void add(const ChildRun& run) {
        double phases = 0, total = 0;
        auto put = [&](const std::string& name, double ms) {
            if (!by_name.contains(name))
                order.push_back(name);
            by_name[name].push_back(ms);
        };
        for (const auto& [name, ms] : run.phases) {
            put(name, ms);
            (name == "total" ? total : phases) += ms;
        }
        // The checks, the manifest backup and the status writes before and between the phases.
        if (total > 0)
            put("outside_phases", total - phases);
    }
};

// The system calls of one traced run, by name, from `strace -c -f -o file`.
std::map<std::string, double> read_strace_counts(const fs::path& file) {
    std::map<std::string, double> calls;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // "% time seconds usecs/call calls [errors] syscall"; the errors column may be empty.
        if (w.size() < 5 || w[0] == "%" || w[0].starts_with("---") || w.back() == "total")
            continue;
        char* end = nullptr;
        const double n = std::strtod(w[3].c_str(), &end);
        if (end != w[3].c_str())
            calls[w.back()] += n;
    }
    return calls;
}

// One more lock and unlock of each engine under strace, and their system calls per file, by call.
bool trace_syscalls(const Options& o, const fs::path& work, const fs::path& manifest_path, std::int64_t id,
                    std::vector<GeneratedFile>& files) {
    struct Traced {
        std::string label;
        fs::path program;
        std::map<std::string, double> lock, unlock;
    };
    std::vector<Traced> traced;
    if (!o.before.empty())
        traced.push_back({"before", o.before, {}, {}});
    traced.push_back({"after", self_program(), {}, {}});
    bool ok = true;
    const fs::path log_file = work / "traced.log";
    for (auto& t : traced) {
        for (auto [what, into] : {std::pair{"lock", &t.lock}, std::pair{"unlock", &t.unlock}}) {
            const fs::path out = work / fmt::format("strace-{}-{}.txt", t.label, what);
            const ChildRun run = run_child(t.program, what, manifest_path, id, log_file, 0,
                                           {"strace", "-c", "-f", "-o", out.string()});
            ok = run.ok && ok;
            *into = read_strace_counts(out);
        }
        ok = verify(files) && ok;
    }
    const double n = static_cast<double>(files.size());
    for (const char* what : {"lock", "unlock"}) {
        const bool locking = std::string_view(what) == "lock";
        auto of = [&](const Traced& t) -> const std::map<std::string, double>& {
            return locking ? t.lock : t.unlock;
        };
        std::map<std::string, double> rank;
        for (const auto& t : traced)
            for (const auto& [name, calls] : of(t))
                rank[name] = std::max(rank[name], calls);
        std::vector<std::pair<double, std::string>> order;
        for (const auto& [name, calls] : rank)
            order.emplace_back(-calls, name);
        std::sort(order.begin(), order.end());
        fmt::print("\nsystem calls per file, {} of {} files (strace -c -f):\n| call |", what, files.size());
        for (const auto& t : traced)
            fmt::print(" {} |", t.label);
        fmt::print("\n|---|{}\n", traced.size() == 2 ? "---|---|" : "---|");
        auto total = [&](const Traced& t) {
            double sum = 0;
            for (const auto& [name, calls] : of(t))
                sum += calls;
            return sum;
        };
        fmt::print("| all |");
        for (const auto& t : traced)
            fmt::print(" {:.2f} |", total(t) / n);
        fmt::print("\n");
        for (const auto& [neg, name] : order) {
            if (-neg / n < 0.005)
                break;
            fmt::print("| {} |", name);
            for (const auto& t : traced) {
                auto it = of(t).find(name);
                fmt::print(" {:.2f} |", it == of(t).end() ? 0.0 : it->second / n);
            }
            fmt::print("\n");
        }
        fmt::print("flushes (syncfs / fsync / fdatasync, whole run):");
        for (const auto& t : traced) {
            auto count = [&](const char* call) {
                auto it = of(t).find(call);
                return it == of(t).end() ? 0.0 : it->second;
            };
            fmt::print(" {} {:.0f} / {:.0f} / {:.0f};", t.label, count("syncfs"), count("fsync"),
                       count("fdatasync"));
        }
        fmt::print("\n");
    }
    std::fflush(stdout);
    return ok;
}

bool run_size(const Options& o, std::size_t count, tbb::task_arena& arena, int threads,
              std::vector<SetResult>& out) {
    std::string tmpl = (o.dir / "zul-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return false;
    }
    const fs::path work = tmpl;
    const fs::path root = work / "tree";
    platform::Platform& p = platform::linux_platform();
    const std::size_t folders =
        std::max<std::size_t>(1, std::min(count, o.folders != 0 ? o.folders : count / 100));

    auto t = std::chrono::steady_clock::now();
    std::vector<GeneratedFile> files = generate(root, o, count, folders);
    std::uint64_t bytes = 0;
    for (const auto& g : files)
        bytes += g.size;
    fmt::print("\nfiles={} folders={} bytes={} threads={} (generated in {:.1f} s)\n", files.size(), folders,
               bytes, threads, seconds_since(t));

    const fs::path manifest_path = work / "data" / "manifest.db";
    std::int64_t id = 0;
    auto set_level = [&](std::int64_t level) {
        auto opened = core::manifest::open_manifest_at(p, manifest_path);
        if (!opened) {
            std::fprintf(stderr, "manifest: %s\n", opened.error().to_string().c_str());
            return false;
        }
        (void)core::manifest::write_conceal_bytes(*opened, level);
        if (id == 0) {
            auto inserted = core::manifest::insert_folder(*opened, root.string());
            if (!inserted) {
                std::fprintf(stderr, "insert_folder: %s\n", inserted.error().to_string().c_str());
                return false;
            }
            id = *inserted;
            if (auto index = p.file_index(root); index)
                (void)core::manifest::set_inode(*opened, id, static_cast<std::int64_t>(*index));
        }
        return true;
    };

    bool ok = true;
    const fs::path log_file = work / "child.log";
    for (const std::int64_t level : o.levels) {
        if (!set_level(level))
            return false;
        const std::int64_t n = level < 0 ? -1 : level;
        for (const bool cold : o.cold) {
            fmt::print("level {} {}:\n", level, cold ? "cold" : "warm");
            auto side = [&] {
                if (cold)
                    drop_caches();
            };
            std::vector<double> durable_lock, durable_unlock, window_lock, window_unlock;
            std::vector<double> lock, unlock, before_lock, before_unlock, estimates;
            std::vector<double> lock_peak, unlock_peak, before_lock_peak, before_unlock_peak;
            PhaseTimes lock_phases, unlock_phases;
            for (int round = 1; round <= o.rounds; ++round) {
                side();
                t = std::chrono::steady_clock::now();
                floor_pass(arena, p, files, n, true);
                (void)core::fileops::flush_file_system(p, root);
                const double dl = seconds_since(t);
                side();
                t = std::chrono::steady_clock::now();
                floor_pass(arena, p, files, n, false);
                (void)core::fileops::flush_file_system(p, root);
                const double du = seconds_since(t);
                ok = verify(files) && ok;
                side();
                const double wl = window_floor_pass(arena, p, files, n, true, root);
                side();
                const double wu = window_floor_pass(arena, p, files, n, false, root);
                ok = verify(files) && ok;

                // The two builds take turns at going first, so neither always meets the other's writeback.
                auto engines = [&](const fs::path& program, std::size_t estimate_files) {
                    side();
                    ChildRun locked = run_child(program, "lock", manifest_path, id, log_file, estimate_files);
                    side();
                    ChildRun unlocked = run_child(program, "unlock", manifest_path, id, log_file, 0);
                    if (!locked.ok || locked.status != "locked" || !unlocked.ok ||
                        unlocked.status != "unlocked") {
                        std::fprintf(stderr, "engine run of %s did not end cleanly: %s / %s\n",
                                     program.c_str(), locked.status.c_str(), unlocked.status.c_str());
                        ok = false;
                    }
                    ok = verify(files) && ok;
                    return std::pair{std::move(locked), std::move(unlocked)};
                };
                std::pair<ChildRun, ChildRun> before, after;
                if (!o.before.empty() && round % 2 == 1)
                    before = engines(o.before, 0);
                after = engines(self_program(), files.size());
                lock_phases.add(after.first);
                unlock_phases.add(after.second);
                if (!o.before.empty() && round % 2 == 0)
                    before = engines(o.before, 0);
                fmt::print(
                    "round {}: lock: durable floor {:.3f} s, window floor {:.3f} s, engine {:.3f} s ({} "
                    "MB){}, "
                    "estimated {:.1f} s; unlock: durable floor {:.3f} s, window floor {:.3f} s, engine "
                    "{:.3f} s "
                    "({} MB){}\n",
                    round, dl, wl, after.first.seconds, after.first.peak_kb / 1024,
                    o.before.empty() ? std::string()
                                     : fmt::format(", before {:.3f} s ({} MB)", before.first.seconds,
                                                   before.first.peak_kb / 1024),
                    after.first.estimate, du, wu, after.second.seconds, after.second.peak_kb / 1024,
                    o.before.empty() ? std::string()
                                     : fmt::format(", before {:.3f} s ({} MB)", before.second.seconds,
                                                   before.second.peak_kb / 1024));
                std::fflush(stdout);
                durable_lock.push_back(dl);
                durable_unlock.push_back(du);
                window_lock.push_back(wl);
                window_unlock.push_back(wu);
                lock.push_back(after.first.seconds);
                unlock.push_back(after.second.seconds);
                lock_peak.push_back(static_cast<double>(after.first.peak_kb));
                unlock_peak.push_back(static_cast<double>(after.second.peak_kb));
                estimates.push_back(after.first.estimate);
                if (!o.before.empty()) {
                    before_lock.push_back(before.first.seconds);
                    before_unlock.push_back(before.second.seconds);
                    before_lock_peak.push_back(static_cast<double>(before.first.peak_kb));
                    before_unlock_peak.push_back(static_cast<double>(before.second.peak_kb));
                }
            }
            auto peak = [](const std::vector<double>& v) {
                return v.empty() ? 0L : static_cast<long>(*std::max_element(v.begin(), v.end()));
            };
            SetResult r;
            r.files = files.size();
            r.level = level;
            r.cold = cold;
            r.durable_lock = median(durable_lock);
            r.window_lock = median(window_lock);
            r.durable_unlock = median(durable_unlock);
            r.window_unlock = median(window_unlock);
            r.lock = median(lock);
            r.unlock = median(unlock);
            r.before_lock = median(before_lock);
            r.before_unlock = median(before_unlock);
            r.lock_peak_kb = peak(lock_peak);
            r.unlock_peak_kb = peak(unlock_peak);
            r.before_lock_peak_kb = peak(before_lock_peak);
            r.before_unlock_peak_kb = peak(before_unlock_peak);
            r.first_estimate = estimates.front();
            r.last_estimate = estimates.back();
            print_phases("lock", lock_phases.by_name, lock_phases.order);
            print_phases("unlock", unlock_phases.by_name, unlock_phases.order);
            out.push_back(r);
        }
    }
    if (o.syscalls)
        ok = trace_syscalls(o, work, manifest_path, id, files) && ok;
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
    std::vector<SetResult> results;
    for (std::size_t count : o.sizes)
        ok = run_size(o, count, arena, threads, results) && ok;

    const bool before = !o.before.empty();
    fmt::print("\nmedians of {} rounds, {} threads (each row measured side by side in this run)\n", o.rounds,
               threads);
    fmt::print(
        "| files | level | cache |{} lock | lock ÷ window floor |{} unlock | unlock ÷ window floor | lock "
        "µs/file "
        "| peak lock / unlock{} | estimate ÷ lock (first, last round) |\n",
        before ? " lock before | lock after ÷ before |" : "",
        before ? " unlock before | unlock after ÷ before |" : "", before ? " (before → after)" : "");
    fmt::print("|---|---|---|{}---|---|{}---|---|---|---|---|\n", before ? "---|---|" : "",
               before ? "---|---|" : "");
    for (const auto& r : results) {
        const double c = static_cast<double>(r.files);
        fmt::print("| {} | {} | {} |", r.files, r.level, r.cold ? "cold" : "warm");
        if (before)
            fmt::print(" {:.3f} s ({:.2f}x) | {:.2f}x |", r.before_lock, r.before_lock / r.window_lock,
                       r.lock / r.before_lock);
        fmt::print(" {:.3f} s | {:.2f}x (floor {:.3f} s) |", r.lock, r.lock / r.window_lock, r.window_lock);
        if (before)
            fmt::print(" {:.3f} s ({:.2f}x) | {:.2f}x |", r.before_unlock, r.before_unlock / r.window_unlock,
                       r.unlock / r.before_unlock);
        fmt::print(" {:.3f} s | {:.2f}x (floor {:.3f} s) | {:.1f} |", r.unlock, r.unlock / r.window_unlock,
                   r.window_unlock, 1e6 * r.lock / c);
        if (before)
            fmt::print(" {} / {} → {} / {} MB |", r.before_lock_peak_kb / 1024,
                       r.before_unlock_peak_kb / 1024, r.lock_peak_kb / 1024, r.unlock_peak_kb / 1024);
        else
            fmt::print(" {} / {} MB |", r.lock_peak_kb / 1024, r.unlock_peak_kb / 1024);
        fmt::print(" {:.2f}x, {:.2f}x |\n", r.first_estimate / r.lock, r.last_estimate / r.lock);
    }
    fmt::print("names and bytes back: {}\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
