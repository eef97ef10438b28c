#pragma once
// The phases of a lock or unlock run.  Each is entered in the manifest (so an interrupted run tells where
// it stopped), timed, and closed by its performance line
//   "[PERF][{tag}] folder_id={id} phase={timed phase}{fields} elapsed_ms={ms}"
// whose fields (" files=3 failures=0", or nothing) the phase's body answers.  A body that answers an
// error ends the run there, without the line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/encode/engine_types.hpp"
#include "core/encode/stopwatch.hpp"
#include "core/manifest/folders.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

// What a phase's body answers: the fields of its performance line, or the error that ends the run.
using PhaseResult = std::expected<std::string, EngineError>;
using PhaseStatus = std::expected<void, EngineError>;

// One phase of a run whose state is a `Run`: the manifest's phase, the phase its performance line names
// (the same, or the stage it is part of), and its body.
template <typename Run>
struct RunPhase {
    manifest::FolderPhase phase;
    manifest::Phase timed;
    PhaseResult (Run::*body)();
};

class EnginePhases {
  public:
    EnginePhases(manifest::Manifest& manifest, std::int64_t folder_id, std::string_view tag)
        : m_manifest(manifest), m_folder_id(folder_id), m_tag(tag) {}

    // Records `phase` as the folder's current phase.
    PhaseStatus enter(manifest::FolderPhase phase) {
        ZUL_TRY(manifest::set_phase(m_manifest, m_folder_id, phase));
        return {};
    }

    // Runs `body()` as the phase `phase`, reported as `timed`; the time counts from before the phase is
    // entered.
    template <typename Body>
    PhaseStatus run(manifest::FolderPhase phase, manifest::Phase timed, Body&& body) {
        const Stopwatch watch;
        ZUL_TRY(enter(phase));
        return finish(watch, timed, body());
    }

    // Runs each of `table`'s phases on `run` in order; the first error ends the run.
    template <typename Run, std::size_t N>
    PhaseStatus run_all(Run& run, const RunPhase<Run> (&table)[N]) {
        for (const auto& phase : table)
            ZUL_TRY(this->run(phase.phase, phase.timed, [&] { return (run.*phase.body)(); }));
        return {};
    }

    // Runs `body()` as a timed stage that enters its manifest phases itself (through `enter`), or none.
    template <typename Body>
    PhaseStatus run_stage(manifest::Phase timed, Body&& body) {
        const Stopwatch watch;
        return finish(watch, timed, body());
    }

  private:
    PhaseStatus finish(const Stopwatch& watch, manifest::Phase timed, PhaseResult result) {
        const std::string fields = ZUL_TRY(std::move(result));
        log::info(log::TARGET_ENCODE, "[PERF][{}] folder_id={} phase={}{} elapsed_ms={}", m_tag, m_folder_id,
                  manifest::to_text(timed), fields, watch.elapsed_ms());
        return {};
    }

    manifest::Manifest& m_manifest;
    std::int64_t m_folder_id;
    std::string_view m_tag;
};

}  // namespace zul::core::encode
