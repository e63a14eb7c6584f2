// SPDX-License-Identifier: Apache-2.0
#include "extract/scanner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "page/unicode.h"

namespace vestara {

namespace {

// Turns the ordered strings of a page into grant records and a share price. scan_grants slides a
// three-string window over the list, uses the shape tests to tell vesting rows, grant headers and
// labels apart, and keeps one grant open until the next header or the end. parse_stock_price makes
// its own separate pass with its own cursor. The take_ helpers share one contract: they move pos
// past a match and leave it alone otherwise, so a pattern is a chain of calls that must end at the
// string's size.
constexpr std::uint64_t max_count = UINT64_MAX;

// Longest piece of an offending string quoted in an error message.
constexpr std::size_t max_quoted_code_points = 64;

// Cuts by code point, so a multi-byte character is never split, and adds the dots only when
// something was cut off.
std::string quote_for_message(std::string_view s) {
    const std::string_view head = first_code_points(s, max_quoted_code_points);
    std::string out = "\"";
    out += head;
    if (head.size() < s.size()) {
        out += "...";
    }
    out += '"';
    return out;
}

// True when s holds only commas and decimal digits, with at least one digit.
bool is_count_string(std::string_view s) {
    bool any_digit = false;
    // The loop header has no increment because next_code_point moves pos past what it decodes.
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t cp = next_code_point(s, pos);
        if (cp == U',') {
            continue;
        }
        if (decimal_digit_value(cp) < 0) {
            return false;
        }
        any_digit = true;
    }
    return any_digit;
}

// Reads one decimal digit at pos, advancing past it; -1 (pos unchanged) when there is none.
int take_digit(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) {
        return -1;
    }
    // Decodes on a copy of pos, so that a character that is not a digit is still there for the
    // next test.
    std::size_t next = pos;
    const int value = decimal_digit_value(next_code_point(s, next));
    if (value >= 0) {
        pos = next;
    }
    return value;
}

bool take_white_space(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) {
        return false;
    }
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) {
        return false;
    }
    pos = next;
    return true;
}

// Meant for ASCII bounds: a byte of a multi-byte character falls outside lo to hi whether char is
// signed or unsigned.
bool take_byte(std::string_view s, std::size_t& pos, char lo, char hi) {
    if (pos >= s.size() || s[pos] < lo || s[pos] > hi) {
        return false;
    }
    ++pos;
    return true;
}

bool has_percent(std::string_view s) {
    return s.find('%') != std::string_view::npos;
}

bool begins_with_dollar(std::string_view s) {
    return !s.empty() && s.front() == '$';
}

// The value of a count-shaped string; throws when it does not fit.
std::uint64_t count_value(std::string_view s) {
    const std::optional<std::uint64_t> count = parse_count(s);
    // Callers only pass count-shaped strings, so parse_count either gives a value or throws.
    return count.value_or(0);
}

// A value that is not count-shaped leaves the field as it was, 0 if never set; a repeated label
// overwrites it, and a count beyond 64 bits throws.
void set_counter(std::uint64_t& field, std::string_view value) {
    if (is_count_string(value)) {
        field = count_value(value);
    }
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view s) {
    bool any_digit = false;
    // Remembered instead of thrown at once, because a later character that is neither digit nor
    // comma still makes the whole string "not a count" and not an error.
    bool too_large = false;
    std::uint64_t value = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t cp = next_code_point(s, pos);
        if (cp == U',') {
            continue;
        }
        const int digit = decimal_digit_value(cp);
        if (digit < 0) {
            return std::nullopt;
        }
        any_digit = true;
        const auto d = static_cast<std::uint64_t>(digit);
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, a next
        // digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (too_large || value > (max_count - d) / 10) {
            too_large = true;
        } else {
            value = value * 10 + d;
        }
    }
    if (!any_digit) {
        return std::nullopt;
    }
    if (too_large) {
        throw std::runtime_error("count " + quote_for_message(s) + " is too large");
    }
    return value;
}

// Checks the shape only: month names and day ranges are not looked up, so "Abc 99, 0000" matches
// too.
bool matches_date(std::string_view s) {
    std::size_t pos = 0;
    if (!take_byte(s, pos, 'A', 'Z') || !take_byte(s, pos, 'a', 'z') ||
        !take_byte(s, pos, 'a', 'z') || !take_white_space(s, pos)) {
        return false;
    }
    if (take_digit(s, pos) < 0) {
        return false;
    }
    // The result can be ignored: for "Mar 5, 2024" pos stays on the comma, and for a three-digit
    // day the comma test below fails.
    take_digit(s, pos);  // an optional second digit of the day
    if (!take_byte(s, pos, ',', ',') || !take_white_space(s, pos)) {
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (take_digit(s, pos) < 0) {
            return false;
        }
    }
    return pos == s.size();
}

