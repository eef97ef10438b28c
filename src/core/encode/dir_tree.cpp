/*
 * Renames folders held as a flat list of nodes that point to their parents by index. Paths are not
 * stored but rebuilt from names and flags, so one rename shows at once in the paths of all nodes
 * below. record_names writes the planned names to the journal before rename_node acts on them. A
 * failed node is marked blocked, which below_blocked reports for its descendants.
 */
#include "core/encode/dir_tree.hpp"

#include "core/encode/engine_types.hpp"
#include "core/fileops/rename_retry.hpp"
#include "log/log.hpp"

namespace zul::core::encode {

namespace {

constexpr const char* T = log::TARGET_ENCODE;

}  // namespace

// The path as it stands on disk now: each level uses its new name once renamed. With "a" renamed
// to "x" and its child "b" not yet, the child's path is base/x/b.
std::filesystem::path DirTree::path_of(std::size_t i) const {
    const DirNode& node = m_nodes[i];
    const std::string& current = node.renamed ? *node.new_name : node.name;
    if (node.parent == DirNode::TOP)
        return node.base / current;
    return path_of(node.parent) / current;
}

// The same climb with the original names only, whatever has been renamed since.
std::filesystem::path DirTree::walked_path_of(std::size_t i) const {
    const DirNode& node = m_nodes[i];
    if (node.parent == DirNode::TOP)
        return node.base / node.name;
    return walked_path_of(node.parent) / node.name;
}

// Needs new_name to be set, since it is dereferenced unchecked.
bool DirTree::rename_node(const PassContext& ctx, std::size_t i, std::string_view verb) {
    platform::Platform& platform = ctx.platform;
    const std::string_view label = run_tag(ctx.kind);
    std::vector<FailureRecord>& failures = ctx.failures;
    DirNode& node = m_nodes[i];
    const auto dir = path_of(i);
    const auto target = dir.parent_path() / *node.new_name;
    // A line names one side of the rename, never both, so the log cannot map an encoded name back: the
    // plain side, which a lock renames from (bottom-up, below still-plain folders) and an unlock renames to
    // (top-down, below folders already restored).
    const auto& plain_side = verb == "restore_dir" ? target : dir;
    log::debug(T, "[{}] {}: {}", label, verb, platform::path_text(plain_side));
    if (auto renamed = fileops::rename_with_retry(platform, dir, target); !renamed) {
        log::error(T, "[{}] FAILED {}: {}: {}", label, verb, platform::path_text(plain_side),
                   renamed.error().to_string());
        // The record carries the folder's current path, where it still stands after the failure,
        // whichever side the log line names.
        failures.push_back(FailureRecord{platform::path_text(dir), renamed.error().to_string(),
                                         dir_pass_operation(ctx.kind), Phase::RenameDirs});
        node.blocked = true;
        return false;
    }
    // Set only after the rename succeeded, because from here on path_of uses the new name for this
    // node and those below.
    node.renamed = true;
    return true;
}

// Only top nodes hold a base; the others follow through their parents.
void DirTree::rebase(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (auto& node : m_nodes) {
        if (node.parent == DirNode::TOP && node.base == from)
            node.base = to;
    }
}

// Failure records made earlier hold paths that renames have since changed. Each entry pairs a node
// with the index of its record, and an index beyond the list is skipped.
void DirTree::repath_unreadable(std::vector<FailureRecord>& failures) const {
    for (const auto& [node, record] : m_unreadable) {
        if (record < failures.size())
            failures[record].path = platform::path_text(path_of(node));
    }
}

// Looks at the ancestors only; the node's own flag is not consulted.
bool DirTree::below_blocked(std::size_t i) const {
    for (std::size_t p = m_nodes[i].parent; p != DirNode::TOP; p = m_nodes[p].parent) {
        if (m_nodes[p].blocked)
            return true;
    }
    return false;
}

void DirTree::note_unreadable(const std::filesystem::path& dir, const platform::IoError& error, RunKind kind,
                              std::vector<FailureRecord>& failures) {
    log::debug(T, "[{}] Cannot read dir {}: {}", run_tag(kind), platform::path_text(dir), error.to_string());
    failures.push_back(dir_read_failure(dir, error, dir_pass_operation(kind)));
}

// Must run before the planned nodes are renamed: refuse clears new_name, which path_of
// dereferences once a node is marked renamed.
void DirTree::record_names(const PassContext& ctx) {
    FlipJournal* journal = ctx.journal;
    if (journal == nullptr)
        return;
    platform::Platform& platform = ctx.platform;
    const std::string_view label = run_tag(ctx.kind);
    std::vector<FailureRecord>& failures = ctx.failures;
    const bool plain_first = ctx.kind == RunKind::Unlock;
    // On an unlock a missing record is only logged and the rename stays planned. For any other run
    // the plan is dropped and the node blocked, so no folder gets a new name that the journal
    // lacks.
    auto refuse = [&](DirNode& node, const std::filesystem::path& path, const platform::IoError& error) {
        if (ctx.kind == RunKind::Unlock) {
            log::warn(T, "[{}] Name of {} not recorded (renaming anyway): {}", label,
                      platform::path_text(path), error.to_string());
            return;
        }
        node.new_name.reset();
        node.blocked = true;
        failures.push_back(FailureRecord{platform::path_text(path), "name journal: " + error.to_string(),
                                         dir_pass_operation(ctx.kind), Phase::RenameDirs});
    };
    std::vector<NamePair> pairs;
    std::vector<std::size_t> planned;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        DirNode& node = m_nodes[i];
        if (!node.new_name)
            continue;
        const auto path = path_of(i);
        auto index = platform.file_index(path);
        if (!index) {
            refuse(node, path, index.error());
            continue;
        }
        NamePair pair;
        pair.file_index = *index;
        // On an unlock the new name is the plain one and the present name the encoded one;
        // otherwise it is the reverse.
        pair.plain_name = plain_first ? *node.new_name : node.name;
        pair.encoded_name = plain_first ? node.name : *node.new_name;
        pairs.push_back(std::move(pair));
        // Kept in step with pairs, so a failed append can be traced back to its nodes.
        planned.push_back(i);
    }
    // All pairs go in one call, so a failure refuses every node in planned. Nodes refused earlier
    // for their file index are not among them and are not reported twice.
    if (auto appended = journal->append_names(pairs); !appended) {
        log::error(T, "[{}] Failed to record directory names: {}", label, appended.error().to_string());
        for (std::size_t i : planned)
            refuse(m_nodes[i], path_of(i), appended.error());
    }
}

}  // namespace zul::core::encode
