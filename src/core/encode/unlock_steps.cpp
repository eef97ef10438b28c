#include "core/encode/unlock_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/encode/dir_tree.hpp"
#include "core/encode/flip_names.hpp"
#include "core/encode/header_evidence.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/window_pass.hpp"
#include "core/encode/window_rollback.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/fileops/rename_retry.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

using fileops::rename_with_retry;
using platform::path_text;

constexpr const char* T = log::TARGET_ENCODE;

using Kind = RestoreOutcome::Kind;

FailureRecord unlock_failure(const std::filesystem::path& file, std::string reason, Phase phase) {
    return FailureRecord{path_text(file), std::move(reason), FailureOperation::Unlock, phase};
}

RestoreOutcome failed(FailureRecord record) {
    return RestoreOutcome{Kind::Failed, std::move(record)};
}

RestoreOutcome failed(const std::filesystem::path& file, std::string reason, Phase phase) {
    return failed(unlock_failure(file, std::move(reason), phase));
}

RestoreOutcome undecodable(const std::filesystem::path& file) {
    return failed(file, std::string(UNDECODABLE_FILE_REASON), Phase::RenameFiles);
}

// `pending` (the file, where it waits and how a failed rename is undone) with the final name of a file
// whose header is restored inside the window: the decoded name when it is plausible, else the bare stem
// (an undecodable stem is recorded).
PendingRestore named_pending(PendingRestore pending, std::string_view stem, std::string_view pin,
                             std::string_view plausible_label) {
    auto decoded = codec::decode_name(stem, pin);
    if (decoded && codec::is_plausible_name(*decoded)) {
        pending.final_name = std::move(*decoded);
        pending.label = plausible_label;
    } else {
        pending.final_name = std::string(stem);
        pending.label = "heal-strip rename: ";
        pending.undecodable = !decoded;
    }
    return pending;
}

// "E~": E -> E~~; inverting its header back waits in `pending` until that rename is durable (a header
// restored on the disk under a name that did not reach it would be inverted again), the final rename
// until the header is.
RestoreStep begin_clean(const PassContext& ctx, const std::filesystem::path& file, std::string_view name,
                        const RestorePlan& plan) {
    platform::Platform& platform = ctx.platform;
    const FlipLength length = ctx.flip_length;
    std::string stem(parse_flip_name(name).stem);
    const auto dirty = with_name(file, stem + std::string(DIRTY_SUFFIX));
    if (auto renamed = rename_with_retry(platform, file, dirty); !renamed) {
        return RestoreStep{failed(file, "dirty rename: " + renamed.error().to_string(), Phase::FlipHeaders),
                           {}};
    }
    // The header was inverted when the file entered the window; a failure from here on takes it back to
    // that form and name, so the file is never left in the window in a state nobody can tell.  A restore
    // its check refused wrote nothing: whatever the header is now, it is not this run's doing, so the file
    // only goes back to its name.
    auto undo = [&platform, length](const std::string& found, const PendingRestore& p) {
        roll_back_window(platform, length,
                         {p.dirty(found), found, p.header_refused ? nullptr : p.evidence,
                          HeaderEvidence::Flipped, p.header_restored});
    };
    PendingRestore pending = named_pending({.entered = true, .undo = undo}, stem, ctx.pin, "final rename: ");
    pending.evidence = plan.evidence ? &*plan.evidence : nullptr;
    // The file in the window must be the one the plan took the evidence of, its header still those bytes.
    pending.restore_header = [&ctx, &plan](const std::string& found,
                                           PendingRestore& p) -> platform::IoStatus {
        bool refused = false;
        std::optional<ExpectedHeader> expected;
        if (plan.evidence && plan.verify)
            expected.emplace(*plan.evidence, *plan.verify, true, FILE_REPLACED_BEFORE_RESTORE,
                             plan.first_read.as_optional());
        const fileops::FlipCheck check =
            expected ? expected_header_check(ctx.flip_length, *expected, refused) : fileops::FlipCheck();
        if (auto restored =
                fileops::flip_header(ctx.platform, p.dirty(found), ctx.flip_length.bytes(), check);
            !restored) {
            p.header_refused = refused;
            return restored;
        }
        p.header_restored = true;
        return {};
    };
    return RestoreStep{std::nullopt, std::move(pending)};
}

