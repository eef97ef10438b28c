/*
 * Turns a folder's journal into a compact index and answers questions about file identities and
 * names from it. While loading, decoded records go through the Loader into flat lists, with their
 * names in one shared text; the lists are then reduced to the latest records, sorted by identity,
 * repacked and hashed. Queries about a name try the sorted hashes first, and read an identity from
 * the disk or search the lists only when the name may be there. The lookups are binary searches,
 * so they hold only after the reduction has sorted the lists.
 */
#include "core/encode/evidence_index.hpp"

#include <algorithm>
#include <utility>

#include "core/encode/flip_names.hpp"
#include "platform/try.hpp"

namespace zul::core::encode {

namespace {

using platform::IoKind;
using platform::IoResult;
using platform::Platform;
using platform::UniqueFd;

// Keeps the last of the records of each identity (`records` is in the journal's order) and sorts them by
// identity.
template <typename Record>
void keep_latest(std::vector<Record>& records) {
    // Marks by position which records stay. For identities 7, 3, 7 the sorted keys are (3,1),
    // (7,0), (7,2), so positions 1 and 2 are marked and the first 7 is dropped.
    std::vector<bool> latest(records.size(), false);
    {
        std::vector<std::pair<std::uint64_t, std::size_t>> keys;
        keys.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            keys.emplace_back(records[i].file_index, i);
        std::ranges::sort(keys);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // Pairs of equal identity sort by position, so the last key of a group is the record
            // written last to the journal.
            if (k + 1 == keys.size() || keys[k + 1].first != keys[k].first)
                latest[keys[k].second] = true;
        }
    }
    // Moves the kept records to the front in place, so no second list is needed; the check below
    // avoids moving a record onto itself.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!latest[i])
            continue;
        if (kept != i)
            records[kept] = std::move(records[i]);
        ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
    // Each identity occurs once by now, so an unstable sort is enough. The binary searches depend
    // on this order.
    std::ranges::sort(records, {}, &Record::file_index);
}

// The record of identity `file_index` in records sorted by identity, or null.
template <typename Record>
const Record* find_sorted(const std::vector<Record>& records, std::uint64_t file_index) {
    auto it = std::ranges::lower_bound(records, file_index, {}, &Record::file_index);
    return it == records.end() || it->file_index != file_index ? nullptr : &*it;
}

}  // namespace

// Takes the decoded records into the index's entries and text, in the journal's order.
class FlipEvidenceIndex::Loader final : public journal::RecordSink {
  public:
    explicit Loader(FlipEvidenceIndex& index) : m_index(index) {}

    void expect(std::size_t evidence, std::size_t names, std::size_t times) override {
        make_room(m_index.m_records, evidence);
        make_room(m_index.m_names, names);
        make_room(m_index.m_times, times);
    }
    void take(FlipEvidence&& record) override {
        const NameRef dirty = store(record.dirty_name);
        // The entry keeps an offset, not a view, because the text may move as it grows. Offset,
        // flag and length are bit-fields of 47 + 1 + 16 = 64 bits.
        m_index.m_records.push_back(EvidenceEntry{record.file_index, record.span, record.plain_digest,
                                                  dirty.offset, record.whole_file ? 1u : 0u, dirty.length});
    }
    void take(NamePair&& record) override {
        // An empty encoded name marks a name left plain. Each one is collected here because
        // m_names will keep only the identity's latest record, while a file with hard links has
        // one per name. The record still goes to m_names as well.
        if (record.encoded_name.empty())
            m_index.m_left_plain[record.file_index].push_back(record.plain_name);
        const NameRef plain = store(record.plain_name);
        m_index.m_names.push_back(NameEntry{record.file_index, plain, store(record.encoded_name)});
    }
    void take(const FolderTime& record) override { m_index.m_times.push_back(record); }

  private:
    NameRef store(std::string_view name) {
        const NameRef ref{m_index.m_text.size(), name.size()};
        m_index.m_text.append(name);
        return ref;
    }
    FlipEvidenceIndex& m_index;
};

