#include "core/encode/lock_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/codec/name_checks.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/encode/dir_tree.hpp"
#include "core/encode/evidence_pass.hpp"
#include "core/encode/flip_names.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/window_pass.hpp"
#include "core/encode/window_rollback.hpp"
#include "core/fileops/flip.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/fileops/rename_retry.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

std::string too_long_name_reason(std::size_t size, std::size_t max) {
    return fmt::format("{}{} bytes (max {})", manifest::LEFT_PLAIN_TOO_LONG_PREFIX, size, max);
}

namespace {

using fileops::rename_with_retry;
using platform::path_text;

constexpr const char* T = log::TARGET_ENCODE;

FailureRecord rename_failure(const std::filesystem::path& file, std::string reason,
                             FailureKind kind = FailureKind::Failed) {
    return FailureRecord{path_text(file), std::move(reason), FailureOperation::Lock, Phase::RenameFiles,
                         kind};
}

FlipOutcome failed(FailureRecord record) {
    return FlipOutcome{FlipOutcome::Kind::Failed, std::move(record)};
}

// What a flip of the file open as `fd` would record of its header, read now; nothing when the flip
// inverts nothing, the file is no regular file, its span does not fit in one read of the flip (which
// checks the bytes before it writes) or its header cannot be read (the flip pass then reads it itself).
std::optional<KeptHeader> keep_header(const PassContext& ctx, int fd, const platform::IdentifiedFile& file) {
    if (ctx.flip_length.inverts_nothing() || file.info.type != platform::EntryType::File ||
        ctx.flip_length.span_of(file.info.size) > fileops::FLIP_CHUNK_SIZE)
        return std::nullopt;
    auto evidence = capture_open_flip_evidence(ctx.platform, {fd, file}, ctx.flip_length, false, {});
    if (!evidence)
        return std::nullopt;
    return KeptHeader{file.index,     file.info.device,       file.info.inode,
                      file.info.size, evidence->plain_digest, file.info.modified};
}

}  // namespace

void KeptHeaders::set(std::size_t i, const KeptHeader& header) {
    std::uint32_t slot = 0;
    {
        const std::lock_guard guard(m_devices_lock);
        auto it = std::ranges::find(m_devices, header.device);
        if (it == m_devices.end())
            it = m_devices.insert(m_devices.end(), header.device);
        slot = static_cast<std::uint32_t>(it - m_devices.begin()) + 1;
    }
    m_entries[i] = Entry{
        header.file_index,           header.inode, header.size, header.plain_digest, header.modified.seconds,
        header.modified.nanoseconds, slot};
}

std::optional<KeptHeader> KeptHeaders::get(std::size_t i) const {
    if (i >= m_entries.size() || m_entries[i].device_slot == 0)
        return std::nullopt;
    const Entry& e = m_entries[i];
    return KeptHeader{e.file_index,   m_devices[e.device_slot - 1],
                      e.inode,        e.size,
                      e.plain_digest, platform::FileTime{e.modified_seconds, e.modified_nanoseconds}};
}

void KeptHeaders::truncate(std::size_t count) {
    m_entries.resize(count);
    m_entries.shrink_to_fit();
}

FlipEvidence KeptHeader::evidence(FlipLength length, std::string dirty_name) const {
    FlipEvidence out;
    out.file_index = file_index;
    out.dirty_name = std::move(dirty_name);
    out.span = length.span_of(size);
    out.whole_file = length.whole_file();
    out.plain_digest = plain_digest;
    out.modified = modified;
    return out;
}

bool is_kept_encoded(const PassContext& ctx, const std::filesystem::path& entry, std::string_view name) {
    platform::Platform& platform = ctx.platform;
    const FlipEvidenceIndex* earlier = ctx.earlier;
    if (earlier != nullptr && earlier->records_only())
        return earlier->records_as_encoded(platform, entry, name);
    // A name the journal records as plain only happens to decode: its rename failed before, or the lock
    // left it plain on purpose.
    return is_already_encoded(name, ctx.pin) &&
           (earlier == nullptr || !earlier->records_as_plain(platform, entry));
}

