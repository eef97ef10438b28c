#pragma once
// The vocabulary shared by the lock and unlock engines, the relocks and their callers: failure records,
// the engines' error, the result of one run and the progress values handed to an optional reporter.
// The failure record itself is the manifest's (it stores the records); the engines name it as their own.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/manifest/error.hpp"
#include "core/manifest/failure_record.hpp"
#include "core/manifest/folders.hpp"
#include "platform/io_error.hpp"

namespace zul::core::encode {

using manifest::FailureKind;
using manifest::FailureOperation;
using manifest::FailureRecord;
using manifest::Phase;

// Serializes a record as one JSON object with exactly the members path, reason, operation, phase, in
// that order; never fails (the texts are valid UTF-8 by construction).
nlohmann::ordered_json serialize_failure_record(const FailureRecord& record);

// The record of a directory that could not be read by a directory pass: phase "rename_dirs", the reason
// naming the read error; the path is given as text with invalid sequences replaced.
FailureRecord dir_read_failure(const std::filesystem::path& dir, const platform::IoError& error,
                               FailureOperation operation);

// The record of a failed header flip: operation "lock", phase "flip_headers", the given reason.
FailureRecord flip_failure(const std::filesystem::path& file, std::string reason);

// The error of the lock and unlock engines; its variants in a fixed order.
struct EngineError {
    struct Manifest {
        manifest::ManifestError error;
    };
    struct Io {
        platform::IoError error;
    };
    struct FolderNotFound {
        std::int64_t folder_id = 0;
    };
    struct NotLocked {
        std::int64_t folder_id = 0;
    };
    struct NoParent {};
    struct WrongPin {};
    struct VolumeOffline {
        std::string key;  // empty when the key cannot be given as text
    };
    using Value = std::variant<Manifest, Io, FolderNotFound, NotLocked, NoParent, WrongPin, VolumeOffline>;

    // The errors below the engines convert into theirs, with the same display texts as when wrapped by
    // hand: Manifest for the manifest's (and the database's), Io for an I/O error.
    EngineError(Value v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    EngineError(manifest::ManifestError e)         // NOLINT(google-explicit-constructor)
        : value(Manifest{std::move(e)}) {}
    EngineError(manifest::SqliteError e)  // NOLINT(google-explicit-constructor)
        : value(Manifest{manifest::ManifestError(std::move(e))}) {}
    EngineError(platform::IoError e) : value(Io{std::move(e)}) {}  // NOLINT(google-explicit-constructor)

    Value value;

    // The display text of the error (same as fmt_engine_error).
    std::string to_string() const;

    // True when the error holds the variant T.
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
};

// The display text of an engine error: its kind, with the inner error's text where it has one.
std::string fmt_engine_error(const EngineError& error);

// The result of one lock or unlock run that got to its end (it may have recorded failures).
struct FolderOpResult {
    manifest::FolderStatus status = manifest::FolderStatus::Unlocked;  // Locked, Unlocked or PartialFailure
    std::vector<FailureRecord> failures;
    std::uint64_t files_processed = 0;
    std::uint64_t files_total = 0;
};

// A progress value handed to a reporter; every variant carries the run's folder id.
struct OperationProgress {
    struct Started {
        std::int64_t folder_id = 0;
        std::uint64_t total = 0;
    };
    struct Processing {
        std::int64_t folder_id = 0;
        std::uint64_t index = 0;  // files finished so far, from 1
        std::uint64_t total = 0;
    };
    struct Stage {
        std::int64_t folder_id = 0;
        std::string stage;  // only "renaming_folders"
    };
    struct Finished {
        std::int64_t folder_id = 0;
        std::vector<FailureRecord> failures;
    };
    using Value = std::variant<Started, Processing, Stage, Finished>;

    Value value;

    // The folder id every variant carries.
    std::int64_t folder_id() const;
};

// The stage name of the directory pass.
inline constexpr std::string_view STAGE_RENAMING_FOLDERS = "renaming_folders";

// A borrowed, possibly empty callable taking one OperationProgress.  It does not own the callable: the
// callable must outlive every copy of the reporter (the caller of an engine keeps it alive across the
// run).  The callable itself must accept calls from several threads at once.
class ProgressReporter {
  public:
    // An empty reporter; calling it does nothing.
    ProgressReporter() = default;

    // Borrows `callable` (a function object or lambda taking const OperationProgress&).
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ProgressReporter> &&
             std::is_invocable_v<const F&, const OperationProgress&>)
        ProgressReporter(const F& callable)  // NOLINT(google-explicit-constructor): borrowed like a reference
        : m_object(static_cast<const void*>(&callable)),
          m_call([](const void* object, const OperationProgress& progress) {
              (*static_cast<const F*>(object))(progress);
          }) {}

    // True when a callable is attached.
    explicit operator bool() const { return m_call != nullptr; }

    // Hands the value to the callable; does nothing when the reporter is empty.
    void operator()(const OperationProgress& progress) const {
        if (m_call != nullptr)
            m_call(m_object, progress);
    }

  private:
    const void* m_object = nullptr;
    void (*m_call)(const void*, const OperationProgress&) = nullptr;
};

}  // namespace zul::core::encode
