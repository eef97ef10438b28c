/*
 * Pins down the exact text and values that the engine's failure records, error variants and
 * progress reporter produce. Records are built directly, from stored text or through the two
 * builder helpers, then compared by field, as a whole or as dumped JSON. Errors go through both
 * formatting routes against one table of expected strings. The reporter is called first empty,
 * then from several threads at once, with atomics collecting what the callable saw.
 */
#include "core/encode/engine_types.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using zul::core::encode::dir_read_failure;
using zul::core::encode::EngineError;
using zul::core::encode::flip_failure;
using zul::core::encode::fmt_engine_error;
using zul::core::encode::OperationProgress;
using zul::core::encode::ProgressReporter;
using zul::core::encode::serialize_failure_record;
using zul::core::manifest::FailureOperation;
using zul::core::manifest::FailureRecord;
using zul::core::manifest::Phase;
using zul::core::manifest::StoredOperation;
using zul::core::manifest::StoredPhase;
using zul::platform::IoError;
using zul::platform::IoKind;

TEST(FailureRecordJson, MembersInFixedOrder) {
    FailureRecord record{"/f/a.txt", "boom", FailureOperation::Lock, Phase::RenameFiles};
    // Comparing the dumped string rather than parsed JSON makes member order part of the check:
    // path, reason, operation, phase. Reordering them fails here even if the values stay the same.
    EXPECT_EQ(serialize_failure_record(record).dump(),
              R"({"path":"/f/a.txt","reason":"boom","operation":"lock","phase":"rename_files"})");
    // Texts this version does not know go out as they were read.
    const auto stored = FailureRecord::as_stored("/f/b", "why", StoredOperation::parse("relock"),
                                                 StoredPhase::parse("Flip_Headers"));
    // Both texts must survive unchanged, including the capitals in "Flip_Headers"; normalising
    // case or substituting a known value would break this.
    EXPECT_EQ(serialize_failure_record(stored).dump(),
              R"({"path":"/f/b","reason":"why","operation":"relock","phase":"Flip_Headers"})");
}

TEST(FailureRecordBuilders, DirectoryReadAndFlipFailures) {
    // A name that is not valid UTF-8 is carried with U+FFFD so the record still serializes.
    auto dir = dir_read_failure(std::filesystem::path("/f/bad\xff"), IoError::from_errno(EACCES),
                                FailureOperation::LockDirs);
    // The single byte 0xFF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(dir.path, "/f/bad\xEF\xBF\xBD");
    EXPECT_EQ(dir.reason, "Directory read failed: Permission denied (os error 13)");
    EXPECT_EQ(dir.operation, FailureOperation::LockDirs);
    // The caller passes only the operation; the builder supplies the rename_dirs phase itself.
    EXPECT_EQ(dir.phase, Phase::RenameDirs);
    // LockDirs is written as "LOCK", while Lock in the test above is written as "lock", so case
    // alone tells the two apart in the JSON.
    EXPECT_EQ(
        serialize_failure_record(dir).dump(),
        "{\"path\":\"/f/bad\xEF\xBF\xBD\",\"reason\":\"Directory read failed: Permission denied (os error "
        "13)\",\"operation\":\"LOCK\",\"phase\":\"rename_dirs\"}");

    auto flip = flip_failure("/f/x~~", "Header flip failed: nope");
    EXPECT_EQ(flip, (FailureRecord{"/f/x~~", "Header flip failed: nope", FailureOperation::Lock,
                                   Phase::FlipHeaders}));
}

TEST(EngineErrorText, EveryVariant) {
    using zul::core::manifest::ManifestError;
    // Prefixes stack when errors nest: an IoError inside a ManifestError gives "Manifest error: IO
    // error: disk gone", while the same type held directly gets only "IO error: ". An empty volume
    // path still leaves the prefix with its trailing space.
    const std::vector<std::pair<EngineError, std::string>> cases{
        {EngineError(ManifestError(IoError::custom(IoKind::Other, "disk gone"))),
         "Manifest error: IO error: disk gone"},
        {EngineError(IoError::from_errno(ENOENT)), "IO error: No such file or directory (os error 2)"},
        {EngineError(IoError::custom(IoKind::InvalidInput, "bad folder")), "IO error: bad folder"},
        {EngineError{EngineError::FolderNotFound{42}}, "Folder not found in manifest: 42"},
        {EngineError{EngineError::NotLocked{-3}}, "Folder -3 is not in locked state"},
        {EngineError{EngineError::NoParent{}}, "Folder has no parent directory"},
        {EngineError{EngineError::WrongPin{}}, "wrong PIN"},
        {EngineError{EngineError::VolumeOffline{"/mnt/share"}}, "volume offline: /mnt/share"},
        {EngineError{EngineError::VolumeOffline{""}}, "volume offline: "},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(fmt_engine_error(error), text);
        EXPECT_EQ(error.to_string(), text);
    }
}

TEST(ProgressReporterTest, EmptyDoesNothingAndBorrowedCallableReceivesFromManyThreads) {
    ProgressReporter none;
    EXPECT_FALSE(none);
    none(OperationProgress{OperationProgress::Started{1, 2}});  // no effect, no crash

    // The callable runs on eight threads at once, so both totals must be atomic.
    std::atomic<std::uint64_t> index_sum{0};
    std::atomic<int> calls{0};
    auto count = [&](const OperationProgress& p) {
        ++calls;
        EXPECT_EQ(p.folder_id(), 9);
        if (auto* processing = std::get_if<OperationProgress::Processing>(&p.value))
            index_sum += processing->index;
    };
    // The reporter borrows the callable, so `count` has to outlive every call made through it.
    ProgressReporter reporter(count);
    ASSERT_TRUE(reporter);
    std::vector<std::thread> workers;
    for (std::uint64_t i = 1; i <= 8; ++i) {
        // `i` is captured by value because the loop goes on changing it while earlier workers may
        // still be running.
        workers.emplace_back([&, i] { reporter(OperationProgress{OperationProgress::Processing{9, i, 8}}); });
    }
    // Joining first ensures all eight Processing calls are finished before the totals are read.
    for (auto& w : workers)
        w.join();
    reporter(OperationProgress{OperationProgress::Stage{9, "renaming_folders"}});
    reporter(OperationProgress{OperationProgress::Finished{9, {}}});
    // Eight Processing calls plus one Stage and one Finished make 10; only Processing adds its
    // index, so the sum is 1 + 2 + ... + 8 = 36.
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(index_sum, 36u);
}

}  // namespace
