// SPDX-License-Identifier: Apache-2.0
#include "extract/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testing/describe_grants.h"

namespace vestara {
namespace {

using ::testing::HasSubstr;
using Texts = std::vector<std::string>;

// A page whose text list is the strings, each in an element of its own with "&" and "<"
// escaped; a string with white space at an end arrives trimmed, and an empty one not at all.
std::string page_of(const Texts& texts) {
    // The text is copied byte by byte. That is sound for UTF-8, because no byte of a multi-byte
    // character equals "&" or "<".
    std::string html;
    for (const std::string& text : texts) {
        // A separate element for each string keeps neighbours apart: "Tax" and "Track" as two
        // entries must not arrive as one string.
        html += "<p>";
        for (const char c : text) {
            html += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
        }
        html += "</p>";
    }
    return html;
}

std::vector<GrantRecord> scan(const Texts& texts) {
    // A named local keeps the page alive until the scan is done, whether or not the text list
    // refers into it.
    const std::string html = page_of(texts);
    return scan_grants(collect_texts(html));
}

std::optional<double> stock_price(const Texts& texts) {
    const std::string html = page_of(texts);
    return parse_stock_price(collect_texts(html));
}

// With only a date and a quantity this gives what the scan should build from a bare header. The
// circles and the average price have no parameter, so a test that needs them sets them on the
// returned record.
GrantRecord grant(std::string date, std::uint64_t quantity, std::string tax_track = "",
                  std::vector<VestingEntry> vests = {}) {
    GrantRecord g;
    g.grant_date = std::move(date);
    g.granted_quantity = quantity;
    g.tax_track = std::move(tax_track);
    g.vesting_schedule = std::move(vests);
    return g;
}

// ---------------------------------------------------------------------------
// Count strings

TEST(ParseCount, ReadsDigitsOfAnyScriptWithCommasAnywhere) {
    // Commas are skipped wherever they stand and each digit adds by its decimal value, so
    // ",,1,,2,," gives 12. The limit is on the value and not on the length: thirty digits that
    // come to 42 are accepted, and 18446744073709551615, the largest 64-bit value, still fits.
    const struct {
        std::string text;
        std::uint64_t count;
    } cases[] = {
        {"0", 0},
        {"250", 250},
        {"1,000", 1000},
        {"1,0,00", 1000},
        {",5,", 5},
        {",,1,,2,,", 12},
        {"000000000000000000000000000042", 42},  // leading zeros beyond 64 bits are fine
        {"\u0661\u0662\u0663", 123},             // Arabic-Indic
        {"\uFF11\uFF10", 10},                    // full-width
        {"1\u0662\uFF13", 123},                  // mixed scripts in one string
        {"\U0001D7D7", 9},                       // mathematical bold digit nine
        {"18446744073709551615", UINT64_MAX},
        {"18,446,744,073,709,551,615", UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_count(c.text), std::optional<std::uint64_t>(c.count)) << c.text;
    }
}

TEST(ParseCount, RejectsEverythingButDigitsAndCommas) {
    // These must give none and must not throw. The last string matters most: its digits alone
    // exceed 64 bits, but the "x" means it is no count, so the size error may be raised only once
    // the whole string is known to be digits and commas. A string of commas alone has no digit and
    // is no count either.
    const std::string not_counts[] = {
        "",
        ",",
        ",,,",
        "1 000",
        "1\u00A0000",
        "1.000",
        "1'000",
        "-5",
        "+5",
        "5%",
        " 5",
        "12a",
        "\u00BD",                       // vulgar fraction: numeric, but not a decimal digit
        "\u00B2",                       // superscript two: not Nd
        "\u2167",                       // Roman numeral eight
        "99999999999999999999999999x",  // too long, but not a count string at all
    };
    for (const std::string& s : not_counts) {
        EXPECT_EQ(parse_count(s), std::nullopt) << s;
    }
}

TEST(ParseCount, ThrowsNamingAStringTooLargeFor64Bits) {
    // The first string is one more than the largest 64-bit value, and the last is that same number
    // in Arabic-Indic digits, so the limit has to hold in both scripts.
    const std::string too_large[] = {
        "18446744073709551616",
        "123456789012345678901234567890",
        "1,000,000,000,000,000,000,000",
        "\u0661\u0668\u0664\u0664\u0666\u0667\u0664\u0664\u0660\u0667\u0663\u0667\u0660"
        "\u0669\u0665\u0665\u0661\u0666\u0661\u0666",
    };
    for (const std::string& s : too_large) {
        try {
            parse_count(s);
            // ADD_FAILURE does not leave the test, so the remaining strings are still tried after
            // one fails to throw.
            ADD_FAILURE() << "no error for " << s;
        } catch (const std::runtime_error& e) {
            // The string is quoted as it came, commas and script included. The longest one here
            // takes 40 bytes, so it stays below the cut tested next.
            EXPECT_EQ(std::string(e.what()), "count \"" + s + "\" is too large");
        }
    }
}

TEST(ParseCount, QuotesOnlyTheHeadOfAHugeString) {
    // A saved page can hold a string of any length, so the message keeps 64 characters of it and
    // puts the dots inside the quotes.
    const std::string huge(100000, '9');
    try {
        parse_count(huge);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message, "count \"" + std::string(64, '9') + "...\" is too large");
    }
}

// ---------------------------------------------------------------------------
// Date pattern

TEST(MatchesDate, AcceptsTheWholeDateShape) {
    // Only the shape is tested, not the calendar: day 0 and year 0000 pass. Each gap takes exactly
    // one white-space character, of any kind in the page's set.
    const std::string dates[] = {
        "Feb 5, 2024",
        "Dec 31, 2030",
        "Xyz 0, 0000",                           // letters are not checked against month names
        "Feb\u00A05,\u00A02024",                 // no-break spaces
        "Feb\n5,\t2024",                         // any single white-space character
        "Feb\u30005,\u20032024",                 // ideographic space, em space
        "Feb \u0665, \u0662\u0660\u0662\u0664",  // Arabic-Indic day and year
        "Feb \uFF11\uFF12, 2024",                // full-width day
    };
    for (const std::string& s : dates) {
        EXPECT_TRUE(matches_date(s)) << s;
    }
}

TEST(MatchesDate, RejectsNearMisses) {
    // The whole string has to match, so one character before or after the date is enough to refuse
    // it. Letters must be ASCII, while digits may come from any script.
    const std::string not_dates[] = {
        "",
        "FEB 5, 2024",       // capital month
        "feb 5, 2024",       // small first letter
        "Sept 5, 2024",      // four letters
        "Fe 5, 2024",        // two letters
        "Feb 5 2024",        // no comma
        "Feb 5, 24",         // two-digit year
        "Feb 5, 20245",      // five-digit year
        "Feb 123, 2024",     // three-digit day
        "Feb , 2024",        // no day
        "Feb  5, 2024",      // two spaces
        "Feb 5,  2024",      // two spaces after the comma
        "Feb5, 2024",        // no space
        "Feb 5,2024",        // no space after the comma
        " Feb 5, 2024",      // leading character
        "Feb 5, 2024 ",      // trailing character
        "Feb 5, 2024.",      // trailing character
        "Feb\u200B5, 2024",  // zero-width space is not white space
        "F\u00E9b 5, 2024",  // non-ASCII small letter
        "\uFF26eb 5, 2024",  // full-width capital
        "Feb \u00B2, 2024",  // superscript is not a decimal digit
    };
    for (const std::string& s : not_dates) {
        EXPECT_FALSE(matches_date(s)) << s;
    }
}

// ---------------------------------------------------------------------------
// Price pattern and share price

TEST(MatchPrice, ReadsPriceShapedStrings) {
    // Exact comparison of doubles works here because match_price gives the nearest double to the
    // text, as the compiler does for the literal. "$000001" uses all six digits allowed before the
    // point and is worth 1.
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"$238.16", 238.16},
        {"$0", 0.0},
        {"$999999.9999", 999999.9999},
        {"$000001", 1.0},
        {"$12.5", 12.5},
        {"$\u0661\u0662.\u0665", 12.5},                // Arabic-Indic
        {"$\uFF12\uFF13\uFF18.\uFF11\uFF16", 238.16},  // full-width
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_price(c.text), std::optional<double>(c.value)) << c.text;
    }
}