IoResult<FlipEvidenceIndex> FlipEvidenceIndex::load(Platform& platform,
                                                    const std::filesystem::path& journal_file) {
    FlipEvidenceIndex index;
    auto fd = platform.open_file(journal_file, header_read_mode());
    if (!fd) {
        // Only a missing journal counts as an empty index; any other open error goes to the
        // caller, so unreadable records are not mistaken for none.
        if (fd.error().kind == IoKind::NotFound)
            return index;
        return std::unexpected(fd.error());
    }
    UniqueFd guard(platform, *fd);
    const platform::FileInfo info = ZUL_TRY(platform.file_info(*fd));
    if (info.type != platform::EntryType::File)
        return index;
    // Set before anything is read, so an empty journal still counts as found, while a missing one
    // or one that is not a regular file does not.
    index.m_found = true;

    // Read in pieces and decoded as they come: the journal of a large folder is never held whole beside
    // its records, nor its records as strings.
    {
        Loader loader(index);
        journal::JournalDecoder decoder(loader);
        auto read = read_span(platform, *fd, info.size, [&](const unsigned char* data, std::size_t len) {
            decoder.feed(std::string_view(reinterpret_cast<const char*>(data), len));
        });
        // A journal that ends before the size read above is no error: the records decoded up to
        // there are kept.
        if (!read && read.error().kind != IoKind::UnexpectedEof)
            return std::unexpected(read.error());
        (void)decoder.finish();
    }
    // These steps depend on their order. The reduction needs the records still in journal order to
    // tell which is latest, and pack_names needs both lists sorted by identity.
    index.keep_latest_evidence();
    keep_latest(index.m_names);
    keep_latest(index.m_times);
    // Read in pieces, the lists grew by doubling, and keep_latest dropped the records a later one replaced:
    // the index lasts the whole run, so it gives back the room it does not use.
    index.m_records.shrink_to_fit();
    index.m_superseded.shrink_to_fit();
    index.m_names.shrink_to_fit();
    index.m_times.shrink_to_fit();
    index.pack_names();
    index.index_names();
    return index;
}

void FlipEvidenceIndex::keep_latest_evidence() {
    // Each earlier record of an identity whose window name neither its latest record nor a later earlier
    // one has (the last of each such name) is kept apart, sorted by identity: a run that took a file of the
    // program's for a new one recorded a window it never entered, and the record of the window the file
    // did pass through must still name it.
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(m_records.size());
    for (std::size_t i = 0; i < m_records.size(); ++i)
        keys.emplace_back(m_records[i].file_index, i);
    std::ranges::sort(keys);
    for (std::size_t end = 0; end < keys.size();) {
        // Finds the run of keys with one identity, from begin up to but not including end; inside
        // it the keys are in journal order.
        std::size_t begin = end;
        while (end < keys.size() && keys[end].first == keys[begin].first)
            ++end;
        // Later records first; the latest one stays in m_records.
        for (std::size_t k = end - 1; k-- > begin;) {
            // For window names A, B, A, C of one identity, the walk starts at the third record: A
            // is kept, then B, and the first A is skipped because a later record has that name. An
            // identity with a single record never enters this loop.
            const EvidenceEntry& record = m_records[keys[k].second];
            const bool named_later = std::any_of(
                keys.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                keys.begin() + static_cast<std::ptrdiff_t>(end),
                [&](const auto& later) { return dirty_name(m_records[later.second]) == dirty_name(record); });
            if (!named_later)
                m_superseded.push_back(record);
        }
    }
    // Within an identity the names kept are distinct, so their order among themselves does not
    // matter to find_named.
    std::ranges::sort(m_superseded, {}, &EvidenceEntry::file_index);
    // Must come last: the keys above are positions in m_records, and this call moves and drops its
    // entries.
    keep_latest(m_records);
}

void FlipEvidenceIndex::pack_names() {
    // The new text is built beside m_text, which the entries not yet moved still point into. Only
    // offsets change; the lengths stay valid for both texts.
    std::string packed;
    auto store = [&](std::string_view name) {
        const NameRef ref{packed.size(), name.size()};
        packed.append(name);
        return ref;
    };
    // An upper bound, since a dirty name that shares its encoded name's bytes is counted here in
    // full. Reserving it spares the text from growing during the walk.
    std::size_t bytes = 0;
    for (const auto& e : m_records)
        bytes += e.dirty_length;
    for (const auto& e : m_superseded)
        bytes += e.dirty_length;
    for (const auto& n : m_names)
        bytes += n.plain.length + n.encoded.length;
    packed.reserve(bytes);
    // Both lists are sorted by identity: a file's name record and its evidence meet in one walk.
    auto evidence = m_records.begin();
    for (auto& n : m_names) {
        // Evidence whose identity has no name record is passed here, its dirty name stored on its
        // own.
        for (; evidence != m_records.end() && evidence->file_index < n.file_index; ++evidence) {
            const NameRef dirty = store(dirty_name(*evidence));
            evidence->dirty_offset = dirty.offset;
        }
        // The view is taken from the old text before n.encoded is overwritten; afterwards its
        // offset would belong to the new text and read the wrong bytes from the old one.
        const std::string_view encoded = text(n.encoded);
        const NameRef plain = store(text(n.plain));
        const NameRef stored = store(encoded);
        n.plain = plain;
        n.encoded = stored;
        if (evidence != m_records.end() && evidence->file_index == n.file_index) {
            const std::string_view dirty = dirty_name(*evidence);
            // With encoded name "ab" and dirty name "ab~~", the lengths fit (4 = 2 + 2) and so do
            // both ends, so only the suffix is added and the dirty name starts at the encoded
            // one's offset.
            if (!encoded.empty() && dirty.size() == encoded.size() + DIRTY_SUFFIX.size() &&
                dirty.starts_with(encoded) && dirty.ends_with(DIRTY_SUFFIX)) {
                // This works only because the encoded name was the last thing stored, after the
                // plain one: the suffix must land directly behind it.
                packed.append(DIRTY_SUFFIX);
                evidence->dirty_offset = stored.offset;
            } else {
                evidence->dirty_offset = store(dirty).offset;
            }
            ++evidence;
        }
    }
    // Evidence with identities above the last name record is left over from the walk.
    for (; evidence != m_records.end(); ++evidence)
        evidence->dirty_offset = store(dirty_name(*evidence)).offset;
    for (auto& e : m_superseded)
        e.dirty_offset = store(dirty_name(e)).offset;
    // From here on the offsets are valid for m_text again; until this move, text() gives wrong
    // names for entries already repacked.
    m_text = std::move(packed);
    m_text.shrink_to_fit();
}

