#pragma once
// A managed folder tree in a temporary folder, a manifest with a stored PIN beside it, and the real
// platform behind a fault-injecting wrapper: what the findings and recovery tests share.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/name_codec.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/recovery/findings.hpp"
#include "core/recovery/folder_recovery.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"
#include "tools/tree_files.hpp"

namespace zul::core::recovery::test {

namespace fs = std::filesystem;
namespace mf = core::manifest;

inline constexpr std::string_view PIN = "4821";
inline constexpr std::string_view OTHER_PIN = "1357";

using zul::testing::bytes_of;
using zul::testing::inverted;
using zul::testing::read_all;
using zul::testing::Snapshot;
using zul::testing::snapshot;
using zul::testing::snapshot_diff;
using zul::testing::write_all;

inline std::string enc(std::string_view name, std::string_view pin = PIN) {
    return codec::encode_name(name, pin);
}

// The kinds of a finding list, in order, for compact comparisons.
inline std::vector<std::string> kinds_of(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings)
        out.emplace_back(finding_kind_name(f.kind()));
    return out;
}

// Short plain names that happen to decode, with the test PIN, to another plausible name: the names an
// already-encoded test mistakes for encoded ones.
inline std::vector<std::string> names_that_decode(std::size_t want) {
    std::vector<std::string> out;
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (char a : letters) {
        for (char b : letters) {
            for (char c : letters) {
                std::string name{a, b, c};
                if (encode::is_already_encoded(name, PIN))
                    out.push_back(name);
                if (out.size() == want)
                    return out;
            }
        }
    }
    return out;
}

class RecoveryTest : public ::testing::Test {
  protected:
    RecoveryTest() {
        auto opened = mf::open_manifest_at(m_platform, m_tmp / "data" / "manifest.db");
        if (!opened)
            throw std::runtime_error("open_manifest_at: " + opened.error().to_string());
        m_manifest.emplace(std::move(*opened));
        if (!mf::store_pin(db(), PIN))
            throw std::runtime_error("store_pin");
        m_parent = m_tmp.make_dir("user");
    }

    mf::Manifest& db() { return *m_manifest; }

    // Adds `path` as a managed folder with `status` (and a level when given).
    std::int64_t add_folder(const fs::path& path, std::string_view status = "unlocked",
                            std::optional<std::int64_t> level = std::nullopt) {
        auto id = mf::insert_folder(db(), path.string());
        if (!id)
            throw std::runtime_error("insert_folder: " + id.error().to_string());
        if (!mf::set_status(db(), *id, status))
            throw std::runtime_error("set_status");
        if (level && !mf::set_locked_conceal_bytes(db(), *id, *level))
            throw std::runtime_error("level");
        return *id;
    }

    void set_status(std::int64_t id, std::string_view status) {
        if (!mf::set_status(db(), id, status))
            throw std::runtime_error("set_status");
    }

    mf::FolderRecord record(std::int64_t id) {
        auto all = mf::list_folders(db());
        if (!all)
            throw std::runtime_error("list_folders");
        for (auto& r : *all) {
            if (r.id == id)
                return r;
        }
        throw std::runtime_error("no folder");
    }

    std::vector<mf::FailureRecord> failure_rows(std::int64_t id) {
        auto rows = mf::list_failures(db(), id);
        if (!rows)
            throw std::runtime_error("list_failures");
        return *rows;
    }

    // Locks the folder with the real engine; the run must get to its end.
    void lock(std::int64_t id) {
        auto r = encode::lock_tree(db(), platform::linux_platform(), id, PIN);
        if (!r)
            throw std::runtime_error("lock_tree: " + r.error().to_string());
    }

    void unlock(std::int64_t id) {
        auto r = encode::unlock_tree(db(), platform::linux_platform(), id, PIN);
        if (!r)
            throw std::runtime_error("unlock_tree: " + r.error().to_string());
    }

    fs::path hidden_root(const fs::path& original, std::string_view pin = PIN) const {
        return original.parent_path() / ("." + enc(original.filename().string(), pin) + ".noindex");
    }

    // The folder's journal, kept under the identity of its root (hidden or not) as it is on disk now.
    fs::path journal_of(std::int64_t id) {
        auto path = folder_journal_path(m_platform, db().path(), record(id), PIN);
        if (!path)
            throw std::runtime_error("folder_journal_path: the folder is not on disk");
        return *path;
    }

    // Records in the folder's journal the header of `file` as it is now (`inverted_now`: its bytes are the
    // inverted form), as the engines do before a file enters the dirty window.
    void record_evidence(std::int64_t id, const fs::path& file, std::int64_t n, bool inverted_now) {
        auto e = encode::capture_flip_evidence(m_platform, file, n, inverted_now, file.filename().string());
        if (!e)
            throw std::runtime_error("capture_flip_evidence: " + e.error().to_string());
        encode::FlipJournal journal(m_platform, journal_of(id));
        if (!journal.append(std::span(&*e, 1)))
            throw std::runtime_error("journal append");
    }

    // Records a "~" file as the engines leave it: its header inverted, its evidence taken under the name
    // it had in the window (its stem + "~~").
    void record_flipped(std::int64_t id, const fs::path& file, std::int64_t n) {
        const std::string name = file.filename().string();
        auto e = encode::capture_flip_evidence(m_platform, file, n, true, name + "~");
        if (!e)
            throw std::runtime_error("capture_flip_evidence: " + e.error().to_string());
        encode::FlipJournal journal(m_platform, journal_of(id));
        if (!journal.append(std::span(&*e, 1)))
            throw std::runtime_error("journal append");
    }

    // Records that the entry at `path` was given its current (encoded) name for `plain`.
    void record_name(std::int64_t id, const fs::path& path, const std::string& plain) {
        auto index = m_platform.file_index(path);
        if (!index)
            throw std::runtime_error("file_index");
        const encode::NamePair pair{*index, plain, path.filename().string()};
        encode::FlipJournal journal(m_platform, journal_of(id));
        if (!journal.append_names(std::span(&pair, 1)))
            throw std::runtime_error("journal append_names");
    }

    encode::FlipEvidenceIndex evidence(std::int64_t id) {
        return load_folder_evidence(m_platform, db().path(), record(id), PIN);
    }

    std::vector<Finding> scan(std::int64_t id, std::string_view pin = PIN) {
        return scan_folder_findings(m_platform, record(id), pin, evidence(id));
    }

    std::expected<RetryOutcome, RecoverError> recover(std::int64_t id,
                                                      RecoveryMode mode = RecoveryMode::Automatic,
                                                      std::string_view pin = PIN) {
        return recover_folder(m_platform, db(), id, pin, mode);
    }

    // Recovers and expects the call itself to succeed.
    RetryOutcome recover_ok(std::int64_t id, RecoveryMode mode = RecoveryMode::Automatic) {
        auto r = recover(id, mode);
        if (!r)
            throw std::runtime_error("recover_folder: " + r.error().to_string());
        return std::move(*r);
    }

    std::uint32_t attributes(const fs::path& p) {
        auto a = m_platform.get_attributes(p);
        return a ? *a : 0xffffffffu;
    }

    testing::TempDir m_tmp;
    testing::ScopedHome m_home{m_tmp.path()};
    testing::FaultPlatform m_platform{platform::linux_platform()};
    std::optional<mf::Manifest> m_manifest;
    fs::path m_parent;
};

}  // namespace zul::core::recovery::test
