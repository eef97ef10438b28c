/*
 * Turns a CaseReport into a text file of "key value" lines and back again. The writer and the
 * reader share nothing but the key names, so a field added to one needs its line in the other; a
 * key the reader does not know is skipped without an error. Free text goes through one_line first,
 * because a newline would start a new record. The reader returns a report only if it has met the
 * "lost" line, so a writer that died midway yields none instead of a half-filled one.
 */
#pragma once
// The crash-safety harness, its report files: how a case process hands its findings to the test process.

#include "crash_fixture.hpp"

namespace zul::crash_tests {

// ---- the report files -------------------------------------------------------------------------------------

inline std::string one_line(std::string text) {
    // Without this, a message "x\nlost 0" would read back as a finished report; the newline
    // returns as a space.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

inline void write_report(const fs::path& file, const CaseReport& r) {
    std::ofstream out(file, std::ios::trunc);
    out << "completed " << r.completed << "\n";
    out << "mutations " << r.mutations << "\n";
    out << "phases " << r.phases << "\n";
    for (const auto& [op, n] : r.calls)
        out << "calls " << op << " " << n << "\n";
    out << "op_result " << one_line(r.op_result) << "\n";
    out << "summary " << r.summary << "\n";
    out << "files " << r.files << "\n";
    out << "decisions " << r.decisions << "\n";
    out << "awaiting " << r.awaiting << "\n";
    out << "contents_forgotten " << r.contents_forgotten << "\n";
    out << "names_forgotten " << r.names_forgotten << "\n";
    for (const auto& p : r.problems)
        out << "problem " << one_line(p) << "\n";
    out << "lost " << r.lost << "\n";  // last: a report without it was cut short
}

inline std::optional<CaseReport> read_report(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    CaseReport r;
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        // Only the first space splits: "problem a b" gives the key "problem" and the value "a b".
        // With no space the value is empty, and std::stoi throws on that for the numeric keys.
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "completed") {
            // A bool is streamed as 1 or 0 by default.
            r.completed = value == "1";
        } else if (key == "mutations") {
            r.mutations = std::stoi(value);
        } else if (key == "phases") {
            r.phases = value;
        } else if (key == "calls") {
            // "calls 3 17" arrives here as "3 17" and sets calls[3] to 17.
            std::istringstream s(value);
            int op = 0, n = 0;
            s >> op >> n;
            r.calls[op] = n;
        } else if (key == "op_result") {
            r.op_result = value;
        } else if (key == "summary") {
            r.summary = value;
        } else if (key == "files") {
            r.files = std::stoi(value);
        } else if (key == "decisions") {
            r.decisions = std::stoi(value);
        } else if (key == "awaiting") {
            r.awaiting = std::stoi(value);
        } else if (key == "contents_forgotten") {
            r.contents_forgotten = std::stoi(value);
        } else if (key == "names_forgotten") {
            r.names_forgotten = std::stoi(value);
        } else if (key == "problem") {
            // The key may repeat; the order written is kept.
            r.problems.push_back(value);
        } else if (key == "lost") {
            r.lost = std::stoi(value);
            ended = true;
        }
    }
    if (!ended)
        return std::nullopt;
    return r;
}

}  // namespace zul::crash_tests
