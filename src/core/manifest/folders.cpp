/*
 * Stores and queries the managed folders and their failure rows with SQL on the manifest's
 * connection. Folder queries share one column list: query_folders joins it to a tail that picks
 * the rows, and read_folder takes the columns back by position, so the two must change together.
 * Writes go through run, and the first failing step ends a function with its error. Statuses,
 * operations and phases are stored as text; a text that is not recognised survives reading, but
 * only known statuses can be set.
 */
#include "core/manifest/folders.hpp"

#include <algorithm>

#include <array>
#include <cstdio>

#include "core/codec/utf8.hpp"
#include "platform/try.hpp"

namespace zul::core::manifest {
namespace {

// The order is a contract with read_folder, which reads these as indexes 0 to 11. A new column
// goes at the end, or every later index there has to move.
constexpr std::string_view FOLDER_COLUMNS =
    "SELECT id, original_path, display_name, status, phase, session_expires_at, locked_conceal_bytes, "
    "failure_count, inode, locked_file_count, locked_dir_count, locked_total_bytes";

// Each tail begins with a newline because query_folders appends it straight after the last column
// name.
constexpr std::string_view LIST_FOLDERS_TAIL = "\n             FROM folders";
constexpr std::string_view ONE_FOLDER_TAIL = "\n             FROM folders WHERE id = ?1";
// The comparison is strict and in whole seconds: with an expiry of 100, a call at 100.7 binds 100
// and does not list the folder, while a call at 101 does.
constexpr std::string_view EXPIRED_SESSIONS_TAIL =
    "\n             FROM folders"
    "\n             WHERE status IN ('unlocked', 'partial_failure')"
    "\n             AND session_expires_at IS NOT NULL"
    "\n             AND session_expires_at < ?1";
// A folder left "unlocked" with no session at all (a first lock that did not run, a repair that stopped)
// would otherwise stay open for good: nothing else ever locks it.
constexpr std::string_view DUE_FOR_RELOCK_TAIL =
    "\n             FROM folders"
    "\n             WHERE (status IN ('unlocked', 'partial_failure')"
    "\n                    AND session_expires_at IS NOT NULL AND session_expires_at < ?1)"
    "\n             OR (status = 'unlocked' AND session_expires_at IS NULL)";
// A partial_failure folder counts as open here, just as it does in the session queries above.
constexpr std::string_view UNLOCKED_TAIL =
    "\n             FROM folders WHERE status IN ('unlocked', 'partial_failure')";
// Folders in locked or recovery_required match none of the filtered tails, so only list_folders
// and get_folder return them.
constexpr std::string_view IN_PROGRESS_TAIL =
    "\n             FROM folders WHERE status IN ('locking', 'unlocking')";

constexpr std::string_view INSERT_FOLDER_SQL =
    "INSERT INTO folders (original_path, display_name, status)\n             VALUES (?1, ?2, 'unlocked')";
constexpr std::string_view INSERT_ADOPTED_SQL =
    "INSERT INTO folders (original_path, display_name, status, locked_conceal_bytes, inode,\n"
    "             locked_file_count, locked_dir_count, locked_total_bytes)\n"
    "             VALUES (?1, ?2, 'locked', ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view DELETE_FAILURES_SQL = "DELETE FROM folder_failures WHERE folder_id = ?1";
constexpr std::string_view DELETE_FOLDER_SQL = "DELETE FROM folders WHERE id = ?1";
constexpr std::string_view SET_LOCKED_COUNTS_SQL =
    "UPDATE folders SET locked_file_count = ?1, locked_dir_count = ?2, locked_total_bytes = ?3 WHERE id = ?4";
constexpr std::string_view SET_FAILURE_COUNT_SQL = "UPDATE folders SET failure_count = ?1 WHERE id = ?2";
constexpr std::string_view SET_STATUS_SQL = "UPDATE folders SET status = ?1 WHERE id = ?2";
// One UPDATE changes all four columns, so a locked folder is never seen with a leftover phase or
// session. SQLite's datetime('now') gives UTC text such as "2024-01-31 12:00:00", a different
// layout from that of format_recorded_at.
constexpr std::string_view MARK_LOCKED_SQL =
    "UPDATE folders SET status = 'locked', phase = NULL, session_expires_at = NULL,\n"
    "             hidden_at = datetime('now') WHERE id = ?1";
constexpr std::string_view MARK_UNLOCKED_SQL =
    "UPDATE folders SET status = 'unlocked', phase = NULL,\n"
    "             restored_at = datetime('now') WHERE id = ?1";
constexpr std::string_view UPDATE_PATH_SQL =
    "UPDATE folders SET original_path = ?1, display_name = ?2 WHERE id = ?3";
constexpr std::string_view SET_CONCEAL_BYTES_SQL =
    "UPDATE folders SET locked_conceal_bytes = ?1 WHERE id = ?2";
constexpr std::string_view SET_SESSION_EXPIRY_SQL =
    "UPDATE folders SET session_expires_at = ?1 WHERE id = ?2";
constexpr std::string_view SET_INODE_SQL = "UPDATE folders SET inode = ?1 WHERE id = ?2";
constexpr std::string_view SET_PHASE_SQL = "UPDATE folders SET phase = ?1 WHERE id = ?2";
// The column order matches the fields array in list_failures, and ordering by id returns the rows
// as replace_failures inserted them.
constexpr std::string_view LIST_FAILURES_SQL =
    "SELECT path, operation, phase, reason FROM folder_failures\n"
    "             WHERE folder_id = ?1 ORDER BY id ASC";
constexpr std::string_view INSERT_FAILURE_SQL =
    "INSERT INTO folder_failures (folder_id, path, operation, phase, reason, recorded_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Indexed by the enumerator's value, so the order must follow FolderStatus. The SQL above repeats
// some of these texts as literals, and a changed spelling has to be changed there too.
constexpr auto STATUS_TEXTS = std::to_array<std::string_view>(
    {"unlocked", "locking", "locked", "unlocking", "partial_failure", "recovery_required"});
static_assert(std::to_underlying(FolderStatus::RecoveryRequired) + 1 == STATUS_TEXTS.size(),
              "one text per status");

// Names a storage type for the error text that invalid_type builds.
std::string_view type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
            return "Integer";
        case ColumnType::Real:
            return "Real";
        case ColumnType::Text:
            return "Text";
        case ColumnType::Blob:
            return "Blob";
        case ColumnType::Null:
            return "Null";
    }
    // Reached only by a value outside the enumerators; it keeps each path returning a name.
    return "Null";
}

