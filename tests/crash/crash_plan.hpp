#pragma once
// The crash-safety harness, its plans: the operations, the faults a case injects, the parameters of a
// test and the report a case hands back (see crash_harness.hpp).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encode/engine_fixture.hpp"
#include "core/encode/evidence_pass.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/fileops/flip.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/recovery_fixture.hpp"
#include "core/sidecar/sidecar.hpp"

namespace zul::crash_tests {
namespace fs = std::filesystem;
namespace mf = core::manifest;
namespace rec = core::recovery;
using core::recovery::test::bytes_of;
using core::recovery::test::enc;
using core::recovery::test::inverted;
using core::recovery::test::PIN;
using core::recovery::test::read_all;
using core::recovery::test::Snapshot;
using core::recovery::test::snapshot_diff;
using core::recovery::test::write_all;
using platform::FsOp;
using platform::IoResult;
using platform::IoStatus;
using platform::Path;

enum class Op { Lock, Unlock };

inline const char* op_name(Op op) {
    return op == Op::Lock ? "lock" : "unlock";
}

// A fault in place of the crash: the `nth` call of kind `op` (and the `times - 1` after it) fails with
// `error`.
struct Injection {
    FsOp op = FsOp::Rename;
    int nth = 1;
    int error = 0;
    int times = 1;
};

struct CasePlan {
    Op op = Op::Lock;
    std::int64_t level = 4096;
    int crash_at = 0;  // end the operation at this mutating call; 0: let it run
    std::optional<Injection> fault;
    testing::PowerLoss power = testing::PowerLoss::Off;  // what the end (or the run's end) forgets
    std::uint64_t seed = 0;                              // of PowerLoss::Some
    std::size_t batch = 0;  // files per batch of the operation's passes; 0: the engines' own
};

inline constexpr FsOp ALL_FS_OPS[] = {
    FsOp::Rename,   FsOp::Open,          FsOp::Read,          FsOp::Write,  FsOp::Sync,      FsOp::List,
    FsOp::Stat,     FsOp::GetAttributes, FsOp::SetAttributes, FsOp::Unlink, FsOp::CreateDir, FsOp::RemoveDir,
    FsOp::Truncate, FsOp::Lock,          FsOp::FileIndex,     FsOp::SyncFs, FsOp::SetTimes,  FsOp::OpenDir};

inline const char* fs_op_name(FsOp op) {
    switch (op) {
        case FsOp::Rename:
            return "rename";
        case FsOp::Open:
            return "open";
        case FsOp::Read:
            return "read";
        case FsOp::Write:
            return "write";
        case FsOp::Sync:
            return "sync";
        case FsOp::List:
            return "list";
        case FsOp::Stat:
            return "stat";
        case FsOp::GetAttributes:
            return "get_attributes";
        case FsOp::SetAttributes:
            return "set_attributes";
        case FsOp::Unlink:
            return "unlink";
        case FsOp::CreateDir:
            return "create_dir";
        case FsOp::RemoveDir:
            return "remove_dir";
        case FsOp::Truncate:
            return "truncate";
        case FsOp::Lock:
            return "lock";
        case FsOp::FileIndex:
            return "file_index";
        case FsOp::SyncFs:
            return "sync_filesystem";
        case FsOp::SetTimes:
            return "set_times";
        case FsOp::OpenDir:
            return "open_dir";
    }
    return "?";
}

inline std::string errno_name(int error) {
    switch (error) {
        case EIO:
            return "EIO";
        case EBUSY:
            return "EBUSY";
        case ENOSPC:
            return "ENOSPC";
        case EAGAIN:
            return "EAGAIN";
        case EINTR:
            return "EINTR";
        default:
            return std::to_string(error);
    }
}

inline std::string describe(const CasePlan& plan) {
    std::string out = fmt::format("{} at level {}", op_name(plan.op), plan.level);
    if (plan.batch > 0)
        out += fmt::format(" in batches of {}", plan.batch);
    if (plan.crash_at > 0)
        out += fmt::format(", crash at mutating call {}", plan.crash_at);
    if (plan.fault) {
        out += fmt::format(", {} x{} from {} call {}", errno_name(plan.fault->error), plan.fault->times,
                           fs_op_name(plan.fault->op), plan.fault->nth);
    }
    if (plan.power != testing::PowerLoss::Off) {
        out += fmt::format(", power cut forgetting {}", testing::power_loss_name(plan.power));
        if (plan.power == testing::PowerLoss::Some)
            out += fmt::format(" (seed {})", plan.seed);
    }
    return out;
}

// What one case saw, as the case process reports it.
struct CaseReport {
    bool completed = false;      // the operation ran to its end
    int mutations = 0;           // its mutating calls (when it ended)
    std::string phases;          // one letter per mutating call of a run without faults (see MutationTagger)
    std::map<int, int> calls;    // its calls by FsOp value (when it ended)
    std::string op_result;       // its status, or "error: ..." (when it ended)
    std::string summary;         // of the first recovery
    int files = 0;               // files checked at the end
    int decisions = 0;           // findings left to the user by the recovery
    int awaiting = 0;            // files not back but kept, untouched since the crash, for a decision
    int lost = 0;                // files neither back nor kept for a decision
    int contents_forgotten = 0;  // un-flushed writes the power cut rolled back
    int names_forgotten = 0;     // un-flushed names and attributes the power cut rolled back
    std::vector<std::string> problems;
};

// The parameter of a test: one operation at one conceal level, its passes in batches of `batch` files (0:
// the engines' own size, which the fixture's tree fits in at once).
struct Param {
    Op op;
    std::int64_t level;
    std::size_t batch = 0;
};

inline void PrintTo(const Param& p, std::ostream* os) {
    *os << op_name(p.op) << " at level " << p.level;
    if (p.batch > 0)
        *os << " in batches of " << p.batch;
}

inline std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    if (info.param.batch > 0)
        return fmt::format("{}_level_{}_batch_{}", op_name(info.param.op), info.param.level,
                           info.param.batch);
    return fmt::format("{}_level_{}", op_name(info.param.op), info.param.level);
}

// A case of the test's operation at its level and batch size: run to its end, or crashed at `crash_at`.
inline CasePlan plan_for(const Param& p, int crash_at = 0, std::optional<Injection> fault = std::nullopt) {
    CasePlan plan{p.op, p.level, crash_at, fault};
    plan.batch = p.batch;
    return plan;
}

}  // namespace zul::crash_tests
