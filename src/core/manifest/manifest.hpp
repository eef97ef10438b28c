#pragma once
// The manifest: the SQLite database that keeps the settings, the managed folders and their failure
// records.  Every operation opens its own `Manifest` and drops it when done; nothing is shared or cached.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/manifest/error.hpp"
#include "core/manifest/sqlite.hpp"
#include "platform/platform.hpp"

namespace zul::core::manifest {

inline constexpr const char* MANIFEST_FILE_NAME = "manifest.db";
inline constexpr const char* BACKUP_FILE_NAME = "manifest.db.bak";
inline constexpr int BACKUP_PAGES_PER_STEP = 5;
inline constexpr std::chrono::milliseconds BACKUP_STEP_PAUSE{100};
// The data directory is private to the user; so are the manifest, its log files and its backup.
inline constexpr unsigned DATA_DIR_MODE = 0700;
inline constexpr unsigned MANIFEST_FILE_MODE = 0600;

// An open manifest: its path, its one connection and the platform it was opened with.  Used by one
// thread at a time; the connection closes when the object is dropped.
class Manifest {
  public:
    Manifest(std::filesystem::path path, Connection connection, platform::Platform& platform)
        : m_path(std::move(path)), m_connection(std::move(connection)), m_platform(&platform) {}
    Manifest(Manifest&&) noexcept = default;
    Manifest& operator=(Manifest&&) noexcept = default;

    // The path the manifest was opened with; the backup and the operation lock file lie beside it.
    const std::filesystem::path& path() const { return m_path; }
    // The one connection, for statements of callers that run their own SQL.
    Connection& connection() { return m_connection; }
    // The platform the manifest was opened with (data protection of the PIN, sleeps of the backup).
    platform::Platform& platform() const { return *m_platform; }

  private:
    std::filesystem::path m_path;
    Connection m_connection;
    platform::Platform* m_platform;
};

// Begins a transaction on the manifest's connection (Transaction: BEGIN IMMEDIATE, joined when one is
// already open); the statements of one step that must not be seen half done run inside it.
ManifestResult<Transaction> begin_transaction(Manifest& manifest);

// Opens the manifest in the data directory ("manifest.db"); an unknown data directory is an Io error,
// never a crash.
ManifestResult<Manifest> open_manifest(platform::Platform& platform);

// Opens (creating when missing) the manifest at `path`: parent folders, pragmas, schema, migrations,
// default settings and the upkeep of the stored PIN, in that order.
ManifestResult<Manifest> open_manifest_at(platform::Platform& platform, const std::filesystem::path& path);

// What a backup did besides the copy: a backup that could not be opened as a database was set aside.
struct BackupResult {
    std::optional<std::filesystem::path> set_aside;  // where the unusable backup was moved to
    std::string damage;                              // the error it gave (SQLite's message)
};

// Copies the open manifest whole into "manifest.db.bak" beside it with SQLite's online backup.  A backup
// file that cannot be opened as a database (damaged, not a database, not a file) is first moved aside to
// "manifest.db.bak.damaged" (".damaged.1", … when taken), with its rollback journal, and the copy made
// afresh; nothing is ever deleted.  Errors are always the Sqlite variant.
ManifestResult<BackupResult> backup_manifest(Manifest& manifest);

}  // namespace zul::core::manifest