TEST(MatchPrice, RejectsOtherShapes) {
    // A grouped price such as "$1,234.50" is refused here but still completes a grant header,
    // since the scan asks only that the third string begin with "$".
    const std::string not_prices[] = {
        "",          "$",   "$abc",
        "$1,234.50",  // thousands separator
        "$1234567",   // seven digits
        "$1.23456",   // five decimals
        "$.5",       "$5.", "$ 5",  "$5 ", " $5", "5", "$-5", "$+5", "$1e3", "US$5",
        "\uFF045",  // full-width dollar sign
        "$5.0.0",
    };
    for (const std::string& s : not_prices) {
        EXPECT_EQ(match_price(s), std::nullopt) << s;
    }
}

TEST(ParseStockPrice, TakesTheFirstPriceShapedStringAfterTrimming) {
    // A string that fails is passed over whole, never cut to a part that fits: "$1.23456" does not
    // count as 1.2345, and the search goes on to the next string.
    const struct {
        const char* name;
        Texts texts;
        std::optional<double> price;
    } cases[] = {
        {"empty list", {}, std::nullopt},
        {"no price", {"Shares", "100", "$", "$abc"}, std::nullopt},
        {"first wins", {"x", "$12.50", "$238.16"}, 12.5},
        {"zero is a price", {"$0", "$238.16"}, 0.0},
        {"skips a grouped price", {"$1,234.50", "$99.5"}, 99.5},
        {"skips seven digits", {"$1234567", "$7"}, 7.0},
        {"skips five decimals", {"$1.23456", "$1.2345"}, 1.2345},
        {"trims white space", {"\u00A0 $42.10\n"}, 42.1},
        {"full-width digits", {"$\uFF14\uFF12"}, 42.0},
    };
    for (const auto& c : cases) {
        // Comparing optionals keeps a price of zero apart from no price at all.
        EXPECT_EQ(stock_price(c.texts), c.price) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The scan

TEST(ScanGrants, FillsAnExpandedGrant) {
    // clang-format off
    const Texts texts = {
        "Grant Date", "Quantity", "Price",  // table headings
        "Mar 15, 2022", "1,200", "$238.16",  // grant header
        "More Info", "Shares", "900", "Vested", "300", "Unvested", "600",
        "Tax Track", "102 Capital", "Average Price", "$120.40",
        "Vesting dates",
        "Mar 15, 2023", "25%", "300",  // vesting rows
        "Mar 15, 2024", "25 %", "3\u0660\u0660",
        "Apr 1, 2021", "500", "$10",  // next grant
        "Tax Track", "Ordinary",
    };
    // clang-format on
    GrantRecord first =
        grant("Mar 15, 2022", 1200, "102 Capital", {{"Mar 15, 2023", 300}, {"Mar 15, 2024", 300}});
    // Each circle is the string right after its label, read as a count. The header's own "$238.16"
    // is not kept in the record; the average price comes from its label.
    first.Shares_circle = 900;
    first.Vested_circle = 300;
    first.Unvested_circle = 600;
    first.average_price = "$120.40";
    // The second header closes the first grant, so "Ordinary" goes to the grant of Apr 1, 2021 and
    // the first keeps "102 Capital".
    const std::vector<GrantRecord> expected = {first, grant("Apr 1, 2021", 500, "Ordinary")};
    EXPECT_EQ(describe_all(scan(texts)), describe_all(expected));
}

TEST(ScanGrants, FollowsTheOrderOfStrings) {
    // The scan tests the string it stands on and then moves on by one, or by three after a vesting
    // row. A row is a date, then a string with "%", then its amount, and the three are used up
    // even when nothing is recorded. In the swallowed-header case "Apr 1, 2021" is taken as an
    // amount and is no count, so "500" and "$3" are ordinary strings, and the track "B" and the
    // 250 of Jan 1, 2022 go to the grant of Jan 1, 2020.
    const struct {
        const char* name;
        Texts texts;
        std::vector<GrantRecord> grants;
    } cases[] = {
        {"empty list", {}, {}},
        {"vesting rows before the first header record nothing but take three strings",
         {"Jan 1, 2024", "25%", "250", "Feb 2, 2024", "100", "$5"},
         {grant("Feb 2, 2024", 100)}},
        {"a leading vesting row swallows a header date as its third string",
         {"Jan 1, 2024", "25%", "Feb 2, 2024", "100", "$5"},
         {}},
        {"a non-count vesting quantity swallows the next header",
         {"Jan 1, 2020", "100", "$5",           //
          "Jan 1, 2021", "25%", "Apr 1, 2021",  // header date taken as the quantity
          "500", "$3", "Tax Track", "B",        // so these go to the open grant
          "Jan 1, 2022", "50%", "250"},
         {grant("Jan 1, 2020", 100, "B", {{"Jan 1, 2022", 250}})}},
        {"a vesting row takes its third string even when it is a label",
         {"Jan 1, 2020", "100", "$5", "Jan 1, 2021", "25%", "Tax Track", "A"},
         {grant("Jan 1, 2020", 100)}},
        {"a vesting row as the last two strings adds nothing",
         {"Jan 1, 2020", "100", "$5", "Jan 1, 2021", "25%"},
         {grant("Jan 1, 2020", 100)}},
        {"a lone date at the end adds nothing",
         {"Jan 1, 2020", "100", "$5", "Jan 1, 2021"},
         {grant("Jan 1, 2020", 100)}},
        {"a date and a non-count without % moves on by one string",
         {"Feb 1, 2024", "Mar 1, 2024", "100", "$5"},
         {grant("Mar 1, 2024", 100)}},
        {"a date, a count and no $ opens nothing; the next date is tested in turn",
         {"Jan 1, 2024", "100", "Feb 2, 2024", "200", "$5"},
         {grant("Feb 2, 2024", 200)}},
        {"grouped header quantities",
         {"Jan 1, 2024", "1,000", "$5", "Feb 1, 2024", "1,0,00", "$5"},
         {grant("Jan 1, 2024", 1000), grant("Feb 1, 2024", 1000)}},
        {"a spaced quantity opens nothing", {"Jan 1, 2024", "1 000", "$5"}, {}},
        {"any string beginning with $ completes a header",
         {"Jan 1, 2020", "1", "$", "Jan 1, 2021", "2", "$0", "Jan 1, 2022", "3", "$abc",
          "Jan 1, 2023", "4", "$1,234.50"},
         {grant("Jan 1, 2020", 1), grant("Jan 1, 2021", 2), grant("Jan 1, 2022", 3),
          grant("Jan 1, 2023", 4)}},
        {"labels before the first header change nothing; their values are ordinary strings",
         {"Tax Track", "Jan 1, 2024", "100", "$5", "Shares"},
         {grant("Jan 1, 2024", 100)}},
        {"a label value is examined in its own right",
         {"Jan 1, 2020", "100", "$5", "Average Price", "Jan 1, 2021", "25%", "40"},
         {[] {
             // A label reads the next string but does not use it up. "Jan 1, 2021" becomes the
             // average price, is then examined itself, and with "25%" and "40" makes a vesting row
             // of 40.
             GrantRecord g = grant("Jan 1, 2020", 100, "", {{"Jan 1, 2021", 40}});
             // The average price is kept as text with no check of its shape, so a date can end up
             // in it.
             g.average_price = "Jan 1, 2021";
             return g;
         }()}},
        {"labels compare exactly",
         {"Jan 1, 2020", "100", "$5", "Tax\u00A0Track", "A", "tax track", "B", "Tax  Track", "C",
          "TaxTrack", "D", "shares", "7"},
         {grant("Jan 1, 2020", 100)}},
        {"a label as the last string changes nothing",
         {"Jan 1, 2020", "100", "$5", "Tax Track"},
         {grant("Jan 1, 2020", 100)}},
        {"a label whose value is another label",
         {"Jan 1, 2020", "100", "$5", "Tax Track", "Shares", "1,000"},
         {[] {
             // "Shares" is first the value of "Tax Track" and then a label in its own right, which
             // reads "1,000" as 1000.
             GrantRecord g = grant("Jan 1, 2020", 100, "Shares");
             g.Shares_circle = 1000;
             return g;
         }()}},
        {"two headers back to back close the first with its defaults",
         {"Jan 1, 2020", "100", "$5", "Jan 1, 2021", "200", "$6", "Tax Track", "A"},
         {grant("Jan 1, 2020", 100), grant("Jan 1, 2021", 200, "A")}},
        {"the same vesting date twice gives two entries",
         {"Jan 1, 2020", "100", "$5", "Jan 1, 2021", "50%", "50", "Jan 1, 2021", "50%", "5,0"},
         {grant("Jan 1, 2020", 100, "", {{"Jan 1, 2021", 50}, {"Jan 1, 2021", 50}})}},
    };
    for (const auto& c : cases) {
        // The case name is printed on a mismatch, as the descriptions alone do not say which row
        // of the table failed.
        EXPECT_EQ(describe_all(scan(c.texts)), describe_all(c.grants)) << c.name;
    }
}

TEST(ScanGrants, PercentAnywhereAfterADateMakesAVestingRow) {
    // The sign may stand anywhere in the second string and needs no number beside it: "%" alone is
    // enough.
    const std::string percents[] = {"25%", "25 %", "% of grant", "12.5%\u00A0vested", "%"};
    for (const std::string& pct : percents) {
        // The row would read as a header if the second string were not taken as a percentage.
        const Texts texts = {"Jan 1, 2020", "100", "$5", "Jan 1, 2021", pct, "7", "$1"};
        // The row uses up the date, the percentage and "7". The "$1" is then examined alone and
        // changes nothing, which leaves one grant with one vesting entry of 7.
        EXPECT_EQ(describe_all(scan(texts)),
                  describe_all({grant("Jan 1, 2020", 100, "", {{"Jan 1, 2021", 7}})}))
            << pct;
    }
}

TEST(ScanGrants, ALabelMetAgainKeepsTheLastValidValue) {
    // clang-format off
    const Texts texts = {
        "Jan 1, 2020", "100", "$5",
        "Shares", "10", "Shares", "20", "Shares", "n/a",  // 20 stays
        "Vested", "1", "Vested", "-",  // 1 stays
        "Unvested", "9", "Unvested", "9 ",  // 9 stays
        "Tax Track", "A", "Tax Track", "B",
        "Average Price", "$1", "Average Price", "n/a",
    };
    // clang-format on
    GrantRecord expected = grant("Jan 1, 2020", 100, "B");
    // The value after the third "Shares" is no count, so it neither clears the 20 nor resets it to
    // zero.
    expected.Shares_circle = 20;
    expected.Vested_circle = 1;
    expected.Unvested_circle = 9;
    // Text labels differ from the circles: any string is a valid value, so "n/a" replaces "$1".
    expected.average_price = "n/a";
    EXPECT_EQ(describe_all(scan(texts)), describe_all({expected}));
}

TEST(ScanGrants, ACountTooLargeWhereACountIsReadThrows) {
    const std::string huge = "123456789012345678901234567890";
    // These are the places where the scan reads a count for a record. In each the error must come
    // out of scan_grants, since parse_html catches it there to add the file's path; treating the
    // string as no count would lose a figure without notice.
    const struct {
        const char* name;
        Texts texts;
    } cases[] = {
        {"header quantity", {"Jan 1, 2020", huge, "$5"}},
        {"vesting amount", {"Jan 1, 2020", "100", "$5", "Jan 1, 2021", "25%", huge}},
        {"Shares value", {"Jan 1, 2020", "100", "$5", "Shares", huge}},
        {"Vested value", {"Jan 1, 2020", "100", "$5", "Vested", huge}},
        {"Unvested value", {"Jan 1, 2020", "100", "$5", "Unvested", huge}},
    };
    for (const auto& c : cases) {
        try {
            scan(c.texts);
            ADD_FAILURE() << "no error: " << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("count \"" + huge + "\" is too large")) << c.name;
        }
    }
}

TEST(ScanGrants, ATooLargeStringThatIsNotReadAsACountIsHarmless) {
    const std::string huge = "123456789012345678901234567890";
    // The order of the scan's checks matters here. The size error may come only after the string
    // is known to be needed: with no grant open a vesting amount is not read, and without a "$"
    // string in third place a quantity is not read. Parsing earlier would make a page fail over a
    // long number that has no bearing on its grants.
    const struct {
        const char* name;
        Texts texts;
        std::vector<GrantRecord> grants;
    } cases[] = {
        {"vesting amount with no grant open", {"Jan 1, 2021", "25%", huge}, {}},
        {"date and count without a price", {"Jan 1, 2021", huge, "n/a"}, {}},
        {"Tax Track keeps it as text",
         {"Jan 1, 2020", "100", "$5", "Tax Track", huge},
         {grant("Jan 1, 2020", 100, huge)}},
        {"an ordinary string", {huge}, {}},
    };
    for (const auto& c : cases) {
        // An exception would leave scan and fail the test, so this line also checks that none is
        // thrown.
        EXPECT_EQ(describe_all(scan(c.texts)), describe_all(c.grants)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Completeness

TEST(GrantsComplete, NeedsAGrantAndATaxTrackOnEach) {
    // The two answers are not opposites: with no grants nothing lacks a track, yet the list is
    // still incomplete. One empty track spoils the list wherever it stands, first or last. The
    // quantity plays no part, as the grants of 0 show.
    const struct {
        const char* name;
        std::vector<GrantRecord> grants;
        bool missing;
        bool complete;
    } cases[] = {
        {"no grants", {}, false, false},
        {"one with a track", {grant("Jan 1, 2020", 1, "A")}, false, true},
        {"one without", {grant("Jan 1, 2020", 1)}, true, false},
        {"last without", {grant("Jan 1, 2020", 1, "A"), grant("Jan 1, 2021", 1)}, true, false},
        {"first without", {grant("Jan 1, 2020", 1), grant("Jan 1, 2021", 1, "B")}, true, false},
        {"all with", {grant("Jan 1, 2020", 0, "A"), grant("Jan 1, 2021", 0, "B")}, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(missing_tax_track(c.grants), c.missing) << c.name;
        EXPECT_EQ(grants_complete(c.grants), c.complete) << c.name;
    }
}

TEST(GrantsComplete, AnEmptyPageIsIncomplete) {
    // The empty braces make an empty text list directly, without a page, so both functions are
    // shown to cope with having no string to look at.
    EXPECT_FALSE(grants_complete(scan_grants({})));
    EXPECT_EQ(parse_stock_price({}), std::nullopt);
}

}  // namespace
}  // namespace vestara