// "E~~", found in the window: inverted back in place (unless the evidence says it is plain already); the
// final rename waits in `pending`.  Without a record nobody knows which way its header is: it is left as
// it is and recorded (window_file_rule).
RestoreStep begin_dirty(const PassContext& ctx, const std::filesystem::path& file, std::string_view name) {
    platform::Platform& platform = ctx.platform;
    const FlipEvidenceIndex* earlier = ctx.earlier;
    const FlipLength length = ctx.flip_length;
    std::string stem(parse_flip_name(name).stem);
    WindowHeader found;
    if (earlier != nullptr)
        found = classify_window_header(platform, file,
                                       [earlier](std::uint64_t index) { return earlier->find(index); });
    const HeaderEvidence state = found.state;
    switch (window_file_rule(state)) {
        case WindowFileRule::Mismatched:
            return RestoreStep{failed(file, std::string(MISMATCHED_WINDOW_FILE_REASON), Phase::FlipHeaders),
                               {}};
        case WindowFileRule::Unrecorded:
            return RestoreStep{failed(file, std::string(WINDOW_FILE_REASON), Phase::FlipHeaders), {}};
        case WindowFileRule::Complete:
            break;
    }
    const bool flip = state != HeaderEvidence::Plain;
    if (flip) {
        // Only in the file whose header was just compared with its record, while it is still those bytes.
        bool refused = false;
        const ExpectedHeader expected{*found.evidence, found.file, true, FILE_REPLACED_BEFORE_RESTORE,
                                      found.first_read};
        if (auto flipped = fileops::flip_header(platform, file, length.bytes(),
                                                expected_header_check(length, expected, refused));
            !flipped) {
            const char* label = refused ? "header restore: " : "recovery flip: ";
            return RestoreStep{failed(file, label + flipped.error().to_string(), Phase::FlipHeaders), {}};
        }
    }
    // A rename that fails leaves the header as it was found, so whatever told its state still does.  It is
    // inverted again only in the file restored, while it is still the plain bytes of its record; else the
    // file stays as it is, in the window, where its record tells its state.
    auto undo = [&platform, length, flip, evidence = found.evidence, restored = found.file,
                 first_read = found.first_read](const std::string& at, const PendingRestore&) {
        if (!flip)
            return;
        bool refused = false;
        const ExpectedHeader expected{*evidence, restored, false, FILE_REPLACED_BEFORE_FLIP, first_read};
        if (auto flipped = fileops::flip_header(platform, at, length.bytes(),
                                                expected_header_check(length, expected, refused));
            !flipped && refused) {
            log::warn(T, "[UNLOCK] {} stays in the window: {}", at, flipped.error().to_string());
        }
    };
    return RestoreStep{std::nullopt,
                       named_pending({.entered = false, .undo = undo}, stem, ctx.pin, "recovery rename: ")};
}

RestoreOutcome restore_plain(const PassContext& ctx, const std::filesystem::path& file,
                             std::string_view name) {
    platform::Platform& platform = ctx.platform;
    const FlipEvidenceIndex* earlier = ctx.earlier;
    // A name whose rename failed at lock, or that the lock left plain, is the user's own, even when it
    // happens to decode; in a visible folder the journal covers, so is every name it does not record.
    if (earlier != nullptr &&
        (earlier->records_as_plain(platform, file) ||
         (earlier->records_only() && !earlier->records_as_encoded(platform, file, name))))
        return RestoreOutcome{Kind::Untouched, {}};
    auto decoded = codec::decode_name(name, ctx.pin);
    if (!decoded)
        return codec::looks_encoded(name) ? undecodable(file) : RestoreOutcome{Kind::Untouched, {}};
    if (decoded->empty() || *decoded == name || !codec::is_plausible_name(*decoded)) {
        return RestoreOutcome{Kind::Untouched, {}};
    }
    if (auto renamed = rename_with_retry(platform, file, with_name(file, *decoded)); !renamed) {
        return failed(file, renamed.error().to_string(), Phase::RenameFiles);
    }
    return RestoreOutcome{Kind::Untouched, {}};
}

