#pragma once
// How fast this machine locks: files per second and header bytes per second, learnt from the program's own
// locks and kept in the manifest's settings, and the estimate of a lock's time made from them.  A lock's
// time is taken as a cost per file (renames, identity, evidence, flushes) plus a cost per byte of header
// read and written, so that a larger concealment level is estimated as the longer lock it is.

#include <cstdint>
#include <string_view>

#include "core/manifest/manifest.hpp"

namespace zul::core::encode {

inline constexpr std::string_view SETTING_LOCK_FILES_PER_SECOND = "lock_files_per_second";
inline constexpr std::string_view SETTING_LOCK_BYTES_PER_SECOND = "lock_bytes_per_second";

// A machine's lock speed.  Both members are greater than 0.
struct LockSpeed {
    double files_per_second = 0;
    double bytes_per_second = 0;

    bool operator==(const LockSpeed&) const = default;
};

// The speed assumed until the program has timed a lock of its own: at or below what the lock benchmark
// measured of the engine on two and on sixteen cores of a shared machine with an SSD (15,000 to 38,000
// files per second from 20,000 to 100,000 files, with 270 MB of header bytes per second), so that a first
// estimate errs long rather than short: about 1.7 times the lock of 20,000 files there and 2.2 times that of
// 100,000.
inline constexpr LockSpeed DEFAULT_LOCK_SPEED{15000.0, 250.0 * 1000 * 1000};

// Locks of fewer files are not learnt from: their time is mostly the run's fixed cost (the manifest copy,
// the journal, the recovery file), which would make every larger lock look slower than it is.
inline constexpr std::uint64_t MIN_TIMED_LOCK_FILES = 200;

// The seconds a lock of `files` files with `io_bytes` header bytes takes at `speed`.
double estimate_lock_seconds(const LockSpeed& speed, std::uint64_t files, std::uint64_t io_bytes);

// The speed after a lock of `files` files and `io_bytes` header bytes took `seconds`: each of the two
// rates is corrected by the ratio of the estimated to the measured time, in the measure of the share of
// the estimate it makes (a lock at level 8 corrects the rate of files, one with large headers mostly the
// rate of bytes), so the new speed estimates that lock close to its measured time.  The correction is
// bounded to a factor of 100 each way; a lock below MIN_TIMED_LOCK_FILES or without a positive time leaves
// `speed` as it is.
LockSpeed learn_lock_speed(const LockSpeed& speed, std::uint64_t files, std::uint64_t io_bytes,
                           double seconds);

// The stored speed; DEFAULT_LOCK_SPEED for a rate that is missing, unreadable or not positive.
LockSpeed read_lock_speed(manifest::Manifest& manifest);

// Learns from a finished lock (learn_lock_speed) and stores the new speed; a failed write is logged and
// costs only the estimate's accuracy.
void record_lock_speed(manifest::Manifest& manifest, std::uint64_t files, std::uint64_t io_bytes,
                       double seconds);

}  // namespace zul::core::encode
