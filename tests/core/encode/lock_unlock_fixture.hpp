#pragma once
// The fixture of the lock and unlock engines' tests (engine_*_test.cpp): a tree with the sizes and names
// that matter, its locked form, and the two runs.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/encode/evidence_pass.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/lock_steps.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/encode/unlock_steps.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/sidecar/sidecar.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"
#include "engine_fixture.hpp"
#include "log/log.hpp"
#include "tools/mount_table_platform.hpp"

namespace zul::core::encode::test {

using encode::EngineError;
using encode::FolderOpResult;
using platform::FsOp;

inline constexpr std::uint32_t BOTH_BITS =
    platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

inline std::string enc(std::string_view name) {
    return encode_name(name, PIN);
}

class LockUnlockTest : public EngineTest {
  protected:
    // A small tree with the sizes and names that matter to the header flip and the name codec.
    Snapshot make_tree(const fs::path& root, bool with_non_utf8_file = false) {
        write_all(root / "empty.bin", "");
        write_all(root / "one.bin", bytes_of(1, 1));
        write_all(root / "a4095.bin", bytes_of(4095, 2));
        write_all(root / "a4096.bin", bytes_of(4096, 3));
        write_all(root / "a4097.bin", bytes_of(4097, 4));
        write_all(root / "big.bin", bytes_of(70 * 1024, 5));
        write_all(root / (std::string(150, 'L') + ".txt"), bytes_of(10, 6));
        write_all(root / "notes.txt~", bytes_of(300, 7));
        write_all(root / "sub" / "deeper" / "file.txt", bytes_of(5000, 8));
        write_all(root / "sub" / "x", bytes_of(20, 9));
        fs::create_directories(root / "emptydir");
        fs::create_symlink("one.bin", root / "link");
        fs::create_directory_symlink("sub", root / "dirlink");
        if (with_non_utf8_file)
            write_all(root / "bad\xff.txt", bytes_of(50, 10));
        write_all(root / "dir\xfe" / "inner.txt", bytes_of(60, 11));
        return snapshot(root);
    }

    // The locked form of a tree: each UTF-8 component encoded, files with "~" and their header inverted.
    static Snapshot locked_form(const Snapshot& plain, std::int64_t n) {
        Snapshot out;
        for (const auto& [rel, what] : plain) {
            fs::path locked;
            std::vector<std::string> parts;
            for (const auto& part : fs::path(rel))
                parts.push_back(part.string());
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const bool leaf = i + 1 == parts.size();
                const bool utf8 = codec::check_utf8(parts[i]).has_value();
                if (leaf && what.starts_with("L:")) {
                    locked /= parts[i];
                } else if (leaf && what.starts_with("F:")) {
                    locked /= utf8 ? enc(parts[i]) + "~" : parts[i];
                } else {
                    locked /= utf8 ? enc(parts[i]) : parts[i];
                }
            }
            std::string value = what;
            if (what.starts_with("F:") && codec::check_utf8(parts.back())) {
                value = "F:" + inverted(what.substr(2), n);
            }
            out[locked.string()] = value;
        }
        return out;
    }

    FolderOpResult lock(std::int64_t id, const encode::ProgressReporter* reporter = nullptr) {
        auto r = lock_tree(db(), m_platform, id, PIN, reporter);
        if (!r)
            throw std::runtime_error("lock_tree: " + r.error().to_string());
        return *r;
    }
    FolderOpResult unlock(std::int64_t id, const encode::ProgressReporter* reporter = nullptr) {
        auto r = unlock_tree(db(), m_platform, id, PIN, reporter);
        if (!r)
            throw std::runtime_error("unlock_tree: " + r.error().to_string());
        return *r;
    }

    // A managed folder of its own for one case of a table, "<prefix>case-<at>" below the parent holding
    // x.txt with `content`, and the path "<prefix>away-<at>" beside it, outside it.
    struct CaseFolder {
        fs::path root;
        fs::path away;
        std::int64_t id;
    };
    CaseFolder add_case_folder(const std::string& prefix, const std::string& at, const std::string& content) {
        const fs::path root = m_parent / (prefix + "case-" + at);
        write_all(root / "x.txt", content);
        const auto id = add_folder(root);
        return {root, m_parent / (prefix + "away-" + at), id};
    }
};

}  // namespace zul::core::encode::test