NamePlan plan_file_name(const PassContext& ctx, const std::filesystem::path& file) {
    platform::Platform& platform = ctx.platform;
    const bool want_pair = ctx.journal != nullptr;
    NamePlan plan;
    // Another program writing to the file: bytes it wrote into the header span while the folder is locked
    // would come back inverted, so it is left as it is, under whatever name it has.
    auto held = [&](const std::string& holder) {
        plan.action = NamePlan::Action::Skip;
        plan.refusal =
            rename_failure(file, fmt::format(LEFT_PLAIN_OPEN_FOR_WRITING, holder), FailureKind::LeftPlain);
        return plan;
    };
    // Whether the file at `file` is held, looked at by its path: for a file whose identity is not read.
    auto held_by_path = [&]() -> const std::string* {
        if (ctx.held == nullptr || ctx.held->empty())
            return nullptr;
        auto info = platform.symlink_status(file);
        return info ? ctx.holder_of(*info) : nullptr;
    };
    // The file stays readable under its name, so the folder must not read as locked; the journal records
    // the name as the user's.
    auto leave_plain = [&](std::string_view reason) {
        plan.refusal = rename_failure(file, std::string(reason), FailureKind::LeftPlain);
        if (!want_pair)
            return plan;
        if (auto index = platform.file_index(file)) {
            plan.pair.file_index = *index;
            plan.pair.plain_name = file.filename().native();
            plan.record_plain = true;
        }
        return plan;
    };
    if (file.filename().empty())
        return plan;
    auto name = utf8_file_name(file);
    if (!name || !codec::is_plausible_name(*name)) {
        if (const std::string* holder = held_by_path())
            return held(*holder);
    }
    if (!name)
        return leave_plain(LEFT_PLAIN_NOT_UTF8);
    // The unlock restores only names it can tell from damage, which such a name is not.
    if (!codec::is_plausible_name(*name))
        return leave_plain(LEFT_PLAIN_CONTROL_CHARACTER);
    if (ctx.mode == LockMode::Resume) {
        const std::string_view stem = parse_flip_name(*name).stem;
        if (is_kept_encoded(ctx, file, stem)) {
            // Under a name of its own (encoded, or in the window): held, it is neither plain nor flipped.
            if (const std::string* holder = held_by_path())
                return held(*holder);
            plan.action = NamePlan::Action::Keep;
            return plan;
        }
    }
    plan.action = NamePlan::Action::Rename;
    plan.pair.plain_name = *name;
    plan.pair.encoded_name = codec::encode_name(*name, ctx.pin);
    // Its identity and its count of names, read together, from the descriptor its header is read from.
    std::optional<std::uint64_t> links;
    platform::UniqueFd opened;
    std::optional<platform::IdentifiedFile> identity;
    if (want_pair) {
        auto identified = [&]() -> platform::IoResult<platform::IdentifiedFile> {
            opened = platform::UniqueFd(platform, ZUL_TRY(platform.open_file(file, header_read_mode())));
            return platform.identify_file(opened.get());
        }();
        if (!identified) {
            plan.refusal = rename_failure(file, "name journal: " + identified.error().to_string());
            return plan;
        }
        if (const std::string* holder = ctx.holder_of(identified->info)) {
            plan = held(*holder);
            plan.pair.file_index = identified->index;
            plan.record_plain = true;
            return plan;
        }
        plan.pair.file_index = identified->index;
        links = identified->info.links;
        identity = *identified;
    } else if (const std::string* holder = held_by_path()) {
        return held(*holder);
    }
    if (plan.pair.encoded_name.size() > MAX_ENCODED_FILE_NAME) {
        plan.refusal =
            rename_failure(file, too_long_name_reason(plan.pair.encoded_name.size(), MAX_ENCODED_FILE_NAME),
                           FailureKind::LeftPlain);
        plan.record_plain = want_pair;
        return plan;
    }
    // A file with another name is left as it is: inverting it would change what that name shows, and two
    // names in the folder would be flipped twice.
    if (!links) {
        if (auto info = platform.symlink_status(file))
            links = info->links;
    }
    if (links && *links > 1) {
        plan.refusal = rename_failure(file, fmt::format("File has {} hard links: left as it is", *links),
                                      FailureKind::LeftPlain);
        plan.record_plain = want_pair;
        return plan;
    }
    if (identity)
        plan.header = keep_header(ctx, opened.get(), *identity);
    return plan;
}

