// SPDX-License-Identifier: Apache-2.0
// End-to-end tests: the installed executable run on real saved pages, its console output
// compared exactly, the CSV bytes compared exactly and the workbook read back with an
// independent reader (openpyxl).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "testing/test_support.h"
#include "testing/workbook_cells.h"

namespace fs = std::filesystem;

namespace {

using vestara::testing_support::folder_entries;
using vestara::testing_support::read_file;
using vestara::testing_support::read_workbook;
using vestara::testing_support::RunResult;
using vestara::testing_support::ScratchFolder;
using vestara::testing_support::SheetCell;
using vestara::testing_support::write_file;

// Changes to a run's environment: a value sets a variable, std::nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

// Relative paths in `argv` resolve against `cwd`, so each test can pass bare file names and find
// the output in its own folder. `env` only lists changes, so an empty map asks for none.
RunResult run(const std::vector<std::string>& argv, const fs::path& cwd,
              const Environment& env = {}) {
    vestara::testing_support::RunOptions options;
    options.cwd = cwd;
    options.env = env;
    return vestara::testing_support::run_program(argv, options);
}

// The no-break space of the first date is written as its two UTF-8 bytes. The literal is split
// right after them because a `\x` escape takes every hex digit that follows, so "15" would
// otherwise be read into the escape.
const std::string kPreview =
    "     Grant Date  Granted Quantity  Available for Sale Tax Track Average Price  Vested "
    "Available  Unvested                            Future Vests\n"
    "0  Mar\xC2\xA0"
    "15, 2022               900                 300   Track A        $12.50           "
    "    300       600  Mar 15, 2024 (300), Mar 15, 2025 (300)\n"
    "1   Sep 1, 2023               200                 200   Track B                         "
    "    200         0                                        \n";

// The figures follow from the two grants: vested 300 + 200 = 500 and unvested 600 + 0 = 600, at
// $238.16 each. 500 x 238.16 = 119,080 and 600 x 238.16 = 142,896, which add up to 261,976 for
// 1,100 shares.
const std::string kSummary =
    "Portfolio Summary (@ $238.16/share):\n"
    "  Vested   (available for sale): 500 shares  = $119,080\n"
    "  Unvested (future vests):        600 shares  = $142,896\n"
    "  Total:                          1,100 shares  = $261,976\n";

// Only fields that hold a comma are quoted, so the dates are and "$12.50" is not. The second grant
// has no price and no future vests, which leaves an empty field after "Track B" and another at the
// line's end. These lines end in LF, unlike the CR LF of the date lines the tests put in front.
const std::string kTable =
    "Grant Date,Granted Quantity,Available for Sale,Tax Track,Average Price,Vested "
    "Available,Unvested,Future Vests\n"
    "\"Mar\xC2\xA0"
    "15, 2022\",900,300,Track A,$12.50,300,600,\"Mar 15, 2024 (300), Mar 15, 2025 "
    "(300)\"\n"
    "\"Sep 1, 2023\",200,200,Track B,,200,0,\n";

// The cells of the report's sheet: the download date in A1 when there is one, then the
// table two rows below it.
std::map<std::string, SheetCell> grid(const std::string& a1) {
    std::map<std::string, SheetCell> g;
    int r = 1;
    // With a date the table's heading is in row 3 and the grants are in rows 4 and 5; without one
    // the heading moves up to row 1.
    if (!a1.empty()) {
        g["A1"] = {"s", a1};
        r = 3;
    }
    const auto row = [&](int n, const std::vector<SheetCell>& cells) {
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // A cell without a kind is left out of the map altogether. As the maps are compared
            // whole, the workbook must then have no cell there, not even an empty one.
            if (!cells[c].kind.empty()) {
                // The column letter is counted from 'A', so this holds for up to 26 columns; the
                // table uses A to H. In row 4 the fifth cell, c = 4, becomes "E4".
                g[std::string(1, static_cast<char>('A' + c)) + std::to_string(n)] = cells[c];
            }
        }
    };
    // Quantities are expected as numbers and everything else, the price with its dollar sign
    // included, as text. The values themselves are compared as strings in both cases.
    const auto text = [](std::string v) { return SheetCell{"s", std::move(v)}; };
    const auto number = [](std::string v) { return SheetCell{"n", std::move(v)}; };
    row(r, {text("Grant Date"), text("Granted Quantity"), text("Available for Sale"),
            text("Tax Track"), text("Average Price"), text("Vested Available"), text("Unvested"),
            text("Future Vests")});
    row(r + 1,
        {text("Mar\u00a015, 2022"), number("900"), number("300"), text("Track A"), text("$12.50"),
         number("300"), number("600"), text("Mar 15, 2024 (300), Mar 15, 2025 (300)")});
    const SheetCell none;
    row(r + 2, {text("Sep 1, 2023"), number("200"), number("200"), text("Track B"), none,
                number("200"), number("0"), none});
    return g;
}