void FlipEvidenceIndex::index_names() {
    // Must be the same hash that may_hold uses, or names that are recorded would be reported as
    // absent.
    const std::hash<std::string_view> hash;
    m_dirty_names.reserve(m_records.size());
    for (const auto& record : m_records)
        m_dirty_names.push_back(hash(dirty_name(record)));
    // Superseded window names are included because find_named can answer with them too; without
    // them the quick check would deny a recorded name.
    for (const auto& record : m_superseded)
        m_dirty_names.push_back(hash(dirty_name(record)));
    m_encoded_names.reserve(m_names.size());
    m_plain_names.reserve(m_names.size());
    for (const auto& pair : m_names) {
        m_encoded_names.push_back(hash(text(pair.encoded)));
        m_plain_names.push_back(hash(text(pair.plain)));
    }
    // The names left plain are added from their own list, since m_names may have kept just one of
    // an identity's several names.
    for (const auto& [id, names] : m_left_plain) {
        for (const auto& name : names)
            m_plain_names.push_back(hash(name));
    }
    // Sorting is what lets may_hold use a binary search; repeated hashes add nothing and are
    // dropped.
    for (auto* hashes : {&m_dirty_names, &m_encoded_names, &m_plain_names}) {
        std::sort(hashes->begin(), hashes->end());
        hashes->erase(std::unique(hashes->begin(), hashes->end()), hashes->end());
        hashes->shrink_to_fit();
    }
}

FlipEvidence FlipEvidenceIndex::evidence_of(const EvidenceEntry& e) const {
    FlipEvidence out;
    out.file_index = e.file_index;
    out.dirty_name = dirty_name(e);
    out.span = e.span;
    out.whole_file = e.whole_file != 0;
    out.plain_digest = e.plain_digest;
    return out;
}

std::optional<FlipEvidence> FlipEvidenceIndex::find(std::uint64_t file_index) const {
    const EvidenceEntry* e = find_sorted(m_records, file_index);
    if (e == nullptr)
        return std::nullopt;
    return evidence_of(*e);
}

std::optional<FlipEvidence> FlipEvidenceIndex::find_named(std::uint64_t file_index,
                                                          std::string_view dirty) const {
    const EvidenceEntry* latest = find_sorted(m_records, file_index);
    // Each superseded entry belongs to an identity that also has a latest record, so without one
    // there is nothing more to search.
    if (latest == nullptr)
        return std::nullopt;
    if (dirty_name(*latest) == dirty)
        return evidence_of(*latest);
    auto [first, last] = std::ranges::equal_range(m_superseded, file_index, {}, &EvidenceEntry::file_index);
    for (auto it = first; it != last; ++it) {
        if (dirty_name(*it) == dirty)
            return evidence_of(*it);
    }
    return std::nullopt;
}

HeaderEvidence FlipEvidenceIndex::classify(Platform& platform, const std::filesystem::path& path) const {
    // A failed read of the identity gives the same answer as a missing record, so callers cannot
    // tell the two apart from Unknown.
    auto index = platform.file_index(path);
    if (!index)
        return HeaderEvidence::Unknown;
    // The record of the window the file is in under its name, else its latest.
    std::optional<FlipEvidence> evidence = find_named(*index, path.filename().native());
    if (!evidence)
        evidence = find(*index);
    if (!evidence)
        return HeaderEvidence::Unknown;
    return classify_header(platform, path, *evidence);
}