// Builds the error for a column holding the wrong storage type, for example "Invalid column type
// Text at index: 0, name: id". The code is 0 because no SQLite call failed; the mismatch is found
// here.
SqliteError invalid_type(const Statement& stmt, int index) {
    return SqliteError{0, "Invalid column type " + std::string(type_name(stmt.column_type(index))) +
                              " at index: " + std::to_string(index) + ", name: " + stmt.column_name(index)};
}

SqliteResult<std::int64_t> read_int(const Statement& stmt, int index) {
    // SQLite lets a column hold another type than declared, and its integer accessor converts
    // silently, so text "abc" would read as 0. Checking the type first turns that into an error.
    if (stmt.column_type(index) != ColumnType::Integer)
        return std::unexpected(invalid_type(stmt, index));
    return stmt.column_int64(index);
}

// Only NULL becomes an empty optional; text, a real or a blob is still an error from read_int.
SqliteResult<std::optional<std::int64_t>> read_opt_int(const Statement& stmt, int index) {
    if (stmt.column_type(index) == ColumnType::Null)
        return std::optional<std::int64_t>{};
    const std::int64_t value = ZUL_TRY(read_int(stmt, index));
    return std::optional<std::int64_t>{value};
}

SqliteResult<std::string> read_text(const Statement& stmt, int index) {
    if (stmt.column_type(index) != ColumnType::Text)
        return std::unexpected(invalid_type(stmt, index));
    std::string text = stmt.column_text(index);
    // SQLite does not verify that stored text is valid UTF-8, so the bytes are checked before they
    // reach the rest of the program.
    if (auto ok = codec::check_utf8(text); !ok) {
        return std::unexpected(SqliteError{0, "Conversion error from type Text at index: " +
                                                  std::to_string(index) + ", " + ok.error().to_string()});
    }
    return text;
}