// Whether the workbook holds one sheet, named "Sheet", with exactly these cells.
void expect_workbook(const fs::path& xlsx, const std::map<std::string, SheetCell>& cells) {
    const auto book = read_workbook(xlsx.string());
    EXPECT_EQ(book.sheets, std::vector<std::string>{"Sheet"});
    EXPECT_EQ(book.cells, cells);
}

// The program is installed once for the whole suite, and each test works in a folder of its own
// named after it. Tests therefore share the executable but none of their pages or reports.
class CommandLine : public testing::Test {
  protected:
    static std::unique_ptr<ScratchFolder> scratch_;
    static fs::path prefix_;
    static fs::path bin_;

    // The order matters: the install prefix lies inside the scratch folder, and the executable's
    // path is only known once the install has been made.
    static void SetUpTestSuite() {
        scratch_ = std::make_unique<ScratchFolder>("vestara-e2e");
        prefix_ = scratch_->path / "prefix";
        bin_ = vestara::testing_support::install_vestara(prefix_);
    }
    // Ends the scratch folder's life with the suite instead of leaving it to the destruction of
    // static objects at program exit.
    static void TearDownTestSuite() { scratch_.reset(); }

    void SetUp() override {
        // Outside the install prefix, so that an executable copied here finds no module.
        dir_ =
            scratch_->path / "work" / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }

    static fs::path fixture(const std::string& name) {
        return fs::path(VESTARA_SOURCE_DIR) / "src/app/testdata" / name;
    }

    // Copies a fixture into the work folder, with a fixed modification time.
    fs::path page(const std::string& name) {
        const fs::path p = dir_ / name;
        fs::copy_file(fixture(name), p, fs::copy_options::overwrite_existing);
        // Tue, 13 Feb 2024 09:30:05.25 UTC
        vestara::testing_support::set_file_time(p, 1707816605, 250000000);
        return p;
    }

    // Sharing its name with the namespace does no harm: a name in front of `::` is looked up among
    // namespaces and types only, so `vestara::testing_support` still works inside this class.
    RunResult vestara(const std::vector<std::string>& args, const Environment& env = {}) {
        std::vector<std::string> argv = {bin_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir_, env);
    }

    fs::path dir_;
};

std::unique_ptr<ScratchFolder> CommandLine::scratch_;
fs::path CommandLine::prefix_;
fs::path CommandLine::bin_;

// The names appear exactly as given on the command line, not made absolute. The heading says 3
// rows even though these pages hold two grants.
std::string success_stdout(const std::string& xlsx, const std::string& csv) {
    return "Successfully processed 2 grants and saved to " + xlsx + " and " + csv +
           ".\n\nPreview of first 3 rows:\n" + kPreview + kSummary;
}

