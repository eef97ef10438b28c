/*
 * Builds the display text of a store error by putting its kind before the wrapped error's own
 * text.
 */
#include "core/manifest/error.hpp"

namespace zul::core::manifest {

std::string ManifestError::to_string() const {
    if (const auto* s = std::get_if<Sqlite>(&value))
        return "SQLite error: " + s->error.to_string();
    return "IO error: " + std::get<Io>(value).error.to_string();
}

std::string manifest_error_to_string(const ManifestError& error) {
    return error.to_string();
}

}  // namespace zul::core::manifest
