// The journal's decoder on hostile bytes.  Besides not reading outside them, the reader must agree with a
// plain walk that takes the bytes one record at a time (decode_journal finds the bounds of a clean run of
// records first and checks them on the pool), every record it accepts must be exactly the bytes its
// encoder writes (the flags it does not know aside), and the records written again must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/encode/journal_format.hpp"

namespace {

namespace encode = zul::core::encode;
namespace journal = zul::core::encode::journal;

// The record image the encoder writes for what was decoded from the start of `input`: the same bytes with
// the flags a reader does not keep cleared, and the check made again.
std::string expected_image(std::string_view input, const journal::RecordExtent& extent) {
    std::string image(input.substr(0, extent.body));
    std::uint8_t kept = 0;
    if (extent.kind == journal::RecordKind::FlipEvidence)
        kept = journal::FLAG_WHOLE_FILE;
    else if (extent.kind == journal::RecordKind::FolderTime)
        kept = journal::FLAG_FOLDER_GONE;
    image[journal::MAGIC_SIZE] = static_cast<char>(image[journal::MAGIC_SIZE] & kept);
    const encode::Sha256Digest check = zul::core::codec::sha256(image);
    image.append(reinterpret_cast<const char*>(check.data()), journal::CHECK_SIZE);
    return image;
}

template <typename Record>
std::string encoded(const Record& record) {
    std::string out;
    journal::append_record(out, record);
    return out;
}

bool same(const journal::JournalRecords& a, const journal::JournalRecords& b) {
    return a.evidence == b.evidence && a.names == b.names && a.times == b.times;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const journal::JournalRecords records = journal::decode_journal(input);

    journal::JournalRecords walked;
    journal::DecodedRecord decoded;
    for (std::size_t pos = 0; pos < input.size();) {
        const std::string_view rest = input.substr(pos);
        const auto extent = journal::decode_record(rest, decoded);
        if (!extent || !journal::record_checks_out(rest, extent->body)) {
            ++pos;
            continue;
        }
        std::string again;
        switch (extent->kind) {
            case journal::RecordKind::FlipEvidence:
                again = encoded(decoded.evidence);
                walked.evidence.push_back(decoded.evidence);
                break;
            case journal::RecordKind::NamePair:
                again = encoded(decoded.names);
                walked.names.push_back(decoded.names);
                break;
            case journal::RecordKind::FolderTime:
                again = encoded(decoded.time);
                walked.times.push_back(decoded.time);
                break;
        }
        if (again != expected_image(rest, *extent))
            std::abort();
        pos += extent->body + journal::CHECK_SIZE;
    }
    if (!same(records, walked))
        std::abort();

    std::string image;
    for (const auto& r : records.evidence)
        journal::append_record(image, r);
    for (const auto& r : records.names)
        journal::append_record(image, r);
    for (const auto& r : records.times)
        journal::append_record(image, r);
    if (!same(journal::decode_journal(image), records))
        std::abort();
    return 0;
}