// NULL gives an empty optional, whereas an empty text gives an optional holding an empty string.
// The two stay distinct for phase, where set_phase may store empty text.
SqliteResult<std::optional<std::string>> read_opt_text(const Statement& stmt, int index) {
    if (stmt.column_type(index) == ColumnType::Null)
        return std::optional<std::string>{};
    std::string text = ZUL_TRY(read_text(stmt, index));
    return std::optional<std::string>{std::move(text)};
}

// Reads the row the statement currently stands on. The first bad column is remembered and decides
// the error returned; the record is then dropped as a whole.
SqliteResult<FolderRecord> read_folder(const Statement& stmt) {
    FolderRecord r;
    std::optional<SqliteError> error;
    // Once an error is set, later calls do nothing, so the reads can be listed in a row without a
    // check after each and the earliest error is the one kept.
    auto read = [&](auto& field, auto reader, int index) {
        if (error)
            return;
        auto v = reader(stmt, index);
        if (v) {
            field = std::move(*v);
        } else {
            error = v.error();
        }
    };
    read(r.id, read_int, 0);
    read(r.original_path, read_text, 1);
    read(r.display_name, read_text, 2);
    std::string status;
    read(status, read_text, 3);
    // This runs even after a failed read, when the status text is empty; the result does not
    // matter then, because the error check below discards the record.
    r.status = StoredStatus::parse(status);
    read(r.phase, read_opt_text, 4);
    read(r.session_expires_at, read_opt_int, 5);
    read(r.locked_conceal_bytes, read_opt_int, 6);
    // Rows written by early versions may hold NULL or text here; they must still be listed.
    r.failure_count = read_int(stmt, 7).value_or(0);
    read(r.inode, read_opt_int, 8);
    read(r.locked_file_count, read_opt_int, 9);
    read(r.locked_dir_count, read_opt_int, 10);
    read(r.locked_total_bytes, read_opt_int, 11);
    if (error)
        return std::unexpected(std::move(*error));
    return r;
}

// Runs the shared column list with the given tail and collects the rows. The parameters bind in
// order to ?1, ?2 and so on. A row that cannot be read fails the whole query instead of being
// skipped, so callers never take a partial list for a full one.
ManifestResult<std::vector<FolderRecord>> query_folders(Manifest& manifest, std::string_view tail,
                                                        std::initializer_list<SqlValue> params = {}) {
    std::string sql(FOLDER_COLUMNS);
    sql += tail;
    auto stmt = ZUL_TRY(manifest.connection().prepare(sql));
    ZUL_TRY(stmt.bind_all(params));
    std::vector<FolderRecord> records;
    // step answers true while there is a row to read and false at the end; no match therefore
    // gives an empty vector and no error.
    while (ZUL_TRY(stmt.step())) {
        FolderRecord record = ZUL_TRY(read_folder(stmt));
        records.push_back(std::move(record));
    }
    return records;
}

// Runs one statement that returns no rows and passes a failure on as a manifest error. The
// parameters must be in the order of the placeholders, which in the UPDATE statements puts the
// folder id last.
ManifestResult<void> run(Manifest& manifest, std::string_view sql, std::initializer_list<SqlValue> params) {
    ZUL_TRY(manifest.connection().execute(sql, params));
    return {};
}

}  // namespace

std::string_view to_text(FolderStatus status) {
    return STATUS_TEXTS[static_cast<std::size_t>(status)];
}

