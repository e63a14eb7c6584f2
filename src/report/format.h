// SPDX-License-Identifier: Apache-2.0
// Locale-independent number formatting for the report, the preview and the summary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vestara {

// Plain decimal digits of n, no separators: 1234567 -> "1234567".
std::string plain_decimal(std::uint64_t n);

// A string of ASCII digits with "," between groups of three, counting from the right:
// "1234567" -> "1,234,567", "999" -> "999". Text that is not all ASCII digits is returned
// unchanged.
std::string group_thousands(std::string_view digits);

// plain_decimal with thousands grouping: 1000 -> "1,000".
std::string grouped_decimal(std::uint64_t n);

// A whole-number double in plain decimal digits, exactly as the double holds it (so values
// beyond 2^64 are written in full): 1e20 -> "100000000000000000000". A value with a fraction
// is rounded to the nearest whole number, ties to even.
std::string whole_double_text(double v);

// The price with exactly two decimals, correctly rounded from the stored double, no
// thousands separators: 1234.5 -> "1234.50", 0.125 -> "0.12", 1.135 -> "1.14".
std::string two_decimal_text(double v);

}  // namespace vestara
