#pragma once
// The SQL texts of the open sequence.  SQLite keeps the CREATE texts in its schema table, so their
// layout is part of the stored file and must not change.

#include <array>
#include <string_view>

namespace zul::core::manifest {

inline constexpr std::string_view JOURNAL_MODE_SQL = "PRAGMA journal_mode=WAL;";
inline constexpr std::string_view BUSY_TIMEOUT_SQL = "PRAGMA busy_timeout=5000;";

inline constexpr std::string_view SCHEMA_SQL = R"sql(CREATE TABLE IF NOT EXISTS settings (
                key TEXT PRIMARY KEY,
                value TEXT NOT NULL
            );

            CREATE TABLE IF NOT EXISTS folders (
                id INTEGER PRIMARY KEY,
                original_path TEXT NOT NULL UNIQUE,
                display_name TEXT NOT NULL DEFAULT '',
                status TEXT NOT NULL DEFAULT 'unlocked',
                phase TEXT,
                session_expires_at INTEGER,
                locked_conceal_bytes INTEGER,
                failure_count INTEGER NOT NULL DEFAULT 0,
                inode INTEGER,
                hidden_at TEXT,
                restored_at TEXT
            );

            CREATE TABLE IF NOT EXISTS folder_failures (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                folder_id INTEGER NOT NULL,
                path TEXT NOT NULL,
                operation TEXT NOT NULL,
                phase TEXT NOT NULL,
                reason TEXT NOT NULL,
                recorded_at TEXT NOT NULL,
                FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE
            );
            CREATE INDEX IF NOT EXISTS idx_folder_failures_folder_id
                ON folder_failures(folder_id);)sql";

// A column added after the first release: found by preparing `probe` (without running it); when that
// cannot be prepared, `statements` run as one batch.
struct Migration {
    std::string_view probe;
    std::string_view statements;
};

inline constexpr std::array<Migration, 4> MIGRATIONS{{
    {"SELECT locked_conceal_bytes FROM folders LIMIT 0",
     "ALTER TABLE folders ADD COLUMN locked_conceal_bytes INTEGER;"},
    {"SELECT failure_count FROM folders LIMIT 0",
     "ALTER TABLE folders ADD COLUMN failure_count INTEGER NOT NULL DEFAULT 0;"},
    {"SELECT inode FROM folders LIMIT 0", "ALTER TABLE folders ADD COLUMN inode INTEGER;"},
    // The count columns exist only through this migration, so it runs at the first open of every manifest.
    {"SELECT locked_file_count FROM folders LIMIT 0",
     "ALTER TABLE folders ADD COLUMN locked_file_count INTEGER;\n"
     "                 ALTER TABLE folders ADD COLUMN locked_dir_count INTEGER;\n"
     "                 ALTER TABLE folders ADD COLUMN locked_total_bytes INTEGER;"},
}};

inline constexpr std::string_view DEFAULTS_SQL =
    "INSERT OR IGNORE INTO settings (key, value) VALUES ('conceal_bytes', '4096');\n"
    "             INSERT OR IGNORE INTO settings (key, value) VALUES ('default_unlock_minutes', '120');";

}  // namespace zul::core::manifest