// True when `name` ends in "~~~" and the evidence records the file entering the window under `name` + "~".
bool is_relocked_dirty(const PassContext& ctx, const std::filesystem::path& file, std::string_view name) {
    const FlipEvidenceIndex* earlier = ctx.earlier;
    if (earlier == nullptr || !name.ends_with("~~~"))
        return false;
    auto index = ctx.platform.file_index(file);
    const std::optional<FlipEvidence> record = index ? earlier->find(*index) : std::nullopt;
    return record && record->dirty_name == std::string(name) + std::string(CLEAN_SUFFIX);
}

}  // namespace

// A "~" file known for the program's only by an earlier record of its identity (its latest one names a
// window it never entered: a run took it for a new file) may have had its header inverted back since:
// it is inverted back here only when that record says its header is inverted now.  Otherwise the record
// that leaves it as it is; the repairs tell a plain header by the same record and give back only its name.
static std::optional<FailureRecord> unsure_header(const PassContext& ctx, const std::filesystem::path& file,
                                                  std::uint64_t index, const std::string& window) {
    const FlipEvidenceIndex* earlier = ctx.earlier;
    if (earlier == nullptr)
        return std::nullopt;
    const std::optional<FlipEvidence> latest = earlier->find(index);
    if (!latest || latest->dirty_name == window)
        return std::nullopt;
    const std::optional<FlipEvidence> named = earlier->find_named(index, window);
    if (!named || classify_header(ctx.platform, file, *named) == HeaderEvidence::Flipped)
        return std::nullopt;
    return unlock_failure(file, std::string(HEADER_NOT_AS_RECORDED), Phase::FlipHeaders);
}

static bool is_own_suffixed(const PassContext& ctx, EntryPath file, std::string_view stem) {
    static const FlipEvidenceIndex none;
    return is_flip_leftover(ctx.platform, file, stem, ctx.pin, ctx.earlier != nullptr ? *ctx.earlier : none);
}

RestorePlan plan_restore(const PassContext& ctx, const std::filesystem::path& file) {
    platform::Platform& platform = ctx.platform;
    RestorePlan plan;
    if (ctx.journal == nullptr || ctx.flip_length.inverts_nothing())
        return plan;
    auto name = utf8_file_name(file);
    if (!name)
        return plan;
    // Only a "~" file is inverted on entering the window.  A "~~" file is already there: its record says
    // which way its header is, and without one it is left as it is.
    const FlipName parsed = parse_flip_name(*name);
    if (parsed.form != FlipNameForm::Clean)
        return plan;
    const std::string stem(parsed.stem);
    // The file is opened once: the identity that tells whether it is the engines' own and the header its
    // evidence is taken of both come from that descriptor.
    auto fd = platform.open_file(file, header_read_mode());
    if (!fd) {
        plan.own = is_own_suffixed(ctx, file, stem);
        if (*plan.own)
            plan.refusal =
                unlock_failure(file, "header restore: " + fd.error().to_string(), Phase::FlipHeaders);
        return plan;
    }
    platform::UniqueFd guard(platform, *fd);
    auto identified = platform.identify_file(*fd);
    plan.own =
        is_own_suffixed(ctx, {file, identified ? std::optional(identified->index) : std::nullopt}, stem);
    if (!*plan.own)
        return plan;
    if (!identified) {
        plan.refusal =
            unlock_failure(file, "header restore: " + identified.error().to_string(), Phase::FlipHeaders);
        return plan;
    }
    const std::string window = stem + std::string(DIRTY_SUFFIX);
    if (auto refused = unsure_header(ctx, file, identified->index, window)) {
        plan.refusal = std::move(*refused);
        return plan;
    }
    std::optional<Sha256Digest> first_read;
    auto evidence =
        capture_open_flip_evidence(platform, {*fd, *identified}, ctx.flip_length, true, window, &first_read);
    plan.first_read = first_read;
    if (!evidence) {
        plan.refusal =
            unlock_failure(file, "header restore: " + evidence.error().to_string(), Phase::FlipHeaders);
    } else {
        plan.evidence = std::move(*evidence);
        plan.verify = std::pair{identified->info.device, identified->info.inode};
    }
    return plan;
}

