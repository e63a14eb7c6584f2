// SPDX-License-Identifier: Apache-2.0
#include "report/xlsx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unzip.h>

#include <clocale>
#include <string>
#include <vector>

#include "page/unicode.h"
#include "testing/test_support.h"
#include "testing/workbook_cells.h"

namespace vestara {
namespace {

using testing_support::read_workbook;
using testing_support::SheetCell;

// Counts whole copies of the piece, not bytes or code points, so a two-byte letter repeated 40000
// times is 80000 bytes long. Zero copies give an empty string.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

// U+FFFE and U+FFFF are well-formed UTF-8 of three bytes each, but XML 1.0 does not allow them as
// characters, so decoding alone does not filter them out and they need the _xHHHH_ escape.
const std::string u_fffe = "\xEF\xBF\xBE";
const std::string u_ffff = "\xEF\xBF\xBF";

// An escape writes a UTF-16 unit as _xHHHH_, so text that already looks like one has its opening
// underscore written as _x005F_: "_x0041_" becomes "_x005F_x0041_", which decodes to the seven
// characters it started as, not to "A". Near misses, such as a capital X or three digits, stay as
// they are. Bytes that are not valid UTF-8 become U+FFFD one by one, so the encoded surrogate ED
// A0 80 gives three of them.
TEST(XlsxTextElement, EscapesWhatXmlCannotCarryOrAReaderWouldDecode) {
    // The fields are std::string, not char pointers, so that an input can hold a NUL; that case
    // passes its length of 3, or the string would end at "a".
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "<t>plain text</t>"},
        {"=1+2", "<t>=1+2</t>"},
        {"a & b <c> \"d\" 'e'", "<t>a &amp; b &lt;c&gt; \"d\" 'e'</t>"},
        {"_x0041_", "<t>_x005F_x0041_</t>"},
        {"a_xbeef_b", "<t>a_x005F_xbeef_b</t>"},
        // Adjacent sequences share an underscore; a reader decodes left to right, so
        // every underscore that opens one is escaped.
        {"_x0041_x0042_", "<t>_x005F_x0041_x005F_x0042_</t>"},
        {"_x004G_ _x041_ _X0041_ x0041_ _x0041", "<t>_x004G_ _x041_ _X0041_ x0041_ _x0041</t>"},
        {u_fffe + "|" + u_ffff, "<t>_xFFFE_|_xFFFF_</t>"},
        {std::string("a\0b", 3), "<t>a_x0000_b</t>"},
        // Tab and LF are XML characters; CR is escaped, or a parser would read LF.
        {"x\x01\x08\x0B\x0C\x1F\r\t\n\x7Fy",
         "<t>x_x0001__x0008__x000B__x000C__x001F__x000D_\t\n\x7Fy</t>"},
        {"bad \xFF byte \xED\xA0\x80",
         "<t>bad \xEF\xBF\xBD byte \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</t>"},
        {"\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD",
         "<t>\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD</t>"},
        // White space at either end is kept only when the element says so.
        {" lead", "<t xml:space=\"preserve\"> lead</t>"},
        {"trail\n", "<t xml:space=\"preserve\">trail\n</t>"},
        {"\tboth\r", "<t xml:space=\"preserve\">\tboth_x000D_</t>"},
        {"in side", "<t>in side</t>"},
        {"\xC2\xA0nbsp", "<t>\xC2\xA0nbsp</t>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_element_xml(c.in), c.out) << c.in;
    }
}

// The limit is 32767 code points. With 32764 letters in front, just "_x0" of the sequence fits. In
// the last case the sequence takes 7 and U+FFFE takes 1, so 32759 of the 32760 "<" remain,
// although the escaped text is far longer than the limit.
TEST(XlsxTextElement, CutsToTheCellLimitInCodePointsBeforeEscaping) {
    // Strips "<t>" (3 characters) and "</t>" (4), hence the 7. It does not fit an element with
    // xml:space, so the inputs of this test must not start or end with white space after the cut.
    const auto content = [](const std::string& xml) { return xml.substr(3, xml.size() - 7); };
    EXPECT_TRUE(content(text_element_xml(repeat("a", 40000))) == repeat("a", 32767));
    // Each letter here is two bytes, so the kept text is 65534 bytes long; a limit counted in
    // bytes would fail.
    EXPECT_TRUE(content(text_element_xml(repeat("\xC3\xA9", 40000))) == repeat("\xC3\xA9", 32767));
    EXPECT_TRUE(content(text_element_xml(repeat("\xC3\xA9", 32767))) == repeat("\xC3\xA9", 32767));
    // A sequence split by the cut is no longer a sequence and needs no escape.
    EXPECT_TRUE(content(text_element_xml(repeat("a", 32764) + "_x0041_")) ==
                repeat("a", 32764) + "_x0");
    // The cut counts the text's own code points; the escapes added after it do not count.
    EXPECT_TRUE(content(text_element_xml("_x0041_" + u_fffe + repeat("<", 32760))) ==
                "_x005F_x0041__xFFFE_" + repeat("&lt;", 32759));
}

class WorkbookTest : public ::testing::Test {
  protected:
    // Takes rows through the whole round trip: build the bytes, write them to disk, read the file
    // back. The result maps cell references such as "B4" to kind and value. The path is the same
    // for each call, so a test that then opens book.xlsx itself sees the workbook of its latest
    // call.
    std::map<std::string, SheetCell> write_and_read(const std::vector<ReportRow>& rows,
                                                    const std::optional<std::string>& date) {
        const std::string path = dir + "/book.xlsx";
        testing_support::write_file(path, workbook_bytes(rows, date));
        const auto book = read_workbook(path);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a map.
        EXPECT_THAT(book.sheets, ::testing::ElementsAre("Sheet"));
        return book.cells;
    }

