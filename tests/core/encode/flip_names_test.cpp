/*
 * Pins how the tildes at the end of a name give its form and stem, and which header states let a
 * file found in the window be completed. Both tests are tables of inputs and expected results, and
 * neither creates a file.
 */
#include "core/encode/flip_names.hpp"

#include <gtest/gtest.h>

namespace zul::core::encode::test {
namespace {

TEST(FlipNamesTest, EachNameIsReadByItsSuffix) {
    struct Case {
        std::string_view name;
        FlipNameForm form;
        std::string_view stem;
    };
    const Case cases[] = {
        {"report.pdf", FlipNameForm::Plain, "report.pdf"},
        {"", FlipNameForm::Plain, ""},
        {"a~b", FlipNameForm::Plain, "a~b"},
        {"E~", FlipNameForm::Clean, "E"},
        {"~", FlipNameForm::Clean, ""},
        {"E~~", FlipNameForm::Dirty, "E"},
        {"~~", FlipNameForm::Dirty, ""},
        // A dirty file a relock took through the window again: "E~~" -> "E~~~~" -> "E~~~".
        {"E~~~", FlipNameForm::Dirty, "E~"},
        {"E~~~~", FlipNameForm::Dirty, "E~~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FlipName parsed = parse_flip_name(c.name);
        EXPECT_EQ(parsed.form, c.form);
        EXPECT_EQ(parsed.stem, c.stem);
        // A name ending in "~~" ends in "~" as well, yet the one-tilde check must refuse it:
        // "E~~~" is Dirty and not Clean.
        EXPECT_EQ(ends_in_one_tilde(c.name), c.form == FlipNameForm::Clean);
        EXPECT_EQ(ends_in_two_tildes(c.name), c.form == FlipNameForm::Dirty);
    }
    // The argument is the stem, not the dirty name: "E" gives "E~~~~", which the last row above
    // reads as Dirty with the stem "E~~".
    EXPECT_EQ(rewindowed_name("E"), "E~~~~");
}

TEST(FlipNamesTest, AWindowFileIsCompletedOnlyByARecordItsHeaderMatches) {
    struct Case {
        HeaderEvidence state;
        WindowFileRule rule;
    };
    const Case cases[] = {
        {HeaderEvidence::Plain, WindowFileRule::Complete},
        {HeaderEvidence::Flipped, WindowFileRule::Complete},
        {HeaderEvidence::Neither, WindowFileRule::Mismatched},
        // No record, or none that can be read: nobody knows which way the header is.
        {HeaderEvidence::Unknown, WindowFileRule::Unrecorded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(header_evidence_name(c.state));
        EXPECT_EQ(window_file_rule(c.state), c.rule);
    }
}

}  // namespace
}  // namespace zul::core::encode::test