RestoreStep begin_restore(const PassContext& ctx, const std::filesystem::path& file,
                          const RestorePlan& plan) {
    auto name = utf8_file_name(file);
    if (!name)
        return RestoreStep{RestoreOutcome{Kind::Untouched, {}}, {}};
    if (plan.refusal)
        return RestoreStep{failed(*plan.refusal), {}};
    // "E~~~": a file a relock found as "E~~" and flipped once more through "E~~~~".  It is a dirty file
    // whose stem ("E~") does not decode: its header is inverted once and it keeps the stem, recorded.
    if (is_relocked_dirty(ctx, file, *name))
        return begin_dirty(ctx, file, *name);
    // Only the engines' own "~" / "~~" files are inverted: a user's "notes.txt~" whose lock rename
    // failed kept its plain name and was never flipped.
    const FlipName parsed = parse_flip_name(*name);
    auto own = [&] {
        if (plan.own)
            return *plan.own;
        return is_own_suffixed(ctx, file, parsed.stem);
    };
    if (parsed.form == FlipNameForm::Dirty && own())
        return begin_dirty(ctx, file, *name);
    if (parsed.form == FlipNameForm::Clean && own())
        return begin_clean(ctx, file, *name, plan);
    return RestoreStep{restore_plain(ctx, file, *name), {}};
}

RestoreOutcome finish_restore(const PassContext& ctx, const std::string& file,
                              const PendingRestore& pending) {
    platform::Platform& platform = ctx.platform;
    const std::filesystem::path dirty = pending.dirty(file);
    const auto target = with_name(dirty, pending.final_name);
    if (pending.undecodable) {
        // Tried once, its error ignored: the record says what is wrong either way.
        if (!platform.rename_noreplace(dirty, target))
            pending.undo(file, pending);
        return undecodable(file);
    }
    if (auto renamed = rename_with_retry(platform, dirty, target); !renamed) {
        pending.undo(file, pending);
        return failed(file, std::string(pending.label) + renamed.error().to_string(), Phase::FlipHeaders);
    }
    // Only the journal's records tell a name the program gave from the user's: without them the file is
    // taken as restored.
    const FlipName restored = parse_flip_name(pending.final_name);
    if (restored.form != FlipNameForm::Plain && ctx.earlier != nullptr && ctx.earlier->records_only() &&
        is_own_suffixed(ctx, target, restored.stem))
        return failed(target, std::string(STILL_CONCEALED), Phase::UnflipAndDecode);
    return RestoreOutcome{Kind::Restored, {}};
}

std::string PendingRestore::dirty(const std::string& file) const {
    if (!entered)
        return file;
    // "E~" entered the window as "E~~".
    const std::filesystem::path found(file);
    return with_name(found,
                     std::string(parse_flip_name(found.filename().native()).stem) + std::string(DIRTY_SUFFIX))
        .native();
}

std::optional<RestoreOutcome> restore_pending_header(const std::string& file, PendingRestore& pending) {
    if (!pending.restore_header)
        return std::nullopt;
    auto restored = pending.restore_header(file, pending);
    pending.restore_header = nullptr;
    if (!restored) {
        pending.undo(file, pending);
        return failed(file, "header restore: " + restored.error().to_string(), Phase::FlipHeaders);
    }
    return std::nullopt;
}

static RestoreOutcome unflushed(const std::string& file, const PendingRestore& pending,
                                const platform::IoError& error) {
    // Its name outside the window must not become durable before the restored header: it goes back as it
    // entered the window, like a file whose final rename failed.
    pending.undo(file, pending);
    return failed(file, "Failed to flush to disk: " + error.to_string(), Phase::FlipHeaders);
}

RestoreOutcome run_restore(const PassContext& ctx, const std::filesystem::path& file,
                           const RestorePlan& plan) {
    RestoreStep step = begin_restore(ctx, file, plan);
    if (!step.pending)
        return std::move(*step.done);
    const std::string& found = file.native();
    if (step.pending->restore_header) {
        if (auto flushed = fileops::flush_file(
                ctx.platform, std::filesystem::path(step.pending->dirty(found)).parent_path());
            !flushed)
            return unflushed(found, *step.pending, flushed.error());
        if (auto done = restore_pending_header(found, *step.pending))
            return std::move(*done);
    }
    if (auto flushed = fileops::flush_file_system(ctx.platform, file.parent_path()); !flushed)
        return unflushed(found, *step.pending, flushed.error());
    return finish_restore(ctx, found, *step.pending);
}

