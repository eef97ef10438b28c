#pragma once
// The crash-safety harness, its folder: the files and folders of the managed folder, the workspace a
// case runs in, and what a check observes of the disk.

#include "crash_plan.hpp"

namespace zul::crash_tests {

// ---- the fixture ------------------------------------------------------------------------------------------

struct FixtureFile {
    std::string rel;  // below the managed folder
    std::size_t size;
};

inline const std::string& long_name() {
    static const std::string name = [] {
        std::string n;
        while (n.size() < 140)
            n += "a-rather-long-file-name-";
        return n + ".txt";
    }();
    return name;
}

inline constexpr std::size_t K70 = 70 * 1024;

// Files in folders over three levels: sizes around the flip levels, empty and one-byte files,
// short names, a long name and user names ending in "~" and "~~".
inline const std::vector<FixtureFile>& fixture_files() {
    static const std::vector<FixtureFile> files{
        {"a.txt", 1},
        {"empty.dat", 0},
        {"notes.txt~", 300},
        {"page-4095.bin", 4095},
        {"page-4096.bin", 4096},
        {"page-4097.bin", 4097},
        {"big-70k.bin", K70},
        {long_name(), 500},
        {"draft~~", 64},
        {"Makefile", 40},
        {"docs/readme.md", 13},
        {"docs/one.byte", 1},
        {"docs/blank.txt", 0},
        {"docs/report 4096.pdf", 4096},
        {"docs/report 4097.pdf", 4097},
        {"docs/drafts/draft-1.txt", 4095},
        {"docs/drafts/draft-2.txt", 200},
        {"docs/drafts/empty", 0},
        {"docs/drafts/x", 1},
        {"docs/drafts/old/ancient.doc", K70},
        {"docs/drafts/old/tiny", 1},
        {"docs/drafts/old/zero", 0},
        {"docs/drafts/old/kept.txt~", 4097},
        {"docs/reports/q1.csv", 4096},
        {"docs/reports/q2.csv", 4095},
        {"docs/reports/q3.csv", 8},
        {"docs/reports/q4.csv", 9},
        {"media/photo.jpg", K70},
        {"media/icon.png", 4095},
        {"media/clip.mov", 4097},
        {"media/.hidden-file", 7},
        {"media/clips/intro.mp4", K70},
        {"media/clips/outro.mp4", 4096},
        {"media/clips/notes~", 1},
        {"media/clips/00", 2},
        {"src/main.cpp", 400},
        {"src/util.hpp", 4096},
        {"src/CMakeLists.txt", 1000},
        {"src/empty.cpp", 0},
        {"src/a", 4097},
    };
    return files;
}

inline const std::vector<std::string>& fixture_dirs() {
    static const std::vector<std::string> dirs{
        "docs", "docs/drafts", "docs/drafts/old", "docs/reports", "media", "media/clips", "src"};
    return dirs;
}

inline std::string fixture_content(std::size_t index) {
    return bytes_of(fixture_files()[index].size, static_cast<std::uint32_t>(index + 1));
}

inline constexpr std::string_view FOLDER_NAME = "Vault";
inline constexpr std::string_view SIBLING_FILE = "Notes.txt";
inline constexpr std::string_view SIBLING_DIR = "Other";

// A workspace's paths: the user's folder with the managed folder and its siblings, the data directory
// with the manifest, and a home of its own (the PIN's protection key lives there).
struct Workspace {
    fs::path work;
    fs::path user() const { return work / "user"; }
    fs::path folder() const { return user() / FOLDER_NAME; }
    fs::path hidden_root() const { return user() / ("." + enc(FOLDER_NAME) + ".noindex"); }
    fs::path manifest() const { return work / "data" / "manifest.db"; }
    // The folder's journal, kept under the identity of its root (hidden or not).
    fs::path journal() const {
        const fs::path root = fs::is_directory(hidden_root()) ? hidden_root() : folder();
        auto path = core::encode::flip_journal_path_for(platform::linux_platform(), manifest(), root);
        return path ? *path : fs::path();
    }
    fs::path report() const { return work / "report.txt"; }
    fs::path op_report() const { return work / "op.txt"; }
    fs::path stash() const { return work / "stash"; }  // what a power cut may bring back waits here
    fs::path power_report() const { return work / "power.txt"; }
};

// Builds the workspace every case of a test starts from, with the folder managed and "unlocked" at the
// conceal level `level`, and answers the folder's id.  Runs in the test process: no engine is used.
inline std::int64_t make_template(const fs::path& dir, std::int64_t level) {
    const Workspace ws{dir};
    testing::ScopedHome home(dir);
    for (const auto& d : fixture_dirs())
        fs::create_directories(ws.folder() / d);
    for (std::size_t i = 0; i < fixture_files().size(); ++i)
        write_all(ws.folder() / fixture_files()[i].rel, fixture_content(i));
    write_all(ws.user() / SIBLING_FILE, bytes_of(5000, 901));
    write_all(ws.user() / SIBLING_DIR / "inner.bin", bytes_of(9000, 902));
    testing::FaultPlatform quiet(platform::linux_platform());
    auto db = mf::open_manifest_at(quiet, ws.manifest());
    if (!db)
        throw std::runtime_error("open_manifest_at: " + db.error().to_string());
    if (!mf::store_pin(*db, PIN))
        throw std::runtime_error("store_pin");
    if (!mf::write_conceal_bytes(*db, level))
        throw std::runtime_error("write_conceal_bytes");
    auto id = mf::insert_folder(*db, ws.folder().string());
    if (!id)
        throw std::runtime_error("insert_folder: " + id.error().to_string());
    return *id;
}

// ---- observations -----------------------------------------------------------------------------------------

// Every entry below `root` (nothing when it is absent), by its relative path.
inline Snapshot tree(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec)))
        return {};
    return core::encode::test::snapshot(root);
}

struct FoundFile {
    std::string rel;  // below the workspace's user folder
    std::string content;
};

// Every regular file below `top` by inode (links and other entries are left out).
inline std::map<std::uint64_t, FoundFile> files_by_inode(const fs::path& top) {
    std::map<std::uint64_t, FoundFile> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out[st.st_ino] = FoundFile{it->path().lexically_relative(top).string(), read_all(it->path())};
    }
    return out;
}

inline std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return 0;
    return st.st_ino;
}

inline bool is_hidden(const fs::path& p) {
    auto a = platform::linux_platform().get_attributes(p);
    return a && (*a & platform::FILE_ATTRIBUTE_HIDDEN) != 0;
}

}  // namespace zul::crash_tests
