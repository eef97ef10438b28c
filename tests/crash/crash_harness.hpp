#pragma once
// The crash-safety harness: a small managed folder in a workspace of its own, one operation on it (a lock,
// or the unlock of a freshly locked copy) run on a fault-injecting platform that ends the process at a
// chosen mutating call or fails chosen calls, and then what start-up and the user do next: mark the
// interrupted folder "recovery_required", recover it, unlock it, and check that every file is back.
//
// The end of the process is a kill, or a power cut: then the platform also rolls back, before the process
// ends, the changes no flush had made durable (all of them, only contents, only names, or a random part of
// each file's and folder's; see tests/tools/power_loss.hpp).  A power cut is also made after an operation
// that ran to its end: what it answered must have been durable.
//
// Process layout.  The engines' data-parallel pool does not survive fork(): a process that has used it
// must never fork a child that uses it again.  So the test process itself never runs an engine.  Each case
// runs in a case process of its own, which copies the workspace, forks the operation process (the one that
// may be ended mid-operation) before it touches the pool, and only after that child is gone runs recovery
// and the unlock itself.  The case process hands its findings back in a small report file.
//
// The harness is in parts, each including the one before: crash_plan.hpp, crash_fixture.hpp,
// crash_report.hpp, crash_operation.hpp, crash_case.hpp, and here the test process's side.

#include "crash_case.hpp"

namespace zul::crash_tests {

// ---- the test process's side ------------------------------------------------------------------------------

// The cases of one test: a template workspace built once, copied for every case.
class CaseRunner {
  public:
    explicit CaseRunner(std::int64_t level)
        : m_template(m_tmp / "template"), m_id(make_template(m_template, level)) {}

    // Runs the cases, up to case_jobs() at a time, each in a case process with a fresh copy of the template;
    // answers their reports in the order given.  A case process that dies or reports nothing is a problem of
    // its own report.  Every problem is prefixed with its case.
    std::vector<CaseReport> run(const std::vector<CasePlan>& plans) {
        std::vector<CaseReport> reports(plans.size());
        std::map<pid_t, std::size_t> running;
        std::size_t next = 0;
        auto reap = [&] {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, 0);
            auto it = running.find(pid);
            if (it == running.end())
                return;
            const std::size_t i = it->second;
            running.erase(it);
            const Workspace ws{work_of(i)};
            if (auto report = read_report(ws.report())) {
                reports[i] = std::move(*report);
            } else {
                reports[i].problems.push_back("the case process left no report");
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                reports[i].problems.push_back(
                    fmt::format("the case process ended abnormally (status {:#x})", status));
            }
            for (auto& p : reports[i].problems)
                p = describe(plans[i]) + ": " + p;
            std::error_code ec;
            fs::remove_all(ws.work, ec);
        };
        while (next < plans.size() || !running.empty()) {
            while (next < plans.size() && static_cast<int>(running.size()) < jobs()) {
                const fs::path work = work_of(next);
                fs::create_directories(work);
                const pid_t pid = ::fork();
                if (pid == 0) {
                    // A stuck case must end as a reported failure instead of holding up the whole run.
                    ::alarm(300);
                    CaseReport report = CaseRun(m_template, m_id, work, plans[next]).run();
                    write_report(Workspace{work}.report(), report);
                    ::_exit(0);
                }
                if (pid < 0) {
                    reports[next].problems.push_back(describe(plans[next]) + ": fork failed");
                } else {
                    running[pid] = next;
                }
                ++next;
            }
            if (!running.empty())
                reap();
        }
        m_batch += plans.size();
        return reports;
    }

    CaseReport run_one(const CasePlan& plan) { return run({plan}).front(); }

    static int jobs() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

  private:
    fs::path work_of(std::size_t i) const { return m_tmp / fmt::format("case-{}", m_batch + i); }

    testing::TempDir m_tmp;
    fs::path m_template;
    std::int64_t m_id;
    std::size_t m_batch = 0;
};

// Whether this build runs the sparse selection: the sanitizer builds, where every run costs several times
// as much (ten times, at the crash points), define ZUL_CRASH_SPARSE.  There the tests run at the middle
// level only (the three levels make the same calls; only their bytes differ, and the g++ build runs all
// three), at fewer points, and cut the power fewer ways.  ZUL_CRASH_EVERY_POINT=1 still runs every point.
#ifdef ZUL_CRASH_SPARSE
inline constexpr bool SPARSE_SELECTION = true;
#else
inline constexpr bool SPARSE_SELECTION = false;
#endif

