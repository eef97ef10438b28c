#pragma once
// Real files in a temporary folder, a real manifest beside them, and the real platform behind a
// fault-injecting wrapper: what the engine and step tests share.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/name_codec.hpp"
#include "core/encode/engine_types.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/pass_context.hpp"
#include "core/fileops/flip.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"
#include "tools/tree_files.hpp"

namespace zul::core::encode::test {

namespace fs = std::filesystem;
using codec::encode_name;
using encode::OperationProgress;

inline constexpr std::string_view PIN = "2468";

using zul::testing::bytes_of;
using zul::testing::inverted;
using zul::testing::read_all;
using zul::testing::Snapshot;
using zul::testing::snapshot;
using zul::testing::snapshot_diff;
using zul::testing::write_all;

// Collects every progress value handed to it, from any thread.
struct ProgressLog {
    mutable std::mutex mutex;
    mutable std::vector<OperationProgress> events;
    void operator()(const OperationProgress& p) const {
        std::lock_guard lock(mutex);
        events.push_back(p);
    }
};

// The contexts of the passes a step test runs over one platform with the test PIN, their records going to
// `failures` (or, through recording_into, to a list of the test's own).
struct StepPasses {
    explicit StepPasses(platform::Platform& platform) : platform(platform) {}

    PassContext lock(LockMode mode, FlipLength length = 0, FlipJournal* journal = nullptr,
                     const FlipEvidenceIndex* earlier = nullptr) {
        return PassContext{platform, PIN, RunKind::Lock, mode, length, journal, earlier, failures};
    }
    PassContext unlock(FlipLength length = 0, FlipJournal* journal = nullptr,
                       const FlipEvidenceIndex* earlier = nullptr) {
        return PassContext{platform, PIN,     RunKind::Unlock, LockMode::Fresh,
                           length,   journal, earlier,         failures};
    }