// The copied page's file time is the same second as the expected date, so the time alone would not
// show which source was used. The "-0000" ending without the "(file modification time)" note does.
TEST_F(CommandLine, ArchiveGivesReportWithArchiveDate) {
    page("portfolio.mht");
    const RunResult o = vestara({"portfolio.mht", "out.xlsx"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, success_stdout("out.xlsx", "out.csv"));
    EXPECT_EQ(read_file(dir_ / "out.csv"),
              "\"Download date: Tue, 13 Feb 2024 09:30:05 -0000\"\r\n\r\n" + kTable);
    expect_workbook(dir_ / "out.xlsx", grid("Download date: Tue, 13 Feb 2024 09:30:05 -0000"));
}

TEST_F(CommandLine, PlainPageGivesReportWithFileTime) {
    page("portfolio.html");
    // The surroundings try to change the date: Tokyo time would give 18:30:05, and a German locale
    // could give other day and month names. `LC_ALL` is removed because it would override `LANG`.
    // The name with two dots checks that only the last extension is replaced for the CSV file.
    const RunResult o =
        vestara({"portfolio.html", "report.final.xlsx"},
                {{"TZ", "Asia/Tokyo"}, {"LC_ALL", std::nullopt}, {"LANG", "de_DE.UTF-8"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, success_stdout("report.final.xlsx", "report.final.csv"));
    const std::string date = "Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)";
    EXPECT_EQ(read_file(dir_ / "report.final.csv"),
              "\"Download date: " + date + "\"\r\n\r\n" + kTable);
    expect_workbook(dir_ / "report.final.xlsx", grid("Download date: " + date));
}

TEST_F(CommandLine, ExtraArgumentsAreIgnoredAndHyphenIsAPath) {
    page("portfolio.mht");
    fs::rename(dir_ / "portfolio.mht", dir_ / "-page.mht");
    // Only the first two arguments count, so "--help" in third place must not be taken as an
    // option. "-out" has no extension to replace, so the CSV name is the whole name with ".csv"
    // added.
    const RunResult o = vestara({"-page.mht", "-out", "--help", "x"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, success_stdout("-out", "-out.csv"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "-out"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "-out.csv"));
}

// The sample pages shipped in examples/ give the report that README.md shows, and the
// plain and archived forms of the same page give the same table.
TEST_F(CommandLine, ExamplesGiveTheReportShownInTheReadme) {
    const fs::path examples = fs::path(VESTARA_SOURCE_DIR) / "examples";
    // The folder has to exist beforehand: a missing output folder is a failure with status 2, as a
    // later test checks.
    fs::create_directory(dir_ / "example-output");
    const RunResult mht =
        vestara({(examples / "rsu-page.mht").string(), "example-output/rsu-page.xlsx"});
    EXPECT_EQ(mht.status, 0);
    EXPECT_EQ(mht.err, "");
    const std::string readme = read_file(fs::path(VESTARA_SOURCE_DIR) / "README.md");
    // Returns the text of the first code block that follows the given words. The 6 skips the two
    // line feeds, the three backticks and the line feed between those words and the block's
    // content.
    const auto block = [&](const std::string& after) {
        const auto at = readme.find(after + "\n\n```\n");
        EXPECT_NE(at, std::string::npos) << after;
        const auto start = at + after.size() + 6;
        return readme.substr(start, readme.find("```", start) - start);
    };
    EXPECT_EQ(mht.out, block("and prints:"));
    const std::string csv = read_file(dir_ / "example-output/rsu-page.csv");
    // README shows the file's text; its first two lines end in CR LF.
    std::string shown = block("holds:");
    // After the insertion the CR stands at `at` and the LF at `at + 1`, so the search goes on from
    // `at + 2`. Without that step the same LF would be found again and get a second CR.
    for (int line = 0, at = 0; line < 2; ++line) {
        at = static_cast<int>(shown.find('\n', at));
        shown.insert(static_cast<std::size_t>(at), "\r");
        at += 2;
    }
    EXPECT_EQ(csv, shown);

    // This page is read in place, without a fixed file time, so its date depends on the checkout
    // and only the tables can be compared.
    const RunResult html = vestara({(examples / "rsu-page.html").string(), "plain.xlsx"});
    EXPECT_EQ(html.status, 0);
    const std::string plain_csv = read_file(dir_ / "plain.csv");
    // Same table; only the download-date preamble differs.
    const auto table = [](const std::string& text) {
        return text.substr(text.find("Grant Date,"));
    };
    EXPECT_EQ(table(plain_csv), table(csv));
}

TEST_F(CommandLine, IncompletePagesGiveGuidanceAndTouchNothing) {
    const std::string guidance = vestara::guidance_text() + "\n";
    // Line 5 ends with the portal address, and the text has ten lines, each ended.
    EXPECT_NE(guidance.find("\n1. Navigate to: https://"), std::string::npos);
    EXPECT_NE(guidance.find("/BrenmarClient/op2/equity/rsu\n2. Ensure"), std::string::npos);
    EXPECT_EQ(std::count(guidance.begin(), guidance.end(), '\n'), 10);

    const std::string html = read_file(fixture("portfolio.html"));
    std::string no_track = html;
    const auto at = no_track.find("<span>Tax Track</span><span>Track B</span>");
    // Must stop the test here, since `erase` throws when given `npos`.
    ASSERT_NE(at, std::string::npos);
    // Only the second grant loses its tax track; the first stays whole. One incomplete grant is
    // thus enough for the guidance and no report.
    no_track.erase(at, std::string("<span>Tax Track</span><span>Track B</span>").size());
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"empty.html", ""},
        {"no-grants.html", "<p>Your session has expired. $238.16</p>"},
        {"no-track.html", no_track},
    };
    for (const auto& [name, content] : pages) {
        SCOPED_TRACE(name);
        write_file(dir_ / name, content);
        // Written afresh for each page, so that a report left by one pass cannot hide or cause a
        // failure in the next.
        write_file(dir_ / "out.xlsx", "old workbook");
        write_file(dir_ / "out.csv", "old csv");
        const RunResult o = vestara({name, "out.xlsx"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, guidance);
        EXPECT_EQ(read_file(dir_ / "out.xlsx"), "old workbook");
        EXPECT_EQ(read_file(dir_ / "out.csv"), "old csv");
    }
}

TEST_F(CommandLine, FailuresGiveOneLineStatusTwoAndKeepFiles) {
    page("portfolio.mht");
    // A folder stands where the workbook should go, so the workbook cannot be written. The old
    // "folder.csv" beside it shows whether the CSV file was replaced all the same.
    fs::create_directory(dir_ / "folder.xlsx");
    write_file(dir_ / "folder.csv", "old csv");
    // The quantity has 30 digits, more than the 20 that the largest unsigned 64-bit number has. It
    // must be reported as a failure of the page, not as incomplete data.
    write_file(dir_ / "big.html",
               "<td>Mar 15, 2022</td><td>123456789012345678901234567890</td><td>$1</td>");
    write_file(
        dir_ / "charset.mht",
        "MIME-Version: 1.0\r\nContent-Type: text/html; charset=x-no-such-set\r\n\r\n<p>x</p>");
    struct Case {
        std::vector<std::string> args;
        std::string message_start;  // after "vestara: "
    };
    // The first four cases fail on the input and the last two on the output, and the message must
    // name the path at fault. The reason after it is left open.
    const std::vector<Case> cases = {
        {{"missing.mht", "out.xlsx"}, "missing.mht: "},
        {{".", "out.xlsx"}, ".: "},
        {{"charset.mht", "out.xlsx"}, "charset.mht: "},
        {{"big.html", "out.xlsx"}, "big.html: "},
        {{"portfolio.mht", "no-such-dir/out.xlsx"}, "no-such-dir/out.xlsx: "},
        {{"portfolio.mht", "folder.xlsx"}, "folder.xlsx: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        write_file(dir_ / "out.xlsx", "old workbook");
        write_file(dir_ / "out.csv", "old csv");
        // Taken after the old reports are written, so that the listing differs only by what the
        // run itself adds or removes.
        const auto before = folder_entries(dir_);
        const RunResult o = vestara(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        // `rfind` with position 0 can only match at the very start, which makes this a test for a
        // prefix.
        EXPECT_EQ(o.err.rfind("vestara: " + c.message_start, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(read_file(dir_ / "out.xlsx"), "old workbook");
        EXPECT_EQ(read_file(dir_ / "out.csv"), "old csv");
        EXPECT_EQ(read_file(dir_ / "folder.csv"), "old csv");
        EXPECT_EQ(folder_entries(dir_), before);  // no temporary file left behind
    }
}

TEST_F(CommandLine, MissingDesktopModuleGivesUsageLine) {
    // The executable alone, under another name, with no module beside it.
    const fs::path lone = dir_ / "renamed-tool";
    fs::copy_file(bin_, lone);
    // Both no argument and a single one must end in the usage line. `DISPLAY` is set so that a
    // missing display cannot be what stops the run.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"page.mht"}}) {
        std::vector<std::string> argv = {lone.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult o = run(argv, dir_, {{"DISPLAY", ":0"}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "Usage: vestara <input.html> <output.xlsx>\n");
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(CommandLine, DesktopRunWithoutDisplayFailsClearly) {
    // The module's folder follows the install layout (lib, lib64, lib/<multiarch>).
    const auto files = fs::recursive_directory_iterator(prefix_);
    // Without the module the program would print the usage line with status 1, so the expectations
    // below would not apply.
    if (std::none_of(fs::begin(files), fs::end(files), [](const fs::directory_entry& e) {
            return e.path().filename() == "libvestara_desktop.so";
        })) {
        GTEST_SKIP() << "built without the desktop module";
    }
    // All three variables must go: the first two lead to an X11 or Wayland display, and the third
    // could pick a Qt platform that needs none.
    const RunResult o = vestara({}, {{"DISPLAY", std::nullopt},
                                     {"WAYLAND_DISPLAY", std::nullopt},
                                     {"QT_QPA_PLATFORM", std::nullopt}});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    // Compared whole, so complaints from the display libraries would fail the test. The desktop
    // code sends standard error to /dev/null while Qt's platform starts and restores it before
    // printing this line.
    EXPECT_EQ(o.err, "vestara: cannot open a window: no display available\n");
}

}  // namespace
