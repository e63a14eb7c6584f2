// SPDX-License-Identifier: Apache-2.0
#include "report/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/rows.h"
#include "testing/test_support.h"
#include "testing/workbook_cells.h"

namespace vestara {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::read_file;
using testing_support::read_workbook;
using testing_support::SheetCell;
using testing_support::write_file;

// Runs the report writer on real files in scratch folders and compares everything it leaves
// behind. The fixture's run captures standard output around process_grants, and error_of builds on
// it for the cases that must fail. Successful runs are checked through the console text, the exact
// CSV bytes and the workbook cells read back. The failing runs check the message and that the
// folder still holds just what it held before.
TEST(CsvPathFor, ReplacesTheFileNameExtension) {
    // Only a dot in the file name starts an extension: in "my.dir/out" the last dot is at 2 and
    // the name begins at 7, so ".csv" is appended. In "report.final.xlsx" only the part after the
    // last dot is replaced.
    const struct {
        std::string workbook;
        std::string csv;
    } cases[] = {
        {"out.xlsx", "out.csv"},
        {"report.final.xlsx", "report.final.csv"},
        {"out", "out.csv"},
        {"./out", "./out.csv"},
        {"my.dir/out", "my.dir/out.csv"},
        {"out.", "out.csv"},
        {"a.b/c.d", "a.b/c.csv"},
        {"/tmp/x.csv", "/tmp/x.csv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csv_path_for(c.workbook), c.csv) << c.workbook;
    }
}

// The comma after "Tue" makes the CSV preamble a quoted field.
const std::string example_date = "Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)";

// The first grant fills every column: its circles 100 + 200 + 600 make up the 900 granted, and the
// report shows 300 available and 600 unvested. The second has no average price and nothing
// unvested, which covers blank cells. Changing a number here means changing example_csv and the
// expected workbook cells too.
std::vector<GrantRecord> example_grants() {
    GrantRecord first;
    first.grant_date = "Mar 15, 2022";
    first.granted_quantity = 900;
    first.Shares_circle = 100;
    first.Vested_circle = 200;
    first.Unvested_circle = 600;
    first.tax_track = "Track A";
    first.average_price = "$12.50";
    first.vesting_schedule = {{"Mar 15, 2023", 300}, {"Mar 15, 2024", 300}, {"Mar 15, 2025", 300}};
    GrantRecord second;
    second.grant_date = "Sep 1, 2023";
    second.granted_quantity = 200;
    second.Shares_circle = 200;
    second.tax_track = "Track B";
    second.vesting_schedule = {{"Sep 1, 2024", 200}};
    return {first, second};
}

// Must stay above example_csv, which is built from it: strings at this level are initialized in
// the order they are defined.
const std::string title_line =
    "Grant Date,Granted Quantity,Available for Sale,Tax Track,Average Price,Vested "
    "Available,Unvested,Future Vests\n";

// The preamble ends in CR LF and the table lines in LF. Dates are quoted for their commas, while
// the second row's missing price and future vests are bare empty fields, hence the ",," and the
// comma at its end.
const std::string example_csv =
    "\"Download date: Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)\"\r\n\r\n" +
    title_line +
    "\"Mar 15, 2022\",900,300,Track A,$12.50,300,600,\"Mar 15, 2024 (300), Mar 15, 2025 "
    "(300)\"\n"
    "\"Sep 1, 2023\",200,200,Track B,,200,0,\n";

class ProcessGrantsTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Tests compare this whole list, so a temporary file or folder left beside the reports makes
    // them fail.
    std::vector<std::string> entries() const { return testing_support::folder_entries(dir); }

    // Runs process_grants and returns what it printed on standard output.
    std::string run(const std::vector<GrantRecord>& grants, const std::string& workbook, bool quiet,
                    const std::optional<std::string>& date) {
        ::testing::internal::CaptureStdout();
        try {
            process_grants(input_page, grants, workbook, quiet, date);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            // The capture has to end before the exception goes on, because GoogleTest allows only
            // one capture of a stream at a time.
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // The message of the error process_grants throws, with nothing printed on either stream.
    std::string error_of(const std::string& workbook) {
        ::testing::internal::CaptureStderr();
        // Stays in place when nothing is thrown, so the caller's comparison fails with a readable
        // text.
        std::string message = "(no error)";
        std::string out;
        try {
            out = run(example_grants(), workbook, false, example_date);
        } catch (const FileError& e) {
            message = e.what();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(out, "");
        return message;
    }

    // Must be declared before `dir`, which is initialized from it; input_folder and input_page
    // depend on their order in the same way.
    testing_support::ScratchFolder scratch{"vestara-files"};
    std::string dir = scratch.path.string();
    // The page the report comes from, in a folder of its own.
    testing_support::ScratchFolder input_folder{"vestara-files-input"};
    std::string input_page = (input_folder.path / "page.html").string();
};

TEST_F(ProcessGrantsTest, WorkedExampleFilesAndConsoleReport) {
    const std::string workbook = path("out.xlsx");
    const std::string out = run(example_grants(), workbook, false, example_date);

    EXPECT_EQ(out, "Successfully processed 2 grants and saved to " + workbook + " and " +
                       path("out.csv") + ".\n\nPreview of first 3 rows:\n" +
                       render_preview(build_report_rows(example_grants())) + "\n");
    EXPECT_EQ(read_file(path("out.csv")), example_csv);
    EXPECT_THAT(entries(), ElementsAre("out.csv", "out.xlsx"));

    const auto book = read_workbook(workbook);
    EXPECT_THAT(book.sheets, ElementsAre("Sheet"));
    // "s" marks a text cell and "n" a number. The date stands in row 1, row 2 is empty, the titles
    // are in row 3 and the grants follow. E5 and H5 are missing from the map because the second
    // grant's blank texts give no cell.
    const std::map<std::string, SheetCell> expected = {
        {"A1", {"s", "Download date: " + example_date}},
        {"A3", {"s", "Grant Date"}},
        {"B3", {"s", "Granted Quantity"}},
        {"C3", {"s", "Available for Sale"}},
        {"D3", {"s", "Tax Track"}},
        {"E3", {"s", "Average Price"}},
        {"F3", {"s", "Vested Available"}},
        {"G3", {"s", "Unvested"}},
        {"H3", {"s", "Future Vests"}},
        {"A4", {"s", "Mar 15, 2022"}},
        {"B4", {"n", "900"}},
        {"C4", {"n", "300"}},
        {"D4", {"s", "Track A"}},
        {"E4", {"s", "$12.50"}},
        {"F4", {"n", "300"}},
        {"G4", {"n", "600"}},
        {"H4", {"s", "Mar 15, 2024 (300), Mar 15, 2025 (300)"}},
        {"A5", {"s", "Sep 1, 2023"}},
        {"B5", {"n", "200"}},
        {"C5", {"n", "200"}},
        {"D5", {"s", "Track B"}},
        {"F5", {"n", "200"}},
        {"G5", {"n", "0"}},
    };
    EXPECT_EQ(book.cells, expected);
}

TEST_F(ProcessGrantsTest, QuietPrintsNothingAndWritesTheSameFiles) {
    run(example_grants(), path("loud.xlsx"), false, example_date);
    EXPECT_EQ(run(example_grants(), path("quiet.xlsx"), true, example_date), "");
    // The two runs use different names, so both pairs of files exist for the comparison. The
    // workbooks are compared by their cells, not their bytes.
    EXPECT_EQ(read_file(path("quiet.csv")), read_file(path("loud.csv")));
    EXPECT_EQ(read_workbook(path("quiet.xlsx")).cells, read_workbook(path("loud.xlsx")).cells);
}

TEST_F(ProcessGrantsTest, GrantCountAndPreview) {
    std::vector<GrantRecord> five;
    for (int i = 0; i < 5; ++i) {
        // Alternates the two examples as first, second, first, second, first, which gives more
        // rows than the heading's three.
        five.push_back(example_grants()[i % 2]);
    }
    const struct {
        std::vector<GrantRecord> grants;
        std::string heading;
        std::size_t csv_lines;
    } cases[] = {
        {{}, "Successfully processed 0 grants", 1},
        {{example_grants()[0]}, "Successfully processed 1 grants", 2},
        {five, "Successfully processed 5 grants", 6},
    };
    for (const auto& c : cases) {
        // Without a date there is no preamble, so the file has one title line and one line per
        // grant: five grants make 6 lines. Each case replaces the r.xlsx and r.csv of the one
        // before.
        const std::string out = run(c.grants, path("r.xlsx"), false, std::nullopt);
        std::string expected =
            c.heading + " and saved to " + path("r.xlsx") + " and " + path("r.csv") + ".\n";
        if (!c.grants.empty()) {
            expected +=
                "\nPreview of first 3 rows:\n" + render_preview(build_report_rows(c.grants)) + "\n";
        }
        EXPECT_EQ(out, expected);
        const std::string csv = read_file(path("r.csv"));
        // Counting LF counts lines only because no example cell contains a line break.
        EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')), c.csv_lines);
        // Titles in row 1, one row per grant after them, nothing below.
        const auto cells = read_workbook(path("r.xlsx")).cells;
        EXPECT_TRUE(cells.contains("A" + std::to_string(c.csv_lines)));
        EXPECT_FALSE(cells.contains("A" + std::to_string(c.csv_lines + 1)));
    }
    // An empty report still gets its preamble and titles.
    run({}, path("e.xlsx"), true, std::string("today"));
    EXPECT_EQ(read_file(path("e.csv")), "Download date: today\r\n\r\n" + title_line);
    // The date cell and eight titles.
    EXPECT_EQ(read_workbook(path("e.xlsx")).cells.size(), 9u);
}

TEST_F(ProcessGrantsTest, WorkbookPathWithoutExtensionOrEndingInCsv) {
    run(example_grants(), path("report"), true, example_date);
    EXPECT_THAT(entries(), ElementsAre("report", "report.csv"));
    EXPECT_EQ(read_workbook(path("report")).cells.at("B4"), (SheetCell{"n", "900"}));
    EXPECT_EQ(read_file(path("report.csv")), example_csv);

    // Clears the first run's files, so the next listing can show that a single file was written.
    fs::remove(path("report"));
    fs::remove(path("report.csv"));
    // The CSV file, written second, replaces the workbook.
    const std::string out = run(example_grants(), path("both.csv"), false, example_date);
    // The message names both paths even when they are the same; the preview after it is not
    // compared here.
    EXPECT_THAT(out, ::testing::StartsWith("Successfully processed 2 grants and saved to " +
                                           path("both.csv") + " and " + path("both.csv") + ".\n"));
    EXPECT_THAT(entries(), ElementsAre("both.csv"));
    EXPECT_EQ(read_file(path("both.csv")), example_csv);
}

TEST_F(ProcessGrantsTest, ReplacesExistingFiles) {
    // Both old files are far longer than the new CSV text, so any old bytes left after its end
    // would break the exact comparison.
    write_file(path("out.xlsx"), std::string(100000, 'x'));
    write_file(path("out.csv"), std::string(100000, 'y'));
    run(example_grants(), path("out.xlsx"), true, example_date);
    EXPECT_EQ(read_file(path("out.csv")), example_csv);
    // One date cell, eight titles, eight cells for the first grant and six for the second make 23.
    EXPECT_EQ(read_workbook(path("out.xlsx")).cells.size(), 23u);
    EXPECT_THAT(entries(), ElementsAre("out.csv", "out.xlsx"));
}

TEST_F(ProcessGrantsTest, MissingFolderFailsWithoutWritingAnything) {
    const std::string workbook = path("missing/out.xlsx");
    // The workbook path comes first in the list of outputs, and the error names it rather than the
    // CSV path in the same missing folder.
    EXPECT_EQ(error_of(workbook), workbook + ": No such file or directory");
    EXPECT_TRUE(entries().empty());
}

TEST_F(ProcessGrantsTest, WorkbookPathThatIsAFolderLeavesTheCsvSiblingAlone) {
    fs::create_directory(path("dir.xlsx"));
    write_file(path("dir.csv"), "old,csv\n");
    EXPECT_EQ(error_of(path("dir.xlsx")), path("dir.xlsx") + ": Is a directory");
    EXPECT_THAT(entries(), ElementsAre("dir.csv", "dir.xlsx"));
    EXPECT_EQ(read_file(path("dir.csv")), "old,csv\n");
    // Nothing was put inside the folder that has the workbook's name, either.
    EXPECT_TRUE(fs::is_empty(path("dir.xlsx")));
}

// Both paths are checked before either file is written: a CSV path that cannot take the
// report leaves the workbook as it was too.
TEST_F(ProcessGrantsTest, CsvPathIsCheckedBeforeTheWorkbookIsWritten) {
    write_file(path("out.xlsx"), "old workbook");
    fs::create_directory(path("out.csv"));
    // The workbook path is acceptable here, so the error names the CSV path.
    EXPECT_EQ(error_of(path("out.xlsx")), path("out.csv") + ": Is a directory");
    EXPECT_THAT(entries(), ElementsAre("out.csv", "out.xlsx"));
    EXPECT_EQ(read_file(path("out.xlsx")), "old workbook");
}

}  // namespace
}  // namespace vestara