    platform::Platform& platform;
    std::vector<FailureRecord> failures;
};

// Writes `bytes` over the start of the existing file at `path`, in place: the file keeps its identity and
// any bytes past them.
inline void write_over(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Hands over to `change` once, just before the file at `target` is opened for writing (as a header flip
// opens it) after `skip` such opens: another program at work between a look at a file and its flip.
class BeforeWriteOpenPlatform : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    fs::path target;
    std::function<void()> change;
    int skip = 0;

    platform::IoResult<int> open_file(const platform::Path& path, const platform::OpenMode& mode) override {
        if (change && mode.write && path == target && skip-- <= 0) {
            auto once = std::move(change);
            change = nullptr;
            once();
        }
        return FaultPlatform::open_file(path, mode);
    }

    // Makes the change another program's at `at`, whose bytes are `before`: with `replaced`, it moves the
    // file to `away` and puts another of the same size at its name (bytes of `seed`); else it rewrites the
    // file's first 3000 bytes in place (bytes of `seed + 1`).
    void replace_or_rewrite(const fs::path& at, const fs::path& away, bool replaced, std::string before,
                            std::uint32_t seed) {
        target = at;
        m_before = std::move(before);
        m_away = away;
        m_replaced = replaced;
        m_left = m_before;
        change = [this, seed] {
            if (m_replaced) {
                fs::rename(target, m_away);
                m_left = bytes_of(m_before.size(), seed);
                write_all(target, m_left);
            } else {
                const std::string patch = bytes_of(3000, seed + 1);
                write_over(target, patch);
                m_left.replace(0, patch.size(), patch);
            }
        };
    }

    // Whether neither file was written since replace_or_rewrite's change: `file` holds what the change left
    // at the name and, where another file took its place, the one moved away holds what was there before.
    ::testing::AssertionResult neither_written(const fs::path& file) const {
        if (!fs::exists(file) || read_all(file) != m_left)
            return ::testing::AssertionFailure() << file << " is not what the change left there";
        if (m_replaced && read_all(m_away) != m_before)
            return ::testing::AssertionFailure() << m_away << " is not the file moved away";
        return ::testing::AssertionSuccess();
    }

  private:
    std::string m_before, m_left;
    fs::path m_away;
    bool m_replaced = false;
};

// The flip lengths a check covers: a header within one read of the flip, and a whole file longer than one
// read, whose bytes the flip holds only a read at a time.
struct FlipSpan {
    const char* name;
    std::int64_t conceal_bytes;
    std::size_t size;  // of the file

    // The bytes a flip of `bytes` covers.
    std::string_view of(std::string_view bytes) const {
        return bytes.substr(
            0, conceal_bytes < 0 ? std::string_view::npos : static_cast<std::size_t>(conceal_bytes));
    }
};
inline constexpr FlipSpan FLIP_SPANS[] = {
    {"a header", 4096, 6000},
    {"a whole file longer than one read", -1, fileops::FLIP_CHUNK_SIZE + 6000},
};

// Real files in a temporary folder, a journal beside them, and the passes a step test runs over them.
class StepTest : public ::testing::Test {
  protected:
    fs::path dir() const { return m_tmp / "d"; }

    // Clears what an earlier case left (the journal's folder, the test folder and `others`) and opens a
    // journal afresh in its place.
    FlipJournal start_afresh(std::initializer_list<fs::path> others = {}) {
        fs::remove_all(m_tmp / "data");
        fs::remove_all(dir());
        for (const auto& other : others)
            fs::remove_all(other);
        return FlipJournal(m_platform, m_tmp / "data" / "journal" / "1.log");
    }

    // Records in `journal` the evidence of the file at `dirty` as it is now (the first `length` bytes,
    // `inverted_now` saying they are the inverted form), under its own name, and loads the journal's
    // index: what a later run finds of a file in the window.  Empty if any of it fails.
    std::optional<FlipEvidenceIndex> record_in_window(FlipJournal& journal, const fs::path& dirty,
                                                      FlipLength length, bool inverted_now) {
        auto evidence =
            capture_flip_evidence(m_platform, dirty, length, inverted_now, dirty.filename().string());
        if (!evidence || !journal.append(std::span(&*evidence, 1)))
            return std::nullopt;
        auto loaded = FlipEvidenceIndex::load(m_platform, journal.path());
        if (!loaded)
            return std::nullopt;
        return std::move(*loaded);
    }
    testing::TempDir m_tmp;
    testing::FaultPlatform m_platform{platform::linux_platform()};
    FlipJournal m_journal{m_platform, m_tmp / "data" / "journal" / "1.log"};
    StepPasses m_passes{m_platform};
};

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() {
        auto opened = manifest::open_manifest_at(m_platform, m_tmp / "data" / "manifest.db");
        if (!opened)
            throw std::runtime_error("open_manifest_at: " + opened.error().to_string());
        m_manifest.emplace(std::move(*opened));
        m_parent = m_tmp.make_dir("user");
    }

    manifest::Manifest& db() { return *m_manifest; }

    // Adds `path` as a managed folder with its file index recorded, as adding a folder does.
    std::int64_t add_folder(const fs::path& path) {
        auto id = manifest::insert_folder(db(), path.string());
        if (!id)
            throw std::runtime_error("insert_folder: " + id.error().to_string());
        auto index = m_platform.file_index(path);
        if (index)
            (void)manifest::set_inode(db(), *id, static_cast<std::int64_t>(*index));
        return *id;
    }

    manifest::FolderRecord record(std::int64_t id) {
        auto all = manifest::list_folders(db());
        if (!all)
            throw std::runtime_error("list_folders");
        for (auto& r : *all) {
            if (r.id == id)
                return r;
        }
        throw std::runtime_error("no folder");
    }

    fs::path hidden_root_of(const fs::path& original) const {
        return original.parent_path() / ("." + encode_name(original.filename().string(), PIN) + ".noindex");
    }

    // The folder's journal, kept under the identity of its root (hidden or not) as it is on disk now.
    fs::path journal_of(std::int64_t id) {
        const fs::path original(record(id).original_path);
        const fs::path root =
            fs::is_directory(hidden_root_of(original)) ? hidden_root_of(original) : original;
        auto path = flip_journal_path_for(m_platform, db().path(), root);
        if (!path)
            throw std::runtime_error("flip_journal_path_for: " + path.error().to_string());
        return *path;
    }

    std::uint32_t attributes(const fs::path& p) {
        auto a = m_platform.get_attributes(p);
        return a ? *a : 0xffffffffu;
    }

    testing::TempDir m_tmp;
    testing::ScopedHome m_home{m_tmp.path()};
    testing::FaultPlatform m_platform{platform::linux_platform()};
    std::optional<manifest::Manifest> m_manifest;
    fs::path m_parent;
};

// Short plain names that happen to decode, with the test PIN, to another plausible name: the names an
// already-encoded test mistakes for encoded ones.
inline std::vector<std::string> names_that_decode(std::size_t want) {
    std::vector<std::string> out;
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (char a : letters) {
        for (char b : letters) {
            for (char c : letters) {
                std::string name{a, b, c};
                if (is_already_encoded(name, PIN))
                    out.push_back(name);
                if (out.size() == want)
                    return out;
            }
        }
    }
    return out;
}

}  // namespace zul::core::encode::test
