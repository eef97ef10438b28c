#include "core/encode/evidence_index.hpp"

#include <algorithm>
#include <utility>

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
    std::vector<bool> latest(records.size(), false);
    {
        std::vector<std::pair<std::uint64_t, std::size_t>> keys;
        keys.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            keys.emplace_back(records[i].file_index, i);
        std::ranges::sort(keys);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k + 1 == keys.size() || keys[k + 1].first != keys[k].first)
                latest[keys[k].second] = true;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!latest[i])
            continue;
        if (kept != i)
            records[kept] = std::move(records[i]);
        ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
    std::ranges::sort(records, {}, &Record::file_index);
}

// keep_latest for flip evidence, which first moves to `superseded` each earlier record of an identity
// whose window name neither its latest record nor a later earlier one has (the last of each such name),
// sorted by identity: a run that took a file of the program's for a new one recorded a window it never
// entered, and the record of the window the file did pass through must still name it.
void keep_latest_evidence(std::vector<FlipEvidence>& records, std::vector<FlipEvidence>& superseded) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        keys.emplace_back(records[i].file_index, i);
    std::ranges::sort(keys);
    for (std::size_t end = 0; end < keys.size();) {
        std::size_t begin = end;
        while (end < keys.size() && keys[end].first == keys[begin].first)
            ++end;
        // Later records first; the latest one stays in `records`.
        for (std::size_t k = end - 1; k-- > begin;) {
            const FlipEvidence& record = records[keys[k].second];
            const bool named_later = std::any_of(
                keys.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                keys.begin() + static_cast<std::ptrdiff_t>(end),
                [&](const auto& later) { return records[later.second].dirty_name == record.dirty_name; });
            if (!named_later)
                superseded.push_back(record);
        }
    }
    std::ranges::sort(superseded, {}, &FlipEvidence::file_index);
    keep_latest(records);
}

// The record of identity `file_index` in records sorted by identity, or null.
template <typename Record>
const Record* find_sorted(const std::vector<Record>& records, std::uint64_t file_index) {
    auto it = std::ranges::lower_bound(records, file_index, {}, &Record::file_index);
    return it == records.end() || it->file_index != file_index ? nullptr : &*it;
}

}  // namespace

IoResult<FlipEvidenceIndex> FlipEvidenceIndex::load(Platform& platform,
                                                    const std::filesystem::path& journal_file) {
    FlipEvidenceIndex index;
    auto fd = platform.open_file(journal_file, header_read_mode());
    if (!fd) {
        if (fd.error().kind == IoKind::NotFound)
            return index;
        return std::unexpected(fd.error());
    }
    UniqueFd guard(platform, *fd);
    const platform::FileInfo info = ZUL_TRY(platform.file_info(*fd));
    if (info.type != platform::EntryType::File)
        return index;
    index.m_found = true;

    // Read in pieces and decoded as they come: the journal of a large folder is never held whole beside
    // its records.
    journal::JournalRecords records;
    {
        journal::JournalDecoder decoder;
        auto read = read_span(platform, *fd, info.size, [&](const unsigned char* data, std::size_t len) {
            decoder.feed(std::string_view(reinterpret_cast<const char*>(data), len));
        });
        if (!read && read.error().kind != IoKind::UnexpectedEof)
            return std::unexpected(read.error());
        records = decoder.finish();
    }
    for (const auto& pair : records.names) {
        if (pair.encoded_name.empty())
            index.m_left_plain[pair.file_index].push_back(pair.plain_name);
    }
    index.m_records = std::move(records.evidence);
    index.m_names = std::move(records.names);
    index.m_times = std::move(records.times);
    keep_latest_evidence(index.m_records, index.m_superseded);
    keep_latest(index.m_names);
    keep_latest(index.m_times);
    // Read in pieces, the lists grew by doubling, and keep_latest dropped the records a later one replaced:
    // the index lasts the whole run, so it gives back the room it does not use.
    index.m_records.shrink_to_fit();
    index.m_superseded.shrink_to_fit();
    index.m_names.shrink_to_fit();
    index.m_times.shrink_to_fit();
    index.index_names();
    return index;
}

void FlipEvidenceIndex::index_names() {
    const std::hash<std::string_view> hash;
    m_dirty_names.reserve(m_records.size());
    for (const auto& record : m_records)
        m_dirty_names.push_back(hash(record.dirty_name));
    for (const auto& record : m_superseded)
        m_dirty_names.push_back(hash(record.dirty_name));
    m_encoded_names.reserve(m_names.size());
    m_plain_names.reserve(m_names.size());
    for (const auto& pair : m_names) {
        m_encoded_names.push_back(hash(pair.encoded_name));
        m_plain_names.push_back(hash(pair.plain_name));
    }
    for (const auto& [id, names] : m_left_plain) {
        for (const auto& name : names)
            m_plain_names.push_back(hash(name));
    }
    for (auto* hashes : {&m_dirty_names, &m_encoded_names, &m_plain_names}) {
        std::sort(hashes->begin(), hashes->end());
        hashes->erase(std::unique(hashes->begin(), hashes->end()), hashes->end());
        hashes->shrink_to_fit();
    }
}

