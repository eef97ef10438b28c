/*
 * Builds failure records with their phase filled in, and turns engine errors into display text by
 * dispatching on the variant held. The functions keep no state, so they can be called in any
 * order.
 */
#include "core/encode/engine_types.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace zul::core::encode {

nlohmann::ordered_json serialize_failure_record(const FailureRecord& record) {
    // An ordered_json keeps its members in insertion order, so the order of these assignments is
    // the order in the output.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = record.path;
    json["reason"] = record.reason;
    json["operation"] = record.operation.text();
    json["phase"] = record.phase.text();
    return json;
}

FailureRecord dir_read_failure(const std::filesystem::path& dir, const platform::IoError& error,
                               FailureOperation operation) {
    return FailureRecord{platform::path_text(dir),
                         fmt::format("Directory read failed: {}", error.to_string()), operation,
                         Phase::RenameDirs};
}

FailureRecord flip_failure(const std::filesystem::path& file, std::string reason) {
    return FailureRecord{platform::path_text(file), std::move(reason), FailureOperation::Lock,
                         Phase::FlipHeaders};
}

namespace {

// Merges the call operators of several lambdas into one overload set, from which std::visit picks
// by the type held.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string fmt_engine_error(const EngineError& error) {
    // There is no catch-all lambda, so a variant added to EngineError::Value does not compile
    // until it gets a text here.
    return std::visit(
        Overloaded{
            [](const EngineError::Manifest& e) {
                return fmt::format("Manifest error: {}", e.error.to_string());
            },
            [](const EngineError::Io& e) { return fmt::format("IO error: {}", e.error.to_string()); },
            [](const EngineError::FolderNotFound& e) {
                return fmt::format("Folder not found in manifest: {}", e.folder_id);
            },
            [](const EngineError::NotLocked& e) {
                return fmt::format("Folder {} is not in locked state", e.folder_id);
            },
            [](const EngineError::NoParent&) { return std::string("Folder has no parent directory"); },
            [](const EngineError::WrongPin&) { return std::string("wrong PIN"); },
            [](const EngineError::VolumeOffline& e) { return fmt::format("volume offline: {}", e.key); },
        },
        error.value);
}

std::string EngineError::to_string() const {
    return fmt_engine_error(*this);
}

std::int64_t OperationProgress::folder_id() const {
    // One generic lambda serves every variant; std::visit needs a single return type, so each must
    // have a folder_id of the same type.
    return std::visit([](const auto& v) { return v.folder_id; }, value);
}

}  // namespace zul::core::encode