// A lock and an unlock at each level (at the middle one alone in the sparse selection), in batches of
// `batch` files (0: the engines' own size).
inline std::vector<Param> lock_and_unlock_at_levels(std::size_t batch = 0) {
    std::vector<Param> out;
    for (Op op : {Op::Lock, Op::Unlock}) {
        for (const auto& level : core::manifest::CONCEAL_LEVELS) {
            if (!SPARSE_SELECTION || level.bytes == core::manifest::DEFAULT_CONCEAL_BYTES)
                out.push_back(Param{op, level.bytes, batch});
        }
    }
    return out;
}

// The crash points of an operation of `total` mutating calls whose parts are `phases` (one letter per
// call): every point when `every`; else the first and last three, every point within two calls of a change
// from one part to the next, and every STRIDE-th point between them (seven is prime to the three calls a
// file takes through the flip window, so every step of it is hit; the sparse selection's 23 is too).
// Always ends with total + 1, where the operation must complete.
inline std::vector<int> crash_points(int total, std::string_view phases, bool every) {
    constexpr int STRIDE = SPARSE_SELECTION ? 23 : 7;
    constexpr int AROUND = 2;
    std::set<int> points;
    for (int n = 1; n <= total; ++n) {
        if (every || n <= 3 || n > total - 3 || n % STRIDE == 1)
            points.insert(n);
    }
    for (int n = 2; n <= total && n <= static_cast<int>(phases.size()); ++n) {
        if (phases[n - 1] == phases[n - 2])
            continue;
        for (int m = n - AROUND; m <= n + AROUND; ++m) {
            if (m >= 1 && m <= total)
                points.insert(m);
        }
    }
    points.insert(total + 1);
    return {points.begin(), points.end()};
}

// "a1 n40 j3 f115 ..." for a phases string: each part with the number of calls it made in a row.
inline std::string run_lengths(std::string_view phases) {
    std::string out;
    for (std::size_t i = 0; i < phases.size();) {
        std::size_t j = i;
        while (j < phases.size() && phases[j] == phases[i])
            ++j;
        out += fmt::format("{}{}{}", out.empty() ? "" : " ", phases[i], j - i);
        i = j;
    }
    return out;
}

// ZUL_CRASH_EVERY_POINT=1 runs every crash point instead of the bounded selection.
inline bool every_crash_point() {
    const char* v = std::getenv("ZUL_CRASH_EVERY_POINT");
    return v != nullptr && std::string_view(v) == "1";
}

// The crash points of a test: crash_points() at the engines' own batch size.  In small batches (`p.batch` >
// 0) the many changes from one part to the next would take nearly every point: there every third point is
// run, offset by the level, so that the runs at the three levels (the same calls, only their bytes differ)
// take each point between them (the sparse selection, at one level, runs every ninth); and always
// total + 1.
inline std::vector<int> crash_points_for(const Param& p, int total, std::string_view phases) {
    const bool every = every_crash_point();
    std::vector<int> points = crash_points(total, phases, every || p.batch > 0);
    if (p.batch == 0 || every)
        return points;
    const int offset = p.level == 8 ? 0 : p.level == 4096 ? 1 : 2;
    const int step = SPARSE_SELECTION ? 9 : 3;
    std::erase_if(points, [&](int n) { return n != total + 1 && n % step != offset; });
    return points;
}

// How many problems a test lists (ZUL_CRASH_SHOW overrides): one fault usually shows at many points.
inline std::size_t shown_problems() {
    const char* v = std::getenv("ZUL_CRASH_SHOW");
    return v != nullptr ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : 40;
}

// Totals over many cases, printed and checked by the tests.
struct Totals {
    int cases = 0;
    int files = 0;
    int decisions = 0;
    int awaiting = 0;
    int lost = 0;
    int cuts_that_forgot = 0;  // power cuts that rolled back at least one change
    int contents_forgotten = 0;
    int names_forgotten = 0;
    std::map<std::string, int> summaries;
    std::vector<std::string> problems;

    void add(const CaseReport& r) {
        ++cases;
        files += r.files;
        decisions += r.decisions;
        awaiting += r.awaiting;
        lost += r.lost;
        contents_forgotten += r.contents_forgotten;
        names_forgotten += r.names_forgotten;
        cuts_that_forgot += r.contents_forgotten + r.names_forgotten > 0 ? 1 : 0;
        if (!r.summary.empty())
            ++summaries[r.summary];
        problems.insert(problems.end(), r.problems.begin(), r.problems.end());
    }

    std::string summary_counts() const {
        std::string out;
        for (const auto& [name, n] : summaries)
            out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, name);
        return out;
    }

    // Lists the first problems as test failures.
    void report_problems() const {
        const std::size_t shown = shown_problems();
        for (std::size_t i = 0; i < problems.size() && i < shown; ++i)
            ADD_FAILURE() << problems[i];
        EXPECT_EQ(problems.size(), 0u)
            << "problems in all; the first " << shown << " are listed above (ZUL_CRASH_SHOW=n lists more)";
    }
};

}  // namespace zul::crash_tests
