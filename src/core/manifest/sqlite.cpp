/*
 * Wraps SQLite's C handles in owning objects: a connection prepares statements, a statement binds
 * values and steps through rows, and dropping either releases its handle. Failures come back as
 * values carrying SQLite's code and a message, which is reworded when the disk is full. A
 * transaction merely points at its connection, so the connection must neither move nor go away
 * while the transaction lives. Unless it is committed, a transaction that began its own BEGIN
 * rolls back when dropped.
 */
#include "core/manifest/sqlite.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/try.hpp"

namespace zul::core::manifest {
namespace {

// SQLite reports a full disk as "database or disk is full", or, when its journal or shared-memory file
// cannot grow, as a bare "disk I/O error"; either way the user can only act on knowing that the disk is full.
// `os_errno` is errno as the failed call left it (SQLite does not always record the system's error).
bool disk_is_full(sqlite3* db, int rc, int os_errno) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    const int primary = rc & 0xff;
    if (primary == SQLITE_FULL)
        return true;
    if (primary != SQLITE_IOERR || db == nullptr)
        return false;
    if (os_errno == ENOSPC || os_errno == EDQUOT)
        return true;
    if (const int err = sqlite3_system_errno(db); err == ENOSPC || err == EDQUOT)
        return true;
    // A temporary or in-memory database has no file name, hence no folder whose free space could
    // be asked for.
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0')
        return false;
    struct statvfs fs {};
    if (::statvfs(std::filesystem::path(file).parent_path().c_str(), &fs) != 0)
        return false;
    // Root may still write into the blocks kept back for it.
    return (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0;
}

SqliteError error_of(sqlite3* db, int rc) {
    // Saved before anything else, since the calls below may overwrite errno.
    const int os_errno = errno;
    // The connection's message belongs to its latest failed call; fall back to the code's generic text
    // when it does not describe this failure.
    std::string message = sqlite3_errstr(rc);
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
        if (const char* msg = sqlite3_errmsg(db); msg != nullptr)
            message = msg;
    }
    if (disk_is_full(db, rc, os_errno)) {
        std::string full(DISK_FULL_TEXT);
        full.append(" (").append(message).append("); free some space on it and try again");
        message = std::move(full);
    }
    return SqliteError{rc, std::move(message)};
}

}  // namespace

// ---- Statement --------------------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_stmt(std::exchange(other.m_stmt, nullptr)) {}

// The statement held so far is finalized first, or its handle would leak; the self-move test keeps
// that from destroying the very handle being moved.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (m_stmt != nullptr)
            sqlite3_finalize(m_stmt);
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (m_stmt != nullptr)
        sqlite3_finalize(m_stmt);
}

SqliteError Statement::error(int rc) const {
    return error_of(m_db, rc);
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text during the call, so the
// view need not outlive it, and the explicit size means it needs no terminating zero.
SqliteResult<void> Statement::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(m_stmt, index, *i);
    } else {
        const auto text = std::get<std::string_view>(value);
        rc = sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK)
        return std::unexpected(error(rc));
    return {};
}

SqliteResult<void> Statement::bind_all(std::initializer_list<SqlValue> values) {
    int index = 1;
    for (const auto& v : values) {
        ZUL_TRY(bind(index++, v));
    }
    return {};
}

// True means a row is ready to be read, false that the statement has finished.
SqliteResult<bool> Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(error(rc));
}

SqliteResult<void> Statement::run() {
    while (ZUL_TRY(step())) {
        // the rows are not wanted
    }
    return {};
}

ColumnType Statement::column_type(int index) const {
    return static_cast<ColumnType>(sqlite3_column_type(m_stmt, index));
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(m_stmt, index);
}

std::string Statement::column_text(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    if (text == nullptr)
        return {};
    // The size is asked for after the text, because fetching the text may convert the value and
    // change its byte count. Passing it on keeps zero bytes inside the text.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)));
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(m_stmt, index);
    return name != nullptr ? name : "";
}

// ---- Connection -------------------------------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