std::optional<double> match_price(std::string_view s) {
    std::size_t pos = 0;
    if (!take_byte(s, pos, '$', '$')) {
        return std::nullopt;
    }
    // "$" + at most six digits + "." + at most four digits, all in ASCII form.
    std::array<char, 12> number{};
    std::size_t length = 0;
    int whole_digits = 0;
    for (int digit = take_digit(s, pos); digit >= 0; digit = take_digit(s, pos)) {
        // Counting before storing keeps the text within the array: 6 digits, a point and 4 digits
        // need 11 of its 12 places.
        if (++whole_digits > 6) {
            return std::nullopt;
        }
        // Rewrites the digit as ASCII, since from_chars does not read decimal digits of other
        // scripts.
        number[length++] = static_cast<char>('0' + digit);
    }
    if (whole_digits == 0) {
        return std::nullopt;
    }
    // Ending here is valid, as in "$41"; a grouped price such as "$1,200" stops at its comma and
    // is refused.
    if (pos < s.size()) {
        if (!take_byte(s, pos, '.', '.')) {
            return std::nullopt;
        }
        number[length++] = '.';
        int fraction_digits = 0;
        for (int digit = take_digit(s, pos); digit >= 0; digit = take_digit(s, pos)) {
            if (++fraction_digits > 4) {
                return std::nullopt;
            }
            number[length++] = static_cast<char>('0' + digit);
        }
        // Refuses a bare point, as in "$41.", and trailing text, as in "$41.70 USD".
        if (fraction_digits == 0 || pos < s.size()) {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + length, value);
    if (ec != std::errc() || end != number.data() + length) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parse_stock_price(const PageTexts& texts) {
    TextCursor cursor;
    while (const std::optional<std::string_view> text = next_text(texts, cursor)) {
        // The condition tests whether a price is present, not its value, so "$0" also ends the
        // search.
        if (const std::optional<double> price = match_price(trim_white_space(*text))) {
            return price;
        }
    }
    return std::nullopt;
}

std::vector<GrantRecord> scan_grants(const PageTexts& texts) {
    std::vector<GrantRecord> grants;
    std::optional<GrantRecord> current_grant;
    // The string examined (s) and the two after it, where they exist.
    TextCursor cursor;
    std::array<std::optional<std::string_view>, 3> window;
    for (auto& text : window) {
        text = next_text(texts, cursor);
    }
    // Shifts the window one string at a time; once the page runs out, the empty slots move forward
    // until window[0] is empty and the loop ends.
    const auto advance = [&](std::size_t by) {
        for (std::size_t k = 0; k < by; ++k) {
            window[0] = window[1];
            window[1] = window[2];
            window[2] = next_text(texts, cursor);
        }
    };
    while (window[0]) {
        const std::string_view s = *window[0];
        // These refer to the window slots, not to copies, so they show other strings after advance
        // and must not be used past that call.
        const std::optional<std::string_view>& first = window[1];
        const std::optional<std::string_view>& second = window[2];
        const bool is_date = matches_date(s);

        // A vesting row: date, percentage, quantity. It always takes three strings.
        if (is_date && first && has_percent(*first)) {
            // A row before the first header, or one whose quantity is not a count, is dropped.
            if (current_grant && second && is_count_string(*second)) {
                current_grant->vesting_schedule.push_back(
                    VestingEntry{std::string(s), count_value(*second)});
            }
            advance(3);
            continue;
        }

        // A grant header: date, quantity, price. The price string is examined next.
        if (is_date && second && is_count_string(*first) && begins_with_dollar(*second)) {
            // The window fills from the front, so a present second string implies a present first
            // one; the condition relies on this when it reads the first unchecked.
            GrantRecord grant;
            grant.grant_date = std::string(s);
            grant.granted_quantity = count_value(*first);
            if (current_grant) {
                // The moved-from grant is replaced just below, so its leftover state is never
                // read.
                grants.push_back(std::move(*current_grant));
            }
            current_grant = std::move(grant);
            // The price in the header only helps to recognise it; average_price is filled by the
            // "Average Price" label alone.
            advance(2);
            continue;
        }

        // Anything else: a label fills the open grant from the string after it.
        if (current_grant && first) {
            const std::string_view value = *first;
            // Labels must equal the whole string, with no trimming or case folding.
            if (s == "Shares") {
                set_counter(current_grant->Shares_circle, value);
            } else if (s == "Vested") {
                set_counter(current_grant->Vested_circle, value);
            } else if (s == "Unvested") {
                set_counter(current_grant->Unvested_circle, value);
            } else if (s == "Tax Track") {
                current_grant->tax_track = value;
            } else if (s == "Average Price") {
                current_grant->average_price = value;
            }
        }
        // Moves past the label only, so its value is examined next and may itself act as a label
        // or start a row or header.
        advance(1);
    }
    if (current_grant) {
        // The last grant has no header after it to close it, so it is stored here.
        grants.push_back(std::move(*current_grant));
    }
    return grants;
}

bool missing_tax_track(const std::vector<GrantRecord>& grants) {
    for (const GrantRecord& grant : grants) {
        if (grant.tax_track.empty()) {
            return true;
        }
    }
    return false;
}

bool grants_complete(const std::vector<GrantRecord>& grants) {
    // An empty list has no grant lacking a track, so missing_tax_track returns false for it and
    // emptiness needs its own test.
    return !grants.empty() && !missing_tax_track(grants);
}

}  // namespace vestara
