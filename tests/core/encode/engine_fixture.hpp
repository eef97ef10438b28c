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
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/name_codec.hpp"
#include "core/encode/engine_types.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/pass_context.hpp"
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
};

// Writes `bytes` over the start of the existing file at `path`, in place: the file keeps its identity and
// any bytes past them.
inline void write_over(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Real files in a temporary folder, a journal beside them, and the passes a step test runs over them.
class StepTest : public ::testing::Test {
  protected:
    fs::path dir() const { return m_tmp / "d"; }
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