std::optional<FolderStatus> parse_folder_status(std::string_view text) {
    return value_of_text<FolderStatus>(STATUS_TEXTS, text);
}

std::string display_name_of(std::string_view path) {
    // The last normal component: empty and "." components are skipped (so a trailing separator does not
    // hide the name), and a path that ends in ".." or has no component at all (a root) has none.
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        // When no separator is left, find returns npos, and min turns that into the path's end so
        // the final component is taken too.
        const std::size_t next = std::min(path.find('/', pos), path.size());
        const std::string_view part = path.substr(pos, next - pos);
        if (!part.empty() && part != ".")
            last = part;
        // Stepping past the end is what stops the loop. For "/docs/./" the parts are "", "docs",
        // "." and "", which leaves "docs" as the last one kept.
        pos = next + 1;
    }
    // A ".." counts only when it comes last: "/a/.." gives the whole path, while "/../a" gives
    // "a". A name that is not valid UTF-8 also falls back to the whole path, unchanged.
    if (!last.empty() && last != ".." && codec::check_utf8(last))
        return std::string(last);
    return std::string(path);
}

std::string format_recorded_at(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is never negative even before 1970: one
    // second before the epoch becomes 1969-12-31 and 23:59:59, where truncation would give
    // 1970-01-01 and minus one second.
    const auto day = floor<days>(time);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{time - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                          static_cast<int>(tod.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    const long long nanos = tod.subseconds().count();
    if (nanos != 0) {
        // Tries the coarsest unit first, so the shortest exact form wins: 120000000 ns gives
        // ".120", 1500000 ns gives ".001500" and 1 ns gives ".000000001". The zero padding keeps
        // the digits at their decimal places.
        if (nanos % 1000000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // sys_time counts in UTC, so the offset is constant.
    out += "+00:00";
    return out;
}

// The name is kept in a local because the parameters only view it, and it must live until the
// statement has run.
ManifestResult<std::int64_t> insert_folder(Manifest& manifest, std::string_view path) {
    const std::string name = display_name_of(path);
    ZUL_TRY(run(manifest, INSERT_FOLDER_SQL, {path, std::string_view(name)}));
    // The row id belongs to the connection's latest insert, so it is read before anything else can
    // insert on that connection.
    return manifest.connection().last_insert_rowid();
}

ManifestResult<std::vector<FolderRecord>> list_folders(Manifest& manifest) {
    return query_folders(manifest, LIST_FOLDERS_TAIL);
}

// A missing id is a success with an empty optional; an error means that the query or the reading
// of the row failed.
ManifestResult<std::optional<FolderRecord>> get_folder(Manifest& manifest, std::int64_t folder_id) {
    auto records = ZUL_TRY(query_folders(manifest, ONE_FOLDER_TAIL, {folder_id}));
    if (records.empty())
        return std::optional<FolderRecord>{};
    return std::optional<FolderRecord>{std::move(records.front())};
}

ManifestResult<std::int64_t> insert_adopted_folder(Manifest& manifest, const AdoptedFolder& folder) {
    // An absent value is stored as NULL, not 0, so that read_opt_int gives back an empty optional
    // and an unknown count is not mistaken for an empty folder.
    auto nullable = [](const std::optional<std::int64_t>& value) {
        return value ? SqlValue(*value) : SqlValue(nullptr);
    };
    const std::string name = display_name_of(folder.original_path);
    ZUL_TRY(run(manifest, INSERT_ADOPTED_SQL,
                {std::string_view(folder.original_path), std::string_view(name), folder.locked_conceal_bytes,
                 nullable(folder.inode), nullable(folder.locked_file_count),
                 nullable(folder.locked_dir_count), nullable(folder.locked_total_bytes)}));
    return manifest.connection().last_insert_rowid();
}

ManifestResult<void> set_session_expiry(Manifest& manifest, std::int64_t folder_id, std::int64_t expires_at) {
    return run(manifest, SET_SESSION_EXPIRY_SQL, {expires_at, folder_id});
}

ManifestResult<std::vector<FolderRecord>> list_expired_sessions(Manifest& manifest,
                                                                std::chrono::system_clock::time_point now) {
    // unix_seconds drops the fraction of a second, which puts the bound value in the same unit as
    // the stored expiries.
    return query_folders(manifest, EXPIRED_SESSIONS_TAIL, {unix_seconds(now)});
}

// Having no session makes only an "unlocked" folder due; a partial_failure folder without an
// expiry is not listed.
ManifestResult<std::vector<FolderRecord>> list_due_for_relock(Manifest& manifest,
                                                              std::chrono::system_clock::time_point now) {
    return query_folders(manifest, DUE_FOR_RELOCK_TAIL, {unix_seconds(now)});
}

ManifestResult<std::vector<FolderRecord>> list_unlocked_folders(Manifest& manifest) {
    return query_folders(manifest, UNLOCKED_TAIL);
}

ManifestResult<std::vector<FolderRecord>> list_in_progress_folders(Manifest& manifest) {
    return query_folders(manifest, IN_PROGRESS_TAIL);
}

ManifestResult<void> delete_folder(Manifest& manifest, std::int64_t folder_id) {
    // An early return from either statement destroys tx without a commit, which undoes what was
    // done so far.
    auto tx = ZUL_TRY(begin_transaction(manifest));
    // The failure rows go first, since they refer to the folder row by its id.
    ZUL_TRY(run(manifest, DELETE_FAILURES_SQL, {folder_id}));
    ZUL_TRY(run(manifest, DELETE_FOLDER_SQL, {folder_id}));
    ZUL_TRY(tx.commit());
    return {};
}

ManifestResult<void> set_locked_counts(Manifest& manifest, std::int64_t folder_id, std::int64_t file_count,
                                       std::int64_t dir_count, std::int64_t total_bytes) {
    return run(manifest, SET_LOCKED_COUNTS_SQL, {file_count, dir_count, total_bytes, folder_id});
}

// The count is a column of its own, not derived from the failure rows: replace_failures and
// clear_failures leave it alone, so a caller that changes the rows stores the count separately.
ManifestResult<void> set_failure_count(Manifest& manifest, std::int64_t folder_id, std::int64_t count) {
    return run(manifest, SET_FAILURE_COUNT_SQL, {count, folder_id});
}

ManifestResult<void> set_status(Manifest& manifest, std::int64_t folder_id, std::string_view status) {
    // The queries compare status with exact lower-case literals, so a text such as "Locked" would
    // drop the folder out of them; it is refused here before it can be stored.
    if (!parse_folder_status(status)) {
        return std::unexpected(platform::IoError::custom(platform::IoKind::InvalidInput,
                                                         "invalid folder status: " + std::string(status)));
    }
    return run(manifest, SET_STATUS_SQL, {status, folder_id});
}

// Goes through the text overload, whose check passes because to_text and the parser use the same
// table.
ManifestResult<void> set_status(Manifest& manifest, std::int64_t folder_id, FolderStatus status) {
    return set_status(manifest, folder_id, to_text(status));
}

ManifestResult<void> mark_locked(Manifest& manifest, std::int64_t folder_id) {
    return run(manifest, MARK_LOCKED_SQL, {folder_id});
}

// As the session expiry is not touched, an expiry that is already past makes the folder due for
// relocking at once; the caller sets a new one with set_session_expiry.
ManifestResult<void> mark_unlocked(Manifest& manifest, std::int64_t folder_id) {
    return run(manifest, MARK_UNLOCKED_SQL, {folder_id});
}

// Path and display name change in one statement, so the name always follows from the stored path.
ManifestResult<void> update_folder_path(Manifest& manifest, std::int64_t folder_id, std::string_view path) {
    const std::string name = display_name_of(path);
    return run(manifest, UPDATE_PATH_SQL, {path, std::string_view(name), folder_id});
}

ManifestResult<void> set_locked_conceal_bytes(Manifest& manifest, std::int64_t folder_id,
                                              std::int64_t length) {
    return run(manifest, SET_CONCEAL_BYTES_SQL, {length, folder_id});
}

// The bits are kept, not the numeric value: an index with all 64 bits set is stored as -1, so a
// comparison must use the same signed form.
ManifestResult<void> set_inode(Manifest& manifest, std::int64_t folder_id, std::int64_t file_index) {
    return run(manifest, SET_INODE_SQL, {file_index, folder_id});
}

// Unlike set_status, this checks nothing. Empty text is stored as text and reads back as an empty
// string; only mark_locked and mark_unlocked set the phase to NULL.
ManifestResult<void> set_phase(Manifest& manifest, std::int64_t folder_id, std::string_view phase) {
    return run(manifest, SET_PHASE_SQL, {phase, folder_id});
}

ManifestResult<void> set_phase(Manifest& manifest, std::int64_t folder_id, FolderPhase phase) {
    return set_phase(manifest, folder_id, to_text(phase));
}

// Returns the complete list or an error: one column that is NULL, not text or not valid UTF-8
// fails the call.
ManifestResult<std::vector<FailureRecord>> list_failures(Manifest& manifest, std::int64_t folder_id) {
    auto stmt = ZUL_TRY(manifest.connection().prepare(LIST_FAILURES_SQL));
    ZUL_TRY(stmt.bind(1, folder_id));
    std::vector<FailureRecord> records;
    while (ZUL_TRY(stmt.step())) {
        std::string path, operation, phase, reason;
        // These pointers follow the SELECT order of path, operation, phase and reason, which is
        // not the argument order of as_stored below.
        std::string* fields[] = {&path, &operation, &phase, &reason};
        for (int i = 0; i < 4; ++i)
            *fields[i] = ZUL_TRY(read_text(stmt, i));
        // as_stored works out the kind from the operation and reason, and the parsed values keep a
        // text they do not recognise.
        records.push_back(FailureRecord::as_stored(std::move(path), std::move(reason),
                                                   StoredOperation::parse(operation),
                                                   StoredPhase::parse(phase)));
    }
    return records;
}

ManifestResult<void> clear_failures(Manifest& manifest, std::int64_t folder_id) {
    return run(manifest, DELETE_FAILURES_SQL, {folder_id});
}

// An empty vector just removes the old rows. The delete and the inserts share one transaction, so
// a failed insert does not cost the folder its previous records.
ManifestResult<void> replace_failures(Manifest& manifest, std::int64_t folder_id,
                                      const std::vector<FailureRecord>& records,
                                      std::chrono::system_clock::time_point recorded_at) {
    auto tx = ZUL_TRY(begin_transaction(manifest));
    ZUL_TRY(run(manifest, DELETE_FAILURES_SQL, {folder_id}));
    // One time for the whole batch, so the rows of one operation can be told apart from the next.
    const std::string recorded_at_text =
        format_recorded_at(std::chrono::time_point_cast<std::chrono::nanoseconds>(recorded_at));
    for (const FailureRecord& rec : records) {
        // Writing text() puts unrecognised operation and phase texts back as they were read. The
        // kind is not written; a LeftPlain record gets it back on reading only through its
        // operation and the wording of its reason.
        ZUL_TRY(run(manifest, INSERT_FAILURE_SQL,
                    {folder_id, std::string_view(rec.path), rec.operation.text(), rec.phase.text(),
                     std::string_view(rec.reason), std::string_view(recorded_at_text)}));
    }
    ZUL_TRY(tx.commit());
    return {};
}

// A linear search that returns the first match. The pointer refers into the caller's vector and is
// valid only while that vector lives and is not resized.
const FolderRecord* find_folder(const std::vector<FolderRecord>& folders, std::int64_t folder_id) {
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const FolderRecord& f) { return f.id == folder_id; });
    return it == folders.end() ? nullptr : &*it;
}

}  // namespace zul::core::manifest
