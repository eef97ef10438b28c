/*
 * Checks the estimate of a lock's duration and how the time of a finished lock corrects it. The
 * estimate adds the files divided by one rate to the header bytes divided by another, and learning
 * moves those two rates towards what was measured. The first tests work on plain numbers; the
 * store tests go through the settings database, where a lock leaves what it learnt for the next
 * estimate.
 */
#include "core/encode/lock_speed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/encode/lock_engine.hpp"
#include "core/manifest/settings.hpp"
#include "engine_fixture.hpp"

namespace zul::core::encode::test {
namespace {

TEST(LockSpeedTest, EstimateIsACostPerFilePlusACostPerHeaderByte) {
    const LockSpeed speed{1000.0, 1e6};
    struct Case {
        std::uint64_t files, io_bytes;
        double seconds;
    };
    // At 1000 files and 1e6 bytes a second, 20000 files take 20 s; 8 bytes of each add 160000 /
    // 1e6 = 0.16 s, and 4096 bytes of each add 81.92 s.
    const Case cases[] = {
        {0, 0, 0.0},
        {20000, 0, 20.0},
        {20000, 20000 * 8, 20.16},
        {20000, 20000ull * 4096, 20.0 + 81.92},
        {20000, 20000ull * 65536, 20.0 + 1310.72},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(estimate_lock_seconds(speed, c.files, c.io_bytes), c.seconds) << c.io_bytes;
    // The same files at a larger level never estimate shorter.
    EXPECT_LT(estimate_lock_seconds(DEFAULT_LOCK_SPEED, 20000, 20000 * 8),
              estimate_lock_seconds(DEFAULT_LOCK_SPEED, 20000, 20000ull * 65536));
}

TEST(LockSpeedTest, ALockTeachesTheRateThatExplainsItsTime) {
    const LockSpeed start{1000.0, 1e6};
    // All of the time is per file: the files' rate takes the measured one exactly, the bytes' stays.
    LockSpeed learnt = learn_lock_speed(start, 5000, 0, 1.0);
    EXPECT_DOUBLE_EQ(learnt.files_per_second, 5000.0);
    EXPECT_DOUBLE_EQ(learnt.bytes_per_second, 1e6);
    EXPECT_NEAR(estimate_lock_seconds(learnt, 5000, 0), 1.0, 1e-9);

    // Mostly bytes: the bytes' rate takes most of the correction, and the new speed estimates that lock
    // closer to its time than the old one did.
    const std::uint64_t files = 1000, io = 1000ull * 65536;
    learnt = learn_lock_speed(start, files, io, 10.0);
    // The start speed expects 1 s for the files and 65.5 s for the bytes, so a lock of 10 s was
    // faster than assumed, and nearly all of the surplus lies with the bytes.
    EXPECT_GT(learnt.bytes_per_second / start.bytes_per_second,
              learnt.files_per_second / start.files_per_second);
    EXPECT_LT(std::abs(estimate_lock_seconds(learnt, files, io) - 10.0),
              std::abs(estimate_lock_seconds(start, files, io) - 10.0));

    // A slower machine than assumed slows both rates.
    learnt = learn_lock_speed(start, files, io, 500.0);
    EXPECT_LT(learnt.files_per_second, start.files_per_second);
    EXPECT_LT(learnt.bytes_per_second, start.bytes_per_second);
}

TEST(LockSpeedTest, SmallOrUntimedLocksAndWildTimesAreNotLearntBeyondTheirBound) {
    const LockSpeed start{1000.0, 1e6};
    EXPECT_EQ(learn_lock_speed(start, MIN_TIMED_LOCK_FILES - 1, 0, 0.001), start);
    EXPECT_EQ(learn_lock_speed(start, 5000, 0, 0.0), start);
    EXPECT_EQ(learn_lock_speed(start, 5000, 0, -1.0), start);
    // NaN compares false with every number, so a test for "zero or less" alone would let it
    // through into the rates.
    EXPECT_EQ(learn_lock_speed(start, 5000, 0, NAN), start);
    // A time of a microsecond moves the rate by the bound only.
    EXPECT_DOUBLE_EQ(learn_lock_speed(start, 5000, 0, 1e-6).files_per_second, 100000.0);
    // The bound is a factor of 100 either way: 5000 files in 1e6 s would be 0.005 files a second,
    // but 1000 falls only to 10.
    EXPECT_DOUBLE_EQ(learn_lock_speed(start, 5000, 0, 1e6).files_per_second, 10.0);
}

class LockSpeedStoreTest : public EngineTest {};

TEST_F(LockSpeedStoreTest, TheStoredSpeedIsReadBackAndBadValuesReadAsTheDefault) {
    EXPECT_EQ(read_lock_speed(db()), DEFAULT_LOCK_SPEED);
    record_lock_speed(db(), 4000, 0, 1.0);
    const LockSpeed stored = read_lock_speed(db());
    EXPECT_DOUBLE_EQ(stored.files_per_second, 4000.0);
    EXPECT_DOUBLE_EQ(stored.bytes_per_second, DEFAULT_LOCK_SPEED.bytes_per_second);
    // "inf" and "nan" can parse as floating-point numbers, but an infinite rate would estimate no
    // time at all, and "12x" starts with a valid number.
    for (const char* bad : {"", "abc", "-5", "0", "12x", "inf", "nan"}) {
        ASSERT_TRUE(manifest::set_setting(db(), SETTING_LOCK_FILES_PER_SECOND, bad));
        EXPECT_EQ(read_lock_speed(db()).files_per_second, DEFAULT_LOCK_SPEED.files_per_second) << bad;
    }
}

TEST_F(LockSpeedStoreTest, ACleanLockOfEnoughFilesStoresTheMachinesSpeed) {
    const auto root = m_parent / "many";
    for (std::uint64_t i = 0; i < MIN_TIMED_LOCK_FILES; ++i)
        write_all(root / ("f" + std::to_string(i)), bytes_of(64, static_cast<std::uint32_t>(i)));
    const auto small = m_parent / "few";
    write_all(small / "one", bytes_of(64, 1));
    ASSERT_TRUE(manifest::write_conceal_bytes(db(), 8));

    // The small folder must be locked first: once the large one has stored a speed, a missing
    // setting could no longer show that a lock of one file teaches nothing.
    auto locked = lock_tree(db(), m_platform, add_folder(small), PIN);
    ASSERT_TRUE(locked && locked->status == manifest::FolderStatus::Locked);
    EXPECT_FALSE(manifest::get_setting(db(), SETTING_LOCK_FILES_PER_SECOND));

    locked = lock_tree(db(), m_platform, add_folder(root), PIN);
    ASSERT_TRUE(locked && locked->status == manifest::FolderStatus::Locked);
    EXPECT_TRUE(manifest::get_setting(db(), SETTING_LOCK_FILES_PER_SECOND));
    EXPECT_NE(read_lock_speed(db()), DEFAULT_LOCK_SPEED);
}

}  // namespace
}  // namespace zul::core::encode::test