    testing_support::ScratchFolder scratch{"vestara-xlsx"};
    // Must stay below scratch, since members are initialised in the order of declaration and this
    // one reads scratch.path.
    const std::string dir = scratch.path.string();
};

// The kind is part of the comparison, so the text "123" and the number 123 are different cells.
SheetCell text(const std::string& s) {
    return {"s", s};
}
// The value is compared as digits, not as a double, so a rounded large count cannot pass as equal.
SheetCell number(const std::string& s) {
    return {"n", s};
}

// The titles stand in row 3 below a download date and in row 1 without one; data starts in the row
// after them.
std::map<std::string, SheetCell> title_cells(int row) {
    const std::string r = std::to_string(row);
    return {{"A" + r, text("Grant Date")},         {"B" + r, text("Granted Quantity")},
            {"C" + r, text("Available for Sale")}, {"D" + r, text("Tax Track")},
            {"E" + r, text("Average Price")},      {"F" + r, text("Vested Available")},
            {"G" + r, text("Unvested")},           {"H" + r, text("Future Vests")}};
}

TEST_F(WorkbookTest, WorkedExampleGridWithKinds) {
    const std::vector<ReportRow> rows = {
        {"Mar 15, 2022", 900, 300, "Track A", "$12.50", 300, 600,
         "Mar 15, 2024 (300), Mar 15, 2025 (300)"},
        {"Sep 1, 2023", 200, 200, "Track B", "", 200, 0, ""},
    };
    // The whole map is compared, so a surplus cell fails the test as much as a missing one. Row 2
    // has no entry here because it is blank between the date and the titles.
    auto expected = title_cells(3);
    // merge skips keys already present, so a data cell listed under a title's reference would be
    // dropped silently; the references here do not overlap.
    expected.merge(std::map<std::string, SheetCell>{
        {"A1", text("Download date: Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)")},
        {"A4", text("Mar 15, 2022")},
        {"B4", number("900")},
        {"C4", number("300")},
        {"D4", text("Track A")},
        {"E4", text("$12.50")},
        {"F4", number("300")},
        {"G4", number("600")},
        {"H4", text("Mar 15, 2024 (300), Mar 15, 2025 (300)")},
        {"A5", text("Sep 1, 2023")},
        {"B5", number("200")},
        {"C5", number("200")},
        {"D5", text("Track B")},
        {"F5", number("200")},
        {"G5", number("0")},
    });
    const auto cells = write_and_read(
        rows, std::string("Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)"));
    EXPECT_EQ(cells, expected);
    // An empty text leaves no cell at all, while a count of zero does get one, as G5 shows.
    EXPECT_FALSE(cells.contains("E5"));
    EXPECT_FALSE(cells.contains("H5"));
}

TEST_F(WorkbookTest, TitleRowComesFirstWithoutADownloadDate) {
    // The values all differ, so two swapped columns would show.
    const std::vector<ReportRow> rows = {{"Sep 1, 2023", 1, 2, "T", "p", 3, 4, "f"}};
    auto expected = title_cells(1);
    expected.merge(std::map<std::string, SheetCell>{{"A2", text("Sep 1, 2023")},
                                                    {"B2", number("1")},
                                                    {"C2", number("2")},
                                                    {"D2", text("T")},
                                                    {"E2", text("p")},
                                                    {"F2", number("3")},
                                                    {"G2", number("4")},
                                                    {"H2", text("f")}});
    EXPECT_EQ(write_and_read(rows, std::nullopt), expected);
    // An empty date counts as no date: no line for it and no blank row.
    EXPECT_EQ(write_and_read(rows, std::string()), expected);
    // A report without rows still has its titles.
    EXPECT_EQ(write_and_read({}, std::nullopt), title_cells(1));
}

TEST_F(WorkbookTest, AwkwardTextReadsBackAsWritten) {
    // The text with control characters is built with its length, 27, because the NUL inside would
    // otherwise end it early. The CRs must survive too, though an XML parser turns a bare one into
    // LF.
    const std::vector<std::string> texts = {
        "=1+2",
        "=HYPERLINK(\"http://x\")",
        "  spaced out  ",
        "line1\nline2\r\nline3\rend",
        "say \"hi\", <b>&amp;</b>",
        "_x0041_",
        "_x0041_x0042_ and _x005F_",
        "noncharacters " + u_fffe + u_ffff,
        std::string("controls \x01\x02\x08\x0B\x0C\x0E\x1F\x7F and \0 nul", 27),
        "caf\xC3\xA9 e\xCC\x81 \xE4\xB8\xAD \xF0\x9F\x98\x80",
        "123",
    };
    std::vector<ReportRow> rows;
    for (const std::string& t : texts) {
        // Puts the text in each of the four text columns, A, D, E and H, so that none can skip the
        // escaping.
        rows.push_back({t, 0, 0, t, t, 0, 0, t});
    }
    const auto cells = write_and_read(rows, std::string("Mon, 1 Jan 2024 \"x\",\ny"));
    EXPECT_EQ(cells.at("A1"), text("Download date: Mon, 1 Jan 2024 \"x\",\ny"));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The first text is in row 4, after the date, the blank row and the titles.
        const std::string r = std::to_string(i + 4);
        for (const char* col : {"A", "D", "E", "H"}) {
            EXPECT_EQ(cells.at(col + r), text(texts[i])) << col << r;
        }
    }
}