NameOutcome run_file_name(const PassContext& ctx, const std::filesystem::path& file, const NamePlan& plan) {
    if (plan.refusal)
        return NameOutcome{std::nullopt, plan.refusal};
    switch (plan.action) {
        case NamePlan::Action::Skip:
        case NamePlan::Action::Keep:
            return NameOutcome{file, std::nullopt};
        case NamePlan::Action::Rename:
            break;
    }
    const auto target = with_name(file, plan.pair.encoded_name);
    if (auto renamed = rename_with_retry(ctx.platform, file, target); !renamed) {
        return NameOutcome{std::nullopt, rename_failure(file, renamed.error().to_string())};
    }
    return NameOutcome{target, std::nullopt};
}

NameOutcome conceal_file_name(const PassContext& ctx, const std::filesystem::path& file) {
    FlipJournal* journal = ctx.journal;
    NamePlan plan = plan_file_name(ctx, file);
    if (journal != nullptr && plan.action == NamePlan::Action::Rename && !plan.refusal) {
        if (auto appended = journal->append_names(std::span(&plan.pair, 1)); !appended) {
            plan.refusal = rename_failure(file, "name journal: " + appended.error().to_string());
        }
    } else if (journal != nullptr && plan.record_plain) {
        const NamePair kept = plan.plain_record();
        if (auto appended = journal->append_names(std::span(&kept, 1)); !appended)
            log::warn(T, "[LOCK] Could not record {} as left plain: {}", path_text(file),
                      appended.error().to_string());
    }
    return run_file_name(ctx, file, plan);
}

FlipPlan plan_flip(const PassContext& ctx, const std::filesystem::path& file, const KeptHeader* kept) {
    platform::Platform& platform = ctx.platform;
    const FlipEvidenceIndex* earlier = ctx.earlier;
    FlipPlan plan;
    auto name = utf8_file_name(file);
    if (!name) {
        plan.action = FlipPlan::Action::Skip;
        return plan;
    }
    if (ctx.mode == LockMode::Resume) {
        // "E~" only counts as flipped when E really is an encoded name: a plain "notes.txt~" whose
        // rename failed must still be flipped, or unlock would invert bytes that were never inverted.
        static const FlipEvidenceIndex none;
        if (ends_in_one_tilde(*name) &&
            is_flip_leftover(platform, file, std::string_view(*name).substr(0, name->size() - 1), ctx.pin,
                             earlier != nullptr ? *earlier : none)) {
            plan.action = FlipPlan::Action::AlreadyFlipped;
            return plan;
        }
        // A "~~" file with no record is flipped like any other file (window_file_rule).
        if (ends_in_two_tildes(*name) && earlier != nullptr) {
            WindowHeader found = classify_window_header(
                platform, file, [earlier](std::uint64_t index) { return earlier->find(index); });
            switch (window_file_rule(found.state)) {
                case WindowFileRule::Complete:
                    plan.action = FlipPlan::Action::Complete;
                    plan.dirty_state = found.state;
                    if (found.evidence)
                        plan.recorded = std::move(*found.evidence);
                    plan.verify = found.file;
                    plan.first_read = found.first_read;
                    return plan;
                case WindowFileRule::Mismatched:
                    plan.refusal = flip_failure(file, "header flip: header matches neither recorded state");
                    return plan;
                case WindowFileRule::Unrecorded:
                    break;
            }
        }
    }
    plan.action = FlipPlan::Action::Flip;
    if (kept != nullptr && ctx.journal != nullptr) {
        plan.evidence = kept->evidence(ctx.flip_length, *name + std::string(DIRTY_SUFFIX));
        plan.size = kept->size;
        plan.verify = std::pair{kept->device, kept->inode};
        return plan;
    }
    if (ctx.journal != nullptr && !ctx.flip_length.inverts_nothing()) {
        // The descriptor the evidence is read from also tells the file's size, kept for the tree's counts.
        auto evidence = [&]() -> platform::IoResult<FlipEvidence> {
            const int fd = ZUL_TRY(platform.open_file(file, header_read_mode()));
            platform::UniqueFd guard(platform, fd);
            const platform::IdentifiedFile identified = ZUL_TRY(platform.identify_file(fd));
            plan.size = identified.info.size;
            plan.verify = std::pair{identified.info.device, identified.info.inode};
            std::optional<Sha256Digest> first_read;
            auto captured = capture_open_flip_evidence(platform, {fd, identified}, ctx.flip_length, false,
                                                       *name + std::string(DIRTY_SUFFIX), &first_read);
            plan.first_read = first_read;
            return captured;
        }();
        if (!evidence) {
            plan.size.reset();
            plan.verify.reset();
            plan.first_read.reset();
            plan.refusal = flip_failure(file, "header flip: " + evidence.error().to_string());
        } else {
            plan.evidence = std::move(*evidence);
        }
    }
    return plan;
}