const FlipEvidence* FlipEvidenceIndex::find(std::uint64_t file_index) const {
    return find_sorted(m_records, file_index);
}

const FlipEvidence* FlipEvidenceIndex::find_named(std::uint64_t file_index,
                                                  std::string_view dirty_name) const {
    const FlipEvidence* latest = find(file_index);
    if (latest == nullptr || latest->dirty_name == dirty_name)
        return latest;
    auto [first, last] = std::ranges::equal_range(m_superseded, file_index, {}, &FlipEvidence::file_index);
    for (auto it = first; it != last; ++it) {
        if (it->dirty_name == dirty_name)
            return &*it;
    }
    return nullptr;
}

HeaderEvidence FlipEvidenceIndex::classify(Platform& platform, const std::filesystem::path& path) const {
    auto index = platform.file_index(path);
    if (!index)
        return HeaderEvidence::Unknown;
    // The record of the window the file is in under its name, else its latest.
    const FlipEvidence* evidence = find_named(*index, path.filename().native());
    if (evidence == nullptr)
        evidence = find(*index);
    if (evidence == nullptr)
        return HeaderEvidence::Unknown;
    return classify_header(platform, path, *evidence);
}

const FolderTime* FlipEvidenceIndex::find_time(std::uint64_t file_index) const {
    return find_sorted(m_times, file_index);
}

const NamePair* FlipEvidenceIndex::find_name(std::uint64_t file_index) const {
    return find_sorted(m_names, file_index);
}

std::optional<std::string> FlipEvidenceIndex::recorded_plain_name(Platform& platform,
                                                                  const std::filesystem::path& path) const {
    if (m_names.empty() || !may_hold(m_encoded_names, path.filename().native()))
        return std::nullopt;
    auto index = platform.file_index(path);
    if (!index)
        return std::nullopt;
    const NamePair* pair = find_name(*index);
    if (pair == nullptr || pair->encoded_name != path.filename().native() || pair->plain_name.empty())
        return std::nullopt;
    return pair->plain_name;
}

bool FlipEvidenceIndex::records_as_plain(Platform& platform, const std::filesystem::path& path,
                                         std::optional<std::uint64_t> known_index) const {
    if (m_names.empty() || !may_hold(m_plain_names, path.filename().native()))
        return false;
    auto index = known_or_read_index(platform, path, known_index);
    if (!index)
        return false;
    const NamePair* pair = find_name(*index);
    // A copy: filename() gives a temporary path, whose text would be gone by the comparison.
    const std::string name = path.filename().native();
    if (pair != nullptr && pair->plain_name == name && pair->encoded_name != name)
        return true;
    auto kept = m_left_plain.find(*index);
    return kept != m_left_plain.end() &&
           std::find(kept->second.begin(), kept->second.end(), name) != kept->second.end();
}

bool FlipEvidenceIndex::records_as_encoded(Platform& platform, const std::filesystem::path& path,
                                           std::string_view name,
                                           std::optional<std::uint64_t> known_index) const {
    if (m_names.empty() || name.empty() || !may_hold(m_encoded_names, name))
        return false;
    auto index = known_or_read_index(platform, path, known_index);
    if (!index)
        return false;
    const NamePair* pair = find_name(*index);
    return pair != nullptr && pair->encoded_name == name && pair->plain_name != name &&
           !pair->plain_name.empty();
}

std::vector<std::uint64_t> FlipEvidenceIndex::folders_named(std::string_view name) const {
    std::vector<std::uint64_t> out;
    if (name.empty() || (!may_hold(m_encoded_names, name) && !may_hold(m_plain_names, name)))
        return out;
    for (const NamePair& pair : m_names) {
        if ((pair.plain_name == name || pair.encoded_name == name) && is_recorded_folder(pair.file_index))
            out.push_back(pair.file_index);
    }
    return out;
}

HeaderEvidence read_flip_evidence(Platform& platform, const std::filesystem::path& journal_file,
                                  const std::filesystem::path& dirty_path) {
    auto index = FlipEvidenceIndex::load(platform, journal_file);
    if (!index)
        return HeaderEvidence::Unknown;
    return index->classify(platform, dirty_path);
}

}  // namespace zul::core::encode
