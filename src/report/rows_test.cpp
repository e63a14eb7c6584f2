// SPDX-License-Identifier: Apache-2.0
#include "report/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "page/unicode.h"

namespace vestara {
namespace {

// Checks the row builder and the preview through their public functions, on small hand-made grants
// and rows. The future vests tests go through build_report_rows, while most preview tests fill
// ReportRow directly so that one column can be varied at a time. Layout is compared either as a
// whole string or line by line through split_lines. That helper drops line feeds, so a trailing
// one would go unnoticed in its result and has to be checked on the raw text.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The amounts add up to 1200, the granted quantity of the worked example, so each step of 300 in
// the unvested count moves the walk by one entry.
std::vector<VestingEntry> four_yearly_vests() {
    return {
        {"Mar 10, 2022", 300}, {"Mar 10, 2023", 300}, {"Mar 10, 2024", 300}, {"Mar 10, 2025", 300}};
}

// The first grant of the worked example: four yearly vests, two of them still to come.
GrantRecord worked_example_grant(std::string tax_track) {
    // The counts agree with each other: 200 + 400 gives 600 available, and with 600 unvested that
    // makes the 1200 granted. The 600 unvested is also exactly the last two vests.
    GrantRecord a;
    a.grant_date = "Mar 10, 2021";
    a.granted_quantity = 1200;
    a.Shares_circle = 200;
    a.Vested_circle = 400;
    a.Unvested_circle = 600;
    a.tax_track = std::move(tax_track);
    a.average_price = "$95.50";
    a.vesting_schedule = four_yearly_vests();
    return a;
}

// Sets only what the walk reads, plus a date; the share counts that feed the available sum are
// left alone.
GrantRecord grant_with(std::uint64_t unvested, std::vector<VestingEntry> schedule) {
    GrantRecord g;
    g.grant_date = "Mar 10, 2021";
    g.Unvested_circle = unvested;
    g.vesting_schedule = std::move(schedule);
    return g;
}

// Average price and future vests stay empty and the other counts stay 0, so tests can predict the
// width of those columns from their titles.
ReportRow plain_row(std::string grant_date) {
    ReportRow r;
    r.grant_date = std::move(grant_date);
    r.granted_quantity = 10;
    r.tax_track = "Capital";
    return r;
}

// Takes the long way through build_report_rows because the function that writes the list is local
// to its source file.
std::string future_vests_of(const GrantRecord& g) {
    return build_report_rows({g}).at(0).future_vests;
}

TEST(FutureVests, WalksBackFromTheLastEntryUntilTheUnvestedCountIsCovered) {
    struct Case {
        std::uint64_t unvested;
        const char* expected;
    };
    // The cases sit around the boundaries: 600 is covered exactly by two entries, 601 needs a
    // third, and 2000 exceeds the whole schedule of 1200, so all four are listed.
    const Case cases[] = {
        {0, ""},
        {300, "Mar 10, 2025 (300)"},
        {450, "Mar 10, 2024 (300), Mar 10, 2025 (300)"},
        {600, "Mar 10, 2024 (300), Mar 10, 2025 (300)"},
        {601, "Mar 10, 2023 (300), Mar 10, 2024 (300), Mar 10, 2025 (300)"},
        {2000, "Mar 10, 2022 (300), Mar 10, 2023 (300), Mar 10, 2024 (300), Mar 10, 2025 (300)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(future_vests_of(grant_with(c.unvested, four_yearly_vests())), c.expected)
            << "unvested " << c.unvested;
    }
}

TEST(FutureVests, ZeroAmountsAreListedAndDoNotStopTheWalk) {
    // The last entry leaves the 50 untouched, and the walk goes on to the 100 that covers it. The
    // zero entry lies within the range taken, so it is printed too.
    GrantRecord g = grant_with(50, {{"Jan 1, 2024", 100}, {"Jan 1, 2025", 0}});
    EXPECT_EQ(future_vests_of(g), "Jan 1, 2024 (100), Jan 1, 2025 (0)");
}

TEST(FutureVests, EmptyScheduleAndPlainDigitAmounts) {
    EXPECT_EQ(future_vests_of(grant_with(500, {})), "");
    // Amounts carry no thousands separators; a huge amount stops the walk at once.
    GrantRecord g = grant_with(1, {{"Jan 1, 2024", 7}, {"Jan 1, 2025", 18446744073709551615u}});
    // The last amount is the largest 64-bit value. It covers the single unvested share, so the
    // entry of 7 is not reached.
    EXPECT_EQ(future_vests_of(g), "Jan 1, 2025 (18446744073709551615)");
    // Dates are kept exactly as read, odd white space and all.
    EXPECT_EQ(future_vests_of(grant_with(1234, {{" 1 Jun\u00a02026 ", 1234}})),
              " 1 Jun\u00a02026  (1234)");
}

TEST(ReportRows, ColumnsComeFromTheGrantInOrder) {
    const GrantRecord a = worked_example_grant("Capital\ngains");
    // Leaves several fields unset to show what a sparse grant turns into: zero counts and empty
    // texts.
    GrantRecord b;
    b.grant_date = "Sep 1, 2023";
    b.Vested_circle = 5;
    b.tax_track = "0102";

    const auto rows = build_report_rows({a, b});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].grant_date, "Mar 10, 2021");
    EXPECT_EQ(rows[0].granted_quantity, 1200u);
    // 200 + 400, the same sum that is expected in vested_available.
    EXPECT_EQ(rows[0].available_for_sale, 600u);
    EXPECT_EQ(rows[0].vested_available, 600u);
    EXPECT_EQ(rows[0].unvested, 600u);
    EXPECT_EQ(rows[0].tax_track, "Capital\ngains");  // the row keeps the real line feed
    EXPECT_EQ(rows[0].average_price, "$95.50");
    EXPECT_EQ(rows[0].future_vests, "Mar 10, 2024 (300), Mar 10, 2025 (300)");
    EXPECT_EQ(rows[1].grant_date, "Sep 1, 2023");
    EXPECT_EQ(rows[1].available_for_sale, 5u);
    EXPECT_EQ(rows[1].vested_available, 5u);
    EXPECT_EQ(rows[1].unvested, 0u);
    EXPECT_EQ(rows[1].tax_track, "0102");
    EXPECT_EQ(rows[1].average_price, "");
    EXPECT_EQ(rows[1].future_vests, "");

