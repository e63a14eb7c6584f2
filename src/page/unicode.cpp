// SPDX-License-Identifier: Apache-2.0
#include "page/unicode.h"

#include <algorithm>

#include "page/decimal_digits.h"

namespace vestara {

// pos must be less than s.size(), as the first byte is read unchecked. Each call moves pos on by 1
// to 4 bytes, so loops over a text come to an end. On every failure pos moves by one byte only,
// and the next call starts at the byte after it, which may begin a good character.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes; anything below it is an overlong form,
    // such as C0 80 for zero.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte (80 to BF) or one from F8 up cannot start a character.
        ++pos;
        return 0xFFFD;
    }
    // Must come before the loop, which reads up to s[pos + len - 1]. A text cut off after E2 82
    // gives U+FFFD twice, once for each byte.
    if (pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

// Expects a valid code point: a surrogate would be written as three bytes that next_code_point
// rejects. 0x20AC gives E2 82 AC, six bits for each byte after the first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t cp) {
    if (cp <= 0x20) {
        return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    }
    // Settles printable ASCII without going through the switch.
    if (cp < 0x85) {
        return false;
    }
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// The white-space characters that are single bytes: U+0009..U+000D, U+001C..U+0020.
bool is_ascii_white_space(char c) {
    // Bytes of a multi-byte character are 0x80 or more and never match, so stripping with this
    // test cannot split one.
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
}

// Trimming code point by code point, for text that may start or end outside ASCII.
std::string_view trim_code_points(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t pos = begin;
        if (!is_white_space(next_code_point(s, pos))) {
            break;
        }
        begin = pos;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Goes back over continuation bytes, at most four bytes from the end and never into the
        // part already trimmed.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        std::size_t pos = start;
        const char32_t cp = next_code_point(s, pos);
        // If decoding does not finish exactly at end, the last bytes are no single character, and
        // trimming stops there.
        if (pos != end || !is_white_space(cp)) {
            break;
        }
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    // Most text starts and ends in ASCII: strip the single-byte white space first, and
    // decode code points only when a byte outside ASCII is left at either end.
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && is_ascii_white_space(s[begin])) {
        ++begin;
    }
    while (end > begin && is_ascii_white_space(s[end - 1])) {
        --end;
    }
    // The begin == end test comes first because text of white space alone leaves no byte to look
    // at.
    if (begin == end || (static_cast<unsigned char>(s[begin]) < 0x80 &&
                         static_cast<unsigned char>(s[end - 1]) < 0x80)) {
        return s.substr(begin, end - begin);
    }
    return trim_code_points(s.substr(begin, end - begin));
}

// Counts calls to next_code_point, so each malformed byte counts as one.
std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) {
        next_code_point(s, pos);
    }
    return n;
}

// The result is a view into s and ends between code points, never inside one.
std::string_view first_code_points(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < s.size(); ++k) {
        next_code_point(s, pos);
    }
    return s.substr(0, pos);
}

int decimal_digit_value(char32_t cp) {
    if (cp >= '0' && cp <= '9') {
        return static_cast<int>(cp - '0');
    }
    // The last run of digits that starts at or before cp.
    const auto* after =
        std::upper_bound(decimal_digit_zeros.begin(), decimal_digit_zeros.end(), cp);
    // A cp below the first run has no entry before `after`, so that test must precede after[-1].
    // For U+0665 the run starts at U+0660 and the value is 5; a distance of 10 or more lies past
    // the run.
    if (after == decimal_digit_zeros.begin() || cp - after[-1] >= 10) {
        return -1;
    }
    return static_cast<int>(cp - after[-1]);
}

}  // namespace vestara