// The first `count` code points of `piece` repeated.
std::string sized(const std::string& piece, std::size_t count) {
    std::string out;
    // Adds whole pieces until there are enough, then cuts the surplus. For "_x0041_" and 32768,
    // 4682 copies give 32774 code points and the last 6 go. The piece must hold at least one code
    // point, or the count never advances.
    for (std::size_t n = 0; n < count; n += code_point_count(piece)) {
        out += piece;
    }
    return std::string(first_code_points(out, count));
}

// Up to 32,767 code points a text is stored whole, however much of it needs escaping
// (each escape is 7 code points in the file); a longer one keeps its first 32,767.
TEST_F(WorkbookTest, TextsAroundTheCellLimitReadBackExactly) {
    // This piece is 15 code points long, and 2184 copies make 32760. The first 32767 code points
    // therefore end with one complete "_x0041_".
    const std::string mixed = "_x0041_" + u_ffff + "\x01\r\xC3\xA9 <&>";
    // The sizes lie one below, at and one above the limit. The 32760 code points of whole copies
    // plus "_x0041_" make exactly 32767 and stay whole, as do the z's with their sequence. In the
    // text with a space at both ends, the leading space counts towards the limit and the trailing
    // one is cut off.
    const std::vector<std::string> texts = {
        sized("_x0041_", 32766),
        sized("_x0041_", 32767),
        sized("_x0041_", 32768),
        sized(u_fffe + u_ffff, 32766),
        sized(u_fffe + u_ffff, 32767),
        sized(u_fffe + u_ffff, 32768),
        sized("\x01\x0B\r\x1F", 32767),
        sized("\x01\x0B\r\x1F", 32768),
        sized("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 32767),
        sized("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 32768),
        sized(mixed, 32767),
        // The cut falls just after the underscore that would open a sequence.
        sized(mixed, 32766) + "_x0041_",
        sized(mixed, 32760) + "_x0041_",
        " " + sized(mixed, 40000) + " ",
        repeat("\xC3\xA9", 40000),
        repeat("z", 32767 - 7) + "_x0041_",
    };
    std::vector<ReportRow> rows;
    for (const std::string& t : texts) {
        rows.push_back({t, 0, 0, "short _x0041_", "", 0, 0, t});
    }
    const auto cells = write_and_read(rows, sized("_x0041_", 32768));
    // The limit covers the whole cell: "Download date: " takes 15 code points, which leaves 32752
    // for the date itself.
    EXPECT_TRUE(cells.at("A1").value == "Download date: " + sized("_x0041_", 32767 - 15));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string r = std::to_string(i + 4);
        const std::string expected(first_code_points(texts[i], 32767));
        // EXPECT_TRUE keeps a mismatch report short.
        EXPECT_TRUE(cells.at("A" + r).value == expected) << i;
        EXPECT_TRUE(cells.at("H" + r).value == expected) << i;
        // The short text shares its rows with the long ones, so a wrong reference into the string
        // table would show here.
        EXPECT_EQ(cells.at("D" + r), text("short _x0041_"));
    }
}

// Counts keep their exact digits in the file, beyond 2^53 too; a reader that holds
// numbers as doubles gets the nearest double.
TEST_F(WorkbookTest, CountsAreNumberCellsWithTheirExactDigits) {
    // The first count is 2^53 + 1, which a double would round to 9007199254740992; the last is
    // 2^64 - 1, the largest 64-bit value.
    const auto cells = write_and_read(
        {{"d", 9007199254740993ull, 1234567890123ull, "t", "", 0, 18446744073709551615ull, ""}},
        std::nullopt);
    EXPECT_EQ(cells.at("B2"), number("9007199254740993"));
    EXPECT_EQ(cells.at("C2"), number("1234567890123"));
    EXPECT_EQ(cells.at("F2"), number("0"));
    EXPECT_EQ(cells.at("G2"), number("18446744073709551615"));
    const std::string xml =
        testing_support::workbook_part(dir + "/book.xlsx", "xl/worksheets/sheet1.xml");
    // The raw XML is checked as well, since a reader may convert the value. The cell has no t
    // attribute, which means a number.
    EXPECT_THAT(xml, ::testing::HasSubstr("<c r=\"G2\"><v>18446744073709551615</v></c>"));
}

// Texts are stored once each in the shared string table, which every common reader reads
// whole; cells refer to them by number.
TEST_F(WorkbookTest, TextsGoToTheSharedStringTable) {
    // Called for the file it leaves behind; the cells it returns are not needed.
    write_and_read({{"Mar 15, 2022", 1, 2, "Track A", "$1", 3, 4, "x"},
                    {"Mar 15, 2022", 1, 2, "Track A", "", 3, 4, ""}},
                   std::nullopt);
    const std::string path = dir + "/book.xlsx";
    const std::string sheet = testing_support::workbook_part(path, "xl/worksheets/sheet1.xml");
    // Strings are numbered from 0 in order of first use: the eight titles take 0 to 7, so the date
    // is 8 and "Track A" is 9. Row 3 repeats both and must reuse the numbers from row 2.
    EXPECT_THAT(sheet, ::testing::HasSubstr("<c r=\"A3\" t=\"s\"><v>8</v></c>"));
    EXPECT_THAT(sheet, ::testing::HasSubstr("<c r=\"D3\" t=\"s\"><v>9</v></c>"));
    EXPECT_THAT(sheet, ::testing::Not(::testing::HasSubstr("inlineStr")));
    const std::string strings = testing_support::workbook_part(path, "xl/sharedStrings.xml");
    // count is the number of cells that refer to the table: 8 titles, 4 texts in row 2 and 2 in
    // row 3, as empty texts have no cell. The distinct strings are the titles and the 4 texts of
    // row 2, which makes 12.
    EXPECT_THAT(strings, ::testing::HasSubstr("count=\"14\" uniqueCount=\"12\""));
}

// The entries of a workbook file with their dates, read with minizip's unzip side.
std::vector<std::string> entry_dates(const std::string& path) {
    std::vector<std::string> entries;
    unzFile zip = unzOpen64(path.c_str());
    EXPECT_NE(zip, nullptr);
    // Follows the order of the zip directory, so the result also shows the order of the entries.
    // An error ends the loop like the end of the list does, and the shorter result then fails the
    // caller's comparison.
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[256];
        EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0),
                  UNZ_OK);
        // minizip counts months from 0 but gives the year in full, so only the month is adjusted.
        const tm_unz& d = info.tmu_date;
        entries.push_back(std::string(name) + " " + std::to_string(d.tm_year) + "-" +
                          std::to_string(d.tm_mon + 1) + "-" + std::to_string(d.tm_mday) + " " +
                          std::to_string(d.tm_hour) + ":" + std::to_string(d.tm_min));
    }
    unzClose(zip);
    return entries;
}