std::string WindowFile::dirty(const std::string& file) const {
    if (!entered)
        return file;
    const std::filesystem::path found(file);
    return with_name(found, found.filename().native() + std::string(DIRTY_SUFFIX)).native();
}

std::string WindowFile::clean(const std::string& file) const {
    static_assert(DIRTY_SUFFIX.size() == CLEAN_SUFFIX.size() + 1 && DIRTY_SUFFIX.starts_with(CLEAN_SUFFIX));
    std::string text = dirty(file);
    text.pop_back();
    return text;
}

std::optional<FlipOutcome> enter_window(const PassContext& ctx, const std::string& file, const FlipPlan& plan,
                                        WindowFile& wait) {
    if (plan.refusal)
        return failed(*plan.refusal);
    switch (plan.action) {
        case FlipPlan::Action::Skip:
            return FlipOutcome{FlipOutcome::Kind::Skipped, {}};
        case FlipPlan::Action::AlreadyFlipped:
            return FlipOutcome{FlipOutcome::Kind::AlreadyFlipped, {}};
        case FlipPlan::Action::Complete: {
            // Found in the window by a relock; its evidence tells which way its header is.
            wait = WindowFile{false, plan.dirty_state != HeaderEvidence::Flipped};
            return std::nullopt;
        }
        case FlipPlan::Action::Flip:
            break;
    }
    wait = WindowFile{true, true};
    if (auto renamed = rename_with_retry(ctx.platform, file, wait.dirty(file)); !renamed) {
        return failed(flip_failure(file, "dirty rename: " + renamed.error().to_string()));
    }
    return std::nullopt;
}

std::optional<FlipOutcome> flip_in_window(const PassContext& ctx, const std::string& file,
                                          const FlipPlan& plan, WindowFile& wait) {
    if (!wait.flip)
        return std::nullopt;
    // The file must be the one whose evidence was read (by the rename pass or the plan, or, for a file
    // found in the window, with its record), its header still the bytes the evidence describes.
    bool refused = false;
    std::optional<ExpectedHeader> expected;
    const FlipEvidence* evidence = wait.entered    ? (plan.evidence ? &*plan.evidence : nullptr)
                                   : plan.recorded ? &*plan.recorded
                                                   : nullptr;
    if (plan.verify && evidence != nullptr)
        expected.emplace(*evidence, *plan.verify, false, FILE_REPLACED_BEFORE_FLIP,
                         plan.first_read.as_optional());
    const fileops::FlipCheck check =
        expected ? expected_header_check(ctx.flip_length, *expected, refused) : fileops::FlipCheck();
    const std::string dirty = wait.dirty(file);
    if (auto flipped = fileops::flip_header(ctx.platform, dirty, ctx.flip_length.bytes(), check); !flipped) {
        if (wait.entered) {
            // A flip its check refused wrote nothing: whatever the header is now, it is not this run's
            // doing, so the file only goes back to its name.
            roll_back_window(ctx.platform, ctx.flip_length,
                             {dirty, file, refused ? nullptr : evidence, HeaderEvidence::Plain, false});
        }
        return failed(flip_failure(file, "header flip: " + flipped.error().to_string()));
    }
    wait.flipped = true;
    return std::nullopt;
}

FlipOutcome leave_window(const PassContext& ctx, const std::string& file, const FlipPlan& plan,
                         const WindowFile& wait) {
    const std::string dirty = wait.dirty(file);
    if (auto renamed = rename_with_retry(ctx.platform, dirty, wait.clean(file)); !renamed) {
        // A file found in the window stays there; its journal record still tells which way its header is.
        if (wait.entered) {
            roll_back_window(ctx.platform, ctx.flip_length,
                             {dirty, file, plan.evidence ? &*plan.evidence : nullptr, HeaderEvidence::Plain,
                              wait.flipped});
        }
        return failed(
            flip_failure(wait.entered ? file : dirty, "clean rename: " + renamed.error().to_string()));
    }
    const bool already = !wait.entered && !wait.flip;
    return FlipOutcome{already ? FlipOutcome::Kind::AlreadyFlipped : FlipOutcome::Kind::Flipped, {}};
}