const FolderTime* FlipEvidenceIndex::find_time(std::uint64_t file_index) const {
    return find_sorted(m_times, file_index);
}

const FlipEvidenceIndex::NameEntry* FlipEvidenceIndex::name_entry(std::uint64_t file_index) const {
    return find_sorted(m_names, file_index);
}

std::optional<NamePair> FlipEvidenceIndex::find_name(std::uint64_t file_index) const {
    const NameEntry* n = name_entry(file_index);
    if (n == nullptr)
        return std::nullopt;
    // The names are copied into strings, so the result does not depend on the index's text.
    return NamePair{n->file_index, std::string(text(n->plain)), std::string(text(n->encoded))};
}

std::optional<std::string> FlipEvidenceIndex::recorded_plain_name(Platform& platform,
                                                                  const std::filesystem::path& path) const {
    // The hash check spares reading the identity of an entry whose name no record gives as
    // encoded.
    if (m_names.empty() || !may_hold(m_encoded_names, path.filename().native()))
        return std::nullopt;
    auto index = platform.file_index(path);
    if (!index)
        return std::nullopt;
    const NameEntry* pair = name_entry(*index);
    // Identity and name must both match: the hash check says nothing about which identity has the
    // name, and an entry renamed since no longer counts.
    if (pair == nullptr || text(pair->encoded) != path.filename().native() || pair->plain.length == 0)
        return std::nullopt;
    return std::string(text(pair->plain));
}

bool FlipEvidenceIndex::records_as_plain(Platform& platform, const std::filesystem::path& path,
                                         std::optional<std::uint64_t> known_index) const {
    // Every name left plain also added a record to m_names, so an empty m_names means that
    // m_left_plain is empty too.
    if (m_names.empty() || !may_hold(m_plain_names, path.filename().native()))
        return false;
    auto index = known_or_read_index(platform, path, known_index);
    if (!index)
        return false;
    const NameEntry* pair = name_entry(*index);
    // A copy: filename() gives a temporary path, whose text would be gone by the comparison.
    const std::string name = path.filename().native();
    // A record whose plain and encoded names are equal does not decide the question, so it falls
    // through to the names left plain.
    if (pair != nullptr && text(pair->plain) == name && text(pair->encoded) != name)
        return true;
    // With hard links "a" and "b" both left plain, the latest record names only "b"; "a" fails the
    // test above and is found here.
    auto kept = m_left_plain.find(*index);
    return kept != m_left_plain.end() &&
           std::find(kept->second.begin(), kept->second.end(), name) != kept->second.end();
}

bool FlipEvidenceIndex::records_as_encoded(Platform& platform, const std::filesystem::path& path,
                                           std::string_view name,
                                           std::optional<std::uint64_t> known_index) const {
    // An empty name is turned away first, because it would equal the empty encoded name of a
    // record left plain.
    if (m_names.empty() || name.empty() || !may_hold(m_encoded_names, name))
        return false;
    auto index = known_or_read_index(platform, path, known_index);
    if (!index)
        return false;
    const NameEntry* pair = name_entry(*index);
    return pair != nullptr && text(pair->encoded) == name && text(pair->plain) != name &&
           pair->plain.length != 0;
}

std::vector<std::uint64_t> FlipEvidenceIndex::folders_named(std::string_view name) const {
    std::vector<std::uint64_t> out;
    // A hit in either hash list only permits the scan: m_plain_names also holds left-plain names
    // that are no longer in the latest record.
    if (name.empty() || (!may_hold(m_encoded_names, name) && !may_hold(m_plain_names, name)))
        return out;
    for (const NameEntry& pair : m_names) {
        // The names are compared before the folder test, which costs two binary searches and so
        // runs only for matches.
        if ((text(pair.plain) == name || text(pair.encoded) == name) && is_recorded_folder(pair.file_index))
            out.push_back(pair.file_index);
    }
    return out;
}

std::vector<FolderTime> FlipEvidenceIndex::recorded_folders_unmet(
    const std::function<bool(std::uint64_t)>& met) const {
    std::vector<FolderTime> out;
    for (const FolderTime& time : m_times) {
        // Calls met only for recorded folders, so a file's time record or one marked gone never
        // reaches it.
        if (is_recorded_folder(time.file_index) && !met(time.file_index))
            out.push_back(time);
    }
    return out;
}

HeaderEvidence read_flip_evidence(Platform& platform, const std::filesystem::path& journal_file,
                                  const std::filesystem::path& dirty_path) {
    // Loads the whole journal for a single answer; a caller with many files does better to load
    // one index and call classify on it.
    auto index = FlipEvidenceIndex::load(platform, journal_file);
    if (!index)
        return HeaderEvidence::Unknown;
    return index->classify(platform, dirty_path);
}

}  // namespace zul::core::encode