RestoreOutcome restore_file(const PassContext& ctx, const std::filesystem::path& file) {
    RestorePlan plan = plan_restore(ctx, file);
    if (plan.evidence && !plan.refusal) {
        if (auto appended = ctx.journal->append(std::span(&*plan.evidence, 1)); !appended) {
            plan.refusal =
                unlock_failure(file, "flip evidence: " + appended.error().to_string(), Phase::FlipHeaders);
        }
    }
    return run_restore(ctx, file, plan);
}

DirTree plan_restore_dirs(const PassContext& ctx, std::span<const std::filesystem::path> tops) {
    platform::Platform& platform = ctx.platform;
    const std::string_view label = run_tag(ctx.kind);
    const FlipEvidenceIndex* earlier = ctx.earlier;
    // A name that is not valid UTF-8 is not renamed, but what is below it is: the lock encoded it.
    DirTree tree = DirTree::walk(ctx, tops, [](const std::string&) { return true; });
    auto& nodes = tree.nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        DirNode& node = nodes[i];
        if (!node.listed || !codec::check_utf8(node.name))
            continue;
        auto decoded = codec::decode_name(node.name, ctx.pin);
        if (!decoded) {
            log::debug(T, "[{}] dir name '{}' is not encoded (already original), skipping", label, node.name);
            continue;
        }
        if (decoded->empty() || *decoded == node.name || !codec::is_plausible_name(*decoded)) {
            log::debug(T, "[{}] dir not decodable to plausible name, skipping: {}", label, node.name);
            continue;
        }
        if (earlier != nullptr && earlier->records_as_plain(platform, tree.path_of(i))) {
            log::debug(T, "[{}] dir name '{}' was never encoded (its rename failed), skipping", label,
                       node.name);
            continue;
        }
        if (earlier != nullptr && earlier->records_only() &&
            !earlier->records_as_encoded(platform, tree.path_of(i), node.name)) {
            log::debug(T, "[{}] dir name '{}' is not recorded as encoded, skipping", label, node.name);
            continue;
        }
        node.new_name = std::move(*decoded);
    }
    tree.record_names(ctx);
    return tree;
}

void run_restore_dirs(const PassContext& ctx, DirTree& tree) {
    auto& nodes = tree.nodes();
    // Top-down, in the walk's order; a directory whose rename failed keeps its name, and nothing below it
    // is renamed.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        DirNode& node = nodes[i];
        if (tree.below_blocked(i)) {
            node.blocked = true;
            continue;
        }
        if (node.new_name)
            tree.rename_node(ctx, i, "restore_dir");
    }
}

void restore_dirs(const PassContext& ctx, std::span<const std::filesystem::path> tops) {
    DirTree tree = plan_restore_dirs(ctx, tops);
    run_restore_dirs(ctx, tree);
}

void restore_dirs(const PassContext& ctx, const std::filesystem::path& dir) {
    restore_dirs(ctx, std::span(&dir, 1));
}

void count_restore(UnlockJobState& state, RestoreOutcome outcome) {
    switch (outcome.kind) {
        case Kind::Failed:
            log::error(T, "[UNLOCK] FAILED {}: {}", outcome.failure.path, outcome.failure.reason);
            state.failures.push(std::move(outcome.failure));
            break;
        case Kind::Restored: {
            std::uint64_t count = state.restored.fetch_add(1) + 1;
            if (count % 100 == 0)
                log::info(T, "[UNLOCK] Un-flip progress: {}/{}", count, state.total);
            break;
        }
        case Kind::Untouched:
            break;
    }
    state.count_processed();
}

