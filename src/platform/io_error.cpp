/*
 * Turns errno values and the program's own messages into one error type, where code 0 marks the
 * latter and decides how to_string prints it.
 */
#include "platform/io_error.hpp"

#include <cstring>

namespace zul::platform {

// Code 2 gives "No such file or directory (os error 2)" in the default locale.
std::string IoError::to_string() const {
    if (code == 0)
        return message;
    return message + " (os error " + std::to_string(code) + ")";
}

IoKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
            return IoKind::NotFound;
        case EACCES:
        case EPERM:
            return IoKind::PermissionDenied;
        case EEXIST:
        case ENOTEMPTY:
            return IoKind::AlreadyExists;
        // On Linux this equals EAGAIN, so both land here.
        case EWOULDBLOCK:
            return IoKind::WouldBlock;
        case EINVAL:
            return IoKind::InvalidInput;
        case ETIMEDOUT:
            return IoKind::TimedOut;
        case EINTR:
            return IoKind::Interrupted;
        case ENOTSUP:
            return IoKind::Unsupported;
        default:
            return IoKind::Other;
    }
}

IoError IoError::from_errno(int err) {
    char buf[256];
    // This variant may return a fixed string and leave buf untouched, so only the returned pointer
    // is used.
    const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU variant
    return IoError{kind_of_errno(err), err, text};
}

IoError IoError::custom(IoKind kind, std::string message) {
    return IoError{kind, 0, std::move(message)};
}

}  // namespace zul::platform
