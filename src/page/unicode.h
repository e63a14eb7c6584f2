// SPDX-License-Identifier: Apache-2.0
// UTF-8 helpers and the white-space set shared by the page text list and the scanner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestara {

// U+FFFD REPLACEMENT CHARACTER in UTF-8, put in place of bytes that are not text.
inline constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// Decodes the code point starting at s[pos] and advances pos past it. The text is
// well-formed UTF-8 (every text in the program has been decoded with replacement);
// a malformed byte is consumed alone and yields U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of cp to out.
void append_utf8(std::string& out, char32_t cp);

// The 29 white-space code points: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view s);

// Number of code points in a UTF-8 text.
std::size_t code_point_count(std::string_view s);

// The first n code points of s (all of s when it has fewer).
std::string_view first_code_points(std::string_view s, std::size_t n);

// Digit value 0..9 of a character of general category Nd, or -1 for any other character.
int decimal_digit_value(char32_t cp);

}  // namespace vestara