FlipOutcome left_in_window(const std::string& file, const WindowFile& wait, const platform::IoError& error) {
    // Whichever way its header reached the disk, its name in the window and its evidence tell.
    return failed(flip_failure(wait.entered ? file : wait.dirty(file),
                               "Failed to flush to disk: " + error.to_string()));
}

FlipOutcome run_flip(const PassContext& ctx, const std::filesystem::path& file, const FlipPlan& plan) {
    const std::string& found = file.native();
    WindowFile wait;
    if (auto done = enter_window(ctx, found, plan, wait))
        return std::move(*done);
    const std::filesystem::path dirty = wait.dirty(found);
    if (auto flushed = fileops::flush_file(ctx.platform, dirty.parent_path()); !flushed)
        return left_in_window(found, wait, flushed.error());
    if (auto done = flip_in_window(ctx, found, plan, wait))
        return std::move(*done);
    if (auto flushed = fileops::flush_file(ctx.platform, dirty); !flushed)
        return left_in_window(found, wait, flushed.error());
    return leave_window(ctx, found, plan, wait);
}

FlipOutcome flip_file(const PassContext& ctx, const std::filesystem::path& file) {
    FlipPlan plan = plan_flip(ctx, file);
    if (plan.evidence && !plan.refusal) {
        if (auto appended = ctx.journal->append(std::span(&*plan.evidence, 1)); !appended) {
            plan.refusal = flip_failure(file, "flip evidence: " + appended.error().to_string());
        }
    }
    return run_flip(ctx, file, plan);
}

void conceal_dirs(const PassContext& ctx, std::span<const std::filesystem::path> tops, DirTree* walked) {
    const std::string_view pin = ctx.pin;
    const std::string_view label = run_tag(ctx.kind);
    std::vector<FailureRecord>& failures = ctx.failures;
    DirTree tree = DirTree::walk(ctx, tops, [](const std::string&) { return true; });
    auto& nodes = tree.nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        DirNode& node = nodes[i];
        if (!node.listed || !codec::check_utf8(node.name) || node.name.empty())
            continue;
        if (!codec::is_plausible_name(node.name)) {
            failures.push_back(
                FailureRecord{path_text(tree.path_of(i)), std::string(LEFT_PLAIN_DIR_CONTROL_CHARACTER),
                              dir_pass_operation(ctx.kind), Phase::RenameDirs, FailureKind::LeftPlain});
            continue;
        }
        if (ctx.mode == LockMode::Resume && is_kept_encoded(ctx, tree.path_of(i), node.name)) {
            log::debug(T, "[{}] dir already encoded, skipping: {}", label, node.name);
            continue;
        }
        std::string encoded = codec::encode_name(node.name, pin);
        if (encoded.size() > MAX_ENCODED_DIR_NAME) {
            log::warn(T, "[{}] Skipping dir — encoded name too long ({} bytes): {}", label, encoded.size(),
                      node.name);
            failures.push_back(FailureRecord{
                path_text(tree.path_of(i)), too_long_name_reason(encoded.size(), MAX_ENCODED_DIR_NAME),
                dir_pass_operation(ctx.kind), Phase::RenameDirs, FailureKind::LeftPlain});
            continue;
        }
        node.new_name = std::move(encoded);
    }
    tree.record_names(ctx);
    // Bottom-up: the reverse of the walk's order puts every directory after the ones below it, so each
    // path is still the one the walk saw when its rename is made.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        if (nodes[i].new_name)
            tree.rename_node(ctx, i, "rename_dir");
    }
    if (walked != nullptr)
        *walked = std::move(tree);
}

void conceal_dirs(const PassContext& ctx, const std::filesystem::path& dir) {
    conceal_dirs(ctx, std::span(&dir, 1));
}

