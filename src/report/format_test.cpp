// SPDX-License-Identifier: Apache-2.0
#include "report/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <locale>
#include <string>

namespace vestara {
namespace {

// Pins the exact text of the number formatters: integers plain and grouped, doubles with no
// decimals and with two. The tables favour the edges where results change, such as group
// boundaries, ties and values beyond 2^64. The locale test changes state shared by the whole
// process, so it restores that before it checks anything.
TEST(Format, GroupsDigitsByThreesFromTheRight) {
    struct Case {
        std::uint64_t n;
        const char* plain;
        const char* grouped;
    };
    // The largest value, 2^64 - 1, has 20 digits; 20 % 3 = 2, so its first group is "18".
    const Case cases[] = {
        {0, "0", "0"},
        {7, "7", "7"},
        {999, "999", "999"},
        {1000, "1000", "1,000"},
        {100000, "100000", "100,000"},
        {1234567, "1234567", "1,234,567"},
        {18446744073709551615u, "18446744073709551615", "18,446,744,073,709,551,615"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plain_decimal(c.n), c.plain);
        EXPECT_EQ(grouped_decimal(c.n), c.grouped);
        EXPECT_EQ(group_thousands(c.plain), c.grouped);
    }
    // Only digit strings are grouped.
    EXPECT_EQ(group_thousands(""), "");
    // The point and the minus sign are not digits, so the text comes back as it was.
    EXPECT_EQ(group_thousands("1234.50"), "1234.50");
    EXPECT_EQ(group_thousands("-1234"), "-1234");
}

TEST(Format, WholeDoublesAreWrittenExactly) {
    EXPECT_EQ(whole_double_text(0.0), "0");
    EXPECT_EQ(whole_double_text(293889.0), "293889");
    EXPECT_EQ(whole_double_text(1e20), "100000000000000000000");
    // One more than a std::uint64_t can hold, so a conversion through that type could not give
    // this text.
    EXPECT_EQ(whole_double_text(std::ldexp(1.0, 64)), "18446744073709551616");
    EXPECT_EQ(whole_double_text(std::ldexp(1.0, 80)), "1208925819614629174706176");
    EXPECT_EQ(whole_double_text(1e300).size(), 301u);
    // A fraction rounds to the nearest whole number, ties to even.
    EXPECT_EQ(whole_double_text(2.5), "2");
    EXPECT_EQ(whole_double_text(3.5), "4");
    EXPECT_EQ(whole_double_text(100.49999999999999), "100");
}

TEST(Format, TwoDecimalsAreCorrectlyRoundedFromTheStoredDouble) {
    struct Case {
        double v;
        const char* text;
    };
    // 0.125 and 0.375 are exact in binary and so true ties, which go to the even digit: 0.12 and
    // 0.38. 1.005 is stored slightly below its decimal value and rounds down; 0.005 is stored
    // slightly above and rounds up.
    const Case cases[] = {
        {0.0, "0.00"},       {238.16, "238.16"},
        {0.125, "0.12"},     {0.375, "0.38"},
        {1.005, "1.00"},     {1.135, "1.14"},
        {0.004, "0.00"},     {0.005, "0.01"},
        {1234.5, "1234.50"}, {999999.9999, "1000000.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(two_decimal_text(c.v), c.text) << c.v;
    }
}

// A locale with "," as decimal point and "." for thousands must not leak into the output.
TEST(Format, OutputIgnoresTheProcessLocale) {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    }
    // std::locale throws for a name that is not installed, hence the setlocale test first.
    const std::locale previous = std::locale::global(std::locale("de_DE.UTF-8"));
    const std::string price = two_decimal_text(1234.5);
    const std::string count = grouped_decimal(1234567);
    const std::string value = whole_double_text(1e20);
    std::locale::global(previous);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(price, "1234.50");
    EXPECT_EQ(count, "1,234,567");
    EXPECT_EQ(value, "100000000000000000000");
}

}  // namespace
}  // namespace vestara
