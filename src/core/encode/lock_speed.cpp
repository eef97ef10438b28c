/*
 * Predicts how long a lock will take from two rates, files per second and bytes per second, and
 * corrects them after each timed run. The estimate is the sum of a per-file cost and a per-byte
 * cost. Recording reads the rates from the manifest's settings, scales them by how far the
 * estimate missed the measured time, and writes them back only if they changed.
 */
#include "core/encode/lock_speed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "core/manifest/settings.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

constexpr double MAX_CORRECTION = 100.0;

// Answers nothing for a missing or unusable setting, so the caller falls back to the default for
// that rate alone.
std::optional<double> read_rate(manifest::Manifest& manifest, std::string_view key) {
    const auto text = manifest::get_setting(manifest, key);
    if (!text)
        return std::nullopt;
    double value = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, value);
    // The whole text must parse, so "12x" is refused. from_chars also accepts "inf" and "nan", and
    // the rates are used as divisors, hence the last two tests.
    if (ec != std::errc() || at != end || !std::isfinite(value) || value <= 0)
        return std::nullopt;
    return value;
}

}  // namespace

double estimate_lock_seconds(const LockSpeed& speed, std::uint64_t files, std::uint64_t io_bytes) {
    return static_cast<double>(files) / speed.files_per_second +
           static_cast<double>(io_bytes) / speed.bytes_per_second;
}

LockSpeed learn_lock_speed(const LockSpeed& speed, std::uint64_t files, std::uint64_t io_bytes,
                           double seconds) {
    // Written as !(seconds > 0) so that NaN is refused too.
    if (files < MIN_TIMED_LOCK_FILES || !(seconds > 0) || !std::isfinite(seconds))
        return speed;
    const double file_part = static_cast<double>(files) / speed.files_per_second;
    const double byte_part = static_cast<double>(io_bytes) / speed.bytes_per_second;
    const double estimated = file_part + byte_part;
    const double correction = std::clamp(estimated / seconds, 1 / MAX_CORRECTION, MAX_CORRECTION);
    // The larger share of the estimate takes more of the correction. With parts of 3 s and 1 s and
    // a measured 2 s, the correction is 2: the file rate grows by 2^0.75 (about 1.68), the byte
    // rate by 2^0.25 (about 1.19).
    return LockSpeed{speed.files_per_second * std::pow(correction, file_part / estimated),
                     speed.bytes_per_second * std::pow(correction, byte_part / estimated)};
}

LockSpeed read_lock_speed(manifest::Manifest& manifest) {
    return LockSpeed{
        read_rate(manifest, SETTING_LOCK_FILES_PER_SECOND).value_or(DEFAULT_LOCK_SPEED.files_per_second),
        read_rate(manifest, SETTING_LOCK_BYTES_PER_SECOND).value_or(DEFAULT_LOCK_SPEED.bytes_per_second)};
}

void record_lock_speed(manifest::Manifest& manifest, std::uint64_t files, std::uint64_t io_bytes,
                       double seconds) {
    const LockSpeed before = read_lock_speed(manifest);
    const LockSpeed after = learn_lock_speed(before, files, io_bytes, seconds);
    if (after == before)
        return;
    // Both rates in one transaction: one write to the disk, and never one rate without the other.
    auto stored = [&]() -> manifest::ManifestResult<void> {
        auto tx = ZUL_TRY(manifest::begin_transaction(manifest));
        // "{}" prints the shortest text that parses back to the same double, so no precision is
        // lost between runs.
        ZUL_TRY(manifest::set_setting(manifest, SETTING_LOCK_FILES_PER_SECOND,
                                      fmt::format("{}", after.files_per_second)));
        ZUL_TRY(manifest::set_setting(manifest, SETTING_LOCK_BYTES_PER_SECOND,
                                      fmt::format("{}", after.bytes_per_second)));
        return tx.commit();
    }();
    if (!stored) {
        log::warn(log::TARGET_ENCODE, "[LOCK] Could not store the lock speed: {}",
                  stored.error().to_string());
        return;
    }
    log::info(log::TARGET_ENCODE, "[LOCK] Lock speed now {:.0f} files/s and {:.0f} header bytes/s",
              after.files_per_second, after.bytes_per_second);
}

}  // namespace zul::core::encode
