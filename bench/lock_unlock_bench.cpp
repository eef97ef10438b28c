// Lock and unlock of a generated tree through the engines, measured side by side with the floor: a plain
// loop that makes the same per-file calls (the three renames and the header flip) on as many threads.
//
//   bench_lock_unlock_bench [--files N] [--folders N] [--max-size BYTES] [--level N] [--dir PATH] [--keep]
//                           [--rounds N] [--verbose]
//
// The four runs (floor lock, floor unlock, engine lock, engine unlock) are repeated --rounds times,
// interleaved, so a machine that is busy for a while slows both sides alike; the best time of each is
// compared.
//
// Prints both times, their ratio, files per second and the peak resident memory, and checks that every
// file has its name and bytes back after each unlock (exit code 1 when not).

#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encode/codec/name_codec.hpp"
#include "core/encode/fileops/flip.hpp"
#include "core/encode/fileops/fs_helpers.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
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
    std::size_t files = 20000;
    std::size_t folders = 200;
    std::size_t max_size = 256 * 1024;
    std::int64_t level = 4096;
    fs::path dir = fs::temp_directory_path();
    bool keep = false;
    int rounds = 3;        // each measured this many times, interleaved; the best of each is reported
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

std::vector<GeneratedFile> generate(const fs::path& root, const Options& o) {
    std::vector<GeneratedFile> out;
    out.reserve(o.files);
    std::vector<unsigned char> buf(o.max_size + 8);
    std::uint64_t sizes = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < o.files; ++i) {
        std::size_t folder = i % o.folders;
        fs::path dir = root / fmt::format("group{:02}", folder / 10) / fmt::format("folder{:03}", folder);
        if (i < o.folders)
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
                std::string e = core::encode::encode_name(g.path.filename().string(), PIN);
                (void)p.rename_noreplace(g.path, dir / e);
                (void)p.rename_noreplace(dir / e, dir / (e + "~~"));
                (void)core::encode::fileops::flip_header(p, dir / (e + "~~"), n);
                (void)p.rename_noreplace(dir / (e + "~~"), dir / (e + "~"));
            } else {
                std::string e = core::encode::encode_name(g.path.filename().string(), PIN);
                auto decoded = core::encode::decode_name(e, PIN);
                (void)p.rename_noreplace(dir / (e + "~"), dir / (e + "~~"));
                (void)core::encode::fileops::flip_header(p, dir / (e + "~~"), n);
                (void)p.rename_noreplace(dir / (e + "~~"), dir / *decoded);
            }
        });
    });
}

long peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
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
    if (o.folders == 0 || o.files < o.folders)
        o.folders = std::max<std::size_t>(1, std::min(o.files, o.folders));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.verbose)
        log::init_headless_logging("info", "never");
    std::string tmpl = (o.dir / "zul-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path work = tmpl;
    const fs::path root = work / "tree";
    platform::Platform& p = platform::linux_platform();
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    tbb::task_arena arena(threads);
    const std::int64_t n = o.level < 0 ? -1 : o.level;

    auto t = std::chrono::steady_clock::now();
    std::vector<GeneratedFile> files = generate(root, o);
    std::uint64_t bytes = 0;
    for (const auto& g : files)
        bytes += g.size;
    fmt::print("files={} folders={} bytes={} level={} threads={} (generated in {:.1f} s)\n", files.size(),
               o.folders, bytes, o.level, threads, seconds_since(t));

    auto opened = core::manifest::open_manifest_at(p, work / "data" / "manifest.db");
    if (!opened) {
        std::fprintf(stderr, "manifest: %s\n", opened.error().to_string().c_str());
        return 2;
    }
    core::manifest::Manifest& m = *opened;
    (void)core::manifest::write_conceal_bytes(m, o.level);
    auto id = core::manifest::insert_folder(m, root.string());
    if (!id) {
        std::fprintf(stderr, "insert_folder: %s\n", id.error().to_string().c_str());
        return 2;
    }
    if (auto index = p.file_index(root); index)
        (void)core::manifest::set_inode(m, *id, static_cast<std::int64_t>(*index));

    bool ok = true;
    double floor_lock = 1e30, floor_unlock = 1e30, engine_lock = 1e30, engine_unlock = 1e30;
    // The engines flush the folder's file system before their final status (the headers are overwrites
    // in place); the floor's flush is timed apart, so both the bare and the durable floor can be compared.
    double flush_lock = 1e30, flush_unlock = 1e30;
    auto best = [](double& slot, double value) { slot = std::min(slot, value); };
    auto timed_flush = [&] {
        const auto start = std::chrono::steady_clock::now();
        (void)core::encode::fileops::flush_file_system(p, root);
        return seconds_since(start);
    };
    for (int round = 1; round <= o.rounds; ++round) {
        t = std::chrono::steady_clock::now();
        floor_pass(arena, p, files, n, true);
        const double fl = seconds_since(t);
        best(flush_lock, timed_flush());
        t = std::chrono::steady_clock::now();
        floor_pass(arena, p, files, n, false);
        const double fu = seconds_since(t);
        best(flush_unlock, timed_flush());
        ok = verify(files) && ok;

        t = std::chrono::steady_clock::now();
        auto locked = core::encode::lock_tree(m, p, *id, PIN);
        const double el = seconds_since(t);
        t = std::chrono::steady_clock::now();
        auto unlocked = core::encode::unlock_tree(m, p, *id, PIN);
        const double eu = seconds_since(t);
        if (!locked || locked->status != "locked" || !unlocked || unlocked->status != "unlocked") {
            std::fprintf(stderr, "engine run did not end cleanly: %s / %s\n",
                         locked ? locked->status.c_str() : locked.error().to_string().c_str(),
                         unlocked ? unlocked->status.c_str() : unlocked.error().to_string().c_str());
            ok = false;
        }
        ok = verify(files) && ok;
        fmt::print(
            "round {}: floor lock {:.3f} s, engine lock {:.3f} s, floor unlock {:.3f} s, engine unlock "
            "{:.3f} s\n",
            round, fl, el, fu, eu);
        best(floor_lock, fl);
        best(floor_unlock, fu);
        best(engine_lock, el);
        best(engine_unlock, eu);
    }

    // The lock copies the manifest to its backup first, paced at 5 pages per 100 ms: a fixed cost that
    // does not grow with the tree, shown apart so the per-file overhead can be read off as well.
    double backup = 1e30;
    for (int i = 0; i < 3; ++i) {
        t = std::chrono::steady_clock::now();
        (void)core::manifest::backup_manifest(m);
        best(backup, seconds_since(t));
    }

    const double count = static_cast<double>(files.size());
    fmt::print("lock:   floor {:.3f} s ({:.0f} files/s)  engine {:.3f} s ({:.0f} files/s)  ratio {:.2f}x\n",
               floor_lock, count / floor_lock, engine_lock, count / engine_lock, engine_lock / floor_lock);
    fmt::print("unlock: floor {:.3f} s ({:.0f} files/s)  engine {:.3f} s ({:.0f} files/s)  ratio {:.2f}x\n",
               floor_unlock, count / floor_unlock, engine_unlock, count / engine_unlock,
               engine_unlock / floor_unlock);
    fmt::print("lock without the manifest backup ({:.3f} s): ratio {:.2f}x\n", backup,
               (engine_lock - backup) / floor_lock);
    fmt::print(
        "floor with its headers flushed to disk: lock {:.3f} s (ratio {:.2f}x), unlock {:.3f} s (ratio "
        "{:.2f}x)\n",
        floor_lock + flush_lock, engine_lock / (floor_lock + flush_lock), floor_unlock + flush_unlock,
        engine_unlock / (floor_unlock + flush_unlock));
    fmt::print("peak memory: {} MB\n", peak_rss_mb());
    fmt::print("names and bytes back: {}\n", ok ? "yes" : "NO");

    if (!o.keep)
        fs::remove_all(work);
    return ok ? 0 : 1;
}