void run_unlock_restore_pass(UnlockJobState& state, const fileops::FileList& files) {
    struct Item {
        std::size_t index;  // in `files`: its path is built only for the calls that need one
        RestorePlan plan;
        // In the window, waiting for its next step; held apart, as only some of a pass's items are there
        // at once.
        std::unique_ptr<PendingRestore> pending;
        bool waiting = false;
    };
    // A file done with: what it held goes now, not with its whole batch (the plan outlives the pending
    // restore, which points into it).
    auto done_with = [&](Item& item, RestoreOutcome outcome) {
        count_restore(state, std::move(outcome));
        item.pending.reset();
        item.plan = RestorePlan();
    };
    const PassContext& ctx = state.ctx;
    BatchBuffer<FlipEvidence> evidence;
    // The batch's renames into the window reach the device before any header is restored, and the restored
    // headers before any of the files takes a name outside the window: a power cut must never leave a
    // plain name over inverted bytes.
    run_window_pass<Item>(
        files.size(),
        {
            .make =
                [&](std::size_t i) {
                    return Item{i, {}, {}};
                },
            .plan =
                [&](Item& item) {
                    const std::filesystem::path file(files.path(item.index));
                    run_or_record([&] { item.plan = plan_restore(ctx, file); },
                                  [&](std::string reason) {
                                      item.plan.refusal =
                                          unlock_failure(file, std::move(reason), Phase::FlipHeaders);
                                  });
                },
            .commit =
                [&](std::vector<Item>& batch) {
                    // The batch's evidence must be on disk before any of its files is renamed into the
                    // window.
                    commit_flip_evidence(
                        evidence, batch, ctx.journal,
                        [&](Item& item, const std::string& error) {
                            item.plan.refusal = unlock_failure(files.path(item.index),
                                                               "flip evidence: " + error, Phase::FlipHeaders);
                        },
                        "[UNLOCK] Failed to record flip evidence");
                },
            .enter =
                [&](Item& item) {
                    const std::filesystem::path file(files.path(item.index));
                    RestoreStep step;
                    run_or_record(
                        [&] { step = begin_restore(ctx, file, item.plan); },
                        [&](std::string reason) {
                            step = RestoreStep{failed(file, std::move(reason), Phase::FlipHeaders), {}};
                        });
                    if (step.pending) {
                        item.pending = std::make_unique<PendingRestore>(std::move(*step.pending));
                        return true;
                    }
                    done_with(item, std::move(*step.done));
                    return false;
                },
            .middle =
                [&](Item& item) {
                    std::optional<RestoreOutcome> done;
                    const std::string file = files.path(item.index);
                    run_or_record([&] { done = restore_pending_header(file, *item.pending); },
                                  [&](std::string reason) {
                                      done = failed(file, std::move(reason), Phase::FlipHeaders);
                                  });
                    if (!done)
                        return true;
                    done_with(item, std::move(*done));
                    return false;
                },
            .leave =
                [&](Item& item) {
                    RestoreOutcome outcome;
                    const std::string file = files.path(item.index);
                    run_or_record([&] { outcome = finish_restore(ctx, file, *item.pending); },
                                  [&](std::string reason) {
                                      outcome = failed(file, std::move(reason), Phase::FlipHeaders);
                                  });
                    done_with(item, std::move(outcome));
                },
            .flush = [&] { return state.flush_window(); },
            .unflushed =
                [&](Item& item, const platform::IoError& error) {
                    RestoreOutcome outcome;
                    const std::string file = files.path(item.index);
                    run_or_record([&] { outcome = unflushed(file, *item.pending, error); },
                                  [&](std::string reason) {
                                      outcome = failed(file, std::move(reason), Phase::FlipHeaders);
                                  });
                    done_with(item, std::move(outcome));
                },
        });
}

std::size_t reconcile_unlock_files(const PassContext& ctx) {
    return reconcile_failures(
        ctx.platform, ctx.failures, {Phase::FlipHeaders, Phase::RenameFiles},
        [&](const std::filesystem::path& path) { return restore_file(ctx, path).kind != Kind::Failed; });
}

std::string folder_out_of_sight_reason(const FlipEvidenceIndex& evidence, std::uint64_t folder) {
    const std::optional<NamePair> names = evidence.find_name(folder);
    if (!names || !codec::check_utf8(names->plain_name) || !codec::check_utf8(names->encoded_name))
        return std::string(FOLDER_OUT_OF_SIGHT);
    return fmt::format(fmt::runtime(FOLDER_OUT_OF_SIGHT_NAMED), names->plain_name, names->encoded_name);
}

}  // namespace zul::core::encode