// sqlite3_close_v2 accepts a connection whose statements are not all finalized yet: SQLite frees
// it once the last of them is. A Statement may therefore be dropped after its Connection.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (m_db != nullptr)
            sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (m_db != nullptr)
        sqlite3_close_v2(m_db);
}

SqliteResult<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use it at
    // the same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails; the message is taken from it
        // before it is closed.
        SqliteError err = error_of(db, rc);
        if (db != nullptr)
            sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    // From here `conn` owns the handle, so the error returns below close it.
    Connection conn(db);
    // Later calls now report extended codes, which is why callers mask with 0xFF before comparing
    // with a primary code.
    sqlite3_extended_result_codes(db, 1);
    if (int r = sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS); r != SQLITE_OK)
        return std::unexpected(conn.error(r));
    // Debian's SQLite leaves foreign keys off by default, and the cascade of folder_failures needs them.
    int enabled = 0;
    if (int r = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled); r != SQLITE_OK) {
        return std::unexpected(conn.error(r));
    }
    return conn;
}

SqliteError Connection::error(int rc) const {
    return error_of(m_db, rc);
}

// Compiles the first statement of `sql` and ignores what follows it; texts with several statements
// go through execute_batch.
SqliteResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr)
            sqlite3_finalize(stmt);
        return std::unexpected(error(rc));
    }
    // SQLite reports success but gives no statement for blank or comment-only text, which would
    // leave nothing to step.
    if (stmt == nullptr)
        return std::unexpected(SqliteError{SQLITE_MISUSE, "not a statement: empty SQL text"});
    return Statement(m_db, stmt);
}

// Each statement is compiled only after the one before it has run, so a later one can use what an
// earlier one created, as the schema's index does with its table. The first failure stops the
// batch; outside a transaction, the statements already run stay in effect.
SqliteResult<void> Connection::execute_batch(std::string_view sql) {
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    while (cursor < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(m_db, cursor, static_cast<int>(end - cursor), &raw, &tail);
        if (rc != SQLITE_OK) {
            if (raw != nullptr)
                sqlite3_finalize(raw);
            return std::unexpected(error(rc));
        }
        // `tail` points just past the compiled statement, where the next round starts.
        cursor = tail != nullptr ? tail : end;
        if (raw == nullptr)
            continue;  // only white space or a comment was left
        Statement stmt(m_db, raw);
        ZUL_TRY(stmt.run());
    }
    return {};
}

SqliteResult<void> Connection::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
    auto stmt = ZUL_TRY(prepare(sql));
    ZUL_TRY(stmt.bind_all(params));
    return stmt.run();
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(m_db);
}

// ---- Transaction ------------------------------------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(other.m_connection), m_owns(std::exchange(other.m_owns, false)) {}

Transaction::~Transaction() {
    if (m_owns && m_connection != nullptr && m_connection->handle() != nullptr) {
        // Nothing is left to report to: the caller has already answered the failure that dropped it.
        sqlite3_exec(m_connection->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// Autocommit is off while a transaction is open. The object then joins it without owning it: its
// commit does nothing and dropping it rolls nothing back, so the outermost one decides for all.
SqliteResult<Transaction> Transaction::begin(Connection& connection) {
    if (sqlite3_get_autocommit(connection.handle()) == 0)
        return Transaction(&connection, false);
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not midway through the work.
    ZUL_TRY(connection.execute("BEGIN IMMEDIATE"));
    return Transaction(&connection, true);
}

SqliteResult<void> Transaction::commit() {
    if (!m_owns)
        return {};
    auto r = m_connection->execute("COMMIT");
    if (!r) {
        // A COMMIT that failed may leave the transaction open (SQLITE_BUSY): it must not linger.
        if (sqlite3_get_autocommit(m_connection->handle()) == 0)
            sqlite3_exec(m_connection->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        // Ownership ends on failure too, so the destructor sends no second ROLLBACK. `r` already
        // holds the COMMIT's own message, which the rollback cannot replace.
        m_owns = false;
        return r;
    }
    m_owns = false;
    return {};
}

}  // namespace zul::core::manifest
