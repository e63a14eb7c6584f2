// SPDX-License-Identifier: Apache-2.0
#include "report/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestara {
namespace {

// The first row has commas in its dates, which forces quotes; the second leaves the price and the
// future vests empty, which must give empty fields and not quoted ones.
std::vector<ReportRow> example_rows() {
    return {
        {"Mar 15, 2022", 900, 300, "Track A", "$12.50", 300, 600,
         "Mar 15, 2024 (300), Mar 15, 2025 (300)"},
        {"Sep 1, 2023", 200, 200, "Track B", "", 200, 0, ""},
    };
}

// Ends in a bare LF, the separator csv_content uses outside Windows.
const std::string title_line =
    "Grant Date,Granted Quantity,Available for Sale,Tax Track,Average Price,Vested "
    "Available,Unvested,Future Vests\n";

TEST(CsvField, QuotesOnlyWhenNeededAndDoublesInnerQuotes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Track A", "Track A"},
        {"$12.50", "$12.50"},
        {"=SUM(A1:A2)", "=SUM(A1:A2)"},
        {"  padded\t", "  padded\t"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line1\nline2", "\"line1\nline2\""},
        {"line1\r\nline2", "\"line1\r\nline2\""},
        {"lone\rcr", "\"lone\rcr\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
    };
    // A lone double quote becomes four: the outer pair around the doubled inner one. The UTF-8
    // case shows that bytes above 127 pass through bare.
    for (const auto& c : cases) {
        EXPECT_EQ(csv_field(c.in), c.out) << c.in;
    }
}

TEST(CsvContent, WorkedExampleBytes) {
    const std::string expected =
        "\"Download date: Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)\"\r\n"
        "\r\n" +
        title_line +
        "\"Mar 15, 2022\",900,300,Track A,$12.50,300,600,\"Mar 15, 2024 (300), Mar 15, 2025 "
        "(300)\"\n"
        "\"Sep 1, 2023\",200,200,Track B,,200,0,\n";
    // The comma after "Tue" is what puts the whole preamble field in quotes.
    EXPECT_EQ(csv_content(example_rows(),
                          std::string("Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)")),
              expected);
}

TEST(CsvContent, PreambleOnlyForANonEmptyDateAndQuotedByTheGeneralRule) {
    const std::string body = title_line + "\"Sep 1, 2023\",200,200,Track B,,200,0,\n";
    const std::vector<ReportRow> rows = {example_rows()[1]};
    EXPECT_EQ(csv_content(rows, std::nullopt), body);
    // An empty date counts as no date: neither the words nor the blank line appear.
    EXPECT_EQ(csv_content(rows, std::string()), body);
    EXPECT_EQ(csv_content(rows, std::string("2024-02-13")),
              "Download date: 2024-02-13\r\n\r\n" + body);
    // The inner quotes are doubled and the line feed stays as it is inside the quoted field, so
    // this preamble spans two physical lines before its CR LF.
    EXPECT_EQ(csv_content(rows, std::string("a \"b\"\nc")),
              "\"Download date: a \"\"b\"\"\nc\"\r\n\r\n" + body);
}

TEST(CsvContent, EmptyReportHoldsPreambleAndTitlesOnly) {
    EXPECT_EQ(csv_content({}, std::string("d")), "Download date: d\r\n\r\n" + title_line);
    EXPECT_EQ(csv_content({}, std::nullopt), title_line);
}

TEST(CsvContent, TextValuesAreWrittenWholeAndUnchanged) {
    std::string long_text;
    // Gives 80000 bytes, far beyond the fixed part of the reservation, so a cut in the text or a
    // split character would show.
    for (int i = 0; i < 40000; ++i) {
        long_text += "\xC3\xA9";  // two bytes, one code point
    }
    // The quantity is the largest 64-bit value, 20 digits long. Text that looks like a formula
    // stays as given, and HYPERLINK is quoted only for its inner quotes.
    const std::vector<ReportRow> rows = {
        {"=1+2", 18446744073709551615ull, 0, "Capital\ngains", "=HYPERLINK(\"x\")", 0, 7,
         long_text},
    };
    EXPECT_EQ(csv_content(rows, std::nullopt),
              title_line +
                  "=1+2,18446744073709551615,0,\"Capital\ngains\",\"=HYPERLINK(\"\"x\"\")\"" +
                  ",0,7," + long_text + "\n");
}

}  // namespace
}  // namespace vestara