    // No grants is valid input here and gives no rows, not an error.
    EXPECT_TRUE(build_report_rows({}).empty());
}

TEST(ReportRows, AvailableCountThatOverflowsThrowsInsteadOfWrapping) {
    GrantRecord g;
    // Adding 1 to this maximum would wrap to 0, which would look like a believable count.
    g.Shares_circle = std::numeric_limits<std::uint64_t>::max();
    g.Vested_circle = 1;
    EXPECT_THROW(build_report_rows({g}), std::runtime_error);

    g.Vested_circle = 0;  // the largest count that fits is kept as it is
    EXPECT_EQ(build_report_rows({g}).at(0).available_for_sale,
              std::numeric_limits<std::uint64_t>::max());
}

TEST(Preview, WorkedExampleRendersByteForByte) {
    // The date column shows the layout rule: " Mar 10, 2021" is 13 wide and its title 10, so the
    // header starts with one space for the number column, one for the join and three of padding.
    const GrantRecord a = worked_example_grant("Capital");
    GrantRecord b;
    b.grant_date = "Sep 1, 2023";
    b.granted_quantity = 80;
    b.Unvested_circle = 80;
    b.tax_track = "Capital";
    b.vesting_schedule = {{"Sep 1, 2024", 40}, {"Sep 1, 2025", 40}};

    // clang-format off
    const std::string expected =
        "     Grant Date  Granted Quantity  Available for Sale Tax Track Average Price  Vested Available  Unvested                            Future Vests\n"
        "0  Mar 10, 2021              1200                 600   Capital        $95.50               600       600  Mar 10, 2024 (300), Mar 10, 2025 (300)\n"
        "1   Sep 1, 2023                80                   0   Capital                               0        80      Sep 1, 2024 (40), Sep 1, 2025 (40)";
    // clang-format on
    EXPECT_EQ(render_preview(build_report_rows({a, b})), expected);
}

TEST(Preview, OneRowAndSmallNumbers) {
    // With so short a date the title sets the column width: " D" is padded to 10, which puts ten
    // spaces between the row number and the letter.
    ReportRow r = plain_row("D");
    r.tax_track = "2024";  // digits only, still a text column: its title gets no space
    // clang-format off
    const std::string expected =
        "  Grant Date  Granted Quantity  Available for Sale Tax Track Average Price  Vested Available  Unvested Future Vests\n"
        "0          D                10                   0      2024                               0         0             ";
    // clang-format on
    EXPECT_EQ(render_preview({r}), expected);
}

TEST(Preview, ShowsOnlyTheFirstThreeRows) {
    std::vector<ReportRow> rows;
    for (const char* d : {"R-zero", "R-one", "R-two", "R-three", "R-four"}) {
        rows.push_back(plain_row(d));
    }
    const auto lines = split_lines(render_preview(rows));
    // The header plus three rows, although five rows went in.
    ASSERT_EQ(lines.size(), 4u);
    // " R-zero" is 7 wide in a column of 10, so three spaces of padding, the join and the cell's
    // own space make five.
    EXPECT_THAT(lines[1], testing::StartsWith("0     R-zero"));
    EXPECT_THAT(lines[2], testing::StartsWith("1      R-one"));
    EXPECT_THAT(lines[3], testing::StartsWith("2      R-two"));
    const std::string text = render_preview(rows);
    EXPECT_EQ(text.find("R-three"), std::string::npos);
    EXPECT_EQ(text.find("R-four"), std::string::npos);
    // Needs the unsplit text, because split_lines gives the same lines with or without a final
    // line feed.
    EXPECT_NE(text.back(), '\n');
}

TEST(Preview, EmptyFutureVestsColumnIsTitleWideAndLinesEndInSpaces) {
    const auto lines = split_lines(render_preview({plain_row("A"), plain_row("B")}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::EndsWith(" Unvested Future Vests"));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // unvested value, the join, then a one-space cell padded to 12
        EXPECT_THAT(lines[i], testing::EndsWith("0" + std::string(13, ' '))) << i;
        // Comparing byte sizes is enough here since the text is plain ASCII; trimming the trailing
        // spaces would make the rows shorter than the header.
        EXPECT_EQ(lines[i].size(), lines[0].size()) << i;
    }
}

TEST(Preview, ControlCharactersAreEscapedAndTheRowStaysOnOneLine) {
    ReportRow r = plain_row("D");
    r.tax_track = "Capital\ngains";
    r.average_price = "a\tb\rc";
    const auto lines = split_lines(render_preview({r}));
    // A raw line feed in the tax track would split the row and give three lines.
    ASSERT_EQ(lines.size(), 2u);
    // " Capital\ngains" is 15 wide, so the title is padded by six.
    EXPECT_THAT(lines[0], testing::HasSubstr(" Available for Sale       Tax Track "));
    // The two spaces in front are the join and the cell's leading space. The escape counts as two
    // characters in the width.
    EXPECT_THAT(lines[1], testing::HasSubstr("  Capital\\ngains  "));
    EXPECT_THAT(lines[1], testing::HasSubstr("  a\\tb\\rc "));
}

TEST(Preview, WidthsCountCodePoints) {
    struct Case {
        const char* future_vests;
        std::size_t title_padding;  // spaces before "Future Vests" in the header
    };
    // The baseline text is 15 code points, 16 with the cell's leading space, and the title is 12,
    // which leaves 4. The combining mark adds one code point and so one more space.
    const Case cases[] = {
        {"D\u00e9c 1, 2025 (5)", 4},            // precomposed accent: one code point
        {"De\u0301c 1, 2025 (5)", 5},           // base letter + combining mark: two
        {"\u65e5\u672c\u56fd 1, 2025 (5)", 4},  // wide East Asian letters count one each
        {"Mar 1, 2025 (5)", 4},                 // the plain ASCII baseline
    };
    for (const Case& c : cases) {
        ReportRow r = plain_row("D");
        r.future_vests = c.future_vests;
        const auto lines = split_lines(render_preview({r}));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], testing::EndsWith(" Unvested " + std::string(c.title_padding, ' ') +
                                                "Future Vests"))
            << c.future_vests;
        // After the unvested 0 come the join and the cell's leading space; being the widest entry,
        // the cell gets no padding.
        EXPECT_THAT(lines[1], testing::EndsWith("0  " + std::string(c.future_vests)));
        // Byte sizes would differ between the two lines when the text is not ASCII, so code points
        // are compared.
        EXPECT_EQ(code_point_count(lines[0]), code_point_count(lines[1])) << c.future_vests;
    }
}

}  // namespace
}  // namespace vestara
