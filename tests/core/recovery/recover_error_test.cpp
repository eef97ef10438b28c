/*
 * Checks that a store or disk failure returned through ZUL_TRY becomes a RecoverError of the
 * matching kind with its text intact, and that a success passes its value through.
 */
#include "core/recovery/folder_recovery.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/try.hpp"

namespace zul::core::recovery {
namespace {

using manifest::SqliteError;
using platform::IoError;
using platform::IoKind;

// Steps of a run that fail in the store or on disk and hand the failure up in one line, as the run does.
std::expected<int, RecoverError> after_store_step(const manifest::ManifestResult<int>& step) {
    return ZUL_TRY(step);
}
std::expected<int, RecoverError> after_disk_step(const platform::IoResult<int>& step) {
    return ZUL_TRY(step);
}

TEST(RecoverErrorTest, StoreAndDiskFailuresPassedUpKeepTheirKindAndText) {
    // The expected text carries only the message; the code 13 does not appear in it.
    const manifest::ManifestResult<int> database = std::unexpected(SqliteError{13, "disk full"});
    // A disk error wrapped by the store must still count as ManifestFailure, not Io, so its text
    // has both prefixes.
    const manifest::ManifestResult<int> store_file =
        std::unexpected(IoError::custom(IoKind::NotFound, "no data folder"));
    // EIO is 5 on Linux, which gives the "(os error 5)" ending expected below.
    const platform::IoResult<int> disk = std::unexpected(IoError::from_errno(EIO));
    struct Case {
        std::string name;
        std::expected<int, RecoverError> got;
        bool manifest_failure;  // else Io
        std::string text;
    };
    const Case cases[] = {
        {"database", after_store_step(database), true, "Manifest error: SQLite error: disk full"},
        {"store's file", after_store_step(store_file), true, "Manifest error: IO error: no data folder"},
        {"disk", after_disk_step(disk), false, "IO error: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        // Stops the test here on a success, since error() may only be read when no value is held.
        ASSERT_FALSE(c.got) << c.name;
        EXPECT_EQ(c.got.error().is<RecoverError::ManifestFailure>(), c.manifest_failure) << c.name;
        EXPECT_EQ(c.got.error().is<RecoverError::Io>(), !c.manifest_failure) << c.name;
        EXPECT_EQ(c.got.error().to_string(), c.text) << c.name;
    }
    EXPECT_EQ(after_store_step(7).value(), 7);
    EXPECT_EQ(after_disk_step(8).value(), 8);
}

}  // namespace
}  // namespace zul::core::recovery