fileops::FileList run_lock_rename_pass(const PassContext& ctx, fileops::FileList files,
                                       std::vector<std::string>* not_renamed, KeptHeaders* kept,
                                       std::vector<std::uint64_t>* identities) {
    struct Item {
        std::size_t index;
        NamePlan plan;
    };
    FlipJournal* journal = ctx.journal;
    SharedFailures failures(ctx.failures);
    // Each file's entry in `files` takes its name after the pass, or stays as it was with its mark
    // cleared when its rename failed: one list is held, not two.
    std::vector<char> renamed(files.size(), 1);
    KeptHeaders headers(kept != nullptr ? files.size() : 0);
    BatchBuffer<NamePair> pairs;
    run_evidence_pass<Item>(
        files.size(),
        {
            .make =
                [](std::size_t i) {
                    return Item{i, {}};
                },
            .plan =
                [&](Item& item) {
                    const std::filesystem::path file(files.path(item.index));
                    run_or_record([&] { item.plan = plan_file_name(ctx, file); },
                                  [&](std::string reason) {
                                      item.plan.refusal = rename_failure(file, std::move(reason));
                                  });
                },
            .commit =
                [&](std::vector<Item>& batch) {
                    // The batch's names must be on disk before any of its files is renamed.
                    if (journal == nullptr)
                        return;
                    pairs.commit(
                        batch,
                        [](const Item& item) -> std::optional<BatchEntry<NamePair>> {
                            if (item.plan.action == NamePlan::Action::Rename && !item.plan.refusal)
                                return BatchEntry<NamePair>{item.plan.pair, true};
                            if (item.plan.record_plain)
                                return BatchEntry<NamePair>{item.plan.plain_record(), false};
                            return std::nullopt;
                        },
                        [&](std::span<const NamePair> records) {
                            auto appended = journal->append_names(records);
                            if (appended && identities != nullptr) {
                                for (const auto& record : records)
                                    identities->push_back(record.file_index);
                            }
                            return appended;
                        },
                        [&](Item& item, const std::string& error) {
                            item.plan.refusal =
                                rename_failure(files.path(item.index), "name journal: " + error);
                        },
                        "[LOCK] Failed to record file names");
                },
            .run =
                [&](Item& item) {
                    const std::filesystem::path file(files.path(item.index));
                    NameOutcome outcome;
                    run_or_record(
                        [&] { outcome = run_file_name(ctx, file, item.plan); },
                        [&](std::string reason) {
                            outcome = NameOutcome{std::nullopt, rename_failure(file, std::move(reason))};
                        });
                    if (outcome.failure) {
                        log::error(T, "[LOCK] FAILED rename_file {}: {}", outcome.failure->path,
                                   outcome.failure->reason);
                        failures.push(std::move(*outcome.failure));
                    }
                    if (outcome.path_after) {
                        // Renamed in its folder, or left with its name.
                        if (*outcome.path_after != file)
                            files.rename(item.index, outcome.path_after->filename().native());
                        if (kept != nullptr && item.plan.action == NamePlan::Action::Rename &&
                            item.plan.header)
                            headers.set(item.index, *item.plan.header);
                    } else {
                        renamed[item.index] = 0;
                    }
                },
        });
    std::size_t left = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!renamed[i]) {
            if (not_renamed != nullptr)
                not_renamed->push_back(files.path(i));
            continue;
        }
        if (kept != nullptr)
            headers.move_entry(i, left);
        ++left;
    }
    files.keep(renamed);
    if (kept != nullptr) {
        headers.truncate(left);
        *kept = std::move(headers);
    }
    return files;
}

void count_flip(FlipJobState& state, FlipOutcome outcome) {
    switch (outcome.kind) {
        case FlipOutcome::Kind::Flipped: {
            std::uint64_t count = state.flipped.fetch_add(1) + 1;
            if (count % FLIP_PROGRESS_LOG_EVERY == 0 || count == state.total) {
                log::info(T, "[LOCK] Flip progress: {}/{}", count, state.total);
            }
            break;
        }
        case FlipOutcome::Kind::AlreadyFlipped:
            state.flipped.fetch_add(1);
            break;
        case FlipOutcome::Kind::Skipped:
            break;
        case FlipOutcome::Kind::Failed:
            log::error(T, "[LOCK] FAILED {}: {}", outcome.failure.path, outcome.failure.reason);
            state.failures.push(std::move(outcome.failure));
            break;
    }
    state.count_processed();
}