// The same rows give the same bytes: no part or entry holds the time of the run.
TEST_F(WorkbookTest, SameRowsGiveTheSameBytes) {
    const std::vector<ReportRow> rows = {{"Mar 15, 2022", 900, 300, "Track A", "", 300, 600, ""}};
    const std::string bytes = workbook_bytes(rows, std::string("Tue, 13 Feb 2024"));
    EXPECT_EQ(workbook_bytes(rows, std::string("Tue, 13 Feb 2024")), bytes);
    const std::string path = dir + "/book.xlsx";
    testing_support::write_file(path, bytes);
    // Two calls this close together could give equal bytes even with a clock time in them, so the
    // dates are checked directly. 1 January 1980 is the earliest date a zip entry can hold.
    EXPECT_THAT(
        entry_dates(path),
        ::testing::ElementsAre("[Content_Types].xml 1980-1-1 0:0", "_rels/.rels 1980-1-1 0:0",
                               "xl/_rels/workbook.xml.rels 1980-1-1 0:0",
                               "xl/worksheets/sheet1.xml 1980-1-1 0:0",
                               "xl/workbook.xml 1980-1-1 0:0", "xl/sharedStrings.xml 1980-1-1 0:0",
                               "xl/theme/theme1.xml 1980-1-1 0:0", "xl/styles.xml 1980-1-1 0:0",
                               "docProps/core.xml 1980-1-1 0:0", "docProps/app.xml 1980-1-1 0:0"));
    EXPECT_THAT(testing_support::workbook_part(path, "docProps/core.xml"),
                ::testing::Not(::testing::HasSubstr("dcterms:created")));
}

