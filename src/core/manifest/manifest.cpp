#include "core/manifest/manifest.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/config/data_dir.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/schema.hpp"
#include "platform/try.hpp"

namespace zul::core::manifest {
namespace {

// SQLite creates its files with the process umask applied; the manifest holds the protected PIN and the
// folder list, so its files are narrowed to the user whatever the umask.  Failures are left to SQLite's
// own open to report, or ignored for companion files that come and go.
void restrict_file_mode(const std::filesystem::path& path) {
    ::chmod(path.c_str(), MANIFEST_FILE_MODE);
}

void restrict_companion_modes(const std::filesystem::path& db) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::filesystem::path companion = db;
        companion += suffix;
        restrict_file_mode(companion);
    }
}

// A fresh database is turned to write-ahead logging under an exclusive lock, which SQLite asks for
// while it already holds a shared one: when another connection is reading or making the same change,
// SQLite answers "busy" at once instead of waiting (waiting there could deadlock).  The change is asked
// again for as long as the busy timeout would have waited.
SqliteResult<void> set_journal_mode(platform::Platform& platform, Connection& conn) {
    constexpr std::chrono::milliseconds PAUSE{10};
    for (int waited = 0;; waited += static_cast<int>(PAUSE.count())) {
        auto r = conn.execute_batch(JOURNAL_MODE_SQL);
        if (r || (r.error().code & 0xFF) != SQLITE_BUSY || waited >= BUSY_TIMEOUT_MS)
            return r;
        platform.sleep_for(PAUSE);
    }
}

// Preparing the probe is enough to learn whether the column exists; it is never run.
bool has_column(Connection& db, const Migration& migration) {
    return static_cast<bool>(db.prepare(migration.probe));
}

// A manifest with every column takes no write lock for its migrations.  Otherwise they run in one write
// transaction, so that two connections opening a manifest at once (the program's threads at its first
// start) cannot both find a column missing and both add it: the second waits for the first, then finds
// the column there.
SqliteResult<void> run_migrations(Connection& db) {
    if (std::ranges::all_of(MIGRATIONS, [&](const Migration& m) { return has_column(db, m); }))
        return {};
    auto tx = ZUL_TRY(Transaction::begin(db));
    for (const Migration& migration : MIGRATIONS) {
        if (has_column(db, migration))
            continue;
        ZUL_TRY(db.execute_batch(migration.statements));
    }
    return tx.commit();
}

}  // namespace

ManifestResult<Manifest> open_manifest(platform::Platform& platform) {
    auto dir = config::data_dir(platform);
    if (!dir) {
        return std::unexpected(
            platform::IoError::custom(platform::IoKind::NotFound, config::DATA_DIR_UNKNOWN_MESSAGE));
    }
    return open_manifest_at(platform, *dir / MANIFEST_FILE_NAME);
}

ManifestResult<Manifest> open_manifest_at(platform::Platform& platform, const std::filesystem::path& path) {
    if (const auto parent = path.parent_path(); !parent.empty())
        ZUL_TRY(platform.create_directories(parent, DATA_DIR_MODE));

    auto conn = ZUL_TRY(Connection::open(path));
    restrict_file_mode(path);

    ZUL_TRY(set_journal_mode(platform, conn));
    ZUL_TRY(conn.execute_batch(BUSY_TIMEOUT_SQL));

    Manifest manifest(path, std::move(conn), platform);
    Connection& db = manifest.connection();
    ZUL_TRY(db.execute_batch(SCHEMA_SQL));
    ZUL_TRY(run_migrations(db));
    ZUL_TRY(db.execute_batch(DEFAULTS_SQL));

    upkeep_stored_pin(manifest);
    restrict_companion_modes(path);
    return manifest;
}

ManifestResult<Transaction> begin_transaction(Manifest& manifest) {
    return ZUL_TRY(Transaction::begin(manifest.connection()));
}

namespace {

// The errors of a backup file that will never take a copy as it is: not a database, damaged, or no file
// SQLite can open (a folder in its place).
bool is_unusable_backup(const SqliteError& error) {
    const int primary = error.code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN;
}

// Copies the manifest into `destination` with the online backup, whose previous content is replaced whole.
SqliteResult<void> copy_into(Manifest& manifest, const std::filesystem::path& destination) {
    auto dest = ZUL_TRY(Connection::open(destination));
    restrict_file_mode(destination);

    sqlite3_backup* backup =
        sqlite3_backup_init(dest.handle(), "main", manifest.connection().handle(), "main");
    if (backup == nullptr)
        return std::unexpected(dest.error(sqlite3_extended_errcode(dest.handle())));

    SqliteResult<void> result;
    while (true) {
        const int rc = sqlite3_backup_step(backup, BACKUP_PAGES_PER_STEP);
        if (rc == SQLITE_DONE)
            break;
        const int primary = rc & 0xFF;
        if (primary == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            manifest.platform().sleep_for(BACKUP_STEP_PAUSE);
            continue;
        }
        result = std::unexpected(dest.error(rc));
        break;
    }
    sqlite3_backup_finish(backup);
    restrict_companion_modes(destination);
    return result;
}

// Moves the unusable backup (and a rollback journal beside it, which SQLite would otherwise play into the
// fresh copy) to the first free "<name>.damaged[.n]"; answers where it went.
std::optional<std::filesystem::path> set_aside(platform::Platform& platform,
                                               const std::filesystem::path& backup) {
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path aside = backup;
        aside += n == 0 ? std::string(".damaged") : ".damaged." + std::to_string(n);
        auto moved = platform.rename_noreplace(backup, aside);
        if (!moved) {
            if (moved.error().kind == platform::IoKind::AlreadyExists)
                continue;
            return std::nullopt;
        }
        std::filesystem::path journal = backup, journal_aside = aside;
        journal += "-journal";
        journal_aside += "-journal";
        (void)platform.rename_noreplace(journal, journal_aside);
        return aside;
    }
    return std::nullopt;
}

}  // namespace

ManifestResult<BackupResult> backup_manifest(Manifest& manifest) {
    const auto parent = manifest.path().parent_path();
    const auto folder = parent.empty() ? std::filesystem::path(".") : parent;
    const auto destination = folder / BACKUP_FILE_NAME;
    (void)manifest.platform().create_directories(folder, DATA_DIR_MODE);

    BackupResult outcome;
    auto copied = copy_into(manifest, destination);
    if (copied)
        return outcome;
    // A copy nobody reads must not stop a lock: a backup that cannot take it is kept aside, never deleted.
    if (!is_unusable_backup(copied.error()))
        return std::unexpected(ManifestError(copied.error()));
    outcome.set_aside = set_aside(manifest.platform(), destination);
    if (!outcome.set_aside)
        return std::unexpected(ManifestError(copied.error()));
    outcome.damage = copied.error().message;
    if (auto again = copy_into(manifest, destination); !again)
        return std::unexpected(ManifestError(again.error()));
    return outcome;
}

}  // namespace zul::core::manifest
