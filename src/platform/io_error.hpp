#pragma once
// I/O errors as values: a kind, the system's error number (0 for the program's own messages) and a text.

#include <cerrno>
#include <expected>
#include <string>

#include "platform/result.hpp"

namespace zul::platform {

enum class IoKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    WriteZero,
    UnexpectedEof,
    Unsupported,
    Other,
};

struct IoError {
    IoKind kind = IoKind::Other;
    int code = 0;         // errno value, 0 for a message the program makes itself
    std::string message;  // the system's text for `code`, or the program's own message

    // "message (os error N)" for a system error, the message alone for the program's own.
    std::string to_string() const;

    // The error of a failed system call with errno value `err`.
    static IoError from_errno(int err);
    // A message of the program's own with the given kind.
    static IoError custom(IoKind kind, std::string message);
};

// The kind that an errno value falls into.
IoKind kind_of_errno(int err);

template <typename T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<void, IoError>;

// Shorthand for returning the current errno as an error.
inline std::unexpected<IoError> last_os_error() {
    return std::unexpected(IoError::from_errno(errno));
}

}  // namespace zul::platform