// Numbers in the file follow no locale, not even one with a decimal comma, which the
// desktop toolkit sets from the environment.
TEST_F(WorkbookTest, BytesIgnoreTheProcessLocale) {
    // A count of seven digits would show a locale's grouping, such as 1.234.567 in German.
    const std::vector<ReportRow> rows = {
        {"Mar 15, 2022", 1234567, 300, "Track A", "", 300, 600, ""}};
    const std::string expected = workbook_bytes(rows, std::nullopt);
    // Copied into a string because the next setlocale call may overwrite the text the pointer
    // refers to.
    const std::string previous = setlocale(LC_ALL, nullptr);
    // A failed call leaves the locale as it was, so skipping here needs no restore.
    if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    }
    const std::string bytes = workbook_bytes(rows, std::nullopt);
    // Restored before the check, so that later tests in the same process do not run under the
    // German locale.
    setlocale(LC_ALL, previous.c_str());
    EXPECT_TRUE(bytes == expected);
}

// A worksheet holds 1,048,576 rows: the preamble's two rows and the title row count.
TEST(Workbook, RefusesMoreRowsThanAWorksheetHolds) {
    // 1048573 report rows and the 3 rows above them fill the worksheet exactly, which must still
    // be accepted.
    std::vector<ReportRow> rows(xlsx_row_limit - 3, ReportRow{"d", 1, 2, "", "", 3, 4, ""});
    EXPECT_NO_THROW(workbook_bytes(rows, std::string("date")));
    // One row more makes 1048574, and 1048577 with the 3 above. The error names this total, not
    // the number of report rows.
    rows.emplace_back();
    try {
        workbook_bytes(rows, std::string("date"));
        // Reached only if nothing was thrown; without it the test would pass in that case.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "the report has 1048577 rows, more than the 1048576 a worksheet holds");
    }
}

}  // namespace
}  // namespace vestara
