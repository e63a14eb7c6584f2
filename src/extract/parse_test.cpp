// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extract/parse.h"
#include "extract/scanner.h"
#include "page/file_error.h"
#include "testing/describe_grants.h"
#include "testing/test_support.h"

namespace vestara {
namespace {

using ::testing::StartsWith;

// The path starts from VESTARA_SOURCE_DIR, a macro that has to be a string when this is compiled.
// Nothing here checks that the file exists, and the load-failure test below relies on that.
std::string fixture(const std::string& name) {
    return std::string(VESTARA_SOURCE_DIR) + "/src/extract/testdata/" + name;
}

// A copy of a fixture with a known modification time (Tue, 13 Feb 2024 09:30:05.25 UTC).
std::string copy_with_known_mtime(const std::string& name) {
    // Static, so one folder serves each call and lasts until the program ends, longer than the
    // test that uses the returned path.
    static const testing_support::ScratchFolder scratch("vestara-parse");
    const std::filesystem::path copy = scratch.path / name;
    // The folder is shared between calls, so without overwrite_existing a second copy of the same
    // fixture would throw.
    std::filesystem::copy_file(fixture(name), copy,
                               std::filesystem::copy_options::overwrite_existing);
    // The time is set after the copy, because writing the file would replace it. The extra quarter
    // second is there to be dropped: the expected date ends in 09:30:05.
    testing_support::set_file_time(copy, 1707816605, 250000000);
    return copy.string();
}

// What parse_html throws for a page, or "(no error)".
std::string error_of(const std::string& path) {
    try {
        // The result is discarded. An exception other than FileError is not caught here, so it
        // fails the calling test.
        parse_html(path);
    } catch (const FileError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ParseHtml, ReadsThePlainPage) {
    const ParseResult result = parse_html(copy_with_known_mtime("page.html"));

    // Fields not set below keep their defaults, zero or empty, and are compared too.
    GrantRecord first;
    first.grant_date = "Mar\u00A015, 2022";  // written with &nbsp;
    first.granted_quantity = 1200;
    first.Shares_circle = 900;
    first.Vested_circle = 300;
    first.Unvested_circle = 600;
    first.tax_track = "102 Capital";
    first.average_price = "$120.40";
    first.vesting_schedule = {{"Mar 15, 2023", 600}, {"Mar 15, 2024", 600}};
    // "Tax <b>Track</b>" reaches the scanner as two strings, so this grant has no track.
    GrantRecord second;
    second.grant_date = "Sep 1, 2023";
    second.granted_quantity = 200;
    second.vesting_schedule = {{"Sep 1, 2024", 200}};

    EXPECT_EQ(describe_all(result.grants), describe_all({first, second}));
    // The grouped ticker price is not price-shaped; the &#36; one after it is.
    EXPECT_EQ(result.stock_price, std::optional<double>(238.16));
    EXPECT_EQ(
        result.download_date,
        std::optional<std::string>("Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)"));
    // One empty tax track is enough: the first grant has one, the second does not.
    EXPECT_FALSE(grants_complete(result.grants));
}

TEST(ParseHtml, ReadsTheArchivePage) {
    const ParseResult result = parse_html(fixture("page.mht"));

    GrantRecord g;
    g.grant_date = "Jul 4, 2021";
    g.granted_quantity = 2500;
    g.Shares_circle = 2500;
    g.tax_track = "Capital \u2013 102";
    g.average_price = "$41.70";
    g.vesting_schedule = {{"Jul 4, 2022", 625}, {"Jul 4, 2023", 1875}};

    EXPECT_EQ(describe_all(result.grants), describe_all({g}));
    EXPECT_EQ(result.stock_price, std::optional<double>(41.7));
    // The fixture is read in place here, since the expected date carries no file modification time
    // and so needs no known one.
    EXPECT_EQ(result.download_date, std::optional<std::string>("Tue, 13 Feb 2024 09:30:05 -0000"));
    EXPECT_TRUE(grants_complete(result.grants));
}

TEST(ParseHtml, NamesTheFileAndTheStringOfATooLargeCount) {
    const std::string path = fixture("too-large.html");
    EXPECT_EQ(error_of(path), path + ": count \"123456789012345678901234567890\" is too large");
}

TEST(ParseHtml, PassesALoadFailureThroughWithThePathOnce) {
    const std::string path = fixture("no-such-page.html");
    const std::string message = error_of(path);
    EXPECT_THAT(message, StartsWith(path + ": "));
    // The search starts at 1 to step over the path already found at 0. parse_html calls load_html
    // outside its try block, so the path is not added a second time.
    EXPECT_EQ(message.find(path, 1), std::string::npos) << message;
}

}  // namespace
}  // namespace vestara
