#pragma once
// The error of the whole manifest store: a database error or an I/O error, each with its display text.

#include <expected>
#include <string>
#include <variant>

#include "core/manifest/sqlite.hpp"
#include "platform/io_error.hpp"

namespace zul::core::manifest {

struct ManifestError {
    struct Sqlite {
        SqliteError error;
        bool operator==(const Sqlite&) const = default;
    };
    struct Io {
        platform::IoError error;
    };
    std::variant<Sqlite, Io> value;

    ManifestError() = default;
    // A database or I/O error is the store's error as it stands, so ZUL_TRY passes either one up from a
    // store function.
    // NOLINTNEXTLINE(google-explicit-constructor): errors convert upward
    ManifestError(SqliteError error) : value(Sqlite{std::move(error)}) {}
    // NOLINTNEXTLINE(google-explicit-constructor): errors convert upward
    ManifestError(platform::IoError error) : value(Io{std::move(error)}) {}

    bool is_sqlite() const { return std::holds_alternative<Sqlite>(value); }
    bool is_io() const { return std::holds_alternative<Io>(value); }

    // "SQLite error: {}" or "IO error: {}".
    std::string to_string() const;
    // The same text, for the layers whose error is the text they answer with (the commands), so that
    // ZUL_TRY passes a store error up to them.
    // NOLINTNEXTLINE(google-explicit-constructor): errors convert upward, to the commands' text
    operator std::string() const { return to_string(); }
};

// The display text of `error`, as every command answers it.
std::string manifest_error_to_string(const ManifestError& error);

template <typename T>
using ManifestResult = Result<T, ManifestError>;

}  // namespace zul::core::manifest
