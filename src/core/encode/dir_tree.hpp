#pragma once
// The directory passes of both engines work from one walk made before any directory is renamed: the walk
// records every directory below the folder, the names the run will give them are made durable in the
// folder's journal, and only then are the renames made (bottom-up when locking, top-down when unlocking).
// A crash between two renames thus leaves every directory under its old name or under a name that the
// journal ties to its identity, however short that name is.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encode/engine_types.hpp"
#include "core/encode/flip_journal.hpp"
#include "core/encode/pass_context.hpp"
#include "core/fileops/walk.hpp"
#include "platform/platform.hpp"

namespace zul::core::encode {

using fileops::list_dir_twice;

struct DirNode {
    static constexpr std::size_t TOP = SIZE_MAX;
    std::size_t parent = TOP;             // index of the parent node; TOP: one of the walk's starting points
    std::filesystem::path base;           // TOP only: the directory the node sits in
    std::string name;                     // its name when walked (raw bytes)
    bool listed = false;                  // its entries were read (and its sub-directories walked)
    std::optional<std::string> new_name;  // the name the run gives it
    bool renamed = false;                 // new_name is its name now
    bool blocked = false;                 // its rename failed, or was not attempted
};

// The directories of some sub-trees in pre-order: every directory before the ones below it.
class DirTree {
  public:
    // Walks the sub-trees `tops`; a directory whose entries cannot be read gets a dir_read_failure record
    // in the context's failures (operation: the run's tag, which also tags a debug line) and is neither
    // entered nor renamed.  A directory for which `enter(name)` answers false is kept as a node but its
    // entries are not read.
    template <typename Enter>
    static DirTree walk(const PassContext& ctx, std::span<const std::filesystem::path> tops, Enter&& enter) {
        DirTree tree;
        for (const auto& top : tops) {
            DirNode node;
            node.base = top.parent_path();
            node.name = top.filename().native();
            tree.m_nodes.push_back(std::move(node));
            tree.walk_below(ctx, tree.m_nodes.size() - 1, enter);
        }
        return tree;
    }

    std::vector<DirNode>& nodes() { return m_nodes; }
    const std::vector<DirNode>& nodes() const { return m_nodes; }

    // Where node `i` is now: below its ancestors under the names they have now.
    std::filesystem::path path_of(std::size_t i) const;
    // Where node `i` was when walked: below its ancestors under the names they had then.
    std::filesystem::path walked_path_of(std::size_t i) const;

    // The sub-trees were moved from `from` to `to` (their folder was renamed): paths follow.
    void rebase(const std::filesystem::path& from, const std::filesystem::path& to);

    // True when an ancestor of node `i` is blocked.
    bool below_blocked(std::size_t i) const;

    // Makes the planned names durable in the context's journal before any rename: one write with the
    // identity and both names of every node that has a new name (the plain one when unlocking).  When a
    // node's identity cannot be read, or the write fails, a lock takes the new name of the node (of every
    // planned node) and blocks it, with a "rename_dirs" record (operation: the run's tag) "name journal:
    // {error}", since a plain name left in place is safe; an unlock logs a warning and keeps the plan,
    // since leaving an encoded name would strand it.  A null journal records nothing.
    void record_names(const PassContext& ctx);

    // Points each dir_read_failure record of the walk at where its directory is now (after the
    // renames and a rebase), as a walk made during the renames would have named it.
    void repath_unreadable(std::vector<FailureRecord>& failures) const;

    // Renames node `i` to its new name, logging "[{tag}] {verb}: {from} -> {to}" (debug) before and
    // "[{tag}] FAILED {verb}: {from} -> {to}: {error}" on failure, which also blocks the node and appends
    // a "rename_dirs" record (operation: the run's tag) to the context's failures.  True when renamed.
    bool rename_node(const PassContext& ctx, std::size_t i, std::string_view verb);

  private:
    template <typename Enter>
    void walk_below(const PassContext& ctx, std::size_t index, Enter& enter) {
        if (!enter(m_nodes[index].name))
            return;
        std::vector<FailureRecord>& failures = ctx.failures;
        const auto path = path_of(index);
        auto entries = list_dir_twice(ctx.platform, path);
        if (!entries) {
            m_unreadable.emplace_back(index, failures.size());
            note_unreadable(path, entries.error(), ctx.kind, failures);
            return;
        }
        m_nodes[index].listed = true;
        std::vector<std::string> subdirs;
        for (auto& entry : *entries) {
            if (entry.type == platform::EntryType::Directory)
                subdirs.push_back(std::move(entry.name));
        }
        entries->clear();
        for (auto& sub : subdirs) {
            DirNode node;
            node.parent = index;
            node.name = std::move(sub);
            m_nodes.push_back(std::move(node));
            walk_below(ctx, m_nodes.size() - 1, enter);
        }
    }

    static void note_unreadable(const std::filesystem::path& dir, const platform::IoError& error,
                                RunKind kind, std::vector<FailureRecord>& failures);

    std::vector<DirNode> m_nodes;
    std::vector<std::pair<std::size_t, std::size_t>> m_unreadable;  // node, index of its record
};

}  // namespace zul::core::encode
