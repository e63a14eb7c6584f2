// SPDX-License-Identifier: Apache-2.0
// Character tests, case mapping and hex digits on ASCII alone: markup, headers and file
// formats name things in ASCII, and the answer must not change with the locale.
#pragma once

#include <string>
#include <string_view>

namespace vestara {

constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A space or a tab: what separates the words of a header line.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A blank or a line break: what a folded header value may carry around its words.
constexpr bool is_folding_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr char to_lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = to_lower_ascii(c);
    }
    return out;
}

// Whether a and b are the same text when ASCII letters are compared in either case.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Two bytes that differ only in the bit 0x20 are one letter in two cases, or two
        // different characters.
        const auto difference = static_cast<unsigned char>(a[i] ^ b[i]);
        if (difference != 0 && (difference != 0x20 || !is_ascii_letter(a[i]))) {
            return false;
        }
    }
    return true;
}

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The lower-case hex digit for the low four bits of v.
constexpr char hex_digit(unsigned v) {
    return "0123456789abcdef"[v & 0xf];
}

}  // namespace vestara
