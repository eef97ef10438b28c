#pragma once
// A thin RAII layer over the SQLite C API: one connection confined to one thread, statements prepared
// per call with positional parameters, and errors as values carrying SQLite's own message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zul::core::manifest {

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// What a database error says, in front of SQLite's own message, when the disk under the database is full.
inline constexpr const char* DISK_FULL_TEXT = "the disk that holds ZUL's data is full";

struct SqliteError {
    int code = 0;         // extended result code (0 for a value that could not be mapped)
    std::string message;  // SQLite's message, e.g. "database is locked"

    std::string to_string() const { return message; }
    bool operator==(const SqliteError&) const = default;
};

template <typename T>
using SqliteResult = Result<T, SqliteError>;

// SQLite's storage classes, with SQLite's own values.
enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

// A value bound to a positional parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds `value` to parameter `index` (1-based); texts are copied.
    SqliteResult<void> bind(int index, const SqlValue& value);
    // Binds the values to ?1, ?2, ... in order.
    SqliteResult<void> bind_all(std::initializer_list<SqlValue> values);
    // Steps once: true when a row is ready, false when the statement has finished.
    SqliteResult<bool> step();
    // Steps until the statement has finished, ignoring any rows.
    SqliteResult<void> run();

    // The storage class of a column of the current row.
    ColumnType column_type(int index) const;
    // A column of the current row as an integer (SQLite's conversion for other storage classes).
    std::int64_t column_int64(int index) const;
    // The column's bytes as text (empty for NULL).
    std::string column_text(int index) const;
    // The column's name as the statement gives it.
    std::string column_name(int index) const;

    // The raw statement, for calls this layer does not wrap.
    sqlite3_stmt* handle() const { return m_stmt; }

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    SqliteError error(int rc) const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

class Connection {
  public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens read-write (created when missing) with URI names, without SQLite's mutex, with extended
    // result codes, a busy timeout of BUSY_TIMEOUT_MS and foreign-key enforcement on; a half-opened
    // handle is closed.
    static SqliteResult<Connection> open(const std::filesystem::path& path);

    // Prepares one statement; the text after it is ignored.
    SqliteResult<Statement> prepare(std::string_view sql);
    // Runs every statement of `sql` in order to completion; stops at the first failure, keeping what ran.
    SqliteResult<void> execute_batch(std::string_view sql);
    // Prepares one statement, binds the values to ?1, ?2, ... and runs it to completion.
    SqliteResult<void> execute(std::string_view sql, std::initializer_list<SqlValue> params = {});
    // The row id of the latest successful INSERT on this connection.
    std::int64_t last_insert_rowid() const;

    // The error for result code `rc`, with the connection's message when it has one.
    SqliteError error(int rc) const;
    // The raw connection, for calls this layer does not wrap (the online backup, tracing in tests).
    sqlite3* handle() const { return m_db; }

  private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

// One transaction on a connection: begun with BEGIN IMMEDIATE, so the write lock is taken at once and a
// concurrent writer is waited for on the busy timeout instead of failing half-way; rolled back when
// dropped before commit().  Begun while the connection is already inside a transaction, the guard joins
// it: commit() and the drop then leave the decision to the outer guard.
class Transaction {
  public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    static SqliteResult<Transaction> begin(Connection& connection);
    // Commits the statements run since begin(); after a failure the transaction is rolled back.
    SqliteResult<void> commit();

  private:
    Transaction(Connection* connection, bool owns) : m_connection(connection), m_owns(owns) {}
    Connection* m_connection = nullptr;
    bool m_owns = false;  // false once committed or rolled back, and for a joined guard
};

}  // namespace zul::core::manifest
