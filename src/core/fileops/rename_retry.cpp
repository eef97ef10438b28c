/*
 * Moves a path without replacing the destination, pausing and trying again while the error looks
 * passing. Errors are sorted by kind or system number, and the caller's view of a missing source
 * narrows that answer before each further attempt.
 */
#include "core/fileops/rename_retry.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace zul::core::fileops {

bool is_transient_rename_error(const platform::IoError& error) {
    if (std::ranges::find(RENAME_RETRY_KINDS, error.kind) != RENAME_RETRY_KINDS.end())
        return true;
    // A zero code is ruled out before the table is searched, so such an error can only count by
    // its kind.
    return error.code != 0 &&
           std::ranges::find(RENAME_RETRY_OS_ERRORS, error.code) != RENAME_RETRY_OS_ERRORS.end();
}

platform::IoStatus rename_with_retry(platform::Platform& platform, const std::filesystem::path& from,
                                     const std::filesystem::path& to, MissingSource missing) {
    auto worth_retrying = [missing](const platform::IoError& error) {
        // Tested first because NotFound is among the transient kinds and would otherwise be
        // retried.
        if (missing == MissingSource::Fail && error.kind == platform::IoKind::NotFound)
            return false;
        return is_transient_rename_error(error);
    };
    auto first = platform.rename_noreplace(from, to);
    if (first || !worth_retrying(first.error()))
        return first;

    int attempt = 1;
    // The delay table sets the number of attempts, while RENAME_MAX_ATTEMPTS only feeds the log
    // text, so the two must change together. If every attempt fails, 50 + 150 + 500 = 700 ms are
    // slept.
    for (const auto delay : RENAME_RETRY_DELAYS_MS) {
        ++attempt;
        platform.sleep_for(delay);
        auto again = platform.rename_noreplace(from, to);
        if (again) {
            log::debug(log::TARGET_ENCODE, "[RETRY] rename recovered on attempt {}/{} after {}ms in {}",
                       attempt, RENAME_MAX_ATTEMPTS, delay.count(), platform::path_text(from.parent_path()));
            return again;
        }
        if (!worth_retrying(again.error()))
            return again;
    }
    // The first error names the original problem; later ones are often its echo.
    return first;
}

}  // namespace zul::core::fileops