void run_lock_flip_pass(FlipJobState& state, const fileops::FileList& files, const KeptHeaders* kept) {
    struct Item {
        std::size_t index;  // in `files`: its path is built only for the calls that need one
        FlipPlan plan;
        std::optional<WindowFile> wait;  // in the window, waiting for its next step
        bool waiting = false;
    };
    const PassContext& ctx = state.ctx;
    state.flipped_sizes.assign(files.size(), UNKNOWN_SIZE);
    BatchBuffer<FlipEvidence> evidence;
    // A step that ends a file's flip (a failure) counts it and takes it out of the window pass.
    auto step = [&](Item& item, auto&& fn) {
        std::optional<FlipOutcome> done;
        run_or_record([&] { done = fn(item); },
                      [&](std::string reason) {
                          done = failed(flip_failure(files.path(item.index), std::move(reason)));
                      });
        if (!done)
            return true;
        count_flip(state, std::move(*done));
        // Done with: what it held goes now, not with its whole batch.
        item.wait.reset();
        item.plan = FlipPlan();
        return false;
    };
    // Files enter the window, the entries are flushed, their headers are inverted and flushed, and only
    // then do they leave it: whatever a power cut keeps, a file's name says which way its header is, or
    // puts it in the window, where its evidence says.  A failed flush leaves the waiting files in the
    // window, recorded.
    run_window_pass<Item>(
        files.size(),
        {
            .make =
                [&](std::size_t i) {
                    return Item{i, {}, {}};
                },
            .plan =
                [&](Item& item) {
                    const std::size_t index = item.index;
                    const std::optional<KeptHeader> header =
                        kept != nullptr ? kept->get(index) : std::nullopt;
                    const std::filesystem::path file(files.path(index));
                    run_or_record([&] { item.plan = plan_flip(ctx, file, header ? &*header : nullptr); },
                                  [&](std::string reason) {
                                      item.plan.refusal = flip_failure(file, std::move(reason));
                                  });
                },
            .commit =
                [&](std::vector<Item>& batch) {
                    // The batch's evidence must be on disk before any of its files is renamed into the
                    // window.
                    commit_flip_evidence(
                        evidence, batch, ctx.journal,
                        [&](Item& item, const std::string& error) {
                            item.plan.refusal =
                                flip_failure(files.path(item.index), "flip evidence: " + error);
                        },
                        "[LOCK] Failed to record flip evidence");
                },
            .enter =
                [&](Item& item) {
                    return step(item, [&](Item& it) {
                        WindowFile wait;
                        auto done = enter_window(ctx, files.path(it.index), it.plan, wait);
                        if (!done)
                            it.wait = std::move(wait);
                        return done;
                    });
                },
            .middle =
                [&](Item& item) {
                    return step(item, [&](Item& it) {
                        return flip_in_window(ctx, files.path(it.index), it.plan, *it.wait);
                    });
                },
            .leave =
                [&](Item& item) {
                    step(item, [&](Item& it) {
                        FlipOutcome outcome = leave_window(ctx, files.path(it.index), it.plan, *it.wait);
                        if (outcome.kind == FlipOutcome::Kind::Flipped && it.plan.size)
                            state.flipped_sizes[it.index] = *it.plan.size;
                        return std::optional(std::move(outcome));
                    });
                },
            .flush = [&] { return state.flush_window(); },
            .unflushed =
                [&](Item& item, const platform::IoError& error) {
                    count_flip(state, left_in_window(files.path(item.index), *item.wait, error));
                    item.wait.reset();
                    item.plan = FlipPlan();
                },
        });
}

std::size_t reconcile_lock_renames(const PassContext& ctx, fileops::FileList* encoded) {
    NameOutcome outcome;
    return reconcile_failures(
        ctx.platform, ctx.failures, {Phase::RenameFiles},
        [&](const std::filesystem::path& path) {
            outcome = conceal_file_name(ctx, path);
            return !outcome.failure;
        },
        [&] {
            if (encoded != nullptr && outcome.path_after)
                encoded->add(outcome.path_after->native());
        });
}

std::size_t reconcile_lock_flips(const PassContext& ctx) {
    return reconcile_failures(ctx.platform, ctx.failures, {Phase::FlipHeaders},
                              [&](const std::filesystem::path& path) {
                                  return flip_file(ctx, path).kind != FlipOutcome::Kind::Failed;
                              });
}

}  // namespace zul::core::encode
